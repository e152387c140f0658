/*
 * Looks up DNS records over HTTPS and offers small helpers for DNS text. dohQuery escapes name and
 * type into the address, fetches the JSON answer and returns the data of each entry without its
 * outer quotes. Transfer and decoding failures come back as errors.
 */
#include "services/dns/public_dns.h"

#include <boost/describe.hpp>
#include <chrono>
#include <optional>

#include "agent/endpoint.h"
#include "json/json.h"
#include "services/net/http_fetch.h"

namespace zorvik::services {

namespace {

struct dohAnswer {
  std::string data;
};
BOOST_DESCRIBE_STRUCT(dohAnswer, (), (data))

struct dohResponse {
  // May be absent from the reply; dohQuery then returns an empty list, not an error.
  std::optional<std::vector<dohAnswer>> Answer;
};
BOOST_DESCRIBE_STRUCT(dohResponse, (), (Answer))

std::string_view unquote(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view withoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

Result<std::vector<std::string>> dohQuery(const CallContext& ctx, const OutboundEndpoint& doh,
                                          std::string_view name, std::string_view type) {
  using namespace std::chrono_literals;
  // Unicode names go in as their UTF-8, escaped like everything else: a
  // name from a DNS answer may hold "&" or "#".
  const std::string url = doh.base_url + "/dns-query?name=" + agent::escapeQuery(name) +
                          "&type=" + agent::escapeQuery(type);
  // Waits at most 8 seconds and caps the body at 1 MiB (1 << 20 bytes).
  auto got = FetchDocument(url, ctx.limited(8s),
                           {.ca_file = doh.ca_file,
                            .headers = {"Accept: application/dns-json"},
                            .max_body = 1u << 20});
  if (!got) return fail(got.error());
  // Any body that decodes counts, whatever the status.
  auto decoded = json::bind<dohResponse>(got->body);
  if (!decoded) return fail(decoded.error());
  std::vector<std::string> out;
  if (decoded->Answer)
    for (const auto& a : *decoded->Answer) out.emplace_back(unquote(a.data));
  return out;
}

// Quotes and blanks go first, since a long key arrives in several quoted pieces: "k=rsa; p=MIG"
// "fAB;" becomes k=rsa;p=MIGfAB; and yields MIGfAB. A missing and an empty p= both give an empty
// string.
std::string extractDKIMPubKey(std::string_view record) {
  std::string clean;
  clean.reserve(record.size());
  for (char ch : record)
    if (ch != '"' && ch != ' ' && ch != '\t') clean.push_back(ch);
  const auto p = clean.find("p=");
  if (p == std::string::npos) return {};
  const auto start = p + 2;
  const auto end = clean.find(';', start);
  return clean.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace zorvik::services
