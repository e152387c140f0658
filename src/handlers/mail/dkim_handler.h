#pragma once
// The mail authentication records of a domain: DKIM keys on the domain's
// mail server with the SPF, DMARC and autoconfiguration records to publish,
// MTA-STS and TLS reporting. The DKIM routes answer failures with error and
// message only; the scoped routes use the usual envelope.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "handlers/common/mail_dns.h"
#include "models/domains.h"
#include "services/mail/mail_provisioning.h"
#include "services/services.h"

namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Client;
}

namespace zorvik::handlers {

// The report address in its published form ("mailto:" + address, or an
// https URL as given), or nullopt when it is not acceptable. Refused as
// well: an URL carrying blanks, quotes, ";" or ",", which would break the
// TXT record it goes into.
std::optional<std::string> normalizeRua(std::string_view rua);

// A DKIM selector is one or more DNS labels joined by dots, and the key
// record's owner name "<selector>._domainkey.<domain>." stays within a DNS
// name's length. It is also a file name on the mail server: no "/", no
// empty label, so no "..".
inline constexpr size_t kMaxDKIMNameLength = 253;
bool validDKIMSelector(std::string_view selector, std::string_view domain);

// An MTA-STS policy host: a host name, optionally "*." first, exactly as it
// goes into the policy file (no surrounding blanks).
bool validMTASTSHost(std::string_view mx);

// The published DMARC text with the collector among its report addresses:
// every other tag stays as the owner wrote it (p, sp, pct, other rua
// addresses, ruf ...); a missing rua tag is added after the others.
std::string dmarcWithCollector(std::string_view published, std::string_view collector);

class DKIMHandler {
 public:
  DKIMHandler(const services::Services& s, config::Getenv getenv);

  void AdminGetDKIMRecords(http::Context& c);
  void AdminGenerateDKIM(http::Context& c);
  void CustomerGetDKIMRecords(http::Context& c);
  void CustomerGenerateDKIM(http::Context& c);

  // The scoped routes; scope is "admin" or "customer".
  void getMTASTS(http::Context& c, std::string_view scope);
  void enableMTASTS(http::Context& c, std::string_view scope);
  void disableMTASTS(http::Context& c, std::string_view scope);
  void getDMARC(http::Context& c, std::string_view scope);
  void enableDMARC(http::Context& c, std::string_view scope);
  void disableDMARC(http::Context& c, std::string_view scope);
  void listDMARCReports(http::Context& c, std::string_view scope);
  void getTLSRPT(http::Context& c, std::string_view scope);
  void enableTLSRPT(http::Context& c, std::string_view scope);
  void disableTLSRPT(http::Context& c, std::string_view scope);

  // The domain the scope allows, or nullopt after answering.
  std::optional<models::Domain> resolveMTASTSDomain(http::Context& c, std::string_view scope);
  // The client of the domain's mail server, or nullptr after answering 500.
  std::shared_ptr<agent::Client> agentForDomainMail(http::Context& c, uint64_t domain_id);
  // ssl_default_email, else admin_email, each trimmed; empty when neither.
  // nullopt after answering a failed read (never an empty contact on a guess).
  std::optional<std::string> sslEmail(http::Context& c);
  // mail_hostname trimmed, one final dot dropped; empty when unset.
  // nullopt after answering a failed read.
  std::optional<std::string> mailHostForMX(http::Context& c);

  void applyDMARCDNS(const CallContext& ctx, std::string_view domain, std::string_view record);
  void applyMTASTSDNS(const CallContext& ctx, std::string_view domain, std::string_view policy_id,
                      std::string_view address);
  void applyTLSRPTDNS(const CallContext& ctx, std::string_view domain,
                      std::optional<std::string_view> rua);

 private:
  // 503 without an active mail gateway or standalone server; false then.
  bool requireAgentDKIM(http::Context& c);
  std::optional<models::Domain> resolveDKIMDomain(http::Context& c, bool customer);
  Result<uint64_t> customerOf(uint64_t user_id);
  // By id alone, or only among the customer's domains.
  Result<models::Domain> findDomain(uint64_t id, std::optional<uint64_t> customer_id);
  void getDKIMRecords(http::Context& c, const models::Domain& d);
  void generateDKIM(http::Context& c, const models::Domain& d);
  // The mail server of the domain with its layout, or nullopt after
  // answering 500 "Server nicht erreichbar".
  std::optional<services::MailTarget> mailTargetFor(http::Context& c, uint64_t domain_id);
  // The DMARC record the collection publishes: the one in the managed zone
  // with the collector added, else the monitoring record.
  std::string collectionRecordFor(const CallContext& ctx, std::string_view domain);
  std::vector<mailDNSRecord> autoconfigRecordsFor(const models::Domain& d,
                                                  std::string_view domain);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  services::Clock clock_;
  config::Getenv getenv_;
};

}  // namespace zorvik::handlers
