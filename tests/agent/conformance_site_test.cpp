// The endpoint form (escaping, targets, result locations) and the site and
// web-server endpoints against the stand-in agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/endpoint.h"
#include "agent/site_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::shown;

// --- the form ------------------------------------------------------------------

TEST(EndpointForm, SegmentEscaping) {
  // A slash, question mark, hash, percent sign, semicolon and comma are escaped, while + = & : @ $
  // stay raw. A segment that is exactly . or .. has its dots escaped, since path handling gives
  // those two a special meaning; ... and a.. are ordinary names and keep theirs. Escaping works
  // byte by byte, so é, two bytes in UTF-8, becomes %C3%A9. The last input needs the explicit
  // length 3, because a view built from the bare literal would stop at the NUL and test only a.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"web1", "web1"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {"a#b", "a%23b"},
      {"100%", "100%25"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a..", "a.."},
      {"a;b,c", "a%3Bb%2Cc"},
      {"u+x=y&z:@$", "u+x=y&z:@$"},
      {"-_.~", "-_.~"},
      {"é", "%C3%A9"},
      {"", ""},
      {std::string_view("a\0b", 3), "a%00b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeSegment(in), want) << in;
}

TEST(EndpointForm, QueryEscaping) {
  // Query values follow other rules than path segments. A space becomes +, so a real plus must
  // become %2B, or 1+1 would be read back as 1 1. The & and = that a path segment keeps raw are
  // escaped here, because they would otherwise end the value or start another pair.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nodejs", "nodejs"},   {"a b", "a+b"},     {"/a b", "%2Fa+b"}, {"a&b=c", "a%26b%3Dc"},
      {"1+1", "1%2B1"},       {"%", "%25"},       {"?#", "%3F%23"},   {"-_.~", "-_.~"},
      {"ü", "%C3%BC"},        {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeQuery(in), want) << in;
}

TEST(EndpointForm, QueryKeysSortedValuesEscaped) {
  Query q;
  // Keys are sorted when encoding, but the two values of b keep the order in which they were
  // added, 2 before 1. A sort that also ordered the values, or that was not stable, would break
  // this. The escaping touches the values only after they have been placed, so u 1 ends up as u+1.
  q.add("username", "u 1").add("path", "/a b").add("b", "2").add("b", "1");
  EXPECT_EQ(q.encode(), "b=2&b=1&path=%2Fa+b&username=u+1");
  // An empty query encodes to nothing, so code that joins it to a path has to decide for itself
  // whether a question mark is needed.
  EXPECT_EQ(Query().encode(), "");
}

TEST(EndpointForm, TargetFillsSegmentsAndQueryValues) {
  // The template is a constant expression, and its two pairs of braces are counted as two
  // placeholders. Both stand in the path, so the values get segment escaping: a/b c becomes
  // a%2Fb%20c and x?y becomes x%3Fy, and neither adds a segment or starts a query.
  constexpr PathTemplate t = "/api/v1/sites/{username}/vhost/{domain}";
  EXPECT_EQ(t.placeholders(), 2u);
  auto got = target(t, {"a/b c", "x?y"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/api/v1/sites/a%2Fb%20c/vhost/x%3Fy");

  // The position of a placeholder decides its escaping. Before the question mark the space in u 1
  // becomes %20; after it the space in a b&c/d becomes +, and the & and / are escaped too. Values
  // are matched to placeholders by position, so the second value fills n, and a signed -3 keeps
  // its sign.
  constexpr PathTemplate q = "/api/v1/sites/{u}/logs?lines={n}&type={t}";
  got = target(q, {"u 1", int64_t{-3}, "a b&c/d"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/api/v1/sites/u%201/logs?lines=-3&type=a+b%26c%2Fd");

  // The largest uint64_t has to appear in full. A detour through int64_t would put -1 in the path.
  got = target("/api/v1/cron/{id}", {uint64_t{18446744073709551615u}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/api/v1/cron/18446744073709551615");
}

TEST(EndpointForm, TargetWithWrongNumberOfValuesIsAnError) {
  // target reports the bare message with the template and both counts. When the same kind of
  // failure passes through call further down, it gains the prefix "agent: build request: ".
  auto got = target("/api/v1/sites/{username}", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "endpoint /api/v1/sites/{username} takes 1 values, got 0");

  Harness h;
  // The catch-all reply means that a request which did go out would still be answered, so it is
  // the call count that shows whether anything was sent.
  h.agent().otherwise({});
  auto before = h.agent().calls().size();
  // This is the opposite mismatch, two values for one placeholder. Surplus values are refused like
  // missing ones instead of being ignored, so a caller that passes arguments for the wrong
  // template gets an error and not a request to the wrong path.
  auto st = call(h.client(), kBg, {"DELETE", "/api/v1/sites/{username}"}, {"a", "b"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("agent: build request: endpoint"));
  EXPECT_EQ(h.agent().calls().size(), before) << "nothing is sent";
}

// The transport folds "." and ".." segments into their neighbours, and an
// empty value names the collection: RemoveVhost(u, "..") would become
// DELETE /api/v1/sites/u/.
TEST(EndpointForm, DotAndEmptySegmentsAreRefusedBeforeSending) {
  Harness h;
  h.agent().otherwise({});
  // The count has to be taken before the table, because the endpoint calls run while the array
  // below is being initialised. Taken afterwards, it would already include anything they had sent.
  const auto before = h.agent().calls().size();
  struct Case {
    std::string name;
    Status st;
    std::string error;
  };
  // Each entry makes its call here and stores the finished status; the loop below only inspects
  // it. The expected text names the placeholder, so a bad domain can be told from a bad username,
  // and it quotes the refused value, which for the empty user is a pair of empty quotes.
  const Case cases[] = {
      {"user ..", DeleteSite(h.client(), kBg, ".."),
       "agent: build request: path segment {username} cannot be \"..\""},
      {"domain ..", RemoveVhost(h.client(), kBg, "u", ".."),
       "agent: build request: path segment {domain} cannot be \"..\""},
      {"domain .", RemoveVhost(h.client(), kBg, "u", "."),
       "agent: build request: path segment {domain} cannot be \".\""},
      {"empty user", EnableSite(h.client(), kBg, ""),
       "agent: build request: path segment {username} cannot be \"\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.name;
    EXPECT_EQ(c.st.error().message(), c.error) << c.name;
  }
  // The screenshot call yields image bytes and not a Status, so it does not fit the table. A
  // refused segment gives it the same build request message as the others, not the prefix it uses
  // for failures while sending.
  auto shot = GetScreenshot(h.client(), kBg, "..", "a.de", "", false);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message(),
            "agent: build request: path segment {username} cannot be \"..\"");
  // The comparison reaches back to the count taken before the table, so it covers the four calls
  // there and the screenshot call together. It must stay ahead of the checks below, which do send
  // requests.
  EXPECT_EQ(h.agent().calls().size(), before) << "nothing is sent";

  // A hand-written path with an escaped ".." reaches the agent as it is.
  h.check({.name = "escaped dots stay",
           .run =
               [](const Client& c) {
                 // DoJSON receives a finished path without placeholders, so the refusal tied to
                 // template values does not apply. escapeSegment turns the two dots into %2E%2E,
                 // which is the form the target is expected to keep.
                 return shown(c.DoJSON(kBg, "DELETE", "/api/v1/sites/" + escapeSegment("..")));
               },
           .method = "DELETE",
           .target = "/api/v1/sites/%2E%2E"});

  // Dots inside a value, and a query value that is "..", are ordinary.
  h.check({.name = "dots inside",
           .run = [](const Client& c) { return shown(RemoveVhost(c, kBg, "...", ".a.")); },
           .method = "DELETE",
           .target = "/api/v1/sites/.../vhost/.a."});
  h.check({.name = "query value ..",
           .run =
               [](const Client& c) {
                 // The placeholder stands after the question mark, where two dots cannot move a
                 // request to a neighbouring path. The value is therefore accepted and stays as
                 // raw dots.
                 return shown(call(c, kBg, {"GET", "/api/v1/q?v={v}"}, {".."}));
               },
           .method = "GET",
           .target = "/api/v1/q?v=.."});
}

// The caller's context reaches the exchange of every form.
TEST(EndpointForm, CallerContextEndsTheCall) {
  Harness h;
  // The reply is held back for five seconds, far longer than the 100 ms deadline used below. The
  // deadline case therefore ends through its context and not because the answer came in first.
  h.agent().otherwise({.status = 200, .body = "{\"data\":{}}", .delay = std::chrono::seconds(5)});
  std::stop_source cancel;
  cancel.request_stop();
  // This context has no deadline, but its stop was requested before any call starts. The calls
  // that use it must fail because of that stop, without needing a timer to run out.
  const CallContext cancelled{std::nullopt, cancel.get_token()};
  const auto short_ctx = CallContext::with_timeout(std::chrono::milliseconds(100));
  // Three kinds of call follow: one that returns only a status, one that decodes a result, and the
  // screenshot call that returns raw bytes. Each has to pass the caller's context on; one that
  // dropped it would wait for the delayed reply.
  auto st = DisableSite(h.client(), cancelled, "u");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("context canceled"));
  auto got = SiteDiagnostics(h.client(), short_ctx, "u", "d");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("context deadline exceeded"));
  // Only the start of the message is compared here, since the screenshot call puts its own prefix
  // in front of the cause.
  auto shot = GetScreenshot(h.client(), cancelled, "u", "d", "", false);
  ASSERT_FALSE(shot);
  EXPECT_THAT(shot.error().message(), ::testing::StartsWith("agent screenshot request: "));
}

TEST(EndpointForm, ObjectBodyKeepsOrderAndTypes) {
  // A List without a value and a List holding an empty vector are different things. The first
  // encodes as null and the second as [], and the expectations below keep them apart.
  List<std::string> none;
  List<std::string> empty = std::vector<std::string>{};
  EXPECT_EQ(object("username", "u<1", "apply", false, "n", int64_t{0}).bytes,
            R"({"username":"u\u003c1","apply":false,"n":0})");
  EXPECT_EQ(object("usernames", none, "x", empty).bytes, R"({"usernames":null,"x":[]})");
  EXPECT_EQ(object().bytes, "{}");
}

// A small record with one string and one number, enough to tell a decoded result from a zero one
// in the table below.
struct Pair {
  std::string name;
  int64_t size = 0;
};
// Lists the members that generic code can find through Boost.Describe; the empty parentheses say
// that there are no base classes. A member added to the struct but not to this list would be
// invisible to code that works from the description.
BOOST_DESCRIBE_STRUCT(Pair, (), (name, size))

// Where a result sits, with the answers that are easy to get wrong.
TEST(EndpointForm, ResultLocations) {
  Harness h;
  // Three endpoints share one method and path and differ only in where the result is looked for.
  // This one uses the default, the data member. The next picks the member bytes inside data, and
  // the third reads the answer from its top level.
  const Endpoint inDataEp{"GET", "/api/v1/x"};
  const Endpoint memberEp{"GET", "/api/v1/x", kStandard, inData("bytes")};
  const Endpoint wholeEp{"GET", "/api/v1/x", kStandard, kWholeAnswer};
  // Each of these lambdas fixes a result type and a location, so a table row only has to add the
  // reply. They hold the endpoints by reference, which therefore must outlive the loop at the end
  // of the test.
  auto inDataPair = [&](const Client& c) { return shown(fetch<Pair>(c, kBg, inDataEp)); };
  auto memberInt = [&](const Client& c) { return shown(fetch<int64_t>(c, kBg, memberEp)); };
  auto wholePair = [&](const Client& c) { return shown(fetch<Pair>(c, kBg, wholeEp)); };
  auto dataList = [&](const Client& c) {
    return shown(fetch<List<std::string>>(c, kBg, inDataEp));
  };
  // Holds only what varies between the rows; the method and target are the same for all and are
  // filled in by the loop. ok defaults to true, so just the failing rows have to state it.
  struct Case {
    std::string name;
    std::function<conformance::Outcome(const Client&)> run;
    testing::AgentReply reply;
    std::string result;
    bool ok = true;
  };
  // A missing or null value gives the zero value: data null and {} both yield an empty name and
  // size 0, and an absent or null member yields 0. A wrong type is an error, and so is an empty
  // body, reported as EOF. A value in the wrong place is not searched for: bytes 5 at the top
  // level still gives 0 for the member endpoint, and a record under data gives a zero record for
  // the whole-answer endpoint. For a list, null and [] stay distinct.
  const Case cases[] = {
      {"data record", inDataPair, data(R"({"name":"a","size":3,"extra":[1]})"),
       R"({"name":"a","size":3})"},
      {"data null", inDataPair, data("null"), R"({"name":"","size":0})"},
      {"no data", inDataPair, answer(200, "{}"), R"({"name":"","size":0})"},
      {"data of wrong type", inDataPair, data("7"),
       "agent: decode response: json: cannot unmarshal number into field data of type object",
       false},
      {"empty body", inDataPair, answer(200, ""), "agent: decode response: EOF", false},
      {"member", memberInt, data(R"({"bytes":4096,"other":"x"})"), "4096"},
      {"member absent", memberInt, data(R"({"other":1})"), "0"},
      {"member null", memberInt, data(R"({"bytes":null})"), "0"},
      {"member without data", memberInt, answer(200, R"({"bytes":5})"), "0"},
      {"member of wrong type", memberInt, data(R"({"bytes":"big"})"),
       "agent: decode response: json: cannot unmarshal string into value of type int64", false},
      {"whole object", wholePair, answer(200, R"({"name":"top","size":1,"data":{"name":"in"}})"),
       R"({"name":"top","size":1})"},
      {"whole object under data", wholePair, data(R"({"name":"in","size":2})"),
       R"({"name":"","size":0})"},
      {"list null", dataList, data("null"), "null"},
      {"list empty", dataList, data("[]"), "[]"},
      {"list", dataList, data(R"(["8.2","8.3"])"), R"(["8.2","8.3"])"},
      {"status error", inDataPair, answer(409, "{\"error\":\"busy\"}\n"),
       "agent: request GET /api/v1/x returned HTTP 409: {\"error\":\"busy\"}\n", false},
  };
  for (const auto& c : cases) {
    h.check({.name = c.name,
             .run = c.run,
             .method = "GET",
             .target = "/api/v1/x",
             .reply = c.reply,
             .result = c.result,
             .ok = c.ok});
  }
}

TEST(EndpointForm, CallLeavesTheAnswerUnread) {
  Harness h;
  auto run = [](const Client& c) {
    // The endpoint itself names kLong, and the rows below state the same value as the client they
    // expect. The value a b fills the path placeholder, while the object becomes the body.
    return shown(call(c, kBg, {"POST", "/api/v1/y/{a}", kLong}, {"a b"}, object("k", "v")));
  };
  // Without a result to decode, these success statuses are enough: text that is not JSON under 200
  // passes, and so do empty bodies under 204 and 202. With fetch, an empty 200 body fails with
  // EOF, as the table above shows. An endpoint moved from call to fetch would therefore start to
  // depend on the reply body.
  for (const auto& reply : {answer(200, "not json"), answer(204, ""), answer(202, "")}) {
    h.check({.name = "call " + std::to_string(reply.status),
             .run = run,
             .method = "POST",
             .target = "/api/v1/y/a%20b",
             .body = R"({"k":"v"})",
             .client = kLong,
             .reply = reply});
  }
}

// --- site and web-server endpoints -------------------------------------------------

using conformance::Row;

// A Linux user name and a domain that a careless join would turn into more
// segments or a query.
constexpr std::string_view kUser = "web 1/x";
// The escaped forms are written by hand and not computed with escapeSegment. Computed values would
// follow any change in that function, and the endpoint rows would then agree with it whatever it
// returned.
constexpr std::string_view kUserEsc = "web%201%2Fx";
// Sent raw in a path, the question mark would start a query and cut the domain short. In request
// bodies the same domain is expected unescaped, because there it is a JSON string and not part of
// the URL.
constexpr std::string_view kDomain = "a?b c";
constexpr std::string_view kDomainEsc = "a%3Fb%20c";

// Builds the expected target for kUser; without an argument it is /api/v1/sites/web%201%2Fx. The
// rest is appended as it stands, so a caller must pass text that is already escaped, as the
// RemoveVhost row does with kDomainEsc.
std::string site(std::string_view rest = {}) {
  return "/api/v1/sites/" + std::string(kUserEsc) + std::string(rest);
}

TEST(SiteEndpoints, Sites) {
  Harness h;
  // Only four fields are set. The expected body adds just ssh_enabled and redirect_http_to_https,
  // both false, and leaves the other unset fields out. Those two switches are thus always stated
  // to the agent, while an empty string or a zero number in the optional fields means that nothing
  // is sent.
  CreateSiteRequest minimal{.username = "web1",
                            .domain = "example.com",
                            .document_root = "/var/www/web1/public",
                            .php_version = "8.3"};
  // Starting from the copy, each field below gets a value other than its default, and all of them
  // must then appear in the body. Read together, the minimal and full rows show which members are
  // optional in the JSON.
  CreateSiteRequest full = minimal;
  full.php_workers = 4;
  full.ssh_enabled = true;
  full.redirect_http_to_https = true;
  full.webserver = "nginx";
  full.php_handler = "fpm";
  full.php_memory_limit = "256M";
  full.php_upload_max_filesize = "64M";
  full.php_post_max_size = "64M";
  full.php_max_execution_time = 60;
  full.php_max_input_vars = 3000;
  full.app_type = "nodejs";
  full.app_port = 3001;
  full.app_command = "npm start";
  full.app_env = "A=1";
  full.app_runtime_version = "20";
  ReconfigureSiteRequest reconf;
  reconf.domain = "example.com";
  // The expected body comes from the encoder and is not written out. The ReconfigureSite row
  // therefore checks the method, the target and that the request is passed on whole, but it would
  // not notice a changed JSON field name. The CreateSite rows that encode minimal work the same
  // way, while the first two spell their text out.
  const std::string reconf_body = json::encode(reconf);

  // CreateSite does not decode a successful reply, so 201 with plain text passes. Error texts keep
  // the reply body exactly, including a trailing newline. GetSiteStatus reads the top level, so
  // the same record under data gives a zero one. GetDiskUsage and CleanupSiteLogs each unwrap a
  // single number from data, and 123456789012 does not fit in 32 bits. SiteDiagnostics leaves a
  // missing sample list as null, so callers must not assume a list is there.
  h.check(std::vector<Row>{
      {.name = "CreateSite minimal",
       .run = [&](const Client& c) { return shown(CreateSite(c, kBg, minimal)); },
       .method = "POST",
       .target = "/api/v1/sites",
       .body = R"({"username":"web1","domain":"example.com","document_root":"/var/www/web1/public",)"
               R"("php_version":"8.3","ssh_enabled":false,"redirect_http_to_https":false})"},
      {.name = "CreateSite full",
       .run = [&](const Client& c) { return shown(CreateSite(c, kBg, full)); },
       .method = "POST",
       .target = "/api/v1/sites",
       .body = R"({"username":"web1","domain":"example.com","document_root":"/var/www/web1/public",)"
               R"("php_version":"8.3","php_workers":4,"ssh_enabled":true,"redirect_http_to_https":true,)"
               R"("webserver":"nginx","php_handler":"fpm","php_memory_limit":"256M",)"
               R"("php_upload_max_filesize":"64M","php_post_max_size":"64M",)"
               R"("php_max_execution_time":60,"php_max_input_vars":3000,"app_type":"nodejs",)"
               R"("app_port":3001,"app_command":"npm start","app_env":"A=1","app_runtime_version":"20"})"},
      {.name = "CreateSite answered with a body that is not JSON",
       .run = [&](const Client& c) { return shown(CreateSite(c, kBg, minimal)); },
       .method = "POST",
       .target = "/api/v1/sites",
       .body = json::encode(minimal),
       .reply = answer(201, "created")},
      {.name = "CreateSite conflict",
       .run = [&](const Client& c) { return shown(CreateSite(c, kBg, minimal)); },
       .method = "POST",
       .target = "/api/v1/sites",
       .body = json::encode(minimal),
       .reply = answer(409, "{\"error\":\"user exists\"}"),
       .result = "agent: request POST /api/v1/sites returned HTTP 409: {\"error\":\"user exists\"}",
       .ok = false},
      {.name = "DeleteSite",
       .run = [](const Client& c) { return shown(DeleteSite(c, kBg, kUser)); },
       .method = "DELETE",
       .target = site()},
      {.name = "DeleteSite not found",
       .run = [](const Client& c) { return shown(DeleteSite(c, kBg, kUser)); },
       .method = "DELETE",
       .target = site(),
       .reply = answer(404, "site not found\n"),
       .result = "agent: request DELETE " + site() + " returned HTTP 404: site not found\n",
       .ok = false},
      {.name = "RemoveVhost",
       .run = [](const Client& c) { return shown(RemoveVhost(c, kBg, kUser, kDomain)); },
       .method = "DELETE",
       .target = site("/vhost/") + std::string(kDomainEsc)},
      {.name = "SuspendSite",
       .run = [](const Client& c) { return shown(SuspendSite(c, kBg, kUser, kDomain)); },
       .method = "POST",
       .target = site("/suspend"),
       .body = R"({"domain":"a?b c"})"},
      {.name = "RestoreSite",
       .run = [](const Client& c) { return shown(RestoreSite(c, kBg, kUser, "x.de")); },
       .method = "POST",
       .target = site("/restore"),
       .body = R"({"domain":"x.de"})"},
      {.name = "EnableSite",
       .run = [](const Client& c) { return shown(EnableSite(c, kBg, kUser)); },
       .method = "POST",
       .target = site("/enable")},
      {.name = "DisableSite",
       .run = [](const Client& c) { return shown(DisableSite(c, kBg, kUser)); },
       .method = "POST",
       .target = site("/disable")},
      {.name = "ReconfigureSite",
       .run = [&](const Client& c) { return shown(ReconfigureSite(c, kBg, kUser, reconf)); },
       .method = "PUT",
       .target = site("/reconfigure"),
       .body = reconf_body},
      {.name = "GetSiteStatus from the top level",
       .run = [](const Client& c) { return shown(GetSiteStatus(c, kBg, kUser)); },
       .method = "GET",
       .target = site("/status"),
       .reply = answer(200, R"({"username":"web1","active":true,"disk_used_bytes":1048576,"x":1})"),
       .result = R"({"username":"web1","active":true,"disk_used_bytes":1048576})"},
      {.name = "GetSiteStatus under data stays zero",
       .run = [](const Client& c) { return shown(GetSiteStatus(c, kBg, kUser)); },
       .method = "GET",
       .target = site("/status"),
       .reply = data(R"({"username":"web1","active":true,"disk_used_bytes":5})"),
       .result = R"({"username":"","active":false,"disk_used_bytes":0})"},
      {.name = "GetDiskUsage",
       .run = [](const Client& c) { return shown(GetDiskUsage(c, kBg, kUser)); },
       .method = "GET",
       .target = site("/disk-usage"),
       .reply = data(R"({"bytes":123456789012})"),
       .result = "123456789012"},
      {.name = "SiteDiagnostics",
       .run = [](const Client& c) { return shown(SiteDiagnostics(c, kBg, kUser, kDomain)); },
       .method = "POST",
       .target = "/api/v1/system/site-diagnostics",
       .body = R"({"username":"web 1/x","domain":"a?b c"})",
       .reply = data(R"({"fpm_unit_exists":true,"fpm_active":true,"php_fatal_count":2,)"
                     R"("php_fatal_last":"boom","php_fatal_sample":["a","b"],"http_5xx_count":3,)"
                     R"("http_lines":100,"slowlog_count":1,"slowlog_last":"slow",)"
                     R"("disk_quota_active":true,"disk_used_kb":10,"disk_limit_kb":20,)"
                     R"("inode_used":5,"inode_limit":9})"),
       .result = R"({"fpm_unit_exists":true,"fpm_active":true,"php_fatal_count":2,)"
                 R"("php_fatal_last":"boom","php_fatal_sample":["a","b"],"http_5xx_count":3,)"
                 R"("http_lines":100,"slowlog_count":1,"slowlog_last":"slow",)"
                 R"("disk_quota_active":true,"disk_used_kb":10,"disk_limit_kb":20,)"
                 R"("inode_used":5,"inode_limit":9})"},
      {.name = "SiteDiagnostics without a sample keeps it null",
       .run = [](const Client& c) { return shown(SiteDiagnostics(c, kBg, "u", "d")); },
       .method = "POST",
       .target = "/api/v1/system/site-diagnostics",
       .body = R"({"username":"u","domain":"d"})",
       .reply = data(R"({"php_fatal_count":0})"),
       .result = R"({"fpm_unit_exists":false,"fpm_active":false,"php_fatal_count":0,)"
                 R"("php_fatal_last":"","php_fatal_sample":null,"http_5xx_count":0,)"
                 R"("http_lines":0,"slowlog_count":0,"slowlog_last":"",)"
                 R"("disk_quota_active":false,"disk_used_kb":0,"disk_limit_kb":0,)"
                 R"("inode_used":0,"inode_limit":0})"},
      {.name = "SecurityPosture",
       .run = [](const Client& c) { return shown(SecurityPosture(c, kBg, kUser)); },
       .method = "POST",
       .target = "/api/v1/system/site-security-posture",
       .body = R"({"username":"web 1/x"})",
       .reply = data(R"({"fpm_pool":true,"open_basedir":true,"disable_functions":false,)"
                     R"("ffi_disabled":true,"tmp_isolated":false,"webroot_perms":true,)"
                     R"("apparmor_loaded":true,"apparmor_mode":"enforce","slice_limits":true})"),
       .result = R"({"fpm_pool":true,"open_basedir":true,"disable_functions":false,)"
                 R"("ffi_disabled":true,"tmp_isolated":false,"webroot_perms":true,)"
                 R"("apparmor_loaded":true,"apparmor_mode":"enforce","slice_limits":true})"},
      {.name = "CleanupSiteLogs",
       .run = [](const Client& c) { return shown(CleanupSiteLogs(c, kBg, kUser)); },
       .method = "POST",
       .target = "/api/v1/system/cleanup-site-logs",
       .body = R"({"username":"web 1/x"})",
       .reply = data(R"({"freed_kb":2048})"),
       .result = "2048"},
      {.name = "RunSiteCLI",
       .run =
           [](const Client& c) {
             // The row expects the kLong client for this call. The exit code 3 belongs to a normal
             // result: a command that fails on the site does not make the call fail, so the caller
             // has to look at exit_code. The row below leaves everything but the binary unset and
             // expects args as null, with an empty cwd and a timeout of 0 still written.
             return shown(RunSiteCLI(c, kBg, kUser,
                                     {.binary = "wp",
                                      .args = std::vector<std::string>{"plugin", "list"},
                                      .cwd = "/var/www",
                                      .timeout_seconds = 120}));
           },
       .method = "POST",
       .target = site("/cli"),
       .body = R"({"binary":"wp","args":["plugin","list"],"cwd":"/var/www","timeout_seconds":120})",
       .client = kLong,
       .reply = data(R"({"stdout":"ok\n","stderr":"warn","exit_code":3})"),
       .result = R"({"stdout":"ok\n","stderr":"warn","exit_code":3})"},
      {.name = "RunSiteCLI without arguments",
       .run = [](const Client& c) { return shown(RunSiteCLI(c, kBg, "u", {.binary = "php"})); },
       .method = "POST",
       .target = "/api/v1/sites/u/cli",
       .body = R"({"binary":"php","args":null,"cwd":"","timeout_seconds":0})",
       .client = kLong,
       .result = R"({"stdout":"","stderr":"","exit_code":0})"},
      {.name = "RefreshScreenshots",
       .run =
           [](const Client& c) {
             // The third member is the WordPress path. It is empty for u1 and then left out of the
             // JSON, while u2 carries wp_path with /wp.
             return shown(RefreshScreenshots(
                 c, kBg,
                 std::vector<ScreenshotSite>{{"u1", "a.de", ""}, {"u2", "b.de", "/wp"}}));
           },
       .method = "POST",
       .target = "/api/v1/screenshots/refresh",
       .body = R"({"sites":[{"username":"u1","domain":"a.de"},)"
               R"({"username":"u2","domain":"b.de","wp_path":"/wp"}]})"},
      {.name = "RefreshScreenshots without a list",
       .run = [](const Client& c) { return shown(RefreshScreenshots(c, kBg, std::nullopt)); },
       .method = "POST",
       .target = "/api/v1/screenshots/refresh",
       .body = R"({"sites":null})"},
  });
}

TEST(SiteEndpoints, RemoveVhostKeepsFourSegments) {
  Harness h;
  // check hands back the call the agent recorded, so the parsed path and query can be examined
  // separately, beyond the comparison with the target.
  auto call = h.check({.name = "RemoveVhost",
                       .run = [](const Client& c) { return shown(RemoveVhost(c, kBg, "a/b", "c/d?e")); },
                       .method = "DELETE",
                       .target = "/api/v1/sites/a%2Fb/vhost/c%2Fd%3Fe"});
  // The assertion must come first, since the lines below dereference the recorded call.
  ASSERT_TRUE(call);
  EXPECT_EQ(call->query, "");
  // /api/v1/sites/a%2Fb/vhost/c%2Fd%3Fe has six slashes, so the ones inside a/b and c/d have added
  // no segment. The empty query above shows that the question mark in d?e did not start one.
  EXPECT_EQ(std::count(call->path.begin(), call->path.end(), '/'), 6);
}

TEST(SiteEndpoints, Screenshot) {
  Harness h;
  // Builds the run function for one page path and refresh choice, capturing both by value because
  // the row runs after this lambda has returned. page is only a view, so the text behind it must
  // live longer; the rows pass string literals, which do.
  auto shot = [](std::string_view page, bool refresh) {
    return [page, refresh](const Client& c) {
      return shown(GetScreenshot(c, kBg, kUser, "a&b.de", page, refresh));
    };
  };
  // The length 10 is needed because the ninth byte is NUL. Without it the string would end there,
  // and the rows could not show that the image bytes come through whole.
  const std::string png("\x89PNG\r\n\x1a\n\0\1", 10);
  // The domain a&b.de becomes a%26b.de in the query. A raw & would end the domain after a and
  // begin another parameter.
  const std::string base = site("/screenshot?domain=a%26b.de");
  // An empty page path and / give the same target, without a path parameter. refresh is sent as 1
  // when true and left out when false. Only 200 is accepted here among the replies tried: 204 and
  // 206 are failures, although call treats 204 as success. A 200 with an empty body still succeeds
  // and yields empty bytes, so the caller has to check for an image without content. The failure
  // text holds the status and the raw body, but neither method nor path.
  h.check(std::vector<Row>{
      {.name = "no page path",
       .run = shot("", false),
       .method = "GET",
       .target = base,
       .reply = {.status = 200, .body = png, .content_type = "image/png"},
       .result = json::encode(png)},
      {.name = "page path /",
       .run = shot("/", false),
       .method = "GET",
       .target = base,
       .reply = {.status = 200, .body = png, .content_type = "image/png"},
       .result = json::encode(png)},
      {.name = "page path and refresh",
       .run = shot("/blog", true),
       .method = "GET",
       .target = base + "&path=%2Fblog&refresh=1",
       .reply = {.status = 200, .body = "", .content_type = "image/png"},
       .result = "\"\""},
      {.name = "page path with a space",
       .run = shot("/a b", false),
       .method = "GET",
       .target = base + "&path=%2Fa+b",
       .reply = {.status = 200, .body = "x", .content_type = "image/png"},
       .result = "\"x\""},
      {.name = "204 is a failure",
       .run = shot("", false),
       .method = "GET",
       .target = base,
       .reply = answer(204, ""),
       .result = "agent screenshot HTTP 204: ",
       .ok = false},
      {.name = "206 is a failure",
       .run = shot("", false),
       .method = "GET",
       .target = base,
       .reply = answer(206, "part"),
       .result = "agent screenshot HTTP 206: part",
       .ok = false},
      {.name = "404",
       .run = shot("", false),
       .method = "GET",
       .target = base,
       .reply = answer(404, "{\"error\":\"no shot\"}\n"),
       .result = "agent screenshot HTTP 404: {\"error\":\"no shot\"}\n",
       .ok = false},
  });
}

TEST(SiteEndpoints, ScreenshotIsSentOnceAndWrapsTransportFailures) {
  testing::RefusingPort port;
  int sleeps = 0;
  ClientOptions o;
  o.env = [](const char*) { return std::nullopt; };
  // The comma operator first counts the pause and then yields true. No real time passes, and the
  // counter shows how often the client wanted to wait. The lambda refers to sleeps, so that
  // variable has to outlive the client.
  o.sleep = [&](const CallContext&, std::chrono::milliseconds) { return ++sleeps, true; };
  auto c = NewClient(port.url(), "t", {}, o);
  auto got = GetScreenshot(*c, kBg, "u", "d", "", false);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("agent screenshot request: "));
  // This check must stand before the EnableSite call below, because both calls share one client
  // and one counter.
  EXPECT_EQ(sleeps, 0) << "no retry";
  // For comparison: the generic calls retry a refused connection.
  EXPECT_FALSE(EnableSite(*c, kBg, "u"));
  // The counter was still 0 before EnableSite, so all three pauses belong to that call. A change
  // in the number of retries for a refused connection shows up here.
  EXPECT_EQ(sleeps, 3);
}

TEST(SiteEndpoints, WebServerPHPAndRedirects) {
  Harness h;
  // FPMPoolDrift expects [] in the row named null, so its callers always get a list there to walk
  // through, and an entry that names only its user has its other members filled with zero values.
  // GetPHPVersions reports an object where a list belongs as an error naming the type []string.
  // GetNginxDirectives unwraps the directives member, so the caller receives the plain text and
  // not an object.
  h.check(std::vector<Row>{
      {.name = "RestartUserFPM",
       .run = [](const Client& c) { return shown(RestartUserFPM(c, kBg, kUser)); },
       .method = "POST",
       .target = "/api/v1/phpfpm/restart-user",
       .body = R"({"username":"web 1/x"})"},
      {.name = "FPMPoolDrift",
       .run = [](const Client& c) { return shown(FPMPoolDrift(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/phpfpm/pool-drift",
       .reply = data(R"([{"username":"u1","php_version":"8.2","max_children":5,)"
                     R"("short_open_tag":true,"short_open_tag_known":true},{"username":"u2"}])"),
       .result = R"([{"username":"u1","php_version":"8.2","max_children":5,)"
                 R"("short_open_tag":true,"short_open_tag_known":true},)"
                 R"({"username":"u2","php_version":"","max_children":0,)"
                 R"("short_open_tag":false,"short_open_tag_known":false}])"},
      {.name = "FPMPoolDrift null",
       .run = [](const Client& c) { return shown(FPMPoolDrift(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/phpfpm/pool-drift",
       .result = "[]"},
      {.name = "GetPHPVersions",
       .run = [](const Client& c) { return shown(GetPHPVersions(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/php-versions",
       .reply = data(R"(["8.1","8.3"])"),
       .result = R"(["8.1","8.3"])"},
      {.name = "GetPHPVersions of the wrong type",
       .run = [](const Client& c) { return shown(GetPHPVersions(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/php-versions",
       .reply = data(R"({"8.1":true})"),
       .result = "agent: decode response: json: cannot unmarshal object into field data of type "
                 "[]string",
       .ok = false},
      {.name = "GetNginxDirectives",
       .run = [](const Client& c) { return shown(GetNginxDirectives(c, kBg, kUser)); },
       .method = "GET",
       .target = site("/nginx-directives"),
       .reply = data(R"({"directives":"gzip on;"})"),
       .result = R"("gzip on;")"},
      {.name = "SetNginxDirectives",
       .run = [](const Client& c) { return shown(SetNginxDirectives(c, kBg, kUser, "expires 1d;")); },
       .method = "PUT",
       .target = site("/nginx-directives"),
       .body = R"({"directives":"expires 1d;"})"},
      {.name = "ValidateNginxDirectives",
       .run =
           [](const Client& c) {
             // The line break inside the text is sent as the JSON escape \n. A rejected
             // configuration is an ordinary result: the call succeeds with valid set to false and
             // the reason in error. Checking only whether the call worked would therefore miss it.
             return shown(ValidateNginxDirectives(c, kBg, "gzip on;\nlocation /x { }"));
           },
       .method = "POST",
       .target = "/api/v1/nginx/validate-directives",
       .body = R"({"directives":"gzip on;\nlocation /x { }"})",
       .reply = data(R"({"valid":false,"error":"unexpected \"}\""})"),
       .result = R"({"valid":false,"error":"unexpected \"}\""})"},
      {.name = "CreateRedirectVhost without aliases",
       .run =
           [](const Client& c) {
             return shown(CreateRedirectVhost(c, kBg,
                                              {.domain = "old.de",
                                               .redirect_url = "https://new.de/?a=1&b=2",
                                               .redirect_type = 301}));
           },
       .method = "POST",
       .target = "/api/v1/redirect-vhost",
       .body = R"({"domain":"old.de","redirect_url":"https://new.de/?a=1\u0026b=2",)"
               R"("redirect_type":301,"ssl_enabled":false})"},
      {.name = "CreateRedirectVhost with aliases",
       .run =
           [](const Client& c) {
             // With one alias set, the list appears between domain and redirect_url, in the order
             // the fields are initialised. Only this member comes and goes between the two rows.
             return shown(CreateRedirectVhost(c, kBg,
                                              {.domain = "old.de",
                                               .aliases = {"www.old.de"},
                                               .redirect_url = "https://new.de",
                                               .redirect_type = 302,
                                               .ssl_enabled = true}));
           },
       .method = "POST",
       .target = "/api/v1/redirect-vhost",
       .body = R"({"domain":"old.de","aliases":["www.old.de"],"redirect_url":"https://new.de",)"
               R"("redirect_type":302,"ssl_enabled":true})"},
      {.name = "DeleteRedirectVhost",
       .run = [](const Client& c) { return shown(DeleteRedirectVhost(c, kBg, kDomain)); },
       .method = "DELETE",
       .target = "/api/v1/redirect-vhost/" + std::string(kDomainEsc)},
      {.name = "RenderStagingVhost",
       .run =
           [](const Client& c) {
             // The user is part of the path and is escaped there, while the three staging settings
             // travel in the body.
             return shown(RenderStagingVhost(c, kBg, kUser,
                                             {.php_version = "8.3",
                                              .staging_path = "/var/www/s",
                                              .staging_domain = "staging.a.de"}));
           },
       .method = "POST",
       .target = site("/staging-vhost"),
       .body = R"({"php_version":"8.3","staging_path":"/var/www/s","staging_domain":"staging.a.de"})"},
  });
}

TEST(SiteEndpoints, Staging) {
  Harness h;
  // The entry is filled by position: engine, production name, staging name, staging user, staging
  // password. All five are strings, so a swap would compile and show only in the JSON. The
  // password contains a quote, which must come out escaped or it would end the string early.
  const std::vector<StagingDBSpec> dbs{{"mysql", "shop", "shop_stg", "stg", "p\"w"}};
  const std::string dbs_json =
      R"([{"engine":"mysql","prod_name":"shop","staging_name":"shop_stg","staging_user":"stg",)"
      R"("staging_pass":"p\"w"}])";
  h.check(std::vector<Row>{
      {.name = "CloneSiteStaging",
       .run =
           [&](const Client& c) {
             // The database list is joined into the expected body from dbs_json, which the push
             // row uses as well, so both requests must encode the entries alike. The row after
             // this one sets only the username: the other strings are still sent, as empty text,
             // and databases is null.
             return shown(CloneSiteStaging(c, kBg,
                                           {.username = "u",
                                            .prod_doc_root = "/p",
                                            .staging_path = "/s",
                                            .staging_domain = "s.a.de",
                                            .prod_domain = "a.de",
                                            .php_version = "8.2",
                                            .databases = dbs}));
           },
       .method = "POST",
       .target = "/api/v1/staging/clone",
       .body = R"({"username":"u","prod_doc_root":"/p","staging_path":"/s","staging_domain":"s.a.de",)"
               R"("prod_domain":"a.de","php_version":"8.2","databases":)" +
               dbs_json + "}"},
      {.name = "CloneSiteStaging without databases",
       .run = [](const Client& c) { return shown(CloneSiteStaging(c, kBg, {.username = "u"})); },
       .method = "POST",
       .target = "/api/v1/staging/clone",
       .body = R"({"username":"u","prod_doc_root":"","staging_path":"","staging_domain":"",)"
               R"("prod_domain":"","php_version":"","databases":null})"},
      {.name = "DeleteSiteStaging with an empty list",
       .run =
           [](const Client& c) {
             // A list that is set but empty is sent as [], whereas the clone request without
             // databases sends null. The agent can thus tell a site with no databases from a
             // request that says nothing about them.
             return shown(DeleteSiteStaging(c, kBg,
                                            {.username = "u",
                                             .staging_path = "/s",
                                             .nginx_config_path = "/etc/nginx/s.conf",
                                             .databases = std::vector<StagingDBSpec>{}}));
           },
       .method = "POST",
       .target = "/api/v1/staging/delete",
       .body = R"({"username":"u","staging_path":"/s","nginx_config_path":"/etc/nginx/s.conf",)"
               R"("databases":[]})"},
      {.name = "PushSiteToLive",
       .run =
           [&](const Client& c) {
             // include_db is false, yet the databases are still sent. The flag does not filter the
             // list on this side; both values go to the agent as the caller gave them.
             return shown(PushSiteToLive(c, kBg,
                                         {.username = "u",
                                          .staging_path = "/s",
                                          .prod_doc_root = "/p",
                                          .include_db = false,
                                          .databases = dbs}));
           },
       .method = "POST",
       .target = "/api/v1/staging/push-to-live",
       .body = R"({"username":"u","staging_path":"/s","prod_doc_root":"/p","include_db":false,)"
               R"("databases":)" +
               dbs_json + "}"},
  });
}

TEST(SiteEndpoints, Slices) {
  Harness h;
  // The same text is used as the agent's reply and as the expected result, so a record has to
  // survive decoding and encoding unchanged. The fractions 12.5 and 2.44 must be kept, and the
  // whole number 3 in io_write_mb must not turn into 3.0.
  const std::string metrics =
      R"({"username":"u1","available":true,"memory_max_mb":512,"memory_current_mb":12.5,)"
      R"("memory_percent":2.44,"cpu_usage_usec":123456,"cpu_quota_pct":100,"tasks_current":7,)"
      R"("tasks_max":64,"io_read_mb":0.1,"io_write_mb":3,"cpu_throttled_usec":9,)"
      R"("cpu_throttled":true,"memory_throttled":false})";
  // This is how a record looks when nothing was decoded into it: every member is present with its
  // zero value. available is false here, which separates it from a slice that reports real zeros.
  const std::string zero_metrics =
      R"({"username":"","available":false,"memory_max_mb":0,"memory_current_mb":0,)"
      R"("memory_percent":0,"cpu_usage_usec":0,"cpu_quota_pct":0,"tasks_current":0,)"
      R"("tasks_max":0,"io_read_mb":0,"io_write_mb":0,"cpu_throttled_usec":0,)"
      R"("cpu_throttled":false,"memory_throttled":false})";
  // The two metrics calls look in different places. The list is taken from data, while the record
  // of a single customer is read from the top level, so the last row, which puts it under data,
  // expects zero metrics and no error.
  h.check(std::vector<Row>{
      {.name = "CreateSlice with zeros",
       .run = [](const Client& c) { return shown(CreateSlice(c, kBg, {.username = "u"})); },
       .method = "POST",
       .target = "/api/v1/slices",
       .body = R"({"username":"u","cpu_quota_percent":0,"memory_max_mb":0,"io_read_bps":0,)"
               R"("io_write_bps":0,"tasks_max":0})"},
      {.name = "CreateSlice",
       .run =
           [](const Client& c) {
             // The values are given by position: user, CPU quota 150, memory 1024, read and write
             // limits in bytes per second, then 128 tasks. The limits 10485760 and 5242880 are
             // sent unscaled. The row above shows that limits left unset are sent as 0 and not
             // omitted.
             return shown(CreateSlice(c, kBg, {"u", 150, 1024, 10485760, 5242880, 128}));
           },
       .method = "POST",
       .target = "/api/v1/slices",
       .body = R"({"username":"u","cpu_quota_percent":150,"memory_max_mb":1024,)"
               R"("io_read_bps":10485760,"io_write_bps":5242880,"tasks_max":128})"},
      {.name = "DeleteSlice",
       .run = [](const Client& c) { return shown(DeleteSlice(c, kBg, kUser)); },
       .method = "DELETE",
       .target = "/api/v1/slices/" + std::string(kUserEsc)},
      {.name = "ListAllSliceMetrics",
       .run = [](const Client& c) { return shown(ListAllSliceMetrics(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/slices/metrics",
       .reply = data("[" + metrics + "]"),
       .result = "[" + metrics + "]"},
      {.name = "ApplyCustomerSlice",
       .run =
           [](const Client& c) {
             // The order differs from CreateSlice: memory comes first, then the CPU quota and the
             // task limit, and the disk rates are in the mbps fields instead of bps. As the values
             // are numbers filled by position, copying the order of the other request would
             // compile and set the wrong limits. The user is in the path and not in the body.
             return shown(ApplyCustomerSlice(c, kBg, kUser, {2048, 200, 256, 50, 20, 0, 0}));
           },
       .method = "POST",
       .target = "/api/v1/customers/" + std::string(kUserEsc) + "/slice",
       .body = R"({"memory_max_mb":2048,"cpu_quota_pct":200,"tasks_max":256,"io_read_mbps":50,)"
               R"("io_write_mbps":20,"io_read_iops":0,"io_write_iops":0})"},
      {.name = "DeleteCustomerSlice",
       .run = [](const Client& c) { return shown(DeleteCustomerSlice(c, kBg, kUser)); },
       .method = "DELETE",
       .target = "/api/v1/customers/" + std::string(kUserEsc) + "/slice"},
      {.name = "GetCustomerSliceMetrics from the top level",
       .run = [](const Client& c) { return shown(GetCustomerSliceMetrics(c, kBg, kUser)); },
       .method = "GET",
       .target = "/api/v1/customers/" + std::string(kUserEsc) + "/slice-metrics",
       .reply = answer(200, metrics),
       .result = metrics},
      {.name = "GetCustomerSliceMetrics under data stays zero",
       .run = [](const Client& c) { return shown(GetCustomerSliceMetrics(c, kBg, "u")); },
       .method = "GET",
       .target = "/api/v1/customers/u/slice-metrics",
       .reply = data(metrics),
       .result = zero_metrics},
  });
}

TEST(SiteEndpoints, OrphansPresenceAndPermissions) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "ListOrphans",
       .run =
           [](const Client& c) {
             // The outer braces build the request and the inner vector is its list of known users.
             // In the reply, the entry for bare names only two members, and the rest come back as
             // false, 0 or empty text. The next row passes an empty request and expects
             // known_usernames as null.
             return shown(ListOrphans(c, kBg, {std::vector<std::string>{"u1", "u2"}}));
           },
       .method = "POST",
       .target = "/api/v1/system/orphans",
       .body = R"({"known_usernames":["u1","u2"]})",
       .reply = data(R"([{"username":"old","has_dir":true,"has_user":false,)"
                     R"("pool_files":["/etc/php/8.2/fpm/pool.d/old.conf"],"dir_size":4096,)"
                     R"("dir_mode":"0750","dir_owner":"old","home_dir":"/var/www/old"},)"
                     R"({"username":"bare","pool_files":[]}])"),
       .result = R"([{"username":"old","has_dir":true,"has_user":false,)"
                 R"("pool_files":["/etc/php/8.2/fpm/pool.d/old.conf"],"dir_size":4096,)"
                 R"("dir_mode":"0750","dir_owner":"old","home_dir":"/var/www/old"},)"
                 R"({"username":"bare","has_dir":false,"has_user":false,"pool_files":[],)"
                 R"("dir_size":0,"dir_mode":"","dir_owner":"","home_dir":""}])"},
      {.name = "ListOrphans without known users",
       .run = [](const Client& c) { return shown(ListOrphans(c, kBg, {})); },
       .method = "POST",
       .target = "/api/v1/system/orphans",
       .body = R"({"known_usernames":null})",
       .reply = data("[]"),
       .result = "[]"},
      {.name = "CleanupOrphan",
       .run = [](const Client& c) { return shown(CleanupOrphan(c, kBg, kUser)); },
       .method = "POST",
       .target = "/api/v1/system/orphans/cleanup",
       .body = R"({"username":"web 1/x"})",
       .client = kLong},
      {.name = "ListApacheOrphans",
       .run =
           [](const Client& c) {
             // Here the list is set but empty, so known_domains is sent as []. The ListOrphans row
             // without known users shows the other case, where no list was set and null is sent.
             return shown(ListApacheOrphans(c, kBg, {std::vector<std::string>{}}));
           },
       .method = "POST",
       .target = "/api/v1/system/apache-orphans",
       .body = R"({"known_domains":[]})",
       .reply = data(R"([{"domain":"x.de","available_path":"/etc/apache2/sites-available/x.conf",)"
                     R"("enabled":true,"size_bytes":812}])"),
       .result = R"([{"domain":"x.de","available_path":"/etc/apache2/sites-available/x.conf",)"
                 R"("enabled":true,"size_bytes":812}])"},
      {.name = "CleanupApacheOrphan",
       .run = [](const Client& c) { return shown(CleanupApacheOrphan(c, kBg, "x.de")); },
       .method = "POST",
       .target = "/api/v1/system/apache-orphans/cleanup",
       .body = R"({"domain":"x.de"})"},
      {.name = "CheckSitePresence",
       .run =
           [](const Client& c) {
             // Both lists come back as the agent sent them, so the empty missing list stays []. In
             // the row below, present is null and missing is absent, and both end up as null. A
             // caller has to cope with null before walking through either list.
             return shown(CheckSitePresence(c, kBg, std::vector<std::string>{"u1", "u2"}));
           },
       .method = "POST",
       .target = "/api/v1/system/site-presence",
       .body = R"({"usernames":["u1","u2"]})",
       .reply = data(R"({"present":["u1"],"missing":[]})"),
       .result = R"({"present":["u1"],"missing":[]})"},
      {.name = "CheckSitePresence with null lists",
       .run = [](const Client& c) { return shown(CheckSitePresence(c, kBg, std::nullopt)); },
       .method = "POST",
       .target = "/api/v1/system/site-presence",
       .body = R"({"usernames":null})",
       .reply = data(R"({"present":null})"),
       .result = R"({"present":null,"missing":null})"},
      {.name = "CheckWebrootPermissions report only",
       .run =
           [](const Client& c) {
             // The result is the list under wrong, and the n beside it is dropped. With apply
             // false the entry comes back as not fixed, and it has no error member, which is left
             // out when there is none.
             return shown(
                 CheckWebrootPermissions(c, kBg, std::vector<std::string>{"u1"}, false));
           },
       .method = "POST",
       .target = "/api/v1/system/webroot-permissions",
       .body = R"({"usernames":["u1"],"apply":false})",
       .reply = data(R"({"wrong":[{"username":"u1","reason":"mode 0777","fixed":false}],"n":1})"),
       .result = R"([{"username":"u1","reason":"mode 0777","fixed":false}])"},
      {.name = "CheckWebrootPermissions apply, no list",
       .run =
           [](const Client& c) {
             // No list of users is sent as null, together with apply true. The entry shows a
             // repair that failed: fixed is false and error holds the cause, yet the call itself
             // succeeds. Whoever applies repairs has to check each entry as well as the outcome of
             // the call.
             return shown(CheckWebrootPermissions(c, kBg, std::nullopt, true));
           },
       .method = "POST",
       .target = "/api/v1/system/webroot-permissions",
       .body = R"({"usernames":null,"apply":true})",
       .reply = data(R"({"wrong":[{"username":"u1","reason":"owner","fixed":false,)"
                     R"("error":"chown: denied"}]})"),
       .result = R"([{"username":"u1","reason":"owner","fixed":false,"error":"chown: denied"}])"},
      {.name = "CheckWebrootPermissions empty list",
       .run =
           [](const Client& c) {
             // An empty list of users stays [] in the request. On the way back a null wrong list
             // becomes [], unlike the lists of CheckSitePresence, which keep null, so this result
             // can be walked through directly.
             return shown(CheckWebrootPermissions(c, kBg, std::vector<std::string>{}, true));
           },
       .method = "POST",
       .target = "/api/v1/system/webroot-permissions",
       .body = R"({"usernames":[],"apply":true})",
       .reply = data(R"({"wrong":null})"),
       .result = "[]"},
  });
}

}  // namespace
}  // namespace zorvik::agent
