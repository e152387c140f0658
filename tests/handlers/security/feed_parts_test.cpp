// The pieces of the feed reports that need no server: Debian version
// ordering, package names and URLs, and the tracker feed's streaming parse.

#include <gtest/gtest.h>

#include "handlers/security/debian_versions.h"
#include "handlers/security/tracker_feed.h"

namespace zorvik::handlers {
namespace {

// Digit runs compare as numbers, so 1.10 beats 1.9 and 1.01 equals 1.1. In the text between them a
// tilde sorts below the end of the string, and letters sort below other signs, which puts "1.0a"
// before "1.0+". For "1.0+1" against "1.0+dfsg" the text run ends at the digit while the other
// goes on with "d", so the first is lower.
TEST(DebianVersions, OrderAsDebianPolicySays) {
  struct Case {
    std::string a, b;
    int want;
  };
  // A missing revision equals "-0", a missing epoch equals "0:", and an epoch that is no number
  // counts as 0. An epoch outranks the rest of the version: "1:1.0" is newer than "2.0".
  const Case cases[] = {
      {"1:1.0", "2.0", 1},         {"1.0~rc1", "1.0", -1},     {"1.0", "1.0-0", 0},
      {"1.0+1", "1.0+dfsg", -1},   {"1.10", "1.9", 1},         {"1.0a", "1.0+", -1},
      {"x:1.0", "1.0", 0},         {"1.0~~", "1.0~", -1},      {"1.0~", "1.0", -1},
      {"1.0", "1.0a", -1},         {"1.01", "1.1", 0},         {"1.22.1-9+deb12u1", "1.22.1-9", 1},
      {" 2.0 ", "2.0", 0},         {"1.0-1", "1.0-1.1", -1},   {"0:1.0", "1.0", 0},
      {"1.2.3-1~deb12u1", "1.2.3-1", -1}, {"10:1", "9:2", 1},  {"a", "B", 1},
  };
  // Each pair is compared both ways, so the result must change sign with the order of the
  // arguments and must be exactly -1, 0 or 1.
  for (const auto& c : cases) {
    EXPECT_EQ(dpkgCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(dpkgCompare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // The revision starts after the last hyphen, so "1.2-3-4" leaves "1.2-3" as upstream. Outer
  // blanks are dropped first, or the epoch would not read as 2.
  auto v = splitDebVersion(" 2:1.2-3-4 ");
  EXPECT_EQ(v.epoch, 2);
  EXPECT_EQ(v.upstream, "1.2-3");
  EXPECT_EQ(v.revision, "4");
  EXPECT_EQ(splitDebVersion("1.0").revision, "0");
  EXPECT_EQ(splitDebVersion("e:1.0").epoch, 0);
  EXPECT_EQ(verrevcmp("", ""), 0);
  EXPECT_EQ(verrevcmp("~", ""), -1);
}

TEST(DebianVersions, PackagesCodenamesAndSeverities) {
  EXPECT_EQ(debSourceForBinary("nginx-core"), "nginx");
  EXPECT_EQ(debSourceForBinary("proftpd-basic"), "proftpd");
  EXPECT_EQ(debSourceForBinary("php8.2"), "php8.2");
  // A PHP name must be "php", digits, a dot and digits up to its end. The last entry ends in a
  // full-width digit, which must not pass for an ASCII one.
  for (std::string no : {"php8.2-fpm", "libssl3", "php82", "php.2", "php8.", "php", "php8.2a", "php8.２"})
    EXPECT_FALSE(debSourceForBinary(no)) << no;
  // This check is looser than the mapping above, as it takes a second dot.
  EXPECT_TRUE(isPHPSourceName("php8.2.1"));
  // The versioned PHP names are found by their pattern and not through the table.
  EXPECT_EQ(debTableSource("php8.2"), std::nullopt);

  EXPECT_EQ(purlCodename("pkg:deb/debian/nginx@1.22?arch=amd64&distro=debian-bookworm"), "bookworm");
  // With two distro qualifiers the first one wins.
  EXPECT_EQ(purlCodename("pkg:deb/debian/nginx@1.22?distro=debian-trixie&distro=debian-x"), "trixie");
  // A distro without the "debian-" prefix gives no codename.
  EXPECT_EQ(purlCodename("pkg:deb/debian/nginx@1.22?distro=ubuntu-jammy"), "");
  EXPECT_EQ(purlCodename("pkg:deb/debian/nginx@1.22"), "");

  EXPECT_EQ(urgencyToSeverity(" HIGH "), "High");
  EXPECT_EQ(urgencyToSeverity("medium"), "Medium");
  EXPECT_EQ(urgencyToSeverity("low**"), "");
  EXPECT_EQ(urgencyToSeverity(""), "");
}

// The feed in pieces of n bytes.
Result<TrackerFeed> parse(std::string_view body, size_t n, std::set<std::string, std::less<>> wanted) {
  // The parser keeps its state between feed() calls, and finish() decides whether the place where
  // the input ended is acceptable. An empty body never reaches feed().
  TrackerFeedParser p(std::move(wanted));
  for (size_t at = 0; at < body.size(); at += n)
    if (auto st = p.feed(body.substr(at, n)); !st) return fail(st.error());
  return p.finish();
}

// Skipped sources stand before and between the wanted ones, so a miscounted nesting level would
// lose "nginx" or "pdns". The "bookworm" under "repositories" is a string and must not overwrite
// the release of that name.
constexpr std::string_view kFeed = R"({
  "bash": {"CVE-1": {"description": "skip me", "releases": {"bookworm": {"status": "open"}}, "x": [1, {"y": null}]}},
  "nginx": {
    "CVE-2023-44487": {"description": "HTTP/2 \"rapid\" reset", "scope": "remote",
      "releases": {"bookworm": {"status": "resolved", "urgency": "high", "fixed_version": "1.22.1-9+deb12u1",
                                "repositories": {"bookworm": "1.22.1-9"}},
                   "sid": {"status": "open", "nodsa": "Minor issue"}}},
    "TEMP-1": null
  },
  "zzz": [1, 2, {"deep": [[[]]]}],
  "pdns": {}
})";

TEST(TrackerFeed, OnlyWantedSourcesAreReadWhateverThePieces) {
  // One-byte pieces split each escape, key and literal, which fails if the parser expects a whole
  // token in one call.
  for (size_t n : {size_t(1), size_t(3), size_t(64), kFeed.size()}) {
    auto feed = parse(kFeed, n, {"nginx", "pdns", "absent"});
    ASSERT_TRUE(feed) << n << ": " << feed.error().message();
    // "absent" gets no entry, while the empty "pdns" does.
    EXPECT_EQ(feed->size(), 2u) << n;
    EXPECT_FALSE(feed->contains("bash"));
    const auto& nginx = feed->at("nginx");
    ASSERT_EQ(nginx.size(), 2u);
    const auto& cve = nginx.at("CVE-2023-44487");
    EXPECT_EQ(cve.description, "HTTP/2 \"rapid\" reset");
    ASSERT_EQ(cve.releases.size(), 2u);
    EXPECT_EQ(cve.releases.at("bookworm").status, "resolved");
    EXPECT_EQ(cve.releases.at("bookworm").urgency, "high");
    EXPECT_EQ(cve.releases.at("bookworm").fixed_version, "1.22.1-9+deb12u1");
    EXPECT_EQ(cve.releases.at("sid").nodsa, "Minor issue");
    // An issue whose value is null is kept, with no releases.
    EXPECT_TRUE(nginx.at("TEMP-1").releases.empty());
    EXPECT_TRUE(feed->at("pdns").empty());
  }
}

TEST(TrackerFeed, CutsAndBrokenFeeds) {
  // Ended cleanly between two members: what was read stands.
  const std::string cut_clean = R"({"nginx": {"CVE-1": {"releases": {}}},)";
  auto feed = parse(cut_clean, 5, {"nginx"});
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_TRUE(feed->at("nginx").contains("CVE-1"));
  EXPECT_TRUE(parse(R"({"nginx": {}})" "\n", 2, {"nginx"}));
  // An opened object with no members is already a valid, empty feed.
  EXPECT_TRUE(parse("{", 1, {"nginx"}));

  // These fail for different reasons: a cut inside a key or before its value, a root that is no
  // object, a wanted field of the wrong kind, a second root value, and no input at all.
  for (std::string bad : {std::string(R"({"nginx": {"CVE-1": {"rel)"), std::string(R"({"nginx")"),
                          std::string("<html>502</html>"), std::string(R"(["nginx"])"),
                          std::string(R"({"nginx": {"CVE-1": {"description": 7}}})"),
                          std::string(R"({"nginx": {"CVE-1": {"releases": {"bookworm": {"status": []}}}}})"),
                          std::string(R"({"nginx": "text"})"), std::string(R"({"a": 1} {"b": 2})"),
                          std::string("")}) {
    auto r = parse(bad, 4, {"nginx"});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid tracker JSON: ")) << r.error().message();
  }
  // Wrong kinds under an unwanted source pass unseen.
  EXPECT_TRUE(parse(R"({"bash": {"CVE-1": {"description": 7}}, "nginx": {}})", 3, {"nginx"}));
}

}  // namespace
}  // namespace zorvik::handlers
