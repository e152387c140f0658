// Impersonation through the assembled routes: the tokens it issues, what
// they may reach, the logs it writes, and every refusal.
#include <gtest/gtest.h>

#include <set>

#include "crypto/base64url.h"
#include "handlers/auth/access_fixture.h"

namespace zorvik::testing {
namespace {

boost::json::object claims_of(std::string_view token) {
  const size_t a = token.find('.'), b = token.find('.', a + 1);
  auto bytes = crypto::DecodeBase64URL(token.substr(a + 1, b - a - 1));
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  return boost::json::parse(std::string(bytes->begin(), bytes->end())).as_object();
}

std::set<std::string> keys_of(const boost::json::object& o) {
  std::set<std::string> out;
  for (const auto& kv : o) out.emplace(kv.key());
  return out;
}

class ImpersonationTest : public AccessTest {};

TEST_F(ImpersonationTest, AdminActsAsCustomerAndReturns) {
  auto admin = make_user({.role = "admin"});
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
  EXPECT_EQ(keys_of(claims),
            (std::set<std::string>{"user_id", "email", "role", "impersonated_by", "original_role",
                                   "password_version", "exp", "iat"}));
  EXPECT_EQ(claims.at("password_version").as_int64(), 3);
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 7200);
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs WHERE actor_user_id = $1 AND "
                   "target_user_id = $2 AND action = 'login_as' AND ip_address <> ''",
                   {admin.id, cu.id}),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'impersonate_start' AND "
                   "resource_id = $1 AND resource_name = $2 AND details = $3",
                   {cu.id, cu.email, "actor=" + std::to_string(admin.id)}),
            1);

  // The token is the customer's: the administrators' group refuses it, and
  // it is no session that could be listed.
  const std::string imp = "Bearer " + token;
  auto who = as(imp, "GET", "/api/v1/auth/me");
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(data_of(parse(who)).at("role"), "customer");
  EXPECT_EQ(as(imp, "GET", "/api/v1/admin/audit-logs").status, 403);
  EXPECT_EQ(parse(as(imp, "GET", "/api/v1/auth/sessions")).at("data").as_array().size(), 0u);

  auto back = as(imp, "POST", "/api/v1/auth/return");
  ASSERT_EQ(back.status, 200) << back.body;
  const auto bd_body = parse(back);
  const auto& bd = data_of(bd_body);
  EXPECT_EQ(bd.at("user"),
            (boost::json::object{{"id", admin.id}, {"email", admin.email}, {"role", "admin"}}));
  const std::string ret(bd.at("token").as_string());
  const auto rc = claims_of(ret);
  EXPECT_EQ(keys_of(rc), (std::set<std::string>{"user_id", "email", "role", "exp", "iat"}));
  EXPECT_EQ(rc.at("exp").as_int64() - rc.at("iat").as_int64(), 86400);
  EXPECT_EQ(as("Bearer " + ret, "GET", "/api/v1/admin/audit-logs").status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs WHERE actor_user_id = $1 AND "
                   "target_user_id = $2 AND action = 'return'",
                   {admin.id, cu.id}),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'impersonate_end' AND "
                   "user_id = $1 AND resource_id = $1 AND details = $2",
                   {cu.id, "returned_to=" + std::to_string(admin.id)}),
            1);
  // The administrator's own login is untouched.
  EXPECT_EQ(as(me, "GET", "/api/v1/auth/me").status, 200);
}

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
  EXPECT_EQ(d.at("user").at("id").as_int64(), int64_t(own.user_id));
  EXPECT_EQ(d.at("user").at("first_name"), "Olga");

  for (uint64_t id : {foreign.id, unowned.id}) {
    auto refused = as(me, "POST", "/api/v1/reseller/impersonate/" + std::to_string(id));
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(error_of(refused), "customer does not belong to your reseller account");
    EXPECT_EQ(parse(refused).at("message"), "Zugriff verweigert");
    EXPECT_TRUE(parse(refused).at("data").is_null());
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs"), 1);
}

TEST_F(ImpersonationTest, Refusals) {
  auto admin = make_user({.role = "admin"});
  auto other_admin = make_user({.role = "admin"});
  auto gone_admin = make_user({.role = "admin"});
  auto ru = make_user({.role = "reseller"});
  auto reseller = make_reseller(ru);
  auto no_row_reseller = make_user({.role = "reseller"});
  auto cust = make_customer(make_user(), reseller.id);
  Identity id(pool());
  const std::string as_admin = login_bearer(admin);
  const std::string as_gone = login_bearer(gone_admin);
  ASSERT_TRUE(pool().exec("UPDATE users SET active = false WHERE id = $1", {gone_admin.id}));
  // A reseller's token made while the administrator impersonates it.
  const std::string nested = id.bearer(ru, {.impersonated_by = admin.id, .original_role = "admin"});
  const std::string cust_id = std::to_string(cust.id);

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
  EXPECT_EQ(scalar("SELECT count(*) FROM impersonation_logs"), 0);
}

TEST_F(ImpersonationTest, EndsWithTheTargetsPasswordVersionButNotWithItsSessions) {
  auto admin = make_user({.role = "admin"});
  auto cu = make_user();
  make_customer(cu);
  Identity id(pool());
  auto target_session = id.session(cu);
  ASSERT_TRUE(target_session);
  auto r = as(login_bearer(admin), "POST", "/api/v1/admin/impersonate/" + std::to_string(cu.id));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string imp = "Bearer " + std::string(data_of(parse(r)).at("token").as_string());

  ASSERT_TRUE(
      pool().exec("UPDATE user_sessions SET revoked_at = now() WHERE user_id = $1", {cu.id}));
  EXPECT_EQ(as(imp, "GET", "/api/v1/auth/me").status, 200);
  ASSERT_TRUE(pool().exec("UPDATE users SET password_version = password_version + 1 WHERE id = $1",
                          {cu.id}));
  auto after = as(imp, "GET", "/api/v1/auth/me");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(error_of(after), "token_invalidated");
}

}  // namespace
}  // namespace zorvik::testing
