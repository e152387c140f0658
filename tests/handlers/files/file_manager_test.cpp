// The file manager and Composer runs through the assembled API against a
// stand-in agent: every route with the site's Linux user, who may open a
// site, paths that climb, the streamed download and the multi-file upload,
// the answers of failed agent calls; the path rules on their own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/files/file_manager_handler.h"
#include "models/customers.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/eventually.h"
#include "support/hosting.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zorvik::testing {
namespace {

// The Linux user of the owner's site. Several expectations spell it out again in literal queries,
// agent paths and the domain web_5_ab12.example, so a new value here must be carried into those
// strings too.
constexpr std::string_view kUser = "web_5_ab12";
// Shared by the parts, the closing delimiter and the Content-Type header; a form whose header
// names another boundary would not parse. No file content used in the tests may contain it behind
// two dashes.
constexpr std::string_view kBoundary = "fmB0undary";

// Renders one file part of the form and leaves the form open, so parts can be joined and closed
// with form_end(). The last CRLF belongs to the next delimiter, not to the content. The filename
// goes in unescaped: a caller that wants a backslash or a quote in it must write the escaped form.
std::string file_part(std::string_view filename, std::string_view content) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         std::string(content) + "\r\n";
}
// The closing delimiter. A body without it is a form that was cut off, which UploadRefusals uses
// on purpose.
std::string form_end() { return "--" + std::string(kBoundary) + "--\r\n"; }

class FileManagerTest : public FleetTest {
 protected:
  // The order matters: the base sets up first, and web_ and reseller_ must be filled before
  // owner() runs, because the site is placed on web_.id and the customer is tied to reseller_.id.
  void SetUp() override {
    FleetTest::SetUp();
    web_ = agent_server(agent_, "web1", "web");
    reseller_ = h_.reseller();
    owner_ = owner(reseller_.id, {.perm_access_filemanager = true, .perm_composer = true}, kUser);
  }

  // A customer with the rows its access depends on, and the Authorization value to call the API as
  // that customer.
  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    models::Site site;
    std::string auth;
  };
  // Builds the chain package, customer, subscription, site, in that order since each row refers to
  // the one before. Without a reseller the customer belongs to nobody, and a status other than
  // active gives a site whose subscription does not count. The user also makes the domain:
  // web_9_zz99 gets web_9_zz99.example.
  Owner owner(std::optional<uint64_t> reseller, models::Package wanted, std::string_view user,
              std::string_view status = "active") {
    auto pkg = h_.package(wanted);
    auto cust = h_.customer(reseller);
    auto sub = h_.subscription(cust, pkg, status);
    auto site = h_.site(sub, web_.id, std::string(user) + ".example", std::string(user));
    return {cust, sub, site, bearer_of(cust.user_id)};
  }
  std::string reseller_auth(const models::Reseller& r) { return bearer_of(r.user_id); }

  // A file-manager route of the site: rest is "/list?path=x" and the like.
  HttpResponse fm(const std::string& auth, std::string method, uint64_t site, std::string rest,
                  std::string body = {}, std::string content_type = "application/json") {
    // The content type goes out only with a body, so the cases with an empty body, such as a bare
    // /fix-permissions, also arrive without that header.
    HeaderList headers{{"Authorization", auth}};
    if (!body.empty()) headers.emplace_back("Content-Type", content_type);
    // The rest is glued on as it stands and must already be percent-encoded. A delete has no
    // further path segment, so its rest starts directly with "?path=".
    auto r = http_request(port(), {.method = std::move(method),
                                   .target = "/api/v1/filemanager/sites/" + std::to_string(site) +
                                             rest,
                                   .headers = std::move(headers),
                                   .body = std::move(body)});
    // A request that fails in transport marks the test as failed and yields an empty response, so
    // the caller's own checks fail as well instead of reading a missing value.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  // Posts the body with the boundary header that file_part() and form_end() rely on. The query is
  // either empty or starts with a question mark.
  HttpResponse upload(const std::string& auth, uint64_t site, std::string query, std::string body) {
    return fm(auth, "POST", site, "/upload" + query, std::move(body),
              "multipart/form-data; boundary=" + std::string(kBoundary));
  }

  // The agent's file-manager and Composer calls.
  std::vector<AgentCall> seen() const {
    // Returns copies in the order of arrival, gathered since the test began. Tests therefore take
    // the size before a request and compare it afterwards; calls to other agent paths are filtered
    // out and cannot disturb that count.
    std::vector<AgentCall> out;
    for (auto& c : calls(agent_))
      if (c.path.starts_with("/api/v1/filemanager") || c.path.find("/composer/") != std::string::npos)
        out.push_back(c);
    return out;
  }
  // The username an agent call names, in its query or its JSON body.
  static std::string user_of(const AgentCall& c) {
    // The query is searched first, then the body. The value is cut after the nine characters of
    // "username=" and not percent-decoded, which is enough for names made of letters, digits and
    // underscores.
    for (auto kv : std::views::split(std::string_view(c.query), '&')) {
      std::string_view p(kv.begin(), kv.end());
      if (p.starts_with("username=")) return std::string(p.substr(9));
    }
    // Parsing with an error code matters here: a GET has no JSON body, and the throwing form would
    // end the test with an exception instead of a readable mismatch.
    boost::system::error_code ec;
    auto v = boost::json::parse(c.body, ec);
    if (!ec && v.is_object() && v.as_object().contains("username"))
      return text(v.at("username"));
    // Differs from every real user name, so a call that names no user fails the comparison and
    // shows why.
    return "<none>";
  }
  // Keeps the order in which the keys stand in the object, so comparing the result with a list
  // also pins the order of the answer's fields.
  static std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }

  StandInAgent agent_;
  // Built together with the fixture, before SetUp() runs, so the base class must already offer its
  // pool at construction.
  Hosting h_{pool()};
  models::Server web_;
  models::Reseller reseller_;
  Owner owner_;
};

// --- the routes ---------------------------------------------------------------------

TEST_F(FileManagerTest, EveryRouteReachesTheAgentWithTheSitesUser) {
  agent_.on("GET", "/api/v1/filemanager/list",
            {.body = R"({"data":[{"name":"index.php","path":"/index.php","type":"file","size":12,)"
                     R"("permissions":"-rw-r--r--","mode":420,"modified_at":"2026-12-01T10:00:00Z",)"
                     R"("is_text":true}]})"});
  agent_.on("GET", "/api/v1/filemanager/read", {.body = R"({"data":{"content":"<?php echo 1;"}})"});
  agent_.on("GET", "/api/v1/filemanager/disk", {.body = R"({"data":{"bytes":4096}})"});
  agent_.on("POST", "/api/v1/filemanager/bulk-delete", {.body = R"({"data":{"deleted":2}})"});
  agent_.on("POST", "/api/v1/filemanager/fix-permissions", {.body = R"({"data":{"fixed":7}})"});
  // One row for each plain JSON route; download and upload have tests of their own. Note the
  // differences between rows: mkdir answers 201, and a fix-permissions without a body still sends
  // the agent an empty path.
  const struct {
    std::string method, rest, body;
    std::string agent;  // "METHOD path" the agent sees
    std::string agent_body;  // its JSON body without the username, or "" for none
    int status;
    std::string message;
    std::string data;  // the answer's data as JSON
  } cases[] = {
      {"GET", "/list?path=/public_html", "", "GET /api/v1/filemanager/list", "", 200, "OK",
       R"([{"name":"index.php","path":"/index.php","type":"file","size":12,"permissions":"-rw-r--r--","mode":420,"modified_at":"2026-12-01T10:00:00Z","is_text":true}])"},
      {"GET", "/read?path=/public_html/index.php", "", "GET /api/v1/filemanager/read", "", 200,
       "OK", R"({"content":"<?php echo 1;"})"},
      {"POST", "/write", R"({"path":"/a.txt","content":""})", "POST /api/v1/filemanager/write",
       R"({"path":"/a.txt","content":""})", 200, "OK", "null"},
      {"POST", "/mkdir", R"({"path":"/new"})", "POST /api/v1/filemanager/mkdir",
       R"({"path":"/new"})", 201, "Created", "null"},
      {"POST", "/rename", R"({"from":"/a","to":"/b"})", "POST /api/v1/filemanager/rename",
       R"({"from":"/a","to":"/b"})", 200, "OK", "null"},
      {"DELETE", "?path=/old.txt", "", "DELETE /api/v1/filemanager", "", 200, "OK", "null"},
      {"POST", "/chmod", R"({"path":"/a","mode":420})", "POST /api/v1/filemanager/chmod",
       R"({"path":"/a","mode":420})", 200, "OK", "null"},
      {"GET", "/disk", "", "GET /api/v1/filemanager/disk", "", 200, "OK", R"({"bytes":4096})"},
      {"POST", "/bulk-delete", R"({"paths":["/a","/b"]})", "POST /api/v1/filemanager/bulk-delete",
       R"({"paths":["/a","/b"]})", 200, "OK", R"({"deleted":2})"},
      {"POST", "/copy", R"({"from":"/a","to":"/c"})", "POST /api/v1/filemanager/copy",
       R"({"from":"/a","to":"/c"})", 200, "Kopiert", "null"},
      {"POST", "/move", R"({"from":"/a","to":"/m"})", "POST /api/v1/filemanager/move",
       R"({"from":"/a","to":"/m"})", 200, "Verschoben", "null"},
      {"POST", "/fix-permissions", "", "POST /api/v1/filemanager/fix-permissions",
       R"({"path":""})", 200, "Berechtigungen korrigiert", R"({"fixed":7})"},
  };
  // Has the permission and an active subscription but no reseller, so a refusal for its site can
  // only come from who owns it.
  const auto other = owner(std::nullopt, {.perm_access_filemanager = true}, "web_9_zz99");
  // The whole table runs once for each role, twelve routes by three callers, since the agent must
  // see the same call whoever asks.
  const std::pair<std::string, std::string> callers[] = {
      {"admin", auth_}, {"customer", owner_.auth}, {"reseller", reseller_auth(reseller_)}};
  for (const auto& [who, auth] : callers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(who + " " + c.method + " " + c.rest);
      const size_t before = seen().size();
      auto r = fm(auth, c.method, owner_.site.id, c.rest, c.body);
      ASSERT_EQ(r.status, c.status) << r.body;
      auto body = json_of(r);
      // Pins that the answer has these three fields, in this order, and no more.
      EXPECT_EQ(keys_of(body), (std::vector<std::string>{"data", "error", "message"}));
      EXPECT_TRUE(body["error"].is_null());
      EXPECT_EQ(text(body["message"]), c.message);
      // Compared as parsed values, so spacing and key order inside the data do not matter.
      EXPECT_EQ(boost::json::parse(c.data), body["data"]);
      auto calls = seen();
      ASSERT_EQ(calls.size(), before + 1);
      // Refers into the local copy of the calls, which has to stay alive until the end of the loop
      // body.
      const AgentCall& a = calls.back();
      EXPECT_EQ(a.method + " " + a.path, c.agent);
      EXPECT_EQ(user_of(a), kUser);
      // An empty expectation skips the check; those rows are GET and DELETE, which carry their
      // arguments in the query.
      if (!c.agent_body.empty()) {
        auto sent = boost::json::parse(a.body).as_object();
        // The user name was checked just above for query and body alike, so it is taken out here
        // and the table can list only the fields the caller sent.
        sent.erase("username");
        EXPECT_EQ(sent, boost::json::parse(c.agent_body).as_object()) << a.body;
      }
    }
    // The site of a customer of nobody's, or of another reseller's, is
    // foreign to the reseller; another customer's to the customer.
    if (who != "admin") {
      // The admin is left out because an admin may open any customer's site.
      auto r = fm(auth, "GET", other.site.id, "/disk");
      EXPECT_EQ(head(r), "403 access denied | Forbidden");
    }
  }
  // Queries reach the agent escaped, and empty paths as empty.
  agent_.on("GET", "/api/v1/filemanager/list", {.body = R"({"data":[]})"});
  // The panel decodes the path to "/a b&c" and encodes it anew for the agent: slash to %2F, blank
  // to plus, ampersand to %26. A bare ampersand would cut the path short and start another
  // parameter in front of the username.
  ASSERT_EQ(fm(auth_, "GET", owner_.site.id, "/list?path=/a%20b%26c").status, 200);
  EXPECT_EQ(seen().back().query, "path=%2Fa+b%26c&username=web_5_ab12");
  // Listing and reading without a path are passed on with an empty one. Delete and download refuse
  // that instead, as the next test shows.
  ASSERT_EQ(fm(auth_, "GET", owner_.site.id, "/list").status, 200);
  EXPECT_EQ(seen().back().query, "path=&username=web_5_ab12");
  ASSERT_EQ(fm(auth_, "GET", owner_.site.id, "/read").status, 200);
  EXPECT_EQ(seen().back().query, "path=&username=web_5_ab12");
}

TEST_F(FileManagerTest, OwnChecksOfTheRoutes) {
  agent_.on("GET", "/api/v1/filemanager/list", {.body = R"({"data":[]})"});
  // Fifteen levels is the deepest path a listing accepts and sixteen the first it refuses. The
  // path of forty levels goes to read, write and delete, which have no such limit.
  const std::string deep15 = "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o", deep16 = deep15 + "/p",
                    deep40 = [] {
                      std::string s;
                      for (int i = 0; i < 40; ++i) s += "/d";
                      return s;
                    }();
  // Covers both sides of each check. A path of sixteen bare slashes is too deep as well, so empty
  // segments count. The "null" after the bar stands where the copy and bulk-delete answers have no
  // message text.
  const struct {
    std::string method, rest, body;
    std::string want;  // head(), or "forwarded"
  } cases[] = {
      {"GET", "/list?path=" + deep15, "", "forwarded"},
      {"GET", "/list?path=" + deep16, "", "400 path too deep | Pfad überschreitet die maximale Tiefe"},
      {"GET", "/list?path=%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F", "",
       "400 path too deep | Pfad überschreitet die maximale Tiefe"},
      {"GET", "/read?path=" + deep40, "", "forwarded"},
      {"POST", "/write", R"({"path":")" + deep40 + R"(","content":"x"})", "forwarded"},
      {"DELETE", "?path=" + deep40, "", "forwarded"},
      {"DELETE", "", "", "400 path is required | Bad Request"},
      {"DELETE", "?path=", "", "400 path is required | Bad Request"},
      {"GET", "/download", "", "400 path is required | Bad Request"},
      {"POST", "/chmod", R"({"path":"/a","mode":0})",
       "400 Key: 'mode' Error:Field validation for 'mode' failed on the 'required' tag | Bad Request"},
      {"POST", "/write", R"({"content":"x"})",
       "400 Key: 'path' Error:Field validation for 'path' failed on the 'required' tag | Bad Request"},
      {"POST", "/rename", R"({"from":"/a"})",
       "400 Key: 'to' Error:Field validation for 'to' failed on the 'required' tag | Bad Request"},
      {"POST", "/mkdir", "[1]",
       "400 json: cannot unmarshal array into value of type object | Bad Request"},
      {"POST", "/copy", "{", "400 unexpected EOF | null"},
      {"POST", "/bulk-delete", "{}",
       "400 Key: 'paths' Error:Field validation for 'paths' failed on the 'required' tag | null"},
      {"POST", "/bulk-delete", R"({"paths":[]})", "forwarded"},
      {"POST", "/fix-permissions", "not json", "forwarded"},
      {"GET", "/list?path=..%2Fsecret", "", "400 invalid path | Bad Request"},
  };
  // The last two rows must keep their order: the unreadable fix-permissions body is the last call
  // to reach the agent, the climbing list path after it is refused, and the check behind the loop
  // reads the last call seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rest + " " + c.body);
    const size_t before = seen().size();
    auto r = fm(auth_, c.method, owner_.site.id, c.rest, c.body);
    if (c.want == "forwarded") {
      // Any 2xx will do, since this test is about whether the request gets through; exact statuses
      // are pinned in the route table above.
      EXPECT_EQ(r.status / 100, 2) << r.body;
      EXPECT_EQ(seen().size(), before + 1);
      continue;
    }
    EXPECT_EQ(head(r), c.want);
    // An unchanged count proves that the refusal came from the panel itself and not from an answer
    // of the agent.
    EXPECT_EQ(seen().size(), before);
    // The own checks that the Part answers without "data" carry none.
    const bool with_data = c.want.find("too deep") != std::string::npos ||
                           c.want.find("invalid path") != std::string::npos;
    // Refusals differ in form: "too deep" and "invalid path" carry a data field set to null, while
    // the missing fields and malformed bodies have no data field at all.
    EXPECT_EQ(json_of(r).contains("data"), with_data) << r.body;
  }
  // The fix-permissions body that cannot be read names no path.
  EXPECT_EQ(boost::json::parse(seen().back().body).as_object()["path"], "");
}

// Runs a climbing path through every route that takes one, in query, JSON field and list. The
// agent's calls are counted once at the end, so not a single row may reach it.
TEST_F(FileManagerTest, PathsThatClimbOrHoldNULAreRefusedBeforeAnyAgentCall) {
  // Kept for the upload, which is not in the table because its body is a form.
  const std::string up = "../../etc/passwd";
  // A ".." segment is refused wherever it stands, even in "/x/..", which would lead no higher than
  // the root. Rename is tried with the bad path on either side, and one bad entry in a bulk delete
  // refuses the whole list, including "/ok". The %00 becomes a NUL byte once the query is decoded.
  const struct {
    std::string method, rest, body;
  } cases[] = {
      {"GET", "/list?path=../../etc/passwd", ""},
      {"GET", "/read?path=/public_html/../../etc/passwd", ""},
      {"GET", "/read?path=/a%00b", ""},
      {"POST", "/write", R"({"path":"../../etc/passwd","content":"x"})"},
      {"POST", "/mkdir", R"({"path":"/x/.."})"},
      {"POST", "/rename", R"({"from":"/a","to":"../../etc/passwd"})"},
      {"POST", "/rename", R"({"from":"..","to":"/b"})"},
      {"DELETE", "?path=../../etc/passwd", ""},
      {"POST", "/chmod", R"({"path":"../../etc/passwd","mode":511})"},
      {"GET", "/download?path=../../etc/passwd", ""},
      {"POST", "/bulk-delete", R"({"paths":["/ok","../../etc/passwd"]})"},
      {"POST", "/copy", R"({"from":"../../etc/passwd","to":"/pub"})"},
      {"POST", "/move", R"({"from":"/a","to":"/b/../../.."})"},
      {"POST", "/fix-permissions", R"({"path":"../../etc"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rest + " " + c.body);
    auto r = fm(auth_, c.method, owner_.site.id, c.rest, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // The whole body is compared as text, so these routes must all refuse with the same fields in
    // the same order.
    EXPECT_EQ(r.body, R"({"data":null,"error":"invalid path","message":"Bad Request"})");
  }
  auto r = upload(auth_, owner_.site.id, "?path=" + up, file_part("a.txt", "A") + form_end());
  EXPECT_EQ(head(r), "400 invalid path | Bad Request");
  // A NUL in a JSON body is the binder's to refuse.
  r = fm(auth_, "POST", owner_.site.id, "/write", R"({"path":"/a\u0000.php","content":"x"})");
  // Only the status is checked, because the wording here belongs to the JSON binding and not to
  // the path rule.
  EXPECT_EQ(r.status, 400) << r.body;
  // Covers everything sent in this test, the upload and the NUL body included.
  EXPECT_TRUE(seen().empty());
}

// Every path-carrying route and the upload target, with one hostile or
// sound path; chmod's mode on its own.
TEST_F(FileManagerTest, ControlCharactersAndOverLongPathsAreRefusedOnEveryRoute) {
  agent_.on("GET", "/api/v1/filemanager/list", {.body = R"({"data":[]})"});
  // Percent-encodes every byte but letters, digits, slash, dot and underscore. Iterating as
  // unsigned char matters: bytes of a UTF-8 letter lie above 127 and as negative values would
  // break both isalnum and the shift below. A line feed, 0x0A, becomes %0A.
  const auto query = [](std::string_view v) {
    std::string out;
    for (unsigned char ch : v) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '_') {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        // High half of the byte first, then the low half: 0x7F gives 7 and F.
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
    return out;
  };
  // Yields the path as a complete JSON string with its quotes, control characters escaped, so the
  // templates below must not add quotes. The JSON stays well formed and the refusal has to come
  // from the path check.
  const auto quoted = [](std::string_view v) {
    return boost::json::serialize(boost::json::value(boost::json::string(v)));
  };
  struct Route {
    std::string method, rest, body;
  };
  // Builds the thirteen requests for one path. Every route that takes a path is there except the
  // upload, which is sent after the inner loop; in requests with a second path that one is
  // harmless, so only the path under test can cause a refusal.
  const auto routes = [&](const std::string& p) {
    const std::string q = query(p), j = quoted(p);
    return std::vector<Route>{
        {"GET", "/list?path=" + q, ""},
        {"GET", "/read?path=" + q, ""},
        {"POST", "/write", R"({"path":)" + j + R"(,"content":"x"})"},
        {"POST", "/mkdir", R"({"path":)" + j + "}"},
        {"POST", "/rename", R"({"from":"/a","to":)" + j + "}"},
        {"POST", "/rename", R"({"from":)" + j + R"(,"to":"/b"})"},
        {"DELETE", "?path=" + q, ""},
        {"POST", "/chmod", R"({"path":)" + j + R"(,"mode":420})"},
        {"GET", "/download?path=" + q, ""},
        {"POST", "/bulk-delete", R"({"paths":["/ok",)" + j + "]}"},
        {"POST", "/copy", R"({"from":)" + j + R"(,"to":"/c"})"},
        {"POST", "/move", R"({"from":"/a","to":)" + j + "}"},
        {"POST", "/fix-permissions", R"({"path":)" + j + "}"},
    };
  };
  // One slash and 4095 letters make 4096 bytes, the longest path allowed. One more letter gives
  // the 4097 bytes of the refused case.
  const std::string longest = "/" + std::string(4095, 'a');
  // Refused are control bytes, DEL among them, and excess length; a path with UTF-8 letters has to
  // pass. The 70 KB path also tries the limit that the server sets on the request head when the
  // path travels in the query.
  const struct {
    std::string name, path;
    bool allowed;
  } paths[] = {
      {"LF", "/a\nb", false},         {"CR", "/a\rb", false},
      {"ESC", "/a\x1b[2Jb", false},  {"TAB", "/a\tb", false},
      {"DEL", "/a\x7f", false},       {"4097 bytes", longest + "b", false},
      {"70 KB", std::string(70 * 1024, 'x'), false},
      {"4096 bytes", longest, true},   {"UTF-8", "/Übersicht/ä.txt", true},
  };
  for (const auto& p : paths) {
    for (const auto& r : routes(p.path)) {
      // The route is cut to forty characters so that a failure does not print kilobytes of path.
      SCOPED_TRACE(p.name + ": " + r.method + " " + r.rest.substr(0, 40));
      const size_t before = seen().size();
      auto res = fm(auth_, r.method, owner_.site.id, r.rest, r.body);
      if (p.allowed) {
        EXPECT_EQ(res.status / 100, 2) << res.body;
        EXPECT_EQ(seen().size(), before + 1);
        continue;
      }
      // Checked before the 431 exception, so a request refused by the server's head limit must not
      // reach the agent either.
      EXPECT_EQ(seen().size(), before);
      // A query past the server's head limit does not reach the handler.
      if (res.status == 431 && r.body.empty()) continue;
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_EQ(res.body, R"({"data":null,"error":"invalid path","message":"Bad Request"})");
    }
    SCOPED_TRACE(p.name + ": upload");
    // The inner loop has added its own calls for the allowed paths, so the count is taken afresh
    // for the upload.
    const size_t before = seen().size();
    auto res = upload(auth_, owner_.site.id, "?path=" + query(p.path),
                      file_part("a.txt", "A") + form_end());
    EXPECT_EQ(seen().size(), before + (p.allowed ? 1 : 0));
    // The upload always carries its path in the query, so the 70 KB path may end at the server's
    // head limit and never get to the handler's own refusal.
    if (res.status == 431) continue;
    EXPECT_EQ(res.status, p.allowed ? 200 : 400) << res.body;
  }
}

// The mode is a decimal number in JSON. Permission bits and the sticky bit make up octal 1777,
// decimal 1023; any bit above that, such as setuid or setgid, is refused and not masked away.
TEST_F(FileManagerTest, ChmodTakesPermissionAndStickyBitsOnly) {
  // The value 66048 is 65536 + 512. Cut to 16 bits it would look like the allowed 512, so the
  // check has to see the full number. 4294967295 still fits 32 bits and must be caught by the mode
  // check, not by the binder.
  const struct {
    std::string mode;
    bool allowed;
  } modes[] = {
      {"420", true},          {"493", true},     {"511", true},  // 0644, 0755, 0777
      {"1023", true},         {"512", true},                     // 01777, 01000
      {"2559", false},        {"1024", false},                   // 04777, 02000
      {"4294967295", false},  {"66048", false},                  // 0xFFFFFFFF, 0201000
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    const size_t before = seen().size();
    auto r = fm(auth_, "POST", owner_.site.id, "/chmod", R"({"path":"/a","mode":)" + m.mode + "}");
    if (m.allowed) {
      EXPECT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(seen().size(), before + 1);
      // The agent gets the number unchanged, with the sticky bit still set where it was given.
      EXPECT_EQ(boost::json::parse(seen().back().body).at("mode"), boost::json::parse(m.mode));
      continue;
    }
    EXPECT_EQ(r.status, 400);
    // Unlike "invalid path", this refusal carries no data field.
    EXPECT_EQ(r.body, R"({"error":"invalid mode","message":"Bad Request"})");
    EXPECT_EQ(seen().size(), before);
  }
  // Past 32 bits, or below zero, the binder refuses the number.
  const size_t before = seen().size();
  // The first values outside the unsigned 32-bit range at either end: 4294967296 is 2 to the power
  // of 32. The wording is left open, as the binder chooses it.
  for (std::string_view mode : {"-1", "4294967296"}) {
    SCOPED_TRACE(mode);
    auto r = fm(auth_, "POST", owner_.site.id, "/chmod",
                R"({"path":"/a","mode":)" + std::string(mode) + "}");
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(seen().size(), before);
}

// --- who may open a site ------------------------------------------------------------

TEST_F(FileManagerTest, WhoMayOpenASite) {
  agent_.on("GET", "/api/v1/filemanager/disk", {.body = R"({"data":{"bytes":1}})"});
  // A reseller without customers here, used to show that being a reseller is not enough to open
  // another reseller's customer.
  const auto other_reseller = h_.reseller();
  // Permitted and active, but without a reseller. It serves as the stranger in two cases: as a
  // customer at the owner's site, and as a customer that the reseller may not open.
  const auto nobodys = owner(std::nullopt, {.perm_access_filemanager = true}, "web_7_aa11");
  const auto unpermitted = owner(std::nullopt, {}, "web_8_bb22");
  // The column's default grants it.
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_access_filemanager = false WHERE id = $1",
                          {unpermitted.sub.package_id}));
  // Its package grants the file manager, so the refusal expected below can only come from the
  // subscription's status.
  const auto suspended =
      owner(std::nullopt, {.perm_access_filemanager = true}, "web_6_cc33", "suspended");
  // The same customer's second, active, subscription allows the file
  // manager: the suspended site's own subscription still decides.
  auto second = h_.subscription(suspended.customer, h_.package({.perm_access_filemanager = true}));
  // Belongs to the same customer and the same login as the suspended site. One passes and the
  // other does not, which shows that the decision is made for each site and not for each customer.
  auto site_of_second = h_.site(second, web_.id, "second.example", "web_6_dd44");
  // A site of the owner's whose subscription is gone.
  auto orphan = h_.site(owner_.sub, web_.id, "orphan.example", "web_5_orph");
  ASSERT_TRUE(pool().exec("UPDATE sites SET subscription_id = NULL WHERE id = $1", {orphan.id}));
  // Makes a login with the customer role but without the customer row that the owner check needs.
  // That caller gets a 404 about the profile, not a 403.
  Identity id(pool());
  auto no_row = id.user({.role = "customer"});
  ASSERT_TRUE(no_row);

  // The id is parsed before anything else counts: "abc" and "-1" are 400, while 0 is a valid
  // number without a site and gives 404. Admins pass where the package lacks the permission or the
  // subscription is suspended; customers do not.
  const struct {
    std::string who, auth;
    std::string site;  // the path's site id
    std::string want;  // head(), or "200"
  } cases[] = {
      {"admin, unknown id", auth_, "999999", "404 site not found | Not Found"},
      {"admin, id 0", auth_, "0", "404 site not found | Not Found"},
      {"admin, not a number", auth_, "abc", "400 invalid site_id | Bad Request"},
      {"customer, not a number", owner_.auth, "-1", "400 invalid site_id | Bad Request"},
      {"admin, package without the permission", auth_, std::to_string(unpermitted.site.id), "200"},
      {"admin, suspended subscription", auth_, std::to_string(suspended.site.id), "200"},
      {"owner", owner_.auth, std::to_string(owner_.site.id), "200"},
      {"other customer", nobodys.auth, std::to_string(owner_.site.id),
       "403 access denied | Forbidden"},
      {"customer user without a customer row", "Bearer " + id.login_token(*no_row).value_or(""),
       std::to_string(owner_.site.id), "404 customer profile not found | Not Found"},
      {"customer without the permission", unpermitted.auth, std::to_string(unpermitted.site.id),
       "403 permission_denied | permission denied: perm_access_filemanager ist in diesem Paket "
       "nicht erlaubt"},
      {"customer, site of a suspended subscription", suspended.auth,
       std::to_string(suspended.site.id),
       "403 no_subscription | Keine aktive Subscription vorhanden"},
      {"customer, site of the active one", suspended.auth, std::to_string(site_of_second.id), "200"},
      // Charged to the customer's first active subscription, as the gate does.
      {"customer, site without subscription", owner_.auth, std::to_string(orphan.id), "200"},
      {"reseller, own customer", reseller_auth(reseller_), std::to_string(owner_.site.id), "200"},
      {"reseller, customer of another", reseller_auth(other_reseller),
       std::to_string(owner_.site.id), "403 access denied | Forbidden"},
      {"reseller, customer without reseller", reseller_auth(reseller_),
       std::to_string(nobodys.site.id), "403 access denied | Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const size_t before = seen().size();
    // Goes through call() because fm() takes the site as a number and could not send "abc" or
    // "-1".
    auto r = call("GET", "/api/v1/filemanager/sites/" + c.site + "/disk", {},
                  {{"Authorization", c.auth}});
    if (c.want == "200") {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(seen().size(), before + 1);
      continue;
    }
    EXPECT_EQ(head(r), c.want);
    // Whatever the reason for a refusal, it must be settled before the agent is asked.
    EXPECT_EQ(seen().size(), before);
  }
}

// --- download -------------------------------------------------------------------------

TEST_F(FileManagerTest, DownloadStreamsTheBodyWithItsThreeHeaders) {
  // 307,217 bytes in a pattern that repeats every 251 bytes. As 251 does not divide the usual
  // power-of-two buffer sizes, a lost, doubled or swapped block changes the content. The pattern
  // includes zero bytes and bytes above 127.
  std::string file(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 31 % 251);
  // Two headers more than may pass. Only type, disposition and length are handed on; an internal
  // header of the agent must not reach the customer, and neither does its ETag.
  agent_.on("GET", "/api/v1/filemanager/download",
            {.body = file,
             .content_type = "application/zip",
             .headers = {{"Content-Disposition", "attachment; filename=\"site.zip\""},
                         {"X-Agent-Internal", "secret"},
                         {"ETag", "\"abc\""}}});
  auto r = fm(owner_.auth, "GET", owner_.site.id, "/download?path=/site.zip");
  ASSERT_EQ(r.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KB of binary data.
  EXPECT_TRUE(r.body == file);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"site.zip\"");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(file.size()));
  EXPECT_FALSE(r.has_header("X-Agent-Internal"));
  EXPECT_FALSE(r.has_header("ETag"));
  auto a = seen().back();
  EXPECT_EQ(a.path, "/api/v1/filemanager/download");
  EXPECT_EQ(a.query, "path=%2Fsite.zip&username=web_5_ab12");

  // Without a length and a disposition: chunked, and neither is made up.
  agent_.on("GET", "/api/v1/filemanager/download",
            {.content_type = "text/plain", .chunks = {"first ", "second ", "third"}});
  r = fm(owner_.auth, "GET", owner_.site.id, "/download?path=/log.txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first second third");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_FALSE(r.has_header("Content-Disposition"));
  // With no length from the agent the panel cannot announce one, so the body goes on in chunks,
  // joined again by the test client.
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");

  // The agent's 404 does not become the caller's: the failure is known before any of the answer is
  // sent, so the panel can still reply with a 500 in JSON that quotes the agent's status and body.
  agent_.on("GET", "/api/v1/filemanager/download",
            {.status = 404, .body = R"({"error":"no such file"})"});
  r = fm(owner_.auth, "GET", owner_.site.id, "/download?path=/gone");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"error":"agent error: agent: download returned HTTP 404: {\"error\":\"no such file\"}",)"
            R"("message":"Internal Server Error"})");
  // The two successful downloads before it must not have logged this message.
  EXPECT_EQ(logs_.with_msg("filemanager download failed").size(), 1u);
}

// --- what the panel holds -------------------------------------------------------------

// A 300 MiB file and a folder of 1.5 million entries, made by the stand-in
// while it sends: the panel stops reading at its bound and answers 413;
// just under the bound the answer is as before.
TEST_F(FileManagerTest, ReadsAndListingsPastTheirBoundAnswer413) {
  // The entry depends on its index alone, so the last check can build entry 49,999 again and
  // compare it with what came through, without keeping the list.
  const auto entry = [](uint64_t i) {
    return R"({"name":"f)" + std::to_string(i) + R"(","path":"/d/f)" + std::to_string(i) +
           R"(","type":"file","size":1,"permissions":"-rw-r--r--","mode":420,)"
           R"("modified_at":"2026-12-01T10:00:00Z","is_text":true})";
  };
  // The nested member behind the list has to be skipped by the reader without spoiling the answer.
  const auto listing = [&](uint64_t n) {
    return made_body(R"({"data":[)", entry, n, ",", R"(],"extra":{"a":[1,2]}})");
  };
  // Puts other members before and beside the content: "meta" in front of the data, "size" inside
  // it. The reader must step over both, and neither may show up in the panel's answer.
  const auto file = [](uint64_t size) {
    return filled_body(R"({"meta":{"x":"y"},"data":{"size":1,"content":")", size, 'a', R"("}})");
  };
  const uint64_t kMiB = 1 << 20;
  // Both bounds are inclusive: 16 MiB of content and 50,000 entries still pass, one byte or one
  // entry more gives 413. The 300 MiB file comes once chunked and once with its length announced,
  // and both must end the same way.
  const struct {
    std::string name, route;
    std::function<std::string(uint64_t)> body;
    std::optional<uint64_t> length;  // announced, or chunked
    int status;
    std::string error, message;
  } cases[] = {
      {"read 300 MiB", "/read?path=/big.sql", file(300 * kMiB), std::nullopt, 413,
       "file too large", "Datei zu groß"},
      {"read 300 MiB with its length", "/read?path=/big.sql", file(300 * kMiB),
       made_length(file(300 * kMiB)), 413, "file too large", "Datei zu groß"},
      {"read one byte past 16 MiB", "/read?path=/b", file(16 * kMiB + 1), std::nullopt, 413,
       "file too large", "Datei zu groß"},
      {"read of 16 MiB", "/read?path=/b", file(16 * kMiB), std::nullopt, 200, "", "OK"},
      {"list of 1.5 million", "/list?path=/d", listing(1'500'000), std::nullopt, 413,
       "listing too large", "Verzeichnis zu groß"},
      {"list of 50,001", "/list?path=/d", listing(50'001), std::nullopt, 413,
       "listing too large", "Verzeichnis zu groß"},
      {"list of 50,000", "/list?path=/d", listing(50'000), std::nullopt, 200, "", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent_path = "/api/v1/filemanager" + c.route.substr(0, c.route.find('?'));
    agent_.on("GET", agent_path, {.stream = c.body, .stream_length = c.length});
    auto r = fm(owner_.auth, "GET", owner_.site.id, c.route);
    ASSERT_EQ(r.status, c.status);
    auto j = json_of(r);
    EXPECT_EQ(text(j["message"]), c.message);
    if (c.status == 413) {
      // The serialized form pins that a 413 holds only error and message, in this order, with no
      // data field.
      EXPECT_EQ(boost::json::serialize(j),
                boost::json::serialize(boost::json::object{{"error", c.error}, {"message", c.message}}));
      continue;
    }
    ASSERT_TRUE(j["error"].is_null());
    if (c.route.starts_with("/read")) {
      // Of the agent's data only the content is handed on; the "size" beside it is dropped.
      EXPECT_EQ(j["data"].as_object().size(), 1u);
      EXPECT_EQ(text(j["data"].at("content")), std::string(16 * kMiB, 'a'));
    } else {
      const auto& list = j["data"].as_array();
      ASSERT_EQ(list.size(), 50'000u);
      // Each entry as the agent sent it, in its order and form.
      EXPECT_EQ(boost::json::serialize(list[49'999]), entry(49'999));
    }
  }
  // Three of the read cases and two of the list cases go past their bound, each logged once. The
  // answers that just fit log nothing under these messages.
  EXPECT_EQ(logs_.with_msg("filemanager read failed").size(), 3u);
  EXPECT_EQ(logs_.with_msg("filemanager list failed").size(), 2u);
}

TEST_F(FileManagerTest, ReadAndListAnswersThatAreNoneKeepTheirErrors) {
  // A null stands for empty: a read gives an empty text and a list gives an empty array. Anything
  // of the wrong shape, cut short or followed by more text is a decode error, even when the part
  // before it was usable.
  const struct {
    std::string route, body;
    int status;
    std::string error_part;  // "" for success
  } cases[] = {
      {"/read?path=/a", R"({"data":null})", 200, ""},
      {"/read?path=/a", R"({"Data":{"content":null}})", 200, ""},
      {"/read?path=/a", R"({"data":{"content":5}})", 500, "data.content is not a text"},
      {"/read?path=/a", R"({"data":[]})", 500, "data is not an object"},
      {"/read?path=/a", R"([])", 500, "the answer is not a JSON object"},
      {"/read?path=/a", R"({"data":{"content":"x"}} tail)", 500, "data after the answer object"},
      {"/read?path=/a", R"({"data":{"content":"x")", 500, "agent: decode response"},
      {"/list?path=/a", R"({"data":null})", 200, ""},
      {"/list?path=/a", R"({"data":[{"name":"a","size":"big"}]})", 500, "agent: decode response"},
      {"/list?path=/a", R"({"data":[1]})", 500, "a list item is not an object"},
      {"/list?path=/a", R"({"data":{}})", 500, "data is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    agent_.on("GET", "/api/v1/filemanager" + c.route.substr(0, c.route.find('?')), {.body = c.body});
    auto r = fm(owner_.auth, "GET", owner_.site.id, c.route);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto j = json_of(r);
    if (c.error_part.empty()) {
      // On success the panel fills in the empty value itself, so a caller finds a text or an array
      // and not a null.
      EXPECT_TRUE(c.route.starts_with("/read") ? text(j["data"].at("content")).empty()
                                               : j["data"].as_array().empty());
      continue;
    }
    // The prefix is the same for all decode errors; the check below then looks for the reason that
    // tells them apart.
    EXPECT_TRUE(text(j["error"]).starts_with("agent error: agent: decode response: ")) << r.body;
    EXPECT_NE(text(j["error"]).find(c.error_part), std::string::npos) << r.body;
  }
}

// --- upload ---------------------------------------------------------------------------

TEST_F(FileManagerTest, UploadSendsEachFileAsARequestOfItsOwnInFormOrder) {
  // Past the 32 MiB that the server takes by default, and past what the
  // form keeps in memory.
  std::string big(33u << 20, 'z');
  // A lone CR in the middle of the content starts what could be a delimiter but is not one. A
  // parser that holds it back while looking for the boundary has to give it out again.
  big[12345] = '\r';
  // Four parts, three of them files. The content of b.txt begins and ends with a CRLF that must
  // survive, since only the CRLF right before a delimiter is cut. The field "note" has no filename
  // and causes no agent call. In the last name each backslash is escaped for the header, and only
  // "c.bin" is to be left.
  const std::string body = file_part("a.txt", "alpha") + file_part("docs/b.txt", "\r\nbeta\r\n") +
                           "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nignored\r\n" +
                           file_part("C:\\\\Users\\\\x\\\\c.bin", big) + form_end();
  auto r = upload(owner_.auth, owner_.site.id, "?path=/public_html/up", body);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"OK"})");
  auto calls = seen();
  ASSERT_EQ(calls.size(), 3u);
  // A null pointer means that the content is the one at the same place in the small array below;
  // only the large file is compared through its pointer.
  const std::pair<std::string, const std::string*> want[] = {
      {"a.txt", nullptr}, {"b.txt", nullptr}, {"c.bin", &big}};
  const std::string small[] = {"alpha", "\r\nbeta\r\n"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].method + " " + calls[i].path, "POST /api/v1/filemanager/upload");
    EXPECT_EQ(calls[i].query, "path=%2Fpublic_html%2Fup&username=web_5_ab12");
    auto parts = calls[i].parts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "files");
    EXPECT_EQ(parts[0].filename, want[i].first);
    // EXPECT_TRUE keeps a mismatch from printing 33 MiB.
    EXPECT_TRUE(parts[0].body == (want[i].second ? *want[i].second : small[i]));
  }
  // Each file went alone, on one connection after the other's answer.
  EXPECT_LT(calls[0].body.size(), 1000u);
}

// With the handler pool's ceiling low, uploads that arrive slowly (above
// the floor) hold no handler thread while they arrive: a login on another
// connection is answered meanwhile, and each upload then reaches the
// agent whole.
TEST_F(FileManagerTest, SlowUploadsHoldNoHandlerThread) {
  // The ceiling has to stay below the number of uploads: with twelve of them and eight threads,
  // uploads that each held a thread would leave none for the login.
  http::ServerOptions options;
  options.pool.max_threads = 8;
  TestServer small(*engine_, options);
  constexpr std::string_view kPassword = "a password of some length";
  user_with_password({.email = "login@example.test", .role = "customer"}, kPassword);

  constexpr int kUploads = 12;
  std::vector<std::string> bodies, contents;
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < kUploads; ++i) {
    // Each upload has its own letter, 6000 times, so that content mixed up between uploads would
    // show at the agent.
    contents.push_back(std::string(6000, char('a' + i)));
    bodies.push_back(file_part("f" + std::to_string(i) + ".txt", contents.back()) + form_end());
    slow.push_back(std::make_unique<HttpClient>(small.port()));
    // Written by hand because the client must announce the full length and then send only part of
    // the body. The pieces go out as bytes 0 to 2000, 2000 to 4000 and the rest.
    const std::string head =
        "POST /api/v1/filemanager/sites/" + std::to_string(owner_.site.id) +
        "/upload?path=/up HTTP/1.1\r\nHost: x\r\nAuthorization: " + owner_.auth +
        "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
        "\r\nContent-Length: " + std::to_string(bodies.back().size()) + "\r\n\r\n";
    ASSERT_TRUE(slow.back()->send_raw(head + bodies.back().substr(0, 2000)));
  }
  // Waits until the server has taken in what was sent on all connections. Without this the login
  // could be answered before the uploads had even arrived, and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : slow)
      if (!c->server_read_all()) return false;
    return true;
  }));
  // A little more from each: still arriving.
  for (int i = 0; i < kUploads; ++i) ASSERT_TRUE(slow[i]->send_raw(bodies[i].substr(2000, 2000)));
  boost::json::object login{{"email", "login@example.test"}, {"password", kPassword}};
  auto r = http_request(small.port(), {.method = "POST",
                                       .target = "/api/v1/auth/login",
                                       .headers = {{"Content-Type", "application/json"},
                                                   {"X-Forwarded-For", "203.0.113.77"}},
                                       .body = boost::json::serialize(login)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  // No upload is complete yet, so none may have been passed on, not even in part.
  EXPECT_TRUE(seen().empty());

  // Finishes all uploads before any answer is read, so they complete side by side.
  for (int i = 0; i < kUploads; ++i) ASSERT_TRUE(slow[i]->send_raw(bodies[i].substr(4000)));
  for (int i = 0; i < kUploads; ++i) {
    auto res = slow[i]->read_response();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200) << res->body;
  }
  auto calls = seen();
  ASSERT_EQ(calls.size(), size_t(kUploads));
  // The uploads may reach the agent in any order, so each is recognised by its file name: "f7.txt"
  // without its first letter reads as 7. With twelve calls and twelve different marks, none was
  // lost or sent twice.
  std::vector<bool> got(kUploads, false);
  for (const auto& call : calls) {
    auto parts = call.parts();
    ASSERT_EQ(parts.size(), 1u);
    const int i = std::stoi(parts[0].filename.substr(1));
    EXPECT_TRUE(parts[0].body == contents.at(i)) << parts[0].filename;
    got[i] = true;
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), true), kUploads);
}

// A bulk delete of a large selection reaches the agent whole.
TEST_F(FileManagerTest, ABulkDeleteOfALargeSelectionReachesTheAgentWhole) {
  agent_.on("POST", "/api/v1/filemanager/bulk-delete", {.body = R"({"data":{"deleted":40000}})"});
  // Enough paths for a body of more than 2 MB; the check below makes sure that it stays above 1
  // MiB if the paths are ever changed.
  constexpr int kPaths = 40000;
  boost::json::array paths;
  for (int i = 0; i < kPaths; ++i)
    paths.emplace_back("/public_html/wp-content/uploads/2026/11/img-" + std::to_string(i) + ".jpg");
  const std::string body = boost::json::serialize(boost::json::object{{"paths", paths}});
  ASSERT_GT(body.size(), size_t(1) << 20);
  auto r = fm(owner_.auth, "POST", owner_.site.id, "/bulk-delete", body);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.body, R"({"data":{"deleted":40000},"error":null,"message":"OK"})");
  auto calls = seen();
  ASSERT_EQ(calls.size(), 1u);
  auto sent = boost::json::parse(calls[0].body).as_object();
  // Array equality includes the order, so no path may be missing, changed or moved.
  EXPECT_EQ(sent.at("paths").as_array(), paths);
}

// The chain refuses an upload without a token before any of its body is
// read: the answer comes while the client still holds most of it, and
// nothing reaches the agent.
TEST_F(FileManagerTest, AnUploadWithoutATokenIsRefusedUnread) {
  // Announces ten million bytes and sends little more than one thousand. A server that read the
  // body before checking the token would wait for the rest, and no 401 would come.
  HttpClient client(port());
  const std::string head = "POST /api/v1/filemanager/sites/" + std::to_string(owner_.site.id) +
                           "/upload?path=/ HTTP/1.1\r\nHost: x\r\nContent-Type: "
                           "multipart/form-data; boundary=" +
                           std::string(kBoundary) + "\r\nContent-Length: 10000000\r\n\r\n";
  ASSERT_TRUE(client.send_raw(head + file_part("a.txt", std::string(1024, 'x'))));
  auto res = client.read_response();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 401);
  // With most of the announced body outstanding, the connection cannot carry a further request, so
  // the server has to close it.
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(seen().empty());
}

// Three files, answered in turn with success, 507 and success. The third answer must stay unused:
// the loop over the files ends at the first failure.
TEST_F(FileManagerTest, AFailedUploadStopsTheRest) {
  agent_.on_sequence("POST", "/api/v1/filemanager/upload",
                     {{}, {.status = 507, .body = R"({"error":"disk full"})"}, {}});
  auto r = upload(owner_.auth, owner_.site.id, "",
                  file_part("one", "1") + file_part("two", "2") + file_part("three", "3") +
                      form_end());
  EXPECT_EQ(r.status, 500);
  // The caller gets a 500 whatever status the agent gave; the 507 and its body appear only in the
  // error text.
  EXPECT_EQ(r.body,
            R"({"error":"agent error: agent: upload returned HTTP 507: {\"error\":\"disk full\"}",)"
            R"("message":"Internal Server Error"})");
  auto calls = seen();
  // Only "one" and "two" went out. The file stored before the failure is not taken back, as no
  // delete follows.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].parts().at(0).filename, "two");
  EXPECT_EQ(calls[0].query, "path=&username=web_5_ab12");
  auto lines = logs_.with_msg("filemanager upload failed");
  ASSERT_EQ(lines.size(), 1u);
  // The log line names the file that failed, which the answer to the caller does not.
  EXPECT_EQ(text(lines[0]["filename"]), "two");
  EXPECT_EQ(lines[0]["site_id"].as_int64(), static_cast<int64_t>(owner_.site.id));
}

TEST_F(FileManagerTest, UploadRefusals) {
  // A field called "files" without a filename is a plain value and not a file, so this form counts
  // as having no files.
  const std::string value_only = "--" + std::string(kBoundary) +
                                 "\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\nx\r\n" +
                                 form_end();
  // An empty content type stands for the usual multipart header. The row with "ok.txt" before ".."
  // shows that all names are checked before the first file is sent: the good file must not reach
  // the agent either. A trailing slash is dropped, so "dir/" is stored as "dir", while "/" leaves
  // no name and is refused.
  const struct {
    std::string body, content_type, want;
  } cases[] = {
      {file_part("a", "A") + form_end(), "application/json",
       "400 multipart: not a multipart/form-data body | Bad Request"},
      {file_part("a", "A"), "", "400 multipart: the body does not end | Bad Request"},
      {value_only, "", "400 no files provided | Bad Request"},
      {file_part("ok.txt", "A") + file_part("..", "B") + form_end(), "",
       "400 invalid path | Bad Request"},
      {file_part("a/..", "B") + form_end(), "", "400 invalid path | Bad Request"},
      {file_part("dir/", "B") + form_end(), "", "200"},
      {file_part("/", "B") + form_end(), "", "400 invalid path | Bad Request"},
      {file_part(".", "B") + form_end(), "", "400 invalid path | Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const size_t before = seen().size();
    auto r = fm(owner_.auth, "POST", owner_.site.id, "/upload", c.body,
                c.content_type.empty() ? "multipart/form-data; boundary=" + std::string(kBoundary)
                                       : c.content_type);
    if (c.want == "200") {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(seen().back().parts().at(0).filename, "dir");
      continue;
    }
    EXPECT_EQ(head(r), c.want);
    EXPECT_EQ(seen().size(), before);
  }
}

// --- failed agent calls ---------------------------------------------------------------

TEST_F(FileManagerTest, FailedAgentCallsAnswerInTheRoutesForm) {
  // Any call without an answer of its own fails, so each route meets the same error from the
  // agent.
  agent_.otherwise({.status = 500, .body = R"({"error":"boom"})"});
  // The text the agent client gives for a failed call. For a GET the path includes the encoded
  // query, so the user name shows up in the message; for a POST it is the bare path.
  const auto agent_text = [](std::string method, std::string path) {
    return "agent: request " + method + " " + path + " returned HTTP 500: {\"error\":\"boom\"}";
  };
  // The routes differ in the form of their errors. A listing adds data set to null, disk and mkdir
  // have error and message, copy and fix-permissions have the error alone and without the "agent
  // error: " in front.
  const struct {
    std::string method, rest, body;
    boost::json::object want;
    std::string log;  // "" when nothing is logged
  } cases[] = {
      {"GET", "/list?path=/x", "",
       {{"data", nullptr},
        {"error", "agent error: " + agent_text("GET", "/api/v1/filemanager/list?path=%2Fx&username=web_5_ab12")},
        {"message", "Internal Server Error"}},
       "filemanager list failed"},
      {"GET", "/disk", "",
       {{"error", "agent error: " + agent_text("GET", "/api/v1/filemanager/disk?username=web_5_ab12")},
        {"message", "Internal Server Error"}},
       "filemanager disk usage failed"},
      {"POST", "/mkdir", R"({"path":"/n"})",
       {{"error", "agent error: " + agent_text("POST", "/api/v1/filemanager/mkdir")},
        {"message", "Internal Server Error"}},
       "filemanager mkdir failed"},
      {"POST", "/copy", R"({"from":"/a","to":"/b"})",
       {{"error", agent_text("POST", "/api/v1/filemanager/copy")}}, "filemanager copy failed"},
      {"POST", "/fix-permissions", "{}",
       {{"error", agent_text("POST", "/api/v1/filemanager/fix-permissions")}},
       "filemanager fix permissions failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const size_t lines = logs_.lines().size();
    auto r = fm(auth_, c.method, owner_.site.id, c.rest, c.body);
    EXPECT_EQ(r.status, 500);
    // Comparing the serialized text also pins the order of the fields, which comparing the objects
    // would not.
    EXPECT_EQ(boost::json::serialize(json_of(r)), boost::json::serialize(c.want));
    if (c.log.empty()) continue;
    auto logged = logs_.with_msg(c.log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["site_id"].as_int64(), static_cast<int64_t>(owner_.site.id));
    EXPECT_GT(logs_.lines().size(), lines);
  }

  // A server that cannot be had answers 502 before a malformed body is read.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  // The same body on the same route gave a 400 in OwnChecksOfTheRoutes, so the 502 here shows that
  // the agent is resolved first.
  auto r = fm(auth_, "POST", owner_.site.id, "/copy", "{");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  EXPECT_EQ(logs_.with_msg("failed to resolve agent").size(), 1u);
}

// --- the rules ------------------------------------------------------------------------

TEST(FileManagerRules, PathsAndUploadNames) {
  // Only a segment that is exactly ".." is refused, so "..." and "a..b/..c/d.." pass. The rule
  // looks at the form of the path and not at where it leads, hence "/etc/passwd" is allowed. The
  // NUL case needs the explicit length 3, or the string would end at its first byte.
  const struct {
    std::string path;
    bool allowed;
  } paths[] = {
      {"", true},           {"/", true},          {"/public_html/a.txt", true},
      {"...", true},        {"a..b/..c/d..", true}, {"/etc/passwd", true},
      {"..", false},        {"../x", false},      {"/a/..", false},
      {"/a/../b", false},   {"a//../b", false},   {std::string("a\0b", 3), false},
      {"a\nb", false},      {"a\x7f", false},     {"\x1f", false},
      {std::string(4096, 'a'), true}, {std::string(4097, 'a'), false},
  };
  for (const auto& p : paths) EXPECT_EQ(handlers::fmPathAllowed(p.path), p.allowed) << p.path;

  // The stored name is the last segment after a slash or backslash, with trailing slashes dropped.
  // No value means refusal, as for "", "." and "..". The whole name sent is checked, so a control
  // character in the directory part refuses "dir\x1b/b" although "b" alone would do.
  const struct {
    std::string sent;
    std::optional<std::string> stored;
  } names[] = {
      {"a.txt", "a.txt"},         {"dir/b.txt", "b.txt"},   {"C:\\x\\c.txt", "c.txt"},
      {"dir/", "dir"},            {"/etc/passwd", "passwd"}, {"..a", "..a"},
      {"", std::nullopt},         {".", std::nullopt},      {"..", std::nullopt},
      {"x/..", std::nullopt},     {"//", std::nullopt},     {std::string("a\0b", 3), std::nullopt},
      {"a\r\nb", std::nullopt},   {"dir\x1b/b", std::nullopt}, {std::string(4097, 'a'), std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(handlers::fmUploadName(n.sent), n.stored) << n.sent;
}

// --- Composer ---------------------------------------------------------------------------

TEST_F(FileManagerTest, ComposerRunsAreHandedBackUnchanged) {
  // Only the agent paths with the owner's user are given an answer with data, so a call for
  // another user could not produce the data expected below.
  agent_.on("GET", "/api/v1/sites/web_5_ab12/composer/status",
            {.body = R"({"data":{"composer_json":true,"composer_lock":false,)"
                     R"("vendor_installed":false,"composer_available":true,)"
                     R"("document_root":"/var/www/customers/web_5_ab12/public_html"}})"});
  agent_.on("POST", "/api/v1/sites/web_5_ab12/composer/install",
            {.body = R"({"data":{"output":"Installing dependencies from lock file"}})"});
  agent_.on("POST", "/api/v1/sites/web_5_ab12/composer/update",
            {.body = R"({"data":{"output":"Nothing to modify in lock file"}})"});
  // The status call carries the site's domain in its query, the two runs carry it in their body.
  // The last column therefore holds the full target including the query.
  const struct {
    std::string method, op, message, data, agent;
  } cases[] = {
      {"GET", "status", "OK",
       R"({"composer_json":true,"composer_lock":false,"vendor_installed":false,"composer_available":true,"document_root":"/var/www/customers/web_5_ab12/public_html"})",
       "GET /api/v1/sites/web_5_ab12/composer/status?domain=web_5_ab12.example"},
      {"POST", "install", "Composer install erfolgreich",
       R"({"output":"Installing dependencies from lock file"})",
       "POST /api/v1/sites/web_5_ab12/composer/install"},
      {"POST", "update", "Composer update erfolgreich",
       R"({"output":"Nothing to modify in lock file"})",
       "POST /api/v1/sites/web_5_ab12/composer/update"},
  };
  const std::string site = std::to_string(owner_.site.id);
  // Customers and admins have separate routes to the same three operations; both must make the
  // same agent call and give the same answer.
  for (const bool customer : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(customer ? "customer " : "admin ") + c.op);
      auto r = customer ? as(owner_.auth, c.method, "/sites/" + site + "/composer/" + c.op)
                        : admin(c.method, "/sites/" + site + "/composer/" + c.op);
      ASSERT_EQ(r.status, 200) << r.body;
      auto body = json_of(r);
      EXPECT_TRUE(body["error"].is_null());
      EXPECT_EQ(text(body["message"]), c.message);
      // Compared as serialized text, so the agent's data must come back with its keys in their
      // original order.
      EXPECT_EQ(boost::json::serialize(body["data"]), c.data);
      const AgentCall a = seen().back();
      EXPECT_EQ(a.method + " " + a.target, c.agent);
      if (c.method == "POST") {
        EXPECT_EQ(boost::json::parse(a.body), boost::json::parse(R"({"domain":"web_5_ab12.example"})"));
      }
    }
  }
}

TEST_F(FileManagerTest, ComposerRefusalsAndFailures) {
  const auto plain = owner(std::nullopt, {}, "web_9_zz99");  // perm_composer off by default
  const std::string own = std::to_string(owner_.site.id), foreign = std::to_string(plain.site.id);
  // A foreign site is a 404 here, where the file manager answers 403. Admins and resellers have no
  // customer row, so the customer route turns them away with customer_not_found even for a site
  // that they could open in the file manager.
  const struct {
    std::string who, auth, path, want;
  } cases[] = {
      {"customer without the permission, on its own site", plain.auth,
       "/sites/" + foreign + "/composer/status",
       "403 permission_denied | permission denied: perm_composer ist in diesem Paket nicht erlaubt"},
      {"customer, another customer's site", owner_.auth, "/sites/" + foreign + "/composer/status",
       "404 not found | Site nicht gefunden"},
      {"customer, bad id", owner_.auth, "/sites/x1/composer/status",
       "400 invalid id | ID must be a positive integer"},
      {"admin on the customer route", auth_, "/sites/" + own + "/composer/status",
       "404 customer_not_found | Kunden-Profil nicht gefunden"},
      {"reseller on the customer route", reseller_auth(reseller_), "/sites/" + own + "/composer/status",
       "404 customer_not_found | Kunden-Profil nicht gefunden"},
      {"admin, unknown id", auth_, "/admin/sites/999999/composer/status",
       "404 not found | Site nicht gefunden"},
      {"admin, bad id", auth_, "/admin/sites/abc/composer/install",
       "400 invalid id | ID must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const size_t before = seen().size();
    // The method follows from the path: of the paths listed only the one for install is a POST.
    auto r = as(c.auth, c.path.ends_with("install") ? "POST" : "GET", c.path);
    EXPECT_EQ(head(r), c.want);
    EXPECT_EQ(seen().size(), before);
  }

  agent_.on("POST", "/api/v1/sites/web_5_ab12/composer/install",
            {.status = 500, .body = R"({"error":"composer.json missing"})"});
  // One expected text for both routes, admin and customer. The agent's message is quoted in full,
  // and data is present as null.
  const std::string want =
      R"({"data":null,"error":"agent: request POST /api/v1/sites/web_5_ab12/composer/install )"
      R"(returned HTTP 500: {\"error\":\"composer.json missing\"}",)"
      R"("message":"Composer install fehlgeschlagen"})";
  auto r = admin("POST", "/sites/" + own + "/composer/install");
  // A failed agent call is a 502 here, unlike the 500 of the file manager routes.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(boost::json::serialize(json_of(r)), want);
  auto logged = logs_.with_msg("agent composer install");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["site_id"].as_int64(), static_cast<int64_t>(owner_.site.id));
  // The customer's failure is answered alike and logged once too.
  r = as(owner_.auth, "POST", "/sites/" + own + "/composer/install");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(boost::json::serialize(json_of(r)), want);
  // Counted over the whole test: one line from the admin's run and one from the customer's.
  EXPECT_EQ(logs_.with_msg("agent composer install").size(), 2u);
}

}  // namespace
}  // namespace zorvik::testing
