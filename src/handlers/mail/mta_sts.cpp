// MTA-STS of a domain: the agent of the domain's mail server publishes the
// policy on "mta-sts." + domain; the panel announces it in the zone.

#include <boost/describe.hpp>
#include <chrono>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/domains/dns_records.h"
#include "handlers/mail/dkim_handler.h"
#include "handlers/mail/policy_rows.h"
#include "http/context.h"
#include "json/json.h"
#include "models/mail.h"
#include "models/rules.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// Stands in twice: getMTASTS shows it for a domain that was never enabled, and enableMTASTS stores
// it for a request that does not ask for "enforce". Both must use the same value, or the view
// would promise another default than the one enabling applies.
constexpr std::string_view kDefaultMode = "testing";
// In seconds: 7 days of 86400 seconds each.
constexpr int64_t kDefaultMaxAge = 604800;

constexpr Answer kNoMX{422, "no_mx", "Kein Mail-Hostname konfiguriert — MX für die Policy fehlt"};
constexpr Answer kInvalidMX{422, "invalid_mx",
                            "MX-Einträge müssen Hostnamen sein (optional mit führendem *.)"};
constexpr std::string_view kAgentFailed =
    "MTA-STS konnte nicht aktiviert werden (Cert/DNS für mta-sts.<domain> nötig)";

struct mtaStsEnableRequest {
  std::string mode;
  // 0 stands for "not given"; enableMTASTS replaces anything below 1.
  int64_t max_age = 0;
  // Empty means the panel's configured mail hostname is used as the only entry.
  std::vector<std::string> mx;
};
BOOST_DESCRIBE_STRUCT(mtaStsEnableRequest, (), (mode, max_age, mx))

struct mtaStsView {
  bool enabled = false;
  std::string mode;
  int64_t max_age = 0;
  std::vector<std::string> mx;
  std::string host;
  std::vector<mailDNSRecord> dns_records;
};
BOOST_DESCRIBE_STRUCT(mtaStsView, (), (enabled, mode, max_age, mx, host, dns_records))

// The A record of the policy host (only with an address), then the TXT
// record with the policy id.
std::vector<mailDNSRecord> announcementRecords(std::string_view domain, std::string_view policy_id,
                                               std::string_view address) {
  std::vector<mailDNSRecord> out;
  // Without an address the TXT record is listed alone, since an A record cannot have an empty
  // value.
  if (!address.empty())
    out.push_back({"A", "mta-sts." + std::string(domain) + ".", std::string(address)});
  out.push_back({"TXT", "_mta-sts." + std::string(domain) + ".",
                 "v=STSv1; id=" + std::string(policy_id)});
  return out;
}

// Reverses the join that enableMTASTS stores in the mx column. "a,b" gives two entries, "a,,b"
// three with an empty one in the middle; nothing is trimmed.
std::vector<std::string> splitAtComma(std::string_view list) {
  std::vector<std::string> out;
  // The loop below would turn an empty string into one empty entry, and getMTASTS would then no
  // longer see an empty list and fall back to the mail hostname.
  if (list.empty()) return out;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    // On the last entry comma is npos, so the length is far larger than what is left and substr
    // cuts it to the end. For "mx1,mx2" the calls are substr(0, 3) and then substr(4, huge).
    out.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

// Writes to the zone the same names and values that announcementRecords shows to the user, except
// that the TXT value is quoted here. Change both together, or the answer and the zone drift apart.
// Nothing is returned, so the caller carries on whether or not the patch worked.
void DKIMHandler::applyMTASTSDNS(const CallContext& ctx, std::string_view domain,
                                 std::string_view policy_id, std::string_view address) {
  std::vector<agent::DNSRRset> sets;
  sets.push_back(mailRRset("_mta-sts." + std::string(domain) + ".", "TXT",
                           {quoteTXTContent("v=STSv1; id=" + std::string(policy_id))}));
  if (!address.empty())
    sets.push_back(mailRRset("mta-sts." + std::string(domain) + ".", "A", {std::string(address)}));
  patchMailRecords(ctx, *db_, *resolver_, domain, std::move(sets),
                   "mta-sts: DNS auto-patch failed");
}

void DKIMHandler::getMTASTS(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  const std::string domain = withoutDot(d->name);
  // A domain without a row is no failure here: policyOf hands back a zero value, which the steps
  // below fill with defaults. Only a failed read ends the request.
  const auto found_row = found(c, policyOf<models::MTASTSPolicy>(*db_, d->id), {.log = "failed to read the MTA-STS policy"},
                              {{"domain_id", d->id}});
  if (!found_row) return;
  const auto& row = *found_row;
  mtaStsView out{.enabled = row.enabled,
                 .mode = row.mode,
                 .max_age = row.max_age,
                 .mx = splitAtComma(row.mx),
                 .host = "mta-sts." + domain};
  // An empty id marks a domain that was never enabled, because enableMTASTS stores an id each
  // time. A policy that was switched off keeps its id, so its own mode and max_age are shown
  // instead of the defaults.
  if (row.policy_id.empty()) {
    out.mode = kDefaultMode;
    out.max_age = kDefaultMaxAge;
  }
  if (out.mx.empty()) {
    // An empty hostname is accepted when reading and leaves the list empty; enableMTASTS refuses
    // the same state with kNoMX.
    auto host = mailHostForMX(c);
    if (!host) return;
    if (!host->empty()) out.mx.push_back(std::move(*host));
  }
  // The address is looked up at each read and not taken from the row, so the A record shown
  // follows the domain's present serving IP.
  out.dns_records =
      announcementRecords(domain, row.policy_id, models::ResolveServingIPForDomain(*db_, &*d));
  c.ok(out);
}

// Checks all input first, then has the agent publish, then patches the zone, and stores the row
// last. Each early return therefore leaves the later stages untouched.
void DKIMHandler::enableMTASTS(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  // A missing or malformed body takes every default.
  mtaStsEnableRequest in;
  if (!bindInto(c, in, {.defaults = true})) return;
  // Only the exact text "enforce" counts; "none", "Enforce" or an empty mode all end up as
  // "testing".
  const std::string mode = in.mode == "enforce" ? "enforce" : std::string(kDefaultMode);
  // 0 and negative values become 604800, while 3600 stays 3600.
  const int64_t max_age = in.max_age < 1 ? kDefaultMaxAge : in.max_age;
  std::vector<std::string> mx = std::move(in.mx);
  if (mx.empty()) {
    auto host = mailHostForMX(c);
    if (!host) return;
    if (!host->empty()) mx.push_back(std::move(*host));
  }
  // Reached with an empty list only if the request named no host and none is configured either.
  if (mx.empty()) return answer(c, kNoMX);
  // Each entry becomes a line of the published policy file.
  for (const auto& host : mx)
    if (!validMTASTSHost(host)) return answer(c, kInvalidMX);

  auto email = sslEmail(c);
  if (!email) return;
  auto agent = agentForDomainMail(c, d->id);
  if (!agent) return;
  const std::string domain = withoutDot(d->name);
  // The same limited context serves the agent call and the zone patch that follows it.
  const CallContext ctx = c.call_context().limited(180s);
  // Has to succeed before the id is announced: a sender that sees the TXT record goes on to fetch
  // the policy from the mta-sts host. On failure neither the zone nor the row has been changed.
  auto st = agent::EnableMTASTS(
      *agent, ctx,
      {.domain = domain, .email = *email, .mode = mode, .mx = mx, .max_age = max_age});
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "MTA-STS enable failed on the agent",
                         .internal = {502, shown(st.error()), kAgentFailed}},
                        {{"domain", domain}});

  // Senders compare this id with the one they cached and fetch the policy again when it differs,
  // so a later enabling needs a new value. At unix second 1700000000 the TXT record reads
  // "v=STSv1; id=1700000000".
  const std::string policy_id = std::to_string(clock_.now().unix_seconds());
  // Looked up once for both the zone patch and the answer, so the two cannot name different
  // addresses.
  const std::string address = models::ResolveServingIPForDomain(*db_, &*d);
  applyMTASTSDNS(ctx, domain, policy_id, address);

  models::MTASTSPolicy row{.domain_id = d->id,
                           .enabled = true,
                           .mode = mode,
                           .max_age = max_age,
                           .mx = text::join(mx, ","),
                           .policy_id = policy_id};
  using P = models::MTASTSPolicy;
  // The policy is live on the mail server; the answer says what was published.
  storePolicy(*db_, row,
              {&P::enabled, &P::mode, &P::max_age, &P::mx, &P::policy_id, &P::updated_at},
              "mta-sts: storing the policy failed", domain);
  // mx is moved only here, after the agent call and the stored row have used it.
  c.respond(200,
            mtaStsView{.enabled = true,
                       .mode = mode,
                       .max_age = max_age,
                       .mx = std::move(mx),
                       .host = "mta-sts." + domain,
                       .dns_records = announcementRecords(domain, policy_id, address)},
            "MTA-STS aktiviert");
}

// Switches the policy off on the agent and in the row. It makes no zone patch of its own, unlike
// enableMTASTS.
void DKIMHandler::disableMTASTS(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  auto agent = agentForDomainMail(c, d->id);
  if (!agent) return;
  // The mail server may have lost the policy already; the switch goes off.
  best_effort(c, agent::DisableMTASTS(*agent, c.call_context().limited(30s), withoutDot(d->name)),
              "disableMTASTS: agent::DisableMTASTS failed");
  // Runs whatever became of the agent call. Only the flag changes; mode, max_age, mx and policy id
  // stay in the row, and getMTASTS goes on showing them with enabled = false.
  disablePolicy<models::MTASTSPolicy>(*db_, d->id, "mta-sts: storing the switch failed");
  c.respond(200, json::Raw{"null"}, "MTA-STS deaktiviert");
}

}  // namespace zorvik::handlers
