#pragma once
// Uptime monitors: the administrator's routes (every monitor and site) and
// the customer's (own monitors, own sites, targets among the own host
// names). The API never probes; the uptime worker does.

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "models/sites.h"

namespace zorvik::db {
class Pool;
class Executor;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

struct monitorInput {
  uint64_t site_id = 0;
  std::string name;
  std::string target;
  std::string type;
  int64_t port = 0;
  int64_t interval_sec = 0;
  std::string keyword;
  std::optional<bool> enabled;
  std::optional<bool> notify_email;
  std::optional<bool> notify_webhook;
  std::string webhook_url;
  int64_t fail_threshold = 0;
  int64_t recover_threshold = 0;
};
BOOST_DESCRIBE_STRUCT(monitorInput, (),
                      (site_id, name, target, type, port, interval_sec, keyword, enabled,
                       notify_email, notify_webhook, webhook_url, fail_threshold,
                       recover_threshold))

struct uptimeHistoryEntry {
  bool is_up = false;
  int64_t status_code = 0;
  int64_t response_ms = 0;
  std::string error;  // left out when empty
  Time checked_at;
};
BOOST_DESCRIBE_STRUCT(uptimeHistoryEntry, (), (is_up, status_code, response_ms, error, checked_at))

struct hostOption {
  uint64_t site_id = 0;
  std::string host;
  std::string kind;  // "domain", "alias" or "subdomain"
};
BOOST_DESCRIBE_STRUCT(hostOption, (), (site_id, host, kind))

// Copies and checks the input into m (see the rules in the .cpp); the
// first failed rule's text, or nullopt. check_url judges webhook_url.
std::optional<std::string> applyMonitorInput(models::UptimeMonitor& m,
                                             const std::string& default_text,
                                             const monitorInput& in,
                                             const std::function<Status(std::string_view)>& check_url);

// Every host name the customer may monitor, first occurrence wins; a failed
// read is the error, never a shorter list.
Result<std::vector<hostOption>> customerHostnames(db::Executor& db, uint64_t customer_id);
// The site of host among the customer's host names.
std::optional<uint64_t> resolveCustomerHost(const std::vector<hostOption>& hosts,
                                            std::string_view host);

class UptimeHandler {
 public:
  explicit UptimeHandler(std::shared_ptr<const services::Services> s);

  void AdminListMonitors(http::Context& c);
  void CustomerListMonitors(http::Context& c);
  void AdminCreateMonitor(http::Context& c);
  void CustomerCreateMonitor(http::Context& c);
  void AdminUpdateMonitor(http::Context& c) { updateMonitor(c, 0); }
  void CustomerUpdateMonitor(http::Context& c);
  void AdminDeleteMonitor(http::Context& c) { deleteMonitor(c, 0); }
  void CustomerDeleteMonitor(http::Context& c);
  void AdminGetMonitorHistory(http::Context& c) { getMonitorHistory(c, 0); }
  void CustomerGetMonitorHistory(http::Context& c);
  void AdminGetUptimeSummary(http::Context& c) { getUptimeSummary(c, 0); }
  void CustomerGetUptimeSummary(http::Context& c);
  void AdminGetSiteUptime(http::Context& c);
  void CustomerGetSiteUptime(http::Context& c);
  void CustomerListHostnames(http::Context& c);

 private:
  // The caller's customers row id; nullopt after answering 401/404.
  std::optional<uint64_t> resolveCustomer(http::Context& c);
  // The path's monitor, within the customer unless 0; nullopt after
  // answering 400/404.
  std::optional<models::UptimeMonitor> fetchMonitor(http::Context& c, uint64_t customer_id);
  void listMonitors(http::Context& c, uint64_t customer_id);
  void insertMonitor(http::Context& c, models::UptimeMonitor& m);
  void updateMonitor(http::Context& c, uint64_t customer_id);
  void deleteMonitor(http::Context& c, uint64_t customer_id);
  void getMonitorHistory(http::Context& c, uint64_t customer_id);
  void getUptimeSummary(http::Context& c, uint64_t customer_id);
  void getSiteUptime(http::Context& c, uint64_t site_id, uint64_t customer_id);
  Status checkWebhookURL(std::string_view url) const;

  std::shared_ptr<const services::Services> svc_;
  std::shared_ptr<db::Pool> db_;
};

}  // namespace zorvik::handlers
