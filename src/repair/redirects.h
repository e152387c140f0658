#pragma once
// Redirect vhosts of the domains with status "redirect", re-rendered from
// the database; also run on its own in the API process every 6 hours.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/resolver.h"
#include "db/pool.h"
#include "models/domains.h"
#include "repair/registry.h"
#include "services/net/outbound.h"
#include "worker/lifecycle.h"

namespace zorvik::repair {

// The "www" companion of a redirect domain without a site: kept when the
// name does not resolve, or when both give the same first IPv4 address.
std::vector<std::string> redirectWWWNames(const acme::Resolvers& resolvers,
                                          const models::Domain& domain);

class RepairNginxRedirects final : public Repairer {
 public:
  RepairNginxRedirects(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
                       std::shared_ptr<const services::Outbound> outbound);
  const std::string& Name() const override;
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
  const std::shared_ptr<const services::Outbound> outbound_;
};

inline constexpr std::string_view kRedirectRepairTask = "redirect-vhost repair";
inline constexpr std::chrono::hours kRedirectRepairPeriod{6};
inline constexpr std::chrono::seconds kRedirectRepairFirstDelay{20};

// Apply mode over its own repairer; the report is dropped, a failure logged.
std::unique_ptr<worker::Routine> RedirectRepairTask(
    std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
    std::shared_ptr<const services::Outbound> outbound);

}  // namespace zorvik::repair
