// Passwords longer than bcrypt reads: every route that sets a login
// password refuses them by the policy before anything is written.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/password.h"
#include "db/record.h"
#include "models/accounts.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

constexpr std::string_view kCurrent = "Current-Password-1";

// Sets up a reseller with one customer whose login has a known password, and offers helpers that
// read its stored hash and make reset tokens.
class LongPasswordTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    reseller_ = h_.reseller();
    cust_ = h_.customer(reseller_.id);
    // 4 is the lowest cost bcrypt accepts, which keeps the repeated hashing quick.
    auto hash = crypto::HashPassword(kCurrent, 4);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(pool().exec("UPDATE users SET password = $1 WHERE id = $2", {*hash, cust_.user_id}));
  }
  // Empty if the query fails or the user has no row.
  std::string stored_hash() {
    auto r = pool().exec("SELECT password FROM users WHERE id = $1", {cust_.user_id});
    return r && !r->empty() ? std::string(r->text(0, 0)) : "";
  }
  // A live reset token of the customer's login.
  std::string reset_token() {
    // 60 letters and four digits make 64 characters; the first token ends in 1001. The counter
    // keeps tokens of one test distinct.
    const std::string token = std::string(60, 'a') + std::to_string(++tokens_ + 1000);
    // The row holds only the digest; the caller sends the plain text.
    models::PasswordResetToken t{.user_id = cust_.user_id,
                                 .token = crypto::SHA256Hex(token),
                                 .expires_at = Time::now() + std::chrono::hours(1)};
    EXPECT_TRUE(db::insert(pool(), t));
    return token;
  }
  static std::string body(std::initializer_list<std::pair<std::string_view, std::string>> kv) {
    boost::json::object o;
    for (const auto& [k, v] : kv) o[k] = v;
    return boost::json::serialize(o);
  }

  Hosting h_{pool()};
  models::Reseller reseller_;
  models::Customer cust_;
  int tokens_ = 0;
};

// Sends each route a password of 73 bytes and then the same one cut to 72. The first must leave
// the stored hash as it was, the second must replace it, which pins the limit to the exact byte.
TEST_F(LongPasswordTest, EveryPasswordSetterRefusesMoreThan72Bytes) {
  struct Route {
    std::string what;
    // A function and not a finished request, so that a login or reset token can be made anew for
    // every attempt.
    std::function<HttpResponse(const std::string& password)> send;
  };
  const std::string id = std::to_string(cust_.id);
  const std::string reseller_auth = bearer_of(reseller_.user_id);
  const std::vector<Route> routes = {
      {"admin set-password",
       [&](const std::string& pw) {
         return admin("POST", "/customers/" + id + "/set-password", body({{"password", pw}}));
       }},
      {"reseller set-password",
       [&](const std::string& pw) {
         return as(reseller_auth, "POST", "/reseller/customers/" + id + "/set-password",
                   body({{"password", pw}}));
       }},
      {"password change",
       [&](const std::string& pw) {
         // A fresh login: a set password ends the sessions before it.
         return as(bearer_of(cust_.user_id), "POST", "/auth/change-password",
                   body({{"current_password", std::string(kCurrent)}, {"new_password", pw}}));
       }},
      {"password reset",
       [&](const std::string& pw) {
         // reset_token() runs on each send, so the accepted attempt does not depend on what the
         // refused one did to its token.
         return call("POST", "/api/v1/auth/reset-password",
                     body({{"token", reset_token()}, {"new_password", pw}}));
       }},
  };
  // 73 bytes of which only 37 are characters: the limit is bcrypt's, in bytes.
  std::string long73;
  for (int i = 0; i < 23; ++i) long73 += "\xC3\xA4";  // 46 bytes
  long73 = "Aa1!" + long73 + std::string(23, 'y');     // 73 bytes
  ASSERT_EQ(long73.size(), 73u);
  // The byte cut off is a plain 'y', so no two-byte character is split and the text stays valid
  // UTF-8.
  const std::string fits = long73.substr(0, 72);
  for (const auto& r : routes) {
    SCOPED_TRACE(r.what);
    const std::string before = stored_hash();
    auto refused = r.send(long73);
    EXPECT_EQ(refused.status, 400) << refused.body;
    // The text shows that the length caused the 400, and not a bad token or a wrong current
    // password.
    EXPECT_NE(refused.body.find("maximum 72 bytes allowed"), std::string::npos) << refused.body;
    EXPECT_EQ(stored_hash(), before);
    auto accepted = r.send(fits);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_NE(stored_hash(), before);
    // Back to the known password for the next route's change.
    auto hash = crypto::HashPassword(kCurrent, 4);
    // The accepted attempt has just replaced the password, and the change route must be given the
    // current one.
    ASSERT_TRUE(hash);
    ASSERT_TRUE(
        pool().exec("UPDATE users SET password = $1 WHERE id = $2", {*hash, cust_.user_id}));
  }
}

}  // namespace
}  // namespace zorvik::testing
