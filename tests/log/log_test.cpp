/*
 * Checks the text of a formatted log line, the filtering of lines by level on their way to a sink,
 * the request id of a thread, and the batching of lines on standard output. The first tests call
 * format() directly or install a Capture as the sink and take it out again before it goes out of
 * scope. The Batcher tests turn standard output into a pipe with CapturedStdout, write lines, then
 * send an error line as a marker and compare what arrived up to it. There the CapturedStdout must
 * be declared before the Batcher, so that the lines written at the Batcher's end still reach the
 * pipe.
 */
#include "log/log.h"

#include "log/batcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace zorvik::log {
namespace {

TEST(Log, LineHasTimeLevelMessageThenAttributesInCallOrder) {
  const std::string line = format(Level::Warn, "request <done>",
                                  {{"method", "GET"}, {"status", 404}, {"ok", false}, {"error", Error("x & y")}});
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_TRUE(line.starts_with("{\"time\":\""));
  // The time differs from run to run, so the exact comparison starts behind it and the time is
  // parsed separately below.
  const auto after_time = line.find("\",\"level\":");
  ASSERT_NE(after_time, std::string::npos);
  EXPECT_EQ(line.substr(after_time),
            "\",\"level\":\"WARN\",\"msg\":\"request \\u003cdone\\u003e\",\"method\":\"GET\","
            "\"status\":404,\"ok\":false,\"error\":\"x \\u0026 y\"}\n");
  auto v = boost::json::parse(line);
  auto t = Time::parse_rfc3339(v.at("time").as_string());
  ASSERT_TRUE(t.has_value());
  EXPECT_LT(std::chrono::abs(Time::now() - *t), std::chrono::minutes(1));
}

TEST(Log, LevelsAndListAttribute) {
  EXPECT_NE(format(Level::Info, "m", {}).find("\"level\":\"INFO\""), std::string::npos);
  EXPECT_NE(format(Level::Error, "m", {}).find("\"level\":\"ERROR\""), std::string::npos);
  const std::vector<std::string> origins{"https://a.example", "https://b.example"};
  EXPECT_NE(format(Level::Info, "m", {{"origins", origins}}).find(R"("origins":["https://a.example","https://b.example"])"),
            std::string::npos);
}

// The view does not own its text, so each line is copied to be looked at after the call.
struct Capture : Sink {
  std::vector<std::string> lines;
  void write(std::string_view l) override { lines.emplace_back(l); }
};

TEST(Log, DebugLinesAreWrittenOnlyWhileTheMinimumIsLowered) {
  Capture cap;
  set_sink(&cap);
  debug("hidden");
  info("shown");
  set_min_level(Level::Debug);
  debug("now shown", {{"alias", "a.example"}});
  // Raising the minimum to Warn drops info lines as well.
  set_min_level(Level::Warn);
  info("hidden too");
  warn("warned");
  // The minimum outlives this test, so it goes back to Info for the tests that follow.
  set_min_level(Level::Info);
  debug("hidden again");
  // Taken out before the first ASSERT, which may leave the test and destroy cap while it is still
  // the sink.
  set_sink(nullptr);
  // Of six calls three pass: "shown", "now shown" and "warned".
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[0].find(R"("level":"INFO","msg":"shown")"), std::string::npos);
  EXPECT_NE(cap.lines[1].find(R"("level":"DEBUG","msg":"now shown","alias":"a.example")"),
            std::string::npos);
  EXPECT_NE(cap.lines[2].find(R"("level":"WARN","msg":"warned")"), std::string::npos);
}

TEST(Log, SinkReceivesWholeLines) {
  Capture cap;
  set_sink(&cap);
  info("hello", {{"addr", ":3000"}});
  set_sink(nullptr);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find(R"("msg":"hello","addr":":3000"})"), std::string::npos);
}

TEST(Log, RequestScopeAddsTheIdLastAndRestoresTheOuterOne) {
  EXPECT_EQ(format(Level::Info, "m", {}).find("request_id"), std::string::npos);
  {
    RequestScope outer("aaaa");
    EXPECT_TRUE(format(Level::Info, "m", {{"k", 1}}).ends_with(R"("k":1,"request_id":"aaaa"})" "\n"));
    {
      RequestScope inner("bbbb");
      EXPECT_EQ(current_request_id(), "bbbb");
    }
    EXPECT_EQ(current_request_id(), "aaaa");
    // Another thread handles another request.
    std::string other;
    // The new thread opened no RequestScope, so its line has no id although the outer scope is
    // still open here.
    std::thread([&] { other = format(Level::Info, "m", {}); }).join();
    EXPECT_EQ(other.find("request_id"), std::string::npos);
  }
  EXPECT_TRUE(current_request_id().empty());
}

TEST(Log, RequestIdsAreSixteenHexDigitsAndDiffer) {
  const std::string a = NewRequestId(), b = NewRequestId();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}


// Standard output on a pipe that a thread drains, for as long as it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    EXPECT_EQ(::pipe(fds_), 0);
    // Text still buffered by stdio belongs to the old standard output; without the flush it would
    // come out in the pipe.
    std::fflush(stdout);
    // The old descriptor is kept for the destructor. Once the pipe's write end is copied onto
    // standard output, the spare one is closed, so that restoring standard output later ends the
    // pipe.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        // Zero means that the last writer closed, a negative value an error; both end the thread.
        if (n <= 0) return;
        std::lock_guard lk(mu_);
        text_.append(buf, size_t(n));
        cv_.notify_all();
      }
    });
  }
  // Text that arrived before the call counts too, as the condition is tested before waiting.
  // Returns false on timeout and takes nothing out of the text.
  bool wait_for(std::string_view needle, std::chrono::seconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last writer
    ::close(saved_);
    // The join comes after standard output is restored, as the reader ends only at the end of the
    // pipe, and before the read end it uses is closed.
    reader_.join();
    ::close(fds_[0]);
  }
  // Every line that arrived so far, after waiting for a write of ours to
  // pass the pipe: a marker line written straight (an error line).
  std::vector<std::string> lines_through_marker() {
    write(Level::Error, "marker");
    EXPECT_TRUE(wait_for("\"msg\":\"marker\"", std::chrono::seconds(10)));
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Start of the current line; the loop takes lines up to their newline and keeps those that
    // begin with the nine characters of the time member.
    size_t at = 0;
    // Only our lines: a failure GoogleTest reports meanwhile lands here too.
    for (size_t nl; (nl = text_.find('\n', at)) != std::string::npos; at = nl + 1)
      if (text_.compare(at, 9, "{\"time\":\"") == 0) out.push_back(text_.substr(at, nl - at));
    // This drops the old marker too, so the next call has to wait for its own.
    text_.clear();
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

std::vector<std::string> msgs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.emplace_back(boost::json::parse(l).at("msg").as_string());
  return out;
}

TEST(LogBatcher, BatchedLinesWaitOtherLinesTakeThemAlongAndTheEndWritesTheRest) {
  CapturedStdout out;
  {
    // With a delay of an hour the timer plays no part: lines come out through another line,
    // flush() or the Batcher's end.
    Batcher batch(std::chrono::hours(1));
    info_batched("one");
    info_batched("two");
    // The marker is an error: it brings the kept lines first, in order.
    EXPECT_EQ(msgs(out.lines_through_marker()),
              (std::vector<std::string>{"one", "two", "marker"}));
    info_batched("three");
    info("four");
    info_batched("five");
    warn("six");
    info_batched("seven");
    batch.flush();
    info_batched("eight");
    EXPECT_EQ(msgs(out.lines_through_marker()),
              (std::vector<std::string>{"three", "four", "five", "six", "seven", "eight",
                                        "marker"}));
    // Still kept when the block closes, so it is the Batcher's end that writes it.
    info_batched("nine");
  }
  // Without a Batcher every line goes straight out.
  info_batched("ten");
  EXPECT_EQ(msgs(out.lines_through_marker()), (std::vector<std::string>{"nine", "ten", "marker"}));
}

// An unbatched line of a second thread, written after the first thread's,
// comes out after it, and without waiting for the Batcher.
TEST(LogBatcher, LinesOfTwoThreadsComeOutInTheOrderTheyWereWritten) {
  CapturedStdout out;
  Batcher batch(std::chrono::hours(1));
  info_batched("request");
  info("first");
  std::thread([] { info("second"); }).join();
  EXPECT_TRUE(out.wait_for("\"msg\":\"second\"", std::chrono::seconds(10)));
  EXPECT_EQ(msgs(out.lines_through_marker()),
            (std::vector<std::string>{"request", "first", "second", "marker"}));
}

TEST(LogBatcher, KeptLinesGoOutAfterTheDelayWithoutAnotherLine) {
  CapturedStdout out;
  // The delay is short and the wait long, so a slow machine does not fail the test.
  Batcher batch(std::chrono::milliseconds(20));
  info_batched("late");
  EXPECT_TRUE(out.wait_for("\"msg\":\"late\"", std::chrono::seconds(10)));
}

TEST(LogBatcher, LinesOfManyThreadsStayWholeAndNoneIsLost) {
  CapturedStdout out;
  // Eight threads with 400 lines each make 3200; the pad of 0 to 96 characters varies the line
  // lengths.
  constexpr int kThreads = 8, kLines = 400;
  {
    Batcher batch(std::chrono::milliseconds(5));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          info_batched("line",
                       {{"thread", t}, {"i", i}, {"pad", std::string(size_t(i % 97), 'x')}});
      });
    for (auto& t : ts) t.join();
  }
  // The number expected next from each thread; a lost, doubled or swapped line breaks the
  // sequence.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& l : out.lines_through_marker()) {
    auto v = boost::json::parse(l);  // throws on a torn line
    // The marker has no thread member.
    if (v.at("msg").as_string() != "line") continue;
    const auto t = v.at("thread").as_int64();
    // A thread's own lines keep their order.
    EXPECT_EQ(v.at("i").as_int64(), next[size_t(t)]++);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace zorvik::log
