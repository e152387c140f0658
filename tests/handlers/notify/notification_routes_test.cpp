// The notification administration routes over HTTP: mail going to the
// sink and the service-failure push to a stand-in agent.

#include "handlers/notify/notify_fixture.h"
#include "support/smtp_sink.h"
#include "support/stand_in_agent.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Notification administration through the assembled API.
class NotificationRoutes : public NotifyApiTest {
 protected:
  // Prefixes the administration path and hands the rest to api, which adds /api/v1. An empty auth
  // therefore means the administrator's token, not an anonymous request.
  HttpResponse call(std::string method, std::string target, std::string body = {},
                    std::string auth = {}) {
    return api(std::move(method), "/admin/notifications" + std::move(target), std::move(body),
               std::move(auth));
  }
  std::string setting(std::string_view key) {
    auto v = services_->settings->read(key);
    return v && *v ? **v : std::string("<none>");
  }
  // The sink must exist first, since its port is written into the settings. smtp_from is as
  // necessary as host and port: without it a send ends in the error that
  // TestMailFailureAnswers500WithTheCause expects.
  void use_sink(const SmtpSink& sink) {
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink.port()));
    set("smtp_from", "noreply@panel.example");
  }
};

TEST_F(NotificationRoutes, OnlyAdministrators) {
  auto r = call("GET", "/settings", {}, customer_);
  EXPECT_EQ(r.status, 403) << r.body;
}

// The recipient is chosen in three steps: the address in the body, else the admin_email setting,
// else the caller's own address. The three sends here take one step each, and each leaves one log
// row for the queries at the end.
TEST_F(NotificationRoutes, TestMailGoesToTheCallerAndIsLogged) {
  SmtpSink sink;
  use_sink(sink);
  auto r = call("POST", "/test");  // no body, no admin_email: the caller's own address
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "Test-E-Mail gesendet an root@panel.example");
  // Read without waiting: the mail has to be delivered before the route answers. ASSERT keeps the
  // index below from running on an empty list.
  ASSERT_EQ(sink.messages().size(), 1u);
  const auto m = sink.messages()[0];
  EXPECT_EQ(m.recipients, std::vector<std::string>{"root@panel.example"});
  EXPECT_EQ(m.header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(m.header("Content-Transfer-Encoding"), "quoted-printable");
  // Searches the raw message: ü is the two bytes C3 BC in UTF-8, which quoted-printable writes as
  // =C3=BC.
  EXPECT_NE(m.data.find("=C3=BC"), std::string::npos) << "ü travels encoded";
  EXPECT_NE(m.body().find("Willkommen, Test-Benutzer!"), std::string::npos) << m.body();
  EXPECT_NE(m.body().find("{{password}}"), std::string::npos) << "no value: stays as written";

  set("admin_email", "ops@panel.example");
  // A body that is not JSON is no error here. It counts as naming no recipient, so the mail goes
  // to admin_email.
  ASSERT_EQ(call("POST", "/test", "{not json").status, 200);
  ASSERT_EQ(call("POST", "/test", R"({"recipient":"chosen@example.com"})").status, 200);
  ASSERT_EQ(sink.messages().size(), 3u);
  EXPECT_EQ(sink.messages()[1].recipients[0], "ops@panel.example");
  EXPECT_EQ(sink.messages()[2].recipients[0], "chosen@example.com");

  // The test mails are logged under subscription_created. The query asks for sort=subject, yet the
  // newest row is expected first, so this sort key must fall back to created_at.
  auto log = call("GET", "/log?event_key=subscription_created&sort=subject&order=desc");
  ASSERT_EQ(log.status, 200) << log.body;
  const auto body = parse(log).as_object();
  EXPECT_FALSE(body.contains("error"));
  EXPECT_EQ(body.at("total"), 3);
  EXPECT_EQ(body.at("data").as_array().at(0).at("recipient"), "chosen@example.com")
      << "sorted by created_at, newest first";
  EXPECT_EQ(parse(call("GET", "/log?search=OPS@")).at("total"), 1);
  EXPECT_EQ(parse(call("GET", "/log?status=failed")).at("total"), 0);
  // A page size above the limit is cut to 200, not refused.
  EXPECT_EQ(parse(call("GET", "/log?per_page=500")).at("per_page"), 200);
}

// SetUp empties panel_settings and use_sink is not called, so loading the SMTP configuration fails
// before any connection. The answer joins the route's German text and the cause, and still carries
// an empty message.
TEST_F(NotificationRoutes, TestMailFailureAnswers500WithTheCause) {
  auto r = call("POST", "/test", R"({"recipient":"a@example.com"})");  // no smtp_from
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(parse(r).at("error"),
            "Test-Benachrichtigung konnte nicht gesendet werden: load SMTP config: smtp_from not "
            "configured in panel settings");
  EXPECT_EQ(parse(r).at("message"), "");
}

// Follows the password through its states: sealed on writing, masked on reading, kept when the
// mask comes back, and cleared by an empty string.
TEST_F(NotificationRoutes, SmtpSettingsKeepTheMaskedPassword) {
  auto put =
      call("PUT", "/smtp", R"({"smtp_host":"mx.example","smtp_password":"hunter2","other":"x"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(parse(put).at("message"), "SMTP-Einstellungen aktualisiert");
  // Kept in sealed form, to be compared after the mask has been sent back.
  const std::string sealed = setting("smtp_password");
  EXPECT_NE(sealed, "hunter2");
  // Opens with the fixture's key because that key is derived from the same secret the router's
  // configuration carries.
  EXPECT_EQ(*crypto::Decrypt(key(), sealed), "hunter2");
  // A key that is no SMTP setting is dropped while the request still succeeds, so this route
  // cannot write arbitrary settings.
  EXPECT_EQ(setting("other"), "<none>");

  auto get = parse(call("GET", "/smtp"));
  // Compares the whole object, so SMTP keys that were never set must be absent rather than empty.
  EXPECT_EQ(get.at("data"),
            (bj::object{{"smtp_host", "mx.example"}, {"smtp_password", "********"}}));
  // A form that was loaded and saved unchanged sends the mask. Storing it as a value would replace
  // the real password with eight asterisks.
  ASSERT_EQ(call("PUT", "/smtp", R"({"smtp_password":"********"})").status, 200);
  EXPECT_EQ(setting("smtp_password"), sealed);
  // An empty string is a real change, unlike the mask. Reading then gives an empty string, which
  // tells "no password" from "a password is set".
  ASSERT_EQ(call("PUT", "/smtp", R"({"smtp_password":""})").status, 200);
  EXPECT_EQ(parse(call("GET", "/smtp")).at("data").at("smtp_password"), "");

  // Values must be JSON strings: the number 25 is refused where "25" would have the right type.
  auto bad = call("PUT", "/smtp", R"({"smtp_port":25})");
  EXPECT_EQ(bad.status, 400) << bad.body;
}

TEST_F(NotificationRoutes, SettingsListAndUpdate) {
  auto list = parse(call("GET", "/settings"));
  // The rows come from SeedDefaults in the fixture, one for each event key, so a new default event
  // changes this number and the count further down.
  ASSERT_EQ(list.at("data").as_array().size(), 28u);
  EXPECT_EQ(list.at("data").as_array().at(0).at("event_key"), "backup_failed") << "by key";
  EXPECT_EQ(list.at("message"), "");

  // The array mixes a known and an unknown event key. The unknown one is passed over without
  // failing the request or undoing the known one.
  auto up = call("PUT", "/settings",
                 R"([{"event_key":"backup_failed","notify_admin":true,"channel_webhook":true},
                     {"event_key":"no_such_event","notify_admin":true}])");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(parse(up).at("message"), "Benachrichtigungs-Einstellungen aktualisiert");
  // An entry replaces the whole set of flags. Only notify_admin and channel_webhook were sent, so
  // channel_email and channel_in_app must now be off whatever they were before.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_settings WHERE event_key = 'backup_failed' "
                   "AND notify_admin AND channel_webhook AND NOT channel_email AND NOT "
                   "channel_in_app"),
            1)
      << "missing flags count as false";
  // Still 28: an update never inserts a row for no_such_event.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_settings"), 28);
  EXPECT_EQ(call("PUT", "/settings", "[]").status, 200);
  // An empty list is fine, but an entry without event_key is a bad request.
  auto bad = call("PUT", "/settings", R"([{"notify_admin":true}])");
  EXPECT_EQ(bad.status, 400) << bad.body;
}

TEST_F(NotificationRoutes, TemplatesEditAndReset) {
  auto list = parse(call("GET", "/templates?event_key=password_reset"));
  const auto& rows = list.at("data").as_array();
  // German, English and the six further languages, by language.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].at("language"), "de");
  EXPECT_EQ(rows[1].at("language"), "en");
  EXPECT_EQ(rows[7].at("language"), "tr");
  // The English row is used because it has a default to return to. Its subject is kept to prove
  // both that a partial update leaves it alone and that the reset restores it.
  const int64_t id = rows[1].at("id").as_int64();  // English
  const std::string original(rows[1].at("subject").as_string());
  const std::string path = "/templates/" + std::to_string(id);

  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // Empty strings count as not given, so a subject or body cannot be blanked through this route.
  const Case refused[] = {
      {"{}", 400, "Keine Änderungen angegeben"},
      {R"({"subject":"","body_html":""})", 400, "Keine Änderungen angegeben"},
  };
  for (const auto& c : refused) {
    auto r = call("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parse(r).at("error"), c.error) << c.body;
  }
  // The body {} alone would give "Keine Änderungen angegeben", so this text shows that the ID is
  // checked first.
  EXPECT_EQ(parse(call("PUT", "/templates/x1", "{}")).at("error"), "Ungültige ID");
  // The body holds a real change, which leaves the unknown ID as the cause of the 404.
  EXPECT_EQ(call("PUT", "/templates/99999", R"({"active":false})").status, 404);

  auto off = call("PUT", path, R"({"active":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(parse(off).at("data").at("active"), false);
  EXPECT_EQ(parse(off).at("data").at("subject").as_string(), original);
  auto edit = parse(call("PUT", path, R"({"subject":"Mine {{panel_name}}"})"));
  EXPECT_EQ(edit.at("data").at("subject"), "Mine {{panel_name}}");

  // By now the row is inactive and has another subject. The reset must undo both, not only the
  // text.
  auto reset = call("POST", path + "/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(parse(reset).at("message"), "Vorlage auf Standard zurückgesetzt");
  EXPECT_EQ(parse(reset).at("data").at("subject").as_string(), original);
  EXPECT_EQ(parse(reset).at("data").at("active"), true);

  // Only German and English go back to a default; the seeded French row has none.
  ASSERT_EQ(rows[3].at("language"), "fr");
  auto none = call("POST", "/templates/" + std::to_string(rows[3].at("id").as_int64()) + "/reset");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(parse(none).at("error"), "Keine Standard-Vorlage für dieses Event gefunden");
}

TEST_F(NotificationRoutes, ServiceFailureConfigIsStoredAndPushed) {
  StandInAgent agent({.token = "agent-secret"});
  ASSERT_TRUE(pool().exec(
      "INSERT INTO servers (name, hostname, agent_url, agent_token, agent_tls_fingerprint, roles, "
      "active, created_at, updated_at) VALUES "
      "('web', 'web.example', $1, 'agent-secret', $2, 'web', true, now(), now()), "
      "('gw', 'gw.example', $3, 'agent-secret', '', 'mail_gateway', true, now(), now()), "
      "('bk', 'bk.example', $1, 'agent-secret', $2, 'backup', true, now(), now())",
      {agent.url(), agent.fingerprint(), "https://127.0.0.1:1"}));
  set("admin_email", "ops@panel.example");

  // The empty address is stored and echoed as it is; only the later GET replaces it with
  // admin_email.
  auto r = call("PUT", "/service-failure", R"({"enabled":true,"email":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  // auto makes d own the value, so the reference servers below stays valid after the parsed answer
  // is gone.
  const auto d = parse(r).at("data");
  EXPECT_EQ(d.at("enabled"), true);
  EXPECT_EQ(d.at("email"), "");
  const auto& servers = d.at("servers").as_array();
  ASSERT_EQ(servers.size(), 2u) << "the backup server has none of the roles";
  EXPECT_EQ(servers[0].at("hostname"), "web.example");
  EXPECT_EQ(servers[0].at("status"), "ok");
  // A server that cannot be reached is reported in its own status and does not turn the answer
  // into an error.
  EXPECT_NE(servers[1].at("status"), "ok");
  // The start-up's checks of a new server may reach the stand-in too.
  std::vector<std::string> pushed;
  for (const auto& call : agent.calls())
    if (call.path == "/api/v1/system/notify-failure-config") pushed.push_back(call.body);
  // Collected without waiting, so the push must be finished before the PUT answers.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], R"({"enabled":true})") << "empty email and sender left out";

  // The stored address is empty, so reading shows admin_email. After the next PUT the route's own
  // address takes precedence over it.
  auto get = parse(call("GET", "/service-failure")).at("data");
  EXPECT_EQ(get, (bj::object{{"enabled", true}, {"email", "ops@panel.example"}}));
  ASSERT_EQ(call("PUT", "/service-failure", R"({"enabled":false,"email":"x@example.com"})").status,
            200);
  EXPECT_EQ(parse(call("GET", "/service-failure")).at("data"),
            (bj::object{{"enabled", false}, {"email", "x@example.com"}}));
  // enabled must be a JSON boolean. The text of this refusal is read from message, where the
  // template routes' refusals are read from error.
  auto bad = call("PUT", "/service-failure", R"({"enabled":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(bad).at("message"), "Ungültige Anfrage");
}

}  // namespace
}  // namespace zorvik::testing
