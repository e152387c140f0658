// The per-domain spam filter settings through the assembled API, with the
// stand-in agent as the mail gateway.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/record.h"
#include "models/domains.h"
#include "models/mail.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using models::Domain;
using models::DomainSpamSettings;

class SpamSettingsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The row counts, and row() with its unfiltered query, rely on starting from an empty table.
    ASSERT_TRUE(pool().exec("TRUNCATE domain_spam_settings RESTART IDENTITY"));
    cust_ = h_.customer();
    allowed_ = h_.subscription(cust_, h_.package({.perm_manage_spam_filter = true}));
    dom_ = domain("shop.example", cust_, allowed_);
    auth_cust_ = bearer_of(cust_.user_id);
  }

  // Inserts the domain directly, with no site or server, and returns it with the id the insert
  // filled in, which path() needs.
  Domain domain(std::string name, const models::Customer& c, const models::Subscription& s) {
    Domain d{.subscription_id = s.id, .customer_id = c.id, .name = std::move(name),
             .status = "active"};
    EXPECT_TRUE(db::insert(pool(), d));
    return d;
  }
  void gateway() {
    server({.name = "mx", .hostname = "mx.example", .agent_url = agent_.url(),
            .agent_token = "tok", .roles = "mail_gateway",
            .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
  }
  std::string path(uint64_t id) { return "/email/spam-settings/" + std::to_string(id); }
  int64_t rows() { return scalar("SELECT count(*) FROM domain_spam_settings"); }
  // Takes the first row whatever its domain, so it suits tests that store settings for one domain
  // only. An empty table fails the test but still returns a default object, so the caller's next
  // checks have something to read.
  DomainSpamSettings row() {
    auto r = db::first(pool(), db::Query<DomainSpamSettings>());
    EXPECT_TRUE(r);
    return r.value_or(DomainSpamSettings{});
  }
  // Gives the calls in order as "METHOD path" and drops the bodies, so whole sequences can be
  // compared at once.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& c : calls(agent_)) out.push_back(c.method + " " + c.path);
    return out;
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Customer cust_;
  models::Subscription allowed_;
  Domain dom_;
  std::string auth_cust_;
};

TEST_F(SpamSettingsTest, ADomainWithoutARowShowsTheDefaultsAndStoresNothing) {
  for (const std::string& who : {std::string("admin"), std::string("customer")}) {
    auto r = who == "admin" ? admin("GET", path(dom_.id)) : as(auth_cust_, "GET", path(dom_.id));
    ASSERT_EQ(r.status, 200) << who << r.body;
    auto d = json_of(r)["data"].as_object();
    // Id 0 and the year 1 timestamp below show that these values come from defaults and not from a
    // stored row.
    EXPECT_EQ(d["id"], 0);
    EXPECT_EQ(d["domain_id"], dom_.id);
    EXPECT_EQ(d["domain_name"], "shop.example");
    // Converting to double accepts the threshold whether the JSON holds it as 15 or 15.0.
    EXPECT_EQ(d["reject_threshold"].to_number<double>(), 15);
    EXPECT_EQ(d["greylist_threshold"].to_number<double>(), 4);
    EXPECT_EQ(d["add_header_threshold"].to_number<double>(), 6);
    EXPECT_EQ(d["greylist_enabled"], true);
    EXPECT_EQ(d["upstream_antispam"], false);
    EXPECT_EQ(d["created_at"], "0001-01-01T00:00:00Z");
  }
  EXPECT_EQ(rows(), 0);
}

// The default for greylist_enabled is true, so a save that took false for "not given" would store
// true. The first request leaves out reject_threshold, which must then be stored as the default
// 15.
TEST_F(SpamSettingsTest, AFirstSaveStoresFalseAndLaterSavesKeepWhatTheyLeaveOut) {
  gateway();
  auto r = admin("PUT", path(dom_.id), R"({"greylist_enabled":false,"whitelist_senders":"a@x"})");
  // head() joins status, error and message, so "null" here means that there is no error.
  ASSERT_EQ(head(r), "200 null | Spam-Einstellungen gespeichert");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  DomainSpamSettings s = row();
  EXPECT_FALSE(s.greylist_enabled);
  EXPECT_EQ(s.reject_threshold, 15);
  EXPECT_EQ(s.whitelist_senders, "a@x");
  auto shown = json_of(admin("GET", path(dom_.id)))["data"].as_object();
  EXPECT_EQ(shown["greylist_enabled"], false);
  EXPECT_EQ(shown["domain_name"], "shop.example");

  // An empty object keeps every stored value, and the push carries them.
  ASSERT_EQ(admin("PUT", path(dom_.id), R"({"reject_threshold":20})").status, 200);
  ASSERT_EQ(admin("PUT", path(dom_.id), "{}").status, 200);
  s = row();
  EXPECT_EQ(s.reject_threshold, 20);
  EXPECT_EQ(s.greylist_threshold, 4);
  EXPECT_EQ(s.add_header_threshold, 6);
  EXPECT_FALSE(s.greylist_enabled);
  EXPECT_EQ(rows(), 1);
  auto pushes = calls(agent_);
  // Each of the three saves pushes once and the GET in between pushes nothing, so index 2 is the
  // save with the empty object.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[2].method + " " + pushes[2].path, "PUT /api/v1/mail/spam-settings");
  // The body is compared as text, so key order and number format count too. It carries the full
  // settings, not just the changed fields: 20 is from the second save, and "a@x" and false are
  // from the first.
  EXPECT_EQ(pushes[2].body,
            R"({"domain":"shop.example","reject_threshold":20,"greylist_threshold":4,)"
            R"("add_header_threshold":6,"whitelist_senders":"a@x","blacklist_senders":"",)"
            R"("greylist_enabled":false,"upstream_antispam":false})");
}

TEST_F(SpamSettingsTest, ThresholdsOutOfOrderAreRefusedAndChangeNothing) {
  gateway();
  // The stored row becomes greylist 4, add_header 6, reject 12. The bodies below mostly send one
  // field, which is checked together with the stored others: reject 3 is below greylist 4, and
  // greylist 7 is above add_header 6.
  ASSERT_EQ(admin("PUT", path(dom_.id), R"({"reject_threshold":12})").status, 200);
  // Strict mode starts only after the first save, whose push the agent has to answer.
  agent_.strict();
  for (const char* body : {R"({"reject_threshold":3})",          // below greylist
                           R"({"greylist_threshold":-1})",       // negative
                           R"({"greylist_threshold":0})",
                           R"({"add_header_threshold":12})",     // equal to reject
                           R"({"greylist_threshold":7})",        // above add_header
                           R"({"reject_threshold":0,"greylist_threshold":0,"add_header_threshold":0})",
                           R"({"reject_threshold":"high"})",     // not a number
                           "[1]"}) {
    auto r = admin("PUT", path(dom_.id), body);
    EXPECT_EQ(r.status, 400) << body << r.body;
    EXPECT_TRUE(json_of(r)["data"].is_null()) << body;
    EXPECT_EQ(json_of(r)["message"], "") << body;
  }
  // The row still holds 12, and the single agent call is the push from the first save.
  EXPECT_EQ(row().reject_threshold, 12);
  EXPECT_EQ(calls(agent_).size(), 1u);
  agent_.strict(false);
  // With 4 and 6 stored, reject 3 breaks the last part of the rule. The save after it sets
  // greylist to 6, and 0 < 6 <= 6 < 12 holds.
  EXPECT_EQ(error_of(admin("PUT", path(dom_.id), R"({"reject_threshold":3})")),
            "thresholds must satisfy 0 < greylist <= add_header < reject");
  // Equal greylist and add_header thresholds are fine.
  EXPECT_EQ(admin("PUT", path(dom_.id), R"({"greylist_threshold":6})").status, 200);
}

TEST_F(SpamSettingsTest, DeleteRemovesTheRowAndAsksTheGatewayEvenWithoutOne) {
  gateway();
  // Nothing is stored yet, but the delete still succeeds and reaches the gateway, which clears
  // settings the panel has no row for.
  auto r = admin("DELETE", path(dom_.id));
  EXPECT_EQ(head(r), "200 null | Spam-Einstellungen entfernt");
  ASSERT_EQ(admin("PUT", path(dom_.id), "{}").status, 200);
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(as(auth_cust_, "DELETE", path(dom_.id)).status, 200);
  EXPECT_EQ(rows(), 0);
  // The delete names the domain in its path, while the push carries the name in its body.
  EXPECT_EQ(seen(), (std::vector<std::string>{"DELETE /api/v1/mail/spam-settings/shop.example",
                                              "PUT /api/v1/mail/spam-settings",
                                              "DELETE /api/v1/mail/spam-settings/shop.example"}));
}

TEST_F(SpamSettingsTest, WithoutAGatewayOnlyThePanelChangesAndAFailedPushStillSaves) {
  agent_.strict();
  // This server is active and has a reachable agent, so its role alone keeps the settings from
  // being sent to it.
  server({.name = "web", .hostname = "web.example", .agent_url = agent_.url(),
          .agent_token = "tok", .roles = "web", .agent_tls_fingerprint = agent_.fingerprint(),
          .active = true});
  EXPECT_EQ(admin("PUT", path(dom_.id), R"({"upstream_antispam":true})").status, 200);
  EXPECT_EQ(admin("DELETE", path(dom_.id)).status, 200);
  EXPECT_TRUE(calls(agent_).empty());
  agent_.strict(false);

  gateway();
  // The gateway now answers 500. The save still returns 200 and keeps the row, and the failure
  // shows only as one log entry.
  agent_.on("PUT", "/api/v1/mail/spam-settings", {.status = 500, .body = "busy"});
  EXPECT_EQ(admin("PUT", path(dom_.id), R"({"upstream_antispam":true})").status, 200);
  EXPECT_TRUE(row().upstream_antispam);
  EXPECT_EQ(logs_.with_msg("failed to push spam settings to agent").size(), 1u);
}

TEST_F(SpamSettingsTest, WhoMayTouchWhichDomain) {
  agent_.strict();
  gateway();
  // The first active subscription's package decides, whichever subscription
  // the domain is on.
  auto other = h_.customer();
  // This subscription must be created before the permitted one, since the order decides which
  // package counts. The domain sits on the later, permitted subscription, and its owner is still
  // refused.
  auto denied = h_.subscription(other, h_.package({}));
  auto later = h_.subscription(other, h_.package({.perm_manage_spam_filter = true}));
  const Domain theirs = domain("theirs.example", other, later);
  const std::string auth_other = bearer_of(other.user_id);
  // Sent through as() instead of admin(), the admin's token is treated as a customer's and finds
  // no customer.
  const std::string admin_auth = auth_;
  struct Case {
    std::string auth;
    std::string method;
    uint64_t id;
    std::string expect;
  };
  const uint64_t missing = theirs.id + 100;
  // Permission is checked before ownership: the owner without it gets 403 on their own domain. A
  // permitted customer asking for someone else's domain gets the same 404 as for an id that does
  // not exist, so the reply does not reveal that the domain is there.
  const std::vector<Case> cases = {
      {auth_other, "GET", theirs.id, "403 spam filter management not permitted | "},
      {auth_other, "PUT", theirs.id, "403 spam filter management not permitted | "},
      {auth_other, "DELETE", theirs.id, "403 spam filter management not permitted | "},
      {auth_cust_, "GET", theirs.id, "404 domain not found | "},
      {auth_cust_, "PUT", theirs.id, "404 domain not found | "},
      {auth_cust_, "DELETE", theirs.id, "404 domain not found | "},
      {admin_auth, "GET", dom_.id, "404 customer not found | "},  // no customer row
  };
  for (const auto& cs : cases) {
    auto r = as(cs.auth, cs.method, path(cs.id), "{}");
    EXPECT_EQ(head(r), cs.expect) << cs.method << " " << cs.id;
    EXPECT_TRUE(json_of(r)["data"].is_null());
  }
  for (const char* m : {"GET", "PUT", "DELETE"})
    EXPECT_EQ(head(admin(m, path(missing), "{}")), "404 domain not found | ") << m;
  EXPECT_EQ(head(admin("GET", "/email/spam-settings/x1")),
            "400 invalid id | ID must be a positive integer");
  // None of the refused requests may have stored a row or called the agent.
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(calls(agent_).empty());
  agent_.strict(false);
  (void)denied;
}

}  // namespace
}  // namespace zorvik::testing
