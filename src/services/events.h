#pragma once
// What a handler raises besides its answer: notification events and
// extension hooks. Both return at once and never fail the request.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace zorvik::services {

// Raises notification events; Notify returns at once and delivers on its
// own task.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Notify(std::string_view event, std::optional<uint64_t> customer_id,
                      std::string_view language,
                      const std::map<std::string, std::string>& variables) = 0;
  // The event's template mail to one recipient, at once, on the caller's
  // thread. An emitter without a notifier refuses: "notifier not configured".
  virtual Status NotifyDirect(std::string_view event, std::string_view language,
                              std::optional<uint64_t> customer_id,
                              const std::map<std::string, std::string>& variables,
                              std::string_view recipient) {
    (void)event, (void)language, (void)customer_id, (void)variables, (void)recipient;
    return fail("notifier not configured");
  }
  // A dotted webhook event ("site.created") to the user's endpoints;
  // returns at once. Values are text or numbers.
  virtual void EmitWebhook(std::string event, uint64_t user_id,
                           std::map<std::string, std::variant<std::string, int64_t>> data) {
    (void)event, (void)user_id, (void)data;
  }
};

// Extension hooks ("on_login", ...); Fire returns at once. The payload is a
// JSON object.
class ExtensionRegistry {
 public:
  virtual ~ExtensionRegistry() = default;
  virtual void Fire(std::string_view hook, std::string payload_json) = 0;
};

// Raised once when a failure brings an address to the login limit
// ("failed_logins"); the notifier provides it. Empty: the alert is skipped.
using FailedLoginsAlert = std::function<void(const std::string& email, const std::string& ip)>;

}  // namespace zorvik::services
