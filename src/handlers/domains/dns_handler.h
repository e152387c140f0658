#pragma once
// DNS zones and their records on the DNS server's agent (PowerDNS behind
// it): the zone lists with the adoption of zones that exist only there,
// creation and deletion (agent first, database second), reading a zone and
// patching its record sets. Built once and shared by the domain handler.
//
// Failure answers carry only "error" and "message".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns_endpoints.h"
#include "handlers/domains/dns_records.h"
#include "models/domains.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

class DNSHandler {
 public:
  explicit DNSHandler(const services::Services& s);

  void AdminList(http::Context& c);
  void AdminCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);
  void CustomerCreate(http::Context& c);
  void CustomerDelete(http::Context& c);
  void AdminGetZone(http::Context& c);
  void AdminPatchRecords(http::Context& c);
  void CustomerGetZone(http::Context& c);
  void CustomerPatchRecords(http::Context& c);

  // --- shared with the other DNS routes ------------------------------------
  // The DNS server's agent; nullptr after answering 503. Every DNS route
  // asks first, before the login or the body are looked at.
  std::shared_ptr<agent::Client> requireAgentDNS(http::Context& c) const;
  // The row the path's :id names (400, 404 answered).
  std::optional<models::DNSZone> resolveZone(http::Context& c) const;
  // resolveZone, then the caller's customer row and DNS permission, then
  // ownership (401, 403, 404, 500 answered).
  std::optional<models::DNSZone> resolveOwnedZone(http::Context& c) const;
  // The customer row of the user that passes the gate for perm_manage_dns.
  std::optional<uint64_t> resolveDNSCustomerID(http::Context& c, uint64_t user_id) const;

  dnsConfig loadDNSConfig() const;
  std::vector<agent::DNSRRset> buildSOANSRRsets(std::string_view zone_name,
                                                const models::DNSZone* zone,
                                                const dnsConfig& cfg) const;

  // Zone name as the agent lists it -> SOA serial; empty when the agent
  // does not answer.
  std::map<std::string, uint32_t> fetchSerials(const agent::Client* dns) const;
  // Adds a row for every zone the DNS server has and the panel lacks, owned
  // by the customer of the domain of exactly that name.
  void syncZonesFromPowerDNS(const agent::Client* dns) const;

 private:
  struct createInput {
    uint64_t owner = 0;
    std::string zone_name;
    std::string kind;
    std::vector<std::string> masters;
    bool customer = false;  // the owner asked: the name must be one of its domains
  };
  using ZoneAction = void (DNSHandler::*)(http::Context&, const agent::Client&,
                                         const models::DNSZone&) const;
  // requireAgentDNS, the zone of the path (owned: the caller's), then act.
  void onZone(http::Context& c, bool owned, ZoneAction act) const;
  void createZone(http::Context& c, const agent::Client& dns, createInput in) const;
  void deleteZone(http::Context& c, const agent::Client& dns, const models::DNSZone& zone) const;
  void getZoneRecords(http::Context& c, const agent::Client& dns,
                      const models::DNSZone& zone) const;
  void patchRecords(http::Context& c, const agent::Client& dns,
                    const models::DNSZone& zone) const;
  // Claims' user id; 0 after answering 401.
  uint64_t callerUserID(http::Context& c) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  services::Clock clock_;
};

// The agent reports the zone as missing: HTTP 404, or "Not Found" in the
// answer of another failing status. A transport failure never is.
bool zoneMissingOnAgent(const Error& e);

}  // namespace zorvik::handlers
