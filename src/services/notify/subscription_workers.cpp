/*
 * Runs two periodic jobs: one mails alerts about subscriptions, certificates, disk quotas, servers
 * and services, the other expires overdue subscriptions, takes their sites down and purges old
 * login attempts. The alert passes over subscriptions and certificates read batches by ascending
 * id, drop what alreadySentAll finds in notification_logs and send the rest. That log is the
 * memory between passes and between the two jobs, so the event, recipients and guard key that are
 * checked have to be the ones stored with the mail. The expiry job changes a subscription's status
 * first and sends its notice last.
 */
#include "services/notify/subscription_workers.h"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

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

// Held in microseconds because startOfUTCDay sets its count() against unix_micros(); in another
// unit that remainder would be wrong without a compile error.
constexpr auto kDay = std::chrono::microseconds(24h);

// A statement takes its tables' locks in the order its FROM names them,
// each held until it ends. A TRUNCATE takes them in its list's order and
// then those of the tables that reference them: parents first. A join
// that named a child first (subscriptions, then customers) could hold the
// child while the TRUNCATE held the parent, each waiting for the other;
// so the joins here name parents first: users, customers, resellers,
// packages, subscriptions, domains; servers, server_metrics.

// A subscription with its customer, the customer's user, its package and
// the reseller's login: one row each, so a list costs one statement.
#define ZORVIK_SUBSCRIPTION_ROW                                                              \
  "SELECT s.id, s.main_domain, s.expires_at, s.disk_usage_mb, c.id, c.first_name, "          \
  "c.last_name, c.email, u.language, p.id IS NOT NULL, COALESCE(p.name, ''), "               \
  "COALESCE(p.disk_quota_mb, 0), COALESCE(ru.email, '') "                                   \
  "FROM users u JOIN customers c ON c.user_id = u.id "                                       \
  "LEFT JOIN resellers r ON r.id = c.reseller_id LEFT JOIN users ru ON ru.id = r.user_id "   \
  "JOIN (packages p RIGHT JOIN subscriptions s ON p.id = s.package_id) "                     \
  "ON s.customer_id = c.id "

// A batch after an id, through the index of the active subscriptions with
// an end date.
constexpr db::Sql kExpiringSubscriptions{
    ZORVIK_SUBSCRIPTION_ROW
    "WHERE s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at > $1 "
    "AND s.expires_at <= $2 AND s.id > $3 ORDER BY s.id LIMIT $4"};
// The bound is inclusive here and exclusive in kExpiringSubscriptions, so a subscription that ends
// exactly at $1 falls into this list and not into both.
constexpr db::Sql kExpiredActiveSubscriptions{
    ZORVIK_SUBSCRIPTION_ROW
    "WHERE s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at <= $1 "
    "AND s.id > $2 ORDER BY s.id LIMIT $3"};
// The active subscriptions at 80 % of their quota or more (the lower mark
// of diskQuotaEvent), a batch after an id: the others are never read.
constexpr db::Sql kFullSubscriptions{
    ZORVIK_SUBSCRIPTION_ROW
    "WHERE s.status = 'active' AND s.id > $1 AND s.disk_usage_mb >= 1 AND p.disk_quota_mb >= 1 "
    "AND s.disk_usage_mb * 100 / p.disk_quota_mb >= 80 ORDER BY s.id LIMIT $2"};
// There is no filter on the status: notifySubscriptionsExpired reads these rows after they have
// turned expired, when a filter on active would find none of them.
constexpr db::Sql kSubscriptionsByID{ZORVIK_SUBSCRIPTION_ROW
                                     "WHERE s.id = ANY($1::bigint[]) ORDER BY s.id"};
#undef ZORVIK_SUBSCRIPTION_ROW

// Missing relations show as plain values: without a package has_package is false, the name empty
// and the quota 0; without a reseller reseller_email is empty. The language is "de" when the user
// has none.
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

// Columns are read by position, 0 to 12, in the order of the SELECT list in
// ZORVIK_SUBSCRIPTION_ROW. A column inserted in the middle of that list shifts the ones behind it,
// and the numbers here have to follow.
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

// Of (candidate, recipient, guard key) triples, the candidates with a log
// row of the event since the cut-off to one of their recipients (about
// the same object, when a guard key is given). Each probe seeks the index
// of (event, recipient, guard key, time): the administrator's address
// heads every alert of an event, and a filter on the guard key would walk
// them all.
constexpr db::Sql kSentAmong{
    "SELECT DISTINCT u.i FROM unnest($2::bigint[], $3::text[], $4::text[]) AS u(i, recipient, guard) "
    "WHERE (u.guard = '' AND EXISTS (SELECT 1 FROM notification_logs l WHERE l.event_key = $1 "
    "AND l.recipient = u.recipient AND l.created_at > $5)) "
    "OR (u.guard <> '' AND EXISTS (SELECT 1 FROM notification_logs l WHERE l.event_key = $1 "
    "AND l.recipient = u.recipient AND l.guard_key = u.guard AND l.created_at > $5))"};

Result<models::NotificationSetting> event_setting(db::Executor& db, std::string_view event) {
  return db::first(db, db::Query<models::NotificationSetting>().where_eq(
                           &models::NotificationSetting::event_key, std::string(event)));
}

// An event's setting with the administrator's address, read once a pass,
// when the pass first has rows to mail about.
struct EventRecipients {
  models::NotificationSetting setting;
  std::string admin;

  // Whom the setting mails about one object; empty when no one.
  std::vector<std::string> to(const std::string& customer, const std::string& reseller = {}) const {
    std::vector<std::string> out;
    // A flag that is on but has no address behind it adds nobody, so the list can be empty
    // although the setting names someone. The callers skip such an object before the guard sees
    // it.
    if (setting.notify_customer && !customer.empty()) out.push_back(customer);
    if (setting.notify_admin && !admin.empty()) out.push_back(admin);
    if (setting.notify_reseller && !reseller.empty()) out.push_back(reseller);
    return out;
  }
};

// nullopt ends the caller's whole check. It asks on its first batch with rows, so nothing has been
// mailed by then and a later pass can start over.
std::optional<EventRecipients> event_recipients(const Services& s, std::string_view event) {
  auto read = event_setting(*s.db, event);
  if (!read) {
    log::warn("notification worker: no setting for " + std::string(event), {{"error", read.error()}});
    return std::nullopt;
  }
  return EventRecipients{*std::move(read), s.settings->loadPanelSetting("admin_email")};
}

// These three keys overwrite entries of the same name. The logo is built with the URL of the same
// branding, so a relative logo path follows the domain shown in the mail.
void add_branding(const Branding& b, Variables& vars) {
  vars["panel_name"] = b.panel_name;
  vars["panel_url"] = b.panel_url;
  vars["panel_logo_html"] = LogoHTML(b.logo_url, b.panel_url);
}

void add_branding(const Notifier& n, uint64_t customer_id, Variables& vars) {
  add_branding(n.ResolveBranding(customer_id), vars);
}

// The mails of a batch of candidates that pass their repeat guard, each
// with its owner's branding: a statement for the guard and two for the
// branding whatever the batch's size.
struct Candidate {
  uint64_t customer_id = 0;
  // The recipients and the guard key serve twice, for the check in alreadySentAll and for the
  // Mailing. The log rows of this mail are therefore the ones the next check looks for.
  Guarded guarded;
  Variables vars;
  std::string lang;
};
// Each mail comes with its index in the input, because the callers name failures by that index and
// dropped candidates would shift the positions. If the second of three was already mailed, the
// result carries 0 and 2.
std::vector<std::pair<size_t, Mailing>> unsent(const Services& s, std::string_view event,
                                               const std::vector<Candidate>& all, Time cut_off) {
  std::vector<Guarded> guards;
  std::vector<uint64_t> owners;
  for (const auto& c : all) {
    guards.push_back(c.guarded);
    owners.push_back(c.customer_id);
  }
  const std::vector<bool> sent = alreadySentAll(*s.db, event, guards, cut_off);
  std::vector<size_t> kept;
  for (size_t i = 0; i < all.size(); ++i)
    if (!sent[i]) kept.push_back(i);
  std::vector<std::pair<size_t, Mailing>> out;
  // With nothing left to send, the branding statements are saved as well.
  if (kept.empty()) return out;
  std::vector<uint64_t> kept_owners;
  for (size_t i : kept) kept_owners.push_back(all[i].customer_id);
  const auto brands = s.notifier->ResolveBrandings(kept_owners);
  for (size_t i : kept) {
    Mailing m{.event = std::string(event),
              .lang = all[i].lang,
              .vars = all[i].vars,
              .recipients = all[i].guarded.recipients,
              .guard_key = all[i].guarded.guard_key};
    // kept_owners was filled from the same indices, and ResolveBrandings returns an entry for each
    // id even when its reads fail, so at() finds one.
    add_branding(brands.at(all[i].customer_id), m.vars);
    out.emplace_back(i, std::move(m));
  }
  return out;
}

// Sends what unsent left; the failures by index of the candidate.
std::vector<std::pair<size_t, Status>> send_unsent(const Services& s,
                                                   std::vector<std::pair<size_t, Mailing>> mails) {
  std::vector<Mailing> batch;
  // The Mailing alone is moved out. The index beside it stays and is read again below, where
  // statuses[k] belongs to batch[k] and so to mails[k].
  for (auto& [i, m] : mails) batch.push_back(std::move(m));
  const auto statuses = s.notifier->SendAll(batch);
  std::vector<std::pair<size_t, Status>> failed;
  for (size_t k = 0; k < mails.size(); ++k)
    if (!statuses[k]) failed.emplace_back(mails[k].first, statuses[k]);
  return failed;
}

// The expired notices of loaded rows, behind their repeat guard: the
// administrator, then the customer.
void send_expired(const Services& s, const std::vector<SubscriptionRow>& subs, Time now) {
  if (subs.empty()) return;
  const std::string admin = s.settings->loadPanelSetting("admin_email");
  std::vector<Candidate> all;
  std::vector<uint64_t> ids;
  for (const auto& sub : subs) {
    std::vector<std::string> to;
    if (!admin.empty()) to.push_back(admin);
    if (!sub.customer_email.empty()) to.push_back(sub.customer_email);
    if (to.empty()) continue;
    all.push_back({.customer_id = sub.customer_id,
                   .guarded = {std::move(to), std::to_string(sub.id)},
                   .vars = {{"customer_name", sub.customer_name},
                            {"subscription_name", sub.main_domain},
                            {"domain", sub.main_domain}},
                   .lang = sub.language});
    // ids has to grow in step with all, behind the skip for rows without recipients: ids[i] names
    // candidate i in the warning below.
    ids.push_back(sub.id);
  }
  for (const auto& [i, st] :
       send_unsent(s, unsent(s, "subscription_expired", all, startOfUTCDay(now))))
    log::warn("failed to send subscription_expired notification",
              {{"subscription_id", ids[i]}, {"error", st.error()}});
}

}  // namespace

// Values outside 1 to 99 are treated like a missing one: with a fallback of 85, a stored 0 gives
// 85 and a stored 99 is used. A threshold of 0 would turn each idle server into an alert.
int64_t loadThreshold(Settings& settings, std::string_view key, int64_t fallback) {
  const auto n = settings.panelSettingInt(key);
  return n && *n >= 1 && *n <= 99 ? *n : fallback;
}

std::string formatGermanDate(Time t) {
  const std::string iso = t.rfc3339();  // "2026-12-15T…"
  // The parts are cut at fixed positions: for the 15 December example the day starts at 8, the
  // month at 5 and the year at 0, which gives "15.12.2026". The day is the one rfc3339() prints;
  // no time zone is applied here.
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

// The percentage is rounded down: 799 of 1000 MB gives no event, 800 a warning, 949 still a
// warning and 950 critical. The higher mark is tested first because 95 passes the lower one too.
// Values below 1 give no event, which also keeps a zero quota out of the division. Lowering the 80
// has no effect in checkDiskQuota unless kFullSubscriptions is lowered with it.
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
  // In C++ the remainder of a negative number is negative, so a day is added and the sum reduced
  // again. For -1 microsecond the remainder -1 becomes day - 1, and the result is -day, the
  // midnight that begins 31 December 1969. A plain subtraction would round towards 1970 instead.
  return Time::from_unix_micros(us - ((us % day) + day) % day);
}

bool alreadySent(db::Executor& db, std::string_view event,
                 const std::vector<std::string>& recipients, Time cut_off,
                 std::string_view guard_key) {
  const Guarded one{recipients, std::string(guard_key)};
  // The single check runs through the batch version, so both follow the same rules; one candidate
  // gives one flag.
  return alreadySentAll(db, event, {&one, 1}, cut_off).front();
}

// Returns one flag per candidate, in input order. A candidate counts as sent as soon as one of its
// recipients has a matching row: if the administrator was mailed about an object, the customer is
// held back with him. Callers therefore pass the full list of addresses they are about to mail.
std::vector<bool> alreadySentAll(db::Executor& db, std::string_view event,
                                 std::span<const Guarded> candidates, Time cut_off) {
  std::vector<bool> out(candidates.size(), false);
  std::vector<int64_t> index;
  std::vector<std::string> recipients, guards;
  for (size_t i = 0; i < candidates.size(); ++i)
    for (const auto& r : candidates[i].recipients) {
      // One row per recipient, all three arrays in step: two addresses for candidate 0 and one for
      // candidate 1 give the indexes 0, 0, 1. The query hands these numbers back, and they address
      // out directly.
      index.push_back(int64_t(i));
      recipients.push_back(r);
      guards.push_back(candidates[i].guard_key);
    }
  if (index.empty()) return out;
  if (auto r = db.exec(kSentAmong, {std::string(event), index, recipients, guards, cut_off})) {
    for (int k = 0; k < r->size(); ++k) out[size_t(r->get<int64_t>(k, 0))] = true;
  } else {
    // The flags stay false after a failed read, so the mails go out, perhaps a second time, rather
    // than an alert being lost.
    log::warn("notification guard: read failed", {{"event", event}, {"error", r.error()}});
  }
  // An earlier candidate of the list that goes out is a row of the log by
  // the time a later one would have been checked.
  std::set<std::pair<std::string, std::string>, std::less<>> about;  // recipient, guard
  // The two sets mirror the two branches of kSentAmong. For one address with the guard keys 7, 8,
  // 7 the first two candidates go out and the third is dropped; with empty guard keys the first
  // alone goes out.
  std::set<std::string, std::less<>> to;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!out[i])
      for (const auto& r : c.recipients)
        if (c.guard_key.empty() ? to.contains(r) : about.contains(std::pair{r, c.guard_key})) {
          out[i] = true;
          break;
        }
    // A candidate that is held back mails nobody, so its addresses must not block later ones.
    // Those that go out enter both sets whatever their guard key, because a later candidate
    // without a key is stopped by any mail of the event to its address.
    if (out[i]) continue;
    for (const auto& r : c.recipients) {
      to.insert(r);
      about.emplace(r, c.guard_key);
    }
  }
  return out;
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
    // A stop takes effect between two checks. The checks receive no context, so one that has begun
    // works through its batches to the end.
    if (ctx.stopped()) return;
    (this->*check)();
  }
}

// An active subscription in its last seven days is mailed about once per UTC day: the first pass
// of a day sends, later ones find its log rows, and at midnight UTC the cut-off moves past them.
void NotificationWorker::checkSubscriptionExpiry() {
  // Read once for the pass, so the batches share one window and one cut-off even when the pass
  // runs across midnight.
  const Time now = svc_->clock.now();
  std::optional<EventRecipients> recipients;
  int64_t expiring = 0;
  // Paging goes by the last id seen, which relies on the query's ORDER BY s.id. With an offset,
  // rows that enter or leave the window between two statements would shift the next batch and some
  // would be skipped.
  for (uint64_t after = 0;;) {
    auto rows = svc_->db->exec(kExpiringSubscriptions, {now, now + 7 * kDay, int64_t(after), kNoticeBatch});
    if (!rows) {
      log::error("notification worker: failed to query expiring subscriptions",
                 {{"error", rows.error()}});
      return;
    }
    const auto subs = subscription_rows(*rows);
    if (subs.empty()) break;
    after = subs.back().id;
    expiring += int64_t(subs.size());
    if (!recipients && !(recipients = event_recipients(*svc_, "subscription_expiring"))) return;
    std::vector<Candidate> all;
    std::vector<uint64_t> ids;
    for (const auto& sub : subs) {
      std::vector<std::string> to = recipients->to(sub.customer_email, sub.reseller_email);
      if (to.empty()) continue;
      // Guarded per subscription and by the addresses actually mailed: the
      // customer's address alone repeated the administrator's mail hourly.
      all.push_back({.customer_id = sub.customer_id,
                     .guarded = {std::move(to), std::to_string(sub.id)},
                     .vars = {{"customer_name", sub.customer_name},
                              {"subscription_name", sub.main_domain},
                              {"domain", sub.main_domain},
                              {"package_name", sub.package_name},
                              {"expires_at", formatGermanDate(sub.expires_at)}},
                     .lang = sub.language});
      ids.push_back(sub.id);
    }
    for (const auto& [i, st] :
         send_unsent(*svc_, unsent(*svc_, "subscription_expiring", all, startOfUTCDay(now))))
      log::error("notification worker: failed to send subscription expiry notification",
                 {{"subscription_id", ids[i]}, {"error", st.error()}});
    // A batch that is not full was the last one, which saves a further query. After a full one
    // another read is needed; it may come back empty and then ends the loop at the top.
    if (rows->size() < kNoticeBatch) break;
  }
  // The number counts the subscriptions found in the window, including those without recipients or
  // already mailed about today.
  if (expiring > 0)
    log::info("notification worker: subscription expiry check complete", {{"expiring", expiring}});
}

// Finds subscriptions past their end date that still have the status active. Once ExpiryWorker has
// changed that status they no longer match, and it asks for the notice itself.
void NotificationWorker::checkSubscriptionExpired() {
  const Time now = svc_->clock.now();
  for (uint64_t after = 0;;) {
    auto rows = svc_->db->exec(kExpiredActiveSubscriptions, {now, int64_t(after), kNoticeBatch});
    if (!rows)
      return log::error("notification worker: failed to query expired subscriptions",
                        {{"error", rows.error()}});
    if (rows->empty()) return;
    const auto subs = subscription_rows(*rows);
    after = subs.back().id;
    send_expired(*svc_, subs, now);
    if (rows->size() < kNoticeBatch) return;
  }
}

void NotificationWorker::checkSSLExpiry() {
  // A batch after an id, through the index of the domains with a
  // certificate end date.
  constexpr db::Sql kExpiringCertificates{
      "SELECT d.name, d.ssl_expiry, c.id, c.first_name, c.last_name, c.email, u.language, d.id "
      "FROM users u JOIN customers c ON c.user_id = u.id JOIN domains d ON d.customer_id = c.id "
      "WHERE d.ssl_enabled AND d.ssl_expiry IS NOT NULL AND d.ssl_expiry > $1 "
      "AND d.ssl_expiry <= $2 AND d.id > $3 ORDER BY d.id LIMIT $4"};
  const Time now = svc_->clock.now();
  std::optional<EventRecipients> recipients;
  int64_t expiring = 0;
  for (uint64_t after = 0;;) {
    auto rows = svc_->db->exec(kExpiringCertificates, {now, now + 14 * kDay, int64_t(after), kNoticeBatch});
    if (!rows) {
      log::error("notification worker: failed to query domains with expiring SSL",
                 {{"error", rows.error()}});
      return;
    }
    if (rows->empty()) break;
    // Column 7 is d.id, which is selected for paging alone and does not go into the mail.
    after = rows->get<uint64_t>(rows->size() - 1, 7);
    expiring += rows->size();
    if (!recipients && !(recipients = event_recipients(*svc_, "ssl_expiring"))) return;
    std::vector<Candidate> all;
    for (int i = 0; i < rows->size(); ++i) {
      const std::string domain = rows->get<std::string>(i, 0);
      std::string lang = rows->get<std::string>(i, 6);
      if (lang.empty()) lang = "de";
      // The query reads no reseller address, so the list holds at most the customer and the
      // administrator.
      std::vector<std::string> to = recipients->to(rows->get<std::string>(i, 5));
      if (to.empty()) continue;
      // Guarded by the domain itself: the built-in subjects do not name it.
      all.push_back(
          {.customer_id = rows->get<uint64_t>(i, 2),
           .guarded = {std::move(to), domain},
           .vars = {{"customer_name", rows->get<std::string>(i, 3) + " " + rows->get<std::string>(i, 4)},
                    {"domain", domain},
                    {"expires_at", formatGermanDate(rows->get<Time>(i, 1))}},
           .lang = std::move(lang)});
    }
    // The guard key is the domain's name and doubles as the label in the error line, so no
    // separate list of ids is kept. unsent copies what it needs from all, which leaves the names
    // in place here.
    for (const auto& [i, st] :
         send_unsent(*svc_, unsent(*svc_, "ssl_expiring", all, startOfUTCDay(now))))
      log::error("notification worker: failed to send SSL expiry notification",
                 {{"domain", all[i].guarded.guard_key}, {"error", st.error()}});
    if (rows->size() < kNoticeBatch) break;
  }
  if (expiring > 0)
    log::info("notification worker: SSL expiry check complete", {{"expiring", expiring}});
}

// The guard here is the customer's address with an empty key, unlike the per-object guards above.
// A customer with two subscriptions over the same mark in one batch gets one notice, about the one
// with the lower id.
void NotificationWorker::checkDiskQuota() {
  const Time now = svc_->clock.now();
  for (uint64_t after = 0;;) {
    auto rows = svc_->db->exec(kFullSubscriptions, {int64_t(after), kQuotaBatch});
    if (!rows)
      return log::error("notification worker: failed to query subscriptions near their quota",
                        {{"error", rows.error()}});
    if (rows->empty()) return;
    const auto subs = subscription_rows(*rows);
    after = subs.back().id;
    // The batch's repeat guard in one statement, by event.
    std::map<std::string_view, std::vector<size_t>> by_event;
    for (size_t i = 0; i < subs.size(); ++i) {
      if (!subs[i].has_package) continue;
      const std::string_view event = diskQuotaEvent(subs[i].disk_usage_mb, subs[i].disk_quota_mb);
      // Warning and critical are guarded as separate events, so a customer warned at 85 % in the
      // morning can still get the critical notice at 95 % the same day. The keys are views of the
      // string literals in diskQuotaEvent and stay valid as long as the map.
      if (!event.empty()) by_event[event].push_back(i);
    }
    for (const auto& [event, members] : by_event) {
      std::vector<Guarded> guards;
      for (size_t i : members) guards.push_back({{subs[i].customer_email}, ""});
      const auto sent = alreadySentAll(*svc_->db, event, guards, startOfUTCDay(now));
      for (size_t k = 0; k < members.size(); ++k) {
        if (sent[k]) continue;
        if (!svc_->notifier) return;
        const SubscriptionRow& sub = subs[members[k]];
        // A non-empty event means a quota of at least 1, so the division below has a divisor. The
        // share is rounded as in diskQuotaEvent: 1700 of 2000 MB is shown as 85.
        Emitter(*svc_, nullptr)
            .Notify(event, sub.customer_id, sub.language,
                    {{"customer_name", sub.customer_name},
                     {"subscription_name", sub.main_domain},
                     {"usage_percent", std::to_string(sub.disk_usage_mb * 100 / sub.disk_quota_mb)}});
      }
    }
    if (rows->size() < kQuotaBatch) return;
  }
}

// Holds what differs between the three server checks; checkServerUsage does the work they share.
struct NotificationWorker::ServerCheck {
  std::string_view event;
  std::string_view threshold_key;
  // Used when the stored threshold is missing or outside 1 to 99.
  int64_t threshold_default;
  // Column 0 is the server's name; 1, 2 and 3 are the disk, CPU and memory percentages. A change
  // to the SELECT list has to be followed in the three callers.
  int metric_column;  // of kServersWithMetrics
  bool hourly;        // cut-off an hour back rather than the UTC day
  const char* failure;
};

void NotificationWorker::checkServerUsage(const ServerCheck& check) {
  constexpr db::Sql kServersWithMetrics{
      "SELECT s.name, m.disk_usage_pct, m.cpu_usage_pct, m.memory_usage_pct FROM servers s "
      "JOIN server_metrics m ON m.server_id = s.id WHERE s.active ORDER BY s.id"};
  auto setting = event_setting(*svc_->db, check.event);
  // The administrator is the one recipient of server alerts, so without the flag or the address
  // there is nothing to do and the metrics are not read.
  if (!setting || !setting->notify_admin) return;
  const std::string admin = svc_->settings->loadPanelSetting("admin_email");
  if (admin.empty()) return;
  const int64_t threshold = loadThreshold(*svc_->settings, check.threshold_key, check.threshold_default);
  Variables vars;
  // Customer 0 gives the panel's own branding. The same vars serves the whole loop, since the
  // usage and the server's name are overwritten before each send.
  add_branding(*svc_->notifier, 0, vars);
  const Time now = svc_->clock.now();
  // With the hourly cut-off, an alert logged at 10:05 holds back others until 11:05; with the
  // daily one, until midnight UTC.
  const Time cut_off = check.hourly ? now + std::chrono::microseconds(-1h) : startOfUTCDay(now);
  auto rows = svc_->db->exec(kServersWithMetrics, {});
  if (!rows) return;
  for (int i = 0; i < rows->size(); ++i) {
    // Truncated before the comparison, so 89.9 counts as 89 and stays below a threshold of 90. The
    // mail shows the same whole number that was compared.
    const auto value = static_cast<int64_t>(std::trunc(rows->get<double>(i, check.metric_column)));
    if (value < threshold) continue;
    // Keyed by event and recipient, not server: one alert a window.
    if (alreadySent(*svc_->db, check.event, {admin}, cut_off)) return;
    const std::string name = rows->get<std::string>(i, 0);
    vars["usage_percent"] = std::to_string(value);
    vars["server_name"] = name;
    // Send writes its log row before it returns. The next server over the threshold then meets the
    // guard above and ends the loop, so an alert names the first such server by id. A send that
    // fails without a log row, for want of a template for instance, lets the next server try.
    if (auto st = svc_->notifier->Send(check.event, "de", vars, {admin}); !st)
      log::error(check.failure, {{"server", name}, {"error", st.error()}});
  }
}

// Column 1 is the disk percentage, and false selects the UTC day as the window: a disk that stays
// full is reported once a day.
void NotificationWorker::checkServerDiskUsage() {
  checkServerUsage({"server_disk_warning", "alert_disk_threshold", 85, 1, false,
                    "notification worker: failed to send disk warning"});
}
// Column 2 is the CPU percentage. With true the alert can repeat after an hour while the load
// lasts.
void NotificationWorker::checkServerCPUUsage() {
  checkServerUsage({"server_cpu_warning", "alert_cpu_threshold", 90, 2, true,
                    "notification worker: failed to send CPU warning"});
}
void NotificationWorker::checkServerRAMUsage() {
  checkServerUsage({"server_ram_warning", "alert_ram_threshold", 90, 3, true,
                    "notification worker: failed to send RAM warning"});
}

// Does no probing of its own: the panel setting services_down holds the text about what is down,
// and that text goes into the mail as service_name. An empty setting means there is nothing to
// report.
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
  // No guard key is given, so the window applies to the event as a whole: if the text changes
  // within the hour, the new one waits until the hour is over.
  if (alreadySent(*svc_->db, "service_down", {admin}, now + std::chrono::microseconds(-1h))) return;
  vars["service_name"] = down;
  if (auto st = svc_->notifier->Send("service_down", "de", vars, {admin}); !st)
    log::error("notification worker: failed to send service down notification",
               {{"error", st.error()}});
}

std::shared_ptr<NotificationWorker> StartNotificationWorker(std::shared_ptr<const Services> s,
                                                            SubscriptionWorkerOptions options) {
  auto w = std::make_shared<NotificationWorker>(s);
  // The lambda holds a shared_ptr to the worker, so the worker lives as long as its routine even
  // when the caller drops the returned pointer.
  s->lifecycle->start(std::make_unique<worker::Routine>(
      "notification checks", worker::Schedule::every(options.period, options.first_delay),
      [w](const CallContext& ctx) { w->runNotificationChecks(ctx); }));
  log::info("notification worker started", {{"interval", "1h"}});
  return w;
}

void notifySubscriptionExpired(const Services& s, uint64_t subscription_id) {
  notifySubscriptionsExpired(s, {int64_t(subscription_id)});
}

void notifySubscriptionsExpired(const Services& s, const std::vector<int64_t>& subscription_ids) {
  // The same conditions as in runNotificationChecks, tested again because ExpiryWorker calls this
  // directly and expires subscriptions whether or not mails can be sent.
  if (!s.notifier || s.settings->notifications_off() || subscription_ids.empty()) return;
  auto rows = s.db->exec(kSubscriptionsByID, {subscription_ids});
  if (!rows) return;
  send_expired(s, subscription_rows(*rows), s.clock.now());
}

// --- subscription expiry -------------------------------------------------------------

ExpiryWorker::ExpiryWorker(std::shared_ptr<const Services> s) : svc_(std::move(s)) {}

// The purge does not depend on the expiry pass and runs after it even when that pass broke off or
// was stopped.
void ExpiryWorker::runOnce(const CallContext& ctx) {
  expireSubscriptions(ctx);
  cleanupLoginAttempts();
}

void ExpiryWorker::expireSubscriptions(const CallContext& ctx) {
  // The RIGHT JOIN keeps subscriptions without a package in the list, and COALESCE gives them the
  // policy 'disabled'. An inner join would leave them active past their end date.
  constexpr db::Sql kDue{
      "SELECT s.id, s.main_domain, COALESCE(p.suspended_site_status, 'disabled') "
      "FROM packages p RIGHT JOIN subscriptions s ON p.id = s.package_id "
      "WHERE s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at < $1 "
      "AND s.id > $2 ORDER BY s.id LIMIT $3"};
  // Written only while still due: a renewal between the read and this
  // statement keeps its new status and date.
  constexpr db::Sql kExpire{
      "UPDATE subscriptions SET status = 'expired', updated_at = $2 "
      "WHERE id = ANY($1::bigint[]) AND status = 'active' AND expires_at IS NOT NULL "
      "AND expires_at < $2 RETURNING id"};
  constexpr db::Sql kActiveSites{
      "SELECT id, server_id, linux_username, domain, subscription_id FROM sites "
      "WHERE subscription_id = ANY($1::bigint[]) AND active ORDER BY subscription_id, id"};
  constexpr db::Sql kDeactivate{
      "UPDATE sites SET active = false, updated_at = $2 WHERE id = ANY($1::bigint[])"};

  const Time now = svc_->clock.now();
  const agent::Resolver agents = svc_->resolver->keeping();
  int64_t count = 0;
  // A stop ends the pass between batches: a batch's subscriptions are
  // expired together, and each of their sites then follows its policy.
  for (uint64_t after = 0; !ctx.stopped();) {
    auto due = svc_->db->exec(kDue, {now, int64_t(after), kExpiryBatch});
    if (!due || due->empty()) break;
    // Taken from the rows read, not from the rows changed: the loop moves on even if each
    // subscription of the batch was renewed in between and kExpire changed nothing.
    after = due->get<uint64_t>(due->size() - 1, 0);
    std::vector<int64_t> ids;
    for (int i = 0; i < due->size(); ++i) ids.push_back(due->get<int64_t>(i, 0));
    auto changed = svc_->db->exec(kExpire, {ids, now});
    // Leaving the loop keeps this batch active and due, so the next pass finds it again. None of
    // its sites has been touched yet, because they wait for the confirmed ids.
    if (!changed) {
      log::warn("expiry worker: expiring subscriptions failed", {{"error", changed.error()}});
      break;
    }
    // RETURNING names the rows that really changed. If one of three due subscriptions was renewed
    // after the read, two ids are here, and the renewed one keeps its sites and gets no notice.
    std::set<uint64_t> expired;
    for (int i = 0; i < changed->size(); ++i) expired.insert(changed->get<uint64_t>(i, 0));
    std::vector<int64_t> with_sites;  // those whose sites follow a policy
    std::map<uint64_t, std::string> policy_of;
    for (int i = 0; i < due->size(); ++i) {
      const uint64_t id = due->get<uint64_t>(i, 0);
      if (!expired.contains(id)) continue;
      ++count;
      log::info("subscription expired", {{"id", id}, {"domain", due->get<std::string>(i, 1)}});
      std::string policy = due->get<std::string>(i, 2);
      // This policy leaves the sites running. The subscription has still expired: it is counted
      // above and gets its notice below.
      if (policy == "active") continue;
      with_sites.push_back(int64_t(id));
      policy_of.emplace(id, std::move(policy));
    }
    if (!with_sites.empty()) {
      auto sites = svc_->db->exec(kActiveSites, {with_sites});
      if (!sites)
        log::warn("expiry worker: listing the sites of expired subscriptions failed",
                  {{"error", sites.error()}});
      std::vector<int64_t> deactivated;
      // A failed listing is tested in the loop condition, so no site is handled but the notices of
      // the batch still go out.
      for (int j = 0; sites && j < sites->size(); ++j) {
        const uint64_t site_id = sites->get<uint64_t>(j, 0);
        const uint64_t server_id = sites->get<uint64_t>(j, 1);
        const std::string user = sites->get<std::string>(j, 2);
        const std::string site_domain = sites->get<std::string>(j, 3);
        // kActiveSites was asked for the ids in with_sites alone, and each of them was put into
        // policy_of together with its policy, so at() finds an entry.
        const std::string& policy = policy_of.at(sites->get<uint64_t>(j, 4));
        auto agent = agents.ForServer(server_id);
        if (!agent) {
          log::warn("expiry: cannot reach agent for site",
                    {{"site_id", site_id}, {"server_id", server_id}, {"error", agent.error()}});
          continue;
        }
        // The limit of 30 seconds is taken anew for each site, so a server that hangs does not use
        // up the time of the sites after it.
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
        deactivated.push_back(int64_t(site_id));
        log::info("site deactivated due to subscription expiry",
                  {{"domain", site_domain}, {"sub_id", sites->get<uint64_t>(j, 4)}});
      }
      if (!deactivated.empty())
        if (auto st = svc_->db->exec(kDeactivate, {deactivated, now}); !st)
          log::warn("expiry worker: deactivating sites failed",
                    {{"sites", int64_t(deactivated.size())}, {"error", st.error()}});
    }
    // The checks' own expired notice never found these: they stopped
    // being active here first.
    std::vector<int64_t> notices(expired.begin(), expired.end());
    // Called after the status change and with the confirmed ids. The notice's guard key is the
    // subscription's id, so one already mailed about as expired earlier in the UTC day is not
    // mailed about again.
    notifySubscriptionsExpired(*svc_, notices);
    if (due->size() < kExpiryBatch) break;
  }
  if (count > 0) log::info("expiry worker: processed subscriptions", {{"count", count}});
}

void ExpiryWorker::cleanupLoginAttempts() {
  constexpr db::Sql kPurge{"DELETE FROM login_attempts WHERE created_at < $1"};
  // The condition goes by age alone, so rows left behind by a run that did not happen or failed
  // are removed by the next one.
  auto r = svc_->db->exec(kPurge, {svc_->clock.now() + std::chrono::microseconds(-24h)});
  if (r && r->affected() > 0)
    log::info("cleaned up old login attempts", {{"deleted", r->affected()}});
}

// Runs as a routine of its own beside the notification checks. The two meet in the subscriptions
// table and in the notification log, where the shared guard key keeps their expired notices from
// doubling.
std::shared_ptr<ExpiryWorker> StartExpiryWorker(std::shared_ptr<const Services> s,
                                                SubscriptionWorkerOptions options) {
  auto w = std::make_shared<ExpiryWorker>(s);
  s->lifecycle->start(std::make_unique<worker::Routine>(
      "subscription expiry", worker::Schedule::every(options.period, options.first_delay),
      [w](const CallContext& ctx) { w->runOnce(ctx); }));
  log::info("expiry worker started", {{"interval", "1h"}});
  return w;
}

}  // namespace zorvik::services
