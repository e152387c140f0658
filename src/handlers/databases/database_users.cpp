// Further logins of a database, kept on its server only: the panel settles
// the caller's right to the database, checks what it sends, fills in the
// default host and passes each change to the database's agent. Changes but
// password resets are audited.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/database_endpoints.h"
#include "agent/outcome.h"
#include "base/text.h"
#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/tables.h"
#include "handlers/databases/database_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

// Manages further logins on a database's server through its agent, once the caller, the login and
// the values sent have been checked. An entry settles the database id and the customer scope and
// hands both to a worker, which loads the database with its agent client, makes its checks and
// then one agent call. A helper that comes back empty or false has already answered, so the
// workers just return. No change is logged as done, audited or confirmed before the agent has
// reported success.
struct dbUserCreateRequest {
  std::string username;
  std::string password;
  // May be left out: it is not among the required fields, and createDBUser turns an empty host
  // into localhost.
  std::string host;
  std::vector<std::string> grants;
};
BOOST_DESCRIBE_STRUCT(dbUserCreateRequest, (), (username, password, host, grants))

struct dbUserUpdateGrantsRequest {
  std::string host;
  std::vector<std::string> grants;
};
BOOST_DESCRIBE_STRUCT(dbUserUpdateGrantsRequest, (), (host, grants))

struct dbUserResetPasswordRequest {
  std::string host;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(dbUserResetPasswordRequest, (), (host, password))

// "grants" must be present and not null; [] is a list like any other.
constexpr json::Field kDBUserCreateFields[] = {{"username", "", json::kRequired},
                                               {"password", "", json::kRequired},
                                               {"grants", "", json::kRequired}};
// The pointer is only a tag: its type selects the overload for a request and its value is never
// read.
constexpr std::span<const json::Field> zorvik_json_fields(const dbUserCreateRequest*) {
  return kDBUserCreateFields;
}
constexpr json::Field kDBUserGrantsFields[] = {{"grants", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const dbUserUpdateGrantsRequest*) {
  return kDBUserGrantsFields;
}
constexpr json::Field kDBUserPasswordFields[] = {{"password", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const dbUserResetPasswordRequest*) {
  return kDBUserPasswordFields;
}

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kBadNewLogin{
    400, "invalid username",
    "Benutzername darf nur Buchstaben, Ziffern und Unterstriche enthalten (max. 32 Zeichen)"};
// Used both for a login outside the customer's prefix and for a database's own login, so the
// caller cannot tell the two apart.
constexpr Answer kBadLogin{400, "invalid username", "Ungültiger Benutzername"};
constexpr Answer kLoginTaken{409, "username already in use",
                             "Dieser Benutzername ist bereits vergeben"};
// A database's own login is managed with its database only.
constexpr db::Sql kOwnerLogin =
    "SELECT 1 FROM databases WHERE lower(db_user) = lower($1) LIMIT 1";
// What reaches a server's account statements: a host of the characters
// MySQL hosts are written with, privileges of words, a password without
// control characters.
constexpr Answer kBadHost{400, "invalid host", "Ungültiger Host"};
constexpr Answer kBadGrants{400, "invalid grants", "Ungültige Berechtigungen"};
constexpr Answer kBadPassword{400, "invalid password",
                              "Passwort darf keine Steuerzeichen enthalten"};
constexpr size_t kMaxGrant = 64;

std::string hostOrLocal(std::string host) { return host.empty() ? "localhost" : host; }

// False after answering the first field that may not reach the agent.
bool sendable(http::Context& c, std::string_view host, const std::string* password,
              const std::vector<std::string>* grants) {
  // An empty host passes here. Only deleteDBUser can bring one, since the other callers go through
  // hostOrLocal first.
  if (!host.empty() && !Matches(Pattern::DatabaseHost, host)) {
    answer(c, kBadHost, Envelope::kPlain);
    return false;
  }
  // A null pointer stands for a call without a password, or below without grants; that check is
  // then skipped.
  if (password && text::has_control(*password)) {
    answer(c, kBadPassword, Envelope::kPlain);
    return false;
  }
  // An empty list passes, as the loop has nothing to refuse. One bad entry refuses the whole
  // request, so the agent never gets part of a list.
  if (grants)
    for (const auto& g : *grants)
      if (g.size() > kMaxGrant || !Matches(Pattern::DatabaseGrant, g)) {
        answer(c, kBadGrants, Envelope::kPlain);
        return false;
      }
  return true;
}

// Whether the login is some database's own; a failed read is answered.
std::optional<bool> ownerLogin(http::Context& c, db::Executor& db, std::string_view user) {
  // The query lowers both sides, so c7_Shop is found as the own login of a database stored with
  // c7_shop.
  auto rows = db.exec(kOwnerLogin, {user});
  if (!rows) {
    answer_error(c, rows.error(),
                 {.log = "failed to look up database logins", .envelope = Envelope::kPlain},
                 {{"username", user}});
    return std::nullopt;
  }
  // True for a database's own login, false for one that is free or a further login. Callers must
  // test the optional before its value, since there is none after a failed read.
  return !rows->empty();
}

// Go's %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& v) { return "[" + text::join(v, " ") + "]"; }

}  // namespace

// The underscore closes the number: customer 1 needs c1_, which c12_app does not start with, so
// ids that share leading digits stay apart. The comparison minds case, so C1_app is refused too.
// The pattern is tested here as well, because extraLogin relies on this function alone for the
// form of a path login.
bool loginOfCustomer(std::string_view username, uint64_t customer_id) {
  return Matches(Pattern::DatabaseUser, username) &&
         username.starts_with("c" + std::to_string(customer_id) + "_");
}

// Guards the three workers that take a login from the path: true lets them go on, false means that
// the refusal is sent. Form and prefix are tested first, as that needs no query.
bool DatabaseHandler::extraLogin(http::Context& c, const models::Database& d,
                                 std::string_view user) const {
  // Only the customer's own further logins: never another customer's, a
  // server account or a database's own login.
  if (!loginOfCustomer(user, d.customer_id)) {
    answer(c, kBadLogin, Envelope::kPlain);
    return false;
  }
  auto owner = ownerLogin(c, *db_, user);
  if (!owner) return false;
  // A database's own login can carry the same prefix, so the prefix alone does not settle it. A
  // reset through here would leave the password stored with the database outdated.
  if (*owner) {
    answer(c, kBadLogin, Envelope::kPlain);
    return false;
  }
  return true;
}

struct DatabaseHandler::UserOp {
  models::Database db;
  std::shared_ptr<agent::Client> agent;
};

// fetch gets the customer scope, and only a database it returns leads to an agent. The workers
// return silently on nullopt, so each failure in here must already have been answered.
std::optional<DatabaseHandler::UserOp> DatabaseHandler::loadDatabaseForUserOp(
    http::Context& c, uint64_t id, uint64_t customer_scope) const {
  auto d = fetch(c, id, customer_scope, "failed to fetch database");
  if (!d) return std::nullopt;
  auto agent = agentForDatabase(c, *d);
  if (!agent) return std::nullopt;
  // The record is moved only now, since agentForDatabase still needs it above; after this d must
  // not be used.
  return UserOp{std::move(*d), std::move(agent)};
}

// --- entries ----------------------------------------------------------------------

#define ZORVIK_DB_USER_ENTRIES(Name, worker)                                            \
  void DatabaseHandler::Admin##Name(http::Context& c) {                                 \
    if (auto s = scopedID(c, *db_, false, Envelope::kPlain)) worker(c, s->id, 0);       \
  }                                                                                     \
  void DatabaseHandler::Customer##Name(http::Context& c) {                              \
    if (auto s = scopedID(c, *db_, true, Envelope::kPlain)) worker(c, s->id, s->scope); \
  }
// Each use defines an Admin and a Customer method around one worker, here AdminListDBUsers and
// CustomerListDBUsers around listDBUsers. The administrator's passes 0 as the customer scope, the
// customer's the scope that scopedID found; when scopedID returns nothing, the worker is not run.
ZORVIK_DB_USER_ENTRIES(ListDBUsers, listDBUsers)
ZORVIK_DB_USER_ENTRIES(CreateDBUser, createDBUser)
ZORVIK_DB_USER_ENTRIES(UpdateDBUserGrants, updateDBUserGrants)
ZORVIK_DB_USER_ENTRIES(DeleteDBUser, deleteDBUser)
ZORVIK_DB_USER_ENTRIES(ResetDBUserPassword, resetDBUserPassword)
#undef ZORVIK_DB_USER_ENTRIES

// --- workers ----------------------------------------------------------------------

void DatabaseHandler::listDBUsers(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto op = loadDatabaseForUserOp(c, id, customer_scope);
  if (!op) return;
  auto users = agent::ListDBUsers(*op->agent, c.call_context(), op->db.name);
  if (!users)
    return answer_error(c, users.error(),
                        {.log = "agent ListDBUsers failed",
                         .internal = {502, shown(users.error()),
                                      "Datenbankbenutzer konnten nicht abgefragt werden"},
                         .envelope = Envelope::kPlain},
                        {{"db_name", op->db.name}});
  c.ok(*users);
}

// The database is loaded before the body is read, because the new name is judged by the
// customer_id of its record and not by the caller. For customer 12, c12_app passes and c1_app is
// refused.
void DatabaseHandler::createDBUser(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto op = loadDatabaseForUserOp(c, id, customer_scope);
  if (!op) return;
  dbUserCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  // loginOfCustomer would refuse a malformed name too, but with the message about the prefix;
  // testing the pattern first gives the message about the form.
  if (!Matches(Pattern::DatabaseUser, req.username))
    return answer(c, kBadNewLogin, Envelope::kPlain);
  // Logins are global on a server: a new one carries its customer's prefix,
  // also when an administrator makes it.
  if (!loginOfCustomer(req.username, op->db.customer_id)) {
    const std::string message =
        "Benutzername muss mit c" + std::to_string(op->db.customer_id) + "_ beginnen";
    return answer(c, {400, "invalid username", message}, Envelope::kPlain);
  }
  auto taken = ownerLogin(c, *db_, req.username);
  if (!taken) return;
  if (*taken) return answer(c, kLoginTaken, Envelope::kPlain);
  // req.host is moved from here and must not be read again; the check, the call, the audit entry
  // and the response use host.
  const std::string host = hostOrLocal(std::move(req.host));
  if (!sendable(c, host, &req.password, &req.grants)) return;

  const agent::CreateDBUserRequest sent{
      .username = req.username, .password = req.password, .host = host, .grants = req.grants};
  if (auto st = agent::CreateDBUser(*op->agent, c.call_context(), op->db.name, sent); !st) {
    // A failed call does not prove that the login was not made, for the reply may have been lost
    // after the server acted. So the name, server and call are noted before the failure is
    // answered; a record without a server is noted with 0.
    agent::noteUnknownOutcome(st, *op->agent, {.kind = "database user",
                                   .name = req.username,
                                   .server_id = op->db.server_id.value_or(0),
                                   .call = "POST /api/v1/databases/{db}/users"});
    return answer_error(c, st.error(),
                        {.log = "agent CreateDBUser failed",
                         .internal = {502, shown(st.error()),
                                      "Datenbankbenutzer konnte nicht angelegt werden"},
                         .envelope = Envelope::kPlain},
                        {{"db_name", op->db.name}, {"username", req.username}});
  }
  log::info("database user created", {{"database_id", op->db.id}, {"username", req.username}});
  LogAction(*db_, c, "create", "db_user", op->db.id, req.username,
            "database=" + op->db.name + " host=" + host);
  c.created(agent::DBUser{.username = req.username, .host = host, .grants = req.grants},
            "Datenbankbenutzer erfolgreich angelegt");
}

void DatabaseHandler::updateDBUserGrants(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto op = loadDatabaseForUserOp(c, id, customer_scope);
  if (!op) return;
  const std::string user(c.param("uid"));
  // The path login is judged before the body, so a foreign login gets its refusal whatever the
  // body holds.
  if (!extraLogin(c, op->db, user)) return;
  dbUserUpdateGrantsRequest req;
  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  const std::string host = hostOrLocal(std::move(req.host));
  if (!sendable(c, host, nullptr, &req.grants)) return;

  // The database name comes from the panel's record, not from the request, so the call stays with
  // the database that was checked.
  if (auto st = agent::UpdateDBUserGrants(*op->agent, c.call_context(), op->db.name, user,
                                          {.host = host, .grants = req.grants});
      !st)
    return answer_error(c, st.error(),
                        {.log = "agent UpdateDBUserGrants failed",
                         .internal = {502, shown(st.error()),
                                      "Berechtigungen konnten nicht aktualisiert werden"},
                         .envelope = Envelope::kPlain},
                        {{"db_name", op->db.name}, {"username", user}});
  log::info("database user grants updated", {{"database_id", op->db.id}, {"username", user}});
  // The grants go in as one text: SELECT and INSERT give grants=[SELECT INSERT].
  LogAction(*db_, c, "update", "db_user", op->db.id, user,
            "database=" + op->db.name + " grants=" + listText(req.grants));
  c.respond(200, agent::DBUser{.username = user, .host = host, .grants = req.grants},
            "Berechtigungen erfolgreich aktualisiert");
}

void DatabaseHandler::deleteDBUser(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto op = loadDatabaseForUserOp(c, id, customer_scope);
  if (!op) return;
  const std::string user(c.param("uid"));
  if (!extraLogin(c, op->db, user)) return;
  // A host given empty is sent empty.
  const std::string host = c.has_query("host") ? std::string(c.query("host")) : "localhost";
  // Three cases arrive here: no host parameter gives localhost, an empty one stays empty and skips
  // the pattern, and any other value must match it.
  if (!sendable(c, host, nullptr, nullptr)) return;

  if (auto st = agent::DeleteDBUser(*op->agent, c.call_context(), op->db.name, user, host); !st)
    return answer_error(c, st.error(),
                        {.log = "agent DeleteDBUser failed",
                         .internal = {502, shown(st.error()),
                                      "Datenbankbenutzer konnte nicht gelöscht werden"},
                         .envelope = Envelope::kPlain},
                        {{"db_name", op->db.name}, {"username", user}});
  log::info("database user deleted", {{"database_id", op->db.id}, {"username", user}});
  LogAction(*db_, c, "delete", "db_user", op->db.id, user,
            "database=" + op->db.name + " host=" + host);
  c.respond(200, nullptr, "Datenbankbenutzer erfolgreich gelöscht");
}

// Runs the same guards in the same order as the grant change, so both refuse the same logins.
void DatabaseHandler::resetDBUserPassword(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto op = loadDatabaseForUserOp(c, id, customer_scope);
  if (!op) return;
  const std::string user(c.param("uid"));
  if (!extraLogin(c, op->db, user)) return;
  dbUserResetPasswordRequest req;
  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  const std::string host = hostOrLocal(std::move(req.host));
  if (!sendable(c, host, &req.password, nullptr)) return;

  if (auto st = agent::ResetDBUserPassword(*op->agent, c.call_context(), op->db.name, user,
                                           {.host = host, .password = req.password});
      !st)
    return answer_error(c, st.error(),
                        {.log = "agent ResetDBUserPassword failed",
                         .internal = {502, shown(st.error()), "Passwort konnte nicht geändert werden"},
                         .envelope = Envelope::kPlain},
                        {{"db_name", op->db.name}, {"username", user}});
  // The new password is neither stored nor shown, and not audited.
  log::info("database user password reset", {{"database_id", op->db.id}, {"username", user}});
  c.respond(200, nullptr, "Passwort erfolgreich geändert");
}

}  // namespace zorvik::handlers
