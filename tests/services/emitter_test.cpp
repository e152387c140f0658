// The event emitter on a real database, its steps run in the test's task:
// who is reached on which channel, in which language, and what switches
// it off.
#include "services/notify/emitter.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/pool.h"
#include "models/customers.h"
#include "models/notify.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "support/eventually.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/webhook_receiver.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;

// Runs the emitter against a real database with an SMTP sink and a webhook receiver inside the
// test. Tests choose recipients with flags() and customer(), call the emitter, then read the
// outcome from three places: inbox rows, mail recipients and webhook posts. Every test starts from
// emptied tables, seeded defaults and one active administrator.
class EmitterTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Emptying comes before the services are made and the defaults seeded, so no setting or user
    // of an earlier test is seen. RESTART IDENTITY starts the ids over, and CASCADE also empties
    // tables that refer to these.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE panel_settings, notification_settings, email_templates, notification_logs, "
        "user_notifications, users, customers, resellers, webhook_endpoints, webhook_deliveries "
        "RESTART IDENTITY CASCADE"));
    svc_ = make_services(database().pool_ptr());
    const crypto::Key key = crypto::DeriveKey("emitter-test");
    auto notifier = NewNotifier(database().pool_ptr(), svc_->settings, key);
    // Has to follow the truncation: flags() only updates event rows, so they must exist by then.
    notifier->SeedDefaults();
    PublishNotifier(*svc_, notifier);
    // The short pause keeps retries from slowing the tests, and the guard's allowed list names the
    // receiver's own host and port so that deliveries can reach it.
    PublishWebhooks(
        *svc_, NewWebhookService(database().pool_ptr(), key, svc_->lifecycle,
                                {.retry_pause = 10ms, .guard = {.allowed = {rx_.hostport()}}}));
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink_.port()));
    set("smtp_from", "noreply@panel.example");
    testing::Identity id(pool());
    admin_ = *id.user({.email = "admin@panel.example", .role = "admin"});
    // An inactive administrator who must never be reached. Its presence is what makes the counts
    // of one administrator row meaningful.
    ASSERT_TRUE(id.user({.role = "admin", .active = false}));
  }
  // Stops background jobs, waiting up to 5 seconds, while the sink and the receiver they may be
  // talking to still exist.
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(svc_->settings->set(k, v)); }
  // The letters A, C, R and W stand for administrator, customer, reseller and webhook. All four
  // columns are written each time, so a missing letter switches that one off: "AC" leaves reseller
  // and webhook false.
  void flags(std::string_view event, std::string_view sql_set) {
    ASSERT_TRUE(pool().exec(
        db::Sql("UPDATE notification_settings SET notify_admin = $2, "
                "notify_customer = $3, notify_reseller = $4, channel_webhook "
                "= $5 WHERE event_key = $1"),
        {event, sql_set.find('A') != std::string_view::npos,
         sql_set.find('C') != std::string_view::npos, sql_set.find('R') != std::string_view::npos,
         sql_set.find('W') != std::string_view::npos}));
  }
  // A customer with its login (language lang) and, when with_reseller, a
  // reseller whose login is another user.
  models::Customer customer(std::string email, std::string lang, bool with_reseller = false) {
    testing::Identity id(pool());
    auto login = id.user({.email = std::move(email), .role = "customer"});
    EXPECT_TRUE(login);
    EXPECT_TRUE(db::update_id<models::User>(pool(), login->id,
                                            {{&models::User::language, std::move(lang)}}));
    models::Customer c{
        .user_id = login->id, .first_name = "C", .last_name = "D", .email = login->email};
    if (with_reseller) {
      auto rl = id.user({.email = "reseller@example.com", .role = "reseller"});
      models::Reseller r{
          .user_id = rl->id, .first_name = "R", .last_name = "S", .email = rl->email};
      // The insert fills in r.id, which the customer needs on the next line, so the reseller must
      // be stored first. In the same way callers rely on the id of the returned customer.
      EXPECT_TRUE(db::insert(pool(), r));
      c.reseller_id = r.id;
    }
    EXPECT_TRUE(db::insert(pool(), c));
    return c;
  }
  // Ordered by id, so tests can index the rows in the order they were written. A failed query
  // gives an empty list.
  std::vector<models::UserNotification> inbox() {
    return db::list(pool(),
                    db::Query<models::UserNotification>().order_by(&models::UserNotification::id))
        .value_or(std::vector<models::UserNotification>{});
  }
  // Takes the first recipient of each message, in the order the sink holds them; the same address
  // appears once per mail, not once overall.
  std::vector<std::string> mailed_to() {
    std::vector<std::string> out;
    for (const auto& m : sink_.messages()) out.push_back(m.recipients.at(0));
    return out;
  }

  testing::SmtpSink sink_;
  testing::WebhookReceiver rx_;
  testing::LogCapture logs_;
  // Declared after the sink, the receiver and the log capture, so the fixture lets go of the
  // services before those are destroyed.
  std::shared_ptr<Services> svc_;
  models::User admin_;
};

TEST_F(EmitterTest, OnlyExactlyFalseSwitchesNotificationsOff) {
  Emitter e(*svc_, nullptr);
  flags("ssl_renewed", "A");
  // "false" must come last: the first two values write one row each, the third none, and it stays
  // set for the NotifyDirect call below.
  for (const char* v : {"False", "0", "false"}) {
    set("notifications_enabled", v);
    e.notify("ssl_renewed", 0, "de", {{"domain", "a.example"}});
  }
  EXPECT_EQ(inbox().size(), 2u) << "\"False\" and \"0\" let the event through";
  // NotifyDirect ignores the switch.
  ASSERT_TRUE(e.NotifyDirect("ssl_renewed", "de", std::nullopt, {}, "x@example.com"));
  // The earlier events sent no mail because admin_email is not set, so this one address comes from
  // NotifyDirect alone.
  EXPECT_EQ(mailed_to(), std::vector<std::string>{"x@example.com"});
}

TEST_F(EmitterTest, UnknownEventLogsAndDeliversNothing) {
  Emitter e(*svc_, nullptr);
  e.notify("no_such_event", 0, "de", {{"message", "m"}});
  EXPECT_TRUE(inbox().empty());
  EXPECT_EQ(logs_.with_msg("notification: no setting for event").size(), 1u);
  EXPECT_EQ(sink_.connections(), 0u);
}

TEST_F(EmitterTest, AdministratorsWithoutAdminEmailGetInboxRowsOnly) {
  Emitter e(*svc_, nullptr);
  e.notify("ssl_renewed", 0, "de", {{"domain", "a.example"}, {"message", "body"}});
  const auto rows = inbox();
  ASSERT_EQ(rows.size(), 1u) << "active administrators only";
  EXPECT_EQ(rows[0].user_id, admin_.id);
  // No name was passed, so the panel name in the title comes from the emitter's own branding; the
  // row's body is the "message" variable.
  EXPECT_EQ(rows[0].title, "zorvik — SSL-Zertifikat erneuert");
  EXPECT_EQ(rows[0].body, "body");
  EXPECT_EQ(sink_.connections(), 0u) << "the administrators' own addresses are never used";
}

TEST_F(EmitterTest, CustomerLanguageRulesTheMailNotTheAdminTitles) {
  set("admin_email", "ops@panel.example");
  flags("disk_quota_warning", "AC");
  const auto c = customer("cust@example.com", "en");
  Emitter e(*svc_, nullptr);
  e.notify("disk_quota_warning", c.id, "de", {{"usage_percent", "91"}});
  EXPECT_EQ(mailed_to(), (std::vector<std::string>{"ops@panel.example", "cust@example.com"}));
  // Both mails are English, even the one to admin_email, although the event was raised with "de":
  // the customer's language decides for the mail.
  for (const auto& m : sink_.messages()) EXPECT_NE(m.body().find("Hello"), std::string::npos);
  const auto rows = inbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].title, "zorvik — Speicherplatz-Warnung")
      << "administrators: the given language";
  EXPECT_EQ(rows[1].title, "zorvik — Disk Space Warning") << "the customer: its own";
}

TEST_F(EmitterTest, CustomerZeroServesAdministratorsOnly) {
  // Customer and reseller are switched on and both exist, so only the customer id 0 keeps them
  // out.
  flags("disk_quota_warning", "ACR");
  customer("cust@example.com", "de", true);
  Emitter e(*svc_, nullptr);
  e.notify("disk_quota_warning", 0, "de", {});
  ASSERT_EQ(inbox().size(), 1u);
  EXPECT_EQ(inbox()[0].user_id, admin_.id);
}

TEST_F(EmitterTest, ResellerLoginAndTheSameAddressTwice) {
  set("admin_email", "cust@example.com");
  flags("disk_quota_warning", "ACR");
  const auto c = customer("cust@example.com", "", true);
  Emitter e(*svc_, nullptr);
  e.notify("disk_quota_warning", c.id, "de", {});
  // Mail is not merged by address: admin_email and the customer share one and it is mailed twice.
  // Inbox rows go by user, and here there are three different users.
  EXPECT_EQ(mailed_to(), (std::vector<std::string>{"cust@example.com", "cust@example.com",
                                                   "reseller@example.com"}));
  EXPECT_EQ(inbox().size(), 3u) << "administrator, customer, reseller";
}

TEST_F(EmitterTest, OneRowAndOneWebhookPerUser) {
  flags("disk_quota_warning", "ACW");
  // An administrator who is also the customer's login is reached once.
  const auto c = customer("both@example.com", "de");
  // Changing the role after the insert makes one login match twice, as administrator and as the
  // customer's user.
  ASSERT_TRUE(db::update_id<models::User>(pool(), c.user_id,
                                          {{&models::User::role, std::string("admin")}}));
  models::WebhookEndpoint ep{
      .user_id = c.user_id, .url = rx_.url(), .secret = "plain", .events = "*", .active = true};
  ASSERT_TRUE(db::insert(pool(), ep));
  Emitter e(*svc_, nullptr);  // no service of its own: the services-wide one
  e.notify("disk_quota_warning", c.id, "de", {{"usage_percent", "95"}});
  // Deliveries run as background jobs, so the post has to be waited for, unlike the inbox rows.
  ASSERT_TRUE(rx_.wait_posts(1, 10s));
  size_t rows_of_both = 0;
  for (const auto& r : inbox()) rows_of_both += r.user_id == c.user_id ? 1 : 0;
  EXPECT_EQ(rows_of_both, 1u);
  EXPECT_EQ(inbox().size(), 2u) << "the other administrator too";
  // Every delivery job has ended: a second post would be there by now.
  ASSERT_TRUE(testing::Eventually([&] { return svc_->lifecycle->running_jobs().empty(); }));
  // Checked only once no job is running; right after the first post, a duplicate could still be on
  // its way.
  EXPECT_EQ(rx_.posts().size(), 1u);
  const auto post = rx_.posts()[0];
  EXPECT_EQ(post.event, "disk_quota_warning") << "the notification key itself";
  // The event was raised without panel_name, so the emitter adds its branding to the webhook data
  // as well as to mails.
  EXPECT_NE(post.body.find("\"panel_name\":\"zorvik\""), std::string::npos) << post.body;
  EXPECT_NE(post.body.find("\"usage_percent\":\"95\""), std::string::npos) << post.body;
}

TEST_F(EmitterTest, CallerBrandingIsKeptWhole) {
  Emitter e(*svc_, nullptr);
  ASSERT_TRUE(e.NotifyDirect("ssl_renewed", "de", std::nullopt,
                             {{"panel_name", "Mine"}, {"domain", "a.example"}}, "x@example.com"));
  ASSERT_EQ(sink_.messages().size(), 1u);
  // Branding is filled in as a set or not at all, and a placeholder without a value stays in the
  // mail as written.
  EXPECT_NE(sink_.messages()[0].body().find("{{panel_logo_html}}"), std::string::npos)
      << "panel_logo_html stays absent when the caller brought panel_name";
}

TEST_F(EmitterTest, HumanizedTitleWithoutTemplates) {
  // Runs after SetUp has seeded the templates. With none left, the title is built from the event
  // key, without the panel name in front.
  ASSERT_TRUE(pool().exec_script("DELETE FROM email_templates WHERE event_key = 'backup_failed'"));
  flags("backup_failed", "A");
  Emitter e(*svc_, nullptr);
  e.notify("backup_failed", 0, "de", {});
  ASSERT_EQ(inbox().size(), 1u);
  EXPECT_EQ(inbox()[0].title, "Backup Failed");
  EXPECT_EQ(inbox()[0].severity, "critical");
  EXPECT_EQ(humanizeEvent("disk_quota_warning"), "Disk Quota Warning");
}

TEST_F(EmitterTest, OwnerMailFromAWorker) {
  const auto c = customer("owner@example.com", "");
  NotifyOwnerFromWorker(*svc_, "uptime_down", c.id, {{"monitor_name", "shop"}});
  // The call hands the mail to background work, so the test waits for it before reading the
  // recipients.
  ASSERT_TRUE(sink_.wait_messages(1, 10s));
  EXPECT_EQ(mailed_to(), std::vector<std::string>{"owner@example.com"});
  EXPECT_TRUE(inbox().empty()) << "no inbox row, no setting row";
}

}  // namespace
}  // namespace zorvik::services
