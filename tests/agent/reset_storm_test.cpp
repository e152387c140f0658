// Many threads calling one agent whose connections are cut at every stage
// of TLS and HTTP: each call must end with a result or an error, and the
// process must live through it (run it under the sanitizers too).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "agent/client.h"
#include "support/resetting_agent.h"

namespace zorvik::agent {
namespace {

using testing::ResetPoint;
using testing::ResettingAgent;
using namespace std::chrono_literals;

struct Payload {
  std::string name;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (name, size))
struct Envelope {
  Payload data;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (data))

// The ways a caller reaches the agent; each takes its own path through the
// transport (shared connections, a stop token, a reader thread, no reuse,
// a pulled body).
enum class Kind { kJSON, kJSONStoppable, kStream, kLong, kSendStream };
constexpr int kKinds = 5;

Status call(const Client& c, Kind kind, const std::stop_source& stop) {
  const CallContext bg = CallContext::background();
  Envelope env;
  switch (kind) {
    case Kind::kJSON:
      return c.DoJSON(bg, "GET", "/api/v1/system/info", std::nullopt, decodeInto(env));
    case Kind::kJSONStoppable:
      return c.DoJSON(CallContext{std::nullopt, stop.get_token()}, "POST", "/api/v1/sites/x",
                      jsonBody(Payload{"x", 1}), decodeInto(env));
    case Kind::kStream: {
      auto s = c.openStream(bg, Client::Which::kStandard, "GET", "/api/v1/files/read");
      if (!s) return fail(s.error());
      auto body = (*s)->readAll();
      (*s)->close();
      if (!body) return fail(body.error());
      return {};
    }
    case Kind::kLong:
      return c.DoJSONLong(bg, "POST", "/api/v1/backups", jsonBody(Payload{"b", 2}),
                          decodeInto(env));
    case Kind::kSendStream: {
      int pieces = 3;
      auto r = c.sendStream(bg, Client::Which::kStandard, "PUT", "/api/v1/files/write",
                            "application/octet-stream", [&](char* buf, size_t cap) -> Result<size_t> {
                              if (pieces-- == 0 || cap < 4) return size_t{0};
                              std::memcpy(buf, "abcd", 4);
                              return size_t{4};
                            });
      if (!r) return fail(r.error());
      return {};
    }
  }
  return fail("unknown kind");
}

TEST(AgentResetStorm, EveryCallEndsAndTheProcessLives) {
  constexpr int kThreads = 500;
  constexpr int kCallsEach = 2;
  // A reset at each stage, and as many connections that answer in full so
  // that some are kept and reused (and then cut) by the next caller.
  ResettingAgent agent({ResetPoint::kAccept, ResetPoint::kReuse, ResetPoint::kHandshake,
                        ResetPoint::kReuse, ResetPoint::kRequest, ResetPoint::kReuse,
                        ResetPoint::kBody, ResetPoint::kReuse},
                       "127.0.0.2");
  ClientOptions o;
  o.env = [](const char*) { return std::nullopt; };
  // Retries of refused connections at once: more traffic, no waiting.
  o.sleep = [](const CallContext&, std::chrono::milliseconds) { return true; };
  o.standard_timeout = 60s;
  o.long_timeout = 60s;
  // Pinned: the certificate check of every handshake runs in our callback.
  auto client = NewClient(agent.url(), "tok", agent.fingerprint(), o);
  ASSERT_EQ(client->TLS().mode, TLSMode::kPinned);

  std::stop_source never;
  std::atomic<int> ok{0}, failed{0}, empty_error{0};
  std::array<std::atomic<int>, kKinds> ok_of{};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCallsEach; ++i) {
        const auto kind = static_cast<Kind>((t + i) % kKinds);
        if (auto st = call(*client, kind, never)) {
          ++ok;
          ++ok_of[static_cast<size_t>(kind)];
        } else {
          ++failed;
          if (st.error().message().empty()) ++empty_error;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(ok + failed, kThreads * kCallsEach);
  EXPECT_EQ(empty_error.load(), 0);
  EXPECT_GT(failed.load(), 0);
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(ok_of[k].load(), 0) << "kind " << k;
  // Every stage was cut at least once.
  for (auto at : {ResetPoint::kAccept, ResetPoint::kHandshake, ResetPoint::kRequest,
                  ResetPoint::kBody, ResetPoint::kReuse}) {
    EXPECT_GT(agent.resets(at), 0u) << "reset point " << static_cast<int>(at);
  }
  EXPECT_GT(agent.answers(), 0u);
}

}  // namespace
}  // namespace zorvik::agent
