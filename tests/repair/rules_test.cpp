// The plain rules of the certificate and orphan repairers: how a
// certificate is judged, which names may be removed and how an orphan is
// described.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/certificates.h"
#include "repair/checks.h"
#include "repair/orphans.h"

namespace zorvik::repair {
namespace {

TEST(CertProblem, MissingExpiredShortOfNamesOrFine) {
  const Time now = *Time::parse_rfc3339("2026-12-16T12:00:00Z");
  CertTable certs;
  certs["shop.example"] = {.domain = "Shop.Example.",
                           .san_names = {"WWW.shop.example", "shop.example"},
                           .expires_at = *Time::parse_rfc3339("2027-01-01T00:00:00Z")};
  certs["old.example"] = {.domain = "old.example",
                          .expires_at = *Time::parse_rfc3339("2026-12-16T11:59:59Z")};
  certs["zero.example"] = {.domain = "zero.example"};
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"shop.example", "www.shop.example"}, ""},
      {{"shop.example", "a.example", "www.shop.example", "b.example"},
       "certificate missing SANs: a.example, b.example"},
      {{"gone.example"}, "certificate missing on disk (ssl_enabled in DB)"},
      {{"old.example", "www.old.example"}, "certificate expired on 2026-12-16"},
      // No expiry known: not expired.
      {{"zero.example"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CertProblem(certs, c.names, now), c.want) << c.names[0];
}

// The parts come in a fixed order: directory, user, then the number of pool files. With none of
// them left the text is "stale metadata", whether the pool list is absent or present and empty.
TEST(OrphanRules, ReasonsNameWhatIsLeft) {
  agent::OrphanEntry all{.username = "u",
                         .has_dir = true,
                         .has_user = true,
                         .pool_files = std::vector<std::string>{"a.conf", "b.conf", "c.conf"},
                         .dir_size = 4096,
                         .dir_mode = "0750",
                         .dir_owner = "u:u",
                         .home_dir = "/home/u"};
  EXPECT_EQ(describeOrphan(all), "dir 0750 u:u, linux-user, 3 php-fpm pools");
  EXPECT_EQ(describeOrphan({.username = "u", .has_user = true}), "linux-user");
  EXPECT_EQ(describeOrphan({.username = "u", .pool_files = std::vector<std::string>{}}),
            "stale metadata");
  EXPECT_EQ(describeOrphan({.username = "u"}), "stale metadata");
  EXPECT_EQ(describeApacheOrphan("a.example", "/etc/apache2/sites-available/a.example.conf", false, 0),
            "stale apache vhost /etc/apache2/sites-available/a.example.conf (disabled, 0 bytes)");
  EXPECT_EQ(describeApacheOrphan("a.example", "/x.conf", true, 812),
            "stale apache vhost /x.conf (enabled, 812 bytes)");
}

// "a..b" is refused although it holds no slash. The NUL case passes its length of 3, as the plain
// literal would end at the NUL and test the harmless name "a".
TEST(OrphanRules, OnlyOnePlainPathComponentMayBeRemoved) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"web_old", true},     {"old.example", true}, {"root", true},  // the listing decides
      {"", false},           {".", false},          {"..", false},
      {"../x", false},       {"a/b", false},        {"a..b", false},
      {"a\nb", false},       {std::string("a\0b", 3), false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOrphanName(c.name), c.ok) << c.name;
}

// An empty contact address is accepted, an empty name is not. Each bad name stands behind a good
// one, so a check of the first name alone would fail here.
TEST(CertOrderCheck, NamesAndContactAddress) {
  EXPECT_TRUE(CheckCertOrder({"shop.example", "www.shop.example"}, "ops@shop.example"));
  EXPECT_TRUE(CheckCertOrder({"shop.example"}, ""));
  EXPECT_TRUE(CheckCertOrder({"shop.example"}, "first.last+tag@mail.example"));
  for (std::string bad : {"a b@x.example", "a@b@x.example", "@x.example", "a@", "a\n@x.example",
                          "\"a\"@x.example", "a@x.example;rm"})
    EXPECT_FALSE(CheckCertOrder({"shop.example"}, bad)) << bad;
  for (std::string bad : {"shop.example;", "*.shop.example", "shop example", "a/b.example", ""})
    EXPECT_FALSE(CheckCertOrder({"ok.example", bad}, "")) << bad;
}

}  // namespace
}  // namespace zorvik::repair
