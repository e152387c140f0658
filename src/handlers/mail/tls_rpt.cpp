// TLS reporting of a domain: only the "_smtp._tls" TXT record in the zone
// and the row; the reports go straight to the given address.

#include <boost/describe.hpp>
#include <chrono>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/domains/dns_records.h"
#include "handlers/mail/dkim_handler.h"
#include "handlers/mail/policy_rows.h"
#include "http/context.h"
#include "json/json.h"
#include "models/mail.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

constexpr Answer kInvalidRua{422, "invalid_rua",
                             "Report-Adresse muss eine E-Mail oder https://-URL sein"};

// An empty rua is allowed: enableTLSRPT then falls back to the contact address from sslEmail.
struct tlsRptEnableRequest {
  std::string rua;
};
BOOST_DESCRIBE_STRUCT(tlsRptEnableRequest, (), (rua))

struct tlsRptView {
  // Taken from the stored row, not from a lookup in the zone.
  bool enabled = false;
  std::string rua;
  // Has no trailing dot, unlike the owner name in dns_records: "_smtp._tls.example.com" here,
  // "_smtp._tls.example.com." there.
  std::string host;
  std::vector<mailDNSRecord> dns_records;
};
BOOST_DESCRIBE_STRUCT(tlsRptView, (), (enabled, rua, host, dns_records))

std::string reportingOwner(std::string_view domain) {
  // The closing dot makes the name absolute, so the domain must come without one; callers strip it
  // with withoutDot.
  return "_smtp._tls." + std::string(domain) + ".";
}

tlsRptView viewOf(bool enabled, std::string rua, std::string_view domain) {
  // Composed before rua is moved into the view. The value stays unquoted here for display, while
  // applyTLSRPTDNS quotes the same text for the zone, so both places must change together.
  std::string value = "v=TLSRPTv1; rua=" + rua;
  return {.enabled = enabled,
          .rua = std::move(rua),
          .host = "_smtp._tls." + std::string(domain),
          .dns_records = {{"TXT", reportingOwner(domain), std::move(value)}}};
}

}  // namespace

// An address writes the record and nullopt removes it. One function serves both switches, so the
// owner name and type cannot drift apart between setting and deleting.
void DKIMHandler::applyTLSRPTDNS(const CallContext& ctx, std::string_view domain,
                                 std::optional<std::string_view> rua) {
  std::vector<agent::DNSRRset> sets;
  if (rua)
    sets.push_back(mailRRset(reportingOwner(domain), "TXT",
                             {quoteTXTContent("v=TLSRPTv1; rua=" + std::string(*rua))}));
  else
    sets.push_back(mailRRsetDelete(reportingOwner(domain), "TXT"));
  patchMailRecords(ctx, *db_, *resolver_, domain, std::move(sets),
                   "tls-rpt: DNS auto-patch failed");
}

void DKIMHandler::getTLSRPT(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  const auto found_row = found(c, policyOf<models::TLSRPTPolicy>(*db_, d->id), {.log = "failed to read the TLS reporting policy"},
                              {{"domain_id", d->id}});
  if (!found_row) return;
  const auto& row = *found_row;
  std::string rua = row.rua;
  // A row without an address shows what enabling would propose, the contact as "mailto:" plus
  // address. Nothing is stored or published by reading.
  if (rua.empty()) {
    auto contact = sslEmail(c);
    if (!contact) return;
    if (!contact->empty()) rua = "mailto:" + *contact;
  }
  c.ok(viewOf(row.enabled, std::move(rua), withoutDot(d->name)));
}

void DKIMHandler::enableTLSRPT(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  tlsRptEnableRequest in;
  if (!bindInto(c, in, {.defaults = true})) return;
  std::string candidate = in.rua;
  if (candidate.empty()) {
    auto contact = sslEmail(c);
    if (!contact) return;
    if (!contact->empty()) candidate = "mailto:" + *contact;
  }
  // The normalized form, not the input, goes into the zone, the row and the answer, so all three
  // agree. With no input and no contact, normalizeRua is handed an empty string.
  auto rua = normalizeRua(candidate);
  if (!rua) return answer(c, kInvalidRua);
  const std::string domain = withoutDot(d->name);
  applyTLSRPTDNS(c.call_context().limited(30s), domain, *rua);
  models::TLSRPTPolicy row{.domain_id = d->id, .enabled = true, .rua = *rua};
  using P = models::TLSRPTPolicy;
  storePolicy(*db_, row, {&P::enabled, &P::rua, &P::updated_at},
              "tls-rpt: storing the policy failed", domain);
  c.respond(200, viewOf(true, *rua, domain), "TLS-RPT aktiviert");
}

void DKIMHandler::disableTLSRPT(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  // The name is computed from the same resolved domain as on enabling, so the deletion hits the
  // record written then.
  applyTLSRPTDNS(c.call_context().limited(30s), withoutDot(d->name), std::nullopt);
  disablePolicy<models::TLSRPTPolicy>(*db_, d->id, "tls-rpt: storing the switch failed");
  c.respond(200, json::Raw{"null"}, "TLS-RPT deaktiviert");
}

}  // namespace zorvik::handlers
