#pragma once
// Which PowerDNS HTTP API a DNS-01 (wildcard) certificate order goes
// through: the external API of the settings, or the one the DNS agent of
// the name's zone reports. The panel routes and the renewal worker share
// the rule and differ only in their wording.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Resolver;
}

namespace zorvik::services {

class Settings;

struct PDNSAccess {
  std::string api_url;
  std::string api_key;
  std::string zone_name;  // lower case with its trailing dot
};

// The failure texts of one caller. Pieces around a value are joined as
// they stand: no_zone_before + name + no_zone_after.
struct PDNSWording {
  std::string_view no_url;
  std::string_view no_key;
  std::string_view no_zone_before;
  std::string_view no_zone_after;
  std::string_view no_resolver;
  // server_before + id + server_after + error; empty before: no_agent.
  std::string_view server_before;
  std::string_view server_after;
  std::string_view no_agent;
  std::string_view agent_call;  // followed by the error
  // An empty URL or key from the DNS agent; empty: passed on as it is.
  std::string_view agent_empty;
};

inline constexpr PDNSWording kPanelPDNSWording{
    .no_url = "externe ACME-DNS konfiguriert, aber acme_pdns_api_url fehlt",
    .no_key = "externe ACME-DNS konfiguriert, aber acme_pdns_api_key fehlt",
    .no_zone_before = "keine DNS-Zone für '",
    .no_zone_after = "' gefunden — PowerDNS-Configuration nicht ermittelbar",
    .no_resolver = "kein Agent-Resolver verfügbar",
    .server_before = "DNS-Agent für Server ",
    .server_after = " nicht erreichbar: ",
    .no_agent = "kein DNS-Agent verfügbar",
    .agent_call = "PowerDNS-Configuration vom DNS-Agent nicht abrufbar: ",
    .agent_empty = "PowerDNS-API auf dem DNS-Agent nicht konfiguriert",
};

inline constexpr PDNSWording kRenewalPDNSWording{
    .no_url = "acme_pdns_api_url not configured",
    .no_key = "acme_pdns_api_key not configured",
    .no_zone_before = "no DNS zone for ",
    .no_zone_after = "",
    .no_resolver = "no DNS agent available",
    .server_before = "",
    .server_after = "",
    .no_agent = "no DNS agent available",
    .agent_call = "get PowerDNS config: ",
    .agent_empty = "",
};

// The zone of a name: the longest dns_zones row equal to the name or a
// parent of it (compared in ASCII, lower case, without the final dot),
// else the last two labels. Always with the trailing dot.
std::string extractZoneName(db::Executor& db, std::string_view name);

// acme_dns_mode exactly "external": URL and key (opened, it is stored
// sealed) of the settings. Otherwise the zone row must exist, and the DNS
// agent of its server, else of the role "dns", else the default agent is
// asked (under ctx) for its PowerDNS settings.
Result<PDNSAccess> resolvePDNSConfig(const CallContext& ctx, db::Executor& db, Settings& settings,
                                     const crypto::Key& key, const agent::Resolver* resolver,
                                     std::string_view name, const PDNSWording& wording);

}  // namespace zorvik::services
