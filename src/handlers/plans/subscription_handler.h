#pragma once
// The subscription routes: the administrator's create (for an existing or a
// new customer, through the provisioner), the administrator's, reseller's
// and customer's lists and the detail view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
class EventEmitter;
class Provisioner;
}  // namespace zorvik::services
namespace zorvik::models {
struct Reseller;
}

namespace zorvik::handlers {

struct ServerIPs {
  std::string ipv4;
  std::string ipv6;
};
// The server's first active IPv4 and IPv6 address (dedicated before
// shared, then by id; a NAT address wins over its address); empty without
// a server or on a failed read.
ServerIPs resolveServerIPs(db::Executor& db, std::optional<uint64_t> server_id);

class SubscriptionHandler {
 public:
  SubscriptionHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<services::Provisioner> provisioner,
                      std::shared_ptr<agent::Resolver> resolver)
      : db_(std::move(db)), provisioner_(std::move(provisioner)), resolver_(std::move(resolver)) {}

  void SetEvents(std::shared_ptr<services::EventEmitter> events) { events_ = std::move(events); }

  void AdminCreate(http::Context& c);
  void AdminList(http::Context& c);
  void AdminGet(http::Context& c);
  void ResellerList(http::Context& c);
  void ResellerGetSubscription(http::Context& c);
  void CustomerList(http::Context& c);

 private:
  void list(http::Context& c, uint64_t reseller_id);
  void detail(http::Context& c, uint64_t id);
  // The caller's reseller row and, when it passed, the subscription of one
  // of its customers; otherwise the answer is written.
  std::optional<models::Reseller> resellerFromClaims(http::Context& c);
  bool resellerOwnsSub(http::Context& c, uint64_t subscription_id);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Provisioner> provisioner_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::EventEmitter> events_;
};

}  // namespace zorvik::handlers
