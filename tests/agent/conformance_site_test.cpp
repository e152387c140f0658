// The endpoint form (escaping, targets, result locations) and the site and
// web-server endpoints against the stand-in agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/endpoint.h"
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
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"web1", "web1"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {"a#b", "a%23b"},
      {"100%", "100%25"},
      {"..", ".."},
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
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nodejs", "nodejs"},   {"a b", "a+b"},     {"/a b", "%2Fa+b"}, {"a&b=c", "a%26b%3Dc"},
      {"1+1", "1%2B1"},       {"%", "%25"},       {"?#", "%3F%23"},   {"-_.~", "-_.~"},
      {"ü", "%C3%BC"},        {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeQuery(in), want) << in;
}

TEST(EndpointForm, QueryKeysSortedValuesEscaped) {
  Query q;
  q.add("username", "u 1").add("path", "/a b").add("b", "2").add("b", "1");
  EXPECT_EQ(q.encode(), "b=2&b=1&path=%2Fa+b&username=u+1");
  EXPECT_EQ(Query().encode(), "");
}

TEST(EndpointForm, TargetFillsSegmentsAndQueryValues) {
  constexpr PathTemplate t = "/api/v1/sites/{username}/vhost/{domain}";
  EXPECT_EQ(t.placeholders(), 2u);
  auto got = target(t, {"a/b c", "x?y"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/api/v1/sites/a%2Fb%20c/vhost/x%3Fy");

  constexpr PathTemplate q = "/api/v1/sites/{u}/logs?lines={n}&type={t}";
  got = target(q, {"u 1", int64_t{-3}, "a b&c/d"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/api/v1/sites/u%201/logs?lines=-3&type=a+b%26c%2Fd");

  got = target("/api/v1/cron/{id}", {uint64_t{18446744073709551615u}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/api/v1/cron/18446744073709551615");
}

TEST(EndpointForm, TargetWithWrongNumberOfValuesIsAnError) {
  auto got = target("/api/v1/sites/{username}", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "endpoint /api/v1/sites/{username} takes 1 values, got 0");

  Harness h;
  h.agent().otherwise({});
  auto before = h.agent().calls().size();
  auto st = call(h.client(), kBg, {"DELETE", "/api/v1/sites/{username}"}, {"a", "b"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("agent: build request: endpoint"));
  EXPECT_EQ(h.agent().calls().size(), before) << "nothing is sent";
}

TEST(EndpointForm, ObjectBodyKeepsOrderAndTypes) {
  List<std::string> none;
  List<std::string> empty = std::vector<std::string>{};
  EXPECT_EQ(object("username", "u<1", "apply", false, "n", int64_t{0}).bytes,
            R"({"username":"u\u003c1","apply":false,"n":0})");
  EXPECT_EQ(object("usernames", none, "x", empty).bytes, R"({"usernames":null,"x":[]})");
  EXPECT_EQ(object().bytes, "{}");
}

struct Pair {
  std::string name;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (name, size))

// Where a result sits, with the answers that are easy to get wrong.
TEST(EndpointForm, ResultLocations) {
  Harness h;
  const Endpoint inDataEp{"GET", "/api/v1/x"};
  const Endpoint memberEp{"GET", "/api/v1/x", kStandard, inData("bytes")};
  const Endpoint wholeEp{"GET", "/api/v1/x", kStandard, kWholeAnswer};
  auto inDataPair = [&](const Client& c) { return shown(fetch<Pair>(c, kBg, inDataEp)); };
  auto memberInt = [&](const Client& c) { return shown(fetch<int64_t>(c, kBg, memberEp)); };
  auto wholePair = [&](const Client& c) { return shown(fetch<Pair>(c, kBg, wholeEp)); };
  auto dataList = [&](const Client& c) {
    return shown(fetch<List<std::string>>(c, kBg, inDataEp));
  };
  struct Case {
    std::string name;
    std::function<conformance::Outcome(const Client&)> run;
    testing::AgentReply reply;
    std::string result;
    bool ok = true;
  };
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
    return shown(call(c, kBg, {"POST", "/api/v1/y/{a}", kLong}, {"a b"}, object("k", "v")));
  };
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

}  // namespace
}  // namespace zorvik::agent
