#pragma once
// The automatic database of an application install: the first free name of
// "c<customer><infix><site>" and its 25 successors (b … z), made on the
// site's server and recorded. The install, the archive migration, the
// import and the shop installer share it; each caller keeps its own
// answers and log texts, so failures come back as kinds. A name is held
// under the database name lock from its check through the insert, as the
// ordinary create holds it, so that two requests never pick one name.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "models/hosting.h"
#include "models/sites.h"

namespace zorvik::agent {
class Client;
}
namespace zorvik::db {
class Executor;
}
namespace zorvik {
struct CallContext;
class KeyedLocks;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

struct Answer;

// Every candidate name, in the order they are tried, each cut to 64 bytes.
std::vector<std::string> autoDBCandidates(uint64_t customer_id, std::string_view infix,
                                          uint64_t site_id);

enum class AutoDBFailure : uint8_t {
  kNoFreeName,   // all 26 names are recorded
  kLookup,       // the names could not be checked
  kLock,         // the request ended while it waited for a name
  kPassword,     // no password could be drawn
  kAgentCreate,  // the server refused the database
  kRecord,       // the record could not be stored (the server's database is undone
                 // unless another record took the name meanwhile)
};
struct AutoDBError {
  AutoDBFailure kind;
  Error error;
  // The caller's log text for the failure (none for kNoFreeName) and the
  // name the server refused: the line is written once, by whoever answers.
  std::string_view log = {};
  std::string db_name = {};
};

// The log lines of one caller, with the keys every caller shares.
struct AutoDBLogs {
  std::string_view lookup_failed;
  std::string_view password_failed;
  std::string_view agent_failed;
  std::string_view encrypt_failed;
  std::string_view provisioned;
  std::string_view insert_failed;
  std::string_view rollback_failed;
};

struct AutoDB {
  std::string name;  // also the database user
  std::string password;
};

// Chooses the name, draws the password, has the agent create the database
// and records it under the site's subscription, customer and server; the
// password is sealed with key (a failure there leaves the record without
// one). Names compare without letter case. Each candidate is taken under
// locks (LockSpace::kDatabaseName) and read again there; one recorded
// meanwhile moves the choice on. Waiting blocks the thread: callers run on
// the handler pool or in jobs.
std::expected<AutoDB, AutoDBError> provisionAutoDB(db::Executor& db, KeyedLocks& locks,
                                                   const agent::Client& agent,
                                                   const CallContext& ctx, const models::Site& site,
                                                   std::string_view infix, const crypto::Key& key,
                                                   const AutoDBLogs& logs);

// The recorded automatic databases of the site's customer and site, by id.
Result<std::vector<models::Database>> autoDatabasesOfSite(db::Executor& db, uint64_t customer_id,
                                                          std::string_view infix,
                                                          uint64_t site_id);

// The install routes' answer to a failed automatic database: 409
// "db_exists", 500 without a password, 502 when the server refused, 500
// "Datenbankfehler" for the records and a request that ended while it
// waited for a name; the failure logged once.
void answerAutoDBFailure(http::Context& c, const AutoDBError& e);
// The same with the route's own answer a for e.
void answerAutoDBFailure(http::Context& c, const AutoDBError& e, const Answer& a);
// The failure's line where nothing answers it (a job).
void logAutoDBFailure(const AutoDBError& e);

// A name the panel sends to the server as a database or its user.
bool plainDBName(std::string_view s);

struct AutoDBRemovalLogs {
  std::string_view read_failed;    // with install_id and error
  std::string_view agent_failed;   // with db and error
  std::string_view record_failed;  // with db and error
  std::string_view removed;        // with db
};
// Drops the site's automatic databases on the server and their records;
// each failure is logged and the next one goes on.
void removeAutoDatabases(db::Executor& db, const agent::Client& agent, const CallContext& ctx,
                         uint64_t customer_id, std::string_view infix, uint64_t site_id,
                         uint64_t install_id, const AutoDBRemovalLogs& logs);

}  // namespace zorvik::handlers
