#pragma once
// The one DNS client of the certificate checks: single questions over UDP
// to one named server (ldns for the wire format), so that public resolvers
// are asked directly instead of the panel host's own.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::acme {

struct DNSServer {
  std::string address;  // an IPv4 or IPv6 address
  uint16_t port = 53;

  std::string text() const;  // "1.1.1.1:53", "[::1]:53"
};

struct CAARecord {
  std::string tag;
  std::string value;  // as the record holds it, quotes removed
};

struct DNSAnswer {
  int rcode = 0;
  std::vector<std::string> addresses;  // A and AAAA in their text form
  std::vector<CAARecord> caa;
};

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeCAA = 257;

// One question, one answer, within timeout and ctx. A transport failure,
// silence or an answer that does not parse is an error; any response code
// is an answer.
Result<DNSAnswer> Exchange(const CallContext& ctx, const DNSServer& server, std::string_view name,
                           uint16_t type, std::chrono::milliseconds timeout);

// The name's IPv4 (and, with v6, IPv6) addresses at that server; no such
// name is an empty list, another failing response code an error.
Result<std::vector<std::string>> LookupIP(const CallContext& ctx, const DNSServer& server,
                                          std::string_view name, std::chrono::milliseconds timeout,
                                          bool v6 = true);

// The public resolvers the preflight checks ask, in this order, unless
// their caller is given others (services::Outbound).
inline std::vector<DNSServer> DefaultPublicResolvers() {
  return {{"1.1.1.1", 53}, {"8.8.8.8", 53}, {"9.9.9.9", 53}};
}
using Resolvers = std::vector<DNSServer>;

}  // namespace zorvik::acme
