#pragma once
// The client hosting report of one subscription (uptime, backups,
// certificates, malware, resources, mail deliverability), assembled on
// demand for administrators and resellers, and mailed to the customers
// once a month.

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "handlers/domains/deliverability.h"
#include "json/json.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
struct Mailer;
}  // namespace zorvik::services
namespace zorvik::worker {
class Component;
class Lifecycle;
}  // namespace zorvik::worker

namespace zorvik::handlers {

class SiteHandler;

struct reportSubscription {
  uint64_t id = 0;
  std::string customer_name;
  std::string main_domain;
  std::string package;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(reportSubscription, (), (id, customer_name, main_domain, package, status))

struct reportPeriod {
  int64_t days = 0;
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(reportPeriod, (), (days, from, to))

struct reportUptimeSite {
  std::string domain;
  std::string status;
  double uptime_pct = 0;
  int64_t checks = 0;
};
BOOST_DESCRIBE_STRUCT(reportUptimeSite, (), (domain, status, uptime_pct, checks))

struct reportUptime {
  int64_t monitored = 0;
  double overall_pct = 0;
  std::vector<reportUptimeSite> sites;
};
BOOST_DESCRIBE_STRUCT(reportUptime, (), (monitored, overall_pct, sites))

struct reportBackups {
  int64_t total = 0;
  int64_t success = 0;
  int64_t failed = 0;
  std::string last_success_at;  // omitted when empty
  int64_t last_size_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(reportBackups, (), (total, success, failed, last_success_at, last_size_bytes))
std::span<const json::Field> zorvik_json_fields(const reportBackups*);

struct reportSSLDomain {
  std::string domain;
  bool enabled = false;
  std::string expires_at;  // omitted when empty
  int64_t days_left = 0;
};
BOOST_DESCRIBE_STRUCT(reportSSLDomain, (), (domain, enabled, expires_at, days_left))
std::span<const json::Field> zorvik_json_fields(const reportSSLDomain*);

struct reportSSL {
  int64_t total = 0;
  int64_t secured = 0;
  int64_t nearest_expiry_days = -1;
  std::vector<reportSSLDomain> domains;
};
BOOST_DESCRIBE_STRUCT(reportSSL, (), (total, secured, nearest_expiry_days, domains))

struct reportMalware {
  std::string last_scan_at;  // omitted when empty
  std::string status;        // omitted when empty
  int64_t open_findings = 0;
  std::map<std::string, int64_t> by_severity;
};
BOOST_DESCRIBE_STRUCT(reportMalware, (), (last_scan_at, status, open_findings, by_severity))
std::span<const json::Field> zorvik_json_fields(const reportMalware*);

struct reportResourceSite {
  std::string domain;
  double memory_percent = 0;
  double memory_current_mb = 0;
  int64_t memory_max_mb = 0;
  bool throttled = false;
};
BOOST_DESCRIBE_STRUCT(reportResourceSite, (),
                      (domain, memory_percent, memory_current_mb, memory_max_mb, throttled))

struct reportResources {
  int64_t disk_usage_mb = 0;
  int64_t memory_max_mb = 0;
  int64_t cpu_quota_percent = 0;
  int64_t tasks_max = 0;
  bool limits_set = false;
  bool live_available = false;
  double memory_percent_avg = 0;
  bool throttled = false;
  std::vector<reportResourceSite> live_sites;
};
BOOST_DESCRIBE_STRUCT(reportResources, (),
                      (disk_usage_mb, memory_max_mb, cpu_quota_percent, tasks_max, limits_set,
                       live_available, memory_percent_avg, throttled, live_sites))

struct reportDelivDomain {
  std::string domain;
  int64_t score = 0;
  std::string grade;
};
BOOST_DESCRIBE_STRUCT(reportDelivDomain, (), (domain, score, grade))

struct reportDeliverability {
  bool available = false;
  std::string average_grade;  // omitted when empty
  std::vector<reportDelivDomain> domains;
};
BOOST_DESCRIBE_STRUCT(reportDeliverability, (), (available, average_grade, domains))
std::span<const json::Field> zorvik_json_fields(const reportDeliverability*);

struct clientReport {
  reportSubscription subscription;
  reportPeriod period;
  std::string generated_at;
  reportUptime uptime;
  reportBackups backups;
  reportSSL ssl;
  reportMalware malware;
  reportResources resources;
  reportDeliverability deliverability;
};
BOOST_DESCRIBE_STRUCT(clientReport, (),
                      (subscription, period, generated_at, uptime, backups, ssl, malware,
                       resources, deliverability))

struct reportSettings {
  bool monthly_email_enabled = false;
};
BOOST_DESCRIBE_STRUCT(reportSettings, (), (monthly_email_enabled))

// Halves away from zero, to two decimals.
double round2(double v);
// The mean of the grade points as a letter: 5 "A" … 2 "D", else "F".
std::string averageGrade(std::span<const std::string> grades);
// Subject and body of one report's mail (German, CR LF lines).
std::pair<std::string, std::string> renderReportEmail(const clientReport& r);

class ReportHandler : public std::enable_shared_from_this<ReportHandler> {
 public:
  // sites gives the live resource rows and mailer the monthly mails; either
  // may be absent.
  ReportHandler(std::shared_ptr<const services::Services> s, std::shared_ptr<SiteHandler> sites,
                std::shared_ptr<const services::Mailer> mailer);

  void GetClientReport(http::Context& c);
  void ResellerGetClientReport(http::Context& c);
  void GetReportSettings(http::Context& c);
  void UpdateReportSettings(http::Context& c);

  // The subscriptions a monthly pass reads and mails at a time.
  static constexpr int kReportBatch = 100;
  // The dashboard's entries by domain id; nothing without a stored snapshot.
  using Grades = std::map<uint64_t, deliverabilityDashboardEntry>;

  // Nothing when the subscription does not exist; a failed read of any part
  // fails the report. ctx bounds only the live resource query (itself at
  // most 8 s).
  Result<std::optional<clientReport>> buildReport(const CallContext& ctx, uint64_t subscription_id,
                                                  int64_t days) const;
  // The reports of a batch of subscriptions, one statement a section
  // whatever the batch's size; a subscription that does not exist is
  // missing, a failed read fails the batch.
  Result<std::map<uint64_t, clientReport>> buildReports(const CallContext& ctx,
                                                const std::vector<int64_t>& ids, int64_t days,
                                                const std::optional<Grades>& grades) const;
  std::optional<Grades> deliverabilityGrades() const;
  bool resellerOwnsSubscription(uint64_t user_id, uint64_t subscription_id) const;

  // The daily check: mails the month's reports once, when switched on.
  void runMonthlyCheck(const CallContext& ctx);
  // Mails every active subscription not yet mailed in month ("2026-12"),
  // recording each one mailed; true when no mail failed.
  bool sendMonthlyReports(const CallContext& ctx, std::string_view month);
  // The daily check on the lifecycle, holding the handler weakly (tests
  // call its run_once); none without a mailer.
  worker::Component* StartMonthlyReportWorker(worker::Lifecycle& lifecycle);

 private:
  void serveReport(http::Context& c, uint64_t subscription_id);

  std::shared_ptr<const services::Services> svc_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<SiteHandler> sites_;
  std::shared_ptr<const services::Mailer> mailer_;
};

}  // namespace zorvik::handlers
