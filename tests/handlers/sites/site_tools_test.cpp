// Error documents and protected directories through the assembled API:
// agent first, the row second, refusals before anything is sent, scopes,
// and a password that goes to the agent and nowhere else.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/sites/error_documents.h"
#include "handlers/sites/protected_dirs.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/log_capture.h"

namespace zorvik::testing {
namespace {

using models::ErrorDocument;
using models::ProtectedDir;

// Gives the two tests a shared start: one web server whose agent is agent_, a customer me_ who
// owns site_ with the Linux user web_t, and a second customer other_. A request sent as other_
// against site_ or its entries shows whether the scope holds.
class SiteToolsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The tests compare counts of the whole table with 0 and 1, so leftover rows would break them.
    // CASCADE also empties tables that refer to these two.
    ASSERT_TRUE(pool().exec("TRUNCATE error_documents, protected_dirs RESTART IDENTITY CASCADE"));
    // web_ has to be set before site_of runs, which copies web_.id into the new site's server_id.
    web_ = agent_server(agent_, "web1", "web");
    me_ = owner();
    other_ = owner();
    site_ = site_of(me_, "t.example", "web_t");
  }
  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    std::string auth;
  };
  Owner owner(bool htpasswd = true) {
    auto pkg = h_.package();
    // The permission is taken away in the stored package before the customer subscribes to it.
    // EXPECT is used because ASSERT needs a function that returns void.
    if (!htpasswd) {
      EXPECT_TRUE(db::update_id<models::Package>(
          pool(), pkg.id, {{&models::Package::perm_manage_htpasswd, false}}));
    }
    auto cust = h_.customer();
    auto sub = h_.subscription(cust, pkg);
    return {cust, sub, bearer_of(cust.user_id)};
  }
  models::Site site_of(const Owner& o, std::string domain, std::string user) {
    models::Site s{.subscription_id = o.sub.id,
                   .customer_id = o.customer.id,
                   .server_id = web_.id,
                   .linux_username = std::move(user),
                   .domain = std::move(domain),
                   .document_root = "public_html",
                   .active = true};
    // Callers use s.id as the id of the stored row, so insert has to fill it in here.
    EXPECT_TRUE(db::insert(pool(), s));
    return s;
  }
  // The path is pasted into the JSON without escaping, so callers pass text that is already
  // escaped for JSON. A backslash and a quote in the argument arrive at the handler as one quote.
  std::string doc_body(uint64_t site_id, int code, std::string path) {
    return R"({"site_id":)" + std::to_string(site_id) + R"(,"status_code":)" +
           std::to_string(code) + R"(,"document_path":")" + path + "\"}";
  }
  // A failed count gives -1, which matches neither 0 nor 1, so a database error cannot pass for an
  // empty table.
  int64_t rows_of_docs() { return db::count<ErrorDocument>(pool()).value_or(-1); }
  int64_t rows_of_dirs() { return db::count<ProtectedDir>(pool()).value_or(-1); }
  static void expect_fail(const HttpResponse& r, int status, std::string_view error,
                          std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    // The parsed answer is kept in a variable that can change, because operator[] on a Boost.JSON
    // object inserts null for a missing key.
    auto o = json_of(r);
    EXPECT_EQ(text(o["error"]), error) << r.body;
    EXPECT_EQ(text(o["message"]), message) << r.body;
  }

  StandInAgent agent_;
  // The initializer runs before SetUp, so pool() has to be callable as soon as the base class is
  // constructed.
  Hosting h_{pool()};
  models::Server web_;
  Owner me_, other_;
  models::Site site_;
};

TEST_F(SiteToolsTest, ErrorDocumentsGoAgentFirstWithinTheirScope) {
  // Strict mode covers the refusals. It is switched off further down, before the agent is given
  // its first scripted reply.
  agent_.strict();
  // Refusals before the agent hears of anything.
  struct Case {
    std::string body;
    int status;
    // An empty text means that the status alone is checked.
    std::string error;
  } refusals[] = {
      {doc_body(site_.id, 418, "/x.html"), 400, "invalid status_code"},
      {doc_body(site_.id, 404, "/../etc/passwd"), 400, "invalid document_path"},
      {doc_body(site_.id, 404, "x.html"), 400, "invalid document_path"},
      {doc_body(site_.id, 404, "/a b.html"), 400, "invalid document_path"},
      {doc_body(site_.id, 404, "/x.html\\\";include /etc"), 400, "invalid document_path"},
      {R"({"site_id":1,"status_code":0,"document_path":"/x"})", 400, ""},
  };
  // The code 418 shows that lying in the 4xx range is not enough to be accepted. The trace names
  // the body of the failing case.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto r = as(me_.auth, "POST", "/error-documents", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(text(json_of(r)["error"]), c.error);
    }
  }
  expect_fail(as(other_.auth, "POST", "/error-documents", doc_body(site_.id, 404, "/e/404.html")),
              404, "site not found", "Website nicht gefunden");
  // The same body lacks a customer_id, which the administrator has to give, so it ends with 400
  // before any site is used.
  expect_fail(admin("POST", "/error-documents", doc_body(site_.id, 404, "/e/404.html")), 400,
              "customer_id required", "Bitte einen Kunden auswählen");
  EXPECT_TRUE(calls(agent_).empty());
  agent_.strict(false);

  // The agent refuses: nothing stored.
  agent_.on("POST", "/api/v1/errordocs", {.status = 500, .body = R"({"error":"disk"})"});
  // A 500 from the agent becomes a 502 for the caller. The count of 0 shows that the row is not
  // written ahead of the agent's answer.
  auto r = as(me_.auth, "POST", "/error-documents", doc_body(site_.id, 404, "/e/404.html"));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(rows_of_docs(), 0);

  // The later reply for the same method and path has to replace the 500 above, and an empty reply
  // counts as success.
  agent_.on("POST", "/api/v1/errordocs", {});
  r = as(me_.auth, "POST", "/error-documents", doc_body(site_.id, 404, "/e/404.html"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto item = json_of(r)["data"].as_object();
  EXPECT_EQ(text(item["domain"]), "t.example");
  // A customer's own answer leaves the name empty. The administrator's list further down fills it.
  EXPECT_EQ(text(item["customer_name"]), "");
  const std::string id = std::to_string(item["id"].as_int64());
  // The comparison is on the exact text, so the order of the keys matters too. The agent is told
  // the Linux user, not the site id.
  EXPECT_EQ(calls(agent_).back().body,
            R"({"username":"web_t","status_code":404,"document_path":"/e/404.html"})");

  // Another customer's id is not found; update and toggle go agent first.
  expect_fail(as(other_.auth, "PUT", "/error-documents/" + id, R"({"document_path":"/n.html"})"),
              404, "error document not found", "Fehlerdokument nicht gefunden");
  agent_.on("PUT", "/api/v1/errordocs/toggle", {.status = 500, .body = "no"});
  EXPECT_EQ(as(me_.auth, "PUT", "/error-documents/" + id, R"({"document_path":"/n.html"})").status,
            502);
  // The old path is still stored after the 502, so the row changes after the agent has agreed and
  // not before.
  EXPECT_EQ(db::find<ErrorDocument>(pool(), std::stoull(id))->document_path, "/e/404.html");
  agent_.on("PUT", "/api/v1/errordocs/toggle", {});
  ASSERT_EQ(as(me_.auth, "PUT", "/error-documents/" + id, R"({"document_path":"/n.html"})").status,
            200);
  // The request named the path alone. The status code 404 and the active flag come from the stored
  // row, because the agent receives the whole entry.
  EXPECT_EQ(calls(agent_).back().body,
            R"({"username":"web_t","status_code":404,"document_path":"/n.html","active":true})");
  // A missing active field is read as false, so an empty object switches the document off. A body
  // with no JSON in it is refused with 400.
  ASSERT_EQ(admin("PATCH", "/error-documents/" + id, "{}").status, 200);
  EXPECT_FALSE(db::find<ErrorDocument>(pool(), std::stoull(id))->active);
  EXPECT_EQ(admin("PATCH", "/error-documents/" + id, "").status, 400);

  // Lists: the administrator's names the customer, the customer's does not.
  auto list = json_of(admin("GET", "/error-documents?search=T.EXAMPLE"))["data"].as_object();
  // The upper-case search finds the lower-case domain, and the document is listed although it was
  // switched off just before.
  ASSERT_EQ(list["total"].as_int64(), 1);
  EXPECT_NE(text(list["data"].as_array()[0].as_object()["customer_name"]), "");
  // The total is checked and not the page, so the count has to be limited to the caller's entries
  // as well.
  EXPECT_EQ(
      json_of(as(other_.auth, "GET", "/error-documents"))["data"].as_object()["total"].as_int64(),
      0);

  // Delete names the status code, and a refusal keeps the row.
  agent_.on("DELETE", "/api/v1/errordocs", {.status = 500, .body = "no"});
  EXPECT_EQ(as(me_.auth, "DELETE", "/error-documents/" + id).status, 502);
  EXPECT_EQ(rows_of_docs(), 1);
  agent_.on("DELETE", "/api/v1/errordocs", {});
  ASSERT_EQ(as(me_.auth, "DELETE", "/error-documents/" + id).status, 200);
  EXPECT_EQ(calls(agent_).back().body, R"({"username":"web_t","status_code":404})");
  EXPECT_EQ(rows_of_docs(), 0);
}

// One marker password goes into the requests that body() builds, and the test later searches the
// answers, the stored row and the log for it. It may appear in the request to the agent.
TEST_F(SiteToolsTest, ProtectedDirectoriesNeverKeepThePassword) {
  agent_.strict();
  // The text must be unusual enough that a search cannot find it by chance.
  const std::string secret = "Pl4nted-S3cret-xyz";
  // Capturing starts before the first request, so log lines written for refused requests are
  // searched as well.
  LogCapture logs;
  // The arguments are pasted in as JSON text. A "\\n" in a case below is therefore a JSON escape
  // and reaches the handler as a real line break.
  auto body = [&](std::string path, std::string realm, std::string user) {
    return R"({"site_id":)" + std::to_string(site_.id) + R"(,"path":")" + path + R"(","realm":")" +
           realm + R"(","users":[{"username":")" + user + R"(","password":")" + secret + R"("}]})";
  };
  struct Case {
    std::string body;
    // Empty for the two bodies that lack the users or a password; for these the 400 is enough.
    std::string error;
  } refusals[] = {
      {body("/admin", "Zone \\\"x\\\"", "anna"), "invalid realm"},
      {body("/admin", "line\\nbreak", "anna"), "invalid realm"},
      {body("/admin", "Zone", "an:na"), "invalid username"},
      {body("/admin", "Zone", "an\\nna"), "invalid username"},
      {body("/admin", "Zone\\u0007", "anna"), "invalid realm"},
      {body("/admin", "Zone\\t", "anna"), "invalid realm"},
      {body("/admin", "Zone", "an\\u001bna"), "invalid username"},
      {body("/admin", "Zone\\u0000", "anna"), "json: cannot unmarshal string containing U+0000 "
                                               "into field realm of type string"},
      {body("/admin", "Zone", "an\\u0000na"), "json: cannot unmarshal string containing U+0000 "
                                               "into field users.username of type string"},
      {body("/p { }\\nlocation / { root /etc; }\\n#", "Zone", "anna"), "invalid path"},
      {body("/p;", "Zone", "anna"), "invalid path"},
      {body("/a b", "Zone", "anna"), "invalid path"},
      {body("/a/{x}", "Zone", "anna"), "invalid path"},
      {body("/a\\\\b", "Zone", "anna"), "invalid path"},
      {body("/$uri", "Zone", "anna"), "invalid path"},
      {R"({"site_id":1,"path":"/a","realm":"Z"})", ""},
      {R"({"site_id":1,"path":"/a","realm":"Z","users":[{"username":"x"}]})", ""},
  };
  // The refused characters have a meaning in the files written from these values: a colon ends the
  // user name in a password file, and blanks, semicolons, braces, backslashes and "$" are nginx
  // syntax. U+0000 is caught earlier, while the JSON is bound to its fields, and so has a message
  // of its own.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto r = as(me_.auth, "POST", "/protected-dirs", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(text(json_of(r)["error"]), c.error);
    }
  }
  // This customer owns the site it names, so the 403 comes from the package's missing permission
  // and not from the scope.
  auto no_perm = owner(false);
  auto theirs = site_of(no_perm, "np.example", "web_np");
  auto r =
      as(no_perm.auth, "POST", "/protected-dirs",
         R"({"site_id":)" + std::to_string(theirs.id) + R"(,"path":"/a","realm":"Z","users":[]})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "permission_denied");
  EXPECT_TRUE(calls(agent_).empty());
  agent_.strict(false);

  agent_.on("POST", "/api/v1/htpasswd", {.status = 500, .body = R"({"error":"no"})"});
  EXPECT_EQ(as(me_.auth, "POST", "/protected-dirs", body("admin/", "Zone", "anna")).status, 502);
  EXPECT_EQ(rows_of_dirs(), 0);
  agent_.on("POST", "/api/v1/htpasswd", {});
  // The path is cleaned step by step: the outer blanks go, "." is dropped, "x" is cancelled by
  // "..", and the slashes are set right, which leaves "/admin".
  r = as(me_.auth, "POST", "/protected-dirs", body(" admin/./x/../ ", "Zone", "anna"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto item = json_of(r)["data"].as_object();
  EXPECT_EQ(text(item["path"]), "/admin");
  const std::string id = std::to_string(item["id"].as_int64());
  auto sent = boost::json::parse(calls(agent_).back().body).as_object();
  EXPECT_EQ(text(sent["path"]), "/admin");
  // The agent does need the password in plain form, so here its presence is required.
  EXPECT_EQ(boost::json::serialize(sent["users"]),
            R"([{"username":"anna","password":")" + secret + R"("}])");

  ASSERT_EQ(as(me_.auth, "PATCH", "/protected-dirs/" + id, R"({"active":false})").status, 200);
  // Toggling sends no users. The password is not stored, so it could not be sent again.
  EXPECT_EQ(
      calls(agent_).back().body,
      R"({"username":"web_t","domain":"t.example","path":"/admin","realm":"Zone","active":false})");
  EXPECT_EQ(as(other_.auth, "DELETE", "/protected-dirs/" + id).status, 404);
  // r still holds the answer of the create, because the requests since then did not assign to it.
  std::vector<std::string> answers{r.body};
  answers.push_back(admin("GET", "/protected-dirs").body);
  answers.push_back(as(me_.auth, "GET", "/protected-dirs").body);

  // The password is in no answer, no row and no log line.
  for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
  // Turning the whole row into text covers each column, including ones added to the table later.
  auto dump = pool().exec("SELECT row_to_json(p)::text FROM protected_dirs p");
  ASSERT_TRUE(dump);
  for (int i = 0; i < dump->size(); ++i)
    EXPECT_EQ(dump->get<std::string>(i, 0).find(secret), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // Deleting comes last, since a search through an empty table would pass without looking at
  // anything.
  ASSERT_EQ(admin("DELETE", "/protected-dirs/" + id).status, 200);
  EXPECT_EQ(calls(agent_).back().body, R"({"username":"web_t","path":"/admin"})");
  EXPECT_EQ(rows_of_dirs(), 0);
}

TEST(SiteToolRules, ProtectedPathsAndDocumentPaths) {
  struct P {
    std::string in, out;
  } paths[] = {{"admin", "/admin"},   {"/admin/", "/admin"}, {"a//b/./c", "/a/b/c"},
               {"../../etc", "/etc"}, {"   ", "/"},          {"/a/b/../../..", "/"}};
  // Paths are repaired here and not refused. Empty and "." segments are skipped, and ".." at the
  // top has no effect, so "/a/b/../../.." goes up three times from two segments and ends at "/".
  for (const auto& p : paths) EXPECT_EQ(handlers::normalizeProtectedPath(p.in), p.out) << p.in;
  struct D {
    std::string path;
    bool ok;
  } docs[] = {
      {"/errors/404.html", true}, {"/404.html", true}, {"/a/../b", false},  {"/..", false},
      {"/a/..", false},           {"/", false},        {"404.html", false}, {"/a\nb", false},
      {"/a..b.html", true}};
  // Document paths are judged as they stand. A ".." is refused as a whole segment, while
  // "/a..b.html" merely contains two dots in a name and passes.
  for (const auto& d : docs) EXPECT_EQ(handlers::validDocumentPath(d.path), d.ok) << d.path;
}

}  // namespace
}  // namespace zorvik::testing
