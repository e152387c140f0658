// Site update: the row is saved first and the site's server told second;
// when the agent refuses, the row and a rename's cascade are put back. The
// PHP versions a server offers.

#include <boost/describe.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/wordpress_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/allowed_values.h"
#include "models/apps.h"
#include "models/servers.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {
// Status 200 although there is no agent: PHPVersions sends it with an empty list, and a failed
// query gets the same treatment.
constexpr Answer kAgentUnavailable{200, "agent_unavailable",
                                   "Agent nicht erreichbar — PHP-Versionen unbekannt"};
}  // namespace

// Every key but the two required ones may be absent, which leaves the
// stored value; null counts as absent.
struct siteUpdateRequest {
  std::optional<std::string> domain;
  std::string document_root;
  std::string php_version;
  // Below 1 is refused with kBadPHPWorkers; a customer's number is then cut to the package's
  // limit.
  std::optional<int64_t> php_workers;
  std::optional<bool> ssh_enabled;
  std::optional<bool> redirect_http_to_https;
  std::optional<std::string> php_handler;
  std::optional<std::string> app_type;
  // Zero and negative ports are ignored; a type that needs a port and has none stored gets the
  // next available one.
  std::optional<int64_t> app_port;
  std::optional<std::string> app_command;
  std::optional<std::string> app_env;
  std::optional<std::string> app_runtime_version;
  std::optional<bool> perf_opcache_enabled;
  // Out of range (32 to 512) the stored value stays and no error is given; the level, cache and
  // body size keys below work alike.
  std::optional<int64_t> perf_opcache_memory;
  std::optional<bool> perf_gzip_enabled;
  std::optional<int64_t> perf_gzip_level;
  std::optional<int64_t> perf_browser_cache_ttl;
  std::optional<bool> perf_xmlrpc_blocked;
  std::optional<int64_t> perf_client_max_body_size;
  std::optional<bool> perf_fastcgi_cache;
  std::optional<bool> perf_http3_enabled;
};
BOOST_DESCRIBE_STRUCT(siteUpdateRequest, (),
                      (domain, document_root, php_version, php_workers, ssh_enabled,
                       redirect_http_to_https, php_handler, app_type, app_port, app_command,
                       app_env, app_runtime_version, perf_opcache_enabled, perf_opcache_memory,
                       perf_gzip_enabled, perf_gzip_level, perf_browser_cache_ttl,
                       perf_xmlrpc_blocked, perf_client_max_body_size, perf_fastcgi_cache,
                       perf_http3_enabled))

constexpr json::Field kSiteUpdateRequestFields[] = {{"document_root", "", json::kRequired},
                                                    {"php_version", "", json::kRequired}};
// The argument is never read: its type picks this overload for the request struct.
constexpr std::span<const json::Field> zorvik_json_fields(const siteUpdateRequest*) {
  return kSiteUpdateRequestFields;
}

namespace {

using models::Site;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kBadDomain{400, "invalid domain", "Ungültiges Domain-Format"};
constexpr Answer kBadPHPWorkers{400, "invalid php_workers", "Mindestens ein PHP-Worker"};
constexpr std::string_view kDomainTakenMessage =
    "Die Domain %s wird bereits von einer anderen Site verwendet";
constexpr OnError kSiteLookup{
    .log = "failed to fetch site for update",
    .not_found = Answer{404, "site not found", "Site nicht gefunden"}};

// Another site's primary domain, or a domains row that is not this site's
// own: another customer's, another site's or one without a site. The
// cascade's rename of the old row would collide with any of them.
constexpr db::Sql kNameTaken =
    "SELECT (SELECT count(*) FROM sites WHERE domain = $1 AND id <> $2) + "
    "(SELECT count(*) FROM domains WHERE name = $1 AND (customer_id <> $3 OR "
    "site_id IS DISTINCT FROM $2))";
// Run with the bare names, without a scheme, so a stored URL keeps its http or https.
constexpr db::Sql kRenameWordPress =
    "UPDATE wordpress_installations SET site_url = REPLACE(site_url, $1, $2) WHERE site_id = $3";
// Matches the old name as well as the site, so other domains of the site keep theirs.
constexpr db::Sql kRenameDomainRow =
    "UPDATE domains SET name = $2, updated_at = now() WHERE site_id = $3 AND name = $1";
constexpr db::Sql kRenameMainDomain =
    "UPDATE subscriptions SET main_domain = $2, updated_at = now() WHERE id = $3 AND "
    "main_domain = $1";

// Replaces the first "%s" and relies on there being one: without it find gives npos and replace
// throws.
std::string withName(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  out.replace(out.find("%s"), 2, name);
  return out;
}

// The rename's cascade, from one name to the other; reversed by swapping
// them. Failures are only logged: the site row is what counts.
void cascadeRename(db::Executor& db, const Site& site, const std::string& from,
                   const std::string& to) {
  const auto note = [&](const Result<db::Rows>& r, std::string_view what) {
    if (!r)
      log::warn("site rename: " + std::string(what) + " not renamed",
                {{"site_id", site.id}, {"error", r.error()}});
  };
  note(db.exec(kRenameWordPress, {from, to, site.id}), "WordPress site URLs");
  note(db.exec(kRenameDomainRow, {from, to, site.id}), "domain row");
  if (site.subscription_id != 0)
    note(db.exec(kRenameMainDomain, {from, to, site.subscription_id}), "subscription main domain");
}

template <class T>
void take(T& to, const std::optional<T>& from) {
  if (from) to = *from;
}
// A value outside lo to hi is dropped without an error: with 1 and 9, a level of 12 leaves the
// stored one, while 9 itself is taken.
void takeIn(int64_t& to, const std::optional<int64_t>& from, int64_t lo, int64_t hi) {
  if (from && *from >= lo && *from <= hi) to = *from;
}

// Copies the keys that need no lookup; domain and php_workers are left to updateSite, which checks
// them against the database. Unknown handlers or application types are ignored. A new optional key
// needs a line here and one in anyOptionalKey.
void applyOptionalKeys(Site& s, const siteUpdateRequest& in) {
  take(s.ssh_enabled, in.ssh_enabled);
  take(s.redirect_http_to_https, in.redirect_http_to_https);
  if (in.php_handler && (*in.php_handler == "fpm" || *in.php_handler == "apache"))
    s.php_handler = *in.php_handler;
  if (in.app_type && isKnownAppType(*in.app_type)) s.app_type = *in.app_type;
  if (in.app_port && *in.app_port > 0) s.app_port = *in.app_port;
  take(s.app_command, in.app_command);
  take(s.app_env, in.app_env);
  take(s.app_runtime_version, in.app_runtime_version);
  take(s.perf_opcache_enabled, in.perf_opcache_enabled);
  takeIn(s.perf_opcache_memory, in.perf_opcache_memory, 32, 512);
  take(s.perf_gzip_enabled, in.perf_gzip_enabled);
  takeIn(s.perf_gzip_level, in.perf_gzip_level, 1, 9);
  takeIn(s.perf_browser_cache_ttl, in.perf_browser_cache_ttl, 0, 365);
  take(s.perf_xml_rpc_blocked, in.perf_xmlrpc_blocked);
  takeIn(s.perf_client_max_body_size, in.perf_client_max_body_size, 1, 2048);
  take(s.perf_fast_cgi_cache, in.perf_fastcgi_cache);
  take(s.perf_http3_enabled, in.perf_http3_enabled);
}

// Asks whether a key was sent, not whether it changed anything, so a request that repeats a stored
// value still reaches the server. domain is not among them: updateSite counts a rename separately.
bool anyOptionalKey(const siteUpdateRequest& in) {
  return in.php_workers || in.ssh_enabled || in.redirect_http_to_https || in.php_handler ||
         in.app_type || in.app_port || in.app_command || in.app_env || in.app_runtime_version ||
         in.perf_opcache_enabled || in.perf_opcache_memory || in.perf_gzip_enabled ||
         in.perf_gzip_level || in.perf_browser_cache_ttl || in.perf_xmlrpc_blocked ||
         in.perf_client_max_body_size || in.perf_fastcgi_cache || in.perf_http3_enabled;
}

// The package's worker count where it is set and smaller; a subscription
// or package that is missing caps nothing, one that cannot be read is the
// error (the pool would get more workers than the package allows).
Result<int64_t> cappedWorkers(db::Executor& db, const Site& s, int64_t wanted) {
  if (s.subscription_id == 0) return wanted;
  auto sub = db::find<models::Subscription>(db, s.subscription_id);
  if (!sub) return db::is_not_found(sub.error()) ? Result<int64_t>(wanted) : fail(sub.error());
  auto pkg = db::find<models::Package>(db, sub->package_id);
  if (!pkg) return db::is_not_found(pkg.error()) ? Result<int64_t>(wanted) : fail(pkg.error());
  // With 8 wanted, a package of 5 gives 5, one of 10 gives 8, and one of 0 sets no limit and gives
  // 8.
  return pkg->php_workers > 0 && pkg->php_workers < wanted ? pkg->php_workers : wanted;
}

// Plain values the background job carries, taken when the update is done; old_url and new_url
// include the scheme.
struct wordPressRename {
  uint64_t site_id = 0;
  std::string linux_username;
  std::string document_root;  // absolute, after the update
  std::string old_url;
  std::string new_url;
};

// Runs inside the job, when the answer may already have gone out, so results are only logged. The
// installations are read anew by site id.
void searchReplaceWordPress(const CallContext& ctx, db::Executor& db,
                            const agent::Resolver& resolver, const Site& site,
                            const wordPressRename& r) {
  using models::WordPressInstallation;
  auto installs = db::list(db, db::Query<WordPressInstallation>().where_eq(
                                   &WordPressInstallation::site_id, site.id));
  if (!installs || installs->empty()) return;
  auto agent = serverAgent(resolver, site.server_id);
  if (!agent || !*agent) return;
  for (const auto& wp : *installs) {
    const std::string wp_path = wp.wp_path.empty() ? "/" : wp.wp_path;
    if (auto st = agent::WPSearchReplace(**agent, ctx, r.linux_username, r.document_root, wp_path,
                                         r.old_url, r.new_url);
        !st) {
      log::warn("wp search-replace after domain change failed",
                {{"site_id", r.site_id}, {"error", st.error()}});
      continue;
    }
    log::info("wp search-replace completed after domain change",
              {{"site_id", r.site_id}, {"old", r.old_url}, {"new", r.new_url}});
  }
}

}  // namespace

bool isKnownAppType(std::string_view t) { return models::IsOneOf(models::kSiteAppTypes, t); }

// --- PHP versions -------------------------------------------------------------------

std::pair<int, int> splitPHPVersion(std::string_view v) {
  // Gives a pair that compares by number: "8.10" is (8, 10), "8" is (8, 0). A part that does not
  // parse counts as 0.
  const auto dot = v.find('.');
  const auto number = [](std::string_view part) {
    auto n = text::parse_int(part);
    // Checked against the int range before the cast, so a huge number becomes 0 rather than a
    // cut-off value.
    return n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
  };
  return {number(v.substr(0, dot)),
          dot == std::string_view::npos ? 0 : number(v.substr(dot + 1))};
}

bool phpVersionLess(std::string_view a, std::string_view b) {
  // By pairs, not by text: "8.9" comes before "8.10", which a string comparison would turn round.
  return splitPHPVersion(a) < splitPHPVersion(b);
}

// An exact match wins, else the highest installed version, even if it is a major step away: "7.4"
// wanted with "8.1" and "8.3" installed gives "8.3". With nothing installed the wanted text comes
// back unchanged.
std::string pickInstalledPHPVersion(std::string_view wanted,
                                    const std::vector<std::string>& installed) {
  const std::string* highest = nullptr;
  for (const auto& v : installed) {
    if (v == wanted) return v;
    if (!highest || phpVersionLess(*highest, v)) highest = &v;
  }
  return highest ? *highest : std::string(wanted);
}

// No subscription, no package or an empty version list means no limit, so true. A failed read is
// passed on as an error instead, since taking it for missing would lift the limit.
Result<bool> isAllowedPHPVersion(db::Executor& db, uint64_t subscription_id,
                                 std::string_view version) {
  auto sub = db::find<models::Subscription>(db, subscription_id);
  if (!sub && !db::is_not_found(sub.error())) return fail(sub.error());
  if (!sub || sub->package_id == 0) return true;
  auto pkg = db::find<models::Package>(db, sub->package_id);
  if (!pkg && !db::is_not_found(pkg.error())) return fail(pkg.error());
  if (!pkg || pkg->allowed_php_versions.empty()) return true;
  // Walks the comma list with spaces allowed: in "8.1, 8.2" the second entry is trimmed and
  // matches "8.2". At the last entry comma is npos and substr takes the remainder.
  for (std::string_view rest = pkg->allowed_php_versions;;) {
    const auto comma = rest.find(',');
    if (text::trim_space(rest.substr(0, comma)) == version) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void SiteHandler::PHPVersions(http::Context& c) {
  const std::vector<std::string> none;
  auto agent = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!agent) return answer(c, kAgentUnavailable, none);
  auto versions = agent::GetPHPVersions(*agent, c.call_context());
  if (!versions) {
    log::warn("failed to get PHP versions from agent", {{"error", versions.error()}});
    return answer(c, {200, versions.error().message(), "Agent-Abfrage fehlgeschlagen"}, none);
  }
  c.ok(*versions);
}

// --- update ---------------------------------------------------------------------------

void SiteHandler::AdminUpdate(http::Context& c) {
  // Scope 0 lifts the customer filter, the permission gates and the worker cap in updateSite.
  withScopedID(c, *db_, false, [&](uint64_t id, uint64_t) { updateSite(c, id, 0); });
}

void SiteHandler::CustomerUpdate(http::Context& c) {
  withScopedID(c, *db_, true, [&](uint64_t id, uint64_t scope) { updateSite(c, id, scope); });
}

// Checks the request first, then saves, then tells the server, because the server's request is
// built from the saved row. before holds the old state throughout: it decides which gates apply
// and is what a refused push puts back. customer_id 0 is the administrator.
void SiteHandler::updateSite(http::Context& c, uint64_t site_id, uint64_t customer_id) {
  siteUpdateRequest in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  if (!Matches(Pattern::PHPVersion, in.php_version)) return answer(c, kBadPHPVersion);
  // The table keeps one worker at least; fewer is the caller's mistake.
  if (in.php_workers && *in.php_workers < 1) return answer(c, kBadPHPWorkers);
  // Absent keys are checked as empty strings; the stored values they leave in place are not
  // checked again.
  if (!validAppConfig(in.app_command.value_or(""), in.app_env.value_or(""),
                      in.app_runtime_version.value_or("")))
    return answer(c, kBadAppConfig);

  auto q = db::Query<Site>().where_key(site_id);
  // Another customer's site drops out of the query and is answered as not found.
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  auto loaded = found(c, db::first(*db_, q), kSiteLookup, {{"site_id", site_id}});
  if (!loaded) return;
  Site site = std::move(*loaded);
  const Site before = site;

  if (customer_id != 0) {
    // The gate looks at changes: a version the site already has may be sent back even if the
    // package no longer lists it.
    if (in.php_version != before.php_version) {
      if (!objectGate(c, *db_, before.customer_id, before.subscription_id,
                      "perm_manage_php_version", ""))
        return;
      auto allowed = found(c, isAllowedPHPVersion(*db_, before.subscription_id, in.php_version),
                           {.log = "failed to read the package's PHP versions"},
                           {{"site_id", before.id}});
      if (!allowed) return;
      if (!*allowed)
        return answer(c, {403, "php_version_not_allowed",
                          withName("PHP %s ist in Ihrem Paket nicht erlaubt", in.php_version)});
    }
    // A customer's new root must be relative. The stored root is let through unchanged, so an
    // absolute one set by the administrator survives a customer's other edits.
    if (in.document_root != before.document_root && !validDocumentRoot(in.document_root, false))
      return answer(c, kBadDocumentRoot);
    // The gates that creation and the app and SSH routes apply, for what
    // this request switches on.
    if (in.app_type && *in.app_type == "container" && before.app_type != "container" &&
        !quotaCheckSub(c, *db_, before.customer_id, before.subscription_id, "perm_docker",
                       "container"))
      return;
    // needsAppPermission is false for containers, so this gate and the one above do not both apply
    // to one request.
    if (in.app_type && isKnownAppType(*in.app_type) && needsAppPermission(*in.app_type) &&
        *in.app_type != before.app_type &&
        !quotaCheckSub(c, *db_, before.customer_id, before.subscription_id, "perm_nodejs_python",
                       ""))
      return;
    // Switching SSH off, or sending it on when it is on already, passes without the gate.
    if (in.ssh_enabled && *in.ssh_enabled && !before.ssh_enabled &&
        !quotaCheckSub(c, *db_, before.customer_id, before.subscription_id, "ssh_access", ""))
      return;
  } else if (in.document_root != before.document_root &&
             !validDocumentRoot(in.document_root, true)) {
    return answer(c, kBadDocumentRoot);
  }

  // Set together with site.domain on a rename; it then steers the later steps: cascade, old domain
  // for the agent, undo and the WordPress job.
  std::optional<std::string> renamed_from;
  if (in.domain && !in.domain->empty() && *in.domain != before.domain) {
    std::string name(text::trim_space(*in.domain));
    if (!isDomainValid(name)) return answer(c, kBadDomain);
    // The owner comes from the row, since customer_id is 0 for an administrator.
    auto taken = db_->exec(kNameTaken, {name, before.id, before.customer_id});
    if (!taken)
      return answer_error(c, taken.error(), {.log = "failed to check domain for rename"},
                          {{"site_id", before.id}});
    if (taken->get<int64_t>(0, 0) > 0)
      return answer(c, {409, "domain_taken", withName(kDomainTakenMessage, name)});
    site.domain = std::move(name);
    renamed_from = before.domain;
  }

  site.document_root = in.document_root;
  site.php_version = in.php_version;
  if (in.php_workers) {
    if (customer_id != 0) {
      auto capped = found(c, cappedWorkers(*db_, site, *in.php_workers),
                          {.log = "failed to read the package's PHP workers"},
                          {{"site_id", site.id}});
      if (!capped) return;
      site.php_workers = *capped;
    } else {
      site.php_workers = *in.php_workers;
    }
  }
  applyOptionalKeys(site, in);
  // After the optional keys, so the new type and a port sent along are already in place: switching
  // to "nodejs" with app_port 3000 keeps 3000; without a port and with 0 stored it takes the next
  // one.
  if ((site.app_type == "nodejs" || site.app_type == "python" || site.app_type == "container") &&
      site.app_port == 0) {
    auto port = found(c, nextAvailableAppPort(), {.log = "failed to read the used app ports"});
    if (!port) return;
    site.app_port = *port;
  }

  // Saved before the push: BuildReconfigureRequestForSite gets the id alone and works from the
  // database.
  if (!done(c, db::save(*db_, site), {.log = "failed to update site"}, {{"site_id", site.id}}))
    return;
  if (renamed_from) cascadeRename(*db_, site, *renamed_from, site.domain);

  const bool tell_server = renamed_from || site.document_root != before.document_root ||
                           site.php_version != before.php_version || anyOptionalKey(in);
  std::string php_note;
  if (tell_server && site.server_id != 0 && resolver_) {
    auto agent = serverAgent(*resolver_, site.server_id);
    // The update stands without the push: the site stays saved and the answer is still a success.
    if (!agent || !*agent) {
      log::warn("could not resolve agent for reconfigure, skipping",
                {{"error", agent ? std::string("no client") : agent.error().message()},
                 {"server_id", site.server_id}});
    } else {
      // Without a list, or with an empty one, the requested version goes on unchanged.
      if (auto installed = agent::GetPHPVersions(**agent, c.call_context());
          installed && !installed->empty()) {
        const std::string effective = pickInstalledPHPVersion(site.php_version, *installed);
        if (effective != site.php_version) {
          log::warn("site update: PHP version not installed, substituting",
                    {{"site_id", site.id},
                     {"requested", site.php_version},
                     {"effective", effective}});
          // Written to the row before the request is built from it, so that the server is sent the
          // substitute.
          if (auto n = db::update_id<Site>(*db_, site.id, {{&Site::php_version, effective}}); !n)
            log::warn("failed to persist PHP version fallback", {{"error", n.error()}});
          // Put together before site.php_version is overwritten, as it names the requested version
          // too.
          php_note = " PHP " + site.php_version + " ist nicht installiert – " + effective +
                     " wird verwendet.";
          site.php_version = effective;
        }
      }
      auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site.id);
      if (!built) {
        return answer_error(c, built.error(),
                            {.log = "build reconfigure request failed during site update",
                             .internal = {500, shown(built.error()), kUnexpected}},
                            {{"site_id", site.id}});
      }
      auto& req = built->request;
      // The row now holds the new state, so the old version and root have to come from before; on
      // a rename the old name is added as well.
      req.old_php_version = before.php_version;
      req.old_document_root = sitebuild::AbsoluteDocumentRoot(before);
      if (renamed_from) req.old_domain = *renamed_from;
      if (in.ssh_enabled) req.ssh_enabled = *in.ssh_enabled;
      if (auto st = agent::ReconfigureSite(**agent, c.call_context(), site.linux_username, req);
          !st) {
        // Undo in two parts: the row from before, which also takes back a substituted PHP version,
        // then the cascade with its names swapped. The error is answered after both.
        Site restore = before;
        if (auto r = db::save(*db_, restore); !r)
          log::error("failed to roll back site after agent failure",
                     {{"site_id", site.id}, {"error", r.error()}});
        if (renamed_from) cascadeRename(*db_, site, site.domain, *renamed_from);
        return answer_error(
            c, st.error(),
            {.log = "agent reconfigure failed — rolling back DB changes",
             .internal = {500, "agent reconfigure failed: " + shown(st.error()),
                          "Aktualisierung fehlgeschlagen — Änderungen zurückgenommen"}},
            {{"site_id", site.id}});
      }
    }
  }

  // Reached after the agent accepted the change or was not asked; a refusal has returned by now.
  if (renamed_from && resolver_) {
    const auto scheme = [](bool https) { return https ? "https://" : "http://"; };
    wordPressRename r{.site_id = site.id,
                      .linux_username = site.linux_username,
                      .document_root = sitebuild::AbsoluteDocumentRoot(site),
                      .old_url = scheme(before.redirect_http_to_https) + *renamed_from,
                      .new_url = scheme(site.redirect_http_to_https) + site.domain};
    // Captures copies, as the handler's locals may be gone by the time the job runs.
    StartJob(lifecycle_, "wp search-replace site " + std::to_string(site.id),
             [db = db_, resolver = resolver_, site, r](const CallContext& ctx) {
               searchReplaceWordPress(ctx, *db, *resolver, site, r);
             });
  }
  log::info("site updated", {{"site_id", site.id}});
  // A customer that cannot be read does not spoil the finished update; the item is built without
  // one.
  auto cust = db::find<models::Customer>(*db_, site.customer_id);
  c.respond(200, toSiteListItem(site, cust ? &*cust : nullptr),
            "Site erfolgreich aktualisiert." + php_note);
}

}  // namespace zorvik::handlers
