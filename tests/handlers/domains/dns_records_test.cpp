// The zone name's canonical form, the DNS settings, the SOA/NS record sets
// and the TXT quoting rule.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "handlers/domains/dns_records.h"

namespace zorvik::handlers {
namespace {

TEST(DNSRecords, CanonicalZoneName) {
  const std::pair<std::string, std::string> cases[] = {
      {" Example.COM", "example.com."}, {"example.com. \t", "example.com."},
      {"", "."},                        {"   ", "."},
      {"BÜCHER.de", "bücher.de."},      {"a..", "a.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalZoneName(in), want) << in;
}

TEST(DNSRecords, ConfigFromSettingRows) {
  const auto defaults = dnsConfigFromRows({});
  EXPECT_TRUE(defaults.Nameservers.empty());
  EXPECT_EQ(defaults.TTL, 3600);
  EXPECT_EQ(defaults.Refresh, 10800);
  EXPECT_EQ(defaults.Retry, 3600);
  EXPECT_EQ(defaults.Expire, 604800);
  EXPECT_EQ(defaults.Minimum, 3600);

  const auto cfg = dnsConfigFromRows({
      {"dns_ns_10_hostname", "ns10.example.net"},
      {"dns_ns_2_hostname", "ns2.example.net."},
      {"dns_ns_1_hostname", "ns1.example.net"},
      {"dns_ns_3_hostname", ""},          // adds nothing
      {"dns_ns_x_hostname", "nsx.example.net"},  // not a name-server key
      {"dns_auto_create_zones", "true"},
      {"dns_default_ttl", "abc"},
      {"dns_soa_retry", "-5"},
      {"dns_soa_refresh", "0"},
      {"dns_soa_expire", " 7"},
      {"dns_soa_minimum", "+60"},
  });
  EXPECT_EQ(cfg.Nameservers, (std::vector<std::string>{"ns1.example.net.", "ns2.example.net.",
                                                        "ns10.example.net."}));
  EXPECT_EQ(cfg.TTL, 3600);
  EXPECT_EQ(cfg.Retry, -5);
  EXPECT_EQ(cfg.Refresh, 0);
  EXPECT_EQ(cfg.Expire, 604800);
  EXPECT_EQ(cfg.Minimum, 60);
}

TEST(DNSRecords, SOAAndNSRecordSets) {
  dnsConfig cfg;
  const Time now = Time::now();
  EXPECT_TRUE(buildSOANSRRsets("example.com.", nullptr, cfg, now).empty());

  cfg.Nameservers = {"ns1.example.net.", "ns2.example.net."};
  const auto sets = buildSOANSRRsets("example.com.", nullptr, cfg, now);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].type, "SOA");
  EXPECT_EQ(sets[0].name, "example.com.");
  EXPECT_EQ(sets[0].ttl, 3600);
  EXPECT_EQ(sets[0].changetype, "REPLACE");
  ASSERT_EQ(sets[0].records->size(), 1u);
  const std::string serial = soaSerial(now);
  EXPECT_EQ((*sets[0].records)[0].content,
            "ns1.example.net. hostmaster.example.com. " + serial + " 10800 3600 604800 3600");
  EXPECT_EQ(sets[1].type, "NS");
  EXPECT_EQ(sets[1].ttl, 3600);
  ASSERT_EQ(sets[1].records->size(), 2u);
  EXPECT_EQ((*sets[1].records)[1].content, "ns2.example.net.");

  // The day's serial on the panel host's local date.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  const Time late = Time::from_unix_micros(int64_t{1772753400} * 1000000);  // 2026-03-05 23:30 UTC
  EXPECT_EQ(soaSerial(late), "2026030500");
  EXPECT_EQ(soaSerial(late + std::chrono::minutes(29)), "2026030500");
  ASSERT_EQ(setenv("TZ", "CET-1", 1), 0);
  tzset();
  EXPECT_EQ(soaSerial(late), "2026030600");

  // The zone's own name servers and SOA names.
  models::DNSZone zone{.custom_ns = " ns-a.example.org , ,ns-b.example.org.",
                       .soa_hostmaster = "admin.example.org"};
  const auto own = buildSOANSRRsets("example.com.", &zone, cfg, now);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ((*own[0].records)[0].content,
            "ns-a.example.org. admin.example.org. " + serial + " 10800 3600 604800 3600");
  EXPECT_EQ((*own[1].records)[0].content, "ns-a.example.org.");
  EXPECT_EQ((*own[1].records)[1].content, "ns-b.example.org.");
  // Only blanks and commas: the defaults.
  zone.custom_ns = " , ";
  zone.soa_primary = "primary.example.org";
  const auto fallback = buildSOANSRRsets("example.com.", &zone, cfg, now);
  EXPECT_EQ((*fallback[1].records)[0].content, "ns1.example.net.");
  EXPECT_TRUE((*fallback[0].records)[0].content.starts_with("primary.example.org. admin."));
}

TEST(DNSRecords, TXTQuoting) {
  const std::string a255(255, 'a'), a256(256, 'a'), a511(511, 'a');
  const std::string quoted_long = "\"" + std::string(300, 'q');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"v=spf1 -all", "\"v=spf1 -all\""},
      {a255, "\"" + a255 + "\""},
      {a256, "\"" + a255 + "\" \"a\""},
      {a511, "\"" + a255 + "\" \"" + a255 + "\" \"a\""},
      {quoted_long, quoted_long},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteTXTContent(c.in), c.want) << c.in.size();
  // Quotes are escaped after the cut: the piece still holds 255 bytes.
  const std::string with_quote = std::string(254, 'b') + "\"c";
  EXPECT_EQ(quoteTXTContent(with_quote),
            "\"" + std::string(254, 'b') + "\\\"\" \"c\"");
  EXPECT_TRUE(isTXTLike("txt"));
  EXPECT_TRUE(isTXTLike("Spf"));
  EXPECT_FALSE(isTXTLike("MX"));
}

}  // namespace
}  // namespace zorvik::handlers
