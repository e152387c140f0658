#pragma once
// Subdomains: a host name below one of the customer's domains that one of
// the customer's sites serves from a directory of its own. The row decides
// the outcome; directory, A record, vhost rebuild and certificate reissue
// follow on their own and only log.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

struct subdomainRequest {
  uint64_t domain_id = 0;
  uint64_t site_id = 0;
  std::string name;
  std::string php_version;
  std::string document_root;
};
BOOST_DESCRIBE_STRUCT(subdomainRequest, (), (domain_id, site_id, name, php_version, document_root))

struct SubdomainDocRoot {
  std::string absolute;  // what the row stores
  std::string relative;  // below the web space, what the agent creates
  bool ok = false;       // inside the web space
};

// The directory a subdomain serves: the requested one below the site's
// web space (absolute or climbing paths are taken as relative to it), or
// "subdomains/<name>" when none is asked for.
SubdomainDocRoot resolveSubdomainDocRoot(std::string_view linux_username, std::string_view name,
                                         std::string_view requested);

// The detached follow-ups; both only log. A new subdomain gets its
// directory on the site's server and its A record in the parent zone; a
// deleted one loses the A record (its files stay).
void applySubdomain(const CallContext& ctx, db::Pool& db, const agent::Resolver* resolver,
                    models::Subdomain sub, models::Site site);
void removeSubdomain(const CallContext& ctx, db::Pool& db, const agent::Resolver* resolver,
                     models::Subdomain sub);

class SubdomainHandler {
 public:
  explicit SubdomainHandler(std::shared_ptr<const services::Services> s);

  void AdminList(http::Context& c);
  void AdminCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerList(http::Context& c);
  void CustomerCreate(http::Context& c);
  void CustomerDelete(http::Context& c);

  // customer_id 0 lifts the ownership conditions (the administrator).
  void createSubdomain(http::Context& c, uint64_t customer_id, const subdomainRequest& req);

 private:
  void deleteSubdomain(http::Context& c, uint64_t customer_id);

  std::shared_ptr<const services::Services> hold_;  // keeps services_ alive as long as the handler
  const services::Services& services_ = *hold_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
};

}  // namespace zorvik::handlers
