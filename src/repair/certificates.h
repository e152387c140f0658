#pragma once
// Certificates the database says should exist: RepairTLS hands the
// registry's state to the mail and FTP services; RepairSSL re-issues what
// the web server lacks (missing, expired, short of names now served) and
// lists alias certificates made redundant by the site's own.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acme/dns_client.h"
#include "agent/cert_endpoints.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "models/domains.h"
#include "models/sites.h"
#include "repair/registry.h"
#include "services/net/outbound.h"
#include "services/tls/tls_reconciler.h"

namespace zorvik::repair {

class RepairTLS final : public Repairer {
 public:
  explicit RepairTLS(std::shared_ptr<const services::TLSReconciler> reconciler);
  const std::string& Name() const override;
  // Never fails.
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  const std::shared_ptr<const services::TLSReconciler> reconciler_;
};

// A server's certificates by ToASCII of their domain.
using CertTable = std::map<std::string, agent::CertInfo>;

// What is wrong with the certificate of names.front() (the primary name)
// for all of names; empty when nothing is.
std::string CertProblem(const CertTable& certs, const std::vector<std::string>& names, Time now);

// The extra names that may enter a request: those whose first public IPv4
// address is one of the acceptable ones (or the primary name's, when none
// is known); all of them when neither is known.
std::vector<std::string> reachableSANs(const acme::Resolvers& resolvers, const std::string& primary,
                                       const std::vector<std::string>& wanted,
                                       const std::vector<std::string>& acceptable);

class RepairSSL final : public Repairer {
 public:
  RepairSSL(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
            std::shared_ptr<const services::Outbound> outbound);
  const std::string& Name() const override;
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  struct PassState;
  Status repairSite(PassState& p, const models::Site& site) const;
  void repairRedirectDomains(PassState& p) const;
  Status repairRedirectDomain(PassState& p, const agent::Client& web, const CertTable& certs,
                              const models::Domain& d) const;
  void detectRedundantAliasCerts(Report& report) const;
  // Nullptr when the listing failed; the server's one error is reported then.
  const CertTable* certsForServer(PassState& p, uint64_t server_id,
                                  const agent::Client& client) const;
  // The re-issue and what follows it: back-off cleared, registry row
  // refreshed.
  Status obtain(PassState& p, const agent::Client& client, const std::string& primary,
                const std::string& email, const std::vector<std::string>& aliases,
                std::optional<uint64_t> server_id) const;
  void reconfigure(const CallContext& ctx, const agent::Client& client, const models::Site& site,
                   std::string_view failure_line) const;
  std::string adminEmailForSite(const models::Site& site, const models::Domain* own) const;
  std::string adminEmailForDomain(const models::Domain& d) const;

  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
  const std::shared_ptr<const services::Outbound> outbound_;
};

}  // namespace zorvik::repair
