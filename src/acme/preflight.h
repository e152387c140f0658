#pragma once
// Public DNS checks before an agent asks Let's Encrypt for a certificate:
// the name must resolve at public resolvers to an address of the serving
// server, and no CAA record may forbid Let's Encrypt. Callers choose their
// answer by the prefixes "dns: " and "caa: ".

#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "acme/dns_client.h"

namespace zorvik::acme {

// With acceptable addresses: "dns: " and the address check's error first;
// then "caa: " and the CAA check's error. An empty list checks CAA only.
// resolvers are the public resolvers to ask, in order.
Status PreflightHTTPAny(const CallContext& ctx, const Resolvers& resolvers, std::string_view name,
                        const std::vector<std::string>& acceptable);
// The CAA check alone ("caa: …"), for wildcard certificates.
Status PreflightDNS(const CallContext& ctx, const Resolvers& resolvers, std::string_view name);
// Whether a preflight error is the CAA refusal ("caa: …"), whose answer
// differs from an address failure's.
bool IsCAAFailure(std::string_view error_text);
// The first public IPv4 address of the name; empty when no resolver gives
// one. 5 s per resolver, whatever the caller's deadline.
std::string ResolveFirstA(const Resolvers& resolvers, std::string_view name);

// Each resolver in turn, 8 s each: an acceptable address passes, a foreign
// one fails at once, a failure or no address asks the next.
Status checkARecordAny(const CallContext& ctx, const Resolvers& resolvers, std::string_view name,
                       const std::vector<std::string>& acceptable);
// From the name towards its registered domain; the first level with CAA
// records decides.
Status checkCAA(const CallContext& ctx, const Resolvers& resolvers, std::string_view name);

}  // namespace zorvik::acme
