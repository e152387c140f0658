/*
 * Decides whether a certificate request should go ahead, and words its failure. The address check
 * builds a German error sentence that extractResolvedIPs takes apart again, so the two share fixed
 * phrases that must change together. The repeat check reads one registry row and weighs its
 * back-off before its last touch. Nothing here keeps state between calls.
 */
#include "handlers/common/acme_guard.h"

#include <chrono>
#include <ctime>
#include <set>

#include "acme/backoff.h"
#include "acme/dns_client.h"
#include "base/text.h"
#include "db/record.h"
#include "dnsname/dnsname.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

}  // namespace

Status checkDNSPointsToServerAny(const CallContext& ctx, const acme::Resolvers& resolvers,
                                 std::string_view host,
                                 const std::vector<std::string>& acceptable) {
  std::set<std::string> want;
  for (const auto& a : acceptable)
    if (!a.empty()) want.insert(a);
  // Blank entries were dropped above, so a list holding only empty strings passes just as an empty
  // one does.
  if (want.empty()) return {};
  if (resolvers.empty()) return fail("DNS-Auflösung fehlgeschlagen für " + std::string(host));
  auto found = acme::LookupIP(ctx.limited(10s), resolvers.front(), host, 10s);
  if (!found)
    return fail(found.error().wrap("DNS-Auflösung fehlgeschlagen für " + std::string(host)));
  // One match is enough, even when the host also resolves to other addresses. The comparison is by
  // text, so both sides must spell an address the same way.
  for (const auto& ip : *found)
    if (want.contains(ip)) return {};
  if (found->empty()) return fail("kein A-Record gefunden für " + std::string(host));
  return fail(std::string(host) + " zeigt auf " + text::join(*found, ", ") +
              ", erwartet wird eine von " +
              text::join(std::vector<std::string>(want.begin(), want.end()), ", "));
}

std::string extractResolvedIPs(std::string_view text) {
  constexpr std::string_view kStart = "zeigt auf ";
  const auto a = text.find(kStart);
  if (a == std::string_view::npos) return {};
  const auto from = a + kStart.size();
  // The addresses are themselves joined with ", ", so a comma alone cannot mark the end: "zeigt
  // auf A, B, erwartet wird" gives "A, B".
  const auto b = text.find(", erwartet", from);
  if (b == std::string_view::npos) return {};
  std::string_view ips = text.substr(from, b - from);
  while (!ips.empty() && ips.front() == ' ') ips.remove_prefix(1);
  while (!ips.empty() && ips.back() == ' ') ips.remove_suffix(1);
  return std::string(ips);
}

DedupeDecision ShouldDedupeObtain(db::Executor& db, std::string_view name, Time now) {
  using models::CertRegistry;
  auto row =
      db::first(db, db::Query<CertRegistry>().where_eq(&CertRegistry::domain, std::string(name)));
  if (!row) return {};
  DedupeDecision d{.row = *row};
  // Tested before the placeholder exit below, which would otherwise let such a row escape its
  // back-off.
  if (row->next_allowed_at && now < *row->next_allowed_at) {
    d.skip = true;
    return d;
  }
  if (row->cert_type == "snakeoil") return d;
  Time touched = row->updated_at == Time{} ? row->obtained_at : row->updated_at;
  // With both times unset there is no touch and no skip. A touch 59 s ago skips, one exactly 60 s
  // ago does not.
  d.skip = touched != Time{} && now - touched < 60s;
  return d;
}

std::string FormatRateLimitError(const Error& e) {
  const std::string& text = e.message();
  if (!acme::IsRateLimitError(text)) return text;
  std::string when = "in Kürze erneut";
  if (auto at = acme::ParseLERetryAfter(text)) {
    // Microseconds become whole seconds for localtime_r, which gives the time in the server's own
    // time zone.
    const std::time_t t = at->unix_micros() / 1000000;
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &local);
    when = std::string("ab ") + buf + " Uhr";
  }
  return "Let's Encrypt Rate-Limit erreicht — nächster Versuch " + when +
         " möglich. (Let's Encrypt erlaubt max. 5 Zertifikate pro Woche für dieselbe "
         "Domain-Kombination.) Originalfehler: " +
         text;
}

std::vector<std::string> certAliasNames(const std::vector<std::string>& candidates,
                                        std::initializer_list<std::string_view> taken) {
  std::set<std::string, std::less<>> seen(taken.begin(), taken.end());
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    auto ascii = dnsname::ToASCII(c);
    // seen holds the taken names and those already put out; insert() tests and records in one
    // step. The taken names are compared as given, so they match only when already in ASCII form.
    if (ascii.empty() || !seen.insert(ascii).second) continue;
    out.push_back(std::move(ascii));
  }
  return out;
}

}  // namespace zorvik::handlers
