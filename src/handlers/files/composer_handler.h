#pragma once
// Composer runs: the Composer state of a site's PHP project, and install
// or update for the site's user, asked of the agent of the site's server
// and waited for. The agent's result is handed back unchanged; nothing is
// stored.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "models/sites.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

class ComposerHandler {
 public:
  explicit ComposerHandler(const services::Services& s);

  enum class Op { kStatus, kInstall, kUpdate };
  // One of the six routes: the administrator's (customer false) or the
  // customer's.
  struct Route {
    Op op;
    bool customer;
  };
  void run(http::Context& c, Route r);

 private:
  // The caller's customer id; 0 after answering 401 or 404.
  uint64_t resolveCustomer(http::Context& c) const;
  // The site (within the customer unless 0) and its server's agent;
  // nullopt after answering.
  std::optional<std::pair<models::Site, std::shared_ptr<agent::Client>>> loadSiteAndAgent(
      http::Context& c, uint64_t customer_id) const;
  std::shared_ptr<agent::Client> agentForServerID(http::Context& c, uint64_t server_id) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
