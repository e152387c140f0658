// Creating a database: every check first, then the server's agent makes
// the database and its owner login, then the record is stored (and the
// agent's work undone when that fails). Creates of one name wait for each
// other from the name check through the insert, so that a losing create
// answers 409 instead of undoing the winner's database.

#include <chrono>
#include <span>
#include <string_view>

#include "agent/database_endpoints.h"
#include "agent/outcome.h"
#include "base/call_context.h"
#include "base/keyed_lock.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/secure_password.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/tables.h"
#include "handlers/databases/database_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/servers.h"
#include "services/events.h"

namespace zorvik::handlers {

constexpr json::Field kDatabaseCreateRequestFields[] = {{"name_suffix", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const databaseCreateRequest*) {
  return kDatabaseCreateRequestFields;
}

namespace {

using models::Database;
using namespace std::chrono_literals;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
constexpr Answer kBadEngine{400, "invalid engine",
                            "Ungültige Datenbank-Engine (mysql oder postgres)"};
constexpr Answer kBadSuffix{
    400, "invalid name_suffix",
    "Datenbankname darf nur Buchstaben, Ziffern und Unterstriche enthalten (max. 48 Zeichen)"};
constexpr Answer kNameInUse{409, "database name already in use",
                            "Dieser Datenbankname ist bereits vergeben"};
// A record without a server would carry a password that works nowhere and
// could be neither deleted nor re-keyed: nothing is stored.
constexpr Answer kNoServer{503, "no server", "Kein Server für diese Datenbank gefunden"};
constexpr OnError kCustomerLoad{
    .log = "failed to load customer for database creation",
    .not_found = Answer{404, "customer not found", "Kunde nicht gefunden"},
    .envelope = Envelope::kPlain};

// The undo is not tied to the request: a client that hangs up after the
// failed insert must not leave a database that no record names.
constexpr auto kUndoCall = 30s;

// Names compare without letter case: two records that differ only there
// would be one database wherever the server folds case.
constexpr db::Sql kNameTaken = "SELECT id FROM databases WHERE lower(name) = lower($1) LIMIT 1";

struct databaseCreated {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string name;
  std::string db_user;
  Time created_at;
  std::string generated_password;
};
BOOST_DESCRIBE_STRUCT(databaseCreated, (),
                      (id, customer_id, name, db_user, created_at, generated_password))

Status createOnServer(const agent::Client& agent, const CallContext& ctx, std::string_view engine,
                      const agent::CreateDatabaseRequest& req) {
  return isPostgres(engine) ? agent::CreatePGDatabase(agent, ctx, req)
                            : agent::CreateDatabase(agent, ctx, req);
}

Status dropOnServer(const agent::Client& agent, const CallContext& ctx, std::string_view engine,
                    std::string_view name, std::string_view user) {
  return isPostgres(engine) ? agent::DeletePGDatabase(agent, ctx, name, user)
                            : agent::DeleteDatabase(agent, ctx, name, user);
}

}  // namespace

// --- entries ---------------------------------------------------------------------

void DatabaseHandler::AdminCreate(http::Context& c) {
  databaseCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  if (req.customer_id == 0) return answer(c, kNeedCustomer, Envelope::kPlain);
  createDatabase(c, req.customer_id, req);
}

void DatabaseHandler::CustomerCreate(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_, Envelope::kPlain);
  if (!customer_id) return;
  databaseCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  // The body's customer_id is not the caller's to choose.
  createDatabase(c, *customer_id, req);
}

// --- the worker --------------------------------------------------------------------

void DatabaseHandler::createDatabase(http::Context& c, uint64_t customer_id,
                                     const databaseCreateRequest& req) {
  const auto engine = normalizeDBEngine(req.engine);
  if (!engine) return answer(c, kBadEngine, Envelope::kPlain);
  if (!Matches(Pattern::DatabaseName, req.name_suffix))
    return answer(c, kBadSuffix, Envelope::kPlain);

  // The subscription the body names, else its site's; the first active
  // one only when it names neither.
  uint64_t gate_sub = req.subscription_id;
  if (gate_sub == 0 && req.site_id != 0) {
    auto of_site = found(c, getSubscriptionIDForSite(*db_, req.site_id),
                         {.log = "failed to look up the site's subscription",
                          .envelope = Envelope::kPlain},
                         {{"site_id", req.site_id}});
    if (!of_site) return;
    gate_sub = *of_site;
  }
  if (gate_sub != 0) {
    auto sub = db::find<models::Subscription>(*db_, gate_sub);
    if (!sub && !db::is_not_found(sub.error()))
      return answer_error(c, sub.error(),
                          {.log = "failed to load the named subscription",
                           .envelope = Envelope::kPlain},
                          {{"subscription_id", gate_sub}});
    if (sub && sub->customer_id == customer_id && sub->status != "active")
      return answer(c, kNoSubscription, Envelope::kPlain);
  }
  const bool pg = isPostgres(*engine);
  if (!objectGate(c, *db_, customer_id, gate_sub,
                  pg ? "perm_create_postgres" : "perm_create_databases",
                  pg ? "postgres_database" : "database"))
    return;

  auto customer = found(c, db::find<models::Customer>(*db_, customer_id), kCustomerLoad,
                        {{"customer_id", customer_id}});
  if (!customer) return;

  const std::string name = databaseName(customer_id, req.name_suffix, *engine);
  // Held through the insert: a second create of the name waits here and
  // then finds this one's record.
  auto lock = locks_->lock(LockSpace::kDatabaseName, name, c.call_context());
  if (!lock.held())
    return answer_failure(c, "database name lock not taken: request ended", kInternalError,
                          Envelope::kPlain, {{"name", name}});
  auto taken = db_->exec(kNameTaken, {name});
  if (!taken) {
    return answer_error(
        c, taken.error(),
        {.log = "failed to check existing database name", .envelope = Envelope::kPlain},
        {{"name", name}});
  }
  if (!taken->empty()) return answer(c, kNameInUse, Envelope::kPlain);

  // The request's subscription, else the site's, else the customer's first
  // active one.
  auto given = givenOrFirstSubscription(c, *db_, gate_sub, customer_id, Envelope::kPlain);
  if (!given) return;
  const uint64_t subscription_id = *given;
  auto server = customerSiteServer(*db_, req.site_id, customer_id);
  if (!server) {
    return answer_error(
        c, server.error(),
        {.log = "failed to find the server of a database", .envelope = Envelope::kPlain},
        {{"customer_id", customer_id}});
  }
  const uint64_t server_id = *server;
  if (server_id == 0)
    return answer_failure(c, "no server for the database", kNoServer, Envelope::kPlain,
                          {{"customer_id", customer_id}});

  auto password =
      found(c, generateDBPassword(),
            {.log = "failed to generate database password", .envelope = Envelope::kPlain});
  if (!password) return;
  // Unread limits are no "unlimited": the database would run without them.
  auto figures = found(c, dbPackageFiguresForSubscription(*db_, subscription_id),
                       {.log = "failed to read the package's database limits",
                        .envelope = Envelope::kPlain},
                       {{"subscription_id", subscription_id}});
  if (!figures) return;
  const dbPackageFigures& package = *figures;
  const dbGovernorLimits& limits = package.limits;

  auto agent = agentForServerID(c, server_id);
  if (!agent) return;
  // No connection is held across the agent calls: every lookup above gave
  // its own back.
  if (auto st = createOnServer(*agent, c.call_context(), *engine,
                               {.db_name = name, .db_user = name, .db_password = *password});
      !st) {
    // Left for discovery to find, never dropped on a guess.
    agent::noteUnknownOutcome(st, *agent, {.kind = "database",
                                   .name = name,
                                   .server_id = server_id,
                                   .call = pg ? "POST /api/v1/databases/pg"
                                              : "POST /api/v1/databases"});
    return answer_error(c, st.error(),
                        {.log = "agent create database failed",
                         .internal = {502, shown(st.error()),
                                      "Agent konnte die Datenbank nicht anlegen"},
                         .envelope = Envelope::kPlain},
                        {{"db_name", name}, {"engine", *engine}});
  }
  if (limits.any()) {
    const agent::SetDBUserLimitsRequest set{.engine = *engine,
                                            .username = name,
                                            .host = "localhost",
                                            .max_connections = limits.MaxDBConnections,
                                            .max_queries_per_hour = limits.MaxDBQueriesPerHour,
                                            .statement_timeout_ms = limits.MaxDBStatementTimeoutMs};
    if (auto st = agent::SetDBUserLimits(*agent, c.call_context(), set); !st)
      log::warn("db governor: apply on create failed", {{"db_user", name}, {"error", st.error()}});
  }

  Database row{.subscription_id = subscription_id,
               .customer_id = customer_id,
               .server_id = server_id,
               .name = name,
               .db_user = name,
               .engine = *engine};
  if (auto enc = crypto::Encrypt(enc_key_, *password); enc)
    row.db_password_enc = std::move(*enc);
  else
    log::warn("failed to encrypt database password for SSO", {{"error", enc.error()}});
  if (auto st = db::insert(*db_, row); !st) {
    if (auto undo = dropOnServer(*agent, CallContext::with_timeout(kUndoCall), *engine, name, name);
        !undo)
      log::error("agent rollback failed after DB error",
                 {{"error", undo.error()}, {"db_name", name}});
    return answer_error(c, st.error(),
                        {.log = "failed to create database record", .envelope = Envelope::kPlain},
                        {{"name", name}});
  }
  lock.release();

  log::info("database created",
            {{"database_id", row.id}, {"name", row.name}, {"customer_id", customer_id}});
  // Nothing enforces that quota here.
  if (package.max_db_quota_mb > 0) {
    log::info("database created under quota-limited package",
              {{"database_id", row.id},
               {"customer_id", customer_id},
               {"max_db_quota_mb", package.max_db_quota_mb}});
  }
  LogAction(*db_, c, "create", "database", row.id, row.name, "");
  if (events_) {
    const uint64_t* user = c.get_as<uint64_t>(kAuditUserIDKey);
    events_->EmitWebhook("database.created", user ? *user : 0,
                         {{"database_id", static_cast<int64_t>(row.id)}, {"name", row.name}});
  }
  c.created(databaseCreated{.id = row.id,
                            .customer_id = row.customer_id,
                            .name = row.name,
                            .db_user = row.db_user,
                            .created_at = row.created_at,
                            .generated_password = *password},
            "Datenbank erfolgreich angelegt");
}

}  // namespace zorvik::handlers
