/*
 * Runs two one-time passes that set network options on the agents of the active servers. Both read
 * the server rows, take the host out of each agent URL to decide whether the server concerns them,
 * get a client from the resolver and make one setting call. The bind pass handles a single server
 * and then polls it until it answers or a time budget is spent; the trusted-source pass walks
 * through all rows. Failures end in the log and not in a return value, so a caller cannot tell
 * from the call whether a setting was applied.
 */
#include "agent/exposure.h"

#include <boost/url/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/system_endpoints.h"
#include "db/rows.h"
#include "log/log.h"

namespace zorvik::agent {
namespace {

using Clock = std::chrono::steady_clock;

// activeServers reads these columns by position, so their order here and the indexes there must
// change together.
constexpr std::string_view kActiveServers =
    "SELECT id, name, agent_url, agent_token, agent_tls_fingerprint FROM servers "
    "WHERE active = $1 ORDER BY id";

struct ServerRow {
  uint64_t id = 0;
  std::string name;
  std::string agent_url;
  std::string agent_token;
  std::string fingerprint;
};

Result<std::vector<ServerRow>> activeServers(db::Executor& db) {
  auto rows = db.exec(kActiveServers, {true});
  if (!rows) return fail(rows.error());
  std::vector<ServerRow> out;
  out.reserve(size_t(rows->size()));
  for (int i = 0; i < rows->size(); ++i)
    out.push_back({rows->get<uint64_t>(i, 0), rows->get<std::string>(i, 1),
                   rows->get<std::string>(i, 2), rows->get<std::string>(i, 3),
                   rows->get<std::string>(i, 4)});
  return out;
}

// The host of an agent URL without port or brackets.
Result<std::string> hostOf(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return fail("parse \"" + url + "\": " + u.error().message());
  return std::string(u->host_address());
}

// The server's client from the resolver's pool, built from the row already
// read rather than by reading each server again.
std::shared_ptr<Client> clientFor(const Resolver& resolver, const ServerRow& s) {
  return resolver.ClientFor(s.id, s.agent_url, s.agent_token, s.fingerprint);
}

}  // namespace

void ReconcileAgentBindLocal(const CallContext& ctx, db::Executor& db, const Resolver* resolver,
                             const ExposureOptions& options) {
  if (resolver == nullptr) return;
  auto servers = activeServers(db);
  if (!servers) {
    log::warn("auto-bind: server lookup failed", {{"error", servers.error()}});
    return;
  }
  // With no active server, or with two or more, the pass ends here without a log line.
  if (servers->size() != 1) return;
  const ServerRow& server = servers->front();

  auto host = hostOf(server.agent_url);
  if (!host) {
    log::warn("auto-bind: cannot parse agent_url",
              {{"agent_url", server.agent_url}, {"error", host.error()}});
    return;
  }
  // Only the literal address: an agent reached as "localhost" or "::1" is
  // left as it is.
  if (*host != "127.0.0.1") {
    log::info("auto-bind: skipping — agent_url is not 127.0.0.1",
              {{"agent_url", server.agent_url}});
    return;
  }
  // The shared pointer has to stay in scope for the rest of the function, since c below is a plain
  // reference to what it holds.
  auto client = clientFor(*resolver, server);
  if (!client) {
    log::warn("auto-bind: no agent client", {{"server_id", server.id}, {"error", "no client"}});
    return;
  }
  const Client& c = *client;

  auto changed = SetBindMode(c, ctx.limited(options.call_timeout), "auto-local");
  if (!changed) {
    log::warn("auto-bind: SetBindMode failed", {{"error", changed.error()}});
    return;
  }
  // Unchanged: nothing to log at the levels that are written.
  if (!*changed) return;

  log::info(
      "auto-bind: single-server detected, restricting agent to loopback; agent restarting, "
      "verifying reachability");
  // The steady clock keeps the budget unaffected by changes of the system time.
  const Clock::time_point deadline = Clock::now() + options.verify_budget;
  Error last;
  // Each round waits, checks, and looks at the deadline only after a failed check, so at least one
  // check is made unless the context stops first. With the defaults, a round whose check uses its
  // full limit takes 3 + 5 = 8 seconds; the eighth ends at about 64 seconds, past the budget of
  // 60, and breaks the loop.
  while (true) {
    // Stopped: the process is going down, and the check is not finished.
    if (!ctx.wait_for(options.verify_interval)) return;
    // Repeating the setting call serves as the probe: any answer without an error counts as
    // reachable, whatever value it carries.
    auto again = SetBindMode(c, ctx.limited(options.verify_timeout), "auto-local");
    if (again) {
      log::info("auto-bind: agent reachable on loopback after restart");
      return;
    }
    last = again.error();
    // A stop during the check can itself be the cause of the error, so the function leaves before
    // the "NOT reachable" message could be logged.
    if (ctx.stopped()) return;
    if (Clock::now() > deadline) break;
  }
  log::error(
      "auto-bind: agent NOT reachable after loopback restart — check zorvik-agent; set "
      "AGENT_BIND_ADDR=0.0.0.0 in agent.env to revert",
      {{"last_error", last}});
}

void ReconcileAgentTrustedSource(const CallContext& ctx, db::Executor& db,
                                 const Resolver* resolver, const ExposureOptions& options) {
  if (resolver == nullptr) return;
  auto servers = activeServers(db);
  if (!servers) {
    log::warn("trusted-source: server lookup failed", {{"error", servers.error()}});
    return;
  }
  // A problem with one server is logged and skipped with continue, so the servers after it still
  // get their turn. Only a stopped context ends the walk early.
  for (const ServerRow& server : *servers) {
    if (ctx.stopped()) return;
    auto host = hostOf(server.agent_url);
    if (!host) {
      log::warn(
          "trusted-source: cannot parse agent_url",
          {{"server_id", server.id}, {"agent_url", server.agent_url}, {"error", host.error()}});
      continue;
    }
    if (*host == "127.0.0.1" || *host == "localhost" || *host == "::1") continue;
    auto client = clientFor(*resolver, server);
    if (!client) {
      log::warn("trusted-source: no agent client",
                {{"server_id", server.id}, {"error", "no client"}});
      continue;
    }
    auto got =
        SetTrustedSource(*client, ctx.limited(options.call_timeout), "controller");
    if (!got) {
      log::warn("trusted-source: skipped (node unreachable or reconcile failed)",
                {{"server_id", server.id}, {"name", server.name}, {"error", got.error()}});
      continue;
    }
    // A server that already had the setting leaves no log line.
    if (got->changed) {
      log::info("trusted-source: restricted node agent port to controller",
                {{"server_id", server.id},
                 {"name", server.name},
                 {"trusted_source", got->trusted_source}});
    }
  }
}

namespace {

// A start-up task: once, at once, with the one database handle and resolver.
template <class Reconcile>
std::unique_ptr<worker::Component> onceTask(std::string name, std::shared_ptr<db::Executor> db,
                                            std::shared_ptr<Resolver> resolver,
                                            ExposureOptions options, Reconcile reconcile) {
  // The lambda holds its own copies of both shared pointers, which keeps the executor and the
  // resolver alive as long as the component. A null resolver is passed on and makes the pass a
  // no-op, but db is dereferenced and must not be null.
  return std::make_unique<worker::Routine>(
      std::move(name), worker::Schedule::once(),
      [db, resolver, options, reconcile](const CallContext& ctx) {
        reconcile(ctx, *db, resolver.get(), options);
      });
}

}  // namespace

std::unique_ptr<worker::Component> AgentBindLocalTask(std::shared_ptr<db::Executor> db,
                                                      std::shared_ptr<Resolver> resolver,
                                                      ExposureOptions options) {
  // Default arguments are lost when a function is passed by pointer, which is why the lambda in
  // onceTask supplies the options explicitly.
  return onceTask("agent bind-address reconcile", std::move(db), std::move(resolver), options,
                  &ReconcileAgentBindLocal);
}

std::unique_ptr<worker::Component> AgentTrustedSourceTask(std::shared_ptr<db::Executor> db,
                                                          std::shared_ptr<Resolver> resolver,
                                                          ExposureOptions options) {
  return onceTask("agent trusted-source reconcile", std::move(db), std::move(resolver), options,
                  &ReconcileAgentTrustedSource);
}

}  // namespace zorvik::agent
