#pragma once
// The outbound mail abuse guard: every mail gateway reports how many
// messages each sender address sent in the last hour; a mailbox at or above
// its hourly limit raises an event (at most one per 3 hours), a
// notification, and, when automatic suspension is on, loses its password on
// the mail server to a random one. A new password set by the owner through
// the mailbox password change lifts the suspension.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/time.h"
#include "models/mail.h"

namespace zorvik::services {

struct Services;

inline constexpr std::string_view kAbuseThresholdSetting = "mail_abuse_threshold_per_hour";
inline constexpr std::string_view kAbuseAutosuspendSetting = "mail_abuse_autosuspend";
inline constexpr int64_t kDefaultAbuseThreshold = 300;

struct MailAbuseOptions {
  std::chrono::milliseconds first_delay = std::chrono::seconds(90);
  std::chrono::milliseconds period = std::chrono::minutes(15);
  std::chrono::milliseconds stats_timeout = std::chrono::seconds(25);
  std::chrono::milliseconds password_timeout = std::chrono::seconds(20);
  std::chrono::seconds repeat_window = std::chrono::hours(3);
  int64_t window_min = 60;
};

// "SUSP-" and 48 lower-case hexadecimal digits; empty when the random
// source fails.
std::string suspensionPassword();

class MailAbuseWorker {
 public:
  MailAbuseWorker(std::shared_ptr<const Services> s, MailAbuseOptions options = {});

  // One pass over the active mail gateways; run_once of the routine.
  void checkMailAbuse(const CallContext& ctx);
  // The package's max_outgoing_per_mailbox_per_hour of the mailbox when
  // above 0, else panel_limit.
  int64_t mailboxSendLimit(std::string_view email, int64_t panel_limit);
  void handleMailAbuse(const CallContext& ctx, const std::string& email, int64_t count,
                       int64_t limit, bool auto_suspend);
  // Replaces the password on the server that holds the mailbox and marks the
  // row; false when no agent, no random bytes or the agent refused.
  bool suspendMailboxSending(const CallContext& ctx, const models::Mailbox& mb);

 private:
  const std::shared_ptr<const Services> svc_;
  MailAbuseOptions opt_;
  std::mutex mu_;
  std::map<std::string, Time> last_event_;  // normalised address -> last recorded event
};

// Starts the routine on the services' lifecycle (not in demo mode: the
// caller decides) and logs "mail abuse worker started".
std::shared_ptr<MailAbuseWorker> StartMailAbuseWorker(std::shared_ptr<const Services> s,
                                                      MailAbuseOptions options = {});

}  // namespace zorvik::services
