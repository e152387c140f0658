#include "services/notify/subscription_workers.h"

#include <chrono>
#include <cmath>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "models/notify.h"
#include "services/notify/emitter.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::microseconds(24h);
// The first pass waits for the start-up to settle: at once, its joins
// over the accounts' tables met the start-up's own writes (and the test
// fixtures' TRUNCATE) and could deadlock.
constexpr auto kFirstPass = 1min;

// A subscription with its customer, the customer's user, its package and
// the reseller's login: one row each, so a list costs one statement.
#define ZORVIK_SUBSCRIPTION_ROW                                                              \
  "SELECT s.id, s.main_domain, s.expires_at, s.disk_usage_mb, c.id, c.first_name, "          \
  "c.last_name, c.email, u.language, p.id IS NOT NULL, COALESCE(p.name, ''), "               \
  "COALESCE(p.disk_quota_mb, 0), COALESCE(ru.email, '') "                                   \
  "FROM subscriptions s JOIN customers c ON c.id = s.customer_id "                           \
  "JOIN users u ON u.id = c.user_id LEFT JOIN packages p ON p.id = s.package_id "            \
  "LEFT JOIN resellers r ON r.id = c.reseller_id LEFT JOIN users ru ON ru.id = r.user_id "

constexpr db::Sql kExpiringSubscriptions{
    ZORVIK_SUBSCRIPTION_ROW
    "WHERE s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at > $1 "
    "AND s.expires_at <= $2 ORDER BY s.id"};
constexpr db::Sql kExpiredActiveSubscriptions{
    ZORVIK_SUBSCRIPTION_ROW
    "WHERE s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at <= $1 "
    "ORDER BY s.id"};
// The active subscriptions at 80 % of their quota or more (the lower mark
// of diskQuotaEvent), a batch after an id: the others are never read.
constexpr db::Sql kFullSubscriptions{
    ZORVIK_SUBSCRIPTION_ROW
    "WHERE s.status = 'active' AND s.id > $1 AND s.disk_usage_mb >= 1 AND p.disk_quota_mb >= 1 "
    "AND s.disk_usage_mb * 100 / p.disk_quota_mb >= 80 ORDER BY s.id LIMIT $2"};
constexpr db::Sql kSubscriptionByID{ZORVIK_SUBSCRIPTION_ROW "WHERE s.id = $1"};
#undef ZORVIK_SUBSCRIPTION_ROW

struct SubscriptionRow {
  uint64_t id = 0;
  std::string main_domain;
  Time expires_at;
  int64_t disk_usage_mb = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string customer_email;
  std::string language;
  bool has_package = false;
  std::string package_name;
  int64_t disk_quota_mb = 0;
  std::string reseller_email;
};

std::vector<SubscriptionRow> subscription_rows(const db::Rows& r) {
  std::vector<SubscriptionRow> out;
  out.reserve(r.size());
  for (int i = 0; i < r.size(); ++i) {
    const std::string lang = r.get<std::string>(i, 8);
    out.push_back({.id = r.get<uint64_t>(i, 0),
                   .main_domain = r.get<std::string>(i, 1),
                   .expires_at = r.get<Time>(i, 2),
                   .disk_usage_mb = r.get<int64_t>(i, 3),
                   .customer_id = r.get<uint64_t>(i, 4),
                   .customer_name = r.get<std::string>(i, 5) + " " + r.get<std::string>(i, 6),
                   .customer_email = r.get<std::string>(i, 7),
                   .language = lang.empty() ? "de" : lang,
                   .has_package = r.get<bool>(i, 9),
                   .package_name = r.get<std::string>(i, 10),
                   .disk_quota_mb = r.get<int64_t>(i, 11),
                   .reseller_email = r.get<std::string>(i, 12)});
  }
  return out;
}

constexpr db::Sql kSentCount{
    "SELECT count(*) FROM notification_logs WHERE event_key = $1 AND recipient = ANY($2) "
    "AND created_at > $3 AND ($4 = '' OR guard_key = $4)"};

Result<models::NotificationSetting> event_setting(db::Executor& db, std::string_view event) {
  return db::first(db, db::Query<models::NotificationSetting>().where_eq(
                           &models::NotificationSetting::event_key, std::string(event)));
}

void add_branding(const Notifier& n, uint64_t customer_id, Variables& vars) {
  const Branding b = n.ResolveBranding(customer_id);
  vars["panel_name"] = b.panel_name;
  vars["panel_url"] = b.panel_url;
  vars["panel_logo_html"] = LogoHTML(b.logo_url, b.panel_url);
}

// The expired notice of one loaded row, behind its repeat guard.
void send_expired(const Services& s, const SubscriptionRow& sub, Time now) {
  std::vector<std::string> to;
  if (auto admin = s.settings->loadPanelSetting("admin_email"); !admin.empty()) to.push_back(admin);
  if (!sub.customer_email.empty()) to.push_back(sub.customer_email);
  if (to.empty()) return;
  const std::string key = std::to_string(sub.id);
  if (alreadySent(*s.db, "subscription_expired", to, startOfUTCDay(now), key)) return;
  Variables vars{{"customer_name", sub.customer_name},
                 {"subscription_name", sub.main_domain},
                 {"domain", sub.main_domain}};
  add_branding(*s.notifier, sub.customer_id, vars);
  if (auto st = s.notifier->Send("subscription_expired", sub.language, vars, to, key); !st)
    log::warn("failed to send subscription_expired notification",
              {{"subscription_id", sub.id}, {"error", st.error()}});
}

}  // namespace

int64_t loadThreshold(Settings& settings, std::string_view key, int64_t fallback) {
  const auto n = settings.panelSettingInt(key);
  return n && *n >= 1 && *n <= 99 ? *n : fallback;
}

std::string formatGermanDate(Time t) {
  const std::string iso = t.rfc3339();  // "2026-12-15T…"
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

std::string_view diskQuotaEvent(int64_t used_mb, int64_t quota_mb) {
  if (used_mb < 1 || quota_mb < 1) return {};
  const int64_t percent = used_mb * 100 / quota_mb;
  if (percent >= 95) return "disk_quota_critical";
  if (percent >= 80) return "disk_quota_warning";
  return {};
}

Time startOfUTCDay(Time t) {
  const int64_t us = t.unix_micros();
  const int64_t day = kDay.count();
  return Time::from_unix_micros(us - ((us % day) + day) % day);
}

bool alreadySent(db::Executor& db, std::string_view event,
                 const std::vector<std::string>& recipients, Time cut_off,
                 std::string_view guard_key) {
  auto r = db.exec(kSentCount, {std::string(event), recipients, cut_off, std::string(guard_key)});
  return r && !r->empty() && r->get<int64_t>(0, 0) > 0;
}

// --- notification checks -----------------------------------------------------------

NotificationWorker::NotificationWorker(std::shared_ptr<const Services> s) : svc_(std::move(s)) {}

void NotificationWorker::runNotificationChecks(const CallContext& ctx) {
  // Switched off: a debug matter, and the logger writes info and above.
  if (svc_->settings->notifications_off()) return;
  // Every alert is mailed through the notifier; there is nothing to do
  // until one is published.
  if (!svc_->notifier) return;
  void (NotificationWorker::*const checks[])() = {
      &NotificationWorker::checkSubscriptionExpiry, &NotificationWorker::checkSubscriptionExpired,
      &NotificationWorker::checkSSLExpiry,          &NotificationWorker::checkDiskQuota,
      &NotificationWorker::checkServerDiskUsage,    &NotificationWorker::checkServerCPUUsage,
      &NotificationWorker::checkServerRAMUsage,     &NotificationWorker::checkServiceHealth};
  for (auto check : checks) {
    if (ctx.stopped()) return;
    (this->*check)();
  }
}

void NotificationWorker::checkSubscriptionExpiry() {
  const Time now = svc_->clock.now();
  auto rows = svc_->db->exec(kExpiringSubscriptions, {now, now + 7 * kDay});
  if (!rows) {
    log::error("notification worker: failed to query expiring subscriptions",
               {{"error", rows.error()}});
    return;
  }
  const auto subs = subscription_rows(*rows);
  if (subs.empty()) return;
  auto setting = event_setting(*svc_->db, "subscription_expiring");
  if (!setting) {
    log::warn("notification worker: no setting for subscription_expiring",
              {{"error", setting.error()}});
    return;
  }
  const std::string admin = svc_->settings->loadPanelSetting("admin_email");
  for (const auto& sub : subs) {
    std::vector<std::string> to;
    if (setting->notify_customer && !sub.customer_email.empty()) to.push_back(sub.customer_email);
    if (setting->notify_admin && !admin.empty()) to.push_back(admin);
    if (setting->notify_reseller && !sub.reseller_email.empty()) to.push_back(sub.reseller_email);
    if (to.empty()) continue;
    // Guarded per subscription and by the addresses actually mailed: the
    // customer's address alone repeated the administrator's mail hourly.
    const std::string key = std::to_string(sub.id);
    if (alreadySent(*svc_->db, "subscription_expiring", to, startOfUTCDay(now), key)) continue;
    Variables vars{{"customer_name", sub.customer_name},
                   {"subscription_name", sub.main_domain},
                   {"domain", sub.main_domain},
                   {"package_name", sub.package_name},
                   {"expires_at", formatGermanDate(sub.expires_at)}};
    add_branding(*svc_->notifier, sub.customer_id, vars);
    if (auto st = svc_->notifier->Send("subscription_expiring", sub.language, vars, to, key); !st)
      log::error("notification worker: failed to send subscription expiry notification",
                 {{"subscription_id", sub.id}, {"error", st.error()}});
  }
  log::info("notification worker: subscription expiry check complete",
            {{"expiring", int64_t(subs.size())}});
}

void NotificationWorker::checkSubscriptionExpired() {
  const Time now = svc_->clock.now();
  auto rows = svc_->db->exec(kExpiredActiveSubscriptions, {now});
  if (!rows) return;
  for (const auto& sub : subscription_rows(*rows)) send_expired(*svc_, sub, now);
}

void NotificationWorker::checkSSLExpiry() {
  constexpr db::Sql kExpiringCertificates{
      "SELECT d.name, d.ssl_expiry, c.id, c.first_name, c.last_name, c.email, u.language "
      "FROM domains d JOIN customers c ON c.id = d.customer_id JOIN users u ON u.id = c.user_id "
      "WHERE d.ssl_enabled AND d.ssl_expiry IS NOT NULL AND d.ssl_expiry > $1 "
      "AND d.ssl_expiry <= $2 ORDER BY d.id"};
  const Time now = svc_->clock.now();
  auto rows = svc_->db->exec(kExpiringCertificates, {now, now + 14 * kDay});
  if (!rows) {
    log::error("notification worker: failed to query domains with expiring SSL",
               {{"error", rows.error()}});
    return;
  }
  if (rows->empty()) return;
  auto setting = event_setting(*svc_->db, "ssl_expiring");
  if (!setting) {
    log::warn("notification worker: no setting for ssl_expiring", {{"error", setting.error()}});
    return;
  }
  const std::string admin = svc_->settings->loadPanelSetting("admin_email");
  for (int i = 0; i < rows->size(); ++i) {
    const std::string domain = rows->get<std::string>(i, 0);
    const uint64_t customer_id = rows->get<uint64_t>(i, 2);
    const std::string email = rows->get<std::string>(i, 5);
    std::string lang = rows->get<std::string>(i, 6);
    if (lang.empty()) lang = "de";
    std::vector<std::string> to;
    if (setting->notify_customer && !email.empty()) to.push_back(email);
    if (setting->notify_admin && !admin.empty()) to.push_back(admin);
    if (to.empty()) continue;
    // Guarded by the domain itself: the built-in subjects do not name it.
    if (alreadySent(*svc_->db, "ssl_expiring", to, startOfUTCDay(now), domain)) continue;
    Variables vars{
        {"customer_name", rows->get<std::string>(i, 3) + " " + rows->get<std::string>(i, 4)},
        {"domain", domain},
        {"expires_at", formatGermanDate(rows->get<Time>(i, 1))}};
    add_branding(*svc_->notifier, customer_id, vars);
    if (auto st = svc_->notifier->Send("ssl_expiring", lang, vars, to, domain); !st)
      log::error("notification worker: failed to send SSL expiry notification",
                 {{"domain", domain}, {"error", st.error()}});
  }
  log::info("notification worker: SSL expiry check complete",
            {{"expiring", int64_t(rows->size())}});
}

void NotificationWorker::checkDiskQuota() {
  const Time now = svc_->clock.now();
  for (uint64_t after = 0;;) {
    auto rows = svc_->db->exec(kFullSubscriptions, {int64_t(after), kQuotaBatch});
    if (!rows || rows->empty()) return;
    const auto subs = subscription_rows(*rows);
    after = subs.back().id;
    for (const auto& sub : subs) {
      if (!sub.has_package) continue;
      const std::string_view event = diskQuotaEvent(sub.disk_usage_mb, sub.disk_quota_mb);
      if (event.empty()) continue;
      if (alreadySent(*svc_->db, event, {sub.customer_email}, startOfUTCDay(now))) continue;
      if (!svc_->notifier) return;
      Emitter(*svc_, nullptr)
          .Notify(event, sub.customer_id, sub.language,
                  {{"customer_name", sub.customer_name},
                   {"subscription_name", sub.main_domain},
                   {"usage_percent", std::to_string(sub.disk_usage_mb * 100 / sub.disk_quota_mb)}});
    }
    if (rows->size() < kQuotaBatch) return;
  }
}

struct NotificationWorker::ServerCheck {
  std::string_view event;
  std::string_view threshold_key;
  int64_t threshold_default;
  int metric_column;  // of kServersWithMetrics
  bool hourly;        // cut-off an hour back rather than the UTC day
  const char* failure;
};

void NotificationWorker::checkServerUsage(const ServerCheck& check) {
  constexpr db::Sql kServersWithMetrics{
      "SELECT s.name, m.disk_usage_pct, m.cpu_usage_pct, m.memory_usage_pct FROM servers s "
      "JOIN server_metrics m ON m.server_id = s.id WHERE s.active ORDER BY s.id"};
  auto setting = event_setting(*svc_->db, check.event);
  if (!setting || !setting->notify_admin) return;
  const std::string admin = svc_->settings->loadPanelSetting("admin_email");
  if (admin.empty()) return;
  const int64_t threshold = loadThreshold(*svc_->settings, check.threshold_key, check.threshold_default);
  Variables vars;
  add_branding(*svc_->notifier, 0, vars);
  const Time now = svc_->clock.now();
  const Time cut_off = check.hourly ? now + std::chrono::microseconds(-1h) : startOfUTCDay(now);
  auto rows = svc_->db->exec(kServersWithMetrics, {});
  if (!rows) return;
  for (int i = 0; i < rows->size(); ++i) {
    const auto value = static_cast<int64_t>(std::trunc(rows->get<double>(i, check.metric_column)));
    if (value < threshold) continue;
    // Keyed by event and recipient, not server: one alert a window.
    if (alreadySent(*svc_->db, check.event, {admin}, cut_off)) return;
    const std::string name = rows->get<std::string>(i, 0);
    vars["usage_percent"] = std::to_string(value);
    vars["server_name"] = name;
    if (auto st = svc_->notifier->Send(check.event, "de", vars, {admin}); !st)
      log::error(check.failure, {{"server", name}, {"error", st.error()}});
  }
}

void NotificationWorker::checkServerDiskUsage() {
  checkServerUsage({"server_disk_warning", "alert_disk_threshold", 85, 1, false,
                    "notification worker: failed to send disk warning"});
}
void NotificationWorker::checkServerCPUUsage() {
  checkServerUsage({"server_cpu_warning", "alert_cpu_threshold", 90, 2, true,
                    "notification worker: failed to send CPU warning"});
}
void NotificationWorker::checkServerRAMUsage() {
  checkServerUsage({"server_ram_warning", "alert_ram_threshold", 90, 3, true,
                    "notification worker: failed to send RAM warning"});
}

void NotificationWorker::checkServiceHealth() {
  auto setting = event_setting(*svc_->db, "service_down");
  if (!setting || !setting->notify_admin) return;
  const std::string admin = svc_->settings->loadPanelSetting("admin_email");
  if (admin.empty()) return;
  Variables vars;
  add_branding(*svc_->notifier, 0, vars);
  const Time now = svc_->clock.now();
  const std::string down = svc_->settings->loadPanelSetting("services_down");
  if (down.empty()) return;
  if (alreadySent(*svc_->db, "service_down", {admin}, now + std::chrono::microseconds(-1h))) return;
  vars["service_name"] = down;
  if (auto st = svc_->notifier->Send("service_down", "de", vars, {admin}); !st)
    log::error("notification worker: failed to send service down notification",
               {{"error", st.error()}});
}

std::shared_ptr<NotificationWorker> StartNotificationWorker(std::shared_ptr<const Services> s) {
  auto w = std::make_shared<NotificationWorker>(s);
  s->lifecycle->start(std::make_unique<worker::Routine>(
      "notification checks", worker::Schedule::every(1h, kFirstPass),
      [w](const CallContext& ctx) { w->runNotificationChecks(ctx); }));
  log::info("notification worker started", {{"interval", "1h"}});
  return w;
}

void notifySubscriptionExpired(const Services& s, uint64_t subscription_id) {
  if (!s.notifier || s.settings->notifications_off()) return;
  auto rows = s.db->exec(kSubscriptionByID, {subscription_id});
  if (!rows) return;
  for (const auto& sub : subscription_rows(*rows)) send_expired(s, sub, s.clock.now());
}

// --- subscription expiry -------------------------------------------------------------

ExpiryWorker::ExpiryWorker(std::shared_ptr<const Services> s) : svc_(std::move(s)) {}

void ExpiryWorker::runOnce(const CallContext& ctx) {
  expireSubscriptions(ctx);
  cleanupLoginAttempts();
}

void ExpiryWorker::expireSubscriptions(const CallContext& ctx) {
  constexpr db::Sql kDue{
      "SELECT s.id, s.main_domain, COALESCE(p.suspended_site_status, 'disabled') "
      "FROM subscriptions s LEFT JOIN packages p ON p.id = s.package_id "
      "WHERE s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at < $1 "
      "ORDER BY s.id"};
  // Written only while still due: a renewal between the read and this
  // statement keeps its new status and date.
  constexpr db::Sql kExpire{
      "UPDATE subscriptions SET status = 'expired', updated_at = $2 "
      "WHERE id = $1 AND status = 'active' AND expires_at IS NOT NULL AND expires_at < $2"};
  constexpr db::Sql kActiveSites{
      "SELECT id, server_id, linux_username, domain FROM sites "
      "WHERE subscription_id = $1 AND active ORDER BY id"};
  constexpr db::Sql kDeactivate{"UPDATE sites SET active = false, updated_at = $2 WHERE id = $1"};

  const Time now = svc_->clock.now();
  auto due = svc_->db->exec(kDue, {now});
  if (!due || due->empty()) return;
  int64_t count = 0;
  for (int i = 0; i < due->size(); ++i) {
    if (ctx.stopped()) break;
    const uint64_t id = due->get<uint64_t>(i, 0);
    const std::string domain = due->get<std::string>(i, 1);
    std::string policy = due->get<std::string>(i, 2);
    auto changed = svc_->db->exec(kExpire, {id, now});
    if (!changed || changed->affected() == 0) continue;
    ++count;
    log::info("subscription expired", {{"id", id}, {"domain", domain}});
    if (policy != "active") {
      auto sites = svc_->db->exec(kActiveSites, {id});
      for (int j = 0; sites && j < sites->size(); ++j) {
        const uint64_t site_id = sites->get<uint64_t>(j, 0);
        const uint64_t server_id = sites->get<uint64_t>(j, 1);
        const std::string user = sites->get<std::string>(j, 2);
        const std::string site_domain = sites->get<std::string>(j, 3);
        auto agent = svc_->resolver->ForServer(server_id);
        if (!agent) {
          log::warn("expiry: cannot reach agent for site",
                    {{"site_id", site_id}, {"server_id", server_id}, {"error", agent.error()}});
          continue;
        }
        const CallContext call = ctx.limited(30s);
        if (policy == "disabled") {
          if (auto st = agent::DisableSite(**agent, call, user); !st)
            log::warn("expiry: failed to disable site",
                      {{"domain", site_domain}, {"error", st.error()}});
        } else if (policy == "suspended_page") {
          if (auto st = agent::SuspendSite(**agent, call, user, site_domain); !st)
            log::warn("expiry: failed to suspend site",
                      {{"domain", site_domain}, {"error", st.error()}});
        }
        (void)svc_->db->exec(kDeactivate, {site_id, now});
        log::info("site deactivated due to subscription expiry",
                  {{"domain", site_domain}, {"sub_id", id}});
      }
    }
    // The checks' own expired notice never found these: they stopped
    // being active here first.
    notifySubscriptionExpired(*svc_, id);
  }
  if (count > 0) log::info("expiry worker: processed subscriptions", {{"count", count}});
}

void ExpiryWorker::cleanupLoginAttempts() {
  constexpr db::Sql kPurge{"DELETE FROM login_attempts WHERE created_at < $1"};
  auto r = svc_->db->exec(kPurge, {svc_->clock.now() + std::chrono::microseconds(-24h)});
  if (r && r->affected() > 0)
    log::info("cleaned up old login attempts", {{"deleted", r->affected()}});
}

std::shared_ptr<ExpiryWorker> StartExpiryWorker(std::shared_ptr<const Services> s) {
  auto w = std::make_shared<ExpiryWorker>(s);
  s->lifecycle->start(std::make_unique<worker::Routine>(
      "subscription expiry", worker::Schedule::every(1h, kFirstPass),
      [w](const CallContext& ctx) { w->runOnce(ctx); }));
  log::info("expiry worker started", {{"interval", "1h"}});
  return w;
}

}  // namespace zorvik::services
