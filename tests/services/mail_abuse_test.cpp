// The outbound abuse guard's passes on a real database against stand-in
// mail servers, on the services' clock moved by hand.
#include "services/mail/mail_abuse.h"

#include <gtest/gtest.h>

#include <atomic>

#include "db/pool.h"
#include "db/record.h"
#include "models/domains.h"
#include "models/mail.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "support/hosting.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using models::Mailbox;
using testing::AgentCall;
using testing::StandInAgent;

constexpr std::string_view kStats = "/api/v1/mail/outbound-stats";

class MailAbuseTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The tests share one database, so rows from an earlier test would change counts and limits;
    // restarting the identities also makes ids repeatable.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE panel_settings, notification_settings, email_templates, notification_logs, "
        "user_notifications, users, customers, servers, subscriptions, mailboxes, domains, "
        "packages, mail_abuse_events RESTART IDENTITY CASCADE"));
    // The clock reads the fixture's counter through this, so the services may not use it after the
    // fixture is gone.
    Clock clock{.wall = [this] { return Time::from_unix_micros(now_us_.load()); }};
    svc_ = make_services(database().pool_ptr(), clock);
    auto notifier = NewNotifier(database().pool_ptr(), svc_->settings, crypto::DeriveKey("abuse"));
    notifier->SeedDefaults();
    PublishNotifier(*svc_, notifier);
    // The administrator must exist before a pass runs: raised() counts one notification for this
    // user and one for the customer.
    ASSERT_TRUE(testing::Identity(pool()).user({.role = "admin"}));
    testing::Hosting h(pool());
    cust_ = h.customer();
    plain_sub_ = h.subscription(cust_, h.package({}));
    // This package carries its own limit of 50 per mailbox, while the plain one sets none and
    // leaves the panel's value to decide.
    capped_sub_ = h.subscription(cust_, h.package({.max_outgoing_per_mailbox_per_hour = 50}));
  }
  // Background work is stopped while the fixture's members still exist, since the clock callback
  // reads one of them.
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  uint64_t add_server(const StandInAgent& a, std::string_view roles, bool active = true) {
    auto rows = pool().exec(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, active, created_at, "
        "updated_at) VALUES ($1, $1, $2, 'token', $3, $4, now(), now()) RETURNING id",
        {"srv" + std::to_string(++servers_), a.url(), roles, active});
    // A failed insert is reported here and gives id 0; the test itself goes on.
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  static void report(StandInAgent& a, std::string_view counts) {
    a.on("GET", std::string(kStats),
         {.body = R"({"data":{"window_minutes":60,"counts":)" + std::string(counts) + "}}"});
  }
  Mailbox mailbox(std::string email, const models::Subscription& sub, bool suspended = false) {
    // The "sealed" password is a marker: a completed suspension empties it, and otherwise it must
    // still be there after the pass.
    Mailbox mb{.subscription_id = sub.id,
               .customer_id = cust_.id,
               .email = email,
               .domain = email.substr(email.find('@') + 1),
               .active = true,
               .sending_suspended = suspended,
               .password_enc = "sealed"};
    EXPECT_TRUE(db::insert(pool(), mb, {.as_given = {&Mailbox::sending_suspended}}));
    return mb;
  }
  void domain(std::string name, std::optional<uint64_t> mail_server_id) {
    models::Domain d{.subscription_id = plain_sub_.id, .customer_id = cust_.id,
                     .name = std::move(name), .status = "active", .mail_server_id = mail_server_id};
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(db::insert(pool(), d));
  }
  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(svc_->settings->set(k, v)); }
  // Moves only the services' clock; now() inside the SQL statements keeps the database's own time.
  void advance(std::chrono::seconds d) { now_us_ += std::chrono::microseconds(d).count(); }

  // Holds the columns that differ between events; the window is the same for all of them and is
  // checked while they are read.
  struct Event {
    std::string email;
    int64_t sent = 0, threshold = 0;
    std::string action;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events() {
    std::vector<Event> out;
    // Ordering by id gives the order in which the pass wrote the events, which the tests compare
    // position by position.
    auto rows = db::list(pool(), db::Query<models::MailAbuseEvent>().order_by(
                                     &models::MailAbuseEvent::id));
    EXPECT_TRUE(rows);
    for (const auto& e : rows.value_or(std::vector<models::MailAbuseEvent>{})) {
      EXPECT_EQ(e.window_min, 60);
      out.push_back({e.email, e.sent_count, e.threshold, e.action});
    }
    return out;
  }
  // Keeps only password changes, under either the storage or the single-layout path, and drops the
  // requests for statistics.
  static std::vector<AgentCall> password_calls(const StandInAgent& a) {
    std::vector<AgentCall> out;
    for (auto& c : a.calls())
      if (c.path.ends_with("/password")) out.push_back(std::move(c));
    return out;
  }
  Mailbox stored(std::string_view email) {
    auto mb = db::first(pool(), db::Query<Mailbox>().where_eq(&Mailbox::email, std::string(email)));
    // A missing row fails here; the empty Mailbox returned after that only keeps the test running,
    // and its empty password proves nothing.
    EXPECT_TRUE(mb);
    return mb.value_or(Mailbox{});
  }
  int64_t raised() {
    // Notifications are written by background jobs, so counting before these finish could miss
    // some.
    EXPECT_TRUE(svc_->lifecycle->wait_jobs(30s));
    auto r = pool().exec(
        "SELECT count(*) FROM user_notifications WHERE event_key = 'mail_account_compromised'");
    // A failed query gives -1, which no expected count can equal.
    return r && !r->empty() ? r->get<int64_t>(0, 0) : -1;
  }

  // Atomic because services on other threads may read the time while a test moves it. Declared
  // before svc_, it is also destroyed after it.
  std::atomic<int64_t> now_us_{Time::now().unix_micros()};
  testing::LogCapture logs_;
  std::shared_ptr<Services> svc_;
  models::Customer cust_;
  models::Subscription plain_sub_, capped_sub_;
  int servers_ = 0;
  const CallContext ctx_ = CallContext::background();
};

TEST_F(MailAbuseTest, CountsAtTheLimitRaiseOneAlertPerThreeHours) {
  StandInAgent gw;
  add_server(gw, "mail_gateway");
  StandInAgent web;
  add_server(web, "web");  // not asked: no mail role
  mailbox("spam@a.example", plain_sub_);
  mailbox("quiet@a.example", plain_sub_);
  mailbox("capped@b.example", capped_sub_);
  set(kAbuseThresholdSetting, " 120 ");
  // At the limit is an overrun, one below is not; the package's 50 wins
  // over the panel's 120; the agent's case and blanks do not matter; an
  // address that is no mailbox raises nothing.
  report(gw, R"({" SPAM@A.example ":120,"quiet@a.example":119,"capped@b.example":50,)"
             R"("stranger@c.example":5000})");
  MailAbuseWorker w(svc_);
  w.checkMailAbuse(ctx_);
  // The events come in address order, not in the order of the report: capped@ before spam@. The
  // extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(events(), (std::vector<Event>{{"capped@b.example", 50, 50, "alert"},
                                          {"spam@a.example", 120, 120, "alert"}}));
  EXPECT_EQ(raised(), 2 * 2);  // the administrator and the customer, per event
  ASSERT_EQ(gw.calls().size(), 1u);
  EXPECT_EQ(gw.calls()[0].query, "window=60");
  EXPECT_TRUE(web.calls().empty());
  auto line = logs_.with_msg("mail abuse detected");
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[1].at("email"), "spam@a.example");
  EXPECT_EQ(line[1].at("count"), 120);
  EXPECT_EQ(line[1].at("action"), "alert");

  // Two hours after the first alert both addresses are still over their limits, yet nothing new is
  // recorded.
  advance(2h);
  w.checkMailAbuse(ctx_);
  EXPECT_EQ(events().size(), 2u);
  // Now exactly three hours have passed, and that is enough for both to be recorded again: 2 + 2 =
  // 4.
  advance(1h);
  w.checkMailAbuse(ctx_);
  EXPECT_EQ(events().size(), 4u);
  // The stranger was looked up on every pass and never remembered.
  EXPECT_EQ(gw.calls().size(), 3u);
}

TEST_F(MailAbuseTest, TheLimitFallsBackToThePanelsSetting) {
  mailbox("one@a.example", plain_sub_);
  mailbox("two@b.example", capped_sub_);
  MailAbuseWorker w(svc_);
  struct Case {
    const char* stored;  // nullptr: no row
    int64_t plain;
  };
  // The case without a row has to come first, because set() leaves a row behind for all later
  // ones. Blanks around a number are accepted; text, zero and negative values give the default of
  // 300.
  for (const Case cs : {Case{nullptr, 300}, Case{"120", 120}, Case{" 120 ", 120},
                        Case{"many", 300}, Case{"0", 300}, Case{"-5", 300}}) {
    if (cs.stored) set(kAbuseThresholdSetting, cs.stored);
    const int64_t panel = svc_->settings->panelSettingInt(kAbuseThresholdSetting, 300);
    EXPECT_EQ(w.mailboxSendLimit("one@a.example", panel), cs.plain) << (cs.stored ? cs.stored : "");
    EXPECT_EQ(w.mailboxSendLimit("two@b.example", panel), 50);
    // This address shares its domain with the capped mailbox but has no mailbox row, so the
    // panel's value applies: the limit follows the mailbox's subscription, not the domain.
    EXPECT_EQ(w.mailboxSendLimit("nobody@b.example", panel), cs.plain);
  }
}

TEST_F(MailAbuseTest, SuspensionChangesThePasswordWhereTheMailboxLives) {
  StandInAgent gw, storage;
  const uint64_t gw_id = add_server(gw, "mail_gateway");
  const uint64_t storage_id = add_server(storage, "mail_storage");
  domain("split.example", storage_id);  // split: mailboxes on the storage server
  domain("single.example", gw_id);      // the gateway's own: single layout
  mailbox("a@split.example", plain_sub_);
  mailbox("b@single.example", plain_sub_);
  mailbox("c@nodomain.example", plain_sub_);  // no domain row: the gateway, single
  mailbox("d@split.example", plain_sub_, true);
  StandInAgent retired;
  domain("gone.example", add_server(retired, "mail_storage", false));
  mailbox("e@gone.example", plain_sub_);  // its server is inactive: no one to ask
  set(kAbuseAutosuspendSetting, "1");
  // No threshold is stored, so the default of 300 applies and 400 is over it for all five
  // addresses.
  report(gw, R"({"a@split.example":400,"b@single.example":400,"c@nodomain.example":400,)"
             R"("d@split.example":400,"e@gone.example":400})");
  MailAbuseWorker w(svc_);
  w.checkMailAbuse(ctx_);

  auto split = password_calls(storage);
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].method, "PUT");
  EXPECT_EQ(split[0].path, "/api/v1/mail-storage/mailbox/a@split.example/password");
  auto single = password_calls(gw);
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].path, "/api/v1/email/mailboxes/b@single.example/password");
  EXPECT_EQ(single[1].path, "/api/v1/email/mailboxes/c@nodomain.example/password");
  for (const auto& c : {split[0], single[0], single[1]}) {
    auto body = boost::json::parse(c.body).as_object();
    const std::string pw(body.at("password").as_string());
    // Five characters of "SUSP-" and 48 hexadecimal digits make 53; the digit check below
    // therefore starts at position 5.
    ASSERT_EQ(pw.size(), 53u) << pw;
    EXPECT_TRUE(pw.starts_with("SUSP-"));
    EXPECT_EQ(pw.find_first_not_of("0123456789abcdef", 5), std::string::npos) << pw;
  }
  EXPECT_NE(single[0].body, single[1].body);  // a new draw per mailbox
  for (const char* email : {"a@split.example", "b@single.example", "c@nodomain.example"}) {
    // Both halves of the row change together: the flag is set and the stored password, which the
    // agent has just replaced, is emptied.
    EXPECT_TRUE(stored(email).sending_suspended) << email;
    EXPECT_EQ(stored(email).password_enc, "") << email;
  }
  // Already suspended: an alert, no new password, the row unchanged.
  EXPECT_EQ(stored("d@split.example").password_enc, "sealed");
  const auto ev = events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].action, "suspended");
  EXPECT_EQ(ev[1].action, "suspended");
  EXPECT_EQ(ev[2].action, "suspended");
  EXPECT_EQ(ev[3], (Event{"d@split.example", 400, 300, "alert"}));
  // With no active server to take the new password the mailbox is not suspended, and the event
  // says "alert" rather than claim otherwise.
  EXPECT_EQ(ev[4], (Event{"e@gone.example", 400, 300, "alert"}));
  EXPECT_FALSE(stored("e@gone.example").sending_suspended);
  EXPECT_TRUE(retired.calls().empty());
}

TEST_F(MailAbuseTest, ARefusedSuspensionIsRecordedAsAnAlert) {
  StandInAgent gw;
  add_server(gw, "standalone");
  mailbox("a@x.example", plain_sub_);
  set(kAbuseAutosuspendSetting, "true");
  report(gw, R"({"a@x.example":301})");
  // The count request still succeeds and only the password change fails, so the pass gets as far
  // as the suspension.
  gw.on("PUT", "/api/v1/email/mailboxes/a@x.example/password", {.status = 500, .body = "nope"});
  MailAbuseWorker w(svc_);
  w.checkMailAbuse(ctx_);
  EXPECT_EQ(events(), (std::vector<Event>{{"a@x.example", 301, 300, "alert"}}));
  // The row is marked only after the agent has accepted the new password; otherwise the panel
  // would show a suspension while the old password still worked.
  EXPECT_FALSE(stored("a@x.example").sending_suspended);
  EXPECT_EQ(stored("a@x.example").password_enc, "sealed");
  EXPECT_EQ(logs_.with_msg("mail abuse: suspend password rotation failed").size(), 1u);
}

TEST_F(MailAbuseTest, OnlyActiveMailServersAreAskedAndSuspensionNeedsExactlyTrueOrOne) {
  StandInAgent off, failing;
  add_server(off, "mail_gateway", false);
  add_server(failing, "standalone");
  failing.on("GET", std::string(kStats), {.status = 500, .body = "down"});
  mailbox("a@x.example", plain_sub_);
  MailAbuseWorker w(svc_);
  w.checkMailAbuse(ctx_);
  EXPECT_TRUE(off.calls().empty());
  // The server was asked and answered 500; the pass ends normally and records nothing for it.
  EXPECT_EQ(failing.calls().size(), 1u);
  EXPECT_TRUE(events().empty());

  // Unlike the threshold, this switch is compared without trimming or case folding, so " true" and
  // "TRUE" leave it off.
  for (const char* v : {"TRUE", " true", "yes", "0"}) {
    set(kAbuseAutosuspendSetting, v);
    EXPECT_FALSE(svc_->settings->panelSettingTrue(kAbuseAutosuspendSetting)) << v;
  }
  for (const char* v : {"true", "1"}) {
    set(kAbuseAutosuspendSetting, v);
    EXPECT_TRUE(svc_->settings->panelSettingTrue(kAbuseAutosuspendSetting)) << v;
  }
}

TEST_F(MailAbuseTest, TheWorkerStartsOnItsScheduleAndStops) {
  StandInAgent gw;
  add_server(gw, "mail_gateway");
  report(gw, "{}");
  // No initial delay and a period of an hour mean that just the first pass can fall within the
  // test.
  StartMailAbuseWorker(svc_, {.first_delay = 0ms, .period = 1h});
  EXPECT_TRUE(gw.wait_calls(1, 10s));
  EXPECT_EQ(logs_.with_msg("mail abuse worker started").size(), 1u);
  // An empty result means nothing was still running after five seconds. TearDown stops the
  // lifecycle a second time, so stop() must bear being repeated.
  EXPECT_TRUE(svc_->lifecycle->stop(5s).empty());
}

}  // namespace
}  // namespace zorvik::services
