// The pure pieces of provisioning: the default record sets, the zone
// conflict test, address literals and the generated names and passwords.
#include <gtest/gtest.h>

#include <set>

#include "services/dns/dns_defaults.h"
#include "services/provisioning/master_ftp.h"
#include "services/provisioning/provisioner.h"

namespace zorvik::services {
namespace {

// "name type content" per set, in order.
std::vector<std::string> flat(const std::vector<agent::DNSRRset>& sets) {
  // The ttl, changetype and one-record checks sit here, so the table rows only need to spell out
  // name, type and content. The sets keep their order, so the comparison in the table test fails
  // on a changed order too.
  std::vector<std::string> out;
  for (const auto& s : sets) {
    EXPECT_EQ(s.ttl, 3600);
    EXPECT_EQ(s.changetype, "REPLACE");
    EXPECT_TRUE(s.records && s.records->size() == 1);
    // The expectation above does not stop the function, so the optional is tested again before it
    // is read. A set without a record list shows up as an entry with empty content, while a list
    // that is present but empty makes at(0) throw.
    out.push_back(s.name + " " + s.type + " " + (s.records ? s.records->at(0).content : ""));
  }
  return out;
}

TEST(DefaultDNSRecords, Table) {
  // The CAA and DMARC records are the same whatever the address or mail host, so the rows share
  // them. The domain is passed as ex.org and comes back with a trailing dot.
  const std::string caa = "ex.org. CAA 0 issue \"letsencrypt.org\"";
  const std::string dmarc = "_dmarc.ex.org. TXT \"v=DMARC1; p=none; rua=mailto:postmaster@ex.org\"";
  struct Case {
    std::string name, address, mail_host, mail_ip;
    // Read by position: entry 0 is the web address, entry 1 the mail address. In the full set
    // 2001:db8::1 becomes the AAAA of ex.org and www, while 2001:db8::25 goes to mail.ex.org and
    // into SPF as ip6. An empty entry 0 holds the place, so a mail address can be given without a
    // web one.
    std::vector<std::string> v6;
    std::vector<std::string> want;
  } cases[] = {
      {"empty mail host and IPv4", "192.0.2.1", "", "", {},
       {"ex.org. A 192.0.2.1", "www.ex.org. A 192.0.2.1", "ex.org. MX 10 mail.ex.org.",
        "ex.org. TXT \"v=spf1 a mx ~all\"", dmarc, caa}},
      {"mail host without IPv4 gets a CNAME", "192.0.2.1", "mx.host.net", "", {},
       {"ex.org. A 192.0.2.1", "www.ex.org. A 192.0.2.1", "ex.org. MX 10 mx.host.net.",
        "ex.org. TXT \"v=spf1 a mx a:mx.host.net ~all\"", dmarc, caa,
        "mail.ex.org. CNAME mx.host.net."}},
      {"full set", "192.0.2.1", "mx.host.net.", "192.0.2.25", {"2001:db8::1", "2001:db8::25"},
       {"ex.org. A 192.0.2.1", "www.ex.org. A 192.0.2.1", "ex.org. MX 10 mx.host.net.",
        "ex.org. TXT \"v=spf1 a mx ip4:192.0.2.25 ip6:2001:db8::25 ~all\"", dmarc, caa,
        "mail.ex.org. A 192.0.2.25", "ex.org. AAAA 2001:db8::1", "www.ex.org. AAAA 2001:db8::1",
        "mail.ex.org. AAAA 2001:db8::25"}},
      {"mail IPv6 with a CNAME, one-entry list has no ip6", "192.0.2.1", "mx.net", "", {"2001:db8::1"},
       {"ex.org. A 192.0.2.1", "www.ex.org. A 192.0.2.1", "ex.org. MX 10 mx.net.",
        "ex.org. TXT \"v=spf1 a mx a:mx.net ~all\"", dmarc, caa, "mail.ex.org. CNAME mx.net.",
        "ex.org. AAAA 2001:db8::1", "www.ex.org. AAAA 2001:db8::1"}},
      {"CNAME and mail AAAA together", "192.0.2.1", "mx.net", "", {"", "2001:db8::25"},
       {"ex.org. A 192.0.2.1", "www.ex.org. A 192.0.2.1", "ex.org. MX 10 mx.net.",
        "ex.org. TXT \"v=spf1 a mx a:mx.net ip6:2001:db8::25 ~all\"", dmarc, caa,
        "mail.ex.org. CNAME mx.net.", "mail.ex.org. AAAA 2001:db8::25"}},
      // Address records only with a literal of their family.
      {"empty address: no A", "", "", "", {},
       {"ex.org. MX 10 mail.ex.org.", "ex.org. TXT \"v=spf1 a mx ~all\"", dmarc, caa}},
      {"host name as address: no A", "web1.example", "", "", {},
       {"ex.org. MX 10 mail.ex.org.", "ex.org. TXT \"v=spf1 a mx ~all\"", dmarc, caa}},
      {"IPv6 address goes out as AAAA", "2001:db8::5", "", "", {"", ""},
       {"ex.org. MX 10 mail.ex.org.", "ex.org. TXT \"v=spf1 a mx ~all\"", dmarc, caa,
        "ex.org. AAAA 2001:db8::5", "www.ex.org. AAAA 2001:db8::5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flat(defaultDNSRecords("ex.org", c.address, c.mail_host, c.mail_ip, c.v6)), c.want);
  }
}

TEST(DefaultDNSRecords, ZoneConflictAndLiterals) {
  EXPECT_FALSE(isZoneConflict(nullptr));
  struct Case {
    std::string text;
    bool want;
  } conflicts[] = {{"agent: HTTP 409: whatever", true}, {"HTTP 500: Conflict", true},
                   {"HTTP 500: zone already exists", true}, {"HTTP 500: boom", false}};
  // Status 409 is enough whatever the text says. With status 500 the words decide: "Conflict" and
  // "already exists" count as a conflict, "boom" does not.
  for (const auto& c : conflicts) {
    Error e(c.text);
    EXPECT_EQ(isZoneConflict(&e), c.want) << c.text;
  }
  for (std::string_view v4 : {"192.0.2.1", "::ffff:192.0.2.1"}) EXPECT_TRUE(isIPv4(v4)) << v4;
  for (std::string_view no : {"", "2001:db8::1", "host.example", "192.0.2"}) EXPECT_FALSE(isIPv4(no)) << no;
  EXPECT_TRUE(isIPv6Literal("2001:db8::1"));
  EXPECT_FALSE(isIPv6Literal("::ffff:192.0.2.1"));
}

TEST(ProvisionerNames, LinuxUsername) {
  // The prefix comes from the label before the first dot, lowercased and without hyphens:
  // Mein-Shop.de gives meinshop. The 26-letter label is cut to 12 characters, and 123 gets a
  // leading u because a name must begin with a letter. For "---.de" nothing is left of the label,
  // so only the general rules below are checked.
  struct Case {
    std::string domain, prefix;
  } cases[] = {{"Mein-Shop.de", "meinshop"}, {"www.example.com", "www"},
               {"abcdefghijklmnopqrstuvwxyz.de", "abcdefghijkl"}, {"localhost", "localhost"},
               {"---.de", ""}, {"123.de", "u123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto name = generateLinuxUsername(c.domain);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_TRUE(name->starts_with(c.prefix)) << *name;
    EXPECT_LE(name->size(), 16u);
    EXPECT_TRUE(name->front() >= 'a' && name->front() <= 'z') << *name;
    EXPECT_EQ(name->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
}

TEST(ProvisionerNames, PasswordsAndTheirFailures) {
  auto p = generateSecurePassword(4);
  ASSERT_TRUE(p);
  // A request for 4 characters is raised to 8, and the loop below finds a character of each of the
  // four classes even at that length.
  EXPECT_EQ(p->size(), 8u);
  for (std::string_view cls : {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                               "0123456789", "!@#$%&*"})
    EXPECT_NE(p->find_first_of(cls), std::string::npos) << *p;
  // The n-th draw fails: fills, then the four classes, then the shuffle.
  struct Case {
    // Counted from zero. For a length of 16, draw 16 is the first class character and draw 20 the
    // first of the shuffle, so each row hits a different stage and expects that stage's prefix on
    // the error.
    int fail_at;
    std::string want;
  } cases[] = {{0, "generate random index: "}, {16, "generate category char: "}, {20, "shuffle: "}};
  for (const auto& c : cases) {
    int n = 0;
    auto r = generateSecurePassword(16, [&](uint64_t bound) -> Result<uint64_t> {
      if (n++ == c.fail_at) return fail("no entropy");
      // The highest index still inside the bound, so draws before the failing one stay valid.
      return bound - 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want + "no entropy");
  }
  // Three results in a set that still has three entries were all different, which a constant
  // password would not pass.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto m = generateMasterFTPPassword();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 32u);
    EXPECT_EQ(m->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*m);
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace zorvik::services
