#pragma once
// The caller's own webhook endpoints (administrators and resellers): list,
// create with a secret shown once, change, delete, the delivery log, a test
// event and the names that may be subscribed to.

#include <memory>

#include "crypto/crypto.h"

namespace zorvik::http {
class Context;
}
namespace zorvik::db {
class Pool;
}
namespace zorvik::services {
struct Services;
class WebhookService;
}  // namespace zorvik::services

namespace zorvik::handlers {

class WebhookHandler {
 public:
  WebhookHandler(const services::Services& s, crypto::Key enc_key);

  void List(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  void ListEvents(http::Context& c);
  void ListDeliveries(http::Context& c);
  void SendTest(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::WebhookService> webhooks_;
  crypto::Key enc_key_;
};

}  // namespace zorvik::handlers
