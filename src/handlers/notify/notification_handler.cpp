/*
 * Serves the settings side of notifications: alerts for failed services, the switches per event,
 * mail templates, a test mail, the send log and the SMTP access data. Values live either in the
 * key-value settings or in database tables, and most handlers only read, check and store them. Two
 * reach further: saving the service alert pushes it to the agents of the matching servers, and the
 * test mail goes through the notifier. Helpers such as found, done and bindInto have already
 * written the answer when they report failure, so a handler must then return at once. The SMTP
 * password is encrypted before it is stored and masked when it is read.
 */
#include "handlers/notify/notification_handler.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_order.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/pagination.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/accounts.h"
#include "models/notify.h"
#include "models/servers.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "services/notify/templates.h"

namespace zorvik::handlers {

namespace {

// Works in both directions: GetSMTP shows it in place of a stored password, and UpdateSMTP takes
// it to mean "unchanged". Both must use the same text, or saving an untouched form would store the
// mask as the password.
constexpr std::string_view kPasswordMask = "********";
// A reserved name (RFC 2606): the test mail never points at a real site.
constexpr std::string_view kExampleDomain = "beispiel.example";

// Failures of these routes carry their text in "error" and no message.
constexpr Answer failure(int status, std::string_view error) { return {status, error, ""}; }

// Serves as the request body of the update and as the answer of the read, so a client can send
// back what it received.
struct serviceFailureConfig {
  bool enabled = false;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(serviceFailureConfig, (), (enabled, email))

struct agentResult {
  uint64_t server_id = 0;
  std::string hostname;
  // "ok", a fixed text when no agent can be had, or the message of the agent's error.
  std::string status;
};
BOOST_DESCRIBE_STRUCT(agentResult, (), (server_id, hostname, status))

struct serviceFailureAnswer {
  bool enabled = false;
  std::string email;
  std::vector<agentResult> servers;
};
BOOST_DESCRIBE_STRUCT(serviceFailureAnswer, (), (enabled, email, servers))

struct settingUpdate {
  // Must not be empty, and picks the row to change. The switches below are all written on each
  // update, so one left out of the request is stored as false.
  std::string event_key;
  bool notify_admin = false;
  bool notify_reseller = false;
  bool notify_customer = false;
  bool channel_in_app = false;
  bool channel_email = false;
  bool channel_webhook = false;
};
BOOST_DESCRIBE_STRUCT(settingUpdate, (),
                      (event_key, notify_admin, notify_reseller, notify_customer, channel_in_app,
                       channel_email, channel_webhook))
constexpr json::Field kSettingUpdateFields[] = {{"event_key", "", json::kRequired}};
// The pointer only selects the overload by its type and is never read, so a null one will do.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const settingUpdate*) {
  return kSettingUpdateFields;
}

// Empty texts mean "leave as it is". That can't work for active, where false is a real value, so
// UpdateTemplate asks whether the key was present in the body.
struct templateUpdate {
  std::string subject;
  std::string body_html;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(templateUpdate, (), (subject, body_html, active))

struct testRequest {
  std::string recipient;
};
BOOST_DESCRIBE_STRUCT(testRequest, (), (recipient))

std::string value_of(const services::Settings::Values& v, std::string_view key) {
  // A key that was never stored and one stored empty look the same to the callers, which is what
  // their fallbacks need.
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

// The list of keys the SMTP route may write. Without it a request could change any other setting
// through that route.
bool is_smtp_key(std::string_view key) {
  for (std::string_view k : services::kSMTPKeys)
    if (k == key) return true;
  return false;
}

// The log's sort key never reaches the query: only these columns do.
constexpr db::Sql kAllNotificationLogs =
    ZORVIK_COUNTED_TOTAL("notification_logs", "SELECT count(*) FROM notification_logs");

// Returns its own literal and not the caller's text, so the view stays valid after the request. An
// empty or unknown key sorts by created_at.
std::string_view log_sort_column(std::string_view key) {
  for (std::string_view col : {"id", "created_at", "event_key", "recipient", "status"})
    if (key == col) return col;
  return "created_at";
}

// The template id of the path; a bad one answers 400 "Ungültige ID". Zero
// parses and is simply not found.
std::optional<uint64_t> template_id(http::Context& c) {
  const std::string_view raw = c.param("id");
  if (raw == "0") return 0;
  if (auto id = text::parse_id(raw)) return id;
  answer(c, failure(400, "Ungültige ID"));
  return std::nullopt;
}

constexpr OnError kTemplateLookup{.log = "failed to load email template",
                                  .not_found = failure(404, "Vorlage nicht gefunden")};

}  // namespace

// The services are read here once and the reference is not kept.
NotificationHandler::NotificationHandler(const services::Services& s, crypto::Key enc_key)
    : db_(s.db),
      settings_(s.settings),
      notifier_(s.notifier),
      resolver_(s.resolver),
      enc_key_(std::move(enc_key)) {}

void NotificationHandler::GetServiceFailureConfig(http::Context& c) {
  constexpr std::string_view keys[] = {"notify_service_failures_enabled",
                                       "notify_service_failures_email", "admin_email"};
  // Not "off" on a failed read: the administrator would switch it on again.
  auto read = found(c, settings_->read(keys), {.log = "failed to read the service failure settings"});
  if (!read) return;
  const auto& v = *read;
  std::string email = value_of(v, "notify_service_failures_email");
  // The answer shows the address in effect: with no address of its own, the alert is shown with
  // admin_email.
  if (email.empty()) email = value_of(v, "admin_email");
  // Only the exact text "true" counts as on, which is what the update stores; a missing value
  // reads as off.
  c.ok(serviceFailureConfig{.enabled = value_of(v, "notify_service_failures_enabled") == "true",
                            .email = email});
}

void NotificationHandler::UpdateServiceFailureConfig(http::Context& c) {
  serviceFailureConfig in;
  if (!bindInto(c, in, {.message = "Ungültige Anfrage"})) return;
  // Storing and pushing are independent: a failed write is logged, and the agents still receive
  // the values of the request.
  if (auto st = settings_->set("notify_service_failures_enabled", in.enabled ? "true" : "false");
      !st)
    log::warn("failed to store service-failure setting", {{"error", st.error()}});
  if (auto st = settings_->set("notify_service_failures_email", in.email); !st)
    log::warn("failed to store service-failure setting", {{"error", st.error()}});

  // Only active servers with one of these roles are told. The roles column is matched as text, so
  // a role is found wherever it stands in the list.
  auto servers = db::list(*db_, db::Query<models::Server>()
                                    .where_eq(&models::Server::active, true)
                                    .where("(roles LIKE '%web%' OR roles LIKE '%mail%' OR roles "
                                           "LIKE '%dns%' OR roles LIKE '%standalone%')")
                                    .order_by(&models::Server::id));
  if (!servers)
    return answer_error(c, servers.error(), {.log = "failed to list the servers for the service-failure alert"});
  serviceFailureAnswer out{.enabled = in.enabled, .email = in.email};
  // One server after another; the list's connection is back in the pool.
  for (const auto& srv : *servers) {
    agentResult r{.server_id = srv.id, .hostname = srv.hostname};
    // The servers are served in turn and each push gets at most 30 seconds, so three that do not
    // respond can hold the request for up to 90.
    auto client = serverAgent(*resolver_, srv.id);
    // Two cases count as unreachable: the lookup failed, or it succeeded without giving a client.
    if (!client || !*client) {
      r.status = "agent nicht erreichbar";
    } else if (auto st = agent::ConfigureNotifyFailure(
                   **client, c.call_context().limited(std::chrono::seconds(30)),
                   {.enabled = in.enabled, .email = in.email});
               !st) {
      log::warn("notify-failure push failed", {{"server_id", srv.id}, {"error", st.error()}});
      // A failed push is reported for its own server and the loop goes on, so one broken agent
      // does not keep the others from being set up.
      r.status = st.error().message();
    } else {
      r.status = "ok";
    }
    out.servers.push_back(std::move(r));
  }
  // The status is 200 even if some servers failed; the client has to look at each entry of
  // servers.
  c.respond(200, out, "Einstellung gespeichert");
}

void NotificationHandler::ListSettings(http::Context& c) {
  auto rows = found(c,
                    db::list(*db_, db::Query<models::NotificationSetting>().order_by(
                                       &models::NotificationSetting::event_key)),
                    {.log = "failed to fetch notification settings",
                     .internal = failure(500,
                                         "Benachrichtigungs-Einstellungen konnten nicht "
                                         "geladen werden")});
  if (!rows) return;
  c.respond(200, *rows, "");
}

void NotificationHandler::UpdateSettings(http::Context& c) {
  std::vector<settingUpdate> items;
  if (!bindInto(c, items, {.message = ""})) return;
  // All entries are checked before the first one is written, so a list with one bad entry changes
  // nothing.
  for (const auto& it : items) {
    if (it.event_key.empty()) {
      // The same text as a record's required member gets.
      return answer(c, failure(400,
                               "Key: 'event_key' Error:Field validation for 'event_key' "
                               "failed on the 'required' tag"));
    }
  }
  using S = models::NotificationSetting;
  for (const auto& it : items) {
    // Only a failed statement ends the loop. An event_key that has no row changes nothing and is
    // not reported.
    auto n = db::update(*db_, db::Query<S>().where_eq(&S::event_key, it.event_key),
                        {{&S::notify_admin, it.notify_admin},
                         {&S::notify_reseller, it.notify_reseller},
                         {&S::notify_customer, it.notify_customer},
                         {&S::channel_in_app, it.channel_in_app},
                         {&S::channel_email, it.channel_email},
                         {&S::channel_webhook, it.channel_webhook}});
    if (!n) {
      return answer_error(c, n.error(),
                          {.log = "failed to update notification setting",
                           .internal = failure(500, "Einstellung konnte nicht gespeichert werden")},
                          {{"event", it.event_key}});
    }
  }
  c.respond(200, nullptr, "Benachrichtigungs-Einstellungen aktualisiert");
}

void NotificationHandler::ListTemplates(http::Context& c) {
  db::Query<models::EmailTemplate> q;
  // An empty or missing event_key lists the templates of every event.
  if (auto key = c.query("event_key"); !key.empty())
    q.where_eq(&models::EmailTemplate::event_key, std::string(key));
  q.order_by(&models::EmailTemplate::event_key).order_by(&models::EmailTemplate::language);
  auto rows = found(c, db::list(*db_, q),
                    {.log = "failed to fetch email templates",
                     .internal = failure(500, "E-Mail-Vorlagen konnten nicht geladen werden")});
  if (!rows) return;
  c.respond(200, *rows, "");
}

void NotificationHandler::UpdateTemplate(http::Context& c) {
  auto id = template_id(c);
  if (!id) return;
  // Loaded only so that an unknown id ends in 404 before the body is read; the changes are written
  // by id further down.
  auto tpl = found(c, db::find<models::EmailTemplate>(*db_, *id), kTemplateLookup);
  if (!tpl) return;
  json::PresentKeys present;
  templateUpdate in;
  if (!bindInto(c, in, {.message = "", .present = &present})) return;

  using T = models::EmailTemplate;
  std::vector<db::Set<T>> sets;
  // Collects just the columns to change. {"active": false} gives one entry, while {"subject": ""}
  // gives none and is answered with 400, so a text can't be emptied through this route.
  if (!in.subject.empty()) sets.push_back({&T::subject, in.subject});
  if (!in.body_html.empty()) sets.push_back({&T::body_html, in.body_html});
  if (present.has("active")) sets.push_back({&T::active, in.active});
  if (sets.empty()) return answer(c, failure(400, "Keine Änderungen angegeben"));
  if (auto n =
          db::update<T>(*db_, db::Query<T>().where_key(*id), std::span<const db::Set<T>>(sets));
      !n) {
    return answer_error(c, n.error(),
                        {.log = "failed to update email template",
                         .internal = failure(500, "Vorlage konnte nicht aktualisiert werden")},
                        {{"id", *id}});
  }
  // Read again so that the answer shows the row as stored, with the columns this request did not
  // touch.
  auto fresh = found(c, db::find<T>(*db_, *id), kTemplateLookup);
  if (!fresh) return;
  c.respond(200, *fresh, "Vorlage aktualisiert");
}

void NotificationHandler::ResetTemplate(http::Context& c) {
  auto id = template_id(c);
  if (!id) return;
  auto tpl = found(c, db::find<models::EmailTemplate>(*db_, *id), kTemplateLookup);
  if (!tpl) return;
  // Must stay a local of its own, because builtin points into it until its values have been
  // copied.
  const auto defaults = services::DefaultEmailTemplates();
  // A built-in template is identified by event and language together; the same event in another
  // language is no match.
  auto builtin = std::find_if(defaults.begin(), defaults.end(), [&](const auto& d) {
    return d.event_key == tpl->event_key && d.language == tpl->language;
  });
  if (builtin == defaults.end())
    return answer(c, failure(404, "Keine Standard-Vorlage für dieses Event gefunden"));
  // Only the content and the switch go back to the built-in values. The row keeps its id, event
  // and language, so references to it stay valid.
  tpl->subject = builtin->subject;
  tpl->body_html = builtin->body_html;
  tpl->active = builtin->active;
  if (!done(c, db::save(*db_, *tpl),
            {.log = "failed to reset email template",
             .internal = failure(500, "Vorlage konnte nicht zurückgesetzt werden")},
            {{"id", *id}}))
    return;
  c.respond(200, *tpl, "Vorlage auf Standard zurückgesetzt");
}

void NotificationHandler::SendTest(http::Context& c) {
  // A missing or malformed body is no error: the fall-backs take over.
  testRequest in;
  if (!bindInto(c, in, {.defaults = true})) return;

  // The recipient is the first one found of three: the address in the request, the stored
  // admin_email, then the signed-in user's own address.
  std::string recipient = in.recipient;
  if (recipient.empty()) {
    // Both tests are needed: the read can fail, and it can succeed without a value. Either way the
    // next fallback is tried.
    if (auto v = settings_->read("admin_email"); v && *v) recipient = **v;
  }
  if (recipient.empty()) {
    if (const auto* me = middleware::GetClaims(c); me && me->user_id != 0)
      if (auto u = db::find<models::User>(*db_, me->user_id)) recipient = u->email;
  }
  if (recipient.empty())
    return answer(c, failure(400,
                             "Kein Empfänger gefunden — bitte admin_email in "
                             "Panel-Einstellungen setzen"));

  // The notifier may be absent. This is tested before the branding is resolved, which already
  // needs it.
  if (!notifier_) {
    return answer_failure(c, "test notification: no notifier",
                          failure(500,
                                  "Test-Benachrichtigung konnte nicht gesendet werden: notifier "
                                  "not configured"));
  }
  const services::Branding brand = notifier_->ResolveBranding(0);
  // Sample values for the placeholders of the template sent below; only the panel's name, address
  // and logo are real.
  const services::Variables vars = {
      {"customer_name", "Test-Benutzer"},
      {"subscription_name", std::string(kExampleDomain)},
      {"domain", std::string(kExampleDomain)},
      {"package_name", "Test-Paket"},
      {"panel_name", brand.panel_name},
      {"panel_url", brand.panel_url},
      {"panel_logo_html", services::LogoHTML(brand.logo_url, brand.panel_url)},
  };
  // Sends the template of a real event in German, so the test goes the way of an ordinary
  // notification, from the template to the mail server.
  if (auto st = notifier_->Send("subscription_created", "de", vars, {recipient}); !st) {
    // Needs a name because Answer keeps only a view of it, and the text has to live until
    // answer_error is done.
    const std::string text =
        "Test-Benachrichtigung konnte nicht gesendet werden: " + st.error().message();
    return answer_error(c, st.error(),
                        {.log = "test notification failed", .internal = failure(500, text)},
                        {{"recipient", recipient}});
  }
  c.respond(200, nullptr, "Test-E-Mail gesendet an " + recipient);
}

void NotificationHandler::ListLog(http::Context& c) {
  const PaginationParams p = ParsePagination(c);
  using L = models::NotificationLog;
  db::Query<L> q;
  if (auto key = c.query("event_key"); !key.empty()) q.where_eq(&L::event_key, std::string(key));
  if (auto status = c.query("status"); !status.empty()) q.where_eq(&L::status, std::string(status));
  if (!p.Search.empty()) {
    // One parameter serves all three columns. The search text is put between percent signs
    // unchanged, so "_" and "%" in it act as wildcards.
    q.where("(recipient ILIKE $1 OR event_key ILIKE $1 OR subject ILIKE $1)",
            {"%" + p.Search + "%"});
  }
  // Has to come after the filters and before the order and page limits, so that the total counts
  // all matching rows and not one page.
  auto total =
      found(c, countedTotal(*db_, q, kAllNotificationLogs),
            {.log = "failed to count notification logs",
             .internal = failure(500, "Benachrichtigungs-Log konnte nicht gezählt werden")});
  if (!total) return;
  // The limit and offset come from the same parameters the answer reports, so the rows and the
  // page data belong together.
  orderWithTie(q, log_sort_column(p.Sort), p.Order == "desc").limit(p.PerPage).offset(p.Offset());
  auto rows =
      found(c, db::list(*db_, q),
            {.log = "failed to fetch notification logs",
             .internal = failure(500, "Benachrichtigungs-Log konnte nicht geladen werden")});
  if (!rows) return;
  c.json(200, NewPaginatedResponse(*rows, *total, p));
}

void NotificationHandler::GetSMTP(http::Context& c) {
  auto values =
      found(c, settings_->read(services::kSMTPKeys),
            {.log = "failed to fetch SMTP settings",
             .internal = failure(500, "SMTP-Einstellungen konnten nicht geladen werden")});
  if (!values) return;
  std::map<std::string, std::string> out(values->begin(), values->end());
  // An empty password stays empty, so the client can tell "none set" from "set but hidden".
  if (auto it = out.find("smtp_password"); it != out.end() && !it->second.empty())
    it->second = std::string(kPasswordMask);
  c.respond(200, out, "");
}

void NotificationHandler::UpdateSMTP(http::Context& c) {
  std::map<std::string, std::string> in;
  if (!bindInto(c, in, {.message = ""})) return;
  constexpr OnError kUpsertFailed{
      .log = "failed to upsert SMTP setting",
      .internal = failure(500, "SMTP-Einstellung konnte nicht gespeichert werden")};
  for (const auto& [key, value] : in) {
    // Unknown keys are passed over without an error, so a form may send more than the SMTP fields.
    if (!is_smtp_key(key)) continue;
    if (key == "smtp_password" && value == kPasswordMask) continue;  // keeps the stored one
    std::string stored = value;
    // An empty password is stored empty and not encrypted. That clears it, and GetSMTP can go on
    // recognizing it as not set.
    if (key == "smtp_password" && !value.empty()) {
      auto sealed = crypto::Encrypt(enc_key_, value);
      // Encryption comes before the write, so if it fails the stored password is untouched and the
      // plain text is never saved.
      if (!sealed) return answer_error(c, sealed.error(), kUpsertFailed, {{"key", key}});
      stored = std::move(*sealed);
    }
    // The keys arrive in the map's sorted order and are stored one at a time. The first failure
    // ends the request, and what was stored before it stays.
    if (auto st = settings_->set(key, stored); !st)
      return answer_error(c, st.error(), kUpsertFailed, {{"key", key}});
  }
  c.respond(200, nullptr, "SMTP-Einstellungen aktualisiert");
}

}  // namespace zorvik::handlers
