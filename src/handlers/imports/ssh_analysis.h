#pragma once
// What the analyses over SSH share: the login to the source with the
// access data the administrator gave, and what they give back.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "handlers/imports/plan.h"
#include "handlers/imports/ssh_client.h"

namespace zorvik::services {
struct URLGuard;
}

namespace zorvik::handlers::imports {

struct SourceAccess {
  std::string_view host;
  std::string_view port;  // empty: 22
  std::string_view user;
  std::string_view password;
  std::span<const std::uint8_t> private_key;  // not empty: log in by key
  // The host key the administrator confirmed; empty: none is, and the
  // connection ends after the key exchange (kHostKeyNotConfirmed).
  std::string_view expected_fingerprint;
  // The outbound address policy with its test allowances; null: the
  // default. Private ranges always pass for an import source.
  const services::URLGuard* guard = nullptr;
};

// The host's address checked first (a refused one fails with the guard's
// text, unframed, before any connection), then by key when one is given,
// else by password; errors unchanged.
Result<std::unique_ptr<SSHClient>> ConnectSource(const CallContext& ctx, const SourceAccess& a);

// The plan, and the host key the source presented (a session records it
// at its first connection).
template <class Plan>
struct Analyzed {
  Plan plan;
  std::string host_key_fingerprint;
};
using SSHAnalysis = Analyzed<ImportPlan>;

// Logs in, runs the analysis over the connection and closes it on every
// way out; connection errors come back unchanged.
template <class Plan>
Result<Analyzed<Plan>> AnalyzeOverSSH(const CallContext& ctx, const SourceAccess& access,
                                      Result<Plan> (*analyse)(CommandRunner&, std::string_view)) {
  auto client = ConnectSource(ctx, access);
  if (!client) return std::unexpected(client.error());
  auto plan = analyse(**client, access.host);
  if (!plan) return std::unexpected(plan.error());
  return Analyzed<Plan>{std::move(*plan), (*client)->host_key_fingerprint()};
}

}  // namespace zorvik::handlers::imports
