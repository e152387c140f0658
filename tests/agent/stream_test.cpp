/*
 * Checks bodies that move in pieces between the client and an agent, in both directions. An upload
 * is pulled: sendStream asks a BodySource for bytes until it returns zero, and MultipartFile wraps
 * such a source in a part header and a closing boundary. A download begins with openStream, which
 * gives the status and headers first; the body is then taken with read or readAll, and the stream
 * may be closed early. The scripted agent on the other side has tests here too, because the rest
 * relies on how it splits parts, sends chunks and reports unscripted calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "agent/client.h"
#include "agent/multipart.h"
#include "support/stand_in_agent.h"

namespace zorvik::agent {
namespace {

using ::testing::StartsWith;
using testing::AgentReply;
using testing::RefusingPort;
using testing::StandInAgent;
using namespace std::chrono_literals;

const CallContext kBg = CallContext::background();

std::shared_ptr<Client> clientFor(const std::string& url) {
  ClientOptions o;
  // No variable is ever found, so the environment of the machine running the tests cannot change
  // how the client connects; the sleep below returns at once, so a retry costs no time.
  o.env = [](const char*) { return std::nullopt; };
  o.sleep = [](const CallContext&, std::chrono::milliseconds) { return true; };
  return NewClient(url, "tok", "", o);
}

// Hands out the bytes a few at a time, as a slow producer would.
BodySource trickle(std::string bytes, size_t step) {
  // The position is shared by all copies of the source, so a copy goes on where the other stopped.
  // The pointer also lets the lambda move it, since its own captures are const.
  auto pos = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), step, pos](char* buf, size_t cap) -> Result<size_t> {
    // Ten bytes with a step of 4 come as 4, 4, 2 and then 0, and the 0 tells the reader that the
    // body has ended. A step of 0 would end it at once.
    size_t n = std::min({cap, step, bytes.size() - *pos});
    std::memcpy(buf, bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// In a file name, quotes and backslashes get a backslash, and CR and LF become %0D and %0A, so a
// name cannot begin a header line of its own. The empty content checks that the closing boundary
// still follows the blank line correctly.
TEST(AgentMultipart, BodyLayout) {
  struct Case {
    std::string field, filename, content, disposition;
  };
  const Case cases[] = {
      {"file", "shop.sql.gz", "DUMP", "name=\"file\"; filename=\"shop.sql.gz\""},
      {"files", "a \"b\"\\c.txt", "", "name=\"files\"; filename=\"a \\\"b\\\"\\\\c.txt\""},
      {"files", "x\r\nX-Evil: 1", "z", "name=\"files\"; filename=\"x%0D%0AX-Evil: 1\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filename);
    MultipartFile mp(tc.field, tc.filename, trickle(tc.content, 1), "B0UND");
    EXPECT_EQ(mp.contentType(), "multipart/form-data; boundary=B0UND");
    auto src = mp.source();
    std::string out;
    // Smaller than the boundary line and the part header, so the source has to stop and resume
    // inside each of them.
    char buf[7];
    for (;;) {
      auto n = src(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_EQ(out, "--B0UND\r\nContent-Disposition: form-data; " + tc.disposition +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n" + tc.content +
                       "\r\n--B0UND--\r\n");
  }
}

// Neither body is read, so a null source will do here. With no boundary given, each body must draw
// its own.
TEST(AgentMultipart, FreshBoundaryPerBody) {
  MultipartFile a("file", "x", nullptr), b("file", "x", nullptr);
  EXPECT_EQ(a.boundary().size(), 60u);
  EXPECT_NE(a.boundary(), b.boundary());
}

TEST(AgentStreamUpload, StreamedMultipartReachesTheAgent) {
  StandInAgent agent;
  agent.otherwise({.status = 201, .body = "{\"data\":\"ok\"}"});
  auto c = clientFor(agent.url());
  // The content takes 75 pulls of 4096 bytes. The one different byte lies in the fourth, at offset
  // 57, so pieces in the wrong order would show, which a run of equal bytes would hide.
  std::string content(300 * 1024, 'q');
  content[12345] = 'Z';
  MultipartFile mp("file", "web1.tar.gz", trickle(content, 4096), "XYZ");
  auto r = c->sendStream(kBg, Client::Which::kLong, "POST", "/api/v1/sites/web1/import",
                         mp.contentType(), mp.source());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->answer.status, 201);
  EXPECT_EQ(r->answer.header("content-type"), "application/json");
  EXPECT_EQ(r->body, "{\"data\":\"ok\"}");
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(calls[0].header("Content-Type"), "multipart/form-data; boundary=XYZ");
  // sendStream is given no length, so the body has to go out in chunks.
  EXPECT_EQ(calls[0].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(calls[0].body,
            "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"web1.tar.gz\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
                content + "\r\n--XYZ--\r\n");
  // The stand-in hands the same body back as parts.
  auto parts = calls[0].parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "web1.tar.gz");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(parts[0].body, content);
}

// Covers a quoted boundary, a header name in lower case, a line break inside a body, which must be
// kept, and an empty field, which still counts as a part.
TEST(StandInAgentParts, TextFieldsAndAFileInAnyOrder) {
  testing::AgentCall call;
  call.headers = {{"Content-Type", "multipart/form-data; boundary=\"b1\""}};
  call.body =
      "--b1\r\nContent-Disposition: form-data; name=\"site_url\"\r\n\r\nhttps://a.example\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"dump\"; filename=\"db.sql\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
      "--b1\r\ncontent-disposition: form-data; name=\"empty\"\r\n\r\n\r\n--b1--\r\n";
  auto parts = call.parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "site_url");
  EXPECT_EQ(parts[0].body, "https://a.example");
  EXPECT_EQ(parts[1].name, "dump");
  EXPECT_EQ(parts[1].filename, "db.sql");
  EXPECT_EQ(parts[1].body, "line1\r\nline2");
  EXPECT_EQ(parts[2].name, "empty");
  EXPECT_EQ(parts[2].body, "");
  // Without the closing boundary the whole body yields no parts, not even the ones read so far, so
  // a cut upload cannot pass for a complete one.
  call.body = "--b1\r\nContent-Disposition: form-data; name=\"cut\"\r\n\r\nno end";
  EXPECT_TRUE(call.parts().empty());
  call.headers = {{"Content-Type", "application/json"}};
  EXPECT_TRUE(call.parts().empty());
}

TEST(StandInAgentChunks, AChunkedAnswerArrivesWhole) {
  StandInAgent agent;
  agent.on("GET", "/api/v1/logs/stream", {.content_type = "text/plain", .chunks = {"one\n", "two\n", "three\n"}});
  auto c = clientFor(agent.url());
  auto s = c->openStream(kBg, Client::Which::kStandard, "GET", "/api/v1/logs/stream");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->answer().header("Transfer-Encoding"), "chunked");
  auto all = (*s)->readAll();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, "one\ntwo\nthree\n");
}

// A call that nothing scripted fails the test that made it, with its
// method and path; scripted calls, and every call once strict is off, do not.
TEST(StandInAgentStrict, AnUnscriptedCallFailsTheTest) {
  StandInAgent agent;
  agent.strict();
  agent.on("GET", "/api/v1/system/info", {.body = R"({"data":{"ok":true}})"});
  auto c = clientFor(agent.url());
  EXPECT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/system/info"));
  Status planted;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(planted = c->DoJSON(kBg, "POST", "/api/v1/sites/web_1/php"),
                                         "unscripted agent call: POST /api/v1/sites/web_1/php");
  EXPECT_FALSE(planted) << "answered 500, not as a success";
  agent.strict(false);
  EXPECT_TRUE(c->DoJSON(kBg, "POST", "/api/v1/sites/web_1/php"));
  // A test that answers everything alike has scripted every call.
  agent.strict();
  agent.otherwise({.body = R"({"data":null})"});
  EXPECT_TRUE(c->DoJSON(kBg, "DELETE", "/api/v1/anything"));
  // The unscripted call is recorded like the others: one GET, two POSTs and one DELETE.
  EXPECT_EQ(agent.calls().size(), 4u);
}

// Two pulls give 10 bytes each and the third fails. The caller must get the source's own error,
// not one about the broken transfer, and it must not count as a dial error, because the agent had
// been reached.
TEST(AgentStreamUpload, SourceFailureEndsTheCall) {
  StandInAgent agent;
  auto c = clientFor(agent.url());
  int pulls = 0;
  BodySource broken = [&](char* buf, size_t cap) -> Result<size_t> {
    if (++pulls > 2) return fail("read archive: unexpected EOF");
    std::memset(buf, 'a', std::min<size_t>(cap, 10));
    return std::min<size_t>(cap, 10);
  };
  auto r = c->sendStream(kBg, Client::Which::kStandard, "POST", "/api/v1/filemanager/upload",
                         "application/octet-stream", broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read archive: unexpected EOF");
  EXPECT_FALSE(isDialError(r.error()));
}

TEST(AgentStreamUpload, RefusedConnection) {
  RefusingPort port;
  auto c = clientFor(port.url());
  auto r = c->sendStream(kBg, Client::Which::kLong, "POST", "/x", "text/plain", bytesSource("a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isDialError(r.error()));
}

TEST(AgentStreamDownload, BodyReadInPieces) {
  StandInAgent agent;
  // The length is no multiple of the 1000-byte read buffer, so the last read is a short one.
  std::string archive(700 * 1024 + 3, '\0');
  // The bytes run through all 256 values, zero included, so any handling of the body as text would
  // show.
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7);
  agent.on("GET", "/api/v1/sites/web1/export",
           {.status = 200,
            .body = archive,
            .content_type = "application/gzip",
            .headers = {{"Content-Disposition", "attachment; filename=\"web1.tar.gz\""}}});
  auto c = clientFor(agent.url());
  auto s = c->openStream(kBg, Client::Which::kLong, "GET", "/api/v1/sites/web1/export");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->answer().status, 200);
  EXPECT_EQ((*s)->answer().header("Content-Type"), "application/gzip");
  EXPECT_EQ((*s)->answer().header("content-disposition"), "attachment; filename=\"web1.tar.gz\"");
  EXPECT_EQ((*s)->answer().header("Content-Length"), std::to_string(archive.size()));
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = (*s)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, archive);
  (*s)->close();
  EXPECT_EQ(agent.calls()[0].header("Authorization"), "Bearer tok");
}

// An HTTP error status does not make openStream fail: the 404 arrives as an answer with a readable
// body, so callers must look at the status themselves. An empty body reads as an empty string, not
// as an error.
TEST(AgentStreamDownload, ErrorStatusAndEmptyBody) {
  StandInAgent agent;
  agent.on("POST", "/api/v1/databases/shop/export", {.status = 404, .body = "no such db\n"});
  agent.on("POST", "/api/v1/databases/empty/export", {.status = 200, .body = ""});
  auto c = clientFor(agent.url());
  auto missing = c->openStream(kBg, Client::Which::kLong, "POST", "/api/v1/databases/shop/export");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->answer().status, 404);
  auto text = (*missing)->readAll();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "no such db\n");
  auto empty = c->openStream(kBg, Client::Which::kLong, "POST", "/api/v1/databases/empty/export");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->answer().status, 200);
  auto none = (*empty)->readAll();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(AgentStreamDownload, EarlyCloseOfALargeBody) {
  StandInAgent agent;
  agent.otherwise({.body = std::string(8 * 1024 * 1024, 'x')});
  auto c = clientFor(agent.url());
  auto s = c->openStream(kBg, Client::Which::kStandard, "GET", "/api/v1/filemanager/download");
  ASSERT_TRUE(s);
  char buf[10];
  auto n = (*s)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  (*s)->close();  // must not wait for the rest of the body
  // A read after close() is an error and not zero, since zero would look like the proper end of
  // the body.
  auto after = (*s)->read(buf, sizeof buf);
  EXPECT_FALSE(after);
  // The client is still usable afterwards.
  agent.otherwise({.body = "{}"});
  EXPECT_TRUE(c->DoJSON(kBg, "GET", "/api/v1/x"));
}

TEST(AgentStreamDownload, CloseWhileTheAgentIsQuiet) {
  StandInAgent agent;
  // Without the close reaching the transfer, close() would wait out the hour.
  agent.otherwise({.body = std::string(1000, 'y'), .stall = 1h, .stall_after = 10});
  auto c = clientFor(agent.url());
  auto s = c->openStream(kBg, Client::Which::kLong, "GET", "/api/v1/sites/web1/export");
  ASSERT_TRUE(s) << s.error().message();
  char buf[64];
  // The read has to return what has arrived instead of waiting to fill the buffer, as the agent
  // falls silent after 10 bytes. How many come at once is not fixed, so the check below goes by
  // *n.
  auto n = (*s)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), std::string(*n, 'y'));
  (*s)->close();
}

// Both failures come before there is a status, so openStream itself returns the error: a refused
// connection as a dial error, a passed deadline with its own text.
TEST(AgentStreamDownload, FailuresBeforeAnAnswer) {
  RefusingPort port;
  auto c = clientFor(port.url());
  auto s = c->openStream(kBg, Client::Which::kLong, "GET", "/api/v1/sites/web1/export");
  ASSERT_FALSE(s);
  EXPECT_TRUE(isDialError(s.error()));

  StandInAgent agent;
  // Far longer than the 150ms given to the call, so the deadline is sure to come first.
  agent.otherwise({.delay = 60s});
  auto slow = clientFor(agent.url());
  auto t = slow->openStream(CallContext::with_timeout(150ms), Client::Which::kLong, "GET", "/x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace zorvik::agent
