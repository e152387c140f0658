#pragma once
// The subscription routes: the administrator's create (for an existing or a
// new customer, through the provisioner), the administrator's, reseller's
// and customer's lists and the detail view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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

namespace zorvik::handlers {

struct ServerIPs {
  std::string ipv4;
  std::string ipv6;
};
// The server's first active IPv4 and IPv6 address (dedicated before
// shared, then by id; a NAT address wins over its address); empty without
// a server or on a failed read.
ServerIPs resolveServerIPs(db::Executor& db, std::optional<uint64_t> server_id);

// A failed order: "provisioning busy" is 503 with Retry-After (nothing was
// written), any other failure the route's 500 with the order's error.
void answerOrderFailure(http::Context& c, const Error& e, std::string_view log);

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

  // Life cycle (subscription_lifecycle.cpp).
  void AdminSuspend(http::Context& c);
  void AdminUnsuspend(http::Context& c);
  void AdminRenew(http::Context& c);
  void AdminChangePackage(http::Context& c);
  void AdminDelete(http::Context& c);
  void AdminResetMasterFTPPassword(http::Context& c);
  void CustomerResetMasterFTPPassword(http::Context& c);
  // The reseller's wrappers: its ownership check, then the operation.
  void ResellerSuspend(http::Context& c);
  void ResellerUnsuspend(http::Context& c);
  void ResellerRenew(http::Context& c);
  void ResellerDeleteSubscription(http::Context& c);
  void ResellerCreateSubscription(http::Context& c);
  void ResellerChangePackage(http::Context& c);

 private:
  void list(http::Context& c, uint64_t reseller_id);
  void suspend(http::Context& c, uint64_t id);
  void unsuspend(http::Context& c, uint64_t id);
  void renew(http::Context& c, uint64_t id);
  void remove(http::Context& c, uint64_t id);
  void reset_master_ftp(http::Context& c, uint64_t id, std::optional<uint64_t> customer_id);
  void detail(http::Context& c, uint64_t id);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Provisioner> provisioner_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::EventEmitter> events_;
};

}  // namespace zorvik::handlers
