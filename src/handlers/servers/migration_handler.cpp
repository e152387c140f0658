/*
 * Runs a subscription's move inside one admin request. AdminMigrateSubscription settles the source
 * and target agents and loads the rows, then hands sites to copy_site and databases to
 * copy_database. Both write their outcome into a shared Run instead of returning errors, so one
 * broken object does not stop the others. The collected steps then decide the end: an error among
 * them leaves the panel's rows as they were and answers "partial", otherwise a transaction
 * re-points them. The copying must come before that transaction, because the rows decide which
 * server the panel talks to.
 */
#include "handlers/servers/migration_handler.h"

#include <optional>

#include "agent/database_endpoints.h"
#include "agent/file_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/object_scope.h"
#include "http/context.h"
#include "log/log.h"
#include "models/hosting.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/services.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kInvalidId{400, "invalid id", "Bad Request"};
constexpr Answer kSourceAndTargetServer{400, "source and target server are the same",
                                        "Bad Request"};
constexpr Answer kCommitFailed{500, "commit failed", "Migration konnte nicht abgeschlossen werden"};
}  // namespace

std::span<const json::Field> zorvik_json_fields(const migrationStep*) {
  static constexpr json::Field f[] = {{"message", "", json::kOmitEmpty}};
  return f;
}

struct migrateRequest {
  uint64_t target_server_id = 0;
};
BOOST_DESCRIBE_STRUCT(migrateRequest, (), (target_server_id))
constexpr json::Field kMigrateRequestFields[] = {{"target_server_id", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const migrateRequest*) {
  return kMigrateRequestFields;
}

struct migrationReport {
  std::string status;
  std::optional<std::vector<migrationStep>> steps;  // null when there was nothing to copy
};
BOOST_DESCRIBE_STRUCT(migrationReport, (), (status, steps))

namespace {

using models::Database;
using models::Server;
using models::Site;
using models::Subscription;

inline constexpr ErrorValue kErrDumpTooLarge{"database dump exceeds 4 GB limit"};

// State of one migration, shared by the copy functions. It borrows the context and both clients,
// so the caller must keep them alive until the last step is recorded; only the steps are its own.
struct Run {
  const CallContext& ctx;
  const agent::Client* source;  // none: the subscription had no server
  const agent::Client& target;
  std::vector<migrationStep> steps;

  // Returns nothing, which lets copy_site write "return run.add(...)" to record an outcome and
  // leave in one statement.
  void add(std::string step, std::string object, std::string status, std::string message = {}) {
    steps.push_back({std::move(step), std::move(object), std::move(status), std::move(message)});
  }
  // Only "error" counts. A "skipped" step, such as files without a source or a database on a
  // separate server, does not hold back the re-pointing.
  bool failed() const {
    return std::ranges::any_of(steps, [](const auto& s) { return s.status == "error"; });
  }
};

// Records a "provision" step and, if that succeeded, a "files" step. After a provision error there
// is no "files" step, since the target has no site to import into.
void copy_site(Run& run, db::Executor& db, const Site& site) {
  const std::string& user = site.linux_username;
  // Built before the target is touched: the create request takes its PHP handler, app type and app
  // port from here, and the same request is sent again whole to ReconfigureSite.
  auto built = sitebuild::BuildReconfigureRequestForSite(db, site.id);
  if (!built)
    return run.add("provision", user, "error", "build reconfigure request: " + built.error().message());
  const agent::CreateSiteRequest create{.username = user,
                                        .domain = site.domain,
                                        .document_root = site.document_root,
                                        .php_version = site.php_version,
                                        .php_workers = site.php_workers,
                                        .ssh_enabled = false,
                                        .redirect_http_to_https = site.redirect_http_to_https,
                                        .php_handler = built->request.php_handler,
                                        .app_type = built->request.app_type,
                                        .app_port = built->request.app_port};
  if (auto st = agent::CreateSite(run.target, run.ctx, create); !st)
    return run.add("provision", user, "error", "create site on target: " + st.error().message());
  // A failure here is only logged. The site exists on the target by now, so the step still ends
  // "ok" and the files are copied; the report does not show the warning.
  if (auto st = agent::ReconfigureSite(run.target, run.ctx, user, built->request); !st)
    log::warn("migration: reconfigure on target failed (non-fatal, files still transferred)",
              {{"site", user}, {"error", st.error()}});
  run.add("provision", user, "ok");

  // Without a source there are no files to fetch. The site stays created and configured on the
  // target, and "skipped" keeps the run from counting as failed.
  if (!run.source) return run.add("files", user, "skipped", "no source agent configured");
  auto archive = agent::ExportSite(*run.source, run.ctx, user);
  if (!archive) return run.add("files", user, "error", "export from source: " + archive.error().message());
  // The export's stream goes straight into the import: the archive is never
  // held here.
  auto st = agent::ImportSite(run.target, run.ctx, user, agent::streamSource(**archive));
  (*archive)->close();
  // Looked at only after the export has been closed, so the source's stream is released on failure
  // as well as on success.
  if (!st) return run.add("files", user, "error", "import to target: " + st.error().message());
  run.add("files", user, "ok");
}

// True when the database is on the target now (created, and filled when
// there was a source).
bool copy_database(Run& run, const Database& d, std::optional<uint64_t> source_id,
                   const crypto::Key& key, uint64_t dump_limit) {
  const std::string& name = d.name;
  // An unset or zero server_id passes and is treated as living with the subscription. With source
  // 3, a database on 3 or on none is copied, while one on 7 is skipped; with no source, any
  // database that names a server is skipped.
  if (d.server_id && *d.server_id != 0 && d.server_id != source_id) {
    run.add("database", name, "skipped", "database is on a separate server — migrate manually");
    return false;
  }
  // An empty stored password is turned into a failed result, so it meets the same check as one
  // that cannot be decrypted. Both end before CreateDatabase, and no database is made without its
  // password.
  auto password = d.db_password_enc.empty() ? Result<std::string>(fail("empty"))
                                            : crypto::Decrypt(key, d.db_password_enc);
  if (!password) {
    run.add("database", name, "error", "cannot decrypt database password — cannot migrate");
    return false;
  }
  if (auto st = agent::CreateDatabase(run.target, run.ctx,
                                      {.db_name = name, .db_user = d.db_user, .db_password = *password});
      !st) {
    run.add("database", name, "error", "create on target: " + st.error().message());
    return false;
  }
  // With nothing to export, creating the empty database is the whole job.
  if (!run.source) {
    run.add("database", name, "ok");
    return true;
  }
  auto dump = agent::ExportDatabaseDump(*run.source, run.ctx, name);
  if (!dump) {
    run.add("database", name, "error", "export from source: " + dump.error().message());
    return false;
  }
  // Streamed and compressed on the way; a read failure of the export (the
  // limit included) is told apart from a refusal of the target.
  auto read_failure = std::make_shared<std::optional<Error>>();
  // The order of wrapping matters. The limit sits inside the gzip step and so counts uncompressed
  // dump bytes, and the watcher sits outside the limit so that it also sees kErrDumpTooLarge.
  agent::BodySource watched = agent::watchedSource(
      agent::limitedSource(agent::streamSource(**dump), dump_limit, kErrDumpTooLarge),
      read_failure);
  auto st = agent::ImportDatabaseDump(run.target, run.ctx, name, agent::gzipSource(std::move(watched)));
  (*dump)->close();
  // Checked before the import's own status, because a broken read can make the import fail too and
  // the cause lies on the source. It also keeps a cut-off dump from being reported "ok" if the
  // target accepted it.
  if (*read_failure) {
    run.add("database", name, "error", "read dump: " + (*read_failure)->message());
    return false;
  }
  if (!st) {
    run.add("database", name, "error", "import to target: " + st.error().message());
    return false;
  }
  run.add("database", name, "ok");
  return true;
}

}  // namespace

MigrationHandler::MigrationHandler(const services::Services& s, crypto::Key key,
                                   MigrationOptions options)
    : db_(s.db), resolver_(s.resolver), key_(std::move(key)), opt_(options) {}

// Everything that can be refused is refused first: id, body, subscription, same server,
// unreachable agents, unreadable rows. Up to the first copy_site call nothing has been created on
// the target.
void MigrationHandler::AdminMigrateSubscription(http::Context& c) {
  auto id = text::parse_id(c.param("id"));
  if (!id) return answer(c, kInvalidId);
  auto in = bodyAs<migrateRequest>(c, {.message = "Bad Request"});
  if (!in) return;
  auto sub = found(c, db::find<Subscription>(*db_, *id),
                   {.log = "failed to load subscription",
                    .not_found = Answer{404, "subscription not found", ""}});
  if (!sub) return;
  std::optional<uint64_t> source_id;
  // Null and 0 both mean "no server" and become an empty optional, which never equals a target id
  // in the check below.
  if (sub->server_id && *sub->server_id != 0) source_id = sub->server_id;
  const uint64_t target_id = in->target_server_id;
  if (source_id == target_id) return answer(c, kSourceAndTargetServer);
  // Owns the source client for the whole run, as Run holds just a raw pointer. Left empty, it
  // gives Run the null that copy_site and copy_database test for.
  std::shared_ptr<agent::Client> source;
  if (source_id) {
    auto client = serverAgent(*resolver_, *source_id);
    if (!client)
      return answer_error(c, client.error(),
                          {.log = "migration: source agent not reachable",
                           .internal = {502, "source agent: " + shown(client.error()),
                                        "Quell-Server nicht erreichbar"}},
                          {{"server_id", *source_id}});
    source = *client;
  }
  auto target = serverAgent(*resolver_, target_id);
  if (!target)
    return answer_error(c, target.error(),
                        {.log = "migration: target agent not reachable",
                         .internal = {502, "target agent: " + shown(target.error()),
                                      "Ziel-Server nicht erreichbar"}},
                        {{"server_id", target_id}});

  auto sites = found(c, db::list(*db_, db::Query<Site>().where_eq(&Site::subscription_id, *id)
                                           .order_by(&Site::id, false)),
                     {.log = "failed to load sites"});
  if (!sites) return;
  auto dbs = found(c, db::list(*db_, db::Query<Database>().where_eq(&Database::subscription_id, *id)
                                         .order_by(&Database::id, false)),
                   {.log = "failed to load databases"});
  if (!dbs) return;

  // One deadline covers the whole run, not one object: with the default, all sites and databases
  // share 30 minutes.
  const CallContext ctx = c.call_context().limited(opt_.deadline);
  Run run{ctx, source.get(), **target, {}};
  for (const auto& site : *sites) copy_site(run, *db_, site);
  // Ids of databases whose rows follow the subscription: copied without error and explicitly on
  // the source. One with no server_id is copied too, but its row stays unset.
  std::vector<int64_t> moved_dbs;
  for (const auto& d : *dbs)
    if (copy_database(run, d, source_id, key_, opt_.dump_limit) && d.server_id == source_id &&
        source_id)
      moved_dbs.push_back(int64_t(d.id));

  migrationReport report{run.failed() ? "partial" : "ok", std::nullopt};
  // Copied, not moved: run.steps is still needed for failed() and for the commit error further
  // down.
  if (!run.steps.empty()) report.steps = run.steps;
  // Still a 200, with the failures in the report. The transaction is not reached, so the panel
  // keeps using the source; what was already created on the target stays there.
  if (run.failed()) return c.respond(200, report, "Migration abgeschlossen");

  // One transaction: a subscription half re-pointed would send its sites
  // and databases to two servers.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    if (auto r = db::update_id<Subscription>(tx, *id, {{&Subscription::server_id, target_id}}); !r)
      return fail(r.error());
    if (auto r = db::update<Site>(tx, db::Query<Site>().where_eq(&Site::subscription_id, *id),
                                  {{&Site::server_id, target_id}});
        !r)
      return fail(r.error());
    // With no copied databases there is nothing to match, so the update is left out.
    if (!moved_dbs.empty())
      if (auto r = db::update<Database>(tx, db::Query<Database>().where("id = ANY($1)", {db::Param(moved_dbs)}),
                                        {{&Database::server_id, target_id}});
          !r)
        return fail(r.error());
    return {};
  });
  if (!st) {
    // The report above was filled before the commit and says "ok", so the failure answer builds a
    // new one from the steps, now including "commit".
    run.add("commit", sub->main_domain, "error", st.error().message());
    // The answer carries the report; the line names the cause beside it.
    return answer_failure(c, "migration: failed to re-point subscription", kCommitFailed,
                          migrationReport{"partial", run.steps},
                          {{"sub_id", *id}, {"cause", st.error()}});
  }
  // Logged after the commit, so the audit entry stands for a move that took effect.
  LogAction(*db_, c, "migrate", "subscription", *id, sub->main_domain,
            "to server " + std::to_string(target_id));
  c.respond(200, report, "Migration abgeschlossen");
}

}  // namespace zorvik::handlers
