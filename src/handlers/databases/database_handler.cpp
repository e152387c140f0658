// The record rules and the routes of one existing database: read, delete
// (server first, then the record) and a new owner password.

#include "handlers/databases/database_handler.h"

#include "agent/database_endpoints.h"
#include "agent/resolver.h"
#include "base/keyed_lock.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/secure_password.h"
#include "handlers/common/server_choice.h"
#include "http/context.h"
#include "log/log.h"
#include "models/customers.h"
#include "services/events.h"
#include "services/provisioning/package_sync.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

using models::Database;

// Answered when agentForDatabase resolves server id 0, so before any agent is looked up.
constexpr Answer kNoServer{502, "no server", "Kein Server für diese Datenbank gefunden"};
// Given both for an id that does not exist and for one outside the caller's customer scope, so the
// reply does not tell a customer that another's database exists.
constexpr Answer kNotFound{404, "database not found", "Datenbank nicht gefunden"};

// The column order is a contract with dbPackageFiguresForSubscription, which reads the result by
// index 0 to 3; a column added or moved here must be moved there too. The inner join yields no row
// at all when either the subscription or its package is missing.
constexpr db::Sql kPackageLimitsOfSubscription =
    "SELECT p.max_db_connections, p.max_db_queries_per_hour, p.max_db_statement_timeout_ms, "
    "p.max_db_quota_mb FROM subscriptions s JOIN packages p ON p.id = s.package_id WHERE s.id = $1 "
    "LIMIT 1";

// The reply body of a password reset, and the one reply built here that carries a password in
// clear text.
struct resetPasswordData {
  uint64_t id = 0;
  std::string name;
  std::string db_user;
  std::string generated_password;
};
BOOST_DESCRIBE_STRUCT(resetPasswordData, (), (id, name, db_user, generated_password))

}  // namespace

// --- record rules ---------------------------------------------------------------

databaseListItem toDatabaseListItem(const Database& d, const models::Customer* customer) {
  // The encrypted password is reduced to a yes or no here, so neither it nor its plain form
  // reaches the item. A null customer is allowed and gives the blank name.
  return {.id = d.id,
          .customer_id = d.customer_id,
          .customer_name = customer ? customer->first_name + " " + customer->last_name : " ",
          .name = d.name,
          .db_user = d.db_user,
          .engine = d.engine.empty() ? "mysql" : d.engine,
          .has_password = !d.db_password_enc.empty(),
          .created_at = d.created_at,
          .updated_at = d.updated_at};
}

// Folding to one spelling matters because isPostgres compares exactly: " PgSQL " is trimmed and
// lowered to "pgsql" and comes back as "postgres", whereas "pgsql" stored as it stands would be
// handled as MySQL later on.
std::optional<std::string> normalizeDBEngine(std::string_view requested) {
  const std::string e = text::to_lower_ascii(text::trim_space(requested));
  if (e.empty() || e == "mysql" || e == "mariadb") return "mysql";
  if (e == "postgres" || e == "postgresql" || e == "pgsql") return "postgres";
  return std::nullopt;
}

std::string databaseName(uint64_t customer_id, std::string_view suffix, std::string_view engine) {
  std::string name = "c" + std::to_string(customer_id) + "_" + std::string(suffix);
  // For customer 42 the prefix "c42_" takes 4 bytes, leaving 59 bytes of suffix on PostgreSQL and
  // 60 otherwise. The cut is made at the end, and even a 20-digit id makes a prefix of only 22
  // bytes, so the owner part of the name always survives.
  const size_t limit = isPostgres(engine) ? 63 : 64;
  if (name.size() > limit) name.resize(limit);
  return name;
}

Result<dbPackageFigures> dbPackageFiguresForSubscription(db::Executor& db,
                                                         uint64_t subscription_id) {
  // Subscription 0 stands for "none" and is settled without a query.
  if (subscription_id == 0) return dbPackageFigures{};
  auto rows = db.exec(kPackageLimitsOfSubscription, {subscription_id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return dbPackageFigures{};
  // The indexes follow the select list of kPackageLimitsOfSubscription: 0 to 2 are the limits, 3
  // is the quota.
  return dbPackageFigures{.limits = {.MaxDBConnections = rows->get<int64_t>(0, 0),
                     .MaxDBQueriesPerHour = rows->get<int64_t>(0, 1),
                     .MaxDBStatementTimeoutMs = rows->get<int64_t>(0, 2)},
          .max_db_quota_mb = rows->get<int64_t>(0, 3)};
}

// Shares the query of dbPackageFiguresForSubscription and drops the quota, so both callers see the
// same limits.
Result<dbGovernorLimits> dbLimitsForSubscription(db::Executor& db, uint64_t subscription_id) {
  auto figures = dbPackageFiguresForSubscription(db, subscription_id);
  if (!figures) return fail(figures.error());
  return figures->limits;
}

// --- the handler ----------------------------------------------------------------

DatabaseHandler::DatabaseHandler(const services::Services& s, const crypto::Key& enc_key)
    : db_(s.db), resolver_(s.resolver), events_(s.events), locks_(s.locks), enc_key_(enc_key) {}

std::shared_ptr<agent::Client> DatabaseHandler::agentForServerID(http::Context& c,
                                                                 uint64_t server_id) const {
  auto agent = agentForServer(c, resolver_.get(), server_id, Envelope::kPlain);
  // agentForServer can return null with or without having answered. Checking c.written() keeps a
  // second answer from being sent, and makes null mean "already answered" for the callers, which
  // simply return.
  if (!agent && !c.written())
    answer_failure(c, "databases: no agent resolver", kInternalError, Envelope::kPlain,
                   {{"server_id", server_id}});
  return agent;
}

std::shared_ptr<agent::Client> DatabaseHandler::agentForDatabase(http::Context& c,
                                                                 const Database& d) const {
  const uint64_t server_id = services::resolveDBServerID(*db_, d);
  if (server_id == 0) {
    answer_failure(c, "no server for the database", kNoServer, Envelope::kPlain,
                   {{"database_id", d.id}});
    return nullptr;
  }
  return agentForServerID(c, server_id);
}

std::optional<Database> DatabaseHandler::fetch(http::Context& c, uint64_t id,
                                               uint64_t customer_scope,
                                               std::string_view log_line) const {
  // The scope is part of the query instead of a check afterwards, so a foreign record is simply no
  // row and takes the same path as a missing one. Scope 0 adds no condition and finds the database
  // of any customer.
  auto q = db::Query<Database>().where_key(id);
  if (customer_scope != 0) q.where_eq(&Database::customer_id, customer_scope);
  return found(c, db::first(*db_, q),
               {.log = log_line, .not_found = kNotFound, .envelope = Envelope::kPlain},
               {{"database_id", id}});
}

// --- entries ----------------------------------------------------------------------

void DatabaseHandler::AdminGet(http::Context& c) {
  // The administrator's entries pass scope 0 on to the worker, which lifts the customer
  // restriction in fetch.
  if (auto s = scopedID(c, *db_, false, Envelope::kPlain)) getDatabase(c, s->id, 0);
}
void DatabaseHandler::CustomerGet(http::Context& c) {
  // The customer's entries must hand s->scope on unchanged: with a literal 0 here, fetch would
  // search the databases of all customers.
  if (auto s = scopedID(c, *db_, true, Envelope::kPlain)) getDatabase(c, s->id, s->scope);
}
void DatabaseHandler::AdminDelete(http::Context& c) {
  if (auto s = scopedID(c, *db_, false, Envelope::kPlain)) deleteDatabase(c, s->id, 0);
}
void DatabaseHandler::CustomerDelete(http::Context& c) {
  if (auto s = scopedID(c, *db_, true, Envelope::kPlain)) deleteDatabase(c, s->id, s->scope);
}
void DatabaseHandler::AdminResetPassword(http::Context& c) {
  if (auto s = scopedID(c, *db_, false, Envelope::kPlain)) resetPassword(c, s->id, 0);
}
void DatabaseHandler::CustomerResetPassword(http::Context& c) {
  if (auto s = scopedID(c, *db_, true, Envelope::kPlain)) resetPassword(c, s->id, s->scope);
}

// --- workers ----------------------------------------------------------------------

void DatabaseHandler::getDatabase(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto d = fetch(c, id, customer_scope, "failed to fetch database");
  if (!d) return;
  // Without a customer from this lookup the database is still answered, with a blank
  // customer_name.
  auto customer = db::find<models::Customer>(*db_, d->customer_id);
  c.ok(toDatabaseListItem(*d, customer ? &*customer : nullptr));
}

// The order keeps a failed deletion repeatable: the record holds the name, login and engine the
// agent call needs, so it is removed only after the agent has reported success.
void DatabaseHandler::deleteDatabase(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto d = fetch(c, id, customer_scope, "failed to fetch database for deletion");
  if (!d) return;
  auto agent = agentForDatabase(c, *d);
  if (!agent) return;
  // No connection is held here: the lookups above gave theirs back.
  const Status st = isPostgres(d->engine)
                        ? agent::DeletePGDatabase(*agent, c.call_context(), d->name, d->db_user)
                        : agent::DeleteDatabase(*agent, c.call_context(), d->name, d->db_user);
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "agent delete database failed",
                         .internal = {502, shown(st.error()),
                                      "Agent konnte die Datenbank nicht löschen"},
                         .envelope = Envelope::kPlain},
                        {{"name", d->name}, {"engine", d->engine}});
  // At this point the database is already gone from its server. A failure here ends the request
  // with an error, before the audit entry and the webhook, so those two report only deletions that
  // went through completely.
  if (auto n = db::remove_id<Database>(*db_, d->id); !n) {
    return answer_error(c, n.error(),
                        {.log = "failed to delete database record", .envelope = Envelope::kPlain},
                        {{"database_id", d->id}});
  }
  log::info("database deleted", {{"database_id", d->id}});
  LogAction(*db_, c, "delete", "database", d->id, "", "");
  if (events_) {
    // The pointer is null when the request carries no audit user id; the event then goes out with
    // user 0.
    const uint64_t* user = c.get_as<uint64_t>(kAuditUserIDKey);
    events_->EmitWebhook("database.deleted", user ? *user : 0,
                         {{"database_id", static_cast<int64_t>(d->id)}, {"name", d->name}});
  }
  c.respond(200, nullptr, "Datenbank erfolgreich gelöscht");
}

void DatabaseHandler::resetPassword(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto d = fetch(c, id, customer_scope, "failed to fetch database for password reset");
  if (!d) return;
  // Generated before the agent is contacted, so a failure here leaves the password on the server
  // untouched.
  auto password =
      found(c, generateDBPassword(),
            {.log = "failed to generate new database password", .envelope = Envelope::kPlain},
            {{"database_id", d->id}});
  if (!password) return;
  auto agent = agentForDatabase(c, *d);
  if (!agent) return;
  // PostgreSQL is given the login alone, the other engine the database name as well.
  const Status st =
      isPostgres(d->engine)
          ? agent::ChangePGDatabasePassword(*agent, c.call_context(), d->db_user, *password)
          : agent::ChangeDatabasePassword(*agent, c.call_context(), d->name, d->db_user, *password);
  // Returning here leaves db_password_enc as it was, so the stored copy is not replaced by a
  // password the server did not accept.
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "agent password change failed",
                         .internal = {502, shown(st.error()),
                                      "Agent konnte das Passwort nicht ändern"},
                         .envelope = Envelope::kPlain},
                        {{"db_name", d->name}, {"engine", d->engine}});
  // The server has the new password now; a stored copy that cannot be
  // renewed stays the old one, and only the Adminer sign-on misses it.
  if (auto enc = crypto::Encrypt(enc_key_, *password); !enc) {
    // Only a warning, and the request goes on to its 200: the server already requires the new
    // password, and an error reply would withhold it from the caller.
    log::warn("failed to encrypt new database password for SSO",
              {{"database_id", d->id}, {"error", enc.error()}});
  } else if (auto n = db::update_id<Database>(*db_, d->id, {{&Database::db_password_enc, *enc}});
             !n) {
    // Reached only when encryption succeeded but the update failed; like the case above it does
    // not stop the reply.
    log::warn("failed to persist encrypted password after reset",
              {{"database_id", d->id}, {"error", n.error()}});
  }
  log::info("database password reset", {{"database_id", d->id}});
  // The password goes out in this body, while the log fields above carry the id, names and errors
  // but not the password variable itself.
  c.respond(
      200,
      resetPasswordData{
          .id = d->id, .name = d->name, .db_user = d->db_user, .generated_password = *password},
      "Passwort erfolgreich zurückgesetzt");
}

}  // namespace zorvik::handlers
