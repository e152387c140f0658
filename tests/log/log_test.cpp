#include "log/log.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "base/time.h"

namespace zorvik::log {
namespace {

TEST(Log, LineHasTimeLevelMessageThenAttributesInCallOrder) {
  const std::string line = format(Level::Warn, "request <done>",
                                  {{"method", "GET"}, {"status", 404}, {"ok", false}, {"error", Error("x & y")}});
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_TRUE(line.starts_with("{\"time\":\""));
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

struct Capture : Sink {
  std::vector<std::string> lines;
  void write(std::string_view l) override { lines.emplace_back(l); }
};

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

}  // namespace
}  // namespace zorvik::log
