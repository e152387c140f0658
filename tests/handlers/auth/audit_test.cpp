// The audit log: rows written by LogAction and the administrators' list
// with its filters, order and paging.
#include <gtest/gtest.h>

#include "handlers/common/audit.h"
#include "support/api_fixture.h"
#include "http/context.h"

namespace zorvik::testing {
namespace {

// Rows get in either by row(), which writes SQL with a chosen time, or by the code under test.
// They are mostly read back through the administrators' route with the credentials that SetUp()
// stores in auth_.
class AuditTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    Identity id(pool());
    auto admin = id.user({.role = "admin"});
    ASSERT_TRUE(admin);
    admin_ = *admin;
    auto t = id.login_token(admin_);
    ASSERT_TRUE(t);
    auth_ = {{"Authorization", "Bearer " + *t}};
  }

  // A row at the given time (RFC 3339).
  void row(std::string_view action, std::string_view type, std::string_view name,
           std::string_view at, std::optional<uint64_t> user = std::nullopt,
           std::string_view email = "") {
    // An absent user is stored as NULL, not as 0. The resource name serves as the row's label in
    // the expected lists.
    auto r = pool().exec(
        "INSERT INTO audit_logs (user_id, user_email, user_role, action, resource_type, "
        "resource_id, resource_name, details, ip_address, created_at) "
        "VALUES ($1, $2, '', $3, $4, 0, $5, '', '192.0.2.1', $6::timestamptz)",
        {user ? db::Param(*user) : db::Param(std::nullopt), email, action, type, name, at});
    ASSERT_TRUE(r) << r.error().message();
  }

  boost::json::object list(std::string query) {
    // The query brings its own "?" and is appended as it stands, so special characters must
    // already be percent-encoded.
    auto r = call("GET", "/api/v1/admin/audit-logs" + query, "", auth_);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  std::vector<std::string> names(std::string query) {
    std::vector<std::string> out;
    auto page = list(std::move(query));
    // The marker keeps an answer without "data" from passing as an empty result.
    if (!page.contains("data")) return {"<no data>"};
    for (auto& item : page.at("data").as_array())
      out.emplace_back(item.at("resource_name").as_string());
    return out;
  }

  // Boost.JSON objects keep insertion order, so comparing this list also checks the order of the
  // fields in the answer.
  static std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> out;
    for (auto& kv : o) out.emplace_back(kv.key());
    return out;
  }

  models::User admin_;
  HeaderList auth_;
};

TEST_F(AuditTest, LoginAndLogoutRowsThroughTheRoutes) {
  auto hash = crypto::HashPassword("audit password", 4);
  ASSERT_TRUE(hash);
  Identity id(pool());
  auto res = id.user({.email = "res@example.test", .role = "reseller", .password_hash = *hash});
  ASSERT_TRUE(res);
  // Login and logout come from different addresses, so each row's ip_address shows which request
  // wrote it.
  auto r = login("res@example.test", "audit password", "198.51.100.20");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token(parse(r).at("data").at("token").as_string());
  ASSERT_EQ(call("POST", "/api/v1/auth/logout", "", {{"Authorization", "Bearer " + token},
                                                     {"X-Forwarded-For", "198.51.100.21"}})
                .status,
            200);

  auto page = list("?action=login");
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"data", "total", "page", "per_page",
                                                      "total_pages"}));
  // The administrator's token was made by Identity and not through the login route, so the
  // reseller's login is the only one logged.
  ASSERT_EQ(page.at("total").as_int64(), 1);
  const auto& login_row = page.at("data").as_array().at(0).as_object();
  EXPECT_EQ(login_row.at("user_id").as_int64(), int64_t(res->id));
  EXPECT_EQ(login_row.at("user_email"), "res@example.test");
  EXPECT_EQ(login_row.at("user_role"), "reseller");
  EXPECT_EQ(login_row.at("resource_type"), "user");
  EXPECT_EQ(login_row.at("resource_id").as_int64(), int64_t(res->id));
  EXPECT_EQ(login_row.at("resource_name"), "res@example.test");
  EXPECT_EQ(login_row.at("details"), "");
  EXPECT_EQ(login_row.at("ip_address"), "198.51.100.20");

  // auto copies the array out of the temporary object that list() returns. A reference would
  // outlive it.
  auto out = list("?action=logout").at("data").as_array();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("user_id").as_int64(), int64_t(res->id));
  // Unlike the login row, the logout row carries only the user's id, the same outcome as the "id
  // only" case of the LogAction test.
  EXPECT_EQ(out[0].at("user_email"), "");
  EXPECT_EQ(out[0].at("user_role"), "");
  EXPECT_EQ(out[0].at("ip_address"), "198.51.100.21");

  // Only administrators read the list.
  auto again = login("res@example.test", "audit password", "198.51.100.22");
  const std::string fresh(parse(again).at("data").at("token").as_string());
  auto denied = call("GET", "/api/v1/admin/audit-logs", "", {{"Authorization", "Bearer " + fresh}});
  // The first token was logged out, so a fresh one is used: the refusal must come from the role
  // and not from an ended session.
  EXPECT_EQ(denied.status, 403);
}

TEST_F(AuditTest, FiltersAndDates) {
  // The times probe the edges of a day: b lies a tenth of a second before midnight and c exactly
  // on it. With to=2026-03-02, b is therefore in and c is out.
  row("create", "site", "a", "2026-03-01T10:00:00Z", admin_.id, "x@example.test");
  row("delete", "site", "b", "2026-03-02T23:59:59.9Z");
  row("create", "domain", "c", "2026-03-03T00:00:00Z", admin_.id);
  row("login", "user", "d%e", "2026-03-04T12:00:00Z");
  row("approve", "site", "e", "2026-03-05T08:00:00Z");
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const std::vector<std::string> all = {"a", "b", "c", "d%e", "e"};
  const std::string uid = std::to_string(admin_.id);
  // An unusable user_id or date drops the filter and returns all rows, while an unknown action
  // simply matches none. Search ignores case and looks at several columns: "SITE" matches the
  // resource type, "x@example" the email. An unknown sort falls back to the time order but still
  // honours order=desc, and only the lower-case "desc" counts.
  const Case cases[] = {
      {"", all},
      {"?action=create", {"a", "c"}},
      {"?action=creat", {}},
      {"?resource_type=site", {"a", "b", "e"}},
      {"?user_id=" + uid, {"a", "c"}},
      {"?user_id=abc", all},
      {"?user_id=-1", all},
      {"?from=2026-03-02", {"b", "c", "d%e", "e"}},
      {"?to=2026-03-02", {"a", "b"}},  // the whole day, up to midnight
      {"?from=2026-03-02T12:00:00Z&to=2026-03-02T12:00:00Z", {"b", "c"}},  // plus 24 hours
      {"?from=yesterday", all},
      {"?from=2026-02-30", all},
      {"?search=SITE", {"a", "b", "e"}},
      {"?search=x@example", {"a"}},
      // % and _ are wildcards: "d%" finds every row with a "d" somewhere.
      {"?search=d%25", {"b", "c", "d%e"}},
      {"?search=%25", all},
      {"?order=desc", {"e", "d%e", "c", "b", "a"}},
      {"?order=DESC", all},
      {"?sort=action&resource_type=site", {"e", "a", "b"}},
      {"?sort=action&resource_type=site&order=desc", {"b", "a", "e"}},
      {"?sort=ip_address;DROP&order=desc", {"e", "d%e", "c", "b", "a"}},
      {"?action=create&resource_type=domain", {"c"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.query);
    EXPECT_EQ(names(cs.query), cs.names);
  }
}

TEST_F(AuditTest, Paging) {
  // Writes p100 to p125 at seconds 10 to 35, one row more than the default page holds. Starting at
  // 10 keeps the seconds two digits wide.
  for (int i = 0; i < 26; ++i)
    row("update", "package", "p" + std::to_string(100 + i),
        "2026-01-01T00:00:" + std::to_string(10 + i) + "Z");
  auto p1 = list("");
  EXPECT_EQ(p1.at("total").as_int64(), 26);
  EXPECT_EQ(p1.at("page").as_int64(), 1);
  EXPECT_EQ(p1.at("per_page").as_int64(), 25);
  // 26 rows at 25 a page are rounded up to 2 pages.
  EXPECT_EQ(p1.at("total_pages").as_int64(), 2);
  EXPECT_EQ(p1.at("data").as_array().size(), 25u);
  auto p2 = list("?page=2");
  ASSERT_EQ(p2.at("data").as_array().size(), 1u);
  EXPECT_EQ(p2.at("data").as_array()[0].at("resource_name"), "p125");
  // A page past the end is no error: the data is empty and the total still counts all rows.
  auto p3 = list("?page=3");
  EXPECT_TRUE(p3.at("data").as_array().empty());
  EXPECT_EQ(p3.at("total").as_int64(), 26);
  auto big = list("?per_page=500");
  // The requested 500 is cut to 200, which still holds all 26 rows.
  EXPECT_EQ(big.at("per_page").as_int64(), 200);
  EXPECT_EQ(big.at("data").as_array().size(), 26u);
  auto none = list("?action=nothing");
  EXPECT_EQ(none.at("total").as_int64(), 0);
  // No match means zero pages, not one, and "data" is an empty array rather than null.
  EXPECT_EQ(none.at("total_pages").as_int64(), 0);
  EXPECT_TRUE(none.at("data").is_array());
}

TEST_F(AuditTest, LogActionTakesTheUserFromTheContext) {
  struct Case {
    const char* name;
    std::function<void(http::Context&)> fill;
    bool has_user;
    std::string email, role;
  };
  // The id counts only as a nonzero uint64_t. The literal 7 is an int, so that case logs no user,
  // just as a missing or zero id does.
  const Case cases[] = {
      {"nothing", [](http::Context&) {}, false, "", ""},
      {"zero id", [](http::Context& c) { c.set("user_id", uint64_t(0)); }, false, "", ""},
      {"id of another type", [](http::Context& c) { c.set("user_id", 7); }, false, "", ""},
      {"id only", [this](http::Context& c) { c.set("user_id", admin_.id); }, true, "", ""},
      {"login",
       [this](http::Context& c) {
         c.set("user_id", admin_.id);
         c.set("user_email", std::string("e@example.test"));
         c.set("user_role", std::string("admin"));
       },
       true, "e@example.test", "admin"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Clears the previous case's row, so that exactly one row is expected below.
    ASSERT_TRUE(pool().exec("DELETE FROM audit_logs"));
    http::Engine engine;
    // The engine has this one route and no login step, so the user data in the context is just
    // what fill() put there.
    engine.POST("/x", [&](http::Context& c) {
      cs.fill(c);
      handlers::LogAction(pool(), c, "act", "thing", 42, "label", "k=v");
      c.string(200, "ok");
    });
    TestServer server(engine);
    ASSERT_TRUE(http_request(server.port(), {.method = "POST", .target = "/x"}));
    auto r = pool().exec(
        "SELECT user_id IS NOT NULL, user_email, user_role, action, resource_type, resource_id, "
        "resource_name, details, ip_address FROM audit_logs");
    ASSERT_TRUE(r && r->size() == 1);
    EXPECT_EQ(r->get<bool>(0, 0), cs.has_user);
    EXPECT_EQ(r->text(0, 1), cs.email);
    EXPECT_EQ(r->text(0, 2), cs.role);
    EXPECT_EQ(r->text(0, 3), "act");
    EXPECT_EQ(r->text(0, 4), "thing");
    EXPECT_EQ(r->get<int64_t>(0, 5), 42);
    EXPECT_EQ(r->text(0, 6), "label");
    EXPECT_EQ(r->text(0, 7), "k=v");
    // The request arrives over loopback and sets no forwarding header, so the peer's own address
    // is recorded.
    EXPECT_EQ(r->text(0, 8), "127.0.0.1");
  }
}

TEST_F(AuditTest, DeletedUserLeavesRowsWithoutUser) {
  Identity id(pool());
  auto gone = id.user({.role = "customer"});
  ASSERT_TRUE(gone);
  row("create", "site", "kept", "2026-03-01T10:00:00Z", gone->id);
  // The delete must succeed although an audit row still refers to the user. The row survives with
  // its user_id set to NULL.
  ASSERT_TRUE(pool().exec("DELETE FROM users WHERE id = $1", {gone->id}));
  auto data = list("").at("data").as_array();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_TRUE(data[0].at("user_id").is_null());
}

}  // namespace
}  // namespace zorvik::testing
