#pragma once
// The pool of the fleet's IP addresses: listing, adding, changing and
// removing rows, taking in what the agents report, and switching takeover
// addresses (imported from another host) on and off on their server.

#include <boost/describe.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/servers.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// A pool row with the names it points to.
struct ipDTO : models::IPAddress {
  std::string server_name;
  std::string subscription_name;
  std::optional<std::vector<std::string>> domains;  // null when none
  int64_t domain_count = 0;
};
BOOST_DESCRIBE_STRUCT(ipDTO, (models::IPAddress),
                      (server_name, subscription_name, domains, domain_count))

class IPAddressHandler {
 public:
  explicit IPAddressHandler(const services::Services& services);

  void List(http::Context& c);
  void Create(http::Context& c);
  void Detect(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  void Preflight(http::Context& c);
  void Activate(http::Context& c);
  void Deactivate(http::Context& c);

 private:
  struct Target {
    models::IPAddress ip;
    std::shared_ptr<agent::Client> agent;
  };
  // A takeover address and its server's agent, or nullopt after answering.
  std::optional<Target> ipAndAgent(http::Context& c);
  // Sets active on the row and writes the audit row.
  void switched(http::Context& c, const models::IPAddress& ip, bool active);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
