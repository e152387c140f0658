/*
 * Empties the tables a test fills, inserts records straight through the pool and sends requests
 * with a caller's credentials. Records are linked by id: a user's id goes into a customer or
 * reseller, and a customer's and a package's id into a subscription. login_bearer() yields the
 * string that as() sends as the Authorization header. The clock reads the shared offset at each
 * call, so advance() affects whatever asks for the time afterwards. The record helpers report
 * failures with EXPECT, so the test goes on after one.
 */
#pragma once
// The assembled API with accounts, plans and a movable clock, for the
// tests of sessions, API keys, impersonation, login links and permissions.

#include <atomic>
#include <chrono>
#include <string>

#include "db/record.h"
#include "models/customers.h"
#include "models/packages.h"
#include "models/servers.h"
#include "support/api_fixture.h"

namespace zorvik::testing {

class AccessTest : public ApiTest {
 protected:
  AccessTest() {
    // Installed in the constructor, so it is in place before ApiTest::SetUp() runs. It captures
    // this and must not be called after the fixture is gone.
    clock_.wall = [this] { return from_now(std::chrono::seconds(offset_s_.load())); };
  }
  void SetUp() override {
    ApiTest::SetUp();
    // RESTART IDENTITY starts the ids over, and CASCADE also empties tables that refer to the
    // listed ones.
    auto st = pool().exec(
        "TRUNCATE login_tokens, impersonation_logs, packages, subscriptions, extensions, "
        "traffic_records, sites, domains, databases, mailboxes RESTART IDENTITY CASCADE");
    ASSERT_TRUE(st) << st.error().message();
  }

  // Now plus d (negative: in the past).
  static Time from_now(std::chrono::seconds d) {
    return Time::now() + std::chrono::duration_cast<Time::Micros>(d);
  }
  // Moves the services' clock; tokens are still signed at the real time.
  void advance(std::chrono::seconds by) { offset_s_ += by.count(); }

  models::User make_user(NewUser wanted = {}) {
    Identity id(pool());
    auto u = id.user(std::move(wanted));
    EXPECT_TRUE(u) << u.error().message();
    // After a failure the caller gets a default User, because an empty result must not be
    // dereferenced.
    return u ? *u : models::User{};
  }
  // "Bearer …" of a token bound to a fresh session row, as a login gives.
  std::string login_bearer(const models::User& u) {
    Identity id(pool());
    auto t = id.login_token(u);
    EXPECT_TRUE(t) << t.error().message();
    return "Bearer " + (t ? *t : std::string());
  }
  HttpResponse as(const std::string& auth, std::string method, std::string target,
                  std::string body = {}) {
    HeaderList h;
    // The prefix picks the header: "Bearer abc" goes into Authorization, any other text into
    // X-API-Key, and an empty string sends no credentials.
    if (auth.starts_with("Bearer ")) {
      h.emplace_back("Authorization", auth);
    } else if (!auth.empty()) {
      h.emplace_back("X-API-Key", auth);
    }
    return call(std::move(method), std::move(target), std::move(body), std::move(h));
  }

  models::Customer make_customer(const models::User& u, std::optional<uint64_t> reseller_id = {},
                                 std::string first = "Erika", std::string last = "Muster") {
    models::Customer c{.user_id = u.id,
                       .reseller_id = reseller_id,
                       .first_name = std::move(first),
                       .last_name = std::move(last),
                       .email = u.email,
                       .active = true};
    auto st = db::insert(pool(), c);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }
  models::Reseller make_reseller(const models::User& u) {
    models::Reseller r{
        .user_id = u.id, .first_name = "Rita", .last_name = "Reseller", .email = u.email};
    auto st = db::insert(pool(), r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  models::Package make_package(models::Package p = {}) {
    // Unnamed packages become "plan 1", "plan 2" and so on within a test. A given name is kept and
    // does not advance the counter.
    if (p.name.empty()) p.name = "plan " + std::to_string(++packages_);
    auto st = db::insert(pool(), p);
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }
  models::Subscription make_subscription(uint64_t customer_id, uint64_t package_id,
                                         std::string status = "active") {
    models::Subscription s{.customer_id = customer_id,
                           .package_id = package_id,
                           .status = std::move(status),
                           .home_dir = "/var/www/customers/x",
                           .main_domain = "example.test"};
    auto st = db::insert(pool(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }

  // The reference points into v, so v must outlive it.
  static const boost::json::object& data_of(const boost::json::value& v) {
    return v.at("data").as_object();
  }

  // Atomic so that the clock can be read on another thread while the test advances it.
  std::atomic<int64_t> offset_s_{0};
  int packages_ = 0;
};

}  // namespace zorvik::testing
