#pragma once
// Signed JSON posts to the webhook endpoints of the acting user. Emit
// returns at once; each call delivers in a job of its own, endpoint after
// endpoint, one retry after a pause, and keeps the newest 100 delivery
// rows of each endpoint.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "models/notify.h"
#include "services/net/url_guard.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::services {

// A value of a webhook's data: text or a number, as the raiser put it.
using WebhookValue = std::variant<std::string, int64_t>;
using WebhookData = std::map<std::string, WebhookValue>;

// The names endpoints may subscribe to, in their fixed order.
std::span<const std::string_view> WebhookEventNames();

struct WebhookOptions {
  bool demo_mode = false;  // nothing sent, nothing recorded
  std::chrono::seconds timeout{10};
  std::chrono::milliseconds retry_pause{2000};
  URLGuard guard;  // tests only
};

// The exact body peers receive: {"event","timestamp","data"}, compact, the
// timestamp in whole seconds with the host's local offset, data keys sorted.
std::string WebhookPayload(std::string_view event, Time at, const WebhookData& data);
// "sha256=" and the lower-case hex HMAC-SHA-256 of body under secret.
std::string WebhookSignature(std::string_view secret, std::string_view body);
// Comma-separated entries, trimmed; "*" matches every event.
bool endpointMatchesEvent(std::string_view event, const models::WebhookEndpoint& endpoint);

class WebhookService : public std::enable_shared_from_this<WebhookService> {
 public:
  WebhookService(std::shared_ptr<db::Pool> db, crypto::Key enc_key,
                 std::shared_ptr<worker::Lifecycle> lifecycle, WebhookOptions options = {});

  // The job keeps the service alive until it ends.
  void Emit(std::string event, uint64_t user_id, WebhookData data) const;
  // What Emit's job runs, in the caller's task (tests, and jobs that
  // already run on their own).
  void emit(const std::string& event, uint64_t user_id, const WebhookData& data,
            const CallContext& ctx) const;

  const URLGuard& guard() const { return options_.guard; }

 private:
  void deliver(const std::string& event, const WebhookData& data,
               const models::WebhookEndpoint& endpoint, const CallContext& ctx) const;
  models::WebhookDelivery send(const std::string& event, const std::string& body,
                               const models::WebhookEndpoint& endpoint) const;
  void pruneDeliveries(uint64_t endpoint_id) const;

  std::shared_ptr<db::Pool> db_;
  crypto::Key enc_key_;
  std::shared_ptr<worker::Lifecycle> lifecycle_;
  WebhookOptions options_;
  SafeExternalClient client_;
};

std::shared_ptr<WebhookService> NewWebhookService(std::shared_ptr<db::Pool> db, crypto::Key enc_key,
                                                  std::shared_ptr<worker::Lifecycle> lifecycle,
                                                  WebhookOptions options = {});

}  // namespace zorvik::services
