// How much of an agent's answer the transport reads and keeps, and which
// failed calls leave their outcome unknown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/answer_pieces.h"
#include "agent/client.h"
#include "agent/outcome.h"
#include "support/stand_in_agent.h"

namespace zorvik::agent {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AgentReply;
using testing::RefusingPort;
using testing::StandInAgent;
using namespace std::chrono_literals;

// 104,857,600 bytes, so large that a client which stops at its bound leaves most of it unsent. The
// tests compare the bytes sent with half of this, which leaves room for what socket buffers have
// already taken.
constexpr uint64_t kHundredMiB = uint64_t{100} << 20;
const CallContext kBg = CallContext::background();
// "…(cut)": the mark's bytes.
const size_t kMark = std::string("…(cut)").size();

struct Payload {
  std::string name;
};
// Boost.Describe makes the field names visible to generic code; a field left out of this list
// cannot be found by it.
BOOST_DESCRIBE_STRUCT(Payload, (), (name))

std::shared_ptr<Client> clientFor(const std::string& url, ClientOptions o = {}) {
  // Each variable reads as unset, so the environment of the machine that runs the tests cannot
  // change a client. This replaces a lookup given in o.
  o.env = [](const char*) { return std::nullopt; };
  return NewClient(url, "tok", "", std::move(o));
}

// An answer of size bytes of "z" inside a JSON text, made while it is sent
// from the count sent alone (an answer cut short and the next one may be
// made at once); sent_most tells how far the stand-in got.
AgentReply huge(int status, uint64_t size, std::shared_ptr<std::atomic<uint64_t>> sent_most) {
  // The text around the fill is 11 bytes before and 2 after, so the whole answer is size + 13
  // bytes. The tests at the exact bound depend on this sum.
  const std::string head = R"({"error": ")", tail = R"("})";
  // Captures by copy, because the callback runs after huge has returned. The shared pointer keeps
  // the counter alive for it.
  return {.status = status, .stream = [=](uint64_t sent) {
            uint64_t seen = sent_most->load();
            // Raises the counter to the highest position seen. A failed exchange reloads seen, so
            // the loop also ends when another answer has stored a higher value in the meantime.
            while (sent > seen && !sent_most->compare_exchange_weak(seen, sent)) {
            }
            const uint64_t fill_end = head.size() + size, total = fill_end + tail.size();
            std::string out;
            // Builds one piece of about 64 KiB. The first piece, from sent = 0, is the 11 bytes of
            // head and 65,525 of fill. At sent = total the loop does not run and the piece is
            // empty.
            while (sent < total && out.size() < 64 * 1024) {
              if (sent < head.size()) {
                // The transport may have taken only part of the head, so this goes on from the
                // middle of it; the tail does the same.
                out += head.substr(sent);
                sent = head.size();
              } else if (sent < fill_end) {
                const uint64_t n = std::min<uint64_t>(fill_end - sent, 64 * 1024 - out.size());
                out.append(n, 'z');
                sent += n;
              } else {
                out += tail.substr(sent - fill_end);
                sent = total;
              }
            }
            return out;
          }};
}

// The bound counts bytes, yet a character of several bytes is kept whole or dropped whole. In the
// last case the first "ä" fills bytes 4094 and 4095 and stays, and the second would start at 4096
// and goes.
TEST(AgentAnswerText, AnErrorTextCarriesAtMostFourKiBCutAtACharacter) {
  const std::string a4096(4096, 'a');
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {a4096, a4096},
      {a4096 + "b", a4096 + "…(cut)"},
      // "ä" takes bytes 4095 and 4096: it goes whole.
      {std::string(4095, 'a') + "ä", std::string(4095, 'a') + "…(cut)"},
      {std::string(4094, 'a') + "ää", std::string(4094, 'a') + "ä…(cut)"},
  };
  for (const auto& k : cases) {
    // The trace names the length, since a body of 4 KiB would drown the message.
    SCOPED_TRACE(k.body.size());
    EXPECT_EQ(answerText(k.body), k.text);
  }
  // statusError cuts the body by the same rule, and the words before it do not count towards the
  // 4096 bytes.
  Error e = statusError("POST", "/api/v1/databases", 500, a4096 + "tail");
  EXPECT_EQ(e.message(),
            "agent: request POST /api/v1/databases returned HTTP 500: " + a4096 + "…(cut)");
  EXPECT_EQ(e.http_status(), 500);
}

TEST(AgentAnswerBound, AFailedAnswerOfAHundredMiBGivesItsStartAndDropsTheConnection) {
  StandInAgent agent;
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  agent.on("POST", "/api/v1/databases", huge(500, kHundredMiB, sent));
  auto c = clientFor(agent.url());
  // Opens the connection that the POST below then uses, so that before already counts it.
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/version"));
  const uint64_t before = agent.connections();

  auto st = c->DoJSON(kBg, "POST", "/api/v1/databases", jsonBody(Payload{"c7_shop"}));
  ASSERT_FALSE(st);
  const std::string head = "agent: request POST /api/v1/databases returned HTTP 500: ";
  const std::string& m = st.error().message();
  EXPECT_THAT(m, StartsWith(head + R"({"error": "zzzz)"));
  EXPECT_THAT(m, EndsWith("z…(cut)"));
  // The body is plain ASCII here, so the cut falls exactly on the bound and no bytes are lost to a
  // split character.
  EXPECT_EQ(m.size(), head.size() + kErrorTextBound + kMark);
  EXPECT_EQ(st.error().http_status(), 500);
  // An answered refusal settles what became of the call, even when its body was not read to the
  // end.
  EXPECT_FALSE(outcomeUnknown(st.error()));
  // The client stopped reading at the bound, not at the end.
  EXPECT_LT(sent->load(), kHundredMiB / 2);

  // The cut connection is not used again.
  ASSERT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/version"));
  // One more than before: the POST travelled on the kept connection, and only the GET after it had
  // to open a new one.
  EXPECT_EQ(agent.connections(), before + 1);

  // The same answer to an upload.
  auto up = c->doRaw(kBg, "POST", "/api/v1/databases", "bytes");
  ASSERT_FALSE(up);
  // Method, path and answer are the same, so both kinds of call must produce the same text to the
  // byte.
  EXPECT_EQ(up.error().message(), m);
}

TEST(AgentAnswerBound, ASuccessOfAHundredMiBFailsOnlyTheCallThatDecodesIt) {
  StandInAgent agent;
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  agent.otherwise(huge(200, kHundredMiB, sent));
  auto c = clientFor(agent.url());

  Payload got;
  auto decoded = c->DoJSON(kBg, "POST", "/api/v1/databases", jsonBody(Payload{"a"}), decodeInto(got));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().is(kErrAnswerTooLarge));
  EXPECT_EQ(decoded.error().message(), "agent: decode response: the answer passes its bound");
  // Here the client itself broke off the reading. A success whose body stops arriving counts as
  // unknown instead, as the half-ok case further down shows.
  EXPECT_FALSE(outcomeUnknown(decoded.error()));
  EXPECT_LT(sent->load(), kHundredMiB / 2);

  // Nobody reads the answer: success, read no further than the bound.
  sent->store(0);
  // Without a decoder the status alone decides. The counter only rises inside huge, hence the
  // reset before this call; otherwise the check below would measure the earlier answer.
  EXPECT_TRUE(c->DoJSON(kBg, "POST", "/api/v1/databases", jsonBody(Payload{"b"})));
  EXPECT_LT(sent->load(), kHundredMiB / 2);
  EXPECT_TRUE(c->doRaw(kBg, "POST", "/api/v1/agent/update", "bytes"));

  // A stream read whole for its caller ends at the bound too.
  auto s = c->openStream(kBg, Client::Which::kStandard, "GET", "/api/v1/sites/x/screenshot");
  ASSERT_TRUE(s) << s.error().message();
  // Opening the stream succeeds, because the size shows only while reading; the error comes from
  // readAll.
  auto all = (*s)->readAll();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().is(kErrAnswerTooLarge));
  (*s)->close();
}

TEST(AgentAnswerBound, TheBoundIsTheClientsOwnAndTheDecodersOfPiecesKeepTheirs) {
  StandInAgent agent;
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  constexpr size_t kBound = 64 * 1024;
  // Just within and just past the bound (the text's own bytes count).
  const uint64_t within = kBound - std::strlen(R"({"error": ""})");
  // The surrounding text takes 13 bytes, so within is 65,536 - 13 = 65,523 and this answer is
  // exactly 65,536 bytes, the largest that passes. The two past answers are one byte longer.
  agent.on("POST", "/api/v1/within", huge(200, within, sent));
  agent.on("GET", "/api/v1/past", huge(200, within + 1, sent));
  agent.on("POST", "/api/v1/past", huge(200, within + 1, sent));
  agent.on("POST", "/api/v1/refused", huge(409, 2 * kBound, sent));
  auto c = clientFor(agent.url(), {.answer_bound = kBound});
  EXPECT_EQ(c->answerBound(), kBound);
  EXPECT_EQ(clientFor(agent.url())->answerBound(), kAnswerBound);

  struct Text {
    std::string error;
  };
  Text t;
  // Makes a fresh decoder for each call. It keeps the first 10 bytes in t, enough to show that it
  // ran on the real body.
  auto take = [&t]() {
    return Decoder([&t](std::string_view body) {
      t.error = std::string(body.substr(0, 10));
      return Status{};
    });
  };
  EXPECT_TRUE(c->DoJSON(kBg, "POST", "/api/v1/within", std::nullopt, take()));
  EXPECT_EQ(t.error, R"({"error": )");
  auto past = c->DoJSON(kBg, "GET", "/api/v1/past", std::nullopt, take());
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().is(kErrAnswerTooLarge));
  // The same answer that just failed with a decoder succeeds when nobody wants its body.
  EXPECT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/past"));

  // A decoder of pieces bounds what it keeps; the transport reads on.
  std::string kept;
  EXPECT_TRUE(c->doJSONPieces(kBg, Client::Which::kStandard, "GET", "/api/v1/past", std::nullopt,
                              textInData("missing", 16, kept)));

  // A refusal keeps its status and its text's start.
  auto refused = c->DoJSON(kBg, "POST", "/api/v1/refused");
  ASSERT_FALSE(refused);
  // The refusal is over the bound as well, but its status wins: the caller gets a conflict and not
  // kErrAnswerTooLarge.
  EXPECT_EQ(refused.error().http_status(), 409);
  EXPECT_TRUE(refused.error().is(ErrorKind::kConflict));
  EXPECT_THAT(refused.error().message(), EndsWith("…(cut)"));

  // An upload's answer: a success past the bound fails, a refusal is cut.
  int pieces = 1;
  auto source = [&pieces](char* buf, size_t cap) -> Result<size_t> {
    // Hands out "ab" once and then 0, which ends the upload. A finished run leaves pieces at -1,
    // so it has to be set back to 1 before the next upload.
    if (pieces-- <= 0 || cap < 2) return size_t{0};
    std::memcpy(buf, "ab", 2);
    return size_t{2};
  };
  auto up = c->sendStream(kBg, Client::Which::kLong, "POST", "/api/v1/past",
                          "application/octet-stream", source);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(kErrAnswerTooLarge));
  pieces = 1;
  auto within_up = c->sendStream(kBg, Client::Which::kLong, "POST", "/api/v1/within",
                                 "application/octet-stream", source);
  ASSERT_TRUE(within_up) << within_up.error().message();
  EXPECT_EQ(within_up->body.size(), kBound);
  pieces = 1;
  auto refused_up = c->sendStream(kBg, Client::Which::kLong, "POST", "/api/v1/refused",
                                  "application/octet-stream", source);
  // Unlike DoJSON, sendStream returns a refusal as a value with its status and body, and the
  // caller has to look at the status.
  ASSERT_TRUE(refused_up) << refused_up.error().message();
  EXPECT_EQ(refused_up->answer.status, 409);
  // One byte more than the text bound is kept. That extra byte tells answerText that something was
  // cut, so that it adds the mark.
  EXPECT_EQ(refused_up->body.size(), kErrorTextBound + 1);
  EXPECT_EQ(answerText(refused_up->body).size(), kErrorTextBound + kMark);
}

TEST(AgentNoAnswer, ASentCallWithoutAnAnswerLeavesItsOutcomeUnknown) {
  StandInAgent agent;
  RefusingPort refusing;
  agent.on("POST", "/api/v1/late", {.delay = 60s});
  agent.on("GET", "/api/v1/late", {.delay = 60s});
  agent.on("POST", "/api/v1/cut", {.reset = true});
  agent.on("POST", "/api/v1/refused", {.status = 500, .body = "disk full"});
  agent.on("POST", "/api/v1/half-ok",
           {.body = R"({"data":{"name":"x"}})", .stall = 60s, .stall_after = 5});
  agent.on("POST", "/api/v1/half-refused",
           {.status = 500, .body = R"({"error":"no"})", .stall = 60s, .stall_after = 5});
  ClientOptions o;
  o.standard_timeout = 300ms;
  // Reports each retry wait as not completed, which ends the call after its first refused dial.
  o.sleep = [](const CallContext&, std::chrono::milliseconds) { return false; };
  auto c = clientFor(agent.url(), o);
  auto off = clientFor(refusing.url(), o);

  // The outcome is unknown when a call that changes something was sent and neither a refusing
  // status nor a whole success came back. A cut refusal is known because its 500 arrived before
  // the stall. The client pointers are borrowed from c and off.
  struct Case {
    const char* what;
    const Client* client;
    std::string method, path;
    bool unknown;
  } cases[] = {
      {"answer after the limit", c.get(), "POST", "/api/v1/late", true},
      {"connection cut after the request", c.get(), "POST", "/api/v1/cut", true},
      {"success cut in its body", c.get(), "POST", "/api/v1/half-ok", true},
      {"refusal cut in its body", c.get(), "POST", "/api/v1/half-refused", false},
      {"refusal", c.get(), "POST", "/api/v1/refused", false},
      {"connection refused", off.get(), "POST", "/api/v1/late", false},
      {"a read changes nothing", c.get(), "GET", "/api/v1/late", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto st = k.client->DoJSON(kBg, k.method, k.path, jsonBody(Payload{"n"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(outcomeUnknown(st.error()), k.unknown) << st.error().message();
    // Takes the whole result instead of the error and must come to the same verdict as
    // outcomeUnknown.
    EXPECT_EQ(noteUnknownOutcome(st, *k.client, {.kind = "database", .name = "n"}), k.unknown);
  }

  // A stop after the agent has the request, and one before it is sent.
  std::stop_source stop;
  // Stopping from inside the handler guarantees the order under test: the agent holds the request
  // before the caller gives up.
  agent.handle([&](const testing::AgentCall&) {
    stop.request_stop();
    return AgentReply{.delay = 60s};
  });
  auto stopped = c->DoJSON(CallContext{std::nullopt, stop.get_token()}, "POST", "/api/v1/other");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(outcomeUnknown(stopped.error())) << stopped.error().message();
  // The stop source stays stopped, so this call is over before anything is sent and its outcome is
  // known.
  auto never = c->DoJSON(CallContext{std::nullopt, stop.get_token()}, "POST", "/api/v1/other");
  ASSERT_FALSE(never);
  EXPECT_FALSE(outcomeUnknown(never.error())) << never.error().message();
  // The error keeps its own text; a wrap keeps the mark.
  EXPECT_THAT(stopped.error().message(), HasSubstr("context canceled"));
  EXPECT_TRUE(outcomeUnknown(stopped.error().wrap("agent create database")));
  // The verdict rests on the error alone; the description of the object may be left empty.
  EXPECT_TRUE(noteUnknownOutcome(Status(std::unexpected(stopped.error())), *c, {}));
  // A success has no open outcome to note.
  EXPECT_FALSE(noteUnknownOutcome(Status{}, *c, {}));
}

}  // namespace
}  // namespace zorvik::agent
