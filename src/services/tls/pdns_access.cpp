/*
 * Settles which PowerDNS HTTP API and which zone a DNS-01 order for a name uses. The name is
 * brought to ASCII and matched against the dns_zones rows. In external mode the credentials come
 * from the settings and a missing row is tolerated; otherwise the row is required and its server
 * decides which agent is asked. Failures are returned in the caller's wording, so one sequence of
 * steps serves callers with different texts.
 */
#include "services/tls/pdns_access.h"

#include "agent/dns_endpoints.h"
#include "agent/resolver.h"
#include "db/conn.h"
#include "dnsname/dnsname.h"
#include "services/settings/credentials.h"
#include "services/settings/settings.h"

namespace zorvik::services {

namespace {

// Stored zone names are meant to be lower case with the final dot; adopted
// rows are not always, so both sides are compared without it.
constexpr db::Sql kLongestZone{
    "SELECT z, server_id FROM (SELECT rtrim(lower(zone_name), '.') AS z, "
    "COALESCE(server_id, 0) AS server_id, id FROM dns_zones) zones "
    "WHERE z <> '' AND ($1 = z OR right($1, length(z) + 1) = '.' || z) "
    "ORDER BY length(z) DESC, id LIMIT 1"};

struct ZoneRow {
  std::string zone_name;
  uint64_t server_id = 0;
};

// A failed read counts as no zone, as a missing one does.
std::optional<ZoneRow> longestZone(db::Executor& db, const std::string& ascii) {
  // With zones example.com and shop.example.com, the name a.shop.example.com matches both and the
  // longer one wins. The dot in the comparison keeps myexample.com from matching example.com, and
  // equal lengths go to the lowest id.
  auto rows = db.exec(kLongestZone, {ascii});
  if (!rows || rows->empty()) return std::nullopt;
  return ZoneRow{rows->get<std::string>(0, 0) + ".", rows->get<uint64_t>(0, 1)};
}

std::string lastTwoLabels(const std::string& ascii) {
  const auto last = ascii.rfind('.');
  if (last == std::string::npos) return ascii + ".";
  // For a.b.example.com this finds the dot ahead of example, so the result is "example.com."; a
  // name with fewer than two dots is kept whole.
  const auto before = ascii.rfind('.', last == 0 ? 0 : last - 1);
  if (last == 0 || before == std::string::npos) return ascii + ".";
  return ascii.substr(before + 1) + ".";
}

std::unexpected<Error> failWith(std::string_view text) { return fail(std::string(text)); }

}  // namespace

std::string extractZoneName(db::Executor& db, std::string_view name) {
  const std::string ascii = dnsname::ToASCII(name);
  if (auto zone = longestZone(db, ascii)) return zone->zone_name;
  return lastTwoLabels(ascii);
}

Result<PDNSAccess> resolvePDNSConfig(const CallContext& ctx, db::Executor& db, Settings& settings,
                                     const crypto::Key& key, const agent::Resolver* resolver,
                                     std::string_view name, const PDNSWording& wording) {
  const std::string ascii = dnsname::ToASCII(name);
  if (settings.loadPanelSetting("acme_dns_mode") == "external") {
    PDNSAccess out{.api_url = settings.loadPanelSetting("acme_pdns_api_url")};
    if (out.api_url.empty()) return failWith(wording.no_url);
    out.api_key = loadPanelCredential(settings, key, "acme_pdns_api_key");
    if (out.api_key.empty()) return failWith(wording.no_key);
    // No zone row is needed here, since the last two labels stand in for one; the agent path below
    // fails instead.
    out.zone_name = extractZoneName(db, ascii);
    return out;
  }
  auto zone = longestZone(db, ascii);
  if (!zone)
    return fail(std::string(wording.no_zone_before) + std::string(name) +
                std::string(wording.no_zone_after));
  if (!resolver) return failWith(wording.no_resolver);
  std::shared_ptr<agent::Client> client;
  if (zone->server_id != 0) {
    // A zone bound to a server is served by that agent alone: if it cannot be had, neither the
    // "dns" role nor the default agent is tried.
    auto c = resolver->ForServer(zone->server_id);
    if (!c) {
      if (wording.server_before.empty()) return failWith(wording.no_agent);
      return fail(std::string(wording.server_before) + std::to_string(zone->server_id) +
                  std::string(wording.server_after) + c.error().message());
    }
    client = *c;
  } else if (auto c = resolver->ForRole("dns"); c && *c) {
    client = *c;
  } else {
    client = resolver->DefaultClient();
  }
  if (!client) return failWith(wording.no_agent);
  auto cfg = agent::GetPDNSConfig(*client, ctx);
  if (!cfg) return fail(std::string(wording.agent_call) + cfg.error().message());
  // With an empty agent_empty, as in kRenewalPDNSWording, a blank URL or key is returned as a
  // success.
  if (!wording.agent_empty.empty() && (cfg->api_url.empty() || cfg->api_key.empty()))
    return failWith(wording.agent_empty);
  return PDNSAccess{.api_url = std::move(cfg->api_url),
                    .api_key = std::move(cfg->api_key),
                    .zone_name = std::move(zone->zone_name)};
}

}  // namespace zorvik::services
