#pragma once
// Direct access to the mail software of one managed server: configuration,
// queue, the spam filter's server-wide thresholds and statistics. The panel
// stores nothing here; each route passes one call to the agent that the
// query's server_id names, or to the first active server without one.

#include <memory>
#include <optional>
#include <string_view>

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

class MailConfigHandler {
 public:
  explicit MailConfigHandler(const services::Services& s);

  void GetConfig(http::Context& c);
  void UpdateConfig(http::Context& c);
  void GetQueue(http::Context& c);
  void FlushQueue(http::Context& c);
  void DeleteQueueEntry(http::Context& c);
  void DeleteAllQueue(http::Context& c);
  void UpdateRspamdActions(http::Context& c);
  void GetMailStats(http::Context& c);

 private:
  // nullptr after answering: 400 for a malformed server_id, 404 for an
  // unknown or inactive server, 503 when there is no server at all.
  std::shared_ptr<agent::Client> resolveAgent(http::Context& c);

  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
