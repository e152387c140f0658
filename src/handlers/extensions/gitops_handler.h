#pragma once
// One command line in a site's web space, run by the site's agent as the
// site's Linux user: for administrators, for customers whose package allows
// git deployment, and for the git-deploy extension itself, which proves
// itself with its service token: the one its running process was given,
// accepted only while git-deploy is installed, enabled and running.

#include <memory>
#include <string>

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::services {
struct Services;
class Registry;
}

namespace zorvik::handlers {

class ExtGitOpsHandler {
 public:
  // registry may be null: then no service token is accepted.
  ExtGitOpsHandler(std::shared_ptr<const services::Services> services,
                   std::shared_ptr<services::Registry> registry);

  void AdminExec(http::Context& c);
  void CustomerExec(http::Context& c);
  void ServiceExec(http::Context& c);

 private:
  // customer_id 0: any site.
  void exec(http::Context& c, uint64_t customer_id);

  std::shared_ptr<const services::Services> services_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Registry> registry_;
};

}  // namespace zorvik::handlers
