// Webhook delivery on a real database against a receiver on loopback: the
// exact signed body, matching, the one retry, the delivery log and its
// pruning, and the texts stored from the peer's answer.
#include "services/notify/webhooks.h"

#include <gtest/gtest.h>

#include "db/pool.h"
#include "support/identity.h"
#include "support/pg.h"
#include "support/webhook_receiver.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using E = models::WebhookEndpoint;
using D = models::WebhookDelivery;

const crypto::Key kKey = crypto::DeriveKey("webhook-test-secret");

TEST(WebhookPayload, CompactSortedWholeSeconds) {
  const Time at = Time::from_unix_micros(1765800000123456);  // 2025-12-15T12:00:00.123456Z
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(
      WebhookPayload("site.created", at, {{"site_id", int64_t{7}}, {"domain", "a<b>.example"}}),
      R"({"event":"site.created","timestamp":"2025-12-15T12:00:00Z","data":{"domain":"a\u003cb\u003e.example","site_id":7}})");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(WebhookPayload("x", at, {}),
            R"({"event":"x","timestamp":"2025-12-15T13:00:00+01:00","data":{}})");
  unsetenv("TZ");
  tzset();
  // HMAC-SHA-256 of "abc" under "key" (a known answer).
  EXPECT_EQ(WebhookSignature("key", "abc"),
            "sha256=9c196e32dc0175f86f4b1cb89289d6619de6bee699e4c378e68309ed97a1a6ab");
}

TEST(EndpointMatchesEvent, Table) {
  struct Case {
    const char* events;
    const char* event;
    bool match;
  };
  const Case cases[] = {
      {"site.created, domain.created", "domain.created", true},
      {"site.created, domain.created", "site.created", true},
      {"Site.Created", "site.created", false},
      {"*", "webhook.test", true},
      {"site.created", "webhook.test", false},
      {"", "site.created", false},
      {" , ", "site.created", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpointMatchesEvent(c.event, E{.events = c.events}), c.match)
        << c.events << " / " << c.event;
}

class WebhookDelivery : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE users, webhook_endpoints, webhook_deliveries RESTART IDENTITY CASCADE"));
    testing::Identity id(pool());
    auto u = id.user({.role = "reseller"});
    ASSERT_TRUE(u);
    user_ = u->id;
  }
  std::shared_ptr<WebhookService> service(bool demo = false) {
    return NewWebhookService(
        database().pool_ptr(), kKey, lifecycle_,
        {.demo_mode = demo, .retry_pause = 10ms, .guard = {.allowed = {rx_.hostport()}}});
  }
  E endpoint(std::string events, bool active = true, std::string secret = "s3cret",
             std::string url = {}) {
    E e{.user_id = user_,
        .url = url.empty() ? rx_.url() : url,
        .secret = *crypto::Encrypt(kKey, secret),
        .events = std::move(events),
        .active = active};
    auto st = db::insert(pool(), e, {.as_given = {&E::active}});
    EXPECT_TRUE(st) << st.error().message();
    return e;
  }
  std::vector<D> deliveries() {
    return db::list(pool(), db::Query<D>().order_by(&D::id)).value_or(std::vector<D>{});
  }
  std::string last_error(uint64_t id) { return db::find<E>(pool(), id)->last_error; }

  std::shared_ptr<worker::Lifecycle> lifecycle_ = std::make_shared<worker::Lifecycle>();
  testing::WebhookReceiver rx_;
  uint64_t user_ = 0;
};

TEST_F(WebhookDelivery, SignedBodyToMatchingActiveEndpointsOnly) {
  rx_.reply({{.status = 204}});
  const E all = endpoint("*");
  endpoint("site.created", /*active=*/false, "s3cret", rx_.url() + "?inactive");
  endpoint("domain.created", true, "s3cret", rx_.url() + "?other");
  service()->emit("site.created", user_, {{"site_id", int64_t{3}}, {"domain", "a.example"}},
                  CallContext::background());
  ASSERT_EQ(rx_.posts().size(), 1u);
  const auto p = rx_.posts()[0];
  EXPECT_EQ(p.event, "site.created");
  EXPECT_EQ(p.user_agent, "Brantul-Tarnwick-Webhook/1.0");
  EXPECT_EQ(p.content_type, "application/json");
  EXPECT_EQ(p.signature, WebhookSignature("s3cret", p.body));
  const auto rows = deliveries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].endpoint_id, all.id);
  EXPECT_EQ(rows[0].payload, p.body) << "the stored payload is the exact body";
  EXPECT_TRUE(rows[0].success);
  EXPECT_EQ(rows[0].status_code, 204);
  EXPECT_EQ(rows[0].response, "");
  EXPECT_EQ(last_error(all.id), "");
}

TEST_F(WebhookDelivery, OneRetryThenTheKeptAttempt) {
  const E e = endpoint("*");
  rx_.reply({{.status = 500, .body = "down"}, {.status = 200, .body = "ok"}});
  service()->emit("x", user_, {}, CallContext::background());
  EXPECT_EQ(rx_.posts().size(), 2u);
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].status_code, 200);
  EXPECT_TRUE(deliveries()[0].success);
  EXPECT_EQ(rx_.posts()[0].body, rx_.posts()[1].body) << "a retry sends the same body";

  rx_.reply({{.status = 500, .body = std::string(300, 'e')}});
  service()->emit("x", user_, {}, CallContext::background());
  EXPECT_EQ(rx_.posts().size(), 4u);
  ASSERT_EQ(deliveries().size(), 2u);
  EXPECT_EQ(deliveries()[1].status_code, 500);
  EXPECT_EQ(last_error(e.id), "HTTP 500: " + std::string(200, 'e'));
}

TEST_F(WebhookDelivery, StoredTextsAreCutAndValid) {
  const E e = endpoint("*", true, "s");
  // 4094 letters, then a 3-byte character across the limit, a NUL and an
  // invalid byte.
  rx_.reply({{.status = 200,
              .body = std::string(4094, 'a') + "\xE2\x82\xAC" + std::string(1, '\0') + "\xFF"}});
  service()->emit("x", user_, {}, CallContext::background());
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].response, std::string(4094, 'a'));

  rx_.reply({{.status = 502, .body = std::string("bad\0\xFF", 5)}});
  service()->emit("x", user_, {}, CallContext::background());
  EXPECT_EQ(last_error(e.id), "HTTP 502: bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(WebhookDelivery, RefusedAddressIsRecordedAsNoAnswer) {
  const E e = endpoint("*", true, "s", "http://10.0.0.1:9/hook");
  service()->emit("x", user_, {}, CallContext::background());
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].status_code, 0);
  EXPECT_TRUE(deliveries()[0].response.starts_with("request failed: ")) << deliveries()[0].response;
  EXPECT_NE(deliveries()[0].response.find(kURLInternal), std::string::npos);
  EXPECT_TRUE(last_error(e.id).starts_with("HTTP 0: request failed: "));
}

TEST_F(WebhookDelivery, KeepsTheNewestHundred) {
  const E e = endpoint("*");
  for (int i = 0; i < 100; ++i) {
    D d{.endpoint_id = e.id, .event = "old", .payload = "{}", .success = true};
    ASSERT_TRUE(db::insert(pool(), d));
  }
  service()->emit("new", user_, {}, CallContext::background());
  const auto rows = deliveries();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().id, 2u) << "the oldest row went";
  EXPECT_EQ(rows.back().event, "new");
}

TEST_F(WebhookDelivery, DemoModeSendsAndRecordsNothing) {
  endpoint("*");
  service(/*demo=*/true)->emit("x", user_, {}, CallContext::background());
  EXPECT_TRUE(rx_.posts().empty());
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(WebhookDelivery, EmitReturnsAtOnceAndDeliversInAJob) {
  endpoint("*");
  service()->Emit("site.created", user_, {{"site_id", int64_t{1}}});
  ASSERT_TRUE(rx_.wait_posts(1, 10s));
  EXPECT_EQ(rx_.posts()[0].event, "site.created");
}

}  // namespace
}  // namespace zorvik::services
