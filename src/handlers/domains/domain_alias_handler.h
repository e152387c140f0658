#pragma once
// Alias domains: further names under which a domain's web space answers.
// An alias is a domain_aliases row plus a shadow domains row (is_alias)
// that reserves the name and carries the site link; its zone, A records,
// vhost entry and certificate follow after the answer.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/call_context.h"
#include "models/domains.h"
#include "models/sites.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers {

class DomainAliasHandler : public std::enable_shared_from_this<DomainAliasHandler> {
 public:
  explicit DomainAliasHandler(std::shared_ptr<const services::Services> s);

  void AdminList(http::Context& c);
  void AdminCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerList(http::Context& c);
  void CustomerCreate(http::Context& c);
  void CustomerDelete(http::Context& c);

  // The alias's zone with A records for its name and "www." form, then the
  // site's vhost rebuild and certificate reissue on the site queue. Only
  // logs; a zone of another customer is left alone.
  void applyAlias(const CallContext& ctx, models::DomainAlias alias, models::Site site) const;
  // The alias's zone on the DNS server and its row, when the alias's
  // customer owns that row. Only logs.
  void removeAlias(const CallContext& ctx, models::DomainAlias alias) const;

 private:
  void create(http::Context& c, bool customer_route);
  void remove(http::Context& c, bool customer_route);

  std::shared_ptr<const services::Services> hold_;  // keeps services_ alive as long as the handler
  const services::Services& services_ = *hold_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
