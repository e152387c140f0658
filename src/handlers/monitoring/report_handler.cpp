// The client hosting report and its monthly mail. No section makes the
// report fail: a source that is empty or cannot be read leaves its section
// at zero values.

#include "handlers/monitoring/report_handler.h"

#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/domains/deliverability.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_usage.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/sites.h"
#include "services/smtp/mail.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

namespace {

constexpr Answer kInvalidID{400, "invalid_id", "invalid subscription id"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "authentication required"};
constexpr Answer kNotYourCustomer{403, "not your customer", "access denied"};
constexpr Answer kNotFound{404, "not_found", "subscription not found"};
constexpr Answer kInvalidBody{400, "invalid_body", "invalid request"};

constexpr std::string_view kEnabledKey = "reports_monthly_email_enabled";
constexpr std::string_view kLastSentKey = "reports_monthly_last_sent";
constexpr std::string_view kSentPrefix = "report_mail_sent_";
constexpr int64_t kDefaultDays = 30;
constexpr int64_t kMonthlyDays = 30;

constexpr db::Sql kSubscription =
    "SELECT s.id, s.status, s.main_domain, s.disk_usage_mb, c.company, c.first_name, "
    "c.last_name, p.name FROM subscriptions s "
    "LEFT JOIN customers c ON c.id = s.customer_id "
    "LEFT JOIN packages p ON p.id = s.package_id WHERE s.id = $1";
constexpr db::Sql kDomains =
    "SELECT id, name, ssl_enabled, ssl_expiry FROM domains "
    "WHERE subscription_id = $1 AND is_alias = false";
constexpr db::Sql kMonitors =
    "SELECT site_id, last_status FROM uptime_monitors WHERE enabled = true "
    "AND site_id IN (SELECT id FROM sites WHERE subscription_id = $1)";
constexpr db::Sql kChecks =
    "SELECT site_id, count(*), count(*) FILTER (WHERE is_up) FROM uptime_checks "
    "WHERE checked_at >= $2 AND site_id IN (SELECT id FROM sites WHERE subscription_id = $1) "
    "GROUP BY site_id";
constexpr db::Sql kBackupCounts =
    "SELECT count(*), count(*) FILTER (WHERE status = 'success'), "
    "count(*) FILTER (WHERE status IN ('failed', 'prune_failed')) FROM backup_jobs "
    "WHERE type = 'backup' AND created_at >= $2 "
    "AND schedule_id IN (SELECT id FROM backup_schedules WHERE subscription_id = $1)";
constexpr db::Sql kLastBackup =
    "SELECT created_at, size_bytes FROM backup_jobs WHERE status = 'success' "
    "AND pruned_at IS NULL "
    "AND schedule_id IN (SELECT id FROM backup_schedules WHERE subscription_id = $1) "
    "ORDER BY created_at DESC LIMIT 1";
constexpr db::Sql kLastScan =
    "SELECT status, completed_at, created_at FROM malware_scans WHERE subscription_id = $1 "
    "ORDER BY created_at DESC LIMIT 1";
constexpr db::Sql kOpenFindings =
    "SELECT f.severity, count(*) FROM malware_findings f JOIN malware_scans s ON s.id = f.scan_id "
    "WHERE s.subscription_id = $1 AND f.status = 'active' GROUP BY f.severity";
constexpr db::Sql kLimits =
    "SELECT memory_max_mb, cpu_quota_percent, tasks_max FROM resource_limits "
    "WHERE subscription_id = $1";
constexpr db::Sql kResellerOwns =
    "SELECT 1 FROM resellers r JOIN customers c ON c.reseller_id = r.id "
    "JOIN subscriptions s ON s.customer_id = c.id WHERE r.user_id = $1 AND s.id = $2";
constexpr db::Sql kActiveSubscriptions =
    "SELECT s.id, c.email FROM subscriptions s JOIN customers c ON c.id = s.customer_id "
    "WHERE s.status = 'active' ORDER BY s.id";

// RFC 3339 in UTC without a fraction.
std::string whole_seconds(Time t) {
  return Time::from_unix_micros(t.unix_seconds() * 1000000).rfc3339();
}

std::string text_or_empty(const db::Rows& rows, int row, int col) {
  return rows.is_null(row, col) ? std::string() : rows.get<std::string>(row, col);
}

struct DomainRow {
  uint64_t id = 0;
  std::string name;
  bool ssl_enabled = false;
  std::optional<Time> ssl_expiry;
};

int64_t parseDays(std::string_view text) {
  if (text.empty()) return kDefaultDays;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 365) return kDefaultDays;
  return v;
}

int gradePoints(std::string_view g) {
  if (g.size() != 1) return 1;
  return gradeRank(g);
}

// "2026-12" of the UTC time.
std::string monthOf(Time t) { return t.rfc3339().substr(0, 7); }

std::set<uint64_t> decodeSent(std::string_view stored) {
  std::set<uint64_t> out;
  if (stored.empty()) return out;
  auto ids = json::bind<std::vector<uint64_t>>(stored);
  if (!ids) {
    log::warn("monthly report: unreadable list of mailed subscriptions",
              {{"error", ids.error()}});
    return out;
  }
  out.insert(ids->begin(), ids->end());
  return out;
}

}  // namespace

std::span<const json::Field> zorvik_json_fields(const reportBackups*) {
  static constexpr json::Field kFields[] = {{"last_success_at", {}, json::kOmitEmpty}};
  return kFields;
}
std::span<const json::Field> zorvik_json_fields(const reportSSLDomain*) {
  static constexpr json::Field kFields[] = {{"expires_at", {}, json::kOmitEmpty}};
  return kFields;
}
std::span<const json::Field> zorvik_json_fields(const reportMalware*) {
  static constexpr json::Field kFields[] = {{"last_scan_at", {}, json::kOmitEmpty},
                                            {"status", {}, json::kOmitEmpty}};
  return kFields;
}
std::span<const json::Field> zorvik_json_fields(const reportDeliverability*) {
  static constexpr json::Field kFields[] = {{"average_grade", {}, json::kOmitEmpty}};
  return kFields;
}

double round2(double v) { return std::round(v * 100) / 100; }

std::string averageGrade(std::span<const std::string> grades) {
  if (grades.empty()) return {};
  int64_t sum = 0;
  for (const auto& g : grades) sum += gradePoints(g);
  switch (std::llround(double(sum) / double(grades.size()))) {
    case 5: return "A";
    case 4: return "B";
    case 3: return "C";
    case 2: return "D";
    default: return "F";
  }
}

ReportHandler::ReportHandler(std::shared_ptr<const services::Services> s,
                             std::shared_ptr<SiteHandler> sites,
                             std::shared_ptr<const services::Mailer> mailer)
    : svc_(std::move(s)), db_(svc_->db), sites_(std::move(sites)), mailer_(std::move(mailer)) {}

// --- routes ------------------------------------------------------------------

void ReportHandler::GetClientReport(http::Context& c) {
  auto id = unsignedID(c.param("id"));
  if (!id) return answer(c, kInvalidID);
  serveReport(c, *id);
}

void ReportHandler::ResellerGetClientReport(http::Context& c) {
  auto id = unsignedID(c.param("id"));
  if (!id) return answer(c, kInvalidID);
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  // An unknown subscription is refused like a foreign one.
  if (!resellerOwnsSubscription(me->user_id, *id)) return answer(c, kNotYourCustomer);
  serveReport(c, *id);
}

void ReportHandler::serveReport(http::Context& c, uint64_t subscription_id) {
  const int64_t days = parseDays(c.query("days"));
  auto report = buildReport(c.call_context(), subscription_id, days);
  if (!report)
    return answer_error(c, report.error(), {.log = "failed to build the client report"},
                        {{"subscription_id", subscription_id}});
  if (!*report) return answer(c, kNotFound);
  c.ok(**report);
}

void ReportHandler::GetReportSettings(http::Context& c) {
  c.ok(reportSettings{.monthly_email_enabled =
                          svc_->settings->getPanelSetting(kEnabledKey, "false") == "true"});
}

void ReportHandler::UpdateReportSettings(http::Context& c) {
  // An empty body does not bind either.
  auto req = bodyAs<reportSettings>(c, {.fixed = kInvalidBody});
  if (!req) return;
  svc_->settings->setPanelSetting(kEnabledKey, req->monthly_email_enabled ? "true" : "false");
  c.ok(*req);
}

bool ReportHandler::resellerOwnsSubscription(uint64_t user_id, uint64_t subscription_id) const {
  auto rows = db_->exec(kResellerOwns, {user_id, subscription_id});
  if (!rows) {
    log::error("client report: reseller ownership check failed",
               {{"subscription_id", subscription_id}, {"error", rows.error()}});
    return false;
  }
  return !rows->empty();
}

// --- the report --------------------------------------------------------------

Result<std::optional<clientReport>> ReportHandler::buildReport(const CallContext& ctx,
                                                               uint64_t subscription_id,
                                                               int64_t days) const {
  auto sub = db_->exec(kSubscription, {subscription_id});
  if (!sub) return fail(sub.error().wrap("report: subscription"));
  if (sub->empty()) return std::optional<clientReport>{};
  const Time now = svc_->clock.now();
  const Time from = now + Time::Micros(-std::chrono::hours(24) * days);

  clientReport r;
  r.subscription.id = subscription_id;
  r.subscription.status = sub->get<std::string>(0, 1);
  r.subscription.main_domain = sub->get<std::string>(0, 2);
  const int64_t disk_usage_mb = sub->get<int64_t>(0, 3);
  const std::string company = text_or_empty(*sub, 0, 4);
  if (!company.empty())
    r.subscription.customer_name = company;
  else if (!sub->is_null(0, 5))
    r.subscription.customer_name = sub->get<std::string>(0, 5) + " " + sub->get<std::string>(0, 6);
  r.subscription.package = text_or_empty(*sub, 0, 7);
  r.period = {.days = days, .from = whole_seconds(from), .to = whole_seconds(now)};
  r.generated_at = r.period.to;

  auto listed = db::list(*db_, db::Query<models::Site>().where_eq(&models::Site::subscription_id,
                                                                    subscription_id));
  if (!listed) return fail(listed.error().wrap("report: sites"));
  const std::vector<models::Site> sites = std::move(*listed);
  std::vector<DomainRow> domains;
  {
    auto rows = db_->exec(kDomains, {subscription_id});
    if (!rows) return fail(rows.error().wrap("report: domains"));
    for (int i = 0; i < rows->size(); ++i)
      domains.push_back({.id = rows->get<uint64_t>(i, 0),
                         .name = rows->get<std::string>(i, 1),
                         .ssl_enabled = rows->get<bool>(i, 2),
                         .ssl_expiry = rows->is_null(i, 3)
                                           ? std::nullopt
                                           : std::optional<Time>(rows->get<Time>(i, 3))});
  }

  // Uptime: the sites with an enabled monitor, each with its checks since from.
  if (!sites.empty()) {
    std::unordered_map<uint64_t, std::string> status_of;
    auto monitors = db_->exec(kMonitors, {subscription_id});
    if (!monitors) return fail(monitors.error().wrap("report: monitors"));
    for (int i = 0; i < monitors->size(); ++i)
      status_of[monitors->get<uint64_t>(i, 0)] = monitors->get<std::string>(i, 1);
    std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> checks_of;  // total, up
    auto checks = db_->exec(kChecks, {subscription_id, from});
    if (!checks) return fail(checks.error().wrap("report: checks"));
    for (int i = 0; i < checks->size(); ++i)
      checks_of[checks->get<uint64_t>(i, 0)] = {checks->get<int64_t>(i, 1), checks->get<int64_t>(i, 2)};
    double sum = 0;
    for (const auto& s : sites) {
      auto st = status_of.find(s.id);
      if (st == status_of.end()) continue;
      auto [total, up] = checks_of.contains(s.id) ? checks_of[s.id] : std::pair<int64_t, int64_t>{};
      const double pct = total > 0 ? double(up) / double(total) * 100 : 0;
      r.uptime.sites.push_back(
          {.domain = s.domain, .status = st->second, .uptime_pct = round2(pct), .checks = total});
      sum += pct;
    }
    r.uptime.monitored = int64_t(r.uptime.sites.size());
    if (r.uptime.monitored > 0) r.uptime.overall_pct = round2(sum / double(r.uptime.monitored));
  }

  // Backups: the jobs of the period; the last success of any age and type.
  if (auto rows = db_->exec(kBackupCounts, {subscription_id, from}); !rows) {
    return fail(rows.error().wrap("report: backups"));
  } else if (!rows->empty()) {
    r.backups.total = rows->get<int64_t>(0, 0);
    r.backups.success = rows->get<int64_t>(0, 1);
    r.backups.failed = rows->get<int64_t>(0, 2);
  }
  if (auto rows = db_->exec(kLastBackup, {subscription_id}); !rows) {
    return fail(rows.error().wrap("report: last backup"));
  } else if (!rows->empty()) {
    r.backups.last_success_at = whole_seconds(rows->get<Time>(0, 0));
    r.backups.last_size_bytes = rows->get<int64_t>(0, 1);
  }

  // Certificates.
  for (const auto& d : domains) {
    ++r.ssl.total;
    reportSSLDomain row{.domain = d.name, .enabled = d.ssl_enabled};
    if (d.ssl_expiry) {
      row.expires_at = whole_seconds(*d.ssl_expiry);
      const auto hours = std::chrono::floor<std::chrono::hours>(*d.ssl_expiry - now).count();
      row.days_left = int64_t(std::floor(double(hours) / 24));
      if (d.ssl_enabled && *d.ssl_expiry > now) {
        ++r.ssl.secured;
        if (r.ssl.nearest_expiry_days == -1 || row.days_left < r.ssl.nearest_expiry_days)
          r.ssl.nearest_expiry_days = row.days_left;
      }
    }
    r.ssl.domains.push_back(std::move(row));
  }

  // Malware: the newest scan and the active findings of every scan.
  if (auto rows = db_->exec(kLastScan, {subscription_id}); !rows) {
    return fail(rows.error().wrap("report: last scan"));
  } else if (!rows->empty()) {
    r.malware.status = rows->get<std::string>(0, 0);
    r.malware.last_scan_at =
        whole_seconds(rows->is_null(0, 1) ? rows->get<Time>(0, 2) : rows->get<Time>(0, 1));
  }
  if (auto rows = db_->exec(kOpenFindings, {subscription_id}); !rows) {
    return fail(rows.error().wrap("report: findings"));
  } else {
    for (int i = 0; i < rows->size(); ++i) {
      const int64_t n = rows->get<int64_t>(i, 1);
      r.malware.by_severity[rows->get<std::string>(i, 0)] = n;
      r.malware.open_findings += n;
    }
  }

  // Resources: the stored limits, then the live figures within 8 s.
  r.resources.disk_usage_mb = disk_usage_mb;
  if (auto rows = db_->exec(kLimits, {subscription_id}); !rows) {
    return fail(rows.error().wrap("report: limits"));
  } else if (!rows->empty()) {
    r.resources.limits_set = true;
    r.resources.memory_max_mb = rows->get<int64_t>(0, 0);
    r.resources.cpu_quota_percent = rows->get<int64_t>(0, 1);
    r.resources.tasks_max = rows->get<int64_t>(0, 2);
  }
  if (sites_ && !sites.empty()) {
    double sum = 0;
    for (const auto& row : sites_->resourceRowsForSites(ctx.limited(8s), sites, nullptr)) {
      if (!row.available) continue;
      r.resources.live_available = true;
      const bool throttled = row.cpu_throttled || row.memory_throttled;
      r.resources.throttled = r.resources.throttled || throttled;
      r.resources.live_sites.push_back({.domain = row.domain,
                                        .memory_percent = round2(row.memory_percent),
                                        .memory_current_mb = round2(row.memory_current_mb),
                                        .memory_max_mb = row.memory_max_mb,
                                        .throttled = throttled});
      sum += row.memory_percent;
    }
    if (!r.resources.live_sites.empty())
      r.resources.memory_percent_avg = round2(sum / double(r.resources.live_sites.size()));
  }

  // Deliverability, from the dashboard's cache.
  if (auto dash = loadDeliverabilityCache(*svc_->settings)) {
    r.deliverability.available = true;
    std::unordered_map<uint64_t, const deliverabilityDashboardEntry*> entry_of;
    if (dash->entries)
      for (const auto& e : *dash->entries) entry_of[e.domain_id] = &e;
    std::vector<std::string> grades;
    for (const auto& d : domains) {
      auto it = entry_of.find(d.id);
      if (it == entry_of.end()) continue;
      r.deliverability.domains.push_back(
          {.domain = it->second->domain, .score = it->second->score, .grade = it->second->grade});
      grades.push_back(it->second->grade);
    }
    r.deliverability.average_grade = averageGrade(grades);
  }
  return r;
}

// --- the monthly mail ----------------------------------------------------------

std::pair<std::string, std::string> renderReportEmail(const clientReport& r) {
  const std::string& name =
      r.subscription.main_domain.empty() ? r.subscription.customer_name : r.subscription.main_domain;
  const auto fmt = [](const char* f, auto... args) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, f, args...);
    return std::string(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
  };
  const auto days = static_cast<long long>(r.period.days);
  std::string subject = "Hosting-Bericht " + name + " \u2014 letzte " + std::to_string(days) + " Tage";
  std::string body;
  const auto line = [&body](std::string_view l) {
    body += l;
    body += "\r\n";
  };
  line("Guten Tag,");
  line("");
  line("anbei die Zusammenfassung f\u00fcr " + name + " (Zeitraum: letzte " + std::to_string(days) +
       " Tage):");
  line("");
  if (r.uptime.monitored > 0)
    line(fmt("\u2022 Verf\u00fcgbarkeit: %.2f%% (%lld Website(s))", r.uptime.overall_pct,
             static_cast<long long>(r.uptime.monitored)));
  line(fmt("\u2022 Backups: %lld von %lld erfolgreich", static_cast<long long>(r.backups.success),
           static_cast<long long>(r.backups.total)));
  std::string ssl = fmt("\u2022 SSL: %lld von %lld Domain(s) gesichert",
                        static_cast<long long>(r.ssl.secured), static_cast<long long>(r.ssl.total));
  if (r.ssl.nearest_expiry_days >= 0)
    ssl += fmt(" (n\u00e4chster Ablauf in %lld Tagen)",
               static_cast<long long>(r.ssl.nearest_expiry_days));
  line(ssl);
  line(fmt("\u2022 Sicherheit: %lld offene(r) Malware-Fund(e)",
           static_cast<long long>(r.malware.open_findings)));
  if (r.resources.live_available)
    line(fmt("\u2022 Arbeitsspeicher: \u00d8 %.0f%%", r.resources.memory_percent_avg));
  if (r.deliverability.available && !r.deliverability.average_grade.empty())
    line("\u2022 Mail-Zustellbarkeit: Note " + r.deliverability.average_grade);
  line("");
  line("Mit freundlichen Gr\u00fc\u00dfen");
  return {std::move(subject), std::move(body)};
}

bool ReportHandler::sendMonthlyReports(const CallContext& ctx, std::string_view month) {
  const std::string sent_key = std::string(kSentPrefix) + std::string(month);
  std::set<uint64_t> sent = decodeSent(svc_->settings->getPanelSetting(sent_key, ""));
  auto subs = db_->exec(kActiveSubscriptions, {});
  if (!subs) {
    log::warn("monthly report: active subscriptions could not be read", {{"error", subs.error()}});
    return false;
  }
  bool all_sent = true;
  int64_t count = 0;
  for (int i = 0; i < subs->size(); ++i) {
    if (ctx.stopped()) return false;
    const uint64_t id = subs->get<uint64_t>(i, 0);
    const std::string email = text_or_empty(*subs, i, 1);
    if (email.empty() || sent.contains(id)) continue;
    auto report = buildReport(CallContext::background(), id, kMonthlyDays);
    if (!report) {
      log::warn("monthly report could not be built", {{"subscription", id}, {"err", report.error()}});
      all_sent = false;
      continue;
    }
    if (!*report) continue;
    auto [subject, body] = renderReportEmail(**report);
    if (auto st = mailer_->SendContext(ctx, email, subject, body); !st) {
      log::warn("monthly report send failed", {{"subscription", id}, {"err", st.error()}});
      all_sent = false;
      continue;
    }
    ++count;
    // Recorded at once: a pass cut short does not mail this one again.
    sent.insert(id);
    svc_->settings->setPanelSetting(sent_key,
                                    json::encode(std::vector<uint64_t>(sent.begin(), sent.end())));
  }
  log::info("monthly reports sent", {{"count", count}});
  return all_sent;
}

void ReportHandler::runMonthlyCheck(const CallContext& ctx) {
  if (svc_->settings->getPanelSetting(kEnabledKey, "false") != "true") return;
  const std::string month = monthOf(svc_->clock.now());
  if (svc_->settings->getPanelSetting(kLastSentKey, "") == month) return;
  if (!mailer_ || mailer_->From.empty()) {
    // Every send would fail; the month stays open for when a sender is set.
    log::warn("monthly report: SMTP From address not configured, nothing sent", {{"month", month}});
    return;
  }
  // Only a pass without failures closes the month; the next daily check
  // mails only those not yet served.
  if (sendMonthlyReports(ctx, month)) svc_->settings->setPanelSetting(kLastSentKey, month);
}

worker::Component* ReportHandler::StartMonthlyReportWorker(worker::Lifecycle& lifecycle) {
  if (!mailer_) return nullptr;
  log::info("monthly report worker started", {{"interval", "24h"}});
  return &lifecycle.start(std::make_unique<worker::Routine>(
      "monthly report mail", worker::Schedule::every(24h, 240s),
      // Weakly: the lifecycle outlives the router that owns the handler.
      [weak = weak_from_this()](const CallContext& ctx) {
        if (auto self = weak.lock()) self->runMonthlyCheck(ctx);
      }));
}

}  // namespace zorvik::handlers
