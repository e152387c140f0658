/*
 * Watches how much mail each address sends and reacts when one reaches its hourly limit. Each run
 * asks the mail servers in turn for their counts, compares them with the package limit or else the
 * panel's, and for a mailbox over it records an event, raises a notification and, if the setting
 * is on, locks the sender out by changing the password. The time of the last event per address is
 * kept in memory under a mutex, so that a continuing burst is not reported on every run.
 */
#include "services/mail/mail_abuse.h"

#include <vector>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "services/mail/mail_layout.h"
#include "services/mail/mail_provisioning.h"
#include "services/notify/emitter.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using models::MailAbuseEvent;
using models::Mailbox;

// The roles are one text column, hence the substring match. When the query fails the list is empty
// and the run checks no server.
std::vector<uint64_t> mail_gateway_ids(db::Executor& db) {
  std::vector<uint64_t> out;
  auto rows = db.exec(
      "SELECT id FROM servers WHERE active = $1 AND (roles LIKE $2 OR roles LIKE $3)",
      {true, "%mail_gateway%", "%standalone%"});
  if (!rows) {
    log::warn("mail abuse: failed to list mail servers", {{"error", rows.error()}});
    return out;
  }
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->get<uint64_t>(i, 0));
  return out;
}

// The package limits of the addresses that are panel mailboxes, in one
// query; an address without a row, or whose package sets none, is absent.
std::map<std::string, int64_t> package_limits(db::Executor& db,
                                              const std::vector<std::string>& emails) {
  // If an address has several rows, the one with the lowest mailbox id decides. A failed query
  // looks like no limits at all, so callers fall back to the panel's limit.
  std::map<std::string, int64_t> out;
  if (emails.empty()) return out;
  auto rows = db.exec(
      "SELECT DISTINCT ON (m.email) m.email, p.max_outgoing_per_mailbox_per_hour "
      "FROM mailboxes m JOIN subscriptions s ON s.id = m.subscription_id "
      "JOIN packages p ON p.id = s.package_id WHERE m.email = ANY($1) ORDER BY m.email, m.id",
      {emails});
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i)
    if (const int64_t v = rows->get<int64_t>(i, 1); v > 0) out[std::string(rows->text(i, 0))] = v;
  return out;
}

std::string normalised(std::string_view address) {
  return text::to_lower_ascii(text::trim_space(address));
}

}  // namespace

// Empty when no random bytes could be had. The caller must check for that, so that the bare prefix
// is never set as a password.
std::string suspensionPassword() {
  std::string hex = crypto::RandomHex(24);
  return hex.empty() ? std::string() : "SUSP-" + hex;
}

MailAbuseWorker::MailAbuseWorker(std::shared_ptr<const Services> s, MailAbuseOptions options)
    : svc_(std::move(s)), opt_(options) {}

int64_t MailAbuseWorker::mailboxSendLimit(std::string_view email, int64_t panel_limit) {
  auto limits = package_limits(*svc_->db, {std::string(email)});
  return limits.empty() ? panel_limit : limits.begin()->second;
}

void MailAbuseWorker::checkMailAbuse(const CallContext& ctx) {
  if (!svc_->resolver) return;
  // Both settings are read once, so every server in a run is judged by the same values.
  const bool auto_suspend = svc_->settings->panelSettingTrue(kAbuseAutosuspendSetting);
  const int64_t panel_limit =
      svc_->settings->panelSettingInt(kAbuseThresholdSetting, kDefaultAbuseThreshold);
  for (const uint64_t server_id : mail_gateway_ids(*svc_->db)) {
    if (ctx.stopped()) return;
    auto agent = svc_->resolver->ForServer(server_id);
    if (!agent) continue;
    auto counts = agent::GetOutboundStats(**agent, ctx.limited(opt_.stats_timeout), opt_.window_min);
    if (!counts) {
      log::warn("mail abuse: failed to get outbound stats",
                {{"server_id", server_id}, {"error", counts.error()}});
      continue;
    }
    // Each server's counts stand on their own: two servers' counts of one
    // address are not added up.
    std::map<std::string, int64_t> sent;
    for (const auto& [address, n] : *counts) {
      int64_t& top = sent[normalised(address)];
      top = std::max(top, n);
    }
    std::vector<std::string> emails;
    for (const auto& [email, n] : sent) emails.push_back(email);
    const auto limits = package_limits(*svc_->db, emails);
    for (const auto& [email, n] : sent) {
      auto own = limits.find(email);
      const int64_t limit = own == limits.end() ? panel_limit : own->second;
      // Reaching the limit is enough: with 100, a count of 100 is handled and 99 is not. A panel
      // limit of 0 or less switches the check off for addresses without a package limit.
      if (limit > 0 && n >= limit) handleMailAbuse(ctx, email, n, limit, auto_suspend);
    }
  }
}

void MailAbuseWorker::handleMailAbuse(const CallContext& ctx, const std::string& email,
                                      int64_t count, int64_t limit, bool auto_suspend) {
  const Time now = svc_->clock.now();
  {
    // Held for the lookup only, not during the database and agent calls below. With a window of 60
    // minutes, an event at 10:00 silences the address until 11:00, also when a second server
    // reports it in the same run.
    std::lock_guard lock(mu_);
    if (auto it = last_event_.find(email);
        it != last_event_.end() &&
        now.unix_micros() - it->second.unix_micros() <
            std::chrono::microseconds(opt_.repeat_window).count())
      return;
  }
  auto mb = db::first(*svc_->db, db::Query<Mailbox>().where_eq(&Mailbox::email, email));
  // An address that is no panel mailbox ends here, without an event and without starting the
  // repeat window.
  if (!mb) return;
  std::string action = "alert";
  // The order matters: a mailbox already suspended does not get its password changed again. If the
  // suspension fails, the event is still recorded, as an alert.
  if (auto_suspend && !mb->sending_suspended && suspendMailboxSending(ctx, *mb)) action = "suspended";
  MailAbuseEvent ev{.mailbox_id = mb->id,
                    .email = email,
                    .customer_id = mb->customer_id,
                    .sent_count = count,
                    .threshold = limit,
                    .window_min = opt_.window_min,
                    .action = action};
  if (auto st = db::insert(*svc_->db, ev); !st)
    log::warn("mail abuse: failed to record event", {{"email", email}, {"error", st.error()}});
  {
    // Set even if the event could not be stored, so a failing table does not cause a notification
    // on every run.
    std::lock_guard lock(mu_);
    last_event_[email] = now;
  }
  std::string message = "Postfach " + email + " hat " + std::to_string(count) +
                        " Mails/h gesendet (Limit " + std::to_string(limit) + ")";
  if (action == "suspended") message += " — Versand automatisch gesperrt";
  RaiseFleetEvent(*svc_, "mail_account_compromised", mb->customer_id,
                  {{"email", email},
                   {"sent_count", std::to_string(count)},
                   {"threshold", std::to_string(limit)},
                   {"action", action},
                   {"link", "/email"},
                   {"message", message}});
  log::warn("mail abuse detected",
            {{"email", email}, {"count", count}, {"limit", limit}, {"action", action}});
}

// Changes the password on the mail server first and marks the row only afterwards, so a failure on
// the way leaves the mailbox unmarked and a later event can try again. The new password is neither
// stored nor logged here.
bool MailAbuseWorker::suspendMailboxSending(const CallContext& ctx, const models::Mailbox& mb) {
  const auto failed = [&](const auto& error) {
    log::error("mail abuse: suspend password rotation failed",
               {{"email", mb.email}, {"error", error}});
    return false;
  };
  // The server that holds the mailbox, as for every change of an address:
  // in the split layout the storage server and its storage password call.
  auto domain_id = resolveDomainIDByName(*svc_->db, mb.domain);
  if (!domain_id) return failed(domain_id.error());
  auto target = MailTargetForDomain(*svc_->db, *svc_->resolver, *domain_id);
  if (!target) return failed(target.error());
  const std::string password = suspensionPassword();
  if (password.empty()) return failed("random source failed");
  if (auto st = ChangeMailboxPasswordOn(*target->agent, ctx.limited(opt_.password_timeout),
                                        target->layout, mb.email, password);
      !st)
    return failed(st.error());
  // The stored password is cleared because it no longer matches the server's. A failure here is
  // only logged and the result stays true, since the server has already taken the new password.
  if (auto st = db::update_id<Mailbox>(*svc_->db, mb.id,
                                       {{&Mailbox::sending_suspended, true},
                                        {&Mailbox::password_enc, std::string()}});
      !st)
    log::warn("mail abuse: failed to mark mailbox suspended",
              {{"email", mb.email}, {"error", st.error()}});
  return true;
}

// The scheduled task shares ownership of the worker with the caller, so it stays valid even if the
// returned pointer is dropped. The logged interval is in whole minutes: 90 seconds would show as
// "1m".
std::shared_ptr<MailAbuseWorker> StartMailAbuseWorker(std::shared_ptr<const Services> s, MailAbuseOptions o) {
  auto w = std::make_shared<MailAbuseWorker>(s, o);
  s->lifecycle->start(std::make_unique<worker::Routine>(
      "mail abuse worker", worker::Schedule::every(o.period, o.first_delay),
      [w](const CallContext& ctx) { w->checkMailAbuse(ctx); }));
  log::info("mail abuse worker started",
            {{"interval",
              std::to_string(std::chrono::duration_cast<std::chrono::minutes>(o.period).count()) + "m"},
             {"window_min", o.window_min}});
  return w;
}

}  // namespace zorvik::services
