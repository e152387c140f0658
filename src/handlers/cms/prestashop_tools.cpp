// The shop tools: finding the shops of a site, a shop's details and
// modules, switching a module through the shop's console, the back-office
// login link and the removal. Each asks the agent of the site's server.

#include <string>
#include <string_view>

#include "agent/site_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "handlers/cms/prestashop_handler.h"
#include "handlers/cms/toolkit.h"
#include "handlers/common/audit.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

constexpr Answer kMissingSiteID{400, "missing_site_id", "site_id erforderlich"};
constexpr Answer kInvalidShopPath{400, "invalid_ps_path", "Ungültiger Shop-Pfad"};
constexpr Answer kMissingModuleName{400, "missing_module_name", "Modul-Name fehlt"};
constexpr Answer kInvalidModuleName{400, "invalid_module_name", "Ungültiger Modul-Name"};

// What the tools read of a body; a failed read leaves the zero values.
struct psSiteBody {
  // Zero means that no site was named: resolveSite answers it with kMissingSiteID and does not
  // look the site up.
  uint64_t site_id = 0;
  std::string ps_path;
};
// Boost.Describe knows just the members listed here, so a field added to the struct has to be
// added to this list as well before code working from the description can see it.
BOOST_DESCRIBE_STRUCT(psSiteBody, (), (site_id, ps_path))

struct psScanBody {
  uint64_t site_id = 0;
};
BOOST_DESCRIBE_STRUCT(psScanBody, (), (site_id))
constexpr json::Field kScanBodyFields[] = {{"site_id", "", json::kRequired}};
// The pointer only picks the overload by its type and is not read. Marking site_id as required
// puts the check for a missing id into the body binding, which is why Scan has no zero check of
// its own.
std::span<const json::Field> zorvik_json_fields(const psScanBody*) { return kScanBodyFields; }

struct psToggleBody {
  uint64_t site_id = 0;
  std::string ps_path;
  std::string module_name;
  // Unless the body sets it, this stays false and ToggleModule runs the disable action.
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(psToggleBody, (), (site_id, ps_path, module_name, enable))

struct psScanItem {
  std::string path, ps_path, version, shop_name, admin_folder, db_name, db_prefix, theme_name;
  int64_t module_count = 0;
  std::string status;
  uint64_t id = 0;
  uint64_t site_id = 0;
  std::string site_domain, shop_url, admin_url;
};
BOOST_DESCRIBE_STRUCT(psScanItem, (),
                      (path, ps_path, version, shop_name, admin_folder, db_name, db_prefix,
                       theme_name, module_count, status, id, site_id, site_domain, shop_url,
                       admin_url))
constexpr json::Field kScanItemFields[] = {{"version", "ps_version"}};
// The member called version goes out in the JSON as ps_version.
std::span<const json::Field> zorvik_json_fields(const psScanItem*) { return kScanItemFields; }

struct psToggled {
  std::string module;
  bool enabled = false;
  std::string out;
};
BOOST_DESCRIBE_STRUCT(psToggled, (), (module, enabled, out))
constexpr json::Field kToggledFields[] = {{"out", "stdout"}};
// stdout is a macro of the C library and makes a poor member name, so the member is out and gets
// its JSON name here.
std::span<const json::Field> zorvik_json_fields(const psToggled*) { return kToggledFields; }

struct psRedirect {
  std::string redirect_url;
};
BOOST_DESCRIBE_STRUCT(psRedirect, (), (redirect_url))

bool plainSegmentChar(char ch) {
  // Plain ASCII ranges keep the result independent of the locale. The slash is not in the set, so
  // validShopPath has to split a path at its slashes before it tests the characters.
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '_' || ch == '-';
}

// The result is a view into the caller's text and must not outlive it. Text made up of slashes
// alone comes back empty.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An agent failure of a tool: its text, the tool's sentence; logged once
// as log.
void agentFailed(http::Context& c, std::string_view log, const Error& e, std::string_view message,
                 uint64_t site_id) {
  // The 502 marks a failure on the way to or in the agent; a console command that ran and failed
  // is answered by ToggleModule itself with 500.
  answer_error(c, e, {.log = log, .internal = {502, shown(e), message}}, {{"site_id", site_id}});
}

}  // namespace

std::string psShopURL(std::string_view domain, std::string_view ps_path) {
  std::string url = "https://" + std::string(domain);
  if (!ps_path.empty() && ps_path != "/") url += "/" + std::string(trimSlashes(ps_path));
  return url;
}

// Joins root and path with exactly one slash: "/srv/web/" and "/shop/" give "/srv/web/shop". With
// an empty path or "/" the shop sits in the document root itself, and abs_root comes back
// unchanged.
std::string psInstallDir(std::string_view abs_root, std::string_view ps_path) {
  if (ps_path.empty() || ps_path == "/") return std::string(abs_root);
  std::string_view root = abs_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root) + "/" + std::string(trimSlashes(ps_path));
}

// Accepts a relative folder path with at most one slash at either end. Every segment must be
// non-empty, made of plain characters and neither "." nor "..", so the path cannot climb out of
// the document root by its text. Empty and "/" are valid and mean the root.
bool validShopPath(std::string_view p) {
  if (p.empty() || p == "/") return true;
  // The limit counts bytes and is taken before the outer slashes are removed.
  if (p.size() > 255) return false;
  if (p.front() == '/') p.remove_prefix(1);
  // Calling back() is defined here because the lone "/" has already returned, so at least one
  // character is left after the front slash is gone. "//" ends up empty and is refused in the loop
  // as an empty segment.
  if (p.back() == '/') p.remove_suffix(1);
  while (true) {
    // On the last segment cut is npos, and substr then takes the whole rest. "shop/de" is cut at
    // 4, giving "shop", then "de" with no further slash, which ends the loop with true. "a//b"
    // fails on the empty middle segment.
    const size_t cut = p.find('/');
    const std::string_view seg = p.substr(0, cut);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char ch : seg)
      if (!plainSegmentChar(ch)) return false;
    if (cut == std::string_view::npos) return true;
    p = p.substr(cut + 1);
  }
}

// An empty name passes the loop, so ToggleModule turns it away before it calls this.
bool validModuleName(std::string_view name) {
  // Byte by byte: any byte of a non-ASCII character is outside the set.
  for (char ch : name)
    if (!plainSegmentChar(ch) || ch == '.') return false;
  return true;
}

// Gathers what the single-shop tools need: the site, its agent and the absolute document root. On
// nullopt the tools return at once and write no answer of their own.
std::optional<PrestaShopInstallHandler::Target> PrestaShopInstallHandler::resolveSite(
    http::Context& c) {
  // Read leniently, twice: once for the site, once (by the tool) for the
  // rest; a body that does not decode names no site.
  auto ids = bodyAs<psSiteBody>(c, {.defaults = true});
  if (!ids) return std::nullopt;
  const uint64_t site_id = ids->site_id;
  if (site_id == 0) {
    answer(c, kMissingSiteID);
    return std::nullopt;
  }
  auto site = findSite(c, site_id);
  if (!site) return std::nullopt;
  auto agent = siteAgent(c, *site, "Kein Agent erreichbar");
  if (!agent) return std::nullopt;
  Target t{.site = std::move(*site), .agent = std::move(agent)};
  // This reads t.site and not *site, whose strings were moved into t just above.
  t.document_root = absDocRoot(t.site.linux_username, t.site.document_root);
  return t;
}

// Unlike the other tools here, Scan needs no shop path, so it binds its body once and skips
// resolveSite. It has the agent search from the document root of the site.
void PrestaShopInstallHandler::Scan(http::Context& c) {
  psScanBody body;
  if (!bindInto(c, body, {.message = "Ungültige Anfrage"})) return;
  auto site = findSite(c, body.site_id);
  if (!site) return;
  auto agent = siteAgent(c, *site, "Kein Agent für diese Site erreichbar");
  if (!agent) return;
  auto found = agent::PSScan(*agent, c.call_context(), site->linux_username,
                             absDocRoot(site->linux_username, site->document_root));
  if (!found)
    return agentFailed(c, "prestashop: scan failed", found.error(), "Scan fehlgeschlagen",
                       site->id);
  std::vector<psScanItem> items;
  // There are two levels to check: found itself tells whether the call worked, and *found whether
  // it brought a list. A missing list counts as no shops and gives an empty answer, not an error.
  if (*found) items.reserve((*found)->size());
  uint64_t position = 0;
  for (auto& r : std::move(*found).value_or(std::vector<agent::PSScanResult>{})) {
    // A shop without a name is shown under the domain of the site. The id is built from the site
    // and the position in this scan, so site 12 numbers its shops 12000, 12001 and so on; it can
    // change when the agent returns them in another order.
    psScanItem it{.path = std::move(r.path),
                  .ps_path = std::move(r.ps_path),
                  .version = std::move(r.version),
                  .shop_name = r.shop_name.empty() ? site->domain : std::move(r.shop_name),
                  .admin_folder = std::move(r.admin_folder),
                  .db_name = std::move(r.db_name),
                  .db_prefix = std::move(r.db_prefix),
                  .theme_name = std::move(r.theme_name),
                  .module_count = r.module_count,
                  .status = std::move(r.status),
                  .id = site->id * 1000 + position++,
                  .site_id = site->id,
                  .site_domain = site->domain};
    // The path is read from it, because r.ps_path has been moved away. admin_url builds on
    // shop_url and has to come second; it stays empty when no admin folder was found.
    it.shop_url = psShopURL(site->domain, it.ps_path);
    if (!it.admin_folder.empty()) it.admin_url = it.shop_url + "/" + it.admin_folder;
    items.push_back(std::move(it));
  }
  c.ok(items);
}

void PrestaShopInstallHandler::Details(http::Context& c) {
  auto t = resolveSite(c);
  if (!t) return;
  psSiteBody body;
  if (!bindInto(c, body, {.defaults = true})) return;
  // The path is checked before the agent sees it, since the agent gets it just as the body gave
  // it.
  if (!validShopPath(body.ps_path)) return answer(c, kInvalidShopPath);
  auto d = agent::PSDetailsCall(*t->agent, c.call_context(), t->site.linux_username,
                                t->document_root, body.ps_path);
  if (!d)
    return agentFailed(c, "prestashop: details failed", d.error(),
                       "Details konnten nicht geladen werden", t->site.id);
  // The agent's details are completed with what the site record knows: both URLs and the PHP
  // version are set here, and the domain stands in for an empty shop name.
  d->shop_url = psShopURL(t->site.domain, body.ps_path);
  if (!d->admin_folder.empty()) d->admin_url = d->shop_url + "/" + d->admin_folder;
  d->php_version = t->site.php_version;
  if (d->shop_name.empty()) d->shop_name = t->site.domain;
  c.ok(*d);
}

void PrestaShopInstallHandler::Modules(http::Context& c) {
  auto t = resolveSite(c);
  if (!t) return;
  psSiteBody body;
  if (!bindInto(c, body, {.defaults = true})) return;
  if (!validShopPath(body.ps_path)) return answer(c, kInvalidShopPath);
  auto list = agent::PSModulesList(*t->agent, c.call_context(), t->site.linux_username,
                                   t->document_root, body.ps_path);
  if (!list)
    return agentFailed(c, "prestashop: module list failed", list.error(),
                       "Modul-Liste konnte nicht geladen werden", t->site.id);
  c.ok(*list);
}

void PrestaShopInstallHandler::ToggleModule(http::Context& c) {
  auto t = resolveSite(c);
  if (!t) return;
  psToggleBody body;
  // resolveSite has read the body leniently for the site alone. This second read is the strict
  // one, so a missing site is reported before a faulty toggle body.
  if (!bindInto(c, body, {.message = "Invalid request body"})) return;
  if (body.module_name.empty()) return answer(c, kMissingModuleName);
  if (!validModuleName(body.module_name)) return answer(c, kInvalidModuleName);
  if (!validShopPath(body.ps_path)) return answer(c, kInvalidShopPath);
  // bin/console below is a relative path, so the command works only with the install directory as
  // its working directory.
  const std::string dir = psInstallDir(t->document_root, body.ps_path);
  const std::string action = body.enable ? "enable" : "disable";
  log::info("ps toggle via agent CLI", {{"site_id", t->site.id},
                                        {"linux_username", t->site.linux_username},
                                        {"install_dir", dir},
                                        {"action", action},
                                        {"module", body.module_name}});
  auto out = agent::RunSiteCLI(
      *t->agent, c.call_context(), t->site.linux_username,
      {.binary = "php",
       .args = std::vector<std::string>{"bin/console", "prestashop:module", action,
                                        body.module_name},
       .cwd = dir,
       .timeout_seconds = 60});
  if (!out)
    return agentFailed(c, "prestashop: module toggle failed", out.error(),
                       "Modul-Toggle konnte nicht ausgeführt werden — Agent nicht erreichbar",
                       t->site.id);
  // The agent was reached and the command ran, but the console reported a failure. The reason
  // shown is the error text, or the normal output when the error text is blank.
  if (out->exit_code != 0) {
    std::string_view why = text::trim_space(out->err);
    if (why.empty()) why = text::trim_space(out->out);
    return answer_failure(
        c, "prestashop: module toggle failed",
        {500, "cli_failed", "Modul konnte nicht umgeschaltet werden: " + std::string(why)}, *out,
        {{"site_id", t->site.id}, {"exit_code", out->exit_code}});
  }
  c.respond(200, psToggled{body.module_name, body.enable, out->out}, "Modul " + action + "t");
}

void PrestaShopInstallHandler::AutoLogin(http::Context& c) {
  auto t = resolveSite(c);
  if (!t) return;
  psSiteBody body;
  if (!bindInto(c, body, {.defaults = true})) return;
  if (!validShopPath(body.ps_path)) return answer(c, kInvalidShopPath);
  auto path = agent::PSAutoLogin(*t->agent, c.call_context(), t->site.linux_username,
                                 t->document_root, body.ps_path);
  if (!path)
    return agentFailed(c, "prestashop: auto-login failed", path.error(),
                       "Auto-Login konnte nicht erstellt werden: " + shown(path.error()),
                       t->site.id);
  // The agent returns a path below the shop, and the "/" here joins it to a shop URL that ends
  // without one.
  c.ok(psRedirect{psShopURL(t->site.domain, body.ps_path) + "/" + *path});
}

void PrestaShopInstallHandler::Delete(http::Context& c) {
  auto t = resolveSite(c);
  if (!t) return;
  psSiteBody body;
  if (!bindInto(c, body, {.defaults = true})) return;
  if (!validShopPath(body.ps_path)) return answer(c, kInvalidShopPath);
  if (auto st = agent::PSDelete(*t->agent, c.call_context(), t->site.linux_username,
                                t->document_root, body.ps_path);
      !st)
    return agentFailed(c, "prestashop: delete failed", st.error(),
                       "Installation konnte nicht entfernt werden", t->site.id);
  // The audit entry is written only after the agent has confirmed the removal; a failed attempt
  // returns above and is just logged.
  LogAction(*db_, c, "delete", "prestashop", t->site.id, t->site.domain, "path=" + body.ps_path);
  c.respond(200, nullptr, "PrestaShop-Installation entfernt");
}

}  // namespace zorvik::handlers
