// The notifier on a real database: seeding, rendering with its fall-back
// and escaping, branding, and sends to the SMTP sink with their log rows.
#include "services/notify/notifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>

#include "crypto/crypto.h"
#include "db/pool.h"
#include "models/customers.h"
#include "models/notify.h"
#include "services/settings/settings.h"
#include "services/notify/templates.h"
#include "support/identity.h"
#include "support/pg.h"
#include "support/smtp_sink.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;

// SetUp hands this key to the notifier, and the SMTP test seals a password with it. Both must use
// the same key, or loadSMTPConfig could not open the sealed value.
const crypto::Key kKey = crypto::DeriveKey("notifier-test-secret");

// --- pure pieces ----------------------------------------------------------

TEST(Substitute, OnePassOverKnownPlaceholders) {
  // One row: the text, the variables offered and the exact result.
  struct Case {
    const char* text;
    Variables vars;
    const char* want;
  };
  // A replaced value is not scanned again, so a = "{{b}}" stays literally "{{b}}" whichever
  // placeholder comes first. Names are case-sensitive, and unknown or unclosed ones stay as
  // written. In "{{x{{a}}" the first opening matches no name, yet the inner {{a}} is still found,
  // which gives "{{xy".
  const Case cases[] = {
      {"Hallo {{name}}!", {{"name", "Ada"}}, "Hallo Ada!"},
      {"{{a}}{{a}}", {{"a", "x"}}, "xx"},
      {"{{missing}} stays", {{"a", "x"}}, "{{missing}} stays"},
      {"{{Name}}", {{"name", "x"}}, "{{Name}}"},
      {"{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "secret"}}, "{{b}} secret"},
      {"{{b}} {{a}}", {{"a", "{{b}}"}, {"b", "secret"}}, "secret {{b}}"},
      {"open {{ never closed", {{"a", "x"}}, "open {{ never closed"},
      {"{{x{{a}}", {{"a", "y"}}, "{{xy"},
      {"", {{"a", "x"}}, ""},
  };
  // The streamed text tells which row failed, as the loop has no other trace.
  for (const auto& c : cases) EXPECT_EQ(Substitute(c.text, c.vars), c.want) << c.text;
}

TEST(LogoHTML, Cases) {
  EXPECT_EQ(LogoHTML("", "https://panel.example"), "");
  EXPECT_EQ(LogoHTML("/logo.png", "https://panel.example//"),
            "<img src=\"https://panel.example/logo.png\" alt=\"Logo\" "
            "style=\"max-height:50px;margin-bottom:16px;display:block\">");
  // A full address is used as it stands and the panel's address plays no part.
  EXPECT_EQ(LogoHTML("https://cdn.example/l.png", "https://panel.example"),
            "<img src=\"https://cdn.example/l.png\" alt=\"Logo\" "
            "style=\"max-height:50px;margin-bottom:16px;display:block\">");
  // Both kinds of quote become numeric entities, &#34; and &#39;. The expected strings of the next
  // test depend on that spelling.
  EXPECT_EQ(EscapeHTML("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
}

// A reseller's logo address reaches the administrator's mails too: it
// stays inside the attribute.
TEST(LogoHTML, AddressStaysInsideTheAttribute) {
  // The quote inside the address becomes &#34;, so the src attribute runs on to the closing quote
  // that LogoHTML writes itself and onerror remains part of the address.
  EXPECT_EQ(LogoHTML("https://cdn.example/l.png\" onerror=\"alert(1)", ""),
            "<img src=\"https://cdn.example/l.png&#34; onerror=&#34;alert(1)\" alt=\"Logo\" "
            "style=\"max-height:50px;margin-bottom:16px;display:block\">");
  // The panel's address is escaped as well as the logo's path, and the & of the query turns into
  // &amp;.
  EXPECT_EQ(LogoHTML("/l.png?a=1&b=2", "https://panel.example/\"><script>"),
            "<img src=\"https://panel.example/&#34;&gt;&lt;script&gt;/l.png?a=1&amp;b=2\" "
            "alt=\"Logo\" style=\"max-height:50px;margin-bottom:16px;display:block\">");
}

// 28 events with two rows each account for 56 of the 58 templates; the other two rows belong to
// keys outside BuiltInEvents(). Whoever adds an event or a template must change these counts and
// the totals in the seeding test.
TEST(Catalogue, EventsAndTemplates) {
  EXPECT_EQ(BuiltInEvents().size(), 28u);
  const auto t = DefaultEmailTemplates();
  ASSERT_EQ(t.size(), 58u);
  // The position matters here: the German row of an event comes before its English one.
  EXPECT_EQ(t[0].event_key, "subscription_created");
  EXPECT_EQ(t[0].language, "de");
  EXPECT_EQ(t[1].language, "en");
  EXPECT_EQ(t[0].subject, "Willkommen — Ihre Hosting-Zugangsdaten");
  EXPECT_EQ(t.back().event_key, "mail_account_compromised");
  // Every built-in event has both languages, and every body begins with the
  // logo; the WordPress bodies link to the panel.
  for (const auto& e : BuiltInEvents()) {
    // The count must be exactly two, so a doubled row fails just as a missing one does.
    int n = 0;
    for (const auto& row : t) n += row.event_key == e.key ? 1 : 0;
    EXPECT_EQ(n, 2) << e.key;
  }
  for (const auto& row : t) {
    // The logo placeholder has to come first because LogoHTML gives either a whole tag or nothing,
    // and the heading then follows in both cases.
    EXPECT_TRUE(row.body_html.starts_with("{{panel_logo_html}}")) << row.event_key;
    EXPECT_TRUE(row.active);
  }
  // The WordPress bodies in the blocks of the scan's mails.
  for (const auto& row : t) {
    // The whole German body is compared, placeholders unfilled, so a change to the wording, the
    // button's style or a link shows up here.
    if (row.event_key == "wp_update_available" && row.language == "de") {
      EXPECT_EQ(row.body_html,
                "{{panel_logo_html}}<h2>Hallo {{customer_name}},</h2><p>Für Ihre "
                "WordPress-Installation auf <strong>{{domain}}</strong> stehen "
                "<strong>{{update_count}}</strong> Update(s) bereit:</p><p>{{update_summary}}</p>"
                "<p>Aktuelle Updates schließen Sicherheitslücken und Fehler. Bitte spielen Sie sie "
                "zeitnah ein — im Panel unter <strong>WordPress Toolkit</strong>.</p><p><a "
                "href=\"{{panel_url}}\" style=\"display:inline-block;padding:10px 20px;"
                "background:#00D4AA;color:#ffffff;text-decoration:none;border-radius:6px;"
                "font-weight:600\">Zum WordPress Toolkit</a></p><p>Mit freundlichen Grüßen,<br>"
                "Ihr {{panel_name}} Team</p>");
    }
    // For this mail only the button is checked: its own colour and its English label.
    if (row.event_key == "wp_vulnerability_found" && row.language == "en") {
      EXPECT_NE(row.body_html.find("background:#EF4444;color:#ffffff;text-decoration:none;"
                                   "border-radius:6px;font-weight:600\">View vulnerabilities</a>"),
                std::string::npos)
          << row.body_html;
    }
  }
  // A key that is not known gets "info" rather than an error.
  EXPECT_EQ(EventSeverity("backup_failed"), "critical");
  EXPECT_EQ(EventSeverity("cve_found"), "warning");
  EXPECT_EQ(EventSeverity("no_such_event"), "info");
}

// The {{name}} placeholders of a text.
std::set<std::string> placeholders(std::string_view text) {
  // A set, so a name used several times counts once: "{{a}} {{a}} {{b" gives just "a". The names
  // are taken as they stand, without a check that they are known.
  std::set<std::string> out;
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    const size_t end = text.find("}}", at);
    // An opening without a closing pair ends the search; what was found before it is kept.
    if (end == std::string_view::npos) break;
    out.emplace(text.substr(at + 2, end - at - 2));
    // Moves past the closing braces, so the loop's next find cannot hit the same placeholder
    // again.
    at = end + 2;
  }
  return out;
}

TEST(Catalogue, SixFurtherLanguagesTranslateTheGermanTemplates) {
  // The German rows by event key, as the reference for each translation below.
  const auto de = [] {
    std::map<std::string, models::EmailTemplate> m;
    for (auto& t : DefaultEmailTemplates())
      if (t.language == "de") m.emplace(t.event_key, t);
    return m;
  }();
  const auto t = InternationalEmailTemplates();
  // 15 events in six languages make 90 rows, and the two WordPress events in six languages add 12.
  ASSERT_EQ(t.size(), 102u);
  // The order counts: the expected list is built from it, and the fixed indexes at the end of the
  // test rely on it.
  const std::vector<std::string> langs = {"fr", "es", "nl", "tr", "pl", "it"};
  const std::vector<std::string> fifteen = {
      "subscription_created", "subscription_expiring", "subscription_expired",
      "subscription_suspended", "ssl_expiring", "ssl_renewed", "backup_failed",
      "password_changed", "password_reset", "disk_quota_warning", "disk_quota_critical",
      "login_new_ip", "failed_logins", "server_disk_warning", "service_down"};
  // The order of the list: fifteen per language, then each WordPress event
  // in the six languages.
  std::vector<std::string> want, got;
  // The language is the outer loop here, so a row's index is 15 times the language's place plus
  // the event's place.
  for (const auto& l : langs)
    for (const auto& e : fifteen) want.push_back(l + " " + e);
  // From index 90 on the nesting is reversed: one event runs through all six languages before the
  // next begins.
  for (std::string e : {"wp_update_available", "wp_vulnerability_found"})
    for (const auto& l : langs) want.push_back(l + " " + e);
  for (const auto& row : t) got.push_back(row.language + " " + row.event_key);
  // Comparing the ordered lists catches a missing, doubled or misplaced row in one step.
  EXPECT_EQ(got, want);

  std::set<std::string> subjects;
  for (const auto& row : t) {
    SCOPED_TRACE(row.language + " " + row.event_key);
    EXPECT_TRUE(row.active);
    // at() throws if there is no German row for the key, so a translation of an unknown event
    // fails the test.
    const auto& g = de.at(row.event_key);
    // A translation: the German placeholders, less the logo (and, for the
    // WordPress mails, the button's link), and nothing else.
    auto expected = placeholders(g.subject + g.body_html);
    // The German bodies begin with the logo placeholder but the translations do not, so it must
    // leave the expected set.
    expected.erase("panel_logo_html");
    const bool wordpress = row.event_key.starts_with("wp_");
    // The German WordPress mails have a button linking to the panel; the translations name the
    // toolkit in plain text and need no address.
    if (wordpress) expected.erase("panel_url");
    // Subject and body are taken together, so a translation may move a placeholder from one to the
    // other but may not lose or add one.
    EXPECT_EQ(placeholders(row.subject + row.body_html), expected);
    EXPECT_NE(row.subject, g.subject);
    EXPECT_NE(row.body_html, g.body_html);
    EXPECT_TRUE(row.body_html.starts_with("<h2>")) << row.body_html;
    // An equality of two truths: password_reset must contain a link and the others must not.
    EXPECT_EQ(row.body_html.find("<a ") != std::string::npos, row.event_key == "password_reset");
    // The language is part of the entry, so two languages may share a subject while one language
    // may not use it twice.
    subjects.insert(row.language + row.subject);
  }
  EXPECT_EQ(subjects.size(), t.size()) << "a subject repeated within a language";
  // Turkish is the fourth language and service_down the fifteenth event, so the index is 3 * 15 +
  // 14 = 59.
  EXPECT_EQ(t[3 * 15 + 14].subject, "{{panel_name}} — Hizmet çalışmıyor: {{service_name}}");
  // Index 90 is the first WordPress row, French for available updates; 101 is the last, Italian
  // for a vulnerability.
  EXPECT_EQ(t[90].subject, "{{panel_name}} — Mises à jour disponibles pour {{domain}}");
  EXPECT_EQ(t[101].subject, "{{panel_name}} — Vulnerabilità rilevata su {{domain}}");
}

// --- on the database ------------------------------------------------------

class NotifierTest : public testing::MigratedDbTest {
 protected:
  // Each test starts from empty tables with ids counting from 1 again. CASCADE also empties the
  // tables that refer to these, which a plain TRUNCATE would refuse to do.
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE panel_settings, notification_settings, email_templates, notification_logs, "
        "users, customers, resellers RESTART IDENTITY CASCADE"));
    // The test and the notifier share one Settings object, so what set() writes is what the
    // notifier is configured with. It has to exist before the notifier, which takes it as an
    // argument.
    settings_ = std::make_shared<Settings>(database().pool_ptr());
    notifier_ = NewNotifier(database().pool_ptr(), settings_, kKey);
  }
  void set(std::string_view key, std::string_view value) {
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(settings_->set(key, value));
  }
  // The notifier's SMTP settings pointing at a sink.
  void use_sink(const testing::SmtpSink& sink) {
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink.port()));
    set("smtp_from", "noreply@panel.example");
  }
  int64_t scalar(db::Sql sql) {
    // A failed query or an empty result gives -1, which no count(*) can equal, so the caller's
    // comparison fails too.
    auto r = pool().exec(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r && !r->empty() ? r->get<int64_t>(0, 0) : -1;
  }
  void template_row(std::string key, std::string lang, std::string subject, bool active = true) {
    // The body holds one ordinary placeholder and the logo's, so a single template can show which
    // values are escaped and which are not.
    models::EmailTemplate t{.event_key = std::move(key),
                            .language = std::move(lang),
                            .subject = std::move(subject),
                            .body_html = "<p>{{v}}</p>{{panel_logo_html}}",
                            .active = active};
    // Naming active in as_given makes the insert store the value set here. The fall-back test
    // needs a row that really is inactive.
    ASSERT_TRUE(db::insert(pool(), t, {.as_given = {&models::EmailTemplate::active}}));
  }

  std::shared_ptr<Settings> settings_;
  std::shared_ptr<Notifier> notifier_;
};

// Seeding has to be repeatable: it fills in what is missing and leaves the rows that are there
// alone, including those an administrator has changed.
TEST_F(NotifierTest, SeedingTwiceAddsNothingAndKeepsEdits) {
  notifier_->SeedDefaults();
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_settings"), 28);
  // The 58 German and English templates plus the 102 in further languages.
  EXPECT_EQ(scalar("SELECT count(*) FROM email_templates"), 160);
  // Fifteen general events and the two WordPress ones.
  EXPECT_EQ(scalar("SELECT count(*) FROM email_templates WHERE language = 'tr'"), 17);
  // The count is 1 only if all six flags hold at once: no audience is switched on, while the
  // in-app and mail channels are.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_settings WHERE event_key = 'backup_failed' "
                   "AND NOT notify_admin AND NOT notify_customer AND NOT notify_reseller AND "
                   "channel_in_app AND channel_email AND NOT channel_webhook"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_settings WHERE event_key = 'login_new_ip' "
                   "AND notify_admin AND notify_customer"),
            1);
  // Three changes for the second seeding to meet: an edited subject, a switched flag and a missing
  // row. The first two must survive and the third must be filled in again.
  ASSERT_TRUE(pool().exec_script(
      "UPDATE email_templates SET subject = 'edited' WHERE event_key = 'uptime_up' AND language "
      "= 'en'; UPDATE notification_settings SET channel_webhook = true WHERE event_key = "
      "'ssl_renewed'; DELETE FROM email_templates WHERE event_key = 'ssl_renewed' AND language = "
      "'de'"));
  notifier_->SeedDefaults();
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_settings"), 28);
  EXPECT_EQ(scalar("SELECT count(*) FROM email_templates"), 160) << "the deleted row comes back";
  EXPECT_EQ(scalar("SELECT count(*) FROM email_templates WHERE subject = 'edited'"), 1);
  // Only the row switched above has the webhook on, so the count also shows that seeding leaves
  // this channel off.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_settings WHERE channel_webhook"), 1);
}

// Three ways to the same German row: no row for fr, an inactive one for en, and a direct hit for
// de.
TEST_F(NotifierTest, RenderFallsBackToGermanAndEscapesBodyValuesOnly) {
  template_row("ev", "de", "DE {{v}}");
  template_row("ev", "en", "EN {{v}}", /*active=*/false);
  // The value of v contains markup on purpose. In the subject it stays raw, as that is plain text;
  // in the body it is escaped. The logo is ready-made HTML and goes into the body unescaped, or
  // the mail would show the tag as text.
  const Variables vars = {{"v", "Tom & <b>Jerry</b>"}, {"panel_logo_html", "<img src=\"x\">"}};
  for (const char* lang : {"fr", "en", "de"}) {
    SCOPED_TRACE(lang);
    auto r = notifier_->RenderTemplate("ev", lang, vars);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->subject, "DE Tom & <b>Jerry</b>");
    EXPECT_EQ(r->body, "<p>Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;</p><img src=\"x\">");
  }
  // The message lists the languages in the order tried, the wanted one first and German second.
  auto none = notifier_->RenderTemplate("missing_event", "tr", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "no active template found for event \"missing_event\" (tried tr, de): record not found");
}

TEST_F(NotifierTest, FurtherLanguagesRenderTheirOwnTemplateOrGerman) {
  notifier_->SeedDefaults();
  // One set of variables serves several events. A template takes the ones it names, and the
  // surplus does no harm.
  const Variables vars = {{"panel_name", "Acme"},
                          {"service_name", "nginx"},
                          {"server_name", "web1"},
                          {"usage_percent", "97"},
                          {"customer_name", "Ada"},
                          {"domain", "ada.example"},
                          {"update_count", "2"},
                          {"update_summary", "Core · Plugins: 1"},
                          {"panel_url", "https://panel.example"},
                          {"panel_logo_html", "<img src=\"logo\">"}};
  auto down = notifier_->RenderTemplate("service_down", "tr", vars);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->subject, "Acme — Hizmet çalışmıyor: nginx");
  EXPECT_EQ(down->body,
            "<h2>Hizmet kesintisi</h2><p><strong>nginx</strong> hizmetine erişilemiyor.</p>"
            "<p>Lütfen sunucuyu kontrol edin ve hizmeti yeniden başlatın.</p>");
  // No Turkish row: the German one.
  auto cpu = notifier_->RenderTemplate("server_cpu_warning", "tr", vars);
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(cpu->subject, "Acme — CPU-Auslastung hoch: web1");
  // The leading logo is a second sign that the German row was used, as the translated bodies begin
  // with the heading.
  EXPECT_TRUE(cpu->body.starts_with("<img src=\"logo\"><h2>Server-Warnung</h2>")) << cpu->body;

  // A French customer's WordPress update mail, as sent.
  testing::SmtpSink sink;
  use_sink(sink);
  ASSERT_TRUE(notifier_->Send("wp_update_available", "fr", vars, {"ada@example.com"}));
  ASSERT_EQ(sink.messages().size(), 1u);
  // Rendered again with the variables given to Send, so that the log row below can be compared
  // with the subject.
  auto fr = notifier_->RenderTemplate("wp_update_available", "fr", vars);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->subject, "Acme — Mises à jour disponibles pour ada.example");
  EXPECT_EQ(fr->body,
            "<h2>Bonjour Ada,</h2><p>Votre installation WordPress sur "
            "<strong>ada.example</strong> a <strong>2</strong> mise(s) à jour disponible(s) :</p>"
            "<p>Core · Plugins: 1</p><p>Les mises à jour corrigent des failles de sécurité et des "
            "erreurs. Veuillez les appliquer rapidement — dans le panneau sous "
            "<strong>WordPress Toolkit</strong>.</p><p>Cordialement,<br>L'équipe Acme</p>");
  auto rows = db::list(pool(), db::Query<models::NotificationLog>());
  ASSERT_TRUE(rows);
  // One recipient makes one log row; seeding and rendering add none.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].subject, fr->subject);
}

TEST_F(NotifierTest, SmtpSettingsDefaultsAndPasswords) {
  // The sender is the one setting without a default, so loading fails until it is there.
  auto missing = notifier_->loadSMTPConfig();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "smtp_from not configured in panel settings");

  set("smtp_from", "noreply@panel.example");
  set("smtp_host", "");
  // The host is stored but empty and the port was never set; both end at their defaults, localhost
  // and 25.
  auto d = notifier_->loadSMTPConfig();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Host, "localhost");
  EXPECT_EQ(d->Port, "25");
  EXPECT_EQ(d->User, "");
  EXPECT_EQ(d->FromName, "zorvik");

  // Stored before encryption existed: used as it is.
  set("smtp_password", "plain-old");
  EXPECT_EQ(notifier_->loadSMTPConfig()->Password, "plain-old");
  set("smtp_password", *crypto::Encrypt(kKey, "sealed"));
  // The stored value is the encrypted form, and the configuration holds the plain password again.
  EXPECT_EQ(notifier_->loadSMTPConfig()->Password, "sealed");
}

// One bad recipient must not keep the mail from the rest. Send goes on through the list, writes a
// row for each address and still reports the failure, although the address after it succeeded.
TEST_F(NotifierTest, SendLogsEveryRecipientAndReturnsTheLastFailure) {
  notifier_->SeedDefaults();
  testing::SmtpSink sink;
  use_sink(sink);
  set("smtp_from_name", "Panel");
  const Variables vars = {{"panel_name", "Acme"}, {"email", "x@y"}, {"ip_address", "1.2.3.4"}};
  // The line break in the first address makes it fail at the RCPT step; the second address is an
  // ordinary one.
  auto st = notifier_->Send("failed_logins", "de", vars,
                            {"bad\r\nrecipient@example.com", "admin@example.com"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("RCPT TO: ")) << st.error().message();
  // Sorted by id, so the rows come in the order the addresses were handled and can be checked by
  // position.
  auto rows =
      db::list(pool(), db::Query<models::NotificationLog>().order_by(&models::NotificationLog::id));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].status, "failed");
  EXPECT_EQ((*rows)[0].recipient, "bad\r\nrecipient@example.com");
  // The row keeps the same text that the caller gets, including the step it failed at.
  EXPECT_EQ((*rows)[0].error, st.error().message());
  EXPECT_EQ((*rows)[1].status, "sent");
  // The log stores the rendered subject, not the template's.
  EXPECT_EQ((*rows)[1].subject, "Acme — Mehrere fehlgeschlagene Anmeldeversuche");
  EXPECT_EQ((*rows)[1].event_key, "failed_logins");

  // Only the accepted recipient led to a message at the sink.
  ASSERT_EQ(sink.messages().size(), 1u);
  const auto m = sink.messages()[0];
  EXPECT_EQ(m.header("From"), "Panel <noreply@panel.example>");
  EXPECT_EQ(m.header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(m.header("Content-Transfer-Encoding"), "quoted-printable");
  // The address comes from the variables alone, so finding it shows that the body was filled in.
  EXPECT_NE(m.body().find("1.2.3.4"), std::string::npos) << m.body();
}

TEST_F(NotifierTest, AServerReplyInAnyBytesIsLoggedAsValidText) {
  notifier_->SeedDefaults();
  // The sink refuses at RCPT with a reply ending in two bytes that are not valid UTF-8.
  testing::SmtpSink sink({.refuse = {{"RCPT", "550 5.1.1 unbekannt \xFF\xFE"}}});
  use_sink(sink);
  auto st = notifier_->Send("service_down", "de", {{"service_name", "x"}}, {"a@example.com"});
  ASSERT_FALSE(st);
  auto row = db::first(pool(), db::Query<models::NotificationLog>());
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->status, "failed");
  // Each bad byte is replaced by U+FFFD, which is EF BF BD in UTF-8. A PostgreSQL database in
  // UTF-8 rejects invalid text, so without this the failure could not be logged.
  EXPECT_EQ(row->error, "RCPT TO: 550 5.1.1 unbekannt \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(NotifierTest, SubjectVariablesCannotAddHeaders) {
  notifier_->SeedDefaults();
  testing::SmtpSink sink;
  use_sink(sink);
  // The service name carries a line break followed by what would be a header of its own if it went
  // into the message unchanged.
  ASSERT_TRUE(notifier_->Send("service_down", "en",
                              {{"panel_name", "P"}, {"service_name", "nginx\r\nBcc: x@evil"}},
                              {"admin@example.com"}));
  ASSERT_EQ(sink.messages().size(), 1u);
  const auto m = sink.messages()[0];
  EXPECT_EQ(m.header_count("Bcc"), 0u) << m.head();
  // One encoded word; its text has lost the line break.
  const std::string subject = m.header("Subject");
  // The dash in the subject is not ASCII, so the header is sent as a base64 encoded word.
  ASSERT_TRUE(subject.starts_with("=?UTF-8?B?") && subject.ends_with("?=")) << subject;
  // Cuts the ten characters of "=?UTF-8?B?" in front and the two of "?=" at the end, twelve in
  // all.
  const std::string b64 = subject.substr(10, subject.size() - 12);
  std::string raw(b64.size(), '\0');
  // EVP_DecodeBlock writes three bytes for every four characters, so a buffer as long as the input
  // is large enough. It returns -1 for input that is not base64.
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  ASSERT_GE(n, 0);
  // The decoder counts padding as zero bytes, so one byte is taken off for each "=". The 36 bytes
  // expected here fill 48 characters exactly and need no padding, but a changed subject might.
  raw.resize(size_t(n) - size_t(std::count(b64.begin(), b64.end(), '=')));
  EXPECT_EQ(raw, "P — Service Down: nginxBcc: x@evil");
  // The envelope is checked too: the address in the variable did not become a recipient.
  EXPECT_EQ(m.recipients, std::vector<std::string>{"admin@example.com"});
}

// The log records attempts at delivery. Errors in the template or the settings come earlier, so
// they go to the caller alone and the server is never contacted.
TEST_F(NotifierTest, FailuresBeforeSendingWriteNoLogRow) {
  testing::SmtpSink sink;
  use_sink(sink);
  // There is no template "ev" yet, so this success also shows that an empty list returns before
  // the template is looked up.
  EXPECT_TRUE(notifier_->Send("ev", "de", {}, {})) << "no recipients, nothing to do";
  auto no_template = notifier_->Send("ev", "de", {}, {"a@example.com"});
  ASSERT_FALSE(no_template);
  EXPECT_TRUE(no_template.error().message().starts_with(
      "render template ev/de: no active template found for event \"ev\""));
  // With a template in place the next call gets past rendering, so its error can only come from
  // the SMTP settings.
  template_row("ev", "de", "S");
  // An empty sender counts as a missing one.
  ASSERT_TRUE(settings_->set("smtp_from", ""));
  auto no_from = notifier_->Send("ev", "de", {}, {"a@example.com"});
  ASSERT_FALSE(no_from);
  EXPECT_EQ(no_from.error().message(),
            "load SMTP config: smtp_from not configured in panel settings");
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs"), 0);
  EXPECT_EQ(sink.connections(), 0u);
}

TEST_F(NotifierTest, DemoModeLogsSentWithoutAConnection) {
  testing::SmtpSink sink;
  use_sink(sink);
  template_row("ev", "de", "S");
  // A second notifier on the same database, settings and key; only the demo flag differs from the
  // fixture's.
  auto demo = NewNotifier(database().pool_ptr(), settings_, kKey, {.demo_mode = true});
  // Both addresses get a row marked as sent, and the sink, though configured, sees no connection.
  ASSERT_TRUE(demo->Send("ev", "de", {}, {"a@example.com", "b@example.com"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs WHERE status = 'sent'"), 2);
  EXPECT_EQ(sink.connections(), 0u);
}

TEST_F(NotifierTest, BrandingOfTheCustomersReseller) {
  // Customer 0 stands for no customer, so the panel's own branding applies. The name is not stored
  // yet and the built-in one is used.
  EXPECT_EQ(notifier_->ResolveBranding(0).panel_name, "zorvik");
  set("panel_name", "");
  set("panel_url", "https://panel.example");
  set("panel_logo_url", "/logo.png");
  EXPECT_EQ(notifier_->ResolveBranding(0).panel_name, "") << "a stored empty name stays empty";
  set("panel_name", "Panel");

  testing::Identity id(pool());
  auto reseller_login = id.user({.role = "reseller"});
  auto customer_login = id.user({.role = "customer"});
  ASSERT_TRUE(reseller_login && customer_login);
  // Only the custom domain is set at first, which shows that branding is decided field by field
  // and not all or nothing.
  models::Reseller r{.user_id = reseller_login->id,
                     .first_name = "R",
                     .last_name = "S",
                     .email = reseller_login->email,
                     .branding_custom_domain = "hosting.example"};
  ASSERT_TRUE(db::insert(pool(), r));
  // The link the look-up follows: from the customer by reseller_id to the reseller. The reseller
  // is inserted first, so that r.id is known here.
  models::Customer c{.user_id = customer_login->id,
                     .reseller_id = r.id,
                     .first_name = "C",
                     .last_name = "D",
                     .email = customer_login->email};
  ASSERT_TRUE(db::insert(pool(), c));

  const Branding b = notifier_->ResolveBranding(c.id);
  EXPECT_EQ(b.panel_url, "https://hosting.example");
  EXPECT_EQ(b.panel_name, "Panel") << "no title: the settings' name";
  EXPECT_EQ(b.logo_url, "/logo.png");

  // Updates just these two columns; the next look-up must already see them.
  ASSERT_TRUE(db::update_id<models::Reseller>(
      pool(), r.id,
      {{&models::Reseller::branding_panel_title, std::string("Reseller Hosting")},
       {&models::Reseller::branding_logo_url, std::string("https://r.example/l.png")}}));
  const Branding b2 = notifier_->ResolveBranding(c.id);
  EXPECT_EQ(b2.panel_name, "Reseller Hosting");
  EXPECT_EQ(b2.logo_url, "https://r.example/l.png");
  // A customer that does not exist is no error: the settings' branding is returned.
  EXPECT_EQ(notifier_->ResolveBranding(999).panel_name, "Panel") << "unknown customer";
}

}  // namespace
}  // namespace zorvik::services
