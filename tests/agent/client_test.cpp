#include "agent/client.h"
#include "agent/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "support/stand_in_agent.h"

namespace zorvik::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AgentReply;
using testing::RefusingPort;
using testing::StandInAgent;
using namespace std::chrono_literals;

struct Payload {
  std::string name;
  int64_t size = 0;
};
// Tests compare the encoded bytes, such as {"name":"s","size":1}, so the names and their order are
// part of what is expected.
BOOST_DESCRIBE_STRUCT(Payload, (), (name, size))

struct Envelope {
  // The answers used here carry their record under "data", so decoding goes through this outer
  // level.
  Payload data;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (data))

// Records the retry waits instead of sleeping.
struct RecordingSleeper {
  // Shared, because fn() hands the client a function with its own copy of the pointer. The test
  // reads the same list afterwards through this member.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  // What each wait reports: true lets the client try again, false means the wait was cut short.
  // fn() copies the value, so a later change does not reach a sleeper already made.
  bool complete = true;
  Sleeper fn() const {
    return [w = waits, c = complete](const CallContext&, std::chrono::milliseconds d) {
      w->push_back(d);
      return c;
    };
  }
};

std::shared_ptr<Client> clientFor(const std::string& url, std::string_view pin = {},
                                  Sleeper sleep = nullptr, std::string token = "tok-1") {
  ClientOptions o;
  o.sleep = std::move(sleep);
  // Hides the real environment, so a long-operation limit set on the test machine has no effect.
  o.env = [](const char*) { return std::nullopt; };
  return NewClient(url, std::move(token), pin, std::move(o));
}

const CallContext kBg = CallContext::background();

// --- error texts -------------------------------------------------------------

TEST(AgentErrors, StatusTextByteForByte) {
  // The path keeps its escape %20 and the body its final newline: neither is decoded or trimmed on
  // the way into the message.
  Error e = statusError("GET", "/api/v1/sites/a%20b", 404, "{\"error\":\"gone\"}\n");
  EXPECT_EQ(e.message(),
            "agent: request GET /api/v1/sites/a%20b returned HTTP 404: {\"error\":\"gone\"}\n");
  EXPECT_EQ(e.http_status(), 404);
  // The kind follows from the status, so callers can tell a missing object without reading the
  // text.
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
}

TEST(AgentErrors, NonSuccessAnswerKeepsWholeBody) {
  StandInAgent agent;
  // White space at both ends shows that the body goes into the message untouched.
  std::string body = "  {\"error\":\"site not found\"}\n";
  agent.on("GET", "/api/v1/sites/x", {.status = 404, .body = body});
  auto c = clientFor(agent.url());
  auto st = c->DoJSON(kBg, "GET", "/api/v1/sites/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: request GET /api/v1/sites/x returned HTTP 404: " + body);
  // The agent did answer, so this must not pass for a failed dial, which is the case that is tried
  // again.
  EXPECT_FALSE(isDialError(st.error()));
}

// The two kinds of call draw the line differently. In this table a JSON call accepts only the 2xx
// statuses, while an upload also accepts 301, 304 and 399 and fails from 400 on.
TEST(AgentErrors, StatusOutcomesOfJSONCallsAndUploads) {
  struct Case {
    int status;
    bool json_ok;
    bool upload_ok;
  };
  const Case cases[] = {
      {200, true, true}, {204, true, true},   {299, true, true},   {301, false, true},
      {304, false, true}, {399, false, true}, {400, false, false}, {401, false, false},
      {409, false, false}, {500, false, false},
  };
  StandInAgent agent;
  auto c = clientFor(agent.url());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    // HTTP allows no body with 204 and 304, so these two are sent without one. For the 304 the
    // expected message then ends right after the colon and space.
    std::string body = tc.status == 204 || tc.status == 304 ? "" : "why " + std::to_string(tc.status);
    agent.otherwise({.status = tc.status, .body = body, .content_type = "text/plain"});
    auto json = c->DoJSON(kBg, "POST", "/api/v1/op");
    EXPECT_EQ(json.has_value(), tc.json_ok);
    if (!json) {
      EXPECT_EQ(json.error().message(), "agent: request POST /api/v1/op returned HTTP " +
                                            std::to_string(tc.status) + ": " + body);
    }
    // The literal is split because E is a hex digit: written together, the escape \x7f would take
    // it in as well.
    auto up = c->doRaw(kBg, "POST", "/api/v1/agent/update", "\x7f" "ELF\0bin");
    EXPECT_EQ(up.has_value(), tc.upload_ok);
    if (!up) {
      EXPECT_EQ(up.error().message(), "agent: request POST /api/v1/agent/update returned HTTP " +
                                          std::to_string(tc.status) + ": " + body);
    }
  }
}

// A destination makes an empty success an error, because there is nothing to fill it from. The
// same answer passes when the caller asks for no decoding.
TEST(AgentErrors, DecodeOfEmptySuccessBody) {
  StandInAgent agent;
  agent.otherwise({.status = 200, .body = ""});
  auto c = clientFor(agent.url());
  Envelope env;
  auto st = c->DoJSON(kBg, "GET", "/api/v1/info", std::nullopt, decodeInto(env));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: decode response: EOF");
  EXPECT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/info"));  // no destination: body unread
}

TEST(AgentErrors, DecodeOfMalformedBody) {
  StandInAgent agent;
  // The JSON is well formed, but size is text where the record holds an integer, so the binder
  // fails and not the parser.
  agent.otherwise({.status = 200, .body = "{\"data\":{\"size\":\"big\"}}"});
  auto c = clientFor(agent.url());
  Envelope env;
  auto st = c->DoJSON(kBg, "GET", "/api/v1/info", std::nullopt, decodeInto(env));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("agent: decode response: json: cannot unmarshal"));
}

// Takes whatever JSON stands under "data" as a tree, where Envelope demands a fixed shape.
struct FreeForm {
  boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(FreeForm, (), (data))

// An answer nested 10,000 levels deep is refused at the binder's bound,
// into a typed record as into a free-form tree, and the client lives on.
TEST(AgentErrors, DecodeOfAnAnswerNestedTooDeep) {
  StandInAgent agent;
  // The brackets are balanced, so the depth is the only thing that can be refused.
  agent.otherwise({.status = 200,
                   .body = R"({"data":)" + std::string(10000, '[') + std::string(10000, ']') + "}"});
  auto c = clientFor(agent.url());
  Envelope typed;
  FreeForm tree;
  const Status answers[] = {
      c->DoJSON(kBg, "GET", "/api/v1/info", std::nullopt, decodeInto(typed)),
      c->DoJSON(kBg, "GET", "/api/v1/info", std::nullopt, decodeInto(tree))};
  // Both destinations must give the same text: the depth limit does not depend on the type that is
  // filled.
  for (const Status& st : answers) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "agent: decode response: invalid character '[' exceeded max depth");
  }
  agent.otherwise({.status = 200, .body = R"({"data":[[1]]})"});
  // The same client and the same tree are used again, so the refused answer has left neither of
  // them unusable.
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/info", std::nullopt, decodeInto(tree)));
  EXPECT_EQ(boost::json::serialize(tree.data), "[[1]]");
}

// The URL fails before any connection is tried, so there is nothing to retry and no wait is
// recorded. The two kinds of call word this step differently: "build request" for JSON and "create
// request" for uploads.
TEST(AgentErrors, BadURLIsABuildError) {
  RecordingSleeper s;
  auto c = clientFor("not a url", {}, s.fn());
  auto st = c->DoJSON(kBg, "GET", "/api/v1/x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("agent: build request: "));
  auto up = c->doRaw(kBg, "POST", "/api/v1/x", "b");
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(), StartsWith("agent: create request: "));
  EXPECT_TRUE(s.waits->empty());
}

TEST(AgentErrors, AuthErrorRecognition) {
  struct Case {
    Status st;
    bool auth;
  };
  std::vector<Case> cases;
  cases.push_back({Status{}, false});
  cases.push_back({fail(statusError("GET", "/a", 401, "no")), true});
  cases.push_back({fail(statusError("POST", "/a", 403, "")), true});
  // The body of this 404 holds part of the searched phrase. An incomplete status in it must not
  // turn another refusal into an auth error.
  cases.push_back({fail(statusError("GET", "/a", 404, "returned HTTP 40")), false});
  cases.push_back({fail(statusError("GET", "/a", 4010, "")), true});  // text rule, as written
  // A failure without any HTTP answer says nothing about the token.
  cases.push_back({fail(Error("agent: execute request GET /a: refused", ErrorKind::kUnavailable)),
                   false});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(isAgentAuthError(cases[i].st), cases[i].auth);
  }
}

TEST(AgentErrors, AuthErrorOfARealAnswer) {
  StandInAgent agent;
  agent.on("GET", "/api/v1/a", {.status = 401, .body = "bad token"});
  agent.on("POST", "/api/v1/u", {.status = 403, .body = "forbidden"});
  auto c = clientFor(agent.url());
  EXPECT_TRUE(isAgentAuthError(c->DoJSON(kBg, "GET", "/api/v1/a")));
  EXPECT_TRUE(isAgentAuthError(c->doRaw(kBg, "POST", "/api/v1/u", "x")));
  EXPECT_FALSE(isAgentAuthError(c->DoJSON(kBg, "GET", "/api/v1/other")));
}

// --- requests on the wire ----------------------------------------------------

TEST(AgentWire, HeadersBodyAndPath) {
  StandInAgent agent;
  // "extra" has no field in Payload; the decoder must pass over it, so an agent may add fields
  // without breaking the client.
  agent.otherwise({.status = 200, .body = "{\"data\":{\"name\":\"web1\",\"size\":7,\"extra\":1}}"});
  auto c = clientFor(agent.url(), {}, nullptr, "s3cr3t");
  Envelope env;
  Payload req{.name = "a<b", .size = 3};
  ASSERT_TRUE(c->DoJSON(kBg, "POST", "/api/v1/sites/a%2Fb?force=1", jsonBody(req), decodeInto(env)));
  EXPECT_EQ(env.data.name, "web1");
  EXPECT_EQ(env.data.size, 7);
  ASSERT_TRUE(c->DoJSON(kBg, "DELETE", "/api/v1/sites/x"));
  // The length is given because the data begins with a zero byte; built from the bare literal, the
  // string would be empty.
  ASSERT_TRUE(c->doRaw(kBg, "PUT", "/api/v1/agent/update", std::string("\0\1\2", 3)));

  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "POST");
  // The escaped slash must reach the agent as %2F. Decoded, it would split the name a/b into two
  // path segments.
  EXPECT_EQ(calls[0].path, "/api/v1/sites/a%2Fb");
  EXPECT_EQ(calls[0].query, "force=1");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer s3cr3t");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].body, "{\"name\":\"a\\u003cb\",\"size\":3}");
  EXPECT_EQ(calls[1].method, "DELETE");
  // No body was given, so there is no content type to declare.
  EXPECT_FALSE(calls[1].has_header("Content-Type"));
  EXPECT_EQ(calls[1].body, "");
  EXPECT_EQ(calls[2].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(calls[2].body, std::string("\0\1\2", 3));
  for (const auto& call : calls) {
    // libcurl adds an Accept header by itself, and Expect to some uploads. The client has to
    // suppress both.
    EXPECT_FALSE(call.has_header("Accept")) << call.method;
    EXPECT_FALSE(call.has_header("Expect")) << call.method;
    EXPECT_EQ(call.header("Authorization"), "Bearer s3cr3t");
  }
  EXPECT_EQ(c->Token(), "s3cr3t");
}

TEST(AgentWire, HTTP11OnlyAndNoProxyFromTheEnvironment) {
  StandInAgent agent;
  RefusingPort proxy;
  // A proxy taken from the environment would refuse every call.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // libcurl reads these variables on its own, past the lookup in ClientOptions, so the test has to
  // set them in the real environment.
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* n : names) ::setenv(n, proxy_url.c_str(), 1);
  auto c = clientFor(agent.url());
  auto st = c->DoJSON(kBg, "GET", "/api/v1/x");
  auto lst = c->DoJSONLong(kBg, "GET", "/api/v1/x");
  // Cleared before the first ASSERT, since a failed one leaves the test at once and later tests
  // would inherit the proxy.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(lst) << lst.error().message();
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    // 11 stands for HTTP/1.1. The ALPN check shows that HTTP/2 is not even offered in the
    // handshake.
    EXPECT_EQ(call.version, 11);
    EXPECT_EQ(call.alpn_offered, "http/1.1");
  }
}

TEST(AgentWire, EmptyTokenStillSendsBearer) {
  StandInAgent agent;
  auto c = clientFor(agent.url(), {}, nullptr, "");
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/x"));
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Trailing white space of a field value is not part of it on the receiving side.
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer");
}

TEST(AgentWire, BaseURLAndPathConcatenatedAsGiven) {
  StandInAgent agent;
  auto c = clientFor(agent.url() + "/prefix");
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/x"));
  // No slash is put between base and path: "/prefix" and "health" become "/prefixhealth". A caller
  // has to begin its path with one.
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "health"));
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/prefix/api/v1/x");
  EXPECT_EQ(calls[1].path, "/prefixhealth");
}

TEST(AgentWire, StandardClientReusesConnectionsLongClientDoesNot) {
  StandInAgent agent;
  auto c = clientFor(agent.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/a"));
  // Calls that change something, with a body or without, keep it too.
  for (auto m : {"POST", "PUT", "PATCH", "DELETE"}) {
    ASSERT_TRUE(c->DoJSON(kBg, m, "/api/v1/a", jsonBody(Payload{"a", 1})));
    ASSERT_TRUE(c->DoJSON(kBg, m, "/api/v1/a"));
  }
  // The 3 reads and 8 changing calls, 11 in all, shared one connection.
  EXPECT_EQ(agent.connections(), 1u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->DoJSONLong(kBg, "POST", "/api/v1/long"));
  ASSERT_TRUE(c->doRaw(kBg, "POST", "/api/v1/up", "x"));
  // Each of the two long calls and the upload opened its own connection: 1 + 2 + 1 = 4.
  EXPECT_EQ(agent.connections(), 4u);
}

TEST(AgentWire, ConcurrentCallsOnOneClient) {
  StandInAgent agent;
  // Sends the query back as the name, so a thread would notice if it received an answer meant for
  // another.
  agent.handle([](const testing::AgentCall& call) {
    return AgentReply{.body = "{\"data\":{\"name\":\"" + call.query + "\"}}"};
  });
  auto c = clientFor(agent.url());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied, because the loop goes on changing it while the thread runs; the rest is shared
    // by reference and outlives the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        Envelope env;
        if (c->DoJSON(kBg, "GET", "/api/v1/echo?" + q, std::nullopt, decodeInto(env)) &&
            env.data.name == q) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 10 calls each. A failed call or a mixed-up answer would be missing from the
  // count.
  EXPECT_EQ(good.load(), 80);
  // Eight threads need at most eight connections at a time, so a higher count would mean that
  // finished ones were not reused.
  EXPECT_LE(agent.connections(), 8u);
}

// --- retries -----------------------------------------------------------------

TEST(AgentRetry, RefusedConnectionTriedFourTimes) {
  RefusingPort port;
  // Nothing was sent: a call that changes something is tried again too.
  struct Case {
    std::string method;
    std::optional<JSONBody> body;
  } cases[] = {{"GET", std::nullopt}, {"POST", jsonBody(Payload{"x", 1})},
               {"PUT", jsonBody(Payload{"x", 1})}, {"DELETE", std::nullopt}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    // A new recorder for each method, so the waits of one case do not add to the next.
    RecordingSleeper s;
    auto c = clientFor(port.url(), {}, s.fn());
    auto st = c->DoJSON(kBg, k.method, "/api/v1/x", k.body);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("agent: execute request " + k.method + " /api/v1/x: "));
    EXPECT_THAT(st.error().message(), HasSubstr("connection refused"));
    EXPECT_TRUE(isDialError(st.error()));
    // Three waits between four tries, each twice as long as the one before.
    EXPECT_EQ(*s.waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));
  }
}

// The agent reads a request and cuts its kept connection with a reset:
// libcurl would send the request again on a new connection by itself. A
// call that changes something, with a body or without, reaches the agent
// once and fails; a read is sent again.
TEST(AgentRetry, ACallThatChangesStateIsSentOnceWhenItsKeptConnectionDies) {
  // The GET is received twice: once on the kept connection and once when libcurl repeats it on a
  // new one, where it is reset again. For the other methods that repeat must be stopped, as the
  // agent may already have acted on the first request.
  struct Case {
    std::string method;
    std::optional<JSONBody> body;
    size_t received;
    bool on_kept;  // sent on the kept connection
    std::string cause;
  } cases[] = {
      {"POST", jsonBody(Payload{"db1", 1}), 1, true, "not sent again"},
      {"PUT", jsonBody(Payload{"db1", 1}), 1, true, "not sent again"},
      {"PATCH", jsonBody(Payload{"db1", 1}), 1, true, "not sent again"},
      {"DELETE", jsonBody(Payload{"db1", 1}), 1, true, "not sent again"},
      {"DELETE", std::nullopt, 1, true, "not sent again"},
      {"POST", std::nullopt, 1, true, "not sent again"},
      {"GET", std::nullopt, 2, true, "Connection reset by peer"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + (k.body ? " with a body" : " without a body"));
    // A new agent for each case, so its list of calls and its connection count start empty.
    StandInAgent agent;
    agent.on(k.method, "/api/v1/cut", {.reset = true});
    RecordingSleeper s;
    auto c = clientFor(agent.url(), {}, s.fn());
    // A few calls that are answered, so that a connection is kept.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->DoJSON(kBg, k.method, "/api/v1/ok", k.body));
    ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/ok"));
    // Connections opened so far. A request whose connection number is not above this travelled on
    // one that existed before the cut call.
    const uint64_t kept = agent.connections();

    auto st = c->DoJSON(kBg, k.method, "/api/v1/cut", k.body);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("agent: execute request " + k.method + " /api/v1/cut: "));
    EXPECT_THAT(st.error().message(), HasSubstr(k.cause));
    EXPECT_FALSE(isDialError(st.error()));
    // No wait was recorded, so the second GET came from the transport and not from the client's
    // own retries, which are kept for failed dials.
    EXPECT_TRUE(s.waits->empty());
    std::vector<testing::AgentCall> cut;
    for (auto& call : agent.calls())
      if (call.path == "/api/v1/cut") cut.push_back(call);
    // Has to be an ASSERT, because the lines below read the first element.
    ASSERT_EQ(cut.size(), k.received);
    EXPECT_EQ(cut[0].connection <= kept, k.on_kept) << cut[0].connection << " of " << kept;
    if (k.body) {
      // The agent had read the body whole before the reset, which is why a second sending could
      // carry out the change twice.
      EXPECT_EQ(cut[0].body, k.body->bytes);
    }
    // The client goes on with a new connection.
    EXPECT_TRUE(c->DoJSON(kBg, k.method, "/api/v1/ok", k.body));
  }

  // The streamed forms take the same path.
  StandInAgent agent;
  agent.on("PUT", "/api/v1/cut", {.reset = true});
  agent.on("POST", "/api/v1/cut", {.reset = true});
  auto c = clientFor(agent.url());
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/ok"));
  // Two pieces of "ab", so the agent should see the body "abab" once.
  int pieces = 2;
  auto sent = c->sendStream(kBg, Client::Which::kStandard, "PUT", "/api/v1/cut",
                            "application/octet-stream", [&](char* buf, size_t cap) -> Result<size_t> {
                              if (pieces-- == 0 || cap < 2) return size_t{0};
                              std::memcpy(buf, "ab", 2);
                              return size_t{2};
                            });
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("not sent again"));
  // The reset used up the kept connection; this call leaves a new one for openStream to meet the
  // same fate on.
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/ok"));
  auto opened = c->openStream(kBg, Client::Which::kStandard, "POST", "/api/v1/cut", jsonBody(Payload{"s", 1}));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().message(), HasSubstr("not sent again"));
  std::vector<std::string> cut;
  for (auto& call : agent.calls())
    if (call.path == "/api/v1/cut") cut.push_back(call.method + " " + call.body);
  // One entry for each call, in order: neither streamed request was repeated.
  EXPECT_EQ(cut, (std::vector<std::string>{"PUT abab", R"(POST {"name":"s","size":1})"}));
}

// An upload is tried once even when the dial is refused and nothing was sent, unlike the JSON
// calls above. Its message also lacks the word "execute".
TEST(AgentRetry, UploadIsNotRetried) {
  RefusingPort port;
  RecordingSleeper s;
  auto c = clientFor(port.url(), {}, s.fn());
  auto st = c->doRaw(kBg, "POST", "/api/v1/agent/update", "bin");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("agent: request POST /api/v1/agent/update: "));
  EXPECT_TRUE(isDialError(st.error()));
  EXPECT_TRUE(s.waits->empty());
}

// Any HTTP answer ends the call, even a 500: the agent sees one request and no wait takes place.
TEST(AgentRetry, HTTPErrorIsNotRetried) {
  StandInAgent agent;
  agent.otherwise({.status = 500, .body = "boom"});
  RecordingSleeper s;
  auto c = clientFor(agent.url(), {}, s.fn());
  auto st = c->DoJSON(kBg, "POST", "/api/v1/x", jsonBody(Payload{}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: request POST /api/v1/x returned HTTP 500: boom");
  EXPECT_EQ(agent.calls().size(), 1u);
  EXPECT_TRUE(s.waits->empty());
}

TEST(AgentRetry, CancelDuringWaitEndsTheCallWithTheDialFailure) {
  RefusingPort port;
  std::stop_source signal;
  CallContext ctx{std::nullopt, signal.get_token()};
  int waits = 0;
  // Cancels, then waits the real way: the wait must end at once.
  Sleeper sleeper = [&](const CallContext& c, std::chrono::milliseconds d) {
    ++waits;
    signal.request_stop();
    // The first wait of 250 ms becomes 250 s, so a wait that ignored the stop would hang the test
    // for minutes. Its result tells the client that the wait did not complete.
    return c.wait_for(d * 1000);
  };
  auto c = clientFor(port.url(), {}, sleeper);
  auto st = c->DoJSON(ctx, "GET", "/api/v1/x");
  ASSERT_FALSE(st);
  // One wait means that no second try was made after the cancel.
  EXPECT_EQ(waits, 1);
  EXPECT_THAT(st.error().message(), StartsWith("agent: execute request GET /api/v1/x: "));
  // The caller learns why the dial failed and not just that the wait was cancelled.
  EXPECT_THAT(st.error().message(), HasSubstr("connection refused"));
  EXPECT_TRUE(isDialError(st.error()));
}

// The context is checked before anything is sent, so the agent sees no request at all.
TEST(AgentRetry, DoneContextIsNotSent) {
  StandInAgent agent;
  std::stop_source signal;
  signal.request_stop();
  auto c = clientFor(agent.url());
  auto st = c->DoJSON(CallContext{std::nullopt, signal.get_token()}, "GET", "/api/v1/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: execute request GET /api/v1/x: context canceled");
  EXPECT_TRUE(agent.calls().empty());
}

// --- time limits -------------------------------------------------------------

TEST(AgentTimeout, LongOpTimeoutFromEnvironment) {
  // Whole hours from 1 to 48 count, with white space around them or a plus sign allowed. The rest
  // falls back to 12: both 0 and 49 lie just outside the range, and "6h" is not a plain number.
  const std::map<std::optional<std::string>, int> cases = {
      {std::nullopt, 12}, {"", 12},  {"0", 12},    {"49", 12},  {"-3", 12}, {"six", 12},
      {"6h", 12},         {"1", 1},  {" 6 ", 6},   {"\t6\n", 6}, {"48", 48}, {"+7", 7},
  };
  for (const auto& [value, hours] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EnvLookup env = [v = value](const char* name) -> std::optional<std::string> {
      // Answers to this one name only, so a lookup under another name would find nothing and the
      // non-default cases would fail.
      if (std::string_view(name) != "ZORVIK_LONG_OP_TIMEOUT_HOURS") return std::nullopt;
      return v;
    };
    EXPECT_EQ(longOpTimeout(env), std::chrono::hours(hours));
    ClientOptions o;
    o.env = env;
    // Uses NewClient directly, since clientFor would replace the lookup. No call is made, so the
    // host need not exist.
    auto c = NewClient("https://agent.example:8443", "t", "", o);
    EXPECT_EQ(c->timeout(Client::Which::kLong), std::chrono::hours(hours));
    // The variable governs long calls only; the standard limit stays at 30 seconds.
    EXPECT_EQ(c->timeout(Client::Which::kStandard), 30s);
  }
}

TEST(AgentTimeout, SlowAnswerEndsAtTheClientLimitAndIsNotRetried) {
  StandInAgent agent;
  agent.otherwise({.delay = 60s});
  RecordingSleeper s;
  ClientOptions o;
  o.sleep = s.fn();
  // The two limits differ from each other and lie far below the 60 s delay, so both calls end by
  // their own limit.
  o.standard_timeout = 200ms;
  o.long_timeout = 300ms;
  auto c = NewClient(agent.url(), "t", "", o);
  auto st = c->DoJSON(kBg, "GET", "/api/v1/slow");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("agent: execute request GET /api/v1/slow: "));
  EXPECT_FALSE(isDialError(st.error()));
  auto lst = c->DoJSONLong(kBg, "GET", "/api/v1/slow");
  ASSERT_FALSE(lst);
  EXPECT_FALSE(isDialError(lst.error()));
  EXPECT_TRUE(s.waits->empty());
  // One request for each call: a timeout comes after the request was sent and must not lead to
  // another try.
  EXPECT_EQ(agent.calls().size(), 2u);
}

TEST(AgentTimeout, CallerDeadlineShorterThanTheLimit) {
  StandInAgent agent;
  agent.otherwise({.delay = 60s});
  auto c = clientFor(agent.url());
  // The deadline of 200 ms comes before the standard limit of 30 s, and the message then names the
  // caller's context as the cause.
  auto st = c->DoJSON(CallContext::with_timeout(200ms), "GET", "/api/v1/slow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: execute request GET /api/v1/slow: context deadline exceeded");
}

TEST(AgentTimeout, CancelWhileWaitingForTheAnswer) {
  StandInAgent agent;
  std::stop_source signal;
  agent.handle([&](const testing::AgentCall&) {
    signal.request_stop();  // the caller gives up once the agent has the request
    return AgentReply{.delay = 60s};
  });
  auto c = clientFor(agent.url());
  auto st = c->DoJSON(CallContext{std::nullopt, signal.get_token()}, "GET", "/api/v1/slow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: execute request GET /api/v1/slow: context canceled");
}

// --- TLS ---------------------------------------------------------------------

TEST(AgentTLS, DecisionTable) {
  const std::string pin = "AB:CD:EF";
  struct Case {
    std::string url;
    std::string fp;
    TLSMode mode;
  };
  const Case cases[] = {
      {"https://localhost:8443", pin, TLSMode::kNoVerify},
      {"https://127.0.0.1:8443", pin, TLSMode::kNoVerify},
      {"https://[::1]:8443", pin, TLSMode::kNoVerify},
      {"https://localhost", "", TLSMode::kNoVerify},
      {"https://127.0.0.2:8443", pin, TLSMode::kPinned},
      {"https://127.0.0.2:8443", "", TLSMode::kSystemCA},
      {"https://localhost.example:8443", pin, TLSMode::kPinned},
      {"https://[::2]:8443", pin, TLSMode::kPinned},
      {"https://[::1%25lo]:8443", pin, TLSMode::kPinned},
      {"https://agent.example", "", TLSMode::kSystemCA},
      {"https://LOCALHOST:8443", "", TLSMode::kSystemCA},
      {"not a url", pin, TLSMode::kPinned},
      {"not a url", "", TLSMode::kSystemCA},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url + " " + tc.fp);
    TLSConfig cfg = buildTLSConfig(tc.url, tc.fp);
    EXPECT_EQ(cfg.mode, tc.mode);
    // The pin is stored without colons and in lower case, so "AB:CD:EF" becomes "abcdef". The
    // other modes leave it empty.
    EXPECT_EQ(cfg.fingerprint, tc.mode == TLSMode::kPinned ? "abcdef" : "");
  }
}

// Turns "abcdef" into "AB:CD:EF", the common written form, to show that a pin is accepted in it.
std::string withColonsUpper(const std::string& fp) {
  std::string out;
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i && i % 2 == 0) out.push_back(':');
    // toupper is undefined for negative values, which a plain char can hold; hence the cast first
    // to unsigned char.
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i]))));
  }
  return out;
}

TEST(AgentTLS, PinnedCertificate) {
  // This address reaches the local machine but is not among the hosts that skip verification, so
  // the pin is really checked.
  StandInAgent agent({.address = "127.0.0.2"});
  ASSERT_EQ(agent.fingerprint().size(), 64u);
  struct Case {
    std::string pin;
    bool ok;
  };
  std::string wrong = agent.fingerprint();
  // Swaps the first digit for a different one, so the pin stays well formed and is sure not to
  // match.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const Case cases[] = {
      {agent.fingerprint(), true},
      {withColonsUpper(agent.fingerprint()), true},
      {wrong, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pin);
    RecordingSleeper s;
    auto c = clientFor(agent.url(), tc.pin, s.fn());
    auto st = c->DoJSON(kBg, "GET", "/api/v1/x");
    EXPECT_EQ(st.has_value(), tc.ok);
    if (!tc.ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "agent: execute request GET /api/v1/x: agent TLS: "
                                      "certificate fingerprint mismatch (expected " +
                                          wrong + ")");
      // A mismatch happens after the connection is made, so it is not a dial error and is not
      // retried.
      EXPECT_FALSE(isDialError(st.error()));
      EXPECT_TRUE(s.waits->empty());
    }
  }
  // Only the two matching pins led to a request. With the wrong one the call ended before its
  // token or path went out.
  EXPECT_EQ(agent.calls().size(), 2u);
}

TEST(AgentTLS, UnpinnedNonLoopbackNameIsVerified) {
  StandInAgent agent({.address = "127.0.0.2"});
  RecordingSleeper s;
  auto c = clientFor(agent.url(), {}, s.fn());
  auto st = c->DoJSON(kBg, "GET", "/api/v1/x");
  ASSERT_FALSE(st);  // self-signed: not trusted by the system store
  EXPECT_THAT(st.error().message(), StartsWith("agent: execute request GET /api/v1/x: "));
  EXPECT_FALSE(isDialError(st.error()));
  EXPECT_TRUE(s.waits->empty());
  // The handshake failed first, so no request, and with it no token, reached the agent.
  EXPECT_TRUE(agent.calls().empty());
}

TEST(AgentTLS, LoopbackNamesSkipVerificationAndPins) {
  StandInAgent agent;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto c = clientFor(agent.url_with_host(host), std::string(64, '0'));
    // Succeeds although a pin is given, because the decision for these hosts drops it.
    EXPECT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/x"));
  }
}

TEST(AgentTLS, FetchFingerprint) {
  StandInAgent agent({.address = "127.0.0.2"});
  // Reads the certificate of an agent that no pin vouches for yet; the value is what a later
  // client is then given as its pin.
  auto fp = FetchFingerprint(agent.url());
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, agent.fingerprint());
  // What it returns pins the same agent.
  EXPECT_TRUE(clientFor(agent.url(), *fp)->DoJSON(kBg, "GET", "/api/v1/x"));
}

TEST(AgentTLS, FetchFingerprintWithoutPinTarget) {
  StandInAgent loop;
  for (std::string url : {std::string("http://agent.example:8443"), loop.url(),
                          loop.url_with_host("localhost"), std::string("https://[::1]:1")}) {
    SCOPED_TRACE(url);
    // Success with an empty value means that there is nothing to pin: the URL is not https, or the
    // host skips verification. These cases must return before dialling, since no agent needs to
    // listen at the address.
    auto fp = FetchFingerprint(url);
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(*fp, "");
  }
}

TEST(AgentTLS, FetchFingerprintFailures) {
  auto bad = FetchFingerprint("::");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("parse agent URL: "));

  RefusingPort port("127.0.0.2");
  auto refused = FetchFingerprint(port.url());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("TLS dial 127.0.0.2:" + std::to_string(port.port()) + ": "));
}

TEST(AgentTLS, FingerprintDialAddress) {
  // Port 443 is filled in when missing, the path is dropped, and an IPv6 host keeps its brackets
  // so that its colons cannot be confused with the port. An empty address marks a URL without a
  // pin target.
  const std::map<std::string, std::string> cases = {
      {"https://agent.example", "agent.example:443"},
      {"https://agent.example:8443/x", "agent.example:8443"},
      {"https://[2001:db8::1]", "[2001:db8::1]:443"},
      {"https://[2001:db8::1]:9", "[2001:db8::1]:9"},
      {"https://10.0.0.1", "10.0.0.1:443"},
      {"http://agent.example", ""},
      {"https://127.0.0.1:8443", ""},
  };
  for (const auto& [url, address] : cases) {
    SCOPED_TRACE(url);
    auto got = fingerprintDialAddress(url);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, address);
  }
}

// --- demo mode ---------------------------------------------------------------

TEST(AgentDemo, FlagIsAClientOptionAndCallsStillReachTheAgent) {
  StandInAgent agent;
  EXPECT_FALSE(clientFor(agent.url())->DemoMode());
  // Built through NewClient because clientFor has no parameter for the flag.
  auto c = NewClient(agent.url(), "tok-1", {},
                     {.env = [](const char*) { return std::nullopt; }, .demo_mode = true});
  EXPECT_TRUE(c->DemoMode());
  EXPECT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/x"));
  EXPECT_TRUE(c->doRaw(kBg, "POST", "/api/v1/up", "x"));
  // The flag is only carried: both calls still went out to the agent, and the client that was
  // checked first made none.
  EXPECT_EQ(agent.calls().size(), 2u);
}

TEST(AgentDemo, PoolHandsTheFlagToEveryClientItBuilds) {
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo);
    auto pool = NewPool({.demo_mode = demo});
    // Get only builds the client and makes no call, so the hosts need not exist.
    auto a = pool->Get(1, "https://a.example:8443", "t", "");
    EXPECT_EQ(a->DemoMode(), demo);
    // A rebuilt client keeps it.
    EXPECT_EQ(pool->Get(1, "https://a.example:8443", "t2", "")->DemoMode(), demo);
    // Another agent id gets a client of its own, and the flag comes from the pool there too.
    EXPECT_EQ(pool->Get(2, "https://b.example", "t", "")->DemoMode(), demo);
  }
}

}  // namespace
}  // namespace zorvik::agent
