#pragma once
// The system logs of a managed server, relayed from its agent.

#include <memory>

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
}

namespace zorvik::handlers {

class LogsBrowserHandler {
 public:
  explicit LogsBrowserHandler(const services::Services& s);

  // GET /admin/system/logs: server_id (else the panel host by role), type
  // (required), lines (1.., at most 2000), filter, since, until.
  void GetLogs(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
