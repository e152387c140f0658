// A list answered whole gives up its statement once it has held it for its
// bound, however steadily the client reads: the rows stop, the answer is
// cut off and the cut logged. Within the bound every row goes out.
#include "handlers/common/whole_list.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "http/context.h"
#include "support/log_capture.h"

namespace zorvik::handlers {
namespace {

struct Line {
  int64_t n = 0;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(Line, (), (n, text))

constexpr int64_t kLines = 20000;

TEST(WholeList, AListThatHeldItsConnectionTooLongIsCutOffAndLogged) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration hold;
    bool cut;
  };
  const Case cases[] = {
      {"within the bound", std::chrono::hours(1), false},
      {"past the bound after the first write", std::chrono::steady_clock::duration::zero(), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::LogCapture logs;
    http::Request req;
    req.method = "GET";
    req.target = "/lines";
    http::Response res;
    http::Context c(req, res);
    int64_t handed = 0;
    bool failed_first = false;
    std::string expected = R"({"data":[)";
    answerWholeList<Line>(
        c, {.log = "list lines", .hold = k.hold},
        [&](const std::function<Status(const Line&)>& each) -> Status {
          for (int64_t i = 0; i < kLines; ++i) {
            const Line l{.n = i, .text = "line " + std::to_string(i)};
            if (i) expected += ',';
            expected += json::encode(l);
            ++handed;
            if (auto st = each(l); !st) return st;
          }
          return {};
        },
        [&](const Error&) { failed_first = true; });
    expected += R"(],"error":null,"message":"OK"})";
    EXPECT_FALSE(failed_first);
    const auto cut = logs.with_msg("list lines");
    if (k.cut) {
      // The first write holds some 64 KiB of lines, far from all of them.
      EXPECT_LT(handed, kLines / 4);
      EXPECT_FALSE(res.body.ends_with(R"("message":"OK"})"));
      ASSERT_EQ(cut.size(), 1u);
      EXPECT_NE(cut[0].at("error").as_string().find("held its database connection"),
                std::string::npos);
    } else {
      EXPECT_EQ(res.stall, kWholeListStall) << "a stalled client is let go sooner";
      EXPECT_EQ(handed, kLines);
      EXPECT_TRUE(res.body == expected) << res.body.substr(0, 200);
      EXPECT_TRUE(cut.empty());
    }
  }
}

}  // namespace
}  // namespace zorvik::handlers
