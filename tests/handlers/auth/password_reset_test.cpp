// Password reset through the assembled routes, with the SMTP sink as the
// environment's mail server; and the template path on a handler of its own
// with a recording emitter.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "crypto/digest.h"
#include "handlers/auth/auth_handler.h"
#include "handlers/auth/login_common.h"
#include "support/api_fixture.h"
#include "support/smtp_sink.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOld = "the old long password";
constexpr std::string_view kNew = "the new long password";
// The same sentence answers known, unknown and inactive addresses, so it must not depend on
// whether a mail was sent.
constexpr std::string_view kSent = "Falls die E-Mail bekannt ist, wurde ein Reset-Link versendet.";

class PasswordResetTest : public ApiTest {
 protected:
  // The sink is a member of the fixture, so it already has its port when the configuration is
  // filled in.
  void configure(config::Config& cfg) override {
    cfg.SMTPHost = "127.0.0.1";
    cfg.SMTPPort = std::to_string(sink_.port());
  }
  // The address in X-Forwarded-For counts as the client's for the attempt limit, which lets a test
  // act as two different clients.
  HttpResponse forgot(std::string_view email, std::string_view from = "203.0.113.10") {
    return call("POST", "/api/v1/auth/forgot-password",
                boost::json::serialize(boost::json::object{{"email", email}}),
                {{"X-Forwarded-For", std::string(from)}});
  }
  HttpResponse reset(std::string_view token, std::string_view password) {
    return call("POST", "/api/v1/auth/reset-password",
                boost::json::serialize(
                    boost::json::object{{"token", token}, {"new_password", password}}));
  }
  // A mail body with plain line ends.
  static std::string text_of(const SmtpMessage& m) {
    std::string b = m.body();
    std::erase(b, '\r');
    return b;
  }
  // The token of the link in the n-th mail.
  std::string token_of_mail(size_t n) {
    // n counts from zero, so n + 1 mails have to arrive first. If they do not, a placeholder is
    // returned instead of reading past the end of the list. The line break in the pattern makes
    // sure that the token is exactly 64 hex digits long.
    EXPECT_TRUE(sink_.wait_messages(n + 1, 10s));
    auto all = sink_.messages();
    if (all.size() <= n) return "<no mail>";
    std::string token;
    EXPECT_TRUE(RE2::PartialMatch(text_of(all[n]),
                                  R"(https://panel\.example/reset-password\?token=([0-9a-f]{64})\n)",
                                  &token))
        << text_of(all[n]);
    return token;
  }

  SmtpSink sink_;
};

TEST_F(PasswordResetTest, LinkResetsOnceAndEndsOlderTokens) {
  auto u = user_with_password({.email = "r@example.test"}, kOld);
  Identity id(pool());
  // Issued before the reset, so that the test can show further down that the reset ends it.
  const std::string before = *id.login_token(u);

  auto r = forgot("r@example.test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), kSent.data());
  const std::string token = token_of_mail(0);
  const auto mail = sink_.messages().at(0);
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"r@example.test"});
  EXPECT_EQ(mail.header("Subject"), "=?UTF-8?B?UGFzc3dvcnQgenVyw7xja3NldHplbiDigJQgem9ydmlr?=");
  EXPECT_EQ(text_of(mail),
            "Hallo,\n\nbitte klicken Sie auf den folgenden Link um Ihr Passwort zurückzusetzen:\n\n"
            "https://panel.example/reset-password?token=" + token +
                "\n\nDer Link ist 1 Stunde gültig.\n\nFalls Sie keine Passwortzurücksetzung "
                "angefordert haben, ignorieren Sie diese E-Mail.\n\nIhr zorvik Team");
  // Neither the setting nor the environment names a sender here, so it is formed from the host of
  // the panel's base URL.
  EXPECT_EQ(mail.mail_from, "noreply@panel.example");
  // Only the digest is stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM password_reset_tokens WHERE token = $1",
                   {crypto::SHA256Hex(token)}),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM password_reset_tokens WHERE token = $1", {token}), 0);

  // The policy refuses first and leaves the link usable.
  auto weak = reset(token, "short");
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(error_of(weak), "password policy: minimum 12 characters required");
  // The same token as in the refused attempt: a password that breaks the policy must not use the
  // link up. The next attempt, after this success, finds it spent.
  auto done = reset(token, kNew);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(parse(done).at("message"), "Passwort erfolgreich zurückgesetzt.");
  auto again = reset(token, kNew);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "invalid or expired token");

  // The bearer was good until the reset. Its own error code shows that the change of password
  // ended it.
  auto old_token = call("GET", "/api/v1/auth/me", "", {{"Authorization", "Bearer " + before}});
  EXPECT_EQ(old_token.status, 401);
  EXPECT_EQ(error_of(old_token), "token_invalidated");
  // The logins come from another address than the reset request, whose attempt was counted against
  // 203.0.113.10.
  EXPECT_EQ(login("r@example.test", kOld, "192.0.2.1").status, 401);
  EXPECT_EQ(login("r@example.test", kNew, "192.0.2.1").status, 200);
}

// An unknown, an inactive and an active account are asked for in turn. The whole body is compared,
// so no field may give away which of them exists.
TEST_F(PasswordResetTest, EveryWellFormedAddressGetsTheSameAnswerAndCounts) {
  user_with_password({.email = "active@example.test"}, kOld);
  user_with_password({.email = "off@example.test", .active = false}, kOld);
  for (const char* email : {"nobody@example.test", "off@example.test", "active@example.test"}) {
    auto r = forgot(email);
    EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":")" + std::string(kSent) + "\"}")
        << email;
  }
  ASSERT_TRUE(sink_.wait_messages(1, 10s));
  // Three requests lead to one mail, the one to the active account.
  EXPECT_EQ(sink_.messages().size(), 1u);
  // All three count as failed attempts, including the one that sent a mail.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE success = false"), 3);

  // The malformed address is refused without being counted: three requests before it and two after
  // it make five, and the one after those is the sixth.
  auto bad = forgot("not an address");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(bad).at("message"), "Ungültige Anfrage");
  // With the guard's defaults the sixth request is refused, and so is a login.
  EXPECT_EQ(forgot("nobody@example.test").status, 200);
  EXPECT_EQ(forgot("nobody@example.test").status, 200);
  auto sixth = forgot("nobody@example.test");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(error_of(sixth), "too_many_attempts");
  // The password is right, yet the login is refused, so reset requests and logins share one limit.
  // The next line gets through with the same e-mail from another address.
  EXPECT_EQ(login("active@example.test", kOld).status, 429);
  EXPECT_EQ(forgot("nobody@example.test", "192.0.2.50").status, 200);
}

TEST_F(PasswordResetTest, ALaterRequestOrAnHourVoidsTheLink) {
  user_with_password({.email = "r@example.test"}, kOld);
  ASSERT_EQ(forgot("r@example.test").status, 200);
  const std::string first = token_of_mail(0);
  ASSERT_EQ(forgot("r@example.test").status, 200);
  const std::string second = token_of_mail(1);
  // The second request has already made the first link void, although it was neither used nor
  // expired.
  EXPECT_EQ(error_of(reset(first, kNew)), "invalid or expired token");
  // Moves the expiry into the past instead of waiting an hour; the second link has been valid up
  // to this point.
  ASSERT_TRUE(pool().exec("UPDATE password_reset_tokens SET expires_at = now() - interval '1 s'"));
  EXPECT_EQ(error_of(reset(second, kNew)), "invalid or expired token");
  // An empty token already fails when the request is checked, which shows in the different start
  // of the message.
  EXPECT_EQ(error_of(reset("", kNew)).substr(0, 4), "Key:");
  // Still zero: none of the refused resets changed the password.
  EXPECT_EQ(scalar("SELECT password_version FROM users WHERE email = 'r@example.test'"), 0);
}

TEST_F(PasswordResetTest, SenderFromTheSettingElseTheEnvironmentElseTheBaseURL) {
  user_with_password({.email = "r@example.test"}, kOld);
  // The setting is the first choice for the sender. The base URL is checked in the link test above
  // and the environment in the template test below.
  set_setting("smtp_from", "panel@example.org");
  ASSERT_EQ(forgot("r@example.test").status, 200);
  ASSERT_TRUE(sink_.wait_messages(1, 10s));
  EXPECT_EQ(sink_.messages()[0].mail_from, "panel@example.org");

  // User name, port, path and the brackets of an IPv6 address are removed. Without a scheme no
  // host is found, and the result is empty.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://panel.example.com:8443/x", "panel.example.com"},
      {"http://user@[2001:db8::1]:80", "2001:db8::1"},
      {"panel.example.com", ""},
      {"", ""}};
  for (auto [url, host] : hosts) EXPECT_EQ(services::panelHost(url), host) << url;
}

// The template mail through the emitter, and its fall-back.
class RecordingMailEmitter : public services::EventEmitter {
 public:
  void Notify(std::string_view event, std::optional<uint64_t>, std::string_view,
              const std::map<std::string, std::string>& vars) override {
    std::lock_guard lock(mu_);
    // Writes down the first variable only, which in a std::map is the one with the smallest key;
    // the map must not be empty.
    seen_.push_back(std::string(event) + " " + vars.begin()->first + "=" + vars.begin()->second);
  }
  Status NotifyDirect(std::string_view event, std::string_view language,
                      std::optional<uint64_t>, const std::map<std::string, std::string>& vars,
                      std::string_view to) override {
    std::lock_guard lock(mu_);
    // Records whether reset_link is there, as 0 or 1, and not its value, since the token in it
    // differs from run to run. The entry is made before the failure is returned, so failed
    // attempts are recorded too.
    seen_.push_back("direct " + std::string(event) + " " + std::string(language) + " " +
                    std::string(to) + " " + std::to_string(vars.count("reset_link")));
    if (fail_) return fail("template missing");
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Hands over the list and leaves it empty, so each check sees what happened since the last
    // one.
    return std::exchange(seen_, {});
  }
  bool fail_ = false;

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class PasswordResetTemplateTest : public PasswordResetTest {
 protected:
  void SetUp() override {
    PasswordResetTest::SetUp();
    handler_ = std::make_shared<handlers::AuthHandler>(
        *services_, handlers::AuthHandlerOptions{
                       .jwt_secret = std::string(kTestJwtSecret),
                       .panel_base_url = "https://panel.example",
                       .mailer = std::make_shared<const services::Mailer>(services::Mailer{
                           .Host = "127.0.0.1", .Port = std::to_string(sink_.port()),
                           .From = "env@example.net"})});
    handler_->SetEvents(emitter_);
    engine2_ = std::make_unique<http::Engine>();
    engine2_->POST("/api/v1/auth/forgot-password",
                   [h = handler_](http::Context& c) { h->ForgotPassword(c); });
    engine2_->POST("/api/v1/auth/reset-password",
                   [h = handler_](http::Context& c) { h->ResetPassword(c); });
    // The old server is gone before the new one is created; calls made after this reach the
    // handler with the emitter.
    server_.reset();
    server_ = std::make_unique<TestServer>(*engine2_);
  }
  std::shared_ptr<RecordingMailEmitter> emitter_ = std::make_shared<RecordingMailEmitter>();
  std::shared_ptr<handlers::AuthHandler> handler_;
  std::unique_ptr<http::Engine> engine2_;
};

TEST_F(PasswordResetTemplateTest, TemplateFirstPlainMailWhenItFails) {
  auto u = user_with_password({.email = "t@example.test"}, kOld);
  // The recorded entry has to contain "en", which shows that the language comes from the user's
  // row.
  ASSERT_TRUE(pool().exec("UPDATE users SET language = 'en' WHERE id = $1", {u.id}));
  ASSERT_EQ(forgot("t@example.test").status, 200);
  EXPECT_EQ(emitter_->take(), std::vector<std::string>{"direct password_reset en t@example.test 1"});
  // The template succeeded, so no plain mail may follow it.
  EXPECT_EQ(sink_.messages().size(), 0u);

  emitter_->fail_ = true;
  ASSERT_EQ(forgot("t@example.test").status, 200);
  // The template is still tried, and once only; the plain mail and the log entry below come from
  // the fall-back.
  EXPECT_EQ(emitter_->take().size(), 1u);
  const std::string token = token_of_mail(0);
  EXPECT_EQ(sink_.messages()[0].mail_from, "env@example.net");
  EXPECT_EQ(logs_.with_msg("password reset e-mail via template failed, falling back").size(), 1u);

  // The link from the fall-back mail works like any other, and a successful reset reports
  // password_changed with the id of the user.
  ASSERT_EQ(reset(token, kNew).status, 200);
  EXPECT_EQ(emitter_->take(),
            std::vector<std::string>{"password_changed user_id=" + std::to_string(u.id)});
}

}  // namespace
}  // namespace zorvik::testing
