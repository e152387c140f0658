// Uses the library through json/json.h alone: records, lists, optionals and
// binding must work without the full Boost.JSON headers, which json.h keeps
// out of every file that includes it.
#include <gtest/gtest.h>

#include "json/json.h"

#if defined(BOOST_JSON_VALUE_HPP) || defined(BOOST_JSON_PARSE_HPP)
#error "json/json.h pulls in the full Boost.JSON headers"
#endif

namespace zorvik::json {
namespace {

struct Mailbox {
  std::string address;
  int64_t quota_mb = 0;
  std::optional<std::vector<std::string>> forwards;
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(Mailbox, (), (address, quota_mb, forwards, expires_at))
constexpr Field kMailboxFields[] = {{"address", "", kRequired}, {"expires_at", "", kOmitEmpty}};
constexpr std::span<const Field> zorvik_json_fields(const Mailbox*) { return kMailboxFields; }

TEST(LightHeader, BindThenEncode) {
  PresentKeys present;
  auto m =
      json::bind<Mailbox>(R"({"Address":"a@example.com","forwards":[],"quota_mb":null})", &present);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(present.has("quota_mb"));
  EXPECT_EQ(encode(*m), R"({"address":"a@example.com","quota_mb":0,"forwards":[]})");
  EXPECT_EQ(json::bind<Mailbox>("{}").error().message(),
            "Key: 'address' Error:Field validation for 'address' failed on the 'required' tag");
}

}  // namespace
}  // namespace zorvik::json
