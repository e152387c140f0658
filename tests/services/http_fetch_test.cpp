// The streamed fetch against a stand-in HTTPS service: status before body,
// the body in pieces, redirects one hop at a time with the caller's check
// and the caller's headers kept to the first service.

#include "services/net/http_fetch.h"

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/stand_in_agent.h"

namespace zorvik::testing {
namespace {

struct Seen {
  std::vector<std::string> events;  // "status N" and each piece's size
  std::string body;
  services::StreamSink sink() {
    return {.on_status = [this](int code) {
              events.push_back("status " + std::to_string(code));
              return true;
            },
            .on_piece = [this](std::string_view piece) {
              if (events.empty() || !events.back().starts_with("piece")) events.push_back("piece");
              body.append(piece);
              return true;
            }};
  }
};

class FetchStreamTest : public ::testing::Test {
 protected:
  services::FetchOptions opts() { return {.https_only = true, .ca_file = ca_.path}; }
  StandInAgent server_;
  // Built from the server's certificate, so it must stay declared after server_.
  TrustFile ca_{server_.certificate_pem()};
};

TEST_F(FetchStreamTest, TheStatusComesFirstThenTheBodyInPieces) {
  AgentReply reply;
  reply.chunks = {std::string(40000, 'a'), std::string(30000, 'b'), "end"};
  server_.on("GET", "/big", reply);
  Seen seen;
  auto st = services::FetchStream(server_.url() + "/big", CallContext::background(), opts(), seen.sink());
  ASSERT_TRUE(st) << st.error().message();
  // Three chunks of 40000, 30000 and 3 bytes still give one "piece" event; order and completeness
  // are proved by the body comparison.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"status 200", "piece"}));
  EXPECT_EQ(seen.body, std::string(40000, 'a') + std::string(30000, 'b') + "end");

  // An error answer and one without a body reach the sink the same way.
  server_.on("GET", "/missing", {.status = 404, .body = ""});
  Seen none;
  // A 404 is a successful fetch: the code goes to the sink, and the returned status speaks only
  // for the transfer.
  ASSERT_TRUE(services::FetchStream(server_.url() + "/missing", CallContext::background(), opts(), none.sink()));
  EXPECT_EQ(none.events, std::vector<std::string>{"status 404"});

  // A sink that wants no more stops the transfer.
  services::StreamSink refuse{.on_status = [](int) { return false; }};
  st = services::FetchStream(server_.url() + "/big", CallContext::background(), opts(), refuse);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(services::kStoppedByReader));
}

TEST_F(FetchStreamTest, RedirectsAreCheckedHopByHopAndKeepCredentialsHome) {
  // The same server under a second host name, so one call list covers both sides of the host
  // change.
  const std::string other = server_.url_with_host("localhost");
  server_.on("GET", "/a", {.status = 302, .headers = {{"Location", "/b?x=1"}}});
  server_.on("GET", "/b", {.status = 307, .headers = {{"Location", other + "/c"}}});
  server_.on("GET", "/c", {.body = "done"});
  std::vector<std::string> hops;
  auto check = [&](const std::string& next) -> Status {
    hops.push_back(next);
    // An empty Status lets the hop go ahead; an error ends the fetch with that error.
    return {};
  };
  auto opt = opts();
  opt.headers = {"Authorization: Bearer secret"};
  Seen seen;
  auto st = services::FetchStream(server_.url() + "/a", CallContext::background(), opt, seen.sink(), check);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen.body, "done");
  // The 302 and the 307 never reach the sink, only the final answer does.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"status 200", "piece"}));
  // The check gets absolute URLs: the relative "/b?x=1" arrives already joined to the server's
  // address.
  EXPECT_EQ(hops, (std::vector<std::string>{server_.url() + "/b?x=1", other + "/c"}));
  auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer secret");
  // The second hop stayed on the first host and kept the header; the third changed host and lost
  // it.
  EXPECT_FALSE(calls[2].has_header("Authorization"));

  // A refused hop is never requested.
  st = services::FetchStream(server_.url() + "/a", CallContext::background(), opts(), seen.sink(),
                             [](const std::string& next) -> Status { return fail("left: " + next); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "left: " + server_.url() + "/b?x=1");
  // Three calls from the followed chain plus one for "/a"; "/b" was not asked again.
  EXPECT_EQ(server_.calls().size(), 4u);

  // Without following, the redirect is the answer.
  auto no_follow = opts();
  no_follow.follow_redirects = false;
  Seen plain;
  ASSERT_TRUE(services::FetchStream(server_.url() + "/a", CallContext::background(), no_follow, plain.sink()));
  EXPECT_EQ(plain.events.front(), "status 302");
}

TEST_F(FetchStreamTest, PostTurnsIntoGetAndLoopsEnd) {
  server_.on("POST", "/form", {.status = 303, .headers = {{"Location", "/result"}}});
  server_.on("GET", "/result", {.body = "ok"});
  auto opt = opts();
  opt.post_body = "a=1";
  Seen seen;
  ASSERT_TRUE(services::FetchStream(server_.url() + "/form", CallContext::background(), opt, seen.sink()));
  EXPECT_EQ(seen.body, "ok");
  EXPECT_EQ(server_.calls().back().method, "GET");

  server_.on("GET", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  auto st = services::FetchStream(server_.url() + "/loop", CallContext::background(), opts(), seen.sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stopped after 5 redirects");
  // Two calls for the form and its result, then the first "/loop" request and five followed
  // redirects.
  EXPECT_EQ(server_.calls().size(), 2u + 6u);
}

}  // namespace
}  // namespace zorvik::testing
