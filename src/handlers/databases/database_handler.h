#pragma once
// Customer databases: the record rules (engines, the name on the server),
// the agent of a database, and the routes that create, read, delete and
// re-key one. A database is made on its server first and recorded second;
// the record is what every later operation starts from.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "models/hosting.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::models {
struct Customer;
}
namespace zorvik::services {
struct Services;
class EventEmitter;
}  // namespace zorvik::services
namespace zorvik {
class CallContext;
class KeyedLocks;
}  // namespace zorvik

namespace zorvik::handlers {

// The body of both create routes; customer_id is read by the
// administrator's route only.
struct databaseCreateRequest {
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  uint64_t subscription_id = 0;
  std::string name_suffix;
  std::string engine;
};
BOOST_DESCRIBE_STRUCT(databaseCreateRequest, (),
                      (customer_id, site_id, subscription_id, name_suffix, engine))

// One database as the panel shows it (a read, and the lists): neither
// server nor subscription, nor anything of the password but whether one is
// known.
struct databaseListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string name;
  std::string db_user;
  std::string engine;
  bool has_password = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(databaseListItem, (),
                      (id, customer_id, customer_name, name, db_user, engine, has_password,
                       created_at, updated_at))

// customer_name is "first last" of the customer, a single blank without
// one; engine "mysql" when the stored one is empty.
databaseListItem toDatabaseListItem(const models::Database& d, const models::Customer* customer);

// The engine to store: trimmed and lower-cased, "", "mysql" and "mariadb"
// give "mysql", "postgres", "postgresql" and "pgsql" give "postgres";
// nullopt for anything else.
std::optional<std::string> normalizeDBEngine(std::string_view requested);

// Whether every later operation treats the stored engine as PostgreSQL.
inline bool isPostgres(std::string_view engine) { return engine == "postgres"; }

// "c<customer>_<suffix>", cut to 63 bytes for PostgreSQL and 64 for
// MySQL (the identifier limits of the servers). The suffix has passed
// Pattern::DatabaseName, so the cut never splits a character.
std::string databaseName(uint64_t customer_id, std::string_view suffix, std::string_view engine);

// The database limits of a subscription's package, as stored.
struct dbGovernorLimits {
  int64_t MaxDBConnections = 0;
  int64_t MaxDBQueriesPerHour = 0;
  int64_t MaxDBStatementTimeoutMs = 0;
  bool any() const {
    return MaxDBConnections > 0 || MaxDBQueriesPerHour > 0 || MaxDBStatementTimeoutMs > 0;
  }
};
// All zero for subscription 0 or a subscription without a package row; a
// failed read is an error, never "no limits".
Result<dbGovernorLimits> dbLimitsForSubscription(db::Executor& db, uint64_t subscription_id);
// The same read with the package's max_db_quota_mb beside the limits, for
// the create, which logs a quota that nothing enforces.
struct dbPackageFigures {
  dbGovernorLimits limits;
  int64_t max_db_quota_mb = 0;
};
Result<dbPackageFigures> dbPackageFiguresForSubscription(db::Executor& db, uint64_t subscription_id);

// A record whose database its server's agent no longer lists.
struct orphanedDBEntry {
  uint64_t id = 0;
  std::string name;
  std::string db_user;
  uint64_t customer_id = 0;
  std::string customer_name;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(orphanedDBEntry, (),
                      (id, name, db_user, customer_id, customer_name, created_at))

// The owner a discovered database's name gives: "c<customer>_<rest>" with
// the customer id in its canonical decimal form (not 0), and the site of
// "c<customer>_wp<site>" (WordPress installations), 0 for any other rest.
// nullopt for a name the import rule refuses, also for one that no record
// of the panel could carry (see Pattern::DatabaseName).
struct discoveredOwner {
  uint64_t customer_id = 0;
  uint64_t wp_site_id = 0;
};
std::optional<discoveredOwner> discoveredOwnerOf(std::string_view name);

// Whether a new database login may be made for a database of the customer:
// the user-name pattern, and the customer's own prefix "c<id>_", so that no
// customer takes another's login, nor one of the panel's own ("pma_",
// "web_"), which that prefix always rules out.
bool loginOfCustomer(std::string_view username, uint64_t customer_id);

class DatabaseHandler {
 public:
  DatabaseHandler(const services::Services& s, const crypto::Key& enc_key);

  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);
  void AdminResetPassword(http::Context& c);
  void CustomerResetPassword(http::Context& c);

  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);

  void AdminListDBUsers(http::Context& c);
  void CustomerListDBUsers(http::Context& c);
  void AdminCreateDBUser(http::Context& c);
  void CustomerCreateDBUser(http::Context& c);
  void AdminUpdateDBUserGrants(http::Context& c);
  void CustomerUpdateDBUserGrants(http::Context& c);
  void AdminDeleteDBUser(http::Context& c);
  void CustomerDeleteDBUser(http::Context& c);
  void AdminResetDBUserPassword(http::Context& c);
  void CustomerResetDBUserPassword(http::Context& c);

  void AdminOrphanedDatabases(http::Context& c);
  void AdminSyncDatabases(http::Context& c);
  void AdminDiscoverDatabases(http::Context& c);

  // The records of active servers whose names the server's agent does not
  // list, server by server. The records are read before the agents are
  // asked, so a database made meanwhile is never among them; an agent that
  // cannot be reached, fails or lists nothing leaves its server out. Fails
  // only when the servers cannot be read ("list servers: …").
  Result<std::vector<orphanedDBEntry>> findOrphanedDatabases(const CallContext& ctx) const;

  // The agent of a database's server (resolveDBServerID's order: its own,
  // its subscription's first site's, its customer's first site's); without
  // one 502 "no server", with one whose agent cannot be had 502 "Server
  // nicht erreichbar"; nullptr after answering. The database users use it
  // too.
  std::shared_ptr<agent::Client> agentForDatabase(http::Context& c,
                                                  const models::Database& d) const;

 private:
  void createDatabase(http::Context& c, uint64_t customer_id, const databaseCreateRequest& req);
  void getDatabase(http::Context& c, uint64_t id, uint64_t customer_scope);
  void deleteDatabase(http::Context& c, uint64_t id, uint64_t customer_scope);
  void resetPassword(http::Context& c, uint64_t id, uint64_t customer_scope);

  struct ListScope;
  void listDatabases(http::Context& c, const ListScope& scope);

  struct UserOp;
  // The database (within the customer when the scope is not 0) and its
  // agent; nullopt after answering.
  std::optional<UserOp> loadDatabaseForUserOp(http::Context& c, uint64_t id,
                                              uint64_t customer_scope) const;
  // The path's login is one of the database customer's further logins;
  // false after answering 400 "invalid username".
  bool extraLogin(http::Context& c, const models::Database& d, std::string_view user) const;
  void listDBUsers(http::Context& c, uint64_t id, uint64_t customer_scope);
  void createDBUser(http::Context& c, uint64_t id, uint64_t customer_scope);
  void updateDBUserGrants(http::Context& c, uint64_t id, uint64_t customer_scope);
  void deleteDBUser(http::Context& c, uint64_t id, uint64_t customer_scope);
  void resetDBUserPassword(http::Context& c, uint64_t id, uint64_t customer_scope);

  // The record by id, within the customer when the scope is not 0: another
  // customer's answers as a missing one does.
  std::optional<models::Database> fetch(http::Context& c, uint64_t id, uint64_t customer_scope,
                                        std::string_view log_line) const;
  std::shared_ptr<agent::Client> agentForServerID(http::Context& c, uint64_t server_id) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::EventEmitter> events_;  // unset: no webhooks
  std::shared_ptr<KeyedLocks> locks_;
  const crypto::Key enc_key_;
};

}  // namespace zorvik::handlers
