/*
 * Answers questions about single records: what a package permits, which roles a server has, which
 * addresses a domain may use. Column flags are found through one table of keys, with the extension
 * JSON as the second stop. LoadBackupSettings and the Resolve functions query the database and
 * treat a failed query as no error of their own, falling back to defaults, a wider search or an
 * empty result. Addresses have to pass IsServableAddress, apart from one assigned to the domain
 * itself.
 */
#include "models/rules.h"

#include <arpa/inet.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/packages.h"
#include "models/panel_settings.h"
#include "models/servers.h"

namespace zorvik::models {

// --- packages -------------------------------------------------------------

namespace {

// The value of key in the map's JSON text; nullptr when the text is empty,
// "{}", no JSON object, or lacks the key.
const boost::json::value* extension_value(std::string_view text, std::string_view key,
                                          boost::json::value& holder) {
  if (text.empty() || text == "{}") return nullptr;
  boost::system::error_code ec;
  // holder belongs to the caller because the returned pointer points into it; a local value would
  // be gone on return. The error_code overload reports malformed text through ec instead of
  // throwing.
  holder = boost::json::parse(text, ec);
  if (ec || !holder.is_object()) return nullptr;
  return holder.as_object().if_contains(key);
}

struct PermissionKey {
  std::string_view key;
  bool Package::*field;
};

// The JSON key of each flag; two differ from their column.
constexpr PermissionKey kPermissionKeys[] = {
    {"ssh_access", &Package::ssh_access},
    {"perm_docker", &Package::perm_docker},
    {"ssl_enabled", &Package::ssl_enabled},
    {"mail_enabled", &Package::mail_enabled},
    {"perm_staging", &Package::perm_staging},
    {"perm_composer", &Package::perm_composer},
    {"perm_catch_all", &Package::perm_catch_all},
    {"perm_create_ftp", &Package::perm_create_ftp},
    {"perm_manage_dns", &Package::perm_manage_dns},
    {"perm_manage_ssl", &Package::perm_manage_ssl},
    {"perm_access_logs", &Package::perm_access_logs},
    {"perm_preview_url", &Package::perm_preview_url},
    {"perm_manage_backup", &Package::perm_manage_backup},
    {"perm_nodejs_python", &Package::perm_nodejs_python},
    {"perm_joomla_toolkit", &Package::perm_joomla_toolkit},
    {"perm_uptime_monitor", &Package::perm_uptime_monitor},
    {"perm_access_webmail", &Package::perm_access_webmail},
    {"perm_create_domains", &Package::perm_create_domains},
    {"perm_create_cronjobs", &Package::perm_create_cronjobs},
    {"perm_create_postgres", &Package::perm_create_postgres},
    {"perm_manage_htpasswd", &Package::perm_manage_htpasswd},
    {"perm_access_web_stats", &Package::perm_access_web_stats},
    {"perm_create_databases", &Package::perm_create_databases},
    {"perm_create_mailboxes", &Package::perm_create_mailboxes},
    {"perm_create_forwarders", &Package::perm_create_forwarders},
    {"perm_create_subdomains", &Package::perm_create_subdomains},
    {"perm_access_phpmyadmin", &Package::perm_access_php_my_admin},
    {"perm_wordpress_toolkit", &Package::perm_word_press_toolkit},
    {"perm_access_filemanager", &Package::perm_access_filemanager},
    {"perm_manage_php_version", &Package::perm_manage_php_version},
    {"perm_manage_spam_filter", &Package::perm_manage_spam_filter},
    {"perm_manage_php_settings", &Package::perm_manage_php_settings},
    {"perm_custom_backup_target", &Package::perm_custom_backup_target},
    {"perm_create_domain_aliases", &Package::perm_create_domain_aliases},
    {"perm_require_custom_backup_target", &Package::perm_require_custom_backup_target},
};

}  // namespace

std::span<const std::string_view> PackagePermissionKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& k : kPermissionKeys) out.push_back(k.key);
    return out;
  }();
  return keys;
}

// A column key is answered by its column alone: false there is final and the extension map is not
// asked. The backup target test has to precede the loop, since the table holds that key too and
// would return the bare column. Keys compare exactly, so a misspelt one falls through to the
// extension flags.
bool HasPermission(const Package& p, std::string_view key) {
  // Requiring a custom backup target implies being allowed one.
  if (key == "perm_custom_backup_target")
    return p.perm_custom_backup_target || p.perm_require_custom_backup_target;
  for (const auto& k : kPermissionKeys)
    if (k.key == key) return p.*k.field;
  return HasExtensionPermission(p, key);
}

bool HasExtensionPermission(const Package& p, std::string_view key) {
  return ExtensionPermissionIn(p.extension_permissions.text, key);
}

int64_t GetExtensionLimit(const Package& p, std::string_view key) {
  return ExtensionLimitIn(p.extension_permissions.text, key);
}

bool ExtensionPermissionIn(std::string_view extension_permissions, std::string_view key) {
  boost::json::value holder;
  const auto* v = extension_value(extension_permissions, key, holder);
  return v && v->is_bool() && v->get_bool();
}

// A missing key and a stored 0 look the same to the caller.
int64_t ExtensionLimitIn(std::string_view extension_permissions, std::string_view key) {
  boost::json::value holder;
  const auto* v = extension_value(extension_permissions, key, holder);
  return v ? ExtensionLimitValue(*v) : 0;
}

int64_t ExtensionLimitValue(const boost::json::value& j) {
  const auto* v = &j;
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (v->is_int64()) return v->get_int64();
  // Compares while still unsigned; casting first would make 9223372036854775808 negative.
  if (v->is_uint64()) return int64_t(std::min<uint64_t>(v->get_uint64(), uint64_t(kMax)));
  if (v->is_double()) {
    // Limits far outside the integer range are held at its ends rather than
    // wrapping into a small or negative number.
    const double d = std::trunc(v->get_double());
    // As a double the literal rounds to 2^63, one above kMax, so >= is needed: converting 2^63
    // itself to int64_t is undefined behaviour.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return int64_t(d);
  }
  return 0;
}

// --- servers ----------------------------------------------------------------

namespace {

// The parts between commas, trimmed, empty ones dropped.
std::vector<std::string> split_trimmed(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = list.find(',');
    // With no comma left, comma is npos and substr takes the whole rest, so the last part is
    // handled before the loop ends. " web, ,mail" gives "web" and "mail".
    const auto part = text::trim_space(list.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> ParseRoleList(std::string_view roles) {
  auto out = split_trimmed(roles);
  // A blank role field thereby acts as every role: HasRole then returns true for whatever is
  // asked.
  if (out.empty()) out.emplace_back(kRoleStandalone);
  return out;
}

std::vector<std::string> RoleList(const Server& s) { return ParseRoleList(s.roles); }

bool HasRole(const Server& s, std::string_view role) {
  for (const auto& r : RoleList(s))
    if (r == role || r == kRoleStandalone) return true;
  return false;
}

bool IsStandalone(const Server& s) {
  for (const auto& r : RoleList(s))
    if (r == kRoleStandalone) return true;
  return false;
}

// --- certificates -----------------------------------------------------------

std::optional<std::vector<std::string>> SANList(const CertRegistry& c) {
  // A field of only blanks and commas, such as " , ", is not empty here and gives an engaged
  // optional holding an empty vector.
  if (c.san_names.empty()) return std::nullopt;
  return split_trimmed(c.san_names);
}

// Names must not contain a comma, as SANList would read "a,b" back as two. An empty span clears
// the field, which SANList then reports as nullopt.
void SetSANList(CertRegistry& c, std::span<const std::string> names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ',';
    joined += names[i];
  }
  c.san_names = std::move(joined);
}

// --- people -----------------------------------------------------------------

std::string FullName(const Customer& c) { return c.first_name + " " + c.last_name; }
std::string FullName(const Reseller& r) { return r.first_name + " " + r.last_name; }
// Role names are compared exactly, so "Admin" satisfies none of these three tests.
bool IsAdmin(const User& u) { return u.role == "admin"; }
bool IsReseller(const User& u) { return u.role == "reseller"; }
bool IsCustomer(const User& u) { return u.role == "customer"; }

// --- backup settings --------------------------------------------------------

const std::map<std::string, std::string>& BackupSettingDefaults() {
  static const std::map<std::string, std::string> defaults = {
      {"backup_default_target", "local"},   {"backup_local_path", "/var/backups/zorvik"},
      {"backup_ftp_port", "21"},            {"backup_default_retention", "7"},
      {"backup_default_frequency", "daily"}, {"backup_default_hour", "3"},
      {"backup_auto_schedule", "true"},
  };
  return defaults;
}

std::map<std::string, std::string> LoadBackupSettings(db::Executor& db) {
  // The underscore is LIKE's one-character wildcard; keys such as
  // "backupXfoo" are read as well, as they always have been.
  auto out = BackupSettingDefaults();
  auto values = ReadPanelSettingsLike(db, "backup_%");
  if (!values) return out;
  // Stored rows win, even empty ones: a stored "" for backup_default_hour replaces "3". Keys
  // without a default are added.
  for (auto& [k, v] : *values) out.insert_or_assign(k, std::move(v));
  return out;
}

// --- sites ------------------------------------------------------------------

bool IsPortableUserName(std::string_view user) {
  if (user.empty() || user.size() > 32 || user.front() == '-') return false;
  if (user == "." || user == "..") return false;
  return std::ranges::all_of(user, [](char ch) {
    // Explicit ASCII ranges do not depend on the locale, unlike isalnum, and reject the bytes of a
    // multi-byte UTF-8 letter.
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '.' || ch == '-';
  });
}

// --- serving addresses ------------------------------------------------------

bool IsServableAddress(std::string_view address) {
  // The longest dotted IPv4 form has 15 characters: four times three digits plus three dots.
  if (address.empty() || address.size() > 15) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(address);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  // Host byte order makes the value comparable with the constants below. For 172.x the /12 mask
  // keeps the upper half of the second octet: 20 (0x14) becomes 0x10 and is excluded, 32 (0x20)
  // stays 0x20 and passes.
  const uint32_t ip = ntohl(a.s_addr);
  struct Block {
    uint32_t net, mask;
  };
  static constexpr Block kExcluded[] = {
      {0x0A000000u, 0xFF000000u},  // 10.0.0.0/8
      {0xAC100000u, 0xFFF00000u},  // 172.16.0.0/12
      {0xC0A80000u, 0xFFFF0000u},  // 192.168.0.0/16
      {0x7F000000u, 0xFF000000u},  // 127.0.0.0/8
      {0xA9FE0000u, 0xFFFF0000u},  // 169.254.0.0/16
  };
  for (const auto& b : kExcluded)
    if ((ip & b.mask) == b.net) return false;
  return true;
}

namespace {

// The servability test needs the parsed address, so SQL only narrows the
// rows down; the table holds a handful of addresses per server.
constexpr std::string_view kCandidates =
    "SELECT address, type FROM ip_addresses"
    " WHERE active AND NOT hosting_blocked AND strpos(address, ':') = 0 ORDER BY id";
// strpos returns 0 when there is no ':', which leaves out IPv6 rows. Keep the address as first
// column here and in kCandidates, since servable_addresses reads the rows of both.
constexpr std::string_view kCandidatesOfServer =
    "SELECT address, type FROM ip_addresses"
    " WHERE server_id = $1 AND active AND NOT hosting_blocked AND strpos(address, ':') = 0"
    " ORDER BY id";
constexpr std::string_view kAddressByID = "SELECT address FROM ip_addresses WHERE id = $1";
constexpr std::string_view kSiteServer = "SELECT server_id FROM sites WHERE id = $1";

// Servable addresses of rows in id order, first occurrence kept.
std::vector<std::string> servable_addresses(const db::Rows& rows) {
  std::vector<std::string> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto a = rows.get<std::string>(i, 0);
    if (!IsServableAddress(a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::string ResolveServingIPForDomain(db::Executor& db, const Domain* domain) {
  // value_or(0) treats no assignment and id 0 alike. A failed query, a missing row or an empty
  // address is not final; the search over all servers below then takes over.
  if (domain && domain->ip_address_id.value_or(0) != 0) {
    // An address assigned to the domain is used as it stands.
    auto rows = db.exec(kAddressByID, {*domain->ip_address_id});
    if (rows && !rows->empty()) {
      auto a = rows->get<std::string>(0, 0);
      if (!a.empty()) return a;
    }
  }
  auto rows = db.exec(kCandidates);
  if (!rows) return "";
  std::string first_any;
  // A shared address ends the search at once, while the first of another type is only remembered.
  // With a non-shared one in the first row and a shared one in the third, the third wins.
  for (int i = 0; i < rows->size(); ++i) {
    auto a = rows->get<std::string>(i, 0);
    if (!IsServableAddress(a)) continue;
    if (rows->get<std::string>(i, 1) == "shared") return a;
    if (first_any.empty()) first_any = std::move(a);
  }
  return first_any;
}

std::vector<std::string> ResolveAcceptableIPsForServer(db::Executor& db, uint64_t server_id) {
  if (server_id != 0) {
    auto rows = db.exec(kCandidatesOfServer, {server_id});
    if (rows) {
      auto out = servable_addresses(*rows);
      // A server whose rows all fail the test is handled like a failed query: the search widens to
      // all servers.
      if (!out.empty()) return out;
    }
  }
  auto rows = db.exec(kCandidates);
  if (!rows) return {};
  return servable_addresses(*rows);
}

// The result depends on the domain's site_id, not on its ip_address_id. Without a site, or when
// the site's row cannot be read, the server id 0 asks for the addresses of all servers.
std::vector<std::string> ResolveAcceptableIPsForDomain(db::Executor& db, const Domain* domain) {
  if (domain && domain->site_id.value_or(0) != 0) {
    auto rows = db.exec(kSiteServer, {*domain->site_id});
    if (rows && !rows->empty())
      return ResolveAcceptableIPsForServer(db, rows->get<uint64_t>(0, 0));
  }
  return ResolveAcceptableIPsForServer(db, 0);
}

}  // namespace zorvik::models
