/*
 * Turns an event key and a map of string variables into inbox rows, webhook calls and mail. Notify
 * copies the emitter into a lifecycle job; the job runs notify, which reads the event's setting
 * row and collects two lists, mail addresses for the mail channel and user targets for the inbox
 * and webhook channels. NotifyDirect and NotifyOwnerFromWorker skip the setting row and send mail
 * to one address. The emitter's members are set in the constructor and only read afterwards, so
 * copies in different jobs share the services behind the pointers but no changing state of their
 * own.
 */
#include "services/notify/emitter.h"

#include <cctype>
#include <set>
#include <utility>

#include "db/pool.h"
#include "log/log.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/notify.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "services/notify/templates.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

// The customer row is present whenever this exists; user stays empty when its lookup yields
// nothing, so callers test it separately.
struct CustomerLogin {
  models::Customer customer;
  std::optional<models::User> user;
};

std::optional<CustomerLogin> load_customer(db::Pool& db, uint64_t customer_id) {
  auto c = db::find<models::Customer>(db, customer_id);
  if (!c) return std::nullopt;
  CustomerLogin out{.customer = std::move(*c)};
  if (auto u = db::find<models::User>(db, out.customer.user_id)) out.user = std::move(*u);
  return out;
}

}  // namespace

// Works in place: each underscore becomes a space and the next other character is raised, while
// the rest keep their case. "failed_logins" gives "Failed Logins"; a double underscore gives two
// spaces.
std::string humanizeEvent(std::string_view key) {
  std::string out(key);
  bool start = true;
  for (char& ch : out) {
    if (ch == '_') {
      ch = ' ';
      start = true;
    } else if (start) {
      // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
      // hence the cast.
      ch = char(std::toupper(static_cast<unsigned char>(ch)));
      start = false;
    }
  }
  return out;
}

void RaiseFleetEvent(const Services& s, std::string_view event, uint64_t customer_id,
                     const std::map<std::string, std::string>& vars) {
  if (!s.notifier) return;
  // The temporary emitter dies at the end of this statement; that is fine because Notify hands the
  // job a copy. "de" serves the administrators' titles and any recipient without a language.
  Emitter(s, nullptr).Notify(event, customer_id, "de", vars);
}

// The notifier is copied here, so an emitter built while s.notifier is null stays silent even if
// one is set later.
Emitter::Emitter(const Services& s, std::shared_ptr<WebhookService> own_webhooks)
    : db_(s.db),
      settings_(s.settings),
      notifier_(s.notifier),
      own_webhooks_(std::move(own_webhooks)),
      shared_webhooks_(s.webhooks),
      lifecycle_(s.lifecycle),
      demo_mode_(s.demo_mode) {}

std::shared_ptr<Emitter> NewEventEmitter(const Services& s) {
  return std::make_shared<Emitter>(s, s.webhooks);
}

void Emitter::Notify(std::string_view event, std::optional<uint64_t> customer_id,
                     std::string_view language, const std::map<std::string, std::string>& vars) {
  if (!notifier_) return;
  // The job holds what it needs: the emitter may be a short-lived one.
  auto self = std::make_shared<Emitter>(*this);
  // Event and language arrive as views that may not outlive the call, so the job owns strings made
  // from them. A missing customer becomes 0, which notify reads as "no customer".
  auto st =
      lifecycle_->run_job("notify " + std::string(event),
                          [self, event = std::string(event), customer = customer_id.value_or(0),
                           lang = std::string(language), vars](const CallContext&) {
                            self->notify(event, customer, lang, vars);
                          });
  if (!st) log::warn("notification not started", {{"event", event}, {"error", st.error()}});
}

void Emitter::brand(uint64_t customer_id, Variables& vars) const {
  // A panel_name already in the variables marks them as branded, and nothing is touched. Otherwise
  // a caller's own panel_url and panel_logo_url survive, while the logo HTML is always built from
  // the resolved branding.
  if (vars.contains("panel_name")) return;
  const Branding b = notifier_->ResolveBranding(customer_id);
  vars["panel_name"] = b.panel_name;
  vars.try_emplace("panel_url", b.panel_url);
  vars.try_emplace("panel_logo_url", b.logo_url);
  vars["panel_logo_html"] = LogoHTML(b.logo_url, b.panel_url);
}

void Emitter::notify(const std::string& event, uint64_t customer_id, const std::string& language,
                     Variables vars) const {
  // Checked when the job runs, so switching notifications off also stops jobs that were started
  // but have not reached this point.
  if (!notifier_ || settings_->notifications_off()) return;
  using S = models::NotificationSetting;
  auto setting = db::first(*db_, db::Query<S>().where_eq(&S::event_key, event));
  if (!setting) {
    log::warn("notification: no setting for event", {{"event", event}});
    return;
  }
  brand(customer_id, vars);

  // The lists differ on purpose: admin_email goes only to addresses, administrator accounts only
  // to targets. Customer and reseller logins go to both, and only when they have an e-mail
  // address.
  std::vector<std::string> addresses;
  std::vector<Target> targets;
  // One mail goes to all addresses, so it has one language. With "de" from the caller and a
  // customer set to "en", admin_email and the reseller get the "en" mail too; the reseller's
  // language affects only their inbox title.
  std::string mail_lang = language;
  if (setting->notify_admin) {
    if (auto a = settings_->read("admin_email"); a && *a && !(*a)->empty())
      addresses.push_back(**a);
    using U = models::User;
    if (auto admins = db::list(
            *db_,
            db::Query<U>().where_eq(&U::role, std::string("admin")).where_eq(&U::active, true)))
      for (const auto& u : *admins) targets.push_back({u.id, language});
  }
  std::optional<CustomerLogin> customer;
  if (customer_id != 0 && (setting->notify_customer || setting->notify_reseller))
    customer = load_customer(*db_, customer_id);
  if (setting->notify_customer && customer && customer->user && !customer->user->email.empty()) {
    addresses.push_back(customer->user->email);
    targets.push_back({customer->customer.user_id, customer->user->language});
    if (!customer->user->language.empty()) mail_lang = customer->user->language;
  }
  // Null and 0 both mean no reseller, and this test is what allows the dereference below.
  if (setting->notify_reseller && customer && customer->customer.reseller_id.value_or(0) != 0) {
    if (auto r = db::find<models::Reseller>(*db_, *customer->customer.reseller_id)) {
      if (auto login = db::find<models::User>(*db_, r->user_id); login && !login->email.empty()) {
        addresses.push_back(login->email);
        targets.push_back({login->id, login->language});
      }
    }
  }

  if (setting->channel_in_app) pushInApp(event, mail_lang, vars, targets);
  if (setting->channel_webhook) pushWebhooks(event, vars, targets);
  // Demo mode holds back mail only; inbox rows and webhooks have already gone out.
  if (setting->channel_email && !demo_mode_ && !addresses.empty()) {
    if (auto st = notifier_->Send(event, mail_lang, vars, addresses); !st)
      log::error("notification: send failed", {{"event", event}, {"error", st.error()}});
  }
}

void Emitter::pushInApp(const std::string& event, const std::string& lang, const Variables& vars,
                        const std::vector<Target>& targets) const {
  if (targets.empty()) return;
  const std::string severity(EventSeverity(event));
  auto var = [&](const char* k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  const std::string body = var("message");
  const std::string link = var("link");
  std::map<std::string, std::string> titles;  // one rendering per language
  std::set<uint64_t> seen;
  for (const auto& t : targets) {
    // A user can be a target twice, and the first entry wins. Administrators are added first, so
    // user 7 listed as administrator with "de" and again as customer with "en" gets one row,
    // titled in "de".
    if (t.user_id == 0 || !seen.insert(t.user_id).second) continue;
    const std::string l = t.lang.empty() ? lang : t.lang;
    auto it = titles.find(l);
    if (it == titles.end()) {
      // A failed rendering or an empty subject falls back to the humanized key. Either result is
      // cached, so a language is rendered at most once per call.
      auto r = notifier_->RenderTemplate(event, l, vars);
      it = titles.emplace(l, r && !r->subject.empty() ? r->subject : humanizeEvent(event)).first;
    }
    models::UserNotification row{.user_id = t.user_id,
                                 .event_key = event,
                                 .severity = severity,
                                 .title = it->second,
                                 .body = body,
                                 .link = link};
    // A failed insert is logged and the loop goes on, so one user's failure does not cost the
    // others their row.
    if (auto st = db::insert(*db_, row); !st)
      log::warn("in-app notification insert failed",
                {{"event", event}, {"user", t.user_id}, {"error", st.error()}});
  }
}

void Emitter::pushWebhooks(const std::string& event, const Variables& vars,
                           const std::vector<Target>& targets) const {
  const auto& hooks = own_webhooks_ ? own_webhooks_ : shared_webhooks_;
  if (!hooks || targets.empty()) return;
  WebhookData data;
  for (const auto& [k, v] : vars) data.emplace(k, v);
  std::set<uint64_t> seen;
  // Same rule as the inbox: one Emit per distinct non-zero user, whatever number of roles brought
  // them in.
  for (const auto& t : targets)
    if (t.user_id != 0 && seen.insert(t.user_id).second) hooks->Emit(event, t.user_id, data);
}

// Sends in the caller's task and returns the result of Send, unlike Notify, whose failures only
// reach the log.
Status Emitter::NotifyDirect(std::string_view event, std::string_view language,
                             std::optional<uint64_t> customer_id,
                             const std::map<std::string, std::string>& variables,
                             std::string_view recipient) {
  if (!notifier_) return fail("notifier not configured");
  Variables vars = variables;
  brand(customer_id.value_or(0), vars);
  return notifier_->Send(event, language, vars, {std::string(recipient)});
}

void Emitter::EmitWebhook(std::string event, uint64_t user_id,
                          std::map<std::string, std::variant<std::string, int64_t>> data) {
  // Only an emitter with a webhook service of its own passes these on.
  if (own_webhooks_) own_webhooks_->Emit(std::move(event), user_id, std::move(data));
}

// Lookup and branding run in the caller's task; only the sending is left to the job. Unlike brand,
// a panel_name passed in is overwritten.
void NotifyOwnerFromWorker(const Services& s, std::string_view event, uint64_t customer_id,
                           Variables vars) {
  if (!s.notifier) return;
  auto customer = load_customer(*s.db, customer_id);
  if (!customer || !customer->user || customer->user->email.empty()) return;
  const std::string lang = customer->user->language.empty() ? "de" : customer->user->language;
  const Branding b = s.notifier->ResolveBranding(customer_id);
  vars["panel_name"] = b.panel_name;
  vars.try_emplace("panel_url", b.panel_url);
  vars["panel_logo_html"] = LogoHTML(b.logo_url, b.panel_url);
  // The captures are shared pointers and owned values, so the job does not depend on s or the
  // caller's views still existing.
  auto st = s.lifecycle->run_job("notify owner " + std::string(event), [notifier = s.notifier,
                                                                        settings = s.settings,
                                                                        event = std::string(event),
                                                                        lang,
                                                                        vars = std::move(vars),
                                                                        to = customer->user->email](
                                                                           const CallContext&) {
    if (settings->notifications_off()) return;
    if (auto sent = notifier->Send(event, lang, vars, {to}); !sent)
      log::error("uptime: owner notification failed", {{"event", event}, {"error", sent.error()}});
  });
  if (!st) log::warn("notification not started", {{"event", event}, {"error", st.error()}});
}

FailedLoginsAlert FailedLoginsAlertFor(const Services& s) {
  // Copies of the shared pointers: the hook outlives no one it needs.
  auto emitter = std::make_shared<Emitter>(s, nullptr);
  // One emitter serves every call of the hook. Customer 0 means only administrators can be
  // reached, whatever else the setting row enables.
  return [emitter](const std::string& email, const std::string& ip) {
    emitter->Notify("failed_logins", 0, "de", {{"email", email}, {"ip_address", ip}});
  };
}

}  // namespace zorvik::services
