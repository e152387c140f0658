/*
 * Decides from public DNS whether a certificate request for a name should go ahead. The two
 * Preflight functions run the checks and wrap a failure in a short prefix, which IsCAAFailure
 * later looks for in the plain text, so prefix and test must change together. Lookups go through
 * the resolvers in the given order and move on when one gives no usable answer.
 */
#include "acme/preflight.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "acme/dns_client.h"
#include "base/text.h"

namespace zorvik::acme {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDNSPrefix = "dns";
constexpr std::string_view kCAAPrefix = "caa";

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Other tags, such as iodef, never permit anything here. The value is compared by its beginning,
// so parameters after the authority do no harm: "letsencrypt.org; validationmethods=dns-01"
// passes.
bool allows_letsencrypt(const CAARecord& r) {
  const std::string tag = text::to_lower_ascii(trim_blanks(r.tag));
  if (tag != "issue" && tag != "issuewild") return false;
  std::string_view v = r.value;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  const std::string value = text::to_lower_ascii(trim_blanks(v));
  // ";" or nothing names no authority at all.
  return value.starts_with("letsencrypt.org");
}

struct CAALookup {
  std::vector<CAARecord> records;
  std::optional<Error> error;
};

CAALookup lookupCAA(const CallContext& ctx, const Resolvers& resolvers, std::string_view name) {
  CAALookup out;
  for (const auto& server : resolvers) {
    auto a = Exchange(ctx, server, name, kTypeCAA, 5s);
    if (!a) {
      out.error = a.error();
      continue;
    }
    // 0 is NOERROR and 3 is NXDOMAIN. Both settle the question even with no records, so the error
    // of an earlier resolver is cleared; another code, such as 2 for SERVFAIL, asks the next one.
    if (a->rcode == 0 || a->rcode == 3) {
      out.records = std::move(a->caa);
      out.error.reset();
      return out;
    }
    out.error = Error("dns rcode " + std::to_string(a->rcode) + " for CAA " + std::string(name));
  }
  return out;
}

}  // namespace

Status checkARecordAny(const CallContext& ctx, const Resolvers& resolvers, std::string_view name,
                       const std::vector<std::string>& acceptable) {
  // The set drops duplicates and also puts the addresses of the error message in a stable order.
  std::set<std::string> want;
  for (const auto& a : acceptable)
    if (!a.empty()) want.insert(a);
  // Why the latest resolver gave no verdict; returned when none of them gives one.
  std::optional<Error> last;
  for (const auto& server : resolvers) {
    auto found = LookupIP(ctx.limited(8s), server, name, 8s);
    if (!found) {
      last = found.error().wrap("resolver " + server.text());
      continue;
    }
    if (found->empty()) {
      last = Error("resolver " + server.text() + ": no A record for " + std::string(name));
      continue;
    }
    // One match is enough, even if the name has other addresses too. The comparison is by text, so
    // an IPv6 address in acceptable must be written the way ldns prints it.
    if (std::ranges::any_of(*found, [&](const std::string& ip) { return want.contains(ip); }))
      return {};
    return fail(std::string(name) + " resolves to " + text::join(*found, ", ") +
                ", expected one of " +
                text::join(std::vector<std::string>(want.begin(), want.end()), ", "));
  }
  if (last) return fail(*last);
  // Reached only with an empty resolver list, since each resolver that is passed over sets last.
  return fail("all public resolvers unreachable");
}

Status checkCAA(const CallContext& ctx, const Resolvers& resolvers, std::string_view name) {
  std::string_view n = name;
  // Without this the final dot would yield an empty last label, and the top-level label would then
  // be queried.
  if (n.ends_with('.')) n.remove_suffix(1);
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = n.find('.', start);
    labels.push_back(n.substr(start, dot == std::string_view::npos ? n.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Never the top-level label alone.
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    // The labels are views into n, so the distance between the pointers is the offset of the
    // level. For "a.example.com", label 1 starts at 2 and gives "example.com"; "com" is never
    // asked.
    const std::string level(n.substr(size_t(labels[i].data() - n.data())));
    auto found = lookupCAA(ctx.limited(5s), resolvers, level);
    if (found.records.empty()) continue;
    if (std::ranges::any_of(found.records, allows_letsencrypt)) return {};
    std::string listed;
    for (const auto& r : found.records)
      listed += (listed.empty() ? "" : ", ") + r.tag + "=" + r.value;
    return fail(level + " has CAA records that don't authorize letsencrypt.org: " + listed +
                " — add a 'CAA 0 issue \"letsencrypt.org\"' record or remove the CAA entries to "
                "allow issuance");
  }
  return {};
}

Status PreflightHTTPAny(const CallContext& ctx, const Resolvers& resolvers, std::string_view name,
                        const std::vector<std::string>& acceptable) {
  if (!acceptable.empty()) {
    // Addresses come first, so a name that fails both checks is reported with the "dns" prefix.
    if (auto st = checkARecordAny(ctx, resolvers, name, acceptable); !st) return fail(st.error().wrap(kDNSPrefix));
  }
  if (auto st = checkCAA(ctx, resolvers, name); !st) return fail(st.error().wrap(kCAAPrefix));
  return {};
}

Status PreflightDNS(const CallContext& ctx, const Resolvers& resolvers, std::string_view name) {
  if (auto st = checkCAA(ctx, resolvers, name); !st) return fail(st.error().wrap(kCAAPrefix));
  return {};
}

bool IsCAAFailure(std::string_view error_text) {
  // The colon is part of the test, so text that merely starts with "caa" does not match. The
  // prefix must still be at the very front: wrapping the error again hides it.
  return error_text.starts_with(kCAAPrefix) && error_text.substr(kCAAPrefix.size()).starts_with(":");
}

std::string ResolveFirstA(const Resolvers& resolvers, std::string_view name) {
  for (const auto& server : resolvers) {
    // Asks for A records only. An error and an empty list are treated alike, so an empty result
    // does not tell the caller which it was.
    auto found = LookupIP(CallContext::with_timeout(5s), server, name, 5s, false);
    if (found && !found->empty()) return found->front();
  }
  return {};
}

}  // namespace zorvik::acme
