// The WordPress and Joomla workers start with the assembled API, last of
// the services workers and in their order, and not in demo mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/api_fixture.h"

namespace zorvik::testing {
namespace {

// The parameter is the demo mode: true expects none of the three log lines, false expects each of
// them once.
class CmsWorkerStartTest : public ApiTest, public ::testing::WithParamInterface<bool> {
 protected:
  // gtest runs the constructor before SetUp, so demo_mode_ has its value by the time the fixture
  // is set up.
  CmsWorkerStartTest() { demo_mode_ = GetParam(); }
};

TEST_P(CmsWorkerStartTest, StartedLastOfTheServicesWorkersOutsideDemoMode) {
  // The array is in the expected start order; the comparisons at the end rely on its indexes.
  struct Line {
    std::string msg, interval;
  } lines[] = {{"wordpress auto-update worker started", "6h0m0s"},
               {"wordpress vuln-scan worker started", "12h0m0s"},
               {"joomla auto-update worker started", "6h0m0s"}};
  for (const auto& l : lines) {
    auto got = logs_.with_msg(l.msg);
    if (GetParam()) {
      EXPECT_TRUE(got.empty()) << l.msg;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << l.msg;
    EXPECT_EQ(got[0].at("interval").as_string(), l.interval) << l.msg;
  }
  if (GetParam()) return;
  const auto messages = logs_.messages();
  // Gives the position of a message in the log. A missing message fails the test and yields the
  // end position, so the comparisons can still run.
  const auto at = [&](std::string_view m) {
    auto it = std::find(messages.begin(), messages.end(), m);
    EXPECT_NE(it, messages.end()) << m;
    return it - messages.begin();
  };
  EXPECT_LT(at("uptime worker started"), at(lines[0].msg));
  EXPECT_LT(at("mail abuse worker started"), at(lines[0].msg));
  EXPECT_LT(at(lines[0].msg), at(lines[1].msg));
  EXPECT_LT(at(lines[1].msg), at(lines[2].msg));
}

INSTANTIATE_TEST_SUITE_P(DemoMode, CmsWorkerStartTest, ::testing::Bool());

}  // namespace
}  // namespace zorvik::testing
