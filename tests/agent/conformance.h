#pragma once
// Conformance rows for typed agent endpoint methods: each row scripts the
// stand-in agent, makes one call and checks what went over the wire (method,
// raw target, body bytes, Content-Type, which client) and what came back
// (the decoded result written as JSON, so that null and [] stay apart, or the
// error text).
//
//   Harness h;
//   h.check({
//       .name = "DeleteSite",
//       .run = [](const Client& c) { return shown(DeleteSite(c, kBg, "a b")); },
//       .method = "DELETE",
//       .target = "/api/v1/sites/a%20b",
//   });
//
// Which client carried the call shows in the connection: before each row a
// call on the standard client opens a kept-alive connection, which a
// standard call reuses and a long-operation call never does.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "json/json.h"
#include "support/stand_in_agent.h"

namespace zorvik::agent::conformance {

inline const CallContext kBg = CallContext::background();

// What a method returned: the JSON form of its result (empty for a Status)
// or its error text.
struct Outcome {
  bool ok = true;
  std::string text;
};

inline Outcome shown(const Status& s) {
  if (!s) return {false, s.error().message()};
  return {};
}
template <class T>
Outcome shown(const Result<T>& r) {
  if (!r) return {false, r.error().message()};
  return {true, json::encode(*r)};
}
// For results without a JSON form (streams): describe(const T&) -> string.
template <class T, class F>
Outcome shown(const Result<T>& r, F&& describe) {
  if (!r) return {false, r.error().message()};
  return {true, std::string(describe(*r))};
}

struct Row {
  std::string name;
  std::function<Outcome(const Client&)> run;
  std::string method;
  std::string target;               // raw path and "?query" as sent
  std::optional<std::string> body;  // bytes sent; nullopt: no body, no Content-Type
  Client::Which client = Client::Which::kStandard;
  testing::AgentReply reply;  // the stand-in's answer (default 200 {"data":null})
  std::string result;         // Outcome::text expected
  bool ok = true;             // Outcome::ok expected
};

inline constexpr std::string_view kToken = "tok-conformance";

// A client of a stand-in that reads no environment and does not wait
// between retries: a failed connection fails at once.
inline std::shared_ptr<Client> quietClient(const std::string& url, std::string token = "tok") {
  ClientOptions o;
  o.env = [](const char*) { return std::nullopt; };
  o.sleep = [](const CallContext&, std::chrono::milliseconds) { return false; };
  return NewClient(url, std::move(token), {}, std::move(o));
}
inline constexpr std::string_view kWarmPath = "/conformance/warm";

class Harness {
 public:
  Harness() {
    agent_.on("GET", std::string(kWarmPath), {.status = 200, .body = "{}"});
    client_ = quietClient(agent_.url(), std::string(kToken));
  }

  const Client& client() const { return *client_; }
  testing::StandInAgent& agent() { return agent_; }

  // Runs the row and checks it; returns the recorded request for further
  // checks (empty when none or more than one was made).
  std::optional<testing::AgentCall> check(const Row& row) {
    SCOPED_TRACE(row.name);
    agent_.otherwise(row.reply);
    const auto before = agent_.calls().size();
    EXPECT_TRUE(client_->DoJSON(kBg, "GET", kWarmPath)) << "warm-up call";
    const Outcome got = row.run(*client_);
    EXPECT_EQ(got.ok, row.ok) << got.text;
    EXPECT_EQ(got.text, row.result);
    EXPECT_TRUE(client_->DoJSON(kBg, "GET", kWarmPath)) << "call after";

    auto calls = agent_.calls();
    calls.erase(calls.begin(), calls.begin() + std::ptrdiff_t(before));
    EXPECT_EQ(calls.size(), 3u) << "the method makes exactly one request";
    if (calls.size() != 3) return std::nullopt;
    const auto& warm = calls[0];
    const auto& call = calls[1];
    const auto& after = calls[2];
    EXPECT_EQ(call.method, row.method);
    EXPECT_EQ(call.target, row.target);
    EXPECT_EQ(call.header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_FALSE(call.has_header("Accept"));
    if (row.body) {
      EXPECT_EQ(call.body, *row.body);
      EXPECT_EQ(call.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(call.body, "");
      EXPECT_FALSE(call.has_header("Content-Type")) << call.header("Content-Type");
    }
    if (row.client == Client::Which::kStandard) {
      EXPECT_EQ(call.connection, warm.connection) << "expected the standard client";
      EXPECT_EQ(after.connection, call.connection) << "expected the standard client";
    } else {
      EXPECT_NE(call.connection, warm.connection) << "expected the long-operation client";
      EXPECT_EQ(after.connection, warm.connection) << "expected the long-operation client";
    }
    return call;
  }

  void check(const std::vector<Row>& rows) {
    for (const auto& r : rows) check(r);
  }

 private:
  testing::StandInAgent agent_;
  std::shared_ptr<Client> client_;
};

// An answer {"data": payload}.
inline testing::AgentReply data(std::string payload) {
  return {.status = 200, .body = "{\"data\":" + payload + "}"};
}
inline testing::AgentReply answer(int status, std::string body) {
  return {.status = status, .body = std::move(body)};
}

}  // namespace zorvik::agent::conformance
