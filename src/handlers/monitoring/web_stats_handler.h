#pragma once
// Web statistics: the panel's switch per subscription, the domains the
// agent has figures for, and one report fetched from the agent and passed
// on. The switch gates the report only; the agent is never told about it.
// A customer's report names only the subscription's own host names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::models {
struct Subscription;
}
namespace zorvik::agent {
class Client;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// The decimal number at the start of text ("12abc" is 12); 0 when it has
// none or it does not fit.
uint64_t leadingNumber(std::string_view text);
// A signed decimal 64-bit number; 0 for empty text or anything that is not
// one, the nearest limit for one beyond the range.
int64_t clampedInt64(std::string_view text);

class WebStatsHandler {
 public:
  explicit WebStatsHandler(std::shared_ptr<const services::Services> s);

  void AdminEnable(http::Context& c);
  void CustomerEnable(http::Context& c);
  void AdminDisable(http::Context& c);
  void CustomerDisable(http::Context& c);
  void AdminGetConfig(http::Context& c);
  void CustomerGetConfig(http::Context& c);
  void AdminGetDomains(http::Context& c);
  void CustomerGetDomains(http::Context& c);
  void AdminGetReport(http::Context& c);
  void CustomerGetReport(http::Context& c);

 private:
  struct Scope {
    uint64_t subscription_id = 0;
    bool customer = false;  // the report then names own host names only
  };
  using Operation = void (WebStatsHandler::*)(http::Context&, const Scope&);
  void asAdmin(http::Context& c, Operation op);
  void asCustomer(http::Context& c, Operation op);
  // The customer's subscription: the query's subscription_id when it is an
  // active one of theirs, else their first active one; nullopt after
  // answering (401, 404, 500, the gate's 403).
  std::optional<uint64_t> resolveCustomerSubID(http::Context& c);
  // The subscription's server's agent, else the first active server's,
  // which may be none (nullptr); nullopt after answering 502.
  std::optional<std::shared_ptr<agent::Client>> chooseAgent(http::Context& c,
                                                            const models::Subscription& sub);

  void enableStats(http::Context& c, const Scope& s);
  void disableStats(http::Context& c, const Scope& s);
  void getConfig(http::Context& c, const Scope& s);
  void getDomains(http::Context& c, const Scope& s);
  void getReport(http::Context& c, const Scope& s);

  std::shared_ptr<const services::Services> svc_;
  std::shared_ptr<db::Pool> db_;
};

}  // namespace zorvik::handlers
