// OpenID Connect sign-in against the stand-in provider, through the
// assembled routes: the whole road to a redeemed login link, every failure
// code, auto-creation, and the configuration routes.
#include <gtest/gtest.h>

#include <functional>

#include "handlers/auth/access_fixture.h"
#include "handlers/auth/oidc_handler.h"
#include "support/oidc_provider.h"

namespace zorvik::testing {
namespace {

// Walks the query from '?' and then from '&' to '&', comparing "key=" right after each separator,
// so that "state" cannot match the tail of a longer name. The value comes back as written, with no
// percent decoding, which is why the tests expect "openid+email+profile" and "https%3A%2F%2F...".
// A missing key and an empty value both give an empty string.
std::string query_value(std::string_view url, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  for (size_t at = url.find('?'); at != std::string_view::npos; at = url.find('&', at + 1)) {
    if (url.substr(at + 1, needle.size()) == needle) {
      const size_t start = at + 1 + needle.size();
      // For the last parameter find() gives npos; npos minus start is still larger than what is
      // left, and substr cuts it down to the end of the URL.
      return std::string(url.substr(start, url.find('&', start) - start));
    }
  }
  return {};
}

// googletest builds a new fixture for each test, so a changed issuer or the calls recorded by the
// provider do not carry over to the next one.
class OIDCTest : public AccessTest {
 protected:
  // The options have to come in here because idp_ is built before the constructor body runs. Its
  // CA file is then entered in env_, ahead of SetUp, which googletest calls after construction.
  explicit OIDCTest(StandInOIDCOptions provider = {}) : idp_(std::move(provider)) {
    env_["OIDC_CA_FILE"] = idp_.ca_file();
  }

  void SetUp() override {
    AccessTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE o_id_c_configs RESTART IDENTITY"));
    admin_ = make_user({.email = "root@example.test", .role = "admin"});
    admin_bearer_ = login_bearer(admin_);
  }

  // Returns the answer unjudged, because the tests also use it for bodies that have to be refused.
  HttpResponse put_config(boost::json::object body) {
    return as(admin_bearer_, "PUT", "/api/v1/admin/settings/oidc", boost::json::serialize(body));
  }
  // Sign-in enabled for the stand-in, with the given changes.
  void enable(boost::json::object extra = {}) {
    boost::json::object body{{"enabled", true},
                             {"issuer_url", idp_.issuer()},
                             {"client_id", "zorvik-panel"},
                             {"client_secret", "provider-secret"},
                             {"allowed_domains", "example.test"}};
    // Keys in extra replace a default of the same name or are added to it: enable({{"auto_create",
    // true}}) sends the five defaults plus auto_create.
    for (const auto& kv : extra) body[kv.key()] = kv.value();
    auto r = put_config(body);
    // A failing ASSERT leaves this helper but not the test that called it. It also needs a
    // function returning void, so the helpers with a result use EXPECT instead.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // What the two legs of a sign-in have to share: the state returns in the callback's query, the
  // nonce has to reappear in the ID token, and the cookie ties both legs to one browser.
  struct Started {
    std::string state, nonce, cookie;
  };
  Started start() {
    auto r = call("GET", "/api/v1/auth/oidc/login");
    EXPECT_EQ(r.status, 302) << r.body;
    const std::string location = r.header("Location");
    Started s{query_value(location, "state"), query_value(location, "nonce"), {}};
    const std::string set = r.header("Set-Cookie");
    // Cut at the first ';' to leave "name=value", the part a browser sends back; Path, Max-Age and
    // the other attributes stay behind.
    s.cookie = set.substr(0, set.find(';'));
    return s;
  }
  // The code and the state go into the URL without escaping, so both must already be fit for a
  // query string.
  HttpResponse callback(const Started& s, const std::string& code) {
    return call("GET", "/api/v1/auth/oidc/callback?code=" + code + "&state=" + s.state, {},
                {{"Cookie", s.cookie}});
  }
  // The whole road, with an ID token of the given claims.
  HttpResponse sign_in(IdTokenRequest token) {
    // The order matters: the login leg makes the nonce, the provider puts it into the ID token and
    // hands out a code, and the callback brings that code back with the state and cookie of the
    // same start.
    const Started s = start();
    return callback(s, idp_.authorize(s.nonce, std::move(token)));
  }
  // A redirect to the auto-login page fails the prefix check and has no sso_error, so the caller
  // then compares an empty string with the code it expects.
  static std::string sso_error(const HttpResponse& r) {
    const std::string location = r.header("Location");
    EXPECT_TRUE(location.starts_with("https://panel.example/login?sso_error=")) << location;
    return query_value(location, "sso_error");
  }

  StandInOIDCProvider idp_;
  models::User admin_;
  std::string admin_bearer_;
};

TEST_F(OIDCTest, SignInEndsInALoginLinkThatRedeemsOnce) {
  enable();
  auto status = call("GET", "/api/v1/auth/oidc/status");
  // The whole object is compared, so a further field in this answer would fail the test. enable()
  // sets no label, which makes this one the default.
  EXPECT_EQ(parse(status).at("data"),
            (boost::json::object{{"enabled", true}, {"button_label", "Single Sign-On"}}));

  auto login = call("GET", "/api/v1/auth/oidc/login");
  ASSERT_EQ(login.status, 302) << login.body;
  const std::string location = login.header("Location");
  // This prefix also pins the order of the first two parameters, client_id and then nonce; the
  // others are looked up by name.
  EXPECT_TRUE(location.starts_with(idp_.issuer() + "/authorize?client_id=zorvik-panel&nonce="))
      << location;
  EXPECT_EQ(query_value(location, "scope"), "openid+email+profile");
  EXPECT_EQ(query_value(location, "response_type"), "code");
  EXPECT_EQ(query_value(location, "redirect_uri"),
            "https%3A%2F%2Fpanel.example%2Fapi%2Fv1%2Fauth%2Foidc%2Fcallback");
  EXPECT_EQ(query_value(location, "nonce").size(), 48u);
  const std::string set = login.header("Set-Cookie");
  const std::string state = query_value(location, "state");
  // The cookie has to carry the same value as the state in the URL, since the callback compares
  // the two. SameSite=Lax still lets the browser send it when the provider redirects back with a
  // top-level GET, which Strict would prevent. Max-Age=600 gives the user ten minutes at the
  // provider.
  EXPECT_EQ(set, "zorvik_oidc_state=" + state +
                     "; Path=/api/v1/auth/oidc; Max-Age=600; HttpOnly; Secure; SameSite=Lax");

  // Put together by hand instead of through start(), because this test also checks the raw
  // Location and Set-Cookie of the login.
  const Started s{state, query_value(location, "nonce"), set.substr(0, set.find(';'))};
  auto cb = callback(s, idp_.authorize(s.nonce, {.claims = {{"email", " Root@Example.TEST "},
                                                            {"email_verified", true}}}));
  ASSERT_EQ(cb.status, 302) << cb.body;
  // Max-Age=0 deletes the cookie. A browser matches by name and path, so the path has to equal the
  // one used when the cookie was set.
  EXPECT_EQ(
      cb.header("Set-Cookie"),
      "zorvik_oidc_state=; Path=/api/v1/auth/oidc; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  const std::string target = cb.header("Location");
  ASSERT_TRUE(target.starts_with("https://panel.example/auto-login?token=")) << target;
  const std::string token = query_value(target, "token");
  EXPECT_EQ(idp_.token_auth_seen(), std::vector<std::string>{"basic"});
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'oidc_login' AND user_id = $1",
                   {admin_.id}),
            1);

  auto redeemed = call("POST", "/api/v1/auth/sso-login", R"({"token":")" + token + R"("})");
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(parse(redeemed).at("data").at("user").at("id").as_int64(), int64_t(admin_.id));
  // The first redemption used the token up, so the same request now gets 401.
  EXPECT_EQ(call("POST", "/api/v1/auth/sso-login", R"({"token":")" + token + R"("})").status, 401);
  // The cookie went with the first callback: the same address again fails.
  EXPECT_EQ(sso_error(call("GET", "/api/v1/auth/oidc/callback?code=x&state=" + s.state)),
            "sso_state");
}

// The rows run one after another against one configuration. Where a row is about the token itself,
// its address belongs to an allowed, existing administrator, so that the named defect alone can
// cause the refusal.
TEST_F(OIDCTest, EachFailureHasItsCode) {
  enable();
  // Each row is a closure, so its sign-in starts when the loop reaches it and not while the table
  // is built. The provider-error row sends neither state nor cookie and still expects sso_denied:
  // the error parameter is looked at before the state.
  const struct {
    std::string name;
    std::function<HttpResponse()> run;
    std::string code;
  } cases[] = {
      {"issuer of the token",
       [&] {
         return sign_in({.claims = {{"email", "root@example.test"}, {"iss", "https://evil"}}});
       },
       "sso_verify"},
      {"audience",
       [&] {
         return sign_in({.claims = {{"email", "root@example.test"}, {"aud", "other"}}});
       },
       "sso_verify"},
      {"expired",
       [&] {
         // A negative offset puts the expiry before the present. The next row leaves the expiry
         // out, and such a token is refused instead of being taken as unlimited.
         return sign_in({.claims = {{"email", "root@example.test"}}, .expires_in = -5});
       },
       "sso_verify"},
      {"no expiry",
       [&] {
         return sign_in({.claims = {{"email", "root@example.test"}}, .expires_in = std::nullopt});
       },
       "sso_verify"},
      {"foreign key",
       [&] {
         return sign_in({.claims = {{"email", "root@example.test"}}, .foreign_key = true});
       },
       "sso_verify"},
      {"alg none",
       [&] {
         return sign_in({.claims = {{"email", "root@example.test"}}, .alg = "none"});
       },
       "sso_verify"},
      {"HMAC under the client secret",
       [&] {
         // The token's header must not choose the kind of check: "none" in the row above and an
         // HMAC algorithm here are both refused.
         return sign_in({.claims = {{"email", "root@example.test"}}, .alg = "HS256"});
       },
       "sso_verify"},
      {"PS256 not announced",
       [&] {
         // The verifier can handle PS256, as the OIDCVerify tests show. It is refused here because
         // the accepted algorithms follow what the provider announces.
         return sign_in({.claims = {{"email", "root@example.test"}}, .alg = "PS256"});
       },
       "sso_verify"},
      {"nonce",
       [&] {
         // State and cookie are genuine and match, so the callback gets as far as the ID token,
         // whose nonce is not the one sent at login.
         const Started s = start();
         return callback(
             s, idp_.authorize("another-nonce", {.claims = {{"email", "root@example.test"}}}));
       },
       "sso_verify"},
      {"state differs from cookie",
       [&] {
         Started s = start();
         const std::string code =
             idp_.authorize(s.nonce, {.claims = {{"email", "root@example.test"}}});
         // A second start() supplies a genuine state of another sign-in. Each value is valid by
         // itself, so the refusal comes from comparing them.
         s.cookie = "zorvik_oidc_state=" + start().state;
         return callback(s, code);
       },
       "sso_state"},
      {"state not ours",
       [&] {
         Started s = start();
         // State and cookie are set to the same value and the expiry lies far ahead, so neither
         // the comparison nor the age can be the reason. What remains is the signature, made with
         // another secret.
         s.state = sign_jwt(R"({"alg":"HS256","typ":"JWT"})",
                            R"({"nonce":"abc","purpose":"oidc_state","exp":9999999999})",
                            "another secret");
         s.cookie = "zorvik_oidc_state=" + s.state;
         return callback(s, "code");
       },
       "sso_state"},
      {"provider error",
       [&] { return call("GET", "/api/v1/auth/oidc/callback?error=access_denied"); }, "sso_denied"},
      {"unknown code", [&] { return callback(start(), "nope"); }, "sso_exchange"},
      {"no email", [&] { return sign_in({}); }, "sso_no_email"},
      {"email_verified false",
       [&] {
         // An explicit false is refused even for an existing administrator, whereas a missing
         // claim passes, as the sign-in after the loop shows.
         return sign_in({.claims = {{"email", "root@example.test"}, {"email_verified", false}}});
       },
       "sso_unverified"},
      {"email_verified 1 as number",
       [&] {
         // The number 1 is not converted to true; a claim that is present has to be a JSON
         // boolean.
         return sign_in({.claims = {{"email", "root@example.test"}, {"email_verified", 1}}});
       },
       "sso_unverified"},
      {"domain not allowed",
       [&] {
         // Allowing example.test does not allow its subdomains. An unknown account gets the same
         // code, so the answer does not tell the two cases apart.
         return sign_in({.claims = {{"email", "root@sub.example.test"}}});
       },
       "sso_forbidden"},
      {"no account, auto-create off",
       [&] {
         // The domain is allowed here, but there is no such user, and enable() leaves auto_create
         // out.
         return sign_in({.claims = {{"email", "nobody@example.test"}}});
       },
       "sso_forbidden"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    // Failures also answer with a redirect, so the user lands on the login page with a code
    // instead of on a bare error response.
    ASSERT_EQ(r.status, 302) << c.name << " " << r.body;
    EXPECT_EQ(sso_error(r), c.code) << c.name;
  }
  // None of the failures may leave a login token behind. This has to be counted before the
  // successful sign-in below, which ends in a login link of its own.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_tokens"), 0);

  // An absent email_verified passes for an existing administrator.
  auto ok = sign_in({.claims = {{"email", "root@example.test"}}});
  EXPECT_TRUE(ok.header("Location").starts_with("https://panel.example/auto-login?token="))
      << ok.header("Location");

  // The discovery document now names an issuer other than the configured one, and the login leg
  // itself is refused, although the same configuration worked a moment ago. It comes last because
  // it changes the provider for whatever follows.
  idp_.announce_issuer("https://issuer.invalid");
  EXPECT_EQ(sso_error(call("GET", "/api/v1/auth/oidc/login")), "sso_unavailable");
}

// Creating an account asks for more than signing in to an existing one: a missing email_verified
// passes for a known administrator but is refused here, and so is the string "true".
TEST_F(OIDCTest, AutoCreateNeedsAVerifiedAddress) {
  enable({{"auto_create", true}});
  // This address already belongs to a user who is not an administrator. Even a verified claim must
  // neither sign that user in nor raise the role.
  auto cu = make_user({.email = "shop@example.test"});
  const struct {
    std::string email;
    boost::json::value verified;  // null: claim left out
    std::string code;             // empty: signed in
  } cases[] = {
      {"new1@example.test", nullptr, "sso_unverified"},
      {"new2@example.test", "true", "sso_unverified"},
      {"shop@example.test", true, "sso_forbidden"},  // a customer's address
      {"new3@example.test", true, ""},
  };
  for (const auto& c : cases) {
    boost::json::object claims{{"email", c.email}};
    // A null in the table leaves the key out of the claims altogether instead of sending a JSON
    // null.
    if (!c.verified.is_null()) claims["email_verified"] = c.verified;
    auto r = sign_in({.claims = claims});
    if (c.code.empty()) {
      EXPECT_TRUE(r.header("Location").starts_with("https://panel.example/auto-login?token="))
          << c.email << " " << r.header("Location");
    } else {
      EXPECT_EQ(sso_error(r), c.code) << c.email;
    }
  }
  // Three "new" addresses were tried and one row exists, so the two refusals left no account
  // behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE email LIKE 'new%'"), 1);
  // The created account is an active administrator with German as its language. The password
  // column holds a bcrypt hash, recognisable by "$2", although nobody chose a password.
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE email = 'new3@example.test' AND "
                   "role = 'admin' AND active AND language = 'de' AND password LIKE '$2%'"),
            1);
  (void)cu;
}

class OIDCPostOnlyTest : public OIDCTest {
 protected:
  // The options go through the base constructor because the provider is built there; by the time
  // SetUp runs it already exists.
  OIDCPostOnlyTest() : OIDCTest({.auth_methods = {"client_secret_post"}}) {}
};

TEST_F(OIDCPostOnlyTest, ClientSecretPostWhenThatIsAllTheProviderTakes) {
  enable();
  auto r = sign_in({.claims = {{"email", "root@example.test"}}});
  EXPECT_TRUE(r.header("Location").starts_with("https://panel.example/auto-login?token="))
      << r.header("Location");
  EXPECT_EQ(idp_.token_auth_seen(), std::vector<std::string>{"post"});
}

// The steps build on one another: defaults, refusals that save nothing, a saved configuration, the
// connection test, and switching off. Moving a block changes the stored record that the later ones
// read.
TEST_F(OIDCTest, ConfigurationRoutes) {
  auto get = [&] {
    auto r = as(admin_bearer_, "GET", "/api/v1/admin/settings/oidc");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r).at("data").as_object();
  };
  auto fresh = get();
  // No record exists at this point, so these values are defaults. client_secret_set tells whether
  // there is a secret without showing it.
  EXPECT_EQ(fresh.at("scopes"), "openid email profile");
  EXPECT_EQ(fresh.at("groups_claim"), "groups");
  EXPECT_EQ(fresh.at("redirect_uri"), "https://panel.example/api/v1/auth/oidc/callback");
  EXPECT_FALSE(fresh.at("client_secret_set").as_bool());

  const struct {
    boost::json::object body;
    std::string error;
  } refused[] = {
      {{{"enabled", true}, {"client_id", "x"}}, "incomplete"},
      {{{"enabled", true}, {"issuer_url", "http://idp.example"}, {"client_id", "x"}},
       "insecure_issuer"},
      {{{"enabled", true}, {"issuer_url", "HTTPS://idp.example"}, {"client_id", "x"}}, "no_secret"},
      {{{"enabled", true},
        {"issuer_url", "https://idp.example"},
        {"client_id", "x"},
        {"client_secret", "s"},
        {"auto_create", true},
        {"allowed_emails", "  "},
        {"required_group", " "}},
       "oidc_autocreate_unrestricted"},
      {{{"enabled", "yes"}}, "json: cannot unmarshal string into field enabled of type bool"},
  };
  for (const auto& c : refused) {
    auto r = put_config(c.body);
    EXPECT_EQ(r.status, 400) << boost::json::serialize(c.body) << " " << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // Index 3 is the auto_create row; a row inserted before it means changing this number.
  auto unrestricted = put_config(refused[3].body);
  EXPECT_EQ(parse(unrestricted).at("message"),
            "Automatisches Anlegen braucht eine Freigabeliste oder eine Pflichtgruppe");
  EXPECT_EQ(get(), fresh);  // nothing saved

  // A group alone restricts enough; the secret is stored encrypted, never shown.
  auto saved = put_config({{"enabled", true},
                           {"issuer_url", " " + idp_.issuer() + " "},
                           {"client_id", "zorvik-panel"},
                           {"client_secret", "provider-secret"},
                           {"auto_create", true},
                           {"required_group", "panel-admins"},
                           {"scopes", "email, profile"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(parse(saved).at("data"), (boost::json::object{{"enabled", true}}));
  auto stored = get();
  EXPECT_TRUE(stored.at("client_secret_set").as_bool());
  // The issuer was sent with a blank on either side and is stored without them.
  EXPECT_EQ(stored.at("issuer_url").as_string(), idp_.issuer());
  EXPECT_FALSE(stored.contains("client_secret"));
  EXPECT_EQ(scalar("SELECT count(*) FROM o_id_c_configs WHERE client_secret_enc <> '' AND "
                   "client_secret_enc <> 'provider-secret'"),
            1);
  // The count of one also shows that the refused attempts above, most of them with "enabled":
  // true, left no such entry.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'oidc_config_update' AND "
                   "details = 'enabled=true'"),
            1);
  // Scopes as written get "openid" in front at the provider.
  EXPECT_EQ(query_value(call("GET", "/api/v1/auth/oidc/login").header("Location"), "scope"),
            "openid+email+profile");

  // The request has no body: the route tests the saved configuration. A token_endpoint in the
  // answer shows that the discovery document was fetched and read.
  auto test = as(admin_bearer_, "POST", "/api/v1/admin/settings/oidc/test");
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(parse(test).at("message"), "Verbindung erfolgreich");
  EXPECT_EQ(parse(test).at("data").at("token_endpoint").as_string(), idp_.issuer() + "/token");
  idp_.announce_issuer("https://issuer.invalid");
  auto broken = as(admin_bearer_, "POST", "/api/v1/admin/settings/oidc/test");
  // A failure on the provider's side is reported as 502, whereas a configuration without an issuer
  // gives 400 further down.
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(parse(broken).at("data"), (boost::json::object{{"ok", false}}));
  EXPECT_EQ(parse(broken).at("message"), "OIDC-Discovery fehlgeschlagen");

  // Only "enabled": false empties the record but keeps the secret.
  ASSERT_EQ(put_config({{"enabled", false}}).status, 200);
  auto off = get();
  EXPECT_EQ(off.at("issuer_url"), "");
  EXPECT_EQ(off.at("scopes"), "openid email profile");
  EXPECT_TRUE(off.at("client_secret_set").as_bool());
  // A missing client_secret keeps the stored one, as the step before showed; an empty string that
  // is present deletes it.
  ASSERT_EQ(put_config({{"enabled", false}, {"client_secret", ""}}).status, 200);
  EXPECT_FALSE(get().at("client_secret_set").as_bool());
  auto no_issuer = as(admin_bearer_, "POST", "/api/v1/admin/settings/oidc/test");
  EXPECT_EQ(no_issuer.status, 400);
  EXPECT_EQ(error_of(no_issuer), "no_issuer");
  EXPECT_EQ(sso_error(call("GET", "/api/v1/auth/oidc/login")), "sso_disabled");
}

class OIDCDemoTest : public OIDCTest {
 protected:
  OIDCDemoTest() { demo_mode_ = true; }
};

TEST_F(OIDCDemoTest, DemoModeOffersNoSignIn) {
  // The record is written straight to the database with sign-in enabled, so the "false" in the
  // status can only come from demo mode.
  models::OIDCConfig cfg{.id = 1,
                         .enabled = true,
                         .issuer_url = idp_.issuer(),
                         .client_id = "zorvik-panel",
                         .scopes = "openid",
                         .groups_claim = "groups"};
  ASSERT_TRUE(db::save(pool(), cfg));
  EXPECT_FALSE(parse(call("GET", "/api/v1/auth/oidc/status")).at("data").at("enabled").as_bool());
  // In demo mode both routes answer 404 with a JSON error instead of the usual redirect to the
  // login page.
  for (std::string path : {"/api/v1/auth/oidc/login", "/api/v1/auth/oidc/callback?code=x"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(error_of(r), "not_found") << path;
  }
  // Not even the discovery document may have been requested from the provider.
  EXPECT_TRUE(idp_.calls().empty());
}

TEST(OIDCPlain, ScopesListsAndAllowList) {
  using handlers::parseScopes;
  // A blank setting gives the three defaults. Otherwise the written order stays and "openid" is
  // put in front if it is missing. The comparison is exact: "OpenID" does not count as "openid",
  // so both appear.
  EXPECT_EQ(parseScopes("  "), (std::vector<std::string>{"openid", "email", "profile"}));
  EXPECT_EQ(parseScopes("openid"), (std::vector<std::string>{"openid"}));
  EXPECT_EQ(parseScopes("email,profile openid"),
            (std::vector<std::string>{"email", "profile", "openid"}));
  EXPECT_EQ(parseScopes("OpenID"), (std::vector<std::string>{"openid", "OpenID"}));
  // Commas, blanks, tabs and line breaks all separate entries, and the empty pieces between them
  // are dropped.
  EXPECT_EQ(handlers::splitList(" a@x.test,\n b@x.test\t,, "),
            (std::vector<std::string>{"a@x.test", "b@x.test"}));
  models::OIDCConfig cfg{.allowed_domains = "@Example.test", .allowed_emails = "boss@other.test"};
  const struct {
    std::string email;
    bool allowed;
  } cases[] = {
      {"a@example.test", true},  {"A@EXAMPLE.TEST", true}, {"a@sub.example.test", false},
      {"boss@other.test", true}, {"x@other.test", false},  {"no-at-sign", false},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::emailAllowed(c.email, cfg), c.allowed) << c.email;
  // With both lists empty every address passes. In that state the configuration route accepts
  // auto_create only together with a required group.
  EXPECT_TRUE(handlers::emailAllowed("anyone@any.test", models::OIDCConfig{}));
}

}  // namespace
}  // namespace zorvik::testing
