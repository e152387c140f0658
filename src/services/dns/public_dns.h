#pragma once
// What the rest of the world sees of a name: lookups at one public
// DNS-over-HTTPS resolver (the JSON form), not at the panel's own DNS
// server. Used by the DNS check of a domain, the DNS target of a site and
// the mail deliverability score.

#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::services {

// Where an outside HTTPS service is reached; tests point it at a stand-in.
struct OutboundEndpoint {
  std::string base_url;  // scheme and host, no trailing "/"
  std::string ca_file;   // PEM bundle trusted instead of the system store
};

inline constexpr std::string_view kPublicDoHURL = "https://cloudflare-dns.com";

// The data of every answer record, in order and whatever its type (a CNAME
// on the way comes too), each without its leading and trailing double
// quotes. An empty list is an answer without records; a transport failure,
// the context's end or a body that is no JSON is an error. 8 s at most.
Result<std::vector<std::string>> dohQuery(const CallContext& ctx, const OutboundEndpoint& doh,
                                          std::string_view name, std::string_view type);

// The key part ("p=" up to the next ";") of a DKIM record, quotes and
// blanks removed; empty when it has none.
std::string extractDKIMPubKey(std::string_view record);

// The name without one trailing ".".
std::string_view withoutFinalDot(std::string_view name);

}  // namespace zorvik::services
