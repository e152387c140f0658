// DNSSEC (passed through to the DNS server) and the hidden-primary settings
// of a zone (stored on the row, then written as SOA/NS and transfer
// settings).

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/domains/dns_handler.h"
#include "handlers/domains/plain_answers.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {
// These three fixed answers are used by setHiddenPrimary alone: the two 400s for bad SOA names,
// the 500 as the internal answer when saving the row fails.
constexpr Answer kSoaPrimaryIsNot{400, "soa_primary is not a valid hostname", "Bad Request"};
constexpr Answer kSoaHostmasterIsNot{400, "soa_hostmaster is not a valid hostname", "Bad Request"};
constexpr Answer kFailedToPersistZone{500, "failed to persist zone settings",
                                      "Internal Server Error"};

// Body of the two DNSSEC set routes; setDNSSEC hands the flag to the DNS server and stores nothing
// on the zone row.
struct setDNSSECBody {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(setDNSSECBody, (), (enabled))

struct zoneHiddenPrimaryRequest {
  std::vector<std::string> custom_ns;
  std::string soa_primary;
  std::string soa_hostmaster;
  bool transfer_enabled = false;
  std::vector<std::string> allow_axfr;
  std::vector<std::string> also_notify;
};
// Boost.Describe exposes just the members named here, so a field added to the struct stays
// invisible to reflection until it is listed too.
BOOST_DESCRIBE_STRUCT(zoneHiddenPrimaryRequest, (),
                      (custom_ns, soa_primary, soa_hostmaster, transfer_enabled, allow_axfr,
                       also_notify))

// The saved settings read back in the request's own form.
using zoneHiddenPrimaryView = zoneHiddenPrimaryRequest;

// Turns the comma-separated columns back into lists, the reverse of the joins in setHiddenPrimary.
// A custom_ns column of "ns1.example.com,ns2.example.com" comes back as two entries. Both the get
// routes and the successful set answer go through here, so they share one shape.
zoneHiddenPrimaryView viewOf(const models::DNSZone& z) {
  return {.custom_ns = splitCommaList(z.custom_ns),
          .soa_primary = z.soa_primary,
          .soa_hostmaster = z.soa_hostmaster,
          .transfer_enabled = z.transfer_enabled,
          .allow_axfr = splitCommaList(z.allow_axfr),
          .also_notify = splitCommaList(z.also_notify)};
}

}  // namespace

// --- DNSSEC --------------------------------------------------------------------

void DNSHandler::getDNSSEC(http::Context& c, const agent::Client& dns,
                           const models::DNSZone& zone) const {
  // The server is asked under the name with its final dot, while the log field keeps the name as
  // stored on the row.
  auto st = agent::DNSGetDNSSEC(dns, c.call_context(), withDot(zone.zone_name));
  // An agent error that counts as internal is answered with 502 rather than 500, since the failing
  // side is the DNS server and not this process.
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "dns get dnssec failed",
                         .internal = {502, shown(st.error()), "DNSSEC status query failed"},
                         .envelope = Envelope::kPlain},
                        {{"zone", zone.zone_name}});
  c.ok(*st);
}

// Reads the flag, passes it to the DNS server and answers with a bare JSON null. onZone supplies
// the client and the zone, so no lookup or ownership check is repeated here.
void DNSHandler::setDNSSEC(http::Context& c, const agent::Client& dns,
                           const models::DNSZone& zone) const {
  auto in = bodyAs<setDNSSECBody>(c, kPlainBody);
  if (!in) return;
  if (auto st = agent::DNSSetDNSSEC(dns, c.call_context(), withDot(zone.zone_name), in->enabled);
      !st)
    return answer_error(c, st.error(),
                        {.log = "dns set dnssec failed",
                         .internal = {502, shown(st.error()), "DNSSEC operation failed"},
                         .envelope = Envelope::kPlain},
                        {{"zone", zone.zone_name}, {"enabled", in->enabled}});
  // json::Raw puts the literal text null into the answer, because there is no state to return
  // after a successful change.
  c.respond(200, json::Raw{"null"}, "OK");
}

// The four routes differ in two things: the bool, false for the administrator and true for the
// customer, and the member function that onZone is to call with the resolved client and zone.
void DNSHandler::AdminGetDNSSEC(http::Context& c) { onZone(c, false, &DNSHandler::getDNSSEC); }
void DNSHandler::CustomerGetDNSSEC(http::Context& c) { onZone(c, true, &DNSHandler::getDNSSEC); }
void DNSHandler::AdminSetDNSSEC(http::Context& c) { onZone(c, false, &DNSHandler::setDNSSEC); }
void DNSHandler::CustomerSetDNSSEC(http::Context& c) { onZone(c, true, &DNSHandler::setDNSSEC); }

// --- hidden primary ------------------------------------------------------------

void DNSHandler::AdminGetZoneHiddenPrimary(http::Context& c) {
  // An empty result ends the request without a further answer here, so resolveZone must have
  // written one itself.
  if (auto zone = resolveZone(c)) c.ok(viewOf(*zone));
}

void DNSHandler::CustomerGetZoneHiddenPrimary(http::Context& c) {
  // Customers go through resolveOwnedZone instead of resolveZone; swapping the two would drop the
  // ownership restriction from this route.
  if (auto zone = resolveOwnedZone(c)) c.ok(viewOf(*zone));
}

void DNSHandler::AdminSetZoneHiddenPrimary(http::Context& c) {
  if (auto zone = resolveZone(c)) setHiddenPrimary(c, *zone);
}

void DNSHandler::CustomerSetZoneHiddenPrimary(http::Context& c) {
  if (auto zone = resolveOwnedZone(c)) setHiddenPrimary(c, *zone);
}

// Validates the whole request first, then saves the row, then patches SOA/NS, then applies the
// transfer settings and finally records the zone kind. The caller must already have resolved the
// zone within the right scope, because nothing here checks who owns it.
void DNSHandler::setHiddenPrimary(http::Context& c, const models::DNSZone& found) const {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  auto in = bodyAs<zoneHiddenPrimaryRequest>(c, kPlainBody);
  if (!in) return;
  // Each cleaned list is kept beside its request field name so that one loop can report errors.
  // The order matters twice: the first failing entry is the one answered, and the references below
  // pick the lists by index.
  const std::pair<std::string_view, Result<std::vector<std::string>>> lists[] = {
      {"allow_axfr", cleanIPOrCIDRList(in->allow_axfr)},
      {"also_notify", cleanIPList(in->also_notify)},
      {"custom_ns", cleanHostList(in->custom_ns)},
  };
  for (const auto& [name, list] : lists) {
    // The field name goes in front of the cleaner's message, as in "also_notify: ..." for a bad
    // notify address. This must run before the results are dereferenced below.
    if (!list)
      return answer(c, {400, std::string(name) + ": " + list.error().message(), "Bad Request"},
                    Envelope::kPlain);
  }
  // These references point into the lists array, which therefore has to outlive every use,
  // including the transfer call near the end.
  const std::vector<std::string>& axfr = *lists[0].second;
  const std::vector<std::string>& notify = *lists[1].second;
  const std::vector<std::string>& ns = *lists[2].second;
  // Blanks are trimmed before the check, so "  ns1.example.com " is stored as "ns1.example.com". A
  // value of blanks alone becomes empty, skips the hostname check and is saved as an empty
  // setting.
  const std::string primary(text::trim_space(in->soa_primary));
  const std::string hostmaster(text::trim_space(in->soa_hostmaster));
  if (!primary.empty() && !isDNSHostname(primary))
    return answer(c, kSoaPrimaryIsNot, Envelope::kPlain);
  if (!hostmaster.empty() && !isDNSHostname(hostmaster))
    return answer(c, kSoaHostmasterIsNot, Envelope::kPlain);
  // The test uses the cleaned list rather than the raw input. With transfers off an empty list is
  // accepted.
  if (in->transfer_enabled && axfr.empty())
    return answer(
        c, {422, "transfer enabled requires at least one AXFR secondary", "Unprocessable Entity"},
        Envelope::kPlain);

  // The resolved zone is const, so the new values go into a copy. That copy then feeds the update,
  // the SOA/NS sets, the transfer call and the answer.
  models::DNSZone zone = found;
  // The joined form is what viewOf splits again, so the separator here must stay a comma.
  zone.custom_ns = text::join(ns, ",");
  zone.allow_axfr = text::join(axfr, ",");
  zone.also_notify = text::join(notify, ",");
  zone.soa_primary = primary;
  zone.soa_hostmaster = hostmaster;
  zone.transfer_enabled = in->transfer_enabled;
  auto saved =
      db::update_id<models::DNSZone>(*db_, zone.id,
                                     {{&models::DNSZone::custom_ns, zone.custom_ns},
                                      {&models::DNSZone::allow_axfr, zone.allow_axfr},
                                      {&models::DNSZone::also_notify, zone.also_notify},
                                      {&models::DNSZone::soa_primary, zone.soa_primary},
                                      {&models::DNSZone::soa_hostmaster, zone.soa_hostmaster},
                                      {&models::DNSZone::transfer_enabled, zone.transfer_enabled}});
  if (!saved)
    return answer_error(c, saved.error(),
                        {.log = "hidden-primary: zone update failed",
                         .internal = kFailedToPersistZone,
                         .envelope = Envelope::kPlain},
                        {{"zone", zone.zone_name}});

  const CallContext& ctx = c.call_context();
  // Adopted rows lack the final dot, which record-set names must carry.
  const std::string name = withDot(zone.zone_name);
  // Built from the updated copy, so the sets reflect the settings just saved. An empty result
  // means there is nothing to patch; a failed patch is logged and the transfer settings are still
  // applied.
  auto sets = buildSOANSRRsets(name, &zone, loadDNSConfig());
  if (!sets.empty()) {
    if (auto st = agent::DNSPatchRecords(*dns, ctx, name, {.rrsets = std::move(sets)}); !st)
      log::warn("hidden-primary: SOA/NS apply failed",
                {{"zone", zone.zone_name}, {"error", st.error()}});
  }
  if (auto st = agent::DNSSetZoneTransfer(
          *dns, ctx, zone.zone_name,
          {.enabled = zone.transfer_enabled, .allow_axfr = axfr, .also_notify = notify});
      !st)
    return answer_error(
        c, st.error(),
        {.log = "hidden-primary: transfer apply failed",
         .internal = {502, "PowerDNS transfer config failed: " + shown(st.error()),
                      "Bad Gateway"},
         .envelope = Envelope::kPlain},
        {{"zone", zone.zone_name}});
  // The kind follows the transfer flag: true gives "Master", false gives "Native". It is written
  // only after the DNS server has accepted the transfer settings, which is why it is not part of
  // the first update.
  zone.kind = zone.transfer_enabled ? "Master" : "Native";
  best_effort(c,
              db::update_id<models::DNSZone>(*db_, zone.id, {{&models::DNSZone::kind, zone.kind}}),
              "setHiddenPrimary: update_id DNSZone failed");
  // Answers from the copy in memory, without reading the row again.
  c.ok(viewOf(zone));
}

}  // namespace zorvik::handlers
