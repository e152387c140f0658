#pragma once
// Cron jobs: commands that run periodically as the Linux user of one of the
// customer's sites. The panel keeps the row; the agent of the site's server
// keeps the crontab, addressing each job by the row's id. The row comes
// first, the agent second: a failed install takes the new row back, a
// failed removal keeps the row (and the job stays listed as running).

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "models/hosting.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::models {
struct Site;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// The body of both create routes; customer_id is read by the
// administrator's route only, and active has no effect.
struct createCronInput {
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  std::string label;
  std::string schedule;
  std::string command;
  std::string notify_mode;
  std::string notify_email;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(createCronInput, (),
                      (customer_id, site_id, label, schedule, command, notify_mode, notify_email,
                       active))

// A missing active counts as false and deactivates the job.
struct updateCronInput {
  std::string label;
  std::string schedule;
  std::string command;
  std::string notify_mode;
  std::string notify_email;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(updateCronInput, (),
                      (label, schedule, command, notify_mode, notify_email, active))

struct cronJobItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  std::string site_domain;  // empty when the site is missing
  std::string label;
  std::string schedule;
  std::string command;
  std::string notify_mode;
  std::string notify_email;
  bool active = false;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(cronJobItem, (),
                      (id, customer_id, site_id, site_domain, label, schedule, command,
                       notify_mode, notify_email, active, created_at))

// Five white-space separated fields, each a number, a list of numbers, a
// range, a range with a step, "*" or "*/n". No control character but the
// tab: a line break would add lines to the crontab. At most 255 bytes.
inline constexpr size_t kMaxCronSchedule = 255;
bool isValidCronSchedule(std::string_view schedule);

// No control character at all, for the same reason, and at most 4,096
// bytes: the crontab line is the agent's to write whole.
inline constexpr size_t kMaxCronCommand = 4096;
bool isValidCronCommand(std::string_view command);

// At most 255 characters: the label is stored and shown, never run.
inline constexpr size_t kMaxCronLabel = 255;
bool isValidCronLabel(std::string_view label);

struct CronNotify {
  std::string mode;
  std::string email;
};
// The mode when it is one of the three (exactly), else "none"; the e-mail
// trimmed, the customer's when the mode mails and none was given (asked
// for only then), empty when the mode is "none".
CronNotify resolveCronNotify(std::string_view mode, std::string_view email,
                             const std::function<std::string()>& customer_email);

class CronHandler {
 public:
  explicit CronHandler(const services::Services& s);

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminUpdate(http::Context& c);
  void CustomerUpdate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

 private:
  // The customer whose jobs a route may touch (0: any), and its texts.
  struct Scope {
    uint64_t customer_id = 0;
    std::string_view site_not_found;
  };
  void list(http::Context& c, uint64_t customer_id);
  // scope.customer_id is the job's customer.
  void create(http::Context& c, const createCronInput& in, const Scope& scope);
  void update(http::Context& c, uint64_t id, const updateCronInput& in, const Scope& scope);
  void remove(http::Context& c, uint64_t id, const Scope& scope);

  // The notification values for the customer, or nullopt after answering
  // an address that is no address or a failed read of the customer's.
  std::optional<CronNotify> notifyFor(http::Context& c, std::string_view mode,
                                      std::string_view email, uint64_t customer_id) const;
  // The job by id (within the scope's customer unless 0); nullopt after
  // answering.
  std::optional<models::CronJob> fetch(http::Context& c, uint64_t id, const Scope& scope) const;
  // Installs an active job, removes an inactive one; nothing for a site
  // without a server. False after answering.
  bool syncToAgent(http::Context& c, const models::CronJob& job, const models::Site& site) const;
  bool install(http::Context& c, const agent::Client& agent, const models::CronJob& job,
               const models::Site& site) const;
  // False after answering: the job may still run there.
  bool removeFromAgent(http::Context& c, const agent::Client& agent, uint64_t job_id) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
