// Two-factor enrolment and the second login step through the assembled
// routes, with codes computed here from the secret the setup answered.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/totp.h"
#include "handlers/auth/wrong_codes.h"
#include "support/api_fixture.h"

namespace zorvik::testing {
namespace {

// SetUp stores the user with this password, and the logins and the disable requests send it again,
// so all of them must use the one constant.
constexpr std::string_view kPassword = "a long enough password";

// Computes the code for the current time plus shift seconds. With the 30 second period a shift of
// -30 lands exactly one step back: second 95 lies in step 3, second 65 in step 2. The decode
// result is dereferenced directly, so the secret has to be valid Base32.
std::string code_of(std::string_view secret, int64_t shift = 0) {
  return crypto::TOTPCode(*crypto::Base32Decode(secret), Time::now().unix_seconds() + shift);
}

// Each test starts with a user who has a password and no second factor. The usual path is setup()
// for the secret, code_of() for a code, the confirm route to switch the factor on, then
// temp_token() and verify() for the two login steps.
class TwoFactorTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    user_ = user_with_password({.email = "tf@example.test", .role = "admin"}, kPassword);
    Identity id(pool());
    // This token is issued without the login route, so it does not depend on the second factor.
    // The tests go on using it after a confirm, when a password login alone would give a temporary
    // token only.
    auto t = id.login_token(user_);
    ASSERT_TRUE(t);
    auth_ = {{"Authorization", "Bearer " + *t}};
  }
  HttpResponse post(std::string path, boost::json::object body = {}, HeaderList h = {}) {
    // An empty header list stands for the user's own token. A request without any credentials
    // therefore cannot be sent through here and has to use call() directly.
    if (h.empty()) h = auth_;
    return call("POST", "/api/v1/auth/2fa/" + path, boost::json::serialize(body), h);
  }
  // The secret of a setup.
  std::string setup() {
    auto r = post("setup");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse(r).at("data").at("secret").as_string());
  }
  // The temporary token of a password login that asks for the code.
  std::string temp_token(std::string_view from = "203.0.113.10") {
    auto r = login("tf@example.test", kPassword, from);
    EXPECT_EQ(r.status, 200) << r.body;
    auto d = parse(r).at("data");
    EXPECT_EQ(d.at("requires_2fa"), true) << r.body;
    return std::string(d.at("temp_token").as_string());
  }
  HttpResponse verify(std::string_view temp, std::string_view code,
                      std::string_view from = "203.0.113.10") {
    // No Authorization header is sent: the temporary token in the body is the only credential. The
    // forwarded address has the same default as temp_token(), so both login steps appear to come
    // from one client unless a test says otherwise.
    return call("POST", "/api/v1/auth/2fa/verify",
                boost::json::serialize(boost::json::object{{"temp_token", temp}, {"code", code}}),
                {{"X-Forwarded-For", std::string(from)}});
  }
  // The statement must take the user's id as $1. A failed query or an absent row gives
  // "<missing>", which keeps it apart from a column that is stored empty.
  std::string column(db::Sql sql) {
    auto r = pool().exec(sql, {user_.id});
    return r && !r->empty() ? std::string(r->text(0, 0)) : "<missing>";
  }

  models::User user_;
  HeaderList auth_;
};

TEST_F(TwoFactorTest, SetupConfirmThenLoginAsksForTheCode) {
  auto r = post("setup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "TOTP-Schlüssel generiert. Bitte bestätige mit einem Code.");
  const std::string secret(parse(r).at("data").at("secret").as_string());
  // 32 Base32 characters of 5 bits each make 160 bits, a key of 20 bytes.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(parse(r).at("data").at("otp_auth_url"),
            ("otpauth://totp/zorvik:tf@example.test?algorithm=SHA1&digits=6&issuer=zorvik"
             "&period=30&secret=" + secret).c_str());
  // Stored sealed, and not yet on: the login asks for no code.
  const std::string stored = column("SELECT totp_secret FROM users WHERE id = $1");
  // Opening the stored value with the key derived from the test's JWT secret shows both that it is
  // encrypted and which key it needs.
  EXPECT_EQ(crypto::Decrypt(crypto::DeriveKey(kTestJwtSecret), stored).value(), secret);
  EXPECT_EQ(column("SELECT totp_enabled::text FROM users WHERE id = $1"), "false");
  EXPECT_TRUE(parse(login("tf@example.test", kPassword)).at("data").as_object().contains("token"));

  // The right code may by chance be 000000, so the wrong one is picked against it.
  auto bad = post("confirm", {{"code", "000000" == code_of(secret) ? "111111" : "000000"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "invalid code");
  auto ok = post("confirm", {{"code", code_of(secret)}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"data":null,"error":null,"message":"2FA erfolgreich aktiviert."})");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = '2fa_enabled'"), 1);

  // This works only after the confirm: before it the same login answered a full token, and
  // temp_token() expects requires_2fa.
  const std::string temp = temp_token();
  // The temporary token opens no route, and an access token is no temporary one.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", {{"Authorization", "Bearer " + temp}}).status, 401);
  // substr(7) cuts "Bearer " off and leaves the bare access token. The code sent with it is right,
  // so only the kind of token can cause the refusal.
  EXPECT_EQ(error_of(verify(auth_[0].second.substr(7), code_of(secret))), "invalid token");
  auto done = verify(temp, code_of(secret, -30));  // the step before still counts
  ASSERT_EQ(done.status, 200) << done.body;
  auto data = parse(done).at("data").as_object();
  EXPECT_FALSE(data.at("user").as_object().contains("language"));
  EXPECT_EQ(data.at("user").at("email"), "tf@example.test");
  auto me = call("GET", "/api/v1/auth/me", "",
                 {{"Authorization", "Bearer " + std::string(data.at("token").as_string())}});
  EXPECT_EQ(me.status, 200) << me.body;
  // Filtering on the details singles out the second step, whatever the earlier login with the
  // password alone has logged.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'login' AND details = '2FA'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE success = false"), 0);
}

TEST_F(TwoFactorTest, ANewSetupWhileOnLeavesTheOldSecretUntilConfirmed) {
  const std::string first = setup();
  ASSERT_EQ(post("confirm", {{"code", code_of(first)}}).status, 200);
  const std::string second = setup();
  ASSERT_NE(first, second);
  // Still on, still the first secret.
  EXPECT_EQ(column("SELECT totp_enabled::text FROM users WHERE id = $1"), "true");
  // The code that confirmed the secret is sent again, often within the same 30 seconds. The test
  // relies on a confirm not using the code up. Each verify gets a fresh temporary token.
  EXPECT_EQ(verify(temp_token(), code_of(first)).status, 200);
  EXPECT_EQ(error_of(verify(temp_token(), code_of(second))), "invalid code");

  // Confirm compares with the pending secret, so a code of the first one fails although logins
  // still accept it.
  EXPECT_EQ(error_of(post("confirm", {{"code", code_of(first)}})), "invalid code");
  ASSERT_EQ(post("confirm", {{"code", code_of(second)}}).status, 200);
  // Confirming moves the pending secret into use and empties its column, after which the two
  // secrets have swapped roles at login.
  EXPECT_EQ(column("SELECT totp_pending_secret FROM users WHERE id = $1"), "");
  EXPECT_EQ(verify(temp_token(), code_of(second)).status, 200);
  EXPECT_EQ(error_of(verify(temp_token(), code_of(first))), "invalid code");
}

TEST_F(TwoFactorTest, SetupTwiceBeforeConfirmKeepsTheLaterSecret) {
  EXPECT_EQ(error_of(post("confirm", {{"code", "123456"}})), "no pending setup");
  const std::string first = setup();
  const std::string second = setup();
  // There is room for one pending secret: the second setup overwrote the first.
  EXPECT_EQ(error_of(post("confirm", {{"code", code_of(first)}})), "invalid code");
  EXPECT_EQ(post("confirm", {{"code", code_of(second)}}).status, 200);
}

TEST_F(TwoFactorTest, DisableNeedsThePasswordAndImpersonationChangesNothing) {
  const std::string secret = setup();
  ASSERT_EQ(post("confirm", {{"code", code_of(secret)}}).status, 200);
  Identity id(pool());
  auto actor = id.user({.role = "admin"});
  ASSERT_TRUE(actor);
  const HeaderList as_impersonator = {
      {"Authorization", id.bearer(user_, {.impersonated_by = actor->id})}};
  for (const char* route : {"setup", "confirm", "disable"}) {
    // One body carries the fields of all three routes, with the right password. Without the
    // impersonation check the disable would succeed, so the 403 cannot come from a bad field.
    auto r = post(route, {{"code", "1"}, {"password", std::string(kPassword)}}, as_impersonator);
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(error_of(r), "forbidden_while_impersonating");
    EXPECT_EQ(call("POST", std::string("/api/v1/auth/2fa/") + route).status, 401) << route;
  }
  auto wrong = post("disable", {{"password", "not the password"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_of(wrong), "wrong password");
  EXPECT_EQ(post("disable", {}).status, 400);
  auto ok = post("disable", {{"password", std::string(kPassword)}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parse(ok).at("message"), "2FA erfolgreich deaktiviert.");
  // The secret is put in front of the flag, so any rest of it would show before "false". A NULL
  // secret would make the whole expression NULL and fail as well.
  EXPECT_EQ(column("SELECT totp_secret || totp_enabled::text FROM users WHERE id = $1"), "false");
  EXPECT_TRUE(parse(login("tf@example.test", kPassword)).at("data").as_object().contains("token"));
  EXPECT_EQ(error_of(post("confirm", {{"code", code_of(secret)}})), "no pending setup");
  EXPECT_EQ(post("disable", {{"password", std::string(kPassword)}}).status, 200);  // already off
  // The repeated disable succeeds and is logged again, which makes two rows. The wrong password,
  // the empty body and the impersonated call add none.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = '2fa_disabled'"), 2);
}

TEST_F(TwoFactorTest, WrongCodesLockTheAddressAndVoidTheToken) {
  const std::string secret = setup();
  ASSERT_EQ(post("confirm", {{"code", code_of(secret)}}).status, 200);
  const std::string temp = temp_token("198.51.100.1");
  const std::string wrong = code_of(secret) == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    auto r = verify(temp, wrong, "198.51.100.1");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(error_of(r), "invalid code");
  }
  // The code is right this time, so the lock must be checked before the code is compared.
  auto locked = verify(temp, code_of(secret), "198.51.100.1");
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(error_of(locked), "too_many_attempts");
  EXPECT_GT(parse(locked).at("data").at("remaining_seconds").as_int64(), 0);

  // Another address is not locked, which separates the two effects: here the answer comes from the
  // token, voided by the five wrong codes.
  auto elsewhere = verify(temp, code_of(secret), "192.0.2.77");
  EXPECT_EQ(elsewhere.status, 401);
  EXPECT_EQ(error_of(elsewhere), "invalid token");
}

// The arguments act as user, token, expiry and current time. A place is reserved before the
// compare, so requests running side by side cannot try more codes than the limit allows.
TEST(WrongCodeLimit, PlacesAreTakenBeforeTheCompareAndDropWithTheToken) {
  handlers::WrongCodeLimit limit;
  for (int i = 0; i < handlers::WrongCodeLimit::kMaxWrong; ++i)
    EXPECT_TRUE(limit.reserve(1, 100, 400, 200)) << i;
  EXPECT_FALSE(limit.reserve(1, 100, 400, 200));  // all places taken, none given back
  limit.release(1, 100);                          // one was a right code
  EXPECT_TRUE(limit.reserve(1, 100, 400, 200));
  EXPECT_TRUE(limit.reserve(1, 101, 401, 200));  // another token of the same user
  EXPECT_EQ(limit.size(), 2u);
  // The current time 402 is past the expiries 400 and 401, so this reserve drops both old entries
  // and leaves its own as the only one.
  EXPECT_TRUE(limit.reserve(2, 500, 800, 402));  // both expired by now
  EXPECT_EQ(limit.size(), 1u);
}

}  // namespace
}  // namespace zorvik::testing
