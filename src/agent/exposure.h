#pragma once
// The network exposure of the agents, brought in line with the fleet at
// every start: a single-server installation's agent listens on loopback
// only, and every remote agent takes its API port only from the panel host.
// Both tasks only log what they did; nothing is stored, and running them on
// agents that already have the setting changes nothing.

#include <chrono>
#include <memory>

#include "agent/resolver.h"
#include "base/call_context.h"
#include "db/conn.h"
#include "worker/lifecycle.h"

namespace zorvik::agent {

struct ExposureOptions {
  // Limit of each SetBindMode / SetTrustedSource call.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(20);
  // After the agent restarted onto loopback: how long to wait between
  // checks, the limit of each check, and how long to keep checking.
  std::chrono::milliseconds verify_interval = std::chrono::seconds(3);
  std::chrono::milliseconds verify_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds verify_budget = std::chrono::seconds(60);
};

// When exactly one server is active and its agent URL's host is
// "127.0.0.1": SetBindMode "auto-local", and when the agent restarts, check
// that it is reachable again. Does nothing without a resolver. A stopped
// ctx ends the calls and the checks.
void ReconcileAgentBindLocal(const CallContext& ctx, db::Executor& db, const Resolver* resolver,
                             const ExposureOptions& options = {});

// SetTrustedSource "controller" on every active server whose agent is not
// on "127.0.0.1", "localhost" or "::1", one after another. Does nothing
// without a resolver.
void ReconcileAgentTrustedSource(const CallContext& ctx, db::Executor& db,
                                 const Resolver* resolver, const ExposureOptions& options = {});

// The two as start-up tasks of the lifecycle: once, at once.
std::unique_ptr<worker::Component> AgentBindLocalTask(std::shared_ptr<db::Executor> db,
                                                      std::shared_ptr<Resolver> resolver,
                                                      ExposureOptions options = {});
std::unique_ptr<worker::Component> AgentTrustedSourceTask(std::shared_ptr<db::Executor> db,
                                                          std::shared_ptr<Resolver> resolver,
                                                          ExposureOptions options = {});

}  // namespace zorvik::agent
