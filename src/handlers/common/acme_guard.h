#pragma once
// The guard rails every certificate request of the handlers passes: does
// the name point at the server, is a request for it already in flight in
// this process, is it in back-off or was its registry row touched a moment
// ago (the in-flight lock is the services' KeyedLocks, LockSpace::kACMEName);
// and the German sentence for a rate-limit failure.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "acme/dns_client.h"
#include "models/hosting.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::handlers {

// An empty list passes without a lookup; otherwise one lookup at the first
// public resolver (10 s) must find an acceptable address.
Status checkDNSPointsToServerAny(const CallContext& ctx, const acme::Resolvers& resolvers,
                                 std::string_view host,
                                 const std::vector<std::string>& acceptable);
// The found addresses named by a pointing error of the check above; empty
// when the text is none.
std::string extractResolvedIPs(std::string_view error_text);

// The further names of a certificate: each candidate in ASCII form, in
// order, without empties, repeats and the names already taken (the
// certificate's own name).
std::vector<std::string> certAliasNames(const std::vector<std::string>& candidates,
                                        std::initializer_list<std::string_view> taken);

struct DedupeDecision {
  bool skip = false;
  std::optional<models::CertRegistry> row;  // none when there is none or the read failed
};
// Skip while next_allowed_at lies ahead, or when the row was touched (its
// updated_at, else obtained_at) less than 60 s ago. A placeholder
// ("snakeoil") row is no certificate, so its touch does not count; its
// back-off does.
DedupeDecision ShouldDedupeObtain(db::Executor& db, std::string_view name, Time now = Time::now());

// A rate-limit failure ("rateLimited", "too many certificates", "429") as
// the German sentence with the next possible moment; anything else as it is.
std::string FormatRateLimitError(const Error& e);

}  // namespace zorvik::handlers
