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
#include "crypto/crypto.h"
#include "models/domains.h"
#include "services/dns/public_dns.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Lifecycle;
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

  // Templates.
  void AdminListTemplates(http::Context& c);
  void AdminCreateTemplate(http::Context& c);
  void AdminGetTemplate(http::Context& c);
  void AdminUpdateTemplate(http::Context& c);
  void AdminDeleteTemplate(http::Context& c);
  void AdminSetTemplateRecords(http::Context& c);

  // Bootstrap runs.
  void AdminBootstrap(http::Context& c);
  void AdminBootstrapAll(http::Context& c);
  void AdminCreateMissingZones(http::Context& c);

  // DNSSEC and hidden primary.
  void AdminGetDNSSEC(http::Context& c);
  void AdminSetDNSSEC(http::Context& c);
  void CustomerGetDNSSEC(http::Context& c);
  void CustomerSetDNSSEC(http::Context& c);
  void AdminGetZoneHiddenPrimary(http::Context& c);
  void AdminSetZoneHiddenPrimary(http::Context& c);
  void CustomerGetZoneHiddenPrimary(http::Context& c);
  void CustomerSetZoneHiddenPrimary(http::Context& c);

  // Cloudflare mirror.
  void AdminSetCloudflare(http::Context& c);
  void AdminSyncCloudflare(http::Context& c);
  // Where the Cloudflare API is and the key that opens the stored token.
  void set_cloudflare(services::OutboundEndpoint api, crypto::Key key);
  // The Cloudflare API token in clear; empty when not configured.
  std::string loadCFToken() const;
  // The mirror run after a record patch, as a job of its own (30 s); only
  // logs.
  void syncToCloudflare(const std::string& zone_name, const std::string& cf_zone_id,
                        const std::string& token) const;

  // The zone of a new domain, filled from the default template, the mail
  // autoconfiguration and the fallback address. Nothing happens when the
  // zone is recorded already or dns_auto_create_zones is "false".
  Status AutoCreateZoneForDomain(const CallContext& ctx, uint64_t customer_id,
                                 uint64_t subscription_id, std::string_view domain);
  // Template, autoconfiguration and SOA/NS written again into an existing
  // zone; only the SOA/NS patch can fail it.
  Status ReapplyZoneTemplate(const CallContext& ctx, std::string_view name);
  // The first active shared address open for hosting, else any such
  // address; "" when there is none.
  std::string resolvePrimaryIP() const;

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
  // The same for zones already listed.
  void adoptZones(const std::vector<agent::DNSZone>& zones) const;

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
  // Agent first, then SOA/NS (a failure only logged as soa_log), then the
  // row; the agent's zone goes again when the row cannot be stored.
  struct Provisioned {
    enum class Failed { kNone, kAgent, kPersist } failed = Failed::kNone;
    Error error;
    models::DNSZone row;
  };
  Provisioned provisionZone(const agent::Client& dns, const CallContext& ctx, models::DNSZone row,
                            const std::vector<std::string>& masters,
                            std::string_view soa_log) const;
  // Whether a row holds the name, with or without its trailing dot.
  bool zoneRecorded(std::string_view canonical) const;
  // Result<bool>: whether a zone was made.
  Result<bool> autoCreateZone(const CallContext& ctx, uint64_t customer_id,
                              uint64_t subscription_id, std::string_view domain);
  // Template records and the autoconfig records of zone for domain at ip.
  void fillZone(const agent::Client& dns, const CallContext& ctx, std::string_view zone,
                std::string_view domain, std::string_view ip, const dnsConfig& cfg,
                bool warn_without_template) const;
  std::optional<models::DNSTemplate> defaultTemplate(std::string* error) const;
  // The address of a domain row of exactly that name, else resolvePrimaryIP.
  std::string zoneAddress(std::string_view domain) const;
  std::optional<models::DNSTemplate> resolveTemplate(http::Context& c) const;
  void answerTemplate(http::Context& c, uint64_t id, bool with_records) const;
  void getDNSSEC(http::Context& c, const agent::Client& dns, const models::DNSZone& zone) const;
  void setDNSSEC(http::Context& c, const agent::Client& dns, const models::DNSZone& zone) const;
  void setHiddenPrimary(http::Context& c, const models::DNSZone& zone) const;
  void deleteZone(http::Context& c, const agent::Client& dns, const models::DNSZone& zone) const;
  void getZoneRecords(http::Context& c, const agent::Client& dns,
                      const models::DNSZone& zone) const;
  void patchRecords(http::Context& c, const agent::Client& dns, const models::DNSZone& zone) const;
  // Claims' user id; 0 after answering 401.
  uint64_t callerUserID(http::Context& c) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  services::Clock clock_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  services::OutboundEndpoint cloudflare_;
  crypto::Key key_;
};

// The agent reports the zone as missing: HTTP 404, or "Not Found" in the
// answer of another failing status. A transport failure never is.
bool zoneMissingOnAgent(const Error& e);

}  // namespace zorvik::handlers
