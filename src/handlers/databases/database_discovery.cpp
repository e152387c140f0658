// The panel's database records against the databases the servers really
// hold, as each active server's agent lists them: the records whose
// databases are gone (listed, or deleted from the panel by a sync) and the
// databases without a record whose names the panel's naming rule gives an
// owner (imported). No database on a server is made, changed or dropped.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/database_endpoints.h"
#include "agent/resolver.h"
#include "base/keyed_lock.h"
#include "base/text.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/tables.h"
#include "handlers/databases/database_handler.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using models::Database;

constexpr db::Sql kActiveServers = "SELECT id FROM servers WHERE active ORDER BY id";
// Records of the servers whose customers have a site on that server.
constexpr db::Sql kRecordsOfServers =
    "SELECT d.server_id, d.id, d.name, d.db_user, d.customer_id, "
    "COALESCE(c.first_name, '') || ' ' || COALESCE(c.last_name, ''), d.created_at "
    "FROM databases d LEFT JOIN customers c ON c.id = d.customer_id "
    "WHERE d.server_id = ANY($1) AND EXISTS (SELECT 1 FROM sites s "
    "WHERE s.server_id = d.server_id AND s.customer_id = d.customer_id) "
    "ORDER BY d.server_id, d.id";
constexpr db::Sql kDeleteRecords = "DELETE FROM databases WHERE id = ANY($1)";
// Names compare without letter case: a server that folds case holds one
// database for both spellings.
constexpr db::Sql kKnownNames = "SELECT lower(name) FROM databases WHERE lower(name) = ANY($1)";
constexpr db::Sql kNameTaken = "SELECT id FROM databases WHERE lower(name) = lower($1) LIMIT 1";
constexpr db::Sql kCustomersAmong = "SELECT id FROM customers WHERE id = ANY($1)";
constexpr db::Sql kSitesAmong =
    "SELECT id, customer_id, COALESCE(subscription_id, 0) FROM sites WHERE id = ANY($1)";

constexpr std::string_view kUnavailable = "unavailable";
// The longest name a MySQL server takes (PostgreSQL's 63 fit within it).
constexpr size_t kMaxName = 64;

struct syncResult {
  int64_t deleted = 0;
  std::vector<std::string> orphans;
};
BOOST_DESCRIBE_STRUCT(syncResult, (), (deleted, orphans))

struct discoveredDB {
  std::string name;
  uint64_t customer_id = 0;
  uint64_t server_id = 0;
};
BOOST_DESCRIBE_STRUCT(discoveredDB, (), (name, customer_id, server_id))

struct discoverResult {
  int64_t imported = 0;
  std::vector<discoveredDB> databases;
  std::optional<std::vector<std::string>> skipped;  // null when none was
};
BOOST_DESCRIBE_STRUCT(discoverResult, (), (imported, databases, skipped))

Result<std::vector<uint64_t>> activeServerIDs(db::Executor& db) {
  auto rows = db.exec(kActiveServers);
  if (!rows) return fail(rows.error());
  std::vector<uint64_t> ids;
  for (int i = 0; i < rows->size(); ++i) ids.push_back(rows->get<uint64_t>(i, 0));
  return ids;
}

std::vector<int64_t> asParam(const auto& ids) { return {ids.begin(), ids.end()}; }

// The names the server's agent lists; nullopt after the warning "<who>:
// cannot reach server" or "<who>: failed to list from agent". For the
// orphan lookup an empty list fails as well.
std::optional<std::vector<std::string>> namesOnServer(const agent::Resolver& resolver,
                                                      uint64_t server_id, const CallContext& ctx,
                                                      std::string_view who, bool empty_fails) {
  const std::string w(who);
  auto agent = serverAgent(resolver, server_id);
  if (!agent) {
    log::warn(w + ": cannot reach server", {{"server_id", server_id}, {"error", agent.error()}});
    return std::nullopt;
  }
  auto names = agent::ListDatabases(**agent, ctx);
  if (!names || (empty_fails && names->empty())) {
    log::warn(w + ": failed to list from agent",
              {{"server_id", server_id},
               {"error", names ? std::string_view("empty database list")
                               : std::string_view(names.error().message())}});
    return std::nullopt;
  }
  return std::move(*names);
}

// An id in its one decimal form: digits only, not 0, no leading zero.
std::optional<uint64_t> canonicalID(std::string_view text) {
  auto id = text::parse_id(text);
  if (!id || std::to_string(*id) != text) return std::nullopt;
  return id;
}

}  // namespace

std::optional<discoveredOwner> discoveredOwnerOf(std::string_view name) {
  if (!name.starts_with('c') || name.size() > kMaxName) return std::nullopt;
  const std::string_view rest = name.substr(1);
  const size_t cut = rest.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  auto customer = canonicalID(rest.substr(0, cut));
  const std::string_view tail = rest.substr(cut + 1);
  // What the panel's own naming leaves after the prefix: a record of any
  // other name would be sent to the agents later on.
  if (!customer || !Matches(Pattern::DatabaseName, tail)) return std::nullopt;
  discoveredOwner out{.customer_id = *customer};
  if (tail.starts_with("wp")) out.wp_site_id = canonicalID(tail.substr(2)).value_or(0);
  return out;
}

// --- the orphan lookup ----------------------------------------------------------

Result<std::vector<orphanedDBEntry>> DatabaseHandler::findOrphanedDatabases(
    const CallContext& ctx) const {
  db::WithContext db(*db_, ctx);
  auto servers = activeServerIDs(db);
  if (!servers) return fail(servers.error().wrap("list servers"));

  // Read before any agent is asked: a record stored by now had its database
  // made before, so a create that runs meanwhile is never taken for gone.
  std::map<uint64_t, std::vector<orphanedDBEntry>> records;
  if (auto rows = db.exec(kRecordsOfServers, {asParam(*servers)}); !rows) {
    log::warn("orphaned-db check: failed to read records", {{"error", rows.error()}});
  } else {
    for (int i = 0; i < rows->size(); ++i)
      records[rows->get<uint64_t>(i, 0)].push_back({.id = rows->get<uint64_t>(i, 1),
                                                    .name = rows->get<std::string>(i, 2),
                                                    .db_user = rows->get<std::string>(i, 3),
                                                    .customer_id = rows->get<uint64_t>(i, 4),
                                                    .customer_name = rows->get<std::string>(i, 5),
                                                    .created_at = rows->get<Time>(i, 6)});
  }

  std::vector<orphanedDBEntry> out;
  for (const uint64_t server_id : *servers) {
    auto it = records.find(server_id);
    if (it == records.end()) continue;  // nothing of a customer with a site there
    // An empty list says nothing sure: every record would look gone.
    auto names = namesOnServer(*resolver_, server_id, ctx, "orphaned-db check", true);
    if (!names) continue;
    std::set<std::string> present;
    for (const auto& n : *names) present.insert(text::to_lower_ascii(n));
    for (auto& e : it->second)
      if (!present.contains(text::to_lower_ascii(e.name))) out.push_back(std::move(e));
  }
  return out;
}

// --- routes -------------------------------------------------------------------------

void DatabaseHandler::AdminOrphanedDatabases(http::Context& c) {
  auto orphans = findOrphanedDatabases(c.call_context());
  if (!orphans)
    return answer_error(c, orphans.error(),
                        {.log = "orphaned-db check failed",
                         .internal = {503, shown(orphans.error()), kUnavailable},
                         .envelope = Envelope::kPlain});
  c.ok(*orphans);
}

void DatabaseHandler::AdminSyncDatabases(http::Context& c) {
  auto orphans = findOrphanedDatabases(c.call_context());
  if (!orphans)
    return answer_error(c, orphans.error(),
                        {.log = "sync databases: orphaned-db check failed",
                         .internal = {503, shown(orphans.error()), kUnavailable},
                         .envelope = Envelope::kPlain});
  syncResult result;
  if (orphans->empty()) return c.ok(result);
  std::vector<int64_t> ids;
  for (const auto& o : *orphans) {
    log::info("sync databases: removing orphaned panel entry",
              {{"db", o.name}, {"customer_id", o.customer_id}});
    ids.push_back(static_cast<int64_t>(o.id));
    result.orphans.push_back(o.name);
  }
  // Records only: the databases are already gone from their servers.
  if (auto n = db_->exec(kDeleteRecords, {ids}); n)
    result.deleted = n->affected();
  else
    best_effort(c, n, "delete orphaned database records");
  c.ok(result);
}

void DatabaseHandler::AdminDiscoverDatabases(http::Context& c) {
  const CallContext& ctx = c.call_context();
  auto servers = activeServerIDs(*db_);
  if (!servers)
    return answer_error(c, servers.error(),
                        {.log = "failed to list servers",
                         .internal = {500, shown(servers.error()), "failed to list servers"},
                         .envelope = Envelope::kPlain});

  // Every agent first, one after the other; no connection is held meanwhile.
  struct Listed {
    uint64_t server_id = 0;
    std::vector<std::string> names;
  };
  std::vector<Listed> listed;
  for (const uint64_t server_id : *servers) {
    if (auto names = namesOnServer(*resolver_, server_id, ctx, "discover-db", false))
      listed.push_back({server_id, std::move(*names)});
  }

  // Then what the panel knows of those names, their customers and sites,
  // one statement each.
  std::set<std::string> lowered;
  std::set<uint64_t> customer_ids, site_ids;
  for (const auto& l : listed)
    for (const auto& name : l.names) {
      lowered.insert(text::to_lower_ascii(name));
      if (auto owner = discoveredOwnerOf(name)) {
        customer_ids.insert(owner->customer_id);
        if (owner->wp_site_id != 0) site_ids.insert(owner->wp_site_id);
      }
    }
  auto known_rows =
      db_->exec(kKnownNames, {std::vector<std::string>(lowered.begin(), lowered.end())});
  auto customer_rows = db_->exec(kCustomersAmong, {asParam(customer_ids)});
  auto site_rows = db_->exec(kSitesAmong, {asParam(site_ids)});
  for (const auto* r : {&known_rows, &customer_rows, &site_rows})
    if (!*r)
      return answer_error(
          c, r->error(),
          {.log = "discover-db: failed to read the panel's records", .envelope = Envelope::kPlain});
  std::set<std::string> known;
  for (int i = 0; i < known_rows->size(); ++i) known.insert(known_rows->get<std::string>(i, 0));
  std::set<uint64_t> customers;
  for (int i = 0; i < customer_rows->size(); ++i)
    customers.insert(customer_rows->get<uint64_t>(i, 0));
  struct siteOwner {
    uint64_t customer_id = 0;
    uint64_t subscription_id = 0;
  };
  std::map<uint64_t, siteOwner> sites;
  for (int i = 0; i < site_rows->size(); ++i)
    sites[site_rows->get<uint64_t>(i, 0)] = {site_rows->get<uint64_t>(i, 1),
                                             site_rows->get<uint64_t>(i, 2)};

  discoverResult result;
  std::vector<std::string> skipped;
  for (const auto& [server_id, names] : listed) {
    for (const auto& name : names) {
      const std::string folded = text::to_lower_ascii(name);
      if (known.contains(folded)) continue;
      auto owner = discoveredOwnerOf(name);
      if (!owner || !customers.contains(owner->customer_id)) {
        skipped.push_back(name);
        continue;
      }
      // Only a site of that same customer gives the subscription: a name
      // never hands a database to another customer's contract.
      uint64_t subscription_id = 0;
      if (auto s = sites.find(owner->wp_site_id);
          s != sites.end() && s->second.customer_id == owner->customer_id)
        subscription_id = s->second.subscription_id;
      if (subscription_id == 0) {
        log::error("discover-db: failed to create panel record",
                   {{"db", name}, {"error", "no subscription for the database"}});
        skipped.push_back(name);
        continue;
      }
      // A create of the name holds it from its name check through its
      // insert: taken here, the record is either in place or will find this
      // one, and no create undoes a database that this import recorded.
      auto lock = locks_->lock(LockSpace::kDatabaseName, name, ctx);
      if (!lock.held())
        return answer_failure(c, "discover-db: name lock not taken, request ended", kInternalError,
                              Envelope::kPlain, {{"db", name}});
      auto taken = db_->exec(kNameTaken, {name});
      if (taken && !taken->empty()) {
        known.insert(folded);
        continue;
      }
      Database row{.subscription_id = subscription_id,
                   .customer_id = owner->customer_id,
                   .server_id = server_id,
                   .name = name,
                   .db_user = name,
                   .engine = "mysql"};
      Status st = taken ? db::insert(*db_, row) : Status(std::unexpected(taken.error()));
      if (!st) {
        log::error("discover-db: failed to create panel record",
                   {{"db", name}, {"error", st.error()}});
        skipped.push_back(name);
        continue;
      }
      known.insert(folded);
      log::info("discover-db: imported database into panel",
                {{"db", name}, {"customer_id", owner->customer_id}});
      result.databases.push_back({name, owner->customer_id, server_id});
    }
  }
  result.imported = static_cast<int64_t>(result.databases.size());
  if (!skipped.empty()) result.skipped = std::move(skipped);
  c.respond(200, result, std::to_string(result.imported) + " Datenbank(en) importiert");
}

}  // namespace zorvik::handlers
