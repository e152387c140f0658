// Impersonation through the assembled routes: the tokens it issues, what
// they may reach, the logs it writes, and every refusal.
#include <gtest/gtest.h>

#include <set>

#include "crypto/base64url.h"
#include "handlers/auth/access_fixture.h"

namespace zorvik::testing {
namespace {

// Decodes the token's payload, the part between its first and second dot, and parses it as JSON.
// The signature is not checked here. A payload that does not decode marks the test as failed and
// gives an empty object, so a later at() on the result throws.
boost::json::object claims_of(std::string_view token) {
  const size_t a = token.find('.'), b = token.find('.', a + 1);
  auto bytes = crypto::DecodeBase64URL(token.substr(a + 1, b - a - 1));
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function's return
  // type does not permit.
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  return boost::json::parse(std::string(bytes->begin(), bytes->end())).as_object();
}

// Collects the claim names in a set, so that a comparison ignores their order but notices a
// missing claim as well as an additional one.
std::set<std::string> keys_of(const boost::json::object& o) {
  std::set<std::string> out;
  for (const auto& kv : o) out.emplace(kv.key());
  return out;
}

class ImpersonationTest : public AccessTest {};

// Follows one impersonation from start to return. The customer never logs in by itself here, which
// is why the session list further down must hold exactly one entry.
TEST_F(ImpersonationTest, AdminActsAsCustomerAndReturns) {
  auto admin = make_user({.role = "admin"});
  // A version other than a fresh account's makes sure that the claim checked below is read from
  // the customer's row.
  auto cu = make_user({.password_version = 3});
  make_customer(cu, std::nullopt, "Erika", "Muster");
  const std::string me = login_bearer(admin);

  auto r = as(me, "POST", "/api/v1/admin/impersonate/" + std::to_string(cu.id));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto d_body = parse(r);
  const auto& d = data_of(d_body);
  EXPECT_EQ(d.at("impersonated_by").as_int64(), int64_t(admin.id));
  EXPECT_EQ(d.at("original_role"), "admin");
  EXPECT_EQ(d.at("user"), (boost::json::object{{"id", cu.id},
                                               {"email", cu.email},
                                               {"role", "customer"},
                                               {"first_name", "Erika"},
                                               {"last_name", "Muster"}}));
  const std::string token(d.at("token").as_string());
  const auto claims = claims_of(token);
  // The two impersonation claims are what sets this token apart; the return token below must have
  // neither.
  EXPECT_EQ(keys_of(claims),
            (std::set<std::string>{"user_id", "email", "role", "impersonated_by", "original_role",
                                   "password_version", "exp", "iat", "jti"}));
  EXPECT_EQ(claims.at("password_version").as_int64(), 3);
  // Both claims are in seconds: an impersonation lasts 2 hours, while the return token below gets
  // 24.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 7200);
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs WHERE actor_user_id = $1 AND "
                   "target_user_id = $2 AND action = 'login_as' AND ip_address <> ''",
                   {admin.id, cu.id}),
            1);
  // The audit row names the customer as its resource; the administrator appears only in the
  // details text, as "actor=" and the id.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'impersonate_start' AND "
                   "resource_id = $1 AND resource_name = $2 AND details = $3",
                   {cu.id, cu.email, "actor=" + std::to_string(admin.id)}),
            1);

  // The token is the customer's: the administrators' group refuses it, and
  // its session is the customer's to see.
  const std::string imp = "Bearer " + token;
  auto who = as(imp, "GET", "/api/v1/auth/me");
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(data_of(parse(who)).at("role"), "customer");
  // 403 and not 401: the token itself is valid, but its role is the customer's.
  EXPECT_EQ(as(imp, "GET", "/api/v1/admin/audit-logs").status, 403);
  const auto sessions = parse(as(imp, "GET", "/api/v1/auth/sessions")).at("data").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  // The jti claim is the id of the session row. This link is what lets a single token be revoked
  // through its session.
  EXPECT_EQ(sessions[0].at("id"), claims.at("jti"));
  EXPECT_TRUE(sessions[0].at("current").as_bool());

  auto back = as(imp, "POST", "/api/v1/auth/return");
  ASSERT_EQ(back.status, 200) << back.body;
  const auto bd_body = parse(back);
  const auto& bd = data_of(bd_body);
  // The whole object is compared, so the administrator comes back without the name fields that the
  // customer had.
  EXPECT_EQ(bd.at("user"),
            (boost::json::object{{"id", admin.id}, {"email", admin.email}, {"role", "admin"}}));
  const std::string ret(bd.at("token").as_string());
  const auto rc = claims_of(ret);
  EXPECT_EQ(keys_of(rc), (std::set<std::string>{"user_id", "email", "role", "exp", "iat", "jti"}));
  EXPECT_EQ(rc.at("exp").as_int64() - rc.at("iat").as_int64(), 86400);
  // The same route refused the impersonation token with 403 above.
  EXPECT_EQ(as("Bearer " + ret, "GET", "/api/v1/admin/audit-logs").status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs WHERE actor_user_id = $1 AND "
                   "target_user_id = $2 AND action = 'return'",
                   {admin.id, cu.id}),
            1);
  // The return is requested with the customer's token, so the customer is both user and resource
  // of this row ($1 serves twice), and the administrator is again found in the details only.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'impersonate_end' AND "
                   "user_id = $1 AND resource_id = $1 AND details = $2",
                   {cu.id, "returned_to=" + std::to_string(admin.id)}),
            1);
  // The administrator's own login is untouched.
  EXPECT_EQ(as(me, "GET", "/api/v1/auth/me").status, 200);
}

// Each section starts a new impersonation, ends it in one way and checks the reason given with the
// 401. They share one customer, so the order counts: the password change comes last because it
// ends all of the customer's logins, and the count of returns expects a single return before it.
TEST_F(ImpersonationTest, TokensEndWithTheirReason) {
  auto admin = make_user({.role = "admin"});
  auto ru = make_user({.role = "reseller"});
  auto reseller = make_reseller(ru);
  auto cu = make_user();
  auto cust = make_customer(cu, reseller.id);
  const std::string as_admin = login_bearer(admin);
  const std::string as_reseller = login_bearer(ru);
  // Gives back the complete header value, "Bearer " included, ready to be passed to as().
  auto start = [&](const std::string& auth, const std::string& route) {
    auto r = as(auth, "POST", route);
    EXPECT_EQ(r.status, 200) << r.body;
    return "Bearer " + std::string(data_of(parse(r)).at("token").as_string());
  };
  // The two routes take different ids for the same person: the administrator's takes the id of the
  // user, the reseller's that of the customer row.
  const std::string admin_route = "/api/v1/admin/impersonate/" + std::to_string(cu.id);
  const std::string reseller_route = "/api/v1/reseller/impersonate/" + std::to_string(cust.id);
  auto refused = [&](const std::string& auth, std::string_view error) {
    auto r = as(auth, "GET", "/api/v1/auth/me");
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(error_of(r), error);
  };

  // Logging out of an impersonation ends its token.
  std::string imp = start(as_admin, admin_route);
  ASSERT_EQ(as(imp, "POST", "/api/v1/auth/logout").status, 200);
  refused(imp, "token_invalidated");

  // The target's revoking of sessions ends it as well.
  imp = start(as_admin, admin_route);
  // "Bearer " is 7 characters long; claims_of needs the bare token after it.
  const std::string sid(claims_of(imp.substr(7)).at("jti").as_string());
  // The customer revokes from a login of its own, as its session list would allow for any other
  // session.
  ASSERT_EQ(as(login_bearer(cu), "DELETE", "/api/v1/auth/sessions/" + sid).status, 200);
  refused(imp, "token_invalidated");

  // A return works once; the return token is a session of its own.
  imp = start(as_admin, admin_route);
  auto back = as(imp, "POST", "/api/v1/auth/return");
  ASSERT_EQ(back.status, 200) << back.body;
  const std::string ret = "Bearer " + std::string(data_of(parse(back)).at("token").as_string());
  auto again = as(imp, "POST", "/api/v1/auth/return");
  EXPECT_EQ(again.status, 401) << again.body;
  EXPECT_EQ(error_of(again), "token_invalidated");
  // The refused second attempt must not leave a log row.
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs WHERE action = 'return'"), 1);
  EXPECT_EQ(as(ret, "GET", "/api/v1/admin/audit-logs").status, 200);
  ASSERT_EQ(as(ret, "POST", "/api/v1/auth/logout").status, 200);
  refused(ret, "token_invalidated");
  // An impersonation token without a session (made before they had one)
  // cannot return at all.
  Identity id(pool());
  auto stateless = as(id.bearer(cu, {.impersonated_by = admin.id, .original_role = "admin"}),
                      "POST", "/api/v1/auth/return");
  // The answer differs from that to a plain administrator's login, which gets 400 "not
  // impersonating": this token does carry the claims, but there is no session that a return could
  // use up.
  EXPECT_EQ(stateless.status, 401) << stateless.body;
  EXPECT_EQ(error_of(stateless), "token_invalidated");

  // A reseller deactivated after starting: the token ends with it.
  imp = start(as_reseller, reseller_route);
  EXPECT_EQ(as(imp, "GET", "/api/v1/auth/me").status, 200);
  // Only the reseller's row changes; the customer stays active. The account behind the
  // impersonation is therefore checked on each of these requests, not just at the start.
  ASSERT_TRUE(pool().exec("UPDATE users SET active = false WHERE id = $1", {ru.id}));
  refused(imp, "account_inactive");
  // The same token works again afterwards, so the refusal came from the flag and the session was
  // not revoked.
  ASSERT_TRUE(pool().exec("UPDATE users SET active = true WHERE id = $1", {ru.id}));
  EXPECT_EQ(as(imp, "GET", "/api/v1/auth/me").status, 200);

  // A password set by the administrator ends every login of the customer,
  // impersonations included; the administrator's own stays.
  const std::string own = login_bearer(cu);
  imp = start(as_admin, admin_route);
  auto set = as(as_admin, "POST", "/api/v1/admin/customers/" + std::to_string(cust.id) +
                                      "/set-password",
                R"({"password":"A new and long password 1!"})");
  ASSERT_EQ(set.status, 200) << set.body;
  refused(own, "token_invalidated");
  refused(imp, "token_invalidated");
  // Covers all sessions the customer got in this test, including those of the earlier sections.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE user_id = $1 AND revoked_at IS NULL",
                   {cu.id}),
            0);
  EXPECT_EQ(as(as_admin, "GET", "/api/v1/auth/me").status, 200);
}

// Ownership is decided by the customer's reseller: the caller's own customer is accepted, and one
// of another reseller or of none is refused.
TEST_F(ImpersonationTest, ResellerActsAsOwnCustomerOnly) {
  auto ru = make_user({.role = "reseller"});
  auto reseller = make_reseller(ru);
  auto other_ru = make_user({.role = "reseller"});
  auto other = make_reseller(other_ru);
  auto own = make_customer(make_user(), reseller.id, "Olga", "Own");
  auto foreign = make_customer(make_user(), other.id);
  auto unowned = make_customer(make_user());
  const std::string me = login_bearer(ru);

  auto r = as(me, "POST", "/api/v1/reseller/impersonate/" + std::to_string(own.id));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto d_body = parse(r);
  const auto& d = data_of(d_body);
  EXPECT_EQ(d.at("original_role"), "reseller");
  // The path held the id of the customer row, while the answer names the login behind it.
  EXPECT_EQ(d.at("user").at("id").as_int64(), int64_t(own.user_id));
  EXPECT_EQ(d.at("user").at("first_name"), "Olga");

  // A customer without a reseller must be refused like a foreign one; a missing owner does not
  // count as a match.
  for (uint64_t id : {foreign.id, unowned.id}) {
    auto refused = as(me, "POST", "/api/v1/reseller/impersonate/" + std::to_string(id));
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(error_of(refused), "customer does not belong to your reseller account");
    // The reason is in the error field, while message holds only a general German text for "access
    // denied".
    EXPECT_EQ(parse(refused).at("message"), "Zugriff verweigert");
    EXPECT_TRUE(parse(refused).at("data").is_null());
  }
  // The one row belongs to the accepted start; the two refusals wrote none.
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs"), 1);
}

// Runs each refusal through the routes and checks status and reason together, since several cases
// share a status.
TEST_F(ImpersonationTest, Refusals) {
  auto admin = make_user({.role = "admin"});
  auto other_admin = make_user({.role = "admin"});
  auto gone_admin = make_user({.role = "admin"});
  auto ru = make_user({.role = "reseller"});
  auto reseller = make_reseller(ru);
  // Has the role but no reseller row: the role opens the route, and the lookup of the reseller
  // then fails.
  auto no_row_reseller = make_user({.role = "reseller"});
  auto cust = make_customer(make_user(), reseller.id);
  Identity id(pool());
  const std::string as_admin = login_bearer(admin);
  // Logged in while still active, so that the token was good when it was issued.
  const std::string as_gone = login_bearer(gone_admin);
  ASSERT_TRUE(pool().exec("UPDATE users SET active = false WHERE id = $1", {gone_admin.id}));
  // A reseller's token made while the administrator impersonates it.
  const std::string nested = id.bearer(ru, {.impersonated_by = admin.id, .original_role = "admin"});
  const std::string cust_id = std::to_string(cust.id);

  // Paths are relative to /api/v1. An id that is not a number gives 400, and a number without a
  // row gives 404.
  const struct {
    std::string auth, path;
    int status;
    std::string error;
  } cases[] = {
      {as_admin, "/admin/impersonate/" + std::to_string(other_admin.id), 403,
       "cannot impersonate another admin"},
      {as_admin, "/admin/impersonate/999999", 404, "user not found"},
      {as_admin, "/admin/impersonate/abc", 400, "invalid user_id"},
      // Deactivated after login: the middleware refuses the token first.
      {as_gone, "/admin/impersonate/" + std::to_string(ru.id), 401, "account_inactive"},
      {nested, "/reseller/impersonate/" + cust_id, 403, "nested_impersonation"},
      {login_bearer(no_row_reseller), "/reseller/impersonate/" + cust_id, 403,
       "reseller not found"},
      {login_bearer(ru), "/reseller/impersonate/999999", 404, "customer not found"},
      {login_bearer(ru), "/reseller/impersonate/x", 400, "invalid customer_id"},
      {as_admin, "/auth/return", 400, "not impersonating"},
  };
  for (const auto& c : cases) {
    auto r = as(c.auth, "POST", "/api/v1" + c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.path;
  }
  // A log row is written for a successful start only, so the table is still empty after all cases.
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs"), 0);
}

// Separates two ways of ending a login: revoking one session touches that session's token only,
// while a new password version also ends tokens whose session was not revoked.
TEST_F(ImpersonationTest, EndsWithTheTargetsPasswordVersionButNotWithItsOtherSessions) {
  auto admin = make_user({.role = "admin"});
  auto cu = make_user();
  make_customer(cu);
  Identity id(pool());
  // Stands for a login of the customer that exists before the impersonation starts.
  auto target_session = id.session(cu);
  ASSERT_TRUE(target_session);
  auto r = as(login_bearer(admin), "POST", "/api/v1/admin/impersonate/" + std::to_string(cu.id));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string imp = "Bearer " + std::string(data_of(parse(r)).at("token").as_string());

  // The impersonation is a session of the target's: revoking the other
  // sessions leaves it, revoking all of them ends it.
  ASSERT_TRUE(pool().exec("UPDATE user_sessions SET revoked_at = now() WHERE id = $1",
                          {target_session->id}));
  EXPECT_EQ(as(imp, "GET", "/api/v1/auth/me").status, 200);
  // This statement revokes no session. The token was issued under the old version, and that alone
  // makes the next request fail.
  ASSERT_TRUE(pool().exec("UPDATE users SET password_version = password_version + 1 WHERE id = $1",
                          {cu.id}));
  auto after = as(imp, "GET", "/api/v1/auth/me");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(error_of(after), "token_invalidated");
}

}  // namespace
}  // namespace zorvik::testing
