/*
 * Vets values before they go into agent requests, so that text which could break out of a
 * configuration line is refused. Character filters feed the predicates for host names, paths, URLs
 * and contact emails, and the Check functions apply these to whole requests. A check stops at the
 * first refusal; values are not altered or corrected on the way.
 */
#include "repair/checks.h"

#include "base/site_user.h"
#include "base/text.h"

namespace zorvik::repair {

namespace {

// Characters that end, quote or expand something in a server configuration or a shell; the space
// is here because it separates arguments.
bool meta(char ch) {
  return ch == ';' || ch == '{' || ch == '}' || ch == '"' || ch == '\'' || ch == '\\' ||
         ch == '$' || ch == '`' || ch == ' ';
}

// An empty string passes, so a caller that needs a value has to test for it. Bytes outside ASCII
// fail unless extra lists them.
bool token(std::string_view s, std::string_view extra) {
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          extra.find(ch) != std::string_view::npos))
      return false;
  return true;
}

// Multi-line environment text: lines may end in CR, values may hold tabs.
bool env_text(std::string_view s) {
  // The cast matters where char is signed: the bytes of UTF-8 text would be negative there and be
  // refused as control characters.
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') ||
        ch == 0x7f)
      return false;
  return true;
}

// The message names the field and leaves out the value, so refused text does not travel into
// reports and logs.
Status refuse(std::string_view field) {
  return fail("refused " + std::string(field) + ": not a safe value");
}

}  // namespace

bool IsDirectiveText(std::string_view s) { return env_text(s); }

bool IsConfigHostName(std::string_view s, bool wildcard) {
  if (wildcard && s.starts_with("*.")) s.remove_prefix(2);
  return text::IsHostName(s);
}

bool IsConfigPath(std::string_view s) {
  if (s.empty() || s.front() != '/' || text::has_control(s)) return false;
  for (char ch : s)
    if (meta(ch)) return false;
  // A path that CleanPath would rewrite is refused, not replaced by its cleaned form.
  return text::CleanPath(s) == s;
}

bool IsRedirectURL(std::string_view s) {
  // The scheme must be in lower case. The length limit at the end includes 2048 itself.
  if (!(s.starts_with("http://") || s.starts_with("https://"))) return false;
  if (text::has_control(s)) return false;
  for (char ch : s)
    if (meta(ch) || ch == '<' || ch == '>') return false;
  return s.size() <= 2048;
}

Status CheckReconfigure(std::string_view username, const agent::ReconfigureSiteRequest& r) {
  if (!text::IsSiteUser(username)) return refuse("linux_username");
  if (!IsConfigHostName(r.domain)) return refuse("domain");
  for (const auto& a : r.aliases)
    if (!IsConfigHostName(a, true)) return refuse("alias");
  // Empty means not set for the preview and old values, so they are checked only when present;
  // domain and document_root have no such exemption.
  if (!r.preview_domain.empty() && !IsConfigHostName(r.preview_domain))
    return refuse("preview_domain");
  if (!IsConfigPath(r.document_root)) return refuse("document_root");
  for (std::string_view v : {r.php_version, r.old_php_version, r.app_runtime_version})
    if (!token(v, ".-_+")) return refuse("version");
  if (!r.old_domain.empty() && !IsConfigHostName(r.old_domain)) return refuse("old_domain");
  if (!r.old_document_root.empty() && !IsConfigPath(r.old_document_root))
    return refuse("old_document_root");
  if (!token(r.php_handler, "-_") || !token(r.app_type, "-_")) return refuse("handler");
  // Letters and digits alone: 256M passes, 1.5G does not.
  for (std::string_view v : {r.php_memory_limit, r.php_upload_max_size, r.php_post_max_size})
    if (!token(v, "")) return refuse("php size");
  // Admits constant expressions such as E_ALL & ~E_NOTICE.
  if (!token(r.php_error_reporting, "_&|~^ ()!")) return refuse("php_error_reporting");
  if (!token(r.php_disable_functions_extra, "_, ")) return refuse("php_disable_functions_extra");
  // Tests the characters, not whether an address is well formed. Dot, colon and slash allow for
  // IPv4, IPv6 and CIDR ranges; an empty entry is refused here because token would accept it.
  for (const auto& list : {&r.allow_ips, &r.deny_ips})
    for (const auto& ip : *list)
      if (ip.empty() || !token(ip, ".:/")) return refuse("ip list");
  if (text::has_control(r.app_command)) return refuse("app_command");
  if (!env_text(r.app_env)) return refuse("app_env");
  for (const auto& s : r.subdomains) {
    if (!IsConfigHostName(s.full_name)) return refuse("subdomain");
    if (!IsConfigPath(s.document_root)) return refuse("subdomain document_root");
    if (!token(s.php_version, ".-_+")) return refuse("subdomain php_version");
  }
  return {};
}

Status CheckRedirectVhost(const agent::CreateRedirectVhostRequest& r) {
  if (!IsConfigHostName(r.domain)) return refuse("domain");
  for (const auto& a : r.aliases)
    if (!IsConfigHostName(a)) return refuse("alias");
  if (!IsRedirectURL(r.redirect_url)) return refuse("redirect_url");
  if (r.redirect_type != 301 && r.redirect_type != 302 && r.redirect_type != 307 &&
      r.redirect_type != 308)
    return refuse("redirect_type");
  return {};
}

bool IsContactEmail(std::string_view s) {
  // Empty means no contact was given and is accepted; a caller that requires one has to test for
  // it separately.
  if (s.empty()) return true;
  if (s.size() > 254 || text::has_control(s)) return false;
  const size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos)
    return false;
  return token(s.substr(0, at), ".!#%&*+-=?^_~") && text::IsHostName(s.substr(at + 1));
}

// The two halves can be checked apart: an empty list leaves just the email, and an empty email
// leaves just the names. Wildcard names are not unwrapped here, unlike the aliases in
// CheckReconfigure.
Status CheckCertOrder(const std::vector<std::string>& names, std::string_view email) {
  for (const auto& n : names)
    if (!IsConfigHostName(n)) return refuse("domain");
  if (!IsContactEmail(email)) return refuse("email");
  return {};
}

}  // namespace zorvik::repair
