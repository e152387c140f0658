/*
 * Turns an event, a language and a set of variables into HTML mails and logs the attempts. Send
 * wraps one mail for SendAll, which finds the template, loads the SMTP settings when a mail first
 * needs them, renders once per mail and submits to one recipient after another. The log rows
 * collect in parallel arrays and are written after the last attempt, so a reader of
 * notification_logs sees a batch once SendAll has returned. Branding is resolved apart from
 * sending, and callers put it into the variables beforehand. SeedDefaults fills the tables that
 * the lookups read.
 */
#include "services/notify/notifier.h"

#include <map>
#include <optional>
#include <utility>

#include "base/text.h"
#include "db/pool.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/notify.h"
#include "services/settings/settings.h"
#include "services/notify/templates.h"

namespace zorvik::services {

namespace {

// $2 and $3 are the event's administrator and customer flags; reseller mails and webhooks start
// switched off. The conflict clause makes the seed repeatable: an existing row for the key keeps
// its flags.
constexpr db::Sql kSeedSetting =
    "INSERT INTO notification_settings (event_key, notify_admin, notify_reseller, "
    "notify_customer, channel_in_app, channel_email, channel_webhook, created_at, updated_at) "
    "VALUES ($1, $2, false, $3, true, true, false, now(), now()) "
    "ON CONFLICT (event_key) DO NOTHING";

// An edited template (same event and language) stays as the administrator
// left it.
constexpr db::Sql kSeedTemplate =
    "INSERT INTO email_templates (event_key, language, subject, body_html, active, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, true, now(), now()) "
    "ON CONFLICT (event_key, language) DO NOTHING";

// Values that arrive at a body from outside (an e-mail address of a failed
// login) must not become markup; the logo is the panel's own markup.
constexpr std::string_view kMarkupVariable = "panel_logo_html";

// An empty stored value counts as missing here, so a cleared smtp_port becomes "25" again.
std::string value_or(const models::PanelSettingValues& v, std::string_view key,
                     std::string_view fallback) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? std::string(fallback) : it->second;
}

// An inactive template is filtered out just like a missing one, so switching a translation off
// makes template_for go on to the German text.
Result<models::EmailTemplate> active_template(db::Pool& db, std::string_view event,
                                              std::string_view lang) {
  return db::first(db, db::Query<models::EmailTemplate>()
                           .where_eq(&models::EmailTemplate::event_key, std::string(event))
                           .where_eq(&models::EmailTemplate::language, std::string(lang))
                           .where_eq(&models::EmailTemplate::active, true));
}

}  // namespace

std::string EscapeHTML(std::string_view s) { return text::escape_html(s); }

// With name = Ann, "Hi {{name}}, {{x}}" becomes "Hi Ann, {{x}}". The text between the braces is
// looked up exactly as written, spaces included, so "{{ name }}" does not match name.
std::string Substitute(std::string_view text, const Variables& vars) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    // An opening pair without a closing one ends the scan. i still marks the first character not
    // yet copied, so the append after the loop brings over the rest, braces included.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    auto it = vars.find(std::string(text.substr(open + 2, close - open - 2)));
    if (it != vars.end()) {
      out += it->second;
      i = close + 2;
    } else {
      // Not a known placeholder: keep "{{" and look again right after it.
      out += "{{";
      // Stepping over the opening braces alone lets a placeholder inside the unknown text still
      // match: in "{{a {{name}}" the first lookup is for "a {{name" and fails, the second finds
      // name.
      i = open + 2;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string LogoHTML(std::string_view logo_url, std::string_view panel_url) {
  if (logo_url.empty()) return {};
  std::string src(logo_url);
  // A mail has no page address to resolve a path against, so the panel URL goes in front. Its
  // trailing slashes are dropped first, which leaves a single slash at the joint. With an empty
  // panel URL the path stays as it is.
  if (logo_url.front() == '/') {
    while (!panel_url.empty() && panel_url.back() == '/') panel_url.remove_suffix(1);
    src = std::string(panel_url) + src;
  }
  // A reseller's logo address ends up in the administrator's mails as well.
  return "<img src=\"" + EscapeHTML(src) +
         "\" alt=\"Logo\" style=\"max-height:50px;margin-bottom:16px;display:block\">";
}

Notifier::Notifier(std::shared_ptr<db::Pool> db, std::shared_ptr<Settings> settings,
                   crypto::Key enc_key, NotifierOptions options)
    : db_(std::move(db)),
      settings_(std::move(settings)),
      enc_key_(std::move(enc_key)),
      options_(std::move(options)) {}

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<db::Pool> db,
                                      std::shared_ptr<Settings> settings, crypto::Key enc_key,
                                      NotifierOptions options) {
  return std::make_shared<Notifier>(std::move(db), std::move(settings), std::move(enc_key),
                                    std::move(options));
}

Result<smtpConfig> Notifier::loadSMTPConfig() const {
  auto v = settings_->read(kSMTPKeys);
  if (!v) return fail(v.error().wrap("load SMTP settings"));
  smtpConfig cfg{.Host = value_or(*v, "smtp_host", "localhost"),
                 .Port = value_or(*v, "smtp_port", "25"),
                 .User = value_or(*v, "smtp_user", ""),
                 .Password = value_or(*v, "smtp_password", ""),
                 .FromEmail = value_or(*v, "smtp_from", ""),
                 .FromName = value_or(*v, "smtp_from_name", "zorvik")};
  // A password stored before encryption was introduced is used as it is.
  if (!cfg.Password.empty())
    if (auto plain = crypto::Decrypt(enc_key_, cfg.Password)) cfg.Password = std::move(*plain);
  // The sender has no default, unlike host and port, because sendMail needs a real address both
  // for the envelope and for the From header.
  if (cfg.FromEmail.empty()) return fail("smtp_from not configured in panel settings");
  return cfg;
}

Status Notifier::sendMail(const smtpConfig& cfg, const std::string& recipient,
                          const std::string& subject, const std::string& body) const {
  // Demo mode reports success before a message is built, so SendAll logs these mails as sent and
  // the repeat guards count them like real ones.
  if (options_.demo_mode) return {};
  const std::string from =
      cfg.FromName.empty() ? cfg.FromEmail : cfg.FromName + " <" + cfg.FromEmail + ">";
  SMTPOptions smtp = options_.smtp;
  smtp.demo_mode = options_.demo_mode;
  // No caller's context reaches this point, so a worker that is told to stop does not cut off a
  // dialogue in progress; the timeouts in options_.smtp bound it.
  return sendMailLocal(CallContext::background(),
                       {.address = cfg.Host + ":" + cfg.Port,
                        .host = cfg.Host,
                        .login = cfg.User,
                        .password = cfg.Password,
                        .sender = cfg.FromEmail,
                        .recipient = recipient,
                        .message = BuildRFC5322Message(from, recipient, subject, body, kHTML)},
                       smtp);
}

namespace {

// The log rows of a batch of mails, in the order sent. created_at is the
// process clock, as a record insert sets it.
constexpr db::Sql kWriteLogs =
    "INSERT INTO notification_logs (recipient, event_key, subject, status, error, guard_key, "
    "created_at) SELECT r, e, s, st, er, NULLIF(g, ''), $7 FROM unnest($1::text[], $2::text[], "
    "$3::text[], $4::text[], $5::text[], $6::text[]) WITH ORDINALITY AS u(r, e, s, st, er, g, n) "
    "ORDER BY n";

// A customer's reseller branding, for customers with a reseller.
constexpr db::Sql kResellerBrandings =
    "SELECT c.id, r.branding_custom_domain, r.branding_panel_title, r.branding_logo_url "
    "FROM customers c JOIN resellers r ON r.id = c.reseller_id WHERE c.id = ANY($1::bigint[])";

// The subject is plain text, where "A & B" has to stay as it is, while the body is HTML and needs
// the ampersand as an entity. Hence two sets of values from the same variables. The template's own
// markup is not escaped, just the values.
RenderedMail render(const models::EmailTemplate& tpl, const Variables& vars) {
  Variables escaped;
  for (const auto& [k, v] : vars) escaped.emplace(k, k == kMarkupVariable ? v : EscapeHTML(v));
  return RenderedMail{.subject = Substitute(tpl.subject, vars),
                      .body = Substitute(tpl.body_html, escaped)};
}

// Any failure of the first lookup, a failed read as well as a missing row, leads to the German
// one. The error handed back is that of the second lookup, with both languages named.
Result<models::EmailTemplate> template_for(db::Pool& db, std::string_view event,
                                           std::string_view lang) {
  auto tpl = active_template(db, event, lang);
  if (tpl) return tpl;
  tpl = active_template(db, event, "de");
  if (!tpl)
    return fail(tpl.error().wrap("no active template found for event " + text::quote(event) +
                                 " (tried " + std::string(lang) + ", de)"));
  return tpl;
}

}  // namespace

Result<RenderedMail> Notifier::RenderTemplate(std::string_view event, std::string_view lang,
                                              const Variables& vars) const {
  auto tpl = template_for(*db_, event, lang);
  if (!tpl) return fail(tpl.error());
  return render(*tpl, vars);
}

Status Notifier::Send(std::string_view event, std::string_view lang, const Variables& vars,
                      const std::vector<std::string>& recipients,
                      std::string_view guard_key) const {
  if (recipients.empty()) return {};
  const Mailing one{.event = std::string(event),
                    .lang = std::string(lang),
                    .vars = vars,
                    .recipients = recipients,
                    .guard_key = std::string(guard_key)};
  return SendAll({&one, 1}).front();
}

std::vector<Status> Notifier::SendAll(std::span<const Mailing> mails) const {
  // A default Status is a success, so a mail without recipients reports success and leaves no log
  // row.
  std::vector<Status> out(mails.size());
  // Failed lookups are kept too: a batch of 200 mails for an event without a template looks for it
  // once and reports the error on each of them.
  std::map<std::pair<std::string, std::string>, Result<models::EmailTemplate>> templates;
  std::optional<Result<smtpConfig>> cfg;
  // Six columns of one table. Each attempt pushes one value to each vector, and kWriteLogs pairs
  // them by position; a push left out of one of them would put values on other recipients' rows.
  std::vector<std::string> to, events, subjects, statuses, errors, guards;
  for (size_t m = 0; m < mails.size(); ++m) {
    const Mailing& mail = mails[m];
    if (mail.recipients.empty()) continue;
    auto tpl = templates.find({mail.event, mail.lang});
    if (tpl == templates.end())
      tpl = templates.emplace(std::pair{mail.event, mail.lang}, template_for(*db_, mail.event, mail.lang))
                .first;
    // A mail that fails here or on the SMTP settings gets no log row. The repeat guards therefore
    // do not hold it back, and a later pass tries it again.
    if (!tpl->second) {
      out[m] = fail(tpl->second.error().wrap("render template " + mail.event + "/" + mail.lang));
      continue;
    }
    // The settings are read for the first mail that has recipients and a template. A failed load
    // is kept as well and reported for the rest of the batch instead of being repeated.
    if (!cfg) cfg = loadSMTPConfig();
    if (!*cfg) {
      out[m] = fail(cfg->error().wrap("load SMTP config"));
      continue;
    }
    const RenderedMail rendered = render(*tpl->second, mail.vars);
    for (const auto& recipient : mail.recipients) {
      const Status st = sendMail(**cfg, recipient, rendered.subject, rendered.body);
      to.push_back(recipient);
      events.push_back(mail.event);
      subjects.push_back(rendered.subject);
      // Failed attempts are logged too, and the guard query kSentAmong does not look at the
      // status: a refused mail is not repeated within the same window.
      statuses.push_back(st ? "sent" : "failed");
      // A server's reply may hold any bytes; the column takes valid UTF-8
      // only (each invalid byte grows to three).
      errors.push_back(st ? std::string()
                          : text::CutUTF8(st.error().message(), 3 * st.error().message().size()));
      guards.push_back(mail.guard_key);
      if (st) {
        log::info("notification sent", {{"event", mail.event}, {"recipient", recipient}});
      } else {
        log::error("notification send failed",
                   {{"event", mail.event}, {"recipient", recipient}, {"error", st.error()}});
        // A later success does not reset this: if the first recipient fails and the second
        // succeeds, the mail's status is the first one's failure.
        out[m] = st;
      }
    }
  }
  // The mails are already out at this point, so a failed insert is just logged and the statuses
  // still describe the delivery. The repeat guards then know nothing of this batch.
  if (!to.empty())
    if (auto w = db_->exec(kWriteLogs, {to, events, subjects, statuses, errors, guards, Time::now()});
        !w)
      log::error("failed to write notification log", {{"error", w.error()}, {"rows", int64_t(to.size())}});
  return out;
}

Branding Notifier::ResolveBranding(uint64_t customer_id) const {
  // at() finds an entry because ResolveBrandings gives one to each id it receives, 0 included.
  return ResolveBrandings({&customer_id, 1}).at(customer_id);
}

// Each id starts on the panel's branding, and a reseller's non-empty fields then replace it one by
// one: a reseller with a title but no logo mails under its own title with the panel's logo.
std::map<uint64_t, Branding> Notifier::ResolveBrandings(std::span<const uint64_t> customer_ids) const {
  Branding panel{.panel_name = "zorvik"};
  constexpr std::string_view keys[] = {"panel_name", "panel_url", "panel_logo_url"};
  if (auto v = settings_->read(keys)) {
    // A stored empty name stays empty; only a missing row takes the default.
    if (auto it = v->find("panel_name"); it != v->end()) panel.panel_name = it->second;
    if (auto it = v->find("panel_url"); it != v->end()) panel.panel_url = it->second;
    if (auto it = v->find("panel_logo_url"); it != v->end()) panel.logo_url = it->second;
  }
  std::map<uint64_t, Branding> out;
  std::vector<int64_t> customers;
  for (const uint64_t id : customer_ids) {
    // A customer named several times keeps one entry, since emplace leaves an existing one alone.
    // Id 0 stands for the panel itself, as in the server alerts, and is left out of the reseller
    // query.
    out.emplace(id, panel);
    if (id != 0) customers.push_back(int64_t(id));
  }
  if (customers.empty()) return out;
  auto rows = db_->exec(kResellerBrandings, {customers});
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i) {
    Branding& b = out[rows->get<uint64_t>(i, 0)];
    // This also moves a panel logo stored as a path: LogoHTML joins it to panel_url, which is now
    // the reseller's domain.
    if (auto domain = rows->get<std::string>(i, 1); !domain.empty()) b.panel_url = "https://" + domain;
    if (auto title = rows->get<std::string>(i, 2); !title.empty()) b.panel_name = title;
    if (auto logo = rows->get<std::string>(i, 3); !logo.empty()) b.logo_url = logo;
  }
  return out;
}

// A row that fails is logged and the loop goes on, so one bad template does not keep the others
// from being seeded.
void Notifier::SeedDefaults() const {
  for (const auto& e : BuiltInEvents()) {
    if (auto r = db_->exec(kSeedSetting, {std::string(e.key), e.notify_admin, e.notify_customer});
        !r)
      log::error("failed to seed notification setting", {{"event", e.key}, {"error", r.error()}});
  }
  auto templates = DefaultEmailTemplates();
  // The order decides between duplicates: if both lists held the same event and language, the
  // conflict clause would keep the entry of DefaultEmailTemplates, inserted first.
  for (auto& t : InternationalEmailTemplates()) templates.push_back(std::move(t));
  for (const auto& t : templates) {
    if (auto r = db_->exec(kSeedTemplate, {t.event_key, t.language, t.subject, t.body_html}); !r)
      log::error("failed to seed email template",
                 {{"event", t.event_key}, {"lang", t.language}, {"error", r.error()}});
  }
  log::info("notification defaults seeded", {{"events", BuiltInEvents().size()}});
}

}  // namespace zorvik::services
