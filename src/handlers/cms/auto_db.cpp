/*
 * Gives a site's application its own database and takes it away again. provisionAutoDB walks the
 * candidate names, settles on the first free one under its name lock, has the agent create the
 * database and then inserts the record, with the lock held until the insert is through. Failures
 * come back as AutoDBError, which answerAutoDBFailure turns into a response and logAutoDBFailure
 * into a log line. The record it writes carries no mark of its own, so autoDatabasesOfSite and
 * removeAutoDatabases find the databases by building the same candidate names again.
 */
#include "handlers/cms/auto_db.h"

#include <chrono>

#include "agent/database_endpoints.h"
#include "base/call_context.h"
#include "base/keyed_lock.h"
#include "db/conn.h"
#include "db/record.h"
#include "handlers/cms/toolkit.h"
#include "handlers/common/answer.h"
#include "handlers/common/secure_password.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// One statement for all 26 names; the candidates are lower case already.
constexpr db::Sql kTakenNames = "SELECT lower(name) FROM databases WHERE lower(name) = ANY($1)";
// The one name again, under its lock.
constexpr db::Sql kNameTaken = "SELECT 1 FROM databases WHERE lower(name) = $1 LIMIT 1";
// AutoDBError keeps only a view of its log text, so the text must outlive the call that failed; a
// constant does.
constexpr std::string_view kLockNotTaken = "automatic database: name lock not taken: request ended";
constexpr db::Sql kSiteDatabases =
    "SELECT * FROM databases WHERE customer_id = $1 AND lower(name) = ANY($2) ORDER BY id";

// The undo is not tied to the request: a client that hangs up after the
// failed insert must not leave a database that no record names.
constexpr auto kUndoCall = 30s;

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return s;
}

}  // namespace

// Customer 12, infix "_x" and site 7 give "c12_x7", then "c12_x7b" to "c12_x7z". The letter is
// added before the cut to 64 bytes, so the names differ only while the base is shorter than that.
// Changing this scheme would hide databases already recorded from autoDatabasesOfSite.
std::vector<std::string> autoDBCandidates(uint64_t customer_id, std::string_view infix,
                                          uint64_t site_id) {
  const std::string base =
      "c" + std::to_string(customer_id) + std::string(infix) + std::to_string(site_id);
  std::vector<std::string> out;
  out.reserve(26);
  out.push_back(base.substr(0, 64));
  for (char letter = 'b'; letter <= 'z'; ++letter) out.push_back((base + letter).substr(0, 64));
  return out;
}

std::expected<AutoDB, AutoDBError> provisionAutoDB(db::Executor& db, KeyedLocks& locks,
                                                   const agent::Client& agent,
                                                   const CallContext& ctx, const models::Site& site,
                                                   std::string_view infix, const crypto::Key& key,
                                                   const AutoDBLogs& logs) {
  const auto candidates = autoDBCandidates(site.customer_id, infix, site.id);
  // Runs parallel to candidates: wanted[i] is the lower-case form of candidates[i]. The checks
  // compare wanted, while the server and the record get the candidate's own spelling.
  std::vector<std::string> wanted;
  wanted.reserve(candidates.size());
  for (const auto& n : candidates) wanted.push_back(lower(n));
  // The names recorded now are skipped without their locks; the rest are
  // tried in order, each read again under its lock: a create that held it
  // has recorded it by the time the lock is ours.
  auto taken = db.exec(kTakenNames, {db::Param(wanted)});
  if (!taken)
    return std::unexpected(AutoDBError{AutoDBFailure::kLookup, taken.error(), logs.lookup_failed});
  std::string chosen;
  // Declared outside the loop so that the lock of the chosen name lives on through the agent call
  // and the insert.
  KeyedLocks::Guard held;
  for (size_t i = 0; i < candidates.size() && chosen.empty(); ++i) {
    bool used = false;
    for (int r = 0; r < taken->size() && !used; ++r) used = taken->text(r, 0) == wanted[i];
    if (used) continue;
    // The guard belongs to this round of the loop: a name found taken below gives its lock back
    // before the next one is tried, so one call does not pile up locks.
    auto guard = locks.lock(LockSpace::kDatabaseName, candidates[i], ctx);
    if (!guard.held()) {
      return std::unexpected(AutoDBError{AutoDBFailure::kLock, Error("request ended"),
                                         kLockNotTaken, candidates[i]});
    }
    auto again = db.exec(kNameTaken, {wanted[i]});
    if (!again)
      return std::unexpected(
          AutoDBError{AutoDBFailure::kLookup, again.error(), logs.lookup_failed});
    if (!again->empty()) continue;
    chosen = candidates[i];
    // Moves the lock out of the round before guard goes out of scope; without this the name would
    // be free for others before its record exists.
    held = std::move(guard);
  }
  if (chosen.empty()) {
    return std::unexpected(
        AutoDBError{AutoDBFailure::kNoFreeName, Error("no free automatic database name")});
  }

  auto password = generateDBPassword();
  if (!password) {
    return std::unexpected(
        AutoDBError{AutoDBFailure::kPassword, password.error(), logs.password_failed});
  }
  // The name doubles as the database user. From here on the server holds something the panel has
  // not recorded, so a later failure has to deal with it.
  if (auto st = agent::CreateDatabase(
          agent, ctx, {.db_name = chosen, .db_user = chosen, .db_password = *password});
      !st) {
    return std::unexpected(
        AutoDBError{AutoDBFailure::kAgentCreate, st.error(), logs.agent_failed, chosen});
  }

  models::Database row{.subscription_id = site.subscription_id,
                       .customer_id = site.customer_id,
                       .server_id = site.server_id,
                       .name = chosen,
                       .db_user = chosen};
  // A missing key or a failed encryption does not stop the install: the record is stored without a
  // password, and the clear one still reaches the caller in the result.
  if (!key.empty()) {
    if (auto enc = crypto::Encrypt(key, *password); enc)
      row.db_password_enc = std::move(*enc);
    else
      log::warn(logs.encrypt_failed, {{"error", enc.error()}});
  }
  // The insert is the last step that can fail. Its error is what the caller gets, even when the
  // undo fails too; that second error is only logged.
  if (auto st = db::insert(db, row); !st) {
    if (db::is_unique_violation(st.error())) {
      // Recorded by someone who does not take the lock (another panel
      // process): whose database the server holds now is unknown, so it
      // stays.
      log::error("automatic database: name recorded meanwhile, the server's database is left",
                 {{"db_name", chosen}, {"site_id", site.id}});
    } else if (auto undo = agent::DeleteDatabase(agent, CallContext::with_timeout(kUndoCall),
                                                 chosen, chosen);
               !undo) {
      log::error(logs.rollback_failed, {{"error", undo.error()}});
    }
    return std::unexpected(AutoDBError{AutoDBFailure::kRecord, st.error(), logs.insert_failed});
  }
  // With the row in place, the next holder of this lock finds the name through kNameTaken, so the
  // lock is no longer needed.
  held.release();
  log::info(logs.provisioned, {{"db_name", chosen}, {"site_id", site.id}});
  // Moves chosen away, so it has to come after the log line that still reads it.
  return AutoDB{.name = std::move(chosen), .password = std::move(*password)};
}

// Matches on customer and name, not on a site column: the site counts only through the names built
// from its id. The infix must be the one used at creation.
Result<std::vector<models::Database>> autoDatabasesOfSite(db::Executor& db, uint64_t customer_id,
                                                          std::string_view infix,
                                                          uint64_t site_id) {
  auto names = autoDBCandidates(customer_id, infix, site_id);
  for (auto& n : names) n = lower(n);
  return db::query<models::Database>(db, kSiteDatabases, {customer_id, db::Param(names)});
}

void answerAutoDBFailure(http::Context& c, const AutoDBError& e) {
  const std::string text = shown(e.error);
  // There is no default: a new AutoDBFailure kind needs its own case, or the function would return
  // without answering.
  switch (e.kind) {
    case AutoDBFailure::kNoFreeName:
      return answer(c, {409, "db_exists", "Keine freien Datenbank-Namen verfügbar."});
    case AutoDBFailure::kPassword:
      return answerAutoDBFailure(c, e, {500, text, "Passwort-Generierung fehlgeschlagen"});
    case AutoDBFailure::kAgentCreate:
      return answerAutoDBFailure(c, e, {502, text, "Datenbank konnte nicht angelegt werden"});
    case AutoDBFailure::kLookup:
    case AutoDBFailure::kLock:
    case AutoDBFailure::kRecord:
      return answerAutoDBFailure(c, e, {500, text, kDatabaseError});
  }
}

void answerAutoDBFailure(http::Context& c, const AutoDBError& e, const Answer& a) {
  // An answer below 500 is sent without a log line, since it tells of a state the user can resolve
  // and not of a failure.
  if (a.status < 500) return answer(c, a);
  if (e.db_name.empty()) return answer_error(c, e.error, {.log = e.log, .internal = a});
  answer_error(c, e.error, {.log = e.log, .internal = a}, {{"db_name", e.db_name}});
}

void logAutoDBFailure(const AutoDBError& e) {
  // kNoFreeName comes without a log text, so it leaves no line here.
  if (e.log.empty()) return;
  if (e.db_name.empty()) return log::error(e.log, {{"error", e.error}});
  log::error(e.log, {{"error", e.error}, {"db_name", e.db_name}});
}

// Accepts 1 to 64 ASCII letters, digits and underscores: "c12_x7" passes, "c12-x7" and an empty
// name do not. The limit matches the cut in autoDBCandidates.
bool plainDBName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

void removeAutoDatabases(db::Executor& db, const agent::Client& agent, const CallContext& ctx,
                         uint64_t customer_id, std::string_view infix, uint64_t site_id,
                         uint64_t install_id, const AutoDBRemovalLogs& logs) {
  auto dbs = autoDatabasesOfSite(db, customer_id, infix, site_id);
  if (!dbs) {
    log::warn(logs.read_failed, {{"install_id", install_id}, {"error", dbs.error()}});
    return;
  }
  for (const auto& d : *dbs) {
    // Uses the user stored in the record instead of assuming that it equals the name.
    if (auto st = agent::DeleteDatabase(agent, ctx, d.name, d.db_user); !st)
      log::warn(logs.agent_failed, {{"db", d.name}, {"error", st.error()}});
    if (auto st = db::remove_id<models::Database>(db, d.id); !st)
      log::warn(logs.record_failed, {{"db", d.name}, {"error", st.error()}});
    log::info(logs.removed, {{"db", d.name}});
  }
}

}  // namespace zorvik::handlers
