#pragma once
// An event emitter for handler tests that keeps each webhook raised as one
// line, "event user <id> <name>", from the two data keys its events carry.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "services/events.h"

namespace zorvik::testing {

class WebhookLog : public services::EventEmitter {
 public:
  WebhookLog(std::string id_key, std::string name_key)
      : id_key_(std::move(id_key)), name_key_(std::move(name_key)) {}

  void Notify(std::string_view, std::optional<uint64_t>, std::string_view,
              const std::map<std::string, std::string>&) override {}
  void EmitWebhook(std::string event, uint64_t user_id,
                   std::map<std::string, std::variant<std::string, int64_t>> data) override {
    std::lock_guard lock(mu_);
    webhooks_.push_back(event + " " + std::to_string(user_id) + " " +
                        std::to_string(std::get<int64_t>(data[id_key_])) + " " +
                        std::get<std::string>(data[name_key_]));
  }
  // The lines raised since the last call.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return std::exchange(webhooks_, {});
  }

 private:
  const std::string id_key_;
  const std::string name_key_;
  std::mutex mu_;
  std::vector<std::string> webhooks_;
};

}  // namespace zorvik::testing
