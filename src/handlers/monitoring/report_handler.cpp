// The client hosting report and its monthly mail. No section makes the
// report fail: a source that is empty or cannot be read leaves its section
// at zero values.

#include "handlers/monitoring/report_handler.h"

#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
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

// Only the exact text "true" counts as on; a missing setting reads as "false".
constexpr std::string_view kEnabledKey = "reports_monthly_email_enabled";
// Holds the month of the last pass that ended without failures, for example "2026-12".
constexpr std::string_view kLastSentKey = "reports_monthly_last_sent";
// The month is appended, as in "report_mail_sent_2026-12"; the value is a JSON array of
// subscription ids.
constexpr std::string_view kSentPrefix = "report_mail_sent_";
// The fallback for the query parameter, kept apart from the mail's period below so that either can
// change alone.
constexpr int64_t kDefaultDays = 30;
constexpr int64_t kMonthlyDays = 30;

// The sections of a batch of subscriptions, one statement each; the
// subscription's id comes first in every row.
constexpr db::Sql kSubscriptions =
    "SELECT s.id, s.status, s.main_domain, s.disk_usage_mb, c.company, c.first_name, "
    "c.last_name, p.name FROM subscriptions s "
    "LEFT JOIN customers c ON c.id = s.customer_id "
    "LEFT JOIN packages p ON p.id = s.package_id WHERE s.id = ANY($1)";
// Aliases are left out here, so they count neither among the certificates nor in deliverability.
constexpr db::Sql kDomains =
    "SELECT subscription_id, id, name, ssl_enabled, ssl_expiry FROM domains "
    "WHERE subscription_id = ANY($1) AND is_alias = false";
constexpr db::Sql kMonitors =
    "SELECT site_id, last_status FROM uptime_monitors WHERE enabled = true AND site_id = ANY($1)";
constexpr db::Sql kChecks =
    "SELECT site_id, count(*), count(*) FILTER (WHERE is_up) FROM uptime_checks "
    "WHERE checked_at >= $2 AND site_id = ANY($1) GROUP BY site_id";
// A job in any other status counts only in the total, so success and failed together can be less
// than total.
constexpr db::Sql kBackupCounts =
    "SELECT b.subscription_id, count(*), count(*) FILTER (WHERE j.status = 'success'), "
    "count(*) FILTER (WHERE j.status IN ('failed', 'prune_failed')) FROM backup_jobs j "
    "JOIN backup_schedules b ON b.id = j.schedule_id "
    "WHERE j.type = 'backup' AND j.created_at >= $2 AND b.subscription_id = ANY($1) "
    "GROUP BY b.subscription_id";
// DISTINCT ON keeps the first row of each subscription, which the ORDER BY makes the newest; the
// sort must therefore begin with the same column. Pruned backups are skipped, as they no longer
// count as a last success.
constexpr db::Sql kLastBackups =
    "SELECT DISTINCT ON (b.subscription_id) b.subscription_id, j.created_at, j.size_bytes "
    "FROM backup_jobs j JOIN backup_schedules b ON b.id = j.schedule_id "
    "WHERE j.status = 'success' AND j.pruned_at IS NULL AND b.subscription_id = ANY($1) "
    "ORDER BY b.subscription_id, j.created_at DESC";
// Newest by creation, so a scan that has not completed yet can be the one chosen; its completed_at
// is then null.
constexpr db::Sql kLastScans =
    "SELECT DISTINCT ON (subscription_id) subscription_id, status, completed_at, created_at "
    "FROM malware_scans WHERE subscription_id = ANY($1) ORDER BY subscription_id, created_at DESC";
constexpr db::Sql kOpenFindings =
    "SELECT s.subscription_id, f.severity, count(*) FROM malware_findings f "
    "JOIN malware_scans s ON s.id = f.scan_id "
    "WHERE s.subscription_id = ANY($1) AND f.status = 'active' GROUP BY s.subscription_id, f.severity";
constexpr db::Sql kLimits =
    "SELECT subscription_id, memory_max_mb, cpu_quota_percent, tasks_max FROM resource_limits "
    "WHERE subscription_id = ANY($1)";
// A row comes back only if the whole chain from user to reseller to customer to subscription
// holds.
constexpr db::Sql kResellerOwns =
    "SELECT 1 FROM resellers r JOIN customers c ON c.reseller_id = r.id "
    "JOIN subscriptions s ON s.customer_id = c.id WHERE r.user_id = $1 AND s.id = $2";
// A batch of the active subscriptions after an id, through their key.
constexpr db::Sql kActiveSubscriptions =
    "SELECT s.id, c.email FROM subscriptions s JOIN customers c ON c.id = s.customer_id "
    "WHERE s.status = 'active' AND s.id > $1 ORDER BY s.id LIMIT $2";

// RFC 3339 in UTC without a fraction.
std::string whole_seconds(Time t) {
  // Going through whole seconds drops the microseconds, so 12:00:00.750 becomes 12:00:00.
  return Time::from_unix_micros(t.unix_seconds() * 1000000).rfc3339();
}

// The LEFT JOINs give null columns for a subscription without a customer or package; these read as
// empty text.
std::string text_or_empty(const db::Rows& rows, int row, int col) {
  return rows.is_null(row, col) ? std::string() : rows.get<std::string>(row, col);
}

struct DomainRow {
  uint64_t subscription_id = 0;
  uint64_t id = 0;
  std::string name;
  bool ssl_enabled = false;
  std::optional<Time> ssl_expiry;
};

// Never an error: input that is not a plain whole number from 1 to 365 gives the default. "7"
// gives 7, while "0", "366", "7d" and "+7" give 30. The check on end is what rejects "7d", since
// from_chars alone would accept its leading digit.
int64_t parseDays(std::string_view text) {
  if (text.empty()) return kDefaultDays;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 365) return kDefaultDays;
  return v;
}

// A grade that is not exactly one character, the empty one included, gets 1 point, which
// averageGrade turns into "F" when it stands alone.
int gradePoints(std::string_view g) {
  if (g.size() != 1) return 1;
  return gradeRank(g);
}

// "2026-12" of the UTC time.
std::string monthOf(Time t) { return t.rfc3339().substr(0, 7); }

// An unreadable list is logged and treated as empty, so the pass goes on as if nobody had been
// mailed in that month.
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

// The pointer only selects the overload by type and is not read. A subscription without a
// successful backup has no last_success_at in its JSON instead of an empty string.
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

// Grades are averaged as points and rounded to the nearest whole, halves upwards: 5, 4 and 2
// points give 3.67, so 4 and "B". No grades give an empty string, which the JSON and the mail
// leave out.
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

// db_ is read from svc_, so svc_ must be declared before it in the class. The site handler and the
// mailer may be null; the code that uses them checks for that.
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

// Three outcomes are kept apart: an error while building, a build that found no such subscription,
// and a report.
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

// A failed query counts as not owned, so a database error refuses access instead of granting it.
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
  // The single report is a batch of one, so the page and the monthly mail show figures computed by
  // the same code.
  const auto grades = deliverabilityGrades();
  auto reports = buildReports(ctx, {int64_t(subscription_id)}, days, grades);
  if (!reports) return fail(reports.error());
  if (reports->empty()) return std::optional<clientReport>{};
  return std::optional<clientReport>(std::move(reports->begin()->second));
}

// No cache gives nullopt, a cache without entries gives an empty map. buildReports marks
// deliverability as available in the second case only.
std::optional<ReportHandler::Grades> ReportHandler::deliverabilityGrades() const {
  auto dash = loadDeliverabilityCache(*svc_->settings);
  if (!dash) return std::nullopt;
  Grades out;
  if (dash->entries)
    for (auto& e : *dash->entries) out.emplace(e.domain_id, std::move(e));
  return out;
}

// Reads each section for all ids at once and spreads the rows over the reports by subscription id.
// An id without a subscription has no entry in the result, so callers must not expect one for each
// id. A failing statement ends the whole batch with its error.
Result<std::map<uint64_t, clientReport>> ReportHandler::buildReports(
    const CallContext& ctx, const std::vector<int64_t>& ids, int64_t days,
    const std::optional<Grades>& grades) const {
  std::map<uint64_t, clientReport> reports;
  auto subs = db_->exec(kSubscriptions, {ids});
  if (!subs) return fail(subs.error().wrap("report: subscriptions"));
  if (subs->empty()) return reports;
  const Time now = svc_->clock.now();
  // A rolling window of days times 24 hours back from now, not calendar days. The same two times
  // serve every section, so their periods match.
  const Time from = now + Time::Micros(-std::chrono::hours(24) * days);

  std::map<uint64_t, int64_t> disk_usage_of;
  for (int i = 0; i < subs->size(); ++i) {
    // The one place where an entry is created; the later sections only fill in those that exist.
    clientReport& r = reports[subs->get<uint64_t>(i, 0)];
    r.subscription.id = subs->get<uint64_t>(i, 0);
    r.subscription.status = subs->get<std::string>(i, 1);
    r.subscription.main_domain = subs->get<std::string>(i, 2);
    disk_usage_of[r.subscription.id] = subs->get<int64_t>(i, 3);
    const std::string company = text_or_empty(*subs, i, 4);
    // The company name wins. Otherwise first and last name are joined, and with no first name on
    // record the customer name stays empty.
    if (!company.empty())
      r.subscription.customer_name = company;
    else if (!subs->is_null(i, 5))
      r.subscription.customer_name = subs->get<std::string>(i, 5) + " " + subs->get<std::string>(i, 6);
    r.subscription.package = text_or_empty(*subs, i, 7);
    r.period = {.days = days, .from = whole_seconds(from), .to = whole_seconds(now)};
    r.generated_at = r.period.to;
  }
  // Looks up without inserting; reports[id] would create a blank report for an unknown id.
  const auto report_of = [&](uint64_t id) -> clientReport* {
    auto it = reports.find(id);
    return it == reports.end() ? nullptr : &it->second;
  };

  std::map<uint64_t, std::vector<models::Site>> sites_of;
  std::vector<int64_t> site_ids;
  {
    auto rows = db::list(*db_, db::Query<models::Site>()
                                   .where("subscription_id = ANY($1)", {ids})
                                   .order_by(&models::Site::id));
    if (!rows) return fail(rows.error().wrap("report: sites"));
    for (auto& s : *rows) {
      // The id is taken before the site is moved into its list.
      site_ids.push_back(int64_t(s.id));
      sites_of[s.subscription_id].push_back(std::move(s));
    }
  }
  std::map<uint64_t, std::vector<DomainRow>> domains_of;
  {
    auto rows = db_->exec(kDomains, {ids});
    if (!rows) return fail(rows.error().wrap("report: domains"));
    for (int i = 0; i < rows->size(); ++i)
      domains_of[rows->get<uint64_t>(i, 0)].push_back(
          {.subscription_id = rows->get<uint64_t>(i, 0),
           .id = rows->get<uint64_t>(i, 1),
           .name = rows->get<std::string>(i, 2),
           .ssl_enabled = rows->get<bool>(i, 3),
           .ssl_expiry = rows->is_null(i, 4) ? std::nullopt
                                             : std::optional<Time>(rows->get<Time>(i, 4))});
  }

  // Uptime: the sites with an enabled monitor, each with its checks since from.
  std::unordered_map<uint64_t, std::string> status_of;
  std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> checks_of;  // total, up
  // Without sites both statements are skipped, and each report keeps an empty uptime section.
  if (!site_ids.empty()) {
    auto monitors = db_->exec(kMonitors, {site_ids});
    if (!monitors) return fail(monitors.error().wrap("report: monitors"));
    for (int i = 0; i < monitors->size(); ++i)
      status_of[monitors->get<uint64_t>(i, 0)] = monitors->get<std::string>(i, 1);
    auto checks = db_->exec(kChecks, {site_ids, from});
    if (!checks) return fail(checks.error().wrap("report: checks"));
    for (int i = 0; i < checks->size(); ++i)
      checks_of[checks->get<uint64_t>(i, 0)] = {checks->get<int64_t>(i, 1),
                                                 checks->get<int64_t>(i, 2)};
  }
  for (auto& [id, r] : reports) {
    double sum = 0;
    for (const auto& s : sites_of[id]) {
      auto st = status_of.find(s.id);
      // A site without an enabled monitor is left out, even if it has checks in the period.
      if (st == status_of.end()) continue;
      auto [total, up] = checks_of.contains(s.id) ? checks_of[s.id] : std::pair<int64_t, int64_t>{};
      // A monitored site without checks counts as 0 % and lowers the average; the guard also
      // avoids dividing by zero.
      const double pct = total > 0 ? double(up) / double(total) * 100 : 0;
      r.uptime.sites.push_back(
          {.domain = s.domain, .status = st->second, .uptime_pct = round2(pct), .checks = total});
      sum += pct;
    }
    r.uptime.monitored = int64_t(r.uptime.sites.size());
    // The mean over sites, not over checks: 99 of 100 and 1 of 2 give 99 % and 50 %, so 74.5 %
    // overall. The sum holds unrounded values, so rounding happens once.
    if (r.uptime.monitored > 0) r.uptime.overall_pct = round2(sum / double(r.uptime.monitored));
  }

  // Backups: the jobs of the period; the last success of any age and type.
  auto counts = db_->exec(kBackupCounts, {ids, from});
  if (!counts) return fail(counts.error().wrap("report: backups"));
  for (int i = 0; i < counts->size(); ++i)
    if (auto* r = report_of(counts->get<uint64_t>(i, 0))) {
      r->backups.total = counts->get<int64_t>(i, 1);
      r->backups.success = counts->get<int64_t>(i, 2);
      r->backups.failed = counts->get<int64_t>(i, 3);
    }
  auto last_backups = db_->exec(kLastBackups, {ids});
  if (!last_backups) return fail(last_backups.error().wrap("report: last backup"));
  for (int i = 0; i < last_backups->size(); ++i)
    if (auto* r = report_of(last_backups->get<uint64_t>(i, 0))) {
      r->backups.last_success_at = whole_seconds(last_backups->get<Time>(i, 1));
      r->backups.last_size_bytes = last_backups->get<int64_t>(i, 2);
    }

  // Certificates.
  for (auto& [id, r] : reports) {
    for (const auto& d : domains_of[id]) {
      ++r.ssl.total;
      reportSSLDomain row{.domain = d.name, .enabled = d.ssl_enabled};
      if (d.ssl_expiry) {
        row.expires_at = whole_seconds(*d.ssl_expiry);
        // Rounds down to hours, then to days, so 36 hours left give 1. An expiry one hour ago
        // gives -1 hours and floor makes that -1 day, where an integer division would give 0 and
        // look like expiring today.
        const auto hours = std::chrono::floor<std::chrono::hours>(*d.ssl_expiry - now).count();
        row.days_left = int64_t(std::floor(double(hours) / 24));
        // Only an enabled certificate that has not expired counts as secured and takes part in the
        // nearest expiry. Its days_left is thus 0 or more.
        if (d.ssl_enabled && *d.ssl_expiry > now) {
          ++r.ssl.secured;
          // -1 marks that no secured domain was found yet. It cannot collide with a real value,
          // and renderReportEmail uses it to leave the expiry out.
          if (r.ssl.nearest_expiry_days == -1 || row.days_left < r.ssl.nearest_expiry_days)
            r.ssl.nearest_expiry_days = row.days_left;
        }
      }
      r.ssl.domains.push_back(std::move(row));
    }
  }

  // Malware: the newest scan and the active findings of every scan.
  auto scans = db_->exec(kLastScans, {ids});
  if (!scans) return fail(scans.error().wrap("report: last scan"));
  for (int i = 0; i < scans->size(); ++i)
    if (auto* r = report_of(scans->get<uint64_t>(i, 0))) {
      r->malware.status = scans->get<std::string>(i, 1);
      // A scan without a completion time is dated by its creation.
      r->malware.last_scan_at =
          whole_seconds(scans->is_null(i, 2) ? scans->get<Time>(i, 3) : scans->get<Time>(i, 2));
    }
  auto findings = db_->exec(kOpenFindings, {ids});
  if (!findings) return fail(findings.error().wrap("report: findings"));
  for (int i = 0; i < findings->size(); ++i)
    if (auto* r = report_of(findings->get<uint64_t>(i, 0))) {
      const int64_t n = findings->get<int64_t>(i, 2);
      r->malware.by_severity[findings->get<std::string>(i, 1)] = n;
      // There is one row for each severity, so the counts add up to the total.
      r->malware.open_findings += n;
    }

  // Resources: the stored limits, then the live figures within 8 s.
  for (auto& [id, r] : reports) r.resources.disk_usage_mb = disk_usage_of[id];
  auto limits = db_->exec(kLimits, {ids});
  if (!limits) return fail(limits.error().wrap("report: limits"));
  for (int i = 0; i < limits->size(); ++i)
    if (auto* r = report_of(limits->get<uint64_t>(i, 0))) {
      // Tells a subscription with a stored limits row from one whose limits are just zero by
      // default.
      r->resources.limits_set = true;
      r->resources.memory_max_mb = limits->get<int64_t>(i, 1);
      r->resources.cpu_quota_percent = limits->get<int64_t>(i, 2);
      r->resources.tasks_max = limits->get<int64_t>(i, 3);
    }
  for (auto& [id, r] : reports) {
    const auto& sites = sites_of[id];
    // Without a site handler or sites, live_available keeps its initial value and the stored
    // limits stand alone.
    if (!sites_ || sites.empty()) continue;
    double sum = 0;
    // The 8 s are set anew for each subscription, so the live readings of a large batch can add up
    // to far more.
    for (const auto& row : sites_->resourceRowsForSites(ctx.limited(8s), sites, nullptr)) {
      // Sites that give no reading are skipped instead of counted as 0 %, so the average below
      // covers only those in live_sites.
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
  if (grades) {
    for (auto& [id, r] : reports) {
      // Set as soon as there is a cache, even if none of the domains is in it; the average grade
      // is then empty.
      r.deliverability.available = true;
      std::vector<std::string> letters;
      for (const auto& d : domains_of[id]) {
        auto it = grades->find(d.id);
        if (it == grades->end()) continue;
        r.deliverability.domains.push_back(
            {.domain = it->second.domain, .score = it->second.score, .grade = it->second.grade});
        letters.push_back(it->second.grade);
      }
      r.deliverability.average_grade = averageGrade(letters);
    }
  }
  return reports;
}

// --- the monthly mail ----------------------------------------------------------

std::pair<std::string, std::string> renderReportEmail(const clientReport& r) {
  // Both branches are strings inside r, so the reference stays valid for the whole function.
  const std::string& name =
      r.subscription.main_domain.empty() ? r.subscription.customer_name : r.subscription.main_domain;
  // For short lines only: the result is cut at 511 bytes, because snprintf returns the length it
  // would have needed and clamp limits that to what the buffer holds. An encoding error gives an
  // empty string. Arguments must match the format exactly, hence the casts to long long for %lld.
  // Names are joined with + instead, so a long one is not cut.
  const auto fmt = [](const char* f, auto... args) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, f, args...);
    return std::string(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
  };
  const auto days = static_cast<long long>(r.period.days);
  std::string subject = "Hosting-Bericht " + name + " \u2014 letzte " + std::to_string(days) + " Tage";
  std::string body;
  // Mail text uses CRLF line ends, so lines are added through here only.
  const auto line = [&body](std::string_view l) {
    body += l;
    body += "\r\n";
  };
  line("Guten Tag,");
  line("");
  line("anbei die Zusammenfassung f\u00fcr " + name + " (Zeitraum: letzte " + std::to_string(days) +
       " Tage):");
  line("");
  // Uptime, memory and deliverability appear only with data behind them, while backups,
  // certificates and malware are printed even at zero.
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

// Mails the active subscriptions not yet served for the month and returns true only if the pass
// ran to its end without a failed read, build or send. On false the caller leaves the month open,
// and the list of served ids keeps the next pass from mailing anyone twice.
bool ReportHandler::sendMonthlyReports(const CallContext& ctx, std::string_view month) {
  // A key for each month lets a new month start with an empty list without clearing the old one.
  const std::string sent_key = std::string(kSentPrefix) + std::string(month);
  std::set<uint64_t> sent = decodeSent(svc_->settings->getPanelSetting(sent_key, ""));
  const auto grades = deliverabilityGrades();
  bool all_sent = true;
  int64_t count = 0;
  // A batch of subscriptions at a time, by id: their reports are read with
  // one statement a section, and the ones mailed recorded once a batch and
  // before a stop, with no connection held over a send.
  for (uint64_t after = 0;;) {
    // Pages by key instead of OFFSET, so subscriptions added or deactivated during the pass do not
    // shift later batches.
    auto subs = db_->exec(kActiveSubscriptions, {int64_t(after), kReportBatch});
    if (!subs) {
      log::warn("monthly report: active subscriptions could not be read", {{"error", subs.error()}});
      return false;
    }
    if (subs->empty()) break;
    // Moves on from the last row read, before any filtering, so a batch in which nobody is due is
    // not read again.
    after = subs->get<uint64_t>(subs->size() - 1, 0);
    std::vector<int64_t> due;
    std::map<uint64_t, std::string> email_of;
    for (int i = 0; i < subs->size(); ++i) {
      const uint64_t id = subs->get<uint64_t>(i, 0);
      std::string email = text_or_empty(*subs, i, 1);
      // A customer without an address is passed over without touching all_sent; otherwise one
      // missing address would keep the month open.
      if (email.empty() || sent.contains(id)) continue;
      due.push_back(int64_t(id));
      email_of[id] = std::move(email);
    }
    std::map<uint64_t, clientReport> reports;
    if (!due.empty()) {
      // Built on a background context, so a stop of ctx is not passed into the reading; it is
      // noticed before the next send.
      auto built = buildReports(CallContext::background(), due, kMonthlyDays, grades);
      if (built) {
        reports = std::move(*built);
      } else {
        // The batch waits for the next daily check, which mails only those not yet served.
        log::warn("monthly reports could not be built",
                  {{"subscriptions", int64_t(due.size())}, {"err", built.error()}});
        all_sent = false;
      }
    }
    bool mailed = false, stopped = false;
    for (const auto& [id, report] : reports) {
      // Checked before each mail. Leaving the loop with break, not return, lets the ids mailed so
      // far be stored first.
      if (ctx.stopped()) {
        stopped = true;
        break;
      }
      auto [subject, body] = renderReportEmail(report);
      // The address is present for each report, since reports were built only from the ids in due.
      if (auto st = mailer_->SendContext(ctx, email_of[id], subject, body); !st) {
        log::warn("monthly report send failed", {{"subscription", id}, {"err", st.error()}});
        all_sent = false;
        continue;
      }
      ++count;
      // Marked only after the send succeeded, so a failed one is tried again on the next check.
      sent.insert(id);
      mailed = true;
    }
    if (mailed)
      svc_->settings->setPanelSetting(sent_key,
                                      json::encode(std::vector<uint64_t>(sent.begin(), sent.end())));
    // A stop after the very last mail also returns false. The next check then finds everyone in
    // the list, sends nothing and closes the month.
    if (stopped || ctx.stopped()) return false;
    // A batch below the limit must be the last one, which saves a query that would return nothing.
    if (subs->size() < kReportBatch) break;
  }
  log::info("monthly reports sent", {{"count", count}});
  return all_sent;
}

// Runs daily but does its work once a month: after a clean pass the stored month equals the
// current one and the check ends early. Switching the mail on mid-month therefore sends at the
// next check, not on the first of the next month.
void ReportHandler::runMonthlyCheck(const CallContext& ctx) {
  if (svc_->settings->getPanelSetting(kEnabledKey, "false") != "true") return;
  const std::string month = monthOf(svc_->clock.now());
  if (svc_->settings->getPanelSetting(kLastSentKey, "") == month) return;
  if (!mailer_ || mailer_->sender().empty()) {
    // Every send would fail; the month stays open for when a sender is set.
    log::warn("monthly report: SMTP From address not configured, nothing sent", {{"month", month}});
    return;
  }
  // Only a pass without failures closes the month; the next daily check
  // mails only those not yet served.
  if (sendMonthlyReports(ctx, month)) svc_->settings->setPanelSetting(kLastSentKey, month);
}

// Returns null when there is no mailer. Otherwise the component belongs to the lifecycle, and the
// caller gets a plain pointer that it must not delete.
worker::Component* ReportHandler::StartMonthlyReportWorker(worker::Lifecycle& lifecycle) {
  if (!mailer_) return nullptr;
  log::info("monthly report worker started", {{"interval", "24h"}});
  return &lifecycle.start(std::make_unique<worker::Routine>(
      "monthly report mail", worker::Schedule::every(24h, 240s),
      // Weakly: the lifecycle outlives the router that owns the handler.
      [weak = weak_from_this()](const CallContext& ctx) {
        // The lock keeps the handler alive for the length of one run and does nothing once it is
        // gone. The handler must be owned by a shared_ptr, as in Register, or the lock would
        // always be empty.
        if (auto self = weak.lock()) self->runMonthlyCheck(ctx);
      }));
}

}  // namespace zorvik::handlers
