// Staging copies: a private second instance of a site on its server, made,
// shown, removed and pushed back over the live site. The copying is the
// agent's; the panel names what to copy and keeps the record in the row.

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/call_context.h"
#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/secure_password.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_staging.h"
#include "http/context.h"
#include "json/json.h"
#include "models/hosting.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kExists{409, "exists", "Für diese Website existiert bereits ein Staging"};
constexpr Answer kNoPreviewDomain{
    422, "no_preview_domain",
    "Preview-Domain nicht konfiguriert (panel_url in den Einstellungen setzen)"};

using models::Site;
using namespace std::chrono_literals;

// A clone or push copies a whole web space and its databases; a client that
// goes away does not cancel it.
constexpr auto kCopyDeadline = 1200s;
constexpr auto kDeleteDeadline = 300s;

// Shared by the four routes: each resolves its site under this permission and with these two
// refusals before anything else.
constexpr ScopeTexts kStagingScope{
    .permission = "perm_staging",
    .no_customer = {404, "customer_not_found", "Kein Kundenprofil"},
    .not_found = {404, "not_found", "Website nicht gefunden"}};
constexpr Answer kNoStaging{404, "no_staging", "Kein Staging vorhanden"};
constexpr Answer kBadDatabases{400, "invalid_database", "Ungültige Eingabe"};

struct stagingCreated {
  std::string staging_domain;
  std::string staging_url;
};
BOOST_DESCRIBE_STRUCT(stagingCreated, (), (staging_domain, staging_url))

struct stagingView {
  // Stays false for a site without a copy, whose view is still a 200 answer.
  bool active = false;
  std::string staging_domain;
  std::string staging_url;
  std::optional<Time> created_at;
  // Absent, not an empty list, when nothing was copied: storedDatabases never gives an empty
  // vector.
  std::optional<std::vector<stagingDBInfo>> databases;
};
BOOST_DESCRIBE_STRUCT(stagingView, (),
                      (active, staging_domain, staging_url, created_at, databases))

struct pushRequest {
  bool include_db = false;
  std::vector<std::string> databases;  // live names; with include_db, only these go back
};
BOOST_DESCRIBE_STRUCT(pushRequest, (), (include_db, databases))

// The stored entries; nothing for an empty, null or unreadable column.
std::optional<std::vector<stagingDBInfo>> storedDatabases(const Site& s) {
  // deleteStaging leaves the column empty, which is no JSON text to parse.
  if (s.staging_dbs.empty()) return std::nullopt;
  auto dbs = json::bind<std::optional<std::vector<stagingDBInfo>>>(s.staging_dbs);
  // Three ways to have nothing: the text did not parse, it was JSON null, or the list has no
  // entries.
  if (!dbs || !*dbs || (*dbs)->empty()) return std::nullopt;
  // The first star opens the bind's result, the second the optional inside it.
  return std::move(**dbs);
}

// Takes the entry by value, so buildStagingDBSpecs can keep its original while storedSpecs moves
// its own in. Without a password the field goes out empty.
agent::StagingDBSpec specOf(stagingDBInfo d, std::string pass = {}) {
  return {.engine = std::move(d.engine),
          .prod_name = std::move(d.prod_name),
          .staging_name = std::move(d.staging_name),
          .staging_user = std::move(d.staging_user),
          .staging_pass = std::move(pass)};
}

// The stored entries as specs; no password is kept, so none is sent.
std::vector<agent::StagingDBSpec> storedSpecs(const Site& s) {
  std::vector<agent::StagingDBSpec> out;
  if (auto dbs = storedDatabases(s))
    for (auto& d : *dbs) out.push_back(specOf(std::move(d)));
  return out;
}

// Cuts bytes, not characters; a shorter text comes back whole, since substr stops at the end.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

// The site id keeps the folders of one user's sites apart. createStaging stores the result, and
// deleting and pushing read it from the row rather than build it again.
std::string stagingPath(const Site& s) {
  return "/var/www/customers/" + s.linux_username + "/.staging_" + std::to_string(s.id);
}

// Not stored: deleteStaging builds it again from the saved host, so the rule must keep giving the
// same name for a copy already made. User "u1" and host "ab.example.com" give
// "/etc/nginx/sites-enabled/u1-staging-ab-example-com.conf".
std::string stagingNginxPath(std::string_view linux_username, std::string_view staging_domain) {
  std::string host(staging_domain);
  for (char& ch : host)
    if (ch == '.' || ch == '/') ch = '-';
  return "/etc/nginx/sites-enabled/" + std::string(linux_username) + "-staging-" + host + ".conf";
}

stagingDBInfo stagingNamesFor(const models::Database& d) {
  // With the suffix a database name ends at 59 + 4 = 63 bytes, the longest PostgreSQL keeps, and a
  // user at 27 + 4 = 31, within MySQL's 32 characters. "shop" becomes "shop_stg".
  return {.engine = d.engine == "postgres" ? "postgres" : "mysql",
          .prod_name = d.name,
          .staging_name = cut(d.name, 59) + "_stg",
          .staging_user = cut(d.db_user, 27) + "_stg"};
}

// Fills two lists side by side, one with a fresh password per database for the agent, one without
// for the row. Selection is by subscription, so databases used by sibling sites come along; a site
// without a subscription has none.
StagingDatabases SiteHandler::buildStagingDBSpecs(const Site& site) const {
  StagingDatabases out;
  if (site.subscription_id == 0) return out;
  auto rows = db::list(*db_, db::Query<models::Database>()
                                 .where_eq(&models::Database::subscription_id, site.subscription_id)
                                 .order_by(&models::Database::id));
  if (!rows) return out;
  for (const auto& d : *rows) {
    auto pass = generateDBPassword();
    // A database without a password is left out of both lists, so the row never names one that was
    // not sent.
    if (!pass) continue;
    auto info = stagingNamesFor(d);
    // info is copied here and moved on the next line; the other way round the spec would be built
    // from an emptied entry.
    out.specs.push_back(specOf(info, std::move(*pass)));
    out.stored.push_back(std::move(info));
  }
  return out;
}

// The agent copies first and the row is written after, so staging_active is not set for a copy
// that failed. The hash is the copy's own, apart from the site's preview hash, though both hosts
// come from buildPreviewDomain.
void SiteHandler::createStaging(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kStagingScope);
  if (!s) return;
  const Site& site = s->site;
  if (site.staging_active) return answer(c, kExists);

  const std::string hash = crypto::RandomHex(8);
  if (hash.empty())
    return answer_failure(c, "staging: random source failed", kInternalError, Envelope::kData,
                          {{"site_id", site.id}});
  auto host = sitebuild::buildPreviewDomain(*db_, hash);
  // A failed read and an empty host get the same answer: without a host the copy would have no
  // name to be served under.
  if (!host || host->empty()) return answer(c, kNoPreviewDomain);

  const std::string path = stagingPath(site);
  auto dbs = buildStagingDBSpecs(site);
  agent::List<agent::StagingDBSpec> specs;
  if (!dbs.specs.empty()) specs = dbs.specs;
  if (auto st = agent::CloneSiteStaging(*s->agent, CallContext::with_timeout(kCopyDeadline),
                                        {.username = site.linux_username,
                                         .prod_doc_root = site.document_root,
                                         .staging_path = path,
                                         .staging_domain = *host,
                                         .prod_domain = site.domain,
                                         .php_version = site.php_version,
                                         .databases = specs});
      !st)
    return answer_error(
        c, st.error(),
        {.log = "staging: clone failed",
         .internal = {502, shown(st.error()), "Staging konnte nicht erstellt werden"}},
        {{"site_id", site.id}});

  // An unset optional is encoded when there are no databases; storedDatabases reads it back as
  // nothing.
  std::optional<std::vector<stagingDBInfo>> stored;
  if (!dbs.stored.empty()) stored = dbs.stored;
  // One update for the whole record, so the active flag and the names that deletion needs appear
  // together.
  auto n = db::update_id<Site>(*db_, site.id,
                               {{&Site::staging_active, true},
                                {&Site::staging_path, path},
                                {&Site::staging_domain, *host},
                                {&Site::staging_hash, hash},
                                {&Site::staging_dbs, json::encode(stored)},
                                {&Site::staging_created_at, Time::now()}});
  if (!n) {
    // The copy exists on the server but not in the row: take it away again.
    best_effort(
        c,
        agent::DeleteSiteStaging(*s->agent, CallContext::with_timeout(kDeleteDeadline),
                                 {.username = site.linux_username,
                                  .staging_path = path,
                                  .nginx_config_path = stagingNginxPath(site.linux_username, *host),
                                  .databases = specs}),
        "createStaging: agent::DeleteSiteStaging failed");
    return answer_error(c, n.error(),
                        {.log = "staging: record not saved",
                         .internal = {500, shown(n.error()), "Speichern fehlgeschlagen"}},
                        {{"site_id", site.id}});
  }
  c.respond(200, stagingCreated{*host, "https://" + *host}, "Staging erstellt");
}

void SiteHandler::getStaging(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kStagingScope);
  if (!s) return;
  const Site& site = s->site;
  c.ok(stagingView{
      .active = site.staging_active,
      .staging_domain = site.staging_domain,
      .staging_url = site.staging_domain.empty() ? "" : "https://" + site.staging_domain,
      .created_at = site.staging_created_at,
      .databases = storedDatabases(site)});
}

void SiteHandler::deleteStaging(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kStagingScope);
  if (!s) return;
  const Site& site = s->site;
  if (!site.staging_active) return answer(c, kNoStaging);
  // The agent goes first: if it fails, the row still holds the path, host and databases, and the
  // same request can be sent again. Clearing the row first would lose the names of what is left on
  // the server.
  if (auto st = agent::DeleteSiteStaging(
          *s->agent, CallContext::with_timeout(kDeleteDeadline),
          {.username = site.linux_username,
           .staging_path = site.staging_path,
           .nginx_config_path = stagingNginxPath(site.linux_username, site.staging_domain),
           .databases = storedSpecs(site)});
      !st)
    return answer_error(
        c, st.error(),
        {.log = "staging: delete failed",
         .internal = {502, shown(st.error()), "Staging konnte nicht entfernt werden"}},
        {{"site_id", site.id}});
  // With the flag off createStaging is allowed again; the date is cleared with an empty optional,
  // where the texts get empty strings.
  best_effort(c,
              db::update_id<Site>(*db_, site.id,
                                  {{&Site::staging_active, false},
                                   {&Site::staging_path, std::string()},
                                   {&Site::staging_domain, std::string()},
                                   {&Site::staging_hash, std::string()},
                                   {&Site::staging_dbs, std::string()},
                                   {&Site::staging_created_at, std::optional<Time>()}}),
              "deleteStaging: update_id Site failed");
  c.respond(200, nullptr, "Staging entfernt");
}

// Copies back over the live site what the row names. The record and its active flag stay as they
// are, so a copy can be pushed more than once.
void SiteHandler::pushStaging(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kStagingScope);
  if (!s) return;
  const Site& site = s->site;
  if (!site.staging_active) return answer(c, kNoStaging);
  // An absent or malformed body pushes the files only.
  pushRequest in;
  if (!bindInto(c, in, {.defaults = true})) return;
  // Starts from the stored list, which also goes along when include_db is false; the flag itself
  // is sent beside it.
  auto specs = storedSpecs(site);
  if (in.include_db) {
    // The copy holds every database of the subscription, and rows name no
    // site: only the databases the caller names go back over live ones.
    if (in.databases.empty()) return answer(c, kBadDatabases);
    std::vector<agent::StagingDBSpec> chosen;
    for (const auto& name : in.databases) {
      // Matches live names against the entries stored at creation. With "shop" and "blog" stored,
      // naming "shop" sends that one; naming "shop" and "news" is refused whole, before the agent
      // is called.
      auto it = std::find_if(specs.begin(), specs.end(),
                             [&](const agent::StagingDBSpec& d) { return d.prod_name == name; });
      if (it == specs.end()) return answer(c, kBadDatabases);
      // Copied, not moved, so later names are still searched in an intact list.
      chosen.push_back(*it);
    }
    specs = std::move(chosen);
  }
  if (auto st = agent::PushSiteToLive(*s->agent, CallContext::with_timeout(kCopyDeadline),
                                      {.username = site.linux_username,
                                       .staging_path = site.staging_path,
                                       .prod_doc_root = site.document_root,
                                       .include_db = in.include_db,
                                       .databases = specs});
      !st)
    return answer_error(c, st.error(),
                        {.log = "staging: push to live failed",
                         .internal = {502, shown(st.error()), "Push-to-Live fehlgeschlagen"}},
                        {{"site_id", site.id}});
  c.respond(200, nullptr, "Push-to-Live abgeschlossen");
}

}  // namespace zorvik::handlers
