#pragma once
// fail2ban on the managed servers: the jails of one server through its
// agent, and the panel-wide whitelist pushed to every active server:
// Fail2banHandler.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/servers.h"

namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

// The entries as they are stored: trimmed, empty ones and repeats dropped,
// in the given order; the first entry that is neither an address nor a
// network is the error's text.
Result<std::vector<std::string>> normalizeWhitelist(const std::vector<std::string>& given);
// The stored value read back: lines trimmed, empty ones dropped.
std::vector<std::string> splitWhitelist(std::string_view stored);

class Fail2banHandler {
 public:
  Fail2banHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
                  std::shared_ptr<services::Settings> settings);

  void ListJails(http::Context& c);
  void UpdateJail(http::Context& c);
  void UnbanIP(http::Context& c);
  void GetWhitelist(http::Context& c);
  void SetWhitelist(http::Context& c);

 private:
  // The server_id's agent, else the panel-role one; nullptr after
  // answering 400, 404 or 503.
  std::shared_ptr<agent::Client> requireAgent(http::Context& c) const;
  // The path's jail (and address) when their patterns pass; empty after
  // answering 400.
  std::optional<std::string> jailParam(http::Context& c) const;

  struct PushResult {
    int64_t pushed = 0;
    std::optional<std::vector<std::string>> failed;  // null when none failed
  };
  // To every active server given, else to the panel's agent.
  PushResult pushWhitelist(http::Context& c, const std::vector<std::string>& ips,
                           const std::vector<models::Server>& servers) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
};

}  // namespace zorvik::handlers
