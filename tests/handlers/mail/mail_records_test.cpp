// The checks and texts of the mail authentication records, without a
// database.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "handlers/common/mail_dns.h"
#include "handlers/common/tables.h"
#include "handlers/mail/dkim_handler.h"

namespace zorvik::handlers {
namespace {

// An expected std::nullopt means the input is refused. Otherwise the expected text is what comes
// back: blanks around it are cut, a bare address gets "mailto:" in front, and letter case is kept.
TEST(NormalizeRua, Cases) {
  // ASSERT ends the test here if the setup fails, so the cases below do not add misses of their
  // own.
  ASSERT_TRUE(InitTables());
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"reports@example.com", "mailto:reports@example.com"},
      {"  Reports@Example.COM ", "mailto:Reports@Example.COM"},
      {"mailto:tls@example.org", "mailto:tls@example.org"},
      {"https://reports.example.com/tls", "https://reports.example.com/tls"},
      {"https://", "https://"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"MAILTO:tls@example.org", std::nullopt},
      {"a@example.com,b@example.com", std::nullopt},
      {"mailto:a@example.com,mailto:b@example.com", std::nullopt},
      {"http://reports.example.com", std::nullopt},
      {"user@localhost", std::nullopt},
      {"a@b.c", std::nullopt},
      // Everything past "https://" goes into the TXT record as it stands.
      {"https://x.example/a b", std::nullopt},
      {"https://x.example/\"; p=none", std::nullopt},
      {"https://x.example/a;b", std::nullopt},
      {"https://x.example/a,b", std::nullopt},
      {"https://x.example/a'b", std::nullopt},
      {"https://x.example/a\nb", std::nullopt},
      {"https://x.example/a\tb", std::nullopt},
  };
  // One line checks the whole table, so the input is printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(normalizeRua(c.in), c.out) << "input: " << c.in;
}

TEST(MailRecordChecks, SelectorIsOneOrMoreLabels) {
  for (std::string_view ok : {"mail", "s1", "2024-01", "Default", "a", "s1.2026", "a.b.c"})
    EXPECT_TRUE(validDKIMSelector(ok, "example.com")) << ok;
  // 64 characters, one more than a DNS label may have. Dropping one below leaves 63, the longest
  // label that passes.
  const std::string too_long(64, 'a');
  for (std::string_view bad : {"", "a;b", "a..b", ".a", "a.", ".", "-a", "a-", "a.b-", "a b",
                               "a\nb", "a/../b", "x_y"})
    EXPECT_FALSE(validDKIMSelector(bad, "example.com")) << bad;
  EXPECT_FALSE(validDKIMSelector(too_long, "example.com"));
  EXPECT_TRUE(validDKIMSelector(too_long.substr(1), "example.com"));
  // The whole owner name counts, with or without the domain's final dot:
  // "._domainkey." and "x.example." leave 253 - 22 = 231 for the selector.
  const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + "." + std::string(39, 'd');
  // Three labels of 63, one of 39 and three dots: 189 + 39 + 3 = 231. The four checks below rest
  // on this exact length, hence ASSERT.
  ASSERT_EQ(labels.size(), 231u);
  EXPECT_TRUE(validDKIMSelector(labels, "x.example"));
  EXPECT_TRUE(validDKIMSelector(labels, "x.example."));
  // The last label grows to only 40, which is still a valid label, so the refusal comes from the
  // total of 254.
  EXPECT_FALSE(validDKIMSelector(labels + "d", "x.example"));
  // One more character in the domain costs the selector the same as one of its own.
  EXPECT_FALSE(validDKIMSelector(labels, "xy.example"));
}

TEST(MailRecordChecks, MTASTSHosts) {
  // A wildcard passes only as the whole first label, and a final dot is accepted.
  for (std::string_view ok : {"mx.example.com", "*.example.com", "MX1.Example.com", "mx.example.com."})
    EXPECT_TRUE(validMTASTSHost(ok)) << ok;
  // An MTA-STS policy is read line by line. A line break inside a host would start a policy line
  // of its own, such as "mode: none" here, so even a trailing one is refused.
  for (std::string_view bad : {"", "localhost", " mx.example.com", "mx.example.com\n",
                               "mx.example.com\nmode: none", "*.", "**.example.com",
                               "mx.*.example.com", "mx..example.com", "mx_1.example.com",
                               "mx.example.com:25"})
    EXPECT_FALSE(validMTASTSHost(bad)) << bad;
}

TEST(SPFRecord, FollowsTheRelayInclude) {
  const struct {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "v=spf1 mx a ~all"},
      {"", "v=spf1 mx a ~all"},
      {"   ", "v=spf1 mx a ~all"},
      {" relay.example.net ", "v=spf1 mx a include:relay.example.net ~all"},
  };
  for (const auto& c : cases) {
    // The lookup is handed in, so the test leaves the real environment alone. It refers to the
    // current case and is used only within this pass of the loop.
    config::Getenv getenv = [&](std::string_view key) -> std::optional<std::string> {
      if (key == "MAIL_RELAY_SPF_INCLUDE") return c.env;
      return std::nullopt;
    };
    EXPECT_EQ(spfRecord(getenv), c.want) << c.env.value_or("<unset>");
  }
}

TEST(MailRRsets, ReplaceAndDelete) {
  auto set = mailRRset("_smtp._tls.example.com.", "TXT", {"\"v=TLSRPTv1; rua=x\""});
  EXPECT_EQ(set.ttl, 3600);
  EXPECT_EQ(set.changetype, "REPLACE");
  // Replacing carries a list of records, while deleting below carries no list at all rather than
  // an empty one. ASSERT guards the dereferences that follow.
  ASSERT_TRUE(set.records);
  ASSERT_EQ(set.records->size(), 1u);
  EXPECT_FALSE(set.records->front().disabled);
  auto gone = mailRRsetDelete("_smtp._tls.example.com.", "TXT");
  EXPECT_EQ(gone.ttl, 3600);
  EXPECT_EQ(gone.changetype, "DELETE");
  EXPECT_FALSE(gone.records);
}

}  // namespace
}  // namespace zorvik::handlers
