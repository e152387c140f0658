/*
 * Serves the administrator's AppArmor reads and mode switch and the PostgreSQL status and upgrade
 * by passing them on to the servers' agents. The fleet status asks the active servers side by side
 * and keeps a failure inside that server's entry, while the routes for a single server answer with
 * an error. Mode and denials take the server from the path, PostgreSQL from the server_id query
 * with a default agent behind it. An upgrade runs between try_begin and end on a shared table,
 * which refuses a second one for the same agent URL.
 */
#include "handlers/security/admin_tools.h"

#include "agent/app_endpoints.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/server_choice.h"
#include "handlers/security/fan_out.h"
#include "handlers/security/security_handler.h"
#include "log/log.h"
#include "services/services.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

namespace {

constexpr json::Field kServerEntryFields[] = {{"status", "", json::kOmitEmpty},
                                              {"error", "", json::kOmitEmpty}};

constexpr Answer kBadServerID{400, "invalid server id", "Bad request"};
constexpr Answer kBadMode{400, "mode must be 'complain' or 'enforce'", "Bad request"};
constexpr Answer kNoDefaultAgent{502, "no default agent", "Server nicht erreichbar"};
constexpr Answer kUpgradeRunning{409, "upgrade_running", "Ein Upgrade läuft bereits"};

// Bounds both the agent call and the life of its entry among the running upgrades. An entry with a
// shorter life than the call would let a second upgrade start while the first is still at work.
constexpr auto kUpgradeBudget = 35min;

struct modeRequest {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(modeRequest, (), (mode))
constexpr json::Field kModeRequestFields[] = {{"mode", "", json::kRequired}};
// Picked by overload on the struct's type; the pointer carries no data and is not read.
std::span<const json::Field> zorvik_json_fields(const modeRequest*) { return kModeRequestFields; }

struct modeAnswer {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(modeAnswer, (), (mode))

struct appArmorFleet {
  std::vector<serverEntry> servers;
  appArmorSummary summary;
};
BOOST_DESCRIBE_STRUCT(appArmorFleet, (), (servers, summary))

// The path's server: 400 for an id that is no unsigned number, 404 with
// the resolver's text for one it refuses (0 included).
std::shared_ptr<agent::Client> pathServer(http::Context& c, const agent::Resolver& resolver,
                                          uint64_t* id_out) {
  auto id = unsignedID(c.param("id"));
  if (!id) {
    answer(c, kBadServerID);
    return nullptr;
  }
  // A number the resolver refuses ends in 404 here, while text such as "abc" has already ended in
  // 400.
  auto client = serverAgent(resolver, *id);
  if (!client) {
    const std::string err = client.error().message();
    answer(c, {404, err, "Server not found"});
    return nullptr;
  }
  *id_out = *id;
  // id_out is set by now but stays untouched on both refusals, so a caller may rely on it only
  // after a non-null client. On null the answer is already sent and the caller just returns.
  return *client;
}

}  // namespace

// Stands outside the unnamed namespace because the header declares it; inside it would be a
// different function and the declared one would have no body.
std::span<const json::Field> zorvik_json_fields(const serverEntry*) { return kServerEntryFields; }

// Failed and unavailable servers count in servers but add nothing else. With three entries, one
// failed, one unavailable and one available with 4 profiles (3 enforced, 1 complaining), the
// result is 3 servers, 1 available and sums of 4, 3 and 1.
appArmorSummary summarizeAppArmor(const std::vector<serverEntry>& entries) {
  appArmorSummary s{.servers = static_cast<int64_t>(entries.size())};
  for (const auto& e : entries) {
    // The presence test must come first, since a failed server has no status to look into.
    if (!e.status || !e.status->available) continue;
    ++s.servers_available;
    s.brantul_profiles += e.status->brantul_profiles;
    s.brantul_enforced += e.status->brantul_enforced;
    s.brantul_complain += e.status->brantul_complain;
  }
  return s;
}

// Checks and claims the key under one lock, so of two simultaneous callers just one gets a ticket.
// The ticket has to be handed back to end, or the key stays taken until the deadline.
std::optional<uint64_t> RunningUpgrades::try_begin(const std::string& key, Clock::time_point now,
                                                   Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  auto it = running_.find(key);
  // A deadline equal to now counts as passed, so the key is free from that instant on.
  if (it != running_.end() && it->second.deadline > now) return std::nullopt;
  const uint64_t ticket = ++next_ticket_;
  // Overwrites an expired run that never reported its end. Its old ticket no longer matches, which
  // is what end relies on.
  running_[key] = Run{ticket, deadline};
  return ticket;
}

void RunningUpgrades::end(const std::string& key, uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = running_.find(key);
  // Suppose run 1 hangs past its deadline and run 2 takes the key. When run 1 returns at last, its
  // ticket 1 does not match the stored 2, and the entry of run 2 survives.
  if (it != running_.end() && it->second.ticket == ticket) running_.erase(it);
}

// --- AppArmor ---------------------------------------------------------------------

void SecurityHandler::AdminAppArmorStatus(http::Context& c) {
  // One limit made before the query and shared by the calls below: ten seconds for the whole
  // fleet, not for each server.
  const CallContext ctx = c.call_context().limited(10s);
  auto servers = db::list(*services_->db, db::Query<models::Server>()
                                              .where_eq(&models::Server::active, true)
                                              .order_by(&models::Server::id));
  if (!servers)
    return answer_error(c, servers.error(),
                        {.log = "apparmor status: failed to query servers",
                         .internal = {500, shown(servers.error()), "Query failed"}});
  // Sized in advance so that each callback writes its own slot: no lock is needed and the order by
  // id is kept. The vector must not grow while the callbacks run, and they must be done before it
  // is moved out below.
  std::vector<serverEntry> slots(servers->size());
  eachAtOnce(servers->size(), [&](size_t i) {
    const models::Server& s = (*servers)[i];
    serverEntry& e = slots[i];
    e.server_id = s.id;
    e.server_name = s.name;
    auto client = serverAgent(*services_->resolver, s.id);
    if (!client) {
      // The prefix tells a server whose agent could not be resolved from one whose agent was
      // reached for but failed. Either way the other servers still report.
      e.error = "resolve agent: " + client.error().message();
      return;
    }
    auto st = agent::GetAppArmorStatus(**client, ctx);
    if (!st) {
      e.error = "agent call: " + st.error().message();
      return;
    }
    e.status = std::move(*st);
  });
  appArmorFleet out{.servers = std::move(slots)};
  // Counts from out.servers, because slots has been moved from.
  out.summary = summarizeAppArmor(out.servers);
  c.ok(out);
}

void SecurityHandler::AdminSetAppArmorMode(http::Context& c) {
  modeRequest in;
  if (!bindInto(c, in, {.message = "Bad request"})) return;
  // Compared exactly, so "Enforce" is refused. The mode is checked before the server, so a request
  // wrong in both hears about the mode.
  if (in.mode != "complain" && in.mode != "enforce") return answer(c, kBadMode);
  uint64_t id = 0;
  auto client = pathServer(c, *services_->resolver, &id);
  if (!client) return;
  if (auto st = agent::SetAppArmorMode(*client, c.call_context().limited(30s), in.mode); !st)
    return answer_error(c, st.error(),
                        {.log = "apparmor mode switch failed",
                         .internal = {500, shown(st.error()), "Mode switch failed"}},
                        {{"server_id", id}, {"mode", in.mode}});
  log::info("apparmor mode switched", {{"server_id", id}, {"mode", in.mode}});
  c.respond(200, modeAnswer{in.mode}, "AppArmor mode switched to " + in.mode);
}

void SecurityHandler::AdminAppArmorDenials(http::Context& c) {
  uint64_t id = 0;
  auto client = pathServer(c, *services_->resolver, &id);
  if (!client) return;
  auto denials = agent::GetAppArmorDenials(*client, c.call_context().limited(20s));
  if (!denials)
    return answer_error(c, denials.error(),
                        {.log = "apparmor denials: agent read failed",
                         .internal = {500, shown(denials.error()), "Could not read denials"}},
                        {{"server_id", id}});
  c.ok(*denials);
}

// --- PostgreSQL -------------------------------------------------------------------

std::shared_ptr<agent::Client> SecurityHandler::pgUpgradeAgent(http::Context& c) const {
  const auto& resolver = services_->resolver;
  auto client = AgentForServerParam(c, *resolver, c.query("server_id"),
                                    [&resolver] { return resolver->DefaultClient(); },
                                    {.zero_is_default = true, .not_found_message = "Server not found"});
  // Two levels of absence: an empty result means the parameter was refused and answered in the
  // call above, a null pointer inside it means there is no default agent.
  if (!client) return nullptr;
  // Answers and then falls through to return the null pointer, so callers have one sign for both
  // cases.
  if (!*client) answer_failure(c, "postgres upgrade: no default agent", kNoDefaultAgent);
  return *client;
}

void SecurityHandler::AdminPostgresStatus(http::Context& c) {
  auto client = pgUpgradeAgent(c);
  if (!client) return;
  auto st = agent::PostgresStatus(*client, c.call_context().limited(20s));
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "postgres status: agent read failed",
                         .internal = {502, shown(st.error()), "Status nicht abrufbar"}});
  c.ok(*st);
}

void SecurityHandler::AdminPostgresUpgrade(http::Context& c) {
  auto client = pgUpgradeAgent(c);
  if (!client) return;
  // Taken from the steady clock, so a change of the wall clock neither frees a running upgrade nor
  // holds it longer.
  const auto started = services_->clock.steady_now();
  // Keyed by URL rather than server id: a request naming a server and one using the default agent
  // meet on the same entry when both reach the same URL.
  const std::string& key = client->BaseURL();
  const auto ticket = pg_upgrades_.try_begin(key, started, started + kUpgradeBudget);
  if (!ticket) return answer(c, kUpgradeRunning);
  // The upgrade goes on when the client goes away: its own deadline, not
  // the request's.
  auto out = agent::PostgresUpgrade(*client, CallContext::with_timeout(kUpgradeBudget));
  // Ends the run before the outcome is looked at, so a failed upgrade frees the key as well and
  // can be tried again at once.
  pg_upgrades_.end(key, *ticket);
  if (!out.status) {
    const std::string err = out.status.error().message();
    // What the agent reported before failing goes along with the error; an empty map is left out.
    std::optional<agent::JSONMap> read;
    if (!out.data.empty()) read = std::move(out.data);
    return answer_failure(c, "postgres upgrade failed or refused",
                          Answer{502, err, "PostgreSQL-Upgrade fehlgeschlagen oder nicht möglich"},
                          read);
  }
  log::info("postgres upgrade completed");
  c.ok(out.data);
}

}  // namespace zorvik::handlers
