#pragma once
// The administrator dashboard's four key figures in one request: the
// database's counts and the first active server's mail queue and fail2ban
// bans, the agent part bounded so that the answer never waits long.

#include <memory>

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

class DashboardKPIHandler {
 public:
  explicit DashboardKPIHandler(const services::Services& s);
  void AdminDashboardKPIs(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
