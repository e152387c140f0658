// The zone name's canonical form, the DNS settings, the SOA/NS record sets
// and the TXT quoting rule.

#include "handlers/domains/dns_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::handlers {
namespace {

// Checks the DNS record helpers by calling them directly, without a database or a DNS server.
// Setting rows become a dnsConfig, and that config feeds the builders of the SOA/NS sets and the
// template sets. Autoconfiguration sets are built separately, then used to strip clashing CNAMEs
// from the template's sets. The remaining tests pin the text rules these builders and the hidden
// primary's input depend on: canonical names, TXT quoting and list cleaning. Only the SOA test
// changes process-wide state, the TZ variable, and it has to put it back.
TEST(DNSRecords, CanonicalZoneName) {
  // Outer blanks and tabs go, letters are lowered (also Ü to ü, beyond ASCII) and a final dot is
  // added only where none is. So "a.." stays as it is, and an empty or blank name ends up as the
  // root ".".
  const std::pair<std::string, std::string> cases[] = {
      {" Example.COM", "example.com."},
      {"example.com. \t", "example.com."},
      {"", "."},
      {"   ", "."},
      {"BÜCHER.de", "bücher.de."},
      {"a..", "a.."},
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

  // The name-server keys come in the order 10, 2, 1. The result must follow the number in the key,
  // since sorting as text would put 10 before 2.
  const auto cfg = dnsConfigFromRows({
      {"dns_ns_10_hostname", "ns10.example.net"},
      {"dns_ns_2_hostname", "ns2.example.net."},
      {"dns_ns_1_hostname", "ns1.example.net"},
      {"dns_ns_3_hostname", ""},                 // adds nothing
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
  // Text that is no whole number keeps the default: "abc" leaves 3600, and the leading blank in "
  // 7" leaves Expire at 604800. Signs are read, so "-5", "0" and "+60" are taken as -5, 0 and 60.
  EXPECT_EQ(cfg.TTL, 3600);
  EXPECT_EQ(cfg.Retry, -5);
  EXPECT_EQ(cfg.Refresh, 0);
  EXPECT_EQ(cfg.Expire, 604800);
  EXPECT_EQ(cfg.Minimum, 60);
}

TEST(DNSRecords, SOAAndNSRecordSets) {
  dnsConfig cfg;
  const Time now = Time::now();
  // Without any name server there is nothing to name as SOA primary, so neither set is built.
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
  // The first name server is the primary and the hostmaster is derived from the zone name. After
  // the serial come refresh, retry, expire and minimum. The serial is computed from the same
  // instant as the sets, so a run across midnight still matches.
  EXPECT_EQ((*sets[0].records)[0].content,
            "ns1.example.net. hostmaster.example.com. " + serial + " 10800 3600 604800 3600");
  EXPECT_EQ(sets[1].type, "NS");
  EXPECT_EQ(sets[1].ttl, 3600);
  ASSERT_EQ(sets[1].records->size(), 2u);
  EXPECT_EQ((*sets[1].records)[1].content, "ns2.example.net.");

  // The day's serial on the panel host's local date. The zone is set back
  // afterwards: the checks below compare with the serial of the zone the
  // test began in, which differ from CET's for an hour every night.
  const char* tz = std::getenv("TZ");
  // The value is copied because the setenv() below may invalidate the pointer that getenv()
  // returned.
  const std::optional<std::string> old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  // tzset() makes the C library read TZ again; without it local time conversion may go on using
  // the old zone.
  tzset();
  const Time late = Time::from_unix_micros(int64_t{1772753400} * 1000000);  // 2026-03-05 23:30 UTC
  EXPECT_EQ(soaSerial(late), "2026030500");
  EXPECT_EQ(soaSerial(late + std::chrono::minutes(29)), "2026030500");
  // In POSIX notation CET-1 is one hour ahead of UTC, so 23:30 on 5 March becomes 00:30 on 6 March
  // and the serial moves from 2026030500 to 2026030600.
  ASSERT_EQ(setenv("TZ", "CET-1", 1), 0);
  tzset();
  EXPECT_EQ(soaSerial(late), "2026030600");
  // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
  if (old_tz)
    setenv("TZ", old_tz->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // The zone's own name servers and SOA names.
  models::DNSZone zone{.custom_ns = " ns-a.example.org , ,ns-b.example.org.",
                       .soa_hostmaster = "admin.example.org"};
  // The list is split at commas, trimmed, freed of empty entries and given final dots, which
  // leaves two servers. No soa_primary is set, so the first of them becomes the primary.
  const auto own = buildSOANSRRsets("example.com.", &zone, cfg, now);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ((*own[0].records)[0].content,
            "ns-a.example.org. admin.example.org. " + serial + " 10800 3600 604800 3600");
  EXPECT_EQ((*own[1].records)[0].content, "ns-a.example.org.");
  EXPECT_EQ((*own[1].records)[1].content, "ns-b.example.org.");
  // Only blanks and commas: the defaults.
  zone.custom_ns = " , ";
  // An explicit primary beats the first name server, even while the NS set falls back to the
  // configured servers. The zone's own hostmaster still applies.
  zone.soa_primary = "primary.example.org";
  const auto fallback = buildSOANSRRsets("example.com.", &zone, cfg, now);
  EXPECT_EQ((*fallback[1].records)[0].content, "ns1.example.net.");
  EXPECT_TRUE((*fallback[0].records)[0].content.starts_with("primary.example.org. admin."));
}

TEST(DNSRecords, TXTQuoting) {
  // The lengths sit around the 255 bytes one TXT string can hold: 255 stays whole, 256 splits into
  // 255 + 1, and 511 into 255 + 255 + 1.
  const std::string a255(255, 'a'), a256(256, 'a'), a511(511, 'a');
  // A leading quote marks content as already quoted, so it passes unchanged, even at 301 bytes and
  // without a closing quote.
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
  // The input has 256 bytes. The first piece takes the 254 b's and the quote, the second the "c".
  // Escaping first would have cut between the backslash and its quote.
  EXPECT_EQ(quoteTXTContent(with_quote), "\"" + std::string(254, 'b') + "\\\"\" \"c\"");
  EXPECT_TRUE(isTXTLike("txt"));
  EXPECT_TRUE(isTXTLike("Spf"));
  EXPECT_FALSE(isTXTLike("MX"));
}

}  // namespace
}  // namespace zorvik::handlers

namespace zorvik::handlers {
namespace {

using models::DNSTemplateRecord;

// "owner type ttl: content | content" for each record set.
std::vector<std::string> lines(const std::vector<agent::DNSRRset>& sets) {
  std::vector<std::string> out;
  for (const auto& s : sets) {
    std::string l = s.name + " " + s.type + " " + std::to_string(s.ttl) + " " + s.changetype + ":";
    if (s.records)
      for (size_t i = 0; i < s.records->size(); ++i)
        l += (i ? " | " : " ") + (*s.records)[i].content;
    out.push_back(l);
  }
  return out;
}

TEST(DNSTemplates, RecordSetsOfATemplate) {
  dnsConfig cfg;
  // A value other than the built-in 3600 shows that a record with TTL 0 takes the configured TTL.
  cfg.TTL = 600;
  const DNSTemplateRecord records[] = {
      {.name = "@", .type = "A", .ttl = 0, .content = "{ip}"},
      {.name = "www", .type = "A", .ttl = 120, .content = "{ip}"},
      {.name = "@", .type = "MX", .ttl = 300, .priority = 10, .content = "mail.{domain}."},
      {.name = "@", .type = "MX", .ttl = 900, .priority = 20, .content = "backup.{domain}."},
      {.name = "", .type = "TXT", .ttl = 60, .content = "v=spf1 a mx ~all"},
      {.name = "low", .type = "txt", .ttl = 60, .content = "as typed"},
      {.name = "ext.example.net.", .type = "CNAME", .ttl = 60, .content = "{domain}."},
      {.name = "bad", .type = "A", .ttl = 60, .content = "{unknown}"},
  };
  // Both "@" and an empty name stand for the zone itself, other names get the zone appended, and a
  // name with a final dot is used as it is. "{domain}" loses its final dot but keeps its case,
  // hence mail.Example.com. The record with an unknown placeholder yields no set.
  EXPECT_EQ(lines(templateRRsets("example.com.", "Example.com.", "192.0.2.7", cfg, records)),
            (std::vector<std::string>{
                "example.com. A 600 REPLACE: 192.0.2.7",
                "www.example.com. A 120 REPLACE: 192.0.2.7",
                // One set for both MX records, with the first one's TTL.
                "example.com. MX 300 REPLACE: 10 mail.Example.com. | 20 backup.Example.com.",
                "example.com. TXT 60 REPLACE: \"v=spf1 a mx ~all\"",
                "low.example.com. txt 60 REPLACE: as typed",
                "ext.example.net. CNAME 60 REPLACE: Example.com.",
            }));
  // Without an address "{ip}" is empty: those records are skipped.
  EXPECT_EQ(templateRRsets("example.com.", "example.com", "", cfg, {records, 2}).size(), 0u);
}

TEST(DNSTemplates, AutoconfigRecordSetsAndTheCNAMEClash) {
  // The address is required: without it not even the DELETE sets are produced.
  EXPECT_TRUE(autoconfigRRsets("example.com.", "example.com", "", "mail.example.net").empty());
  const auto sets =
      autoconfigRRsets("example.com", "example.com.", "192.0.2.7", " mx.example.net. ");
  // The DELETE sets come first because DNS allows no other data beside a CNAME at the same name;
  // an old CNAME has to go before the A record is written.
  EXPECT_EQ(lines(sets), (std::vector<std::string>{
                             "autoconfig.example.com. CNAME 0 DELETE:",
                             "autodiscover.example.com. CNAME 0 DELETE:",
                             "autoconfig.example.com. A 3600 REPLACE: 192.0.2.7",
                             "autodiscover.example.com. A 3600 REPLACE: 192.0.2.7",
                             "_autodiscover._tcp.example.com. SRV 3600 REPLACE: 0 0 443 "
                             "autodiscover.example.com.",
                             "_imaps._tcp.example.com. SRV 3600 REPLACE: 0 1 993 mx.example.net.",
                             "_submission._tcp.example.com. SRV 3600 REPLACE: 0 1 587 "
                             "mx.example.net.",
                         }));
  // Without a mail host the two SRV sets that would point at it are left out, so 7 sets become 5.
  EXPECT_EQ(autoconfigRRsets("example.com.", "example.com", "192.0.2.7", " ").size(), 5u);

  const DNSTemplateRecord records[] = {
      {.name = "autoconfig", .type = "CNAME", .content = "mail.{domain}."},
      {.name = "autodiscover", .type = "CNAME", .content = "mail.{domain}."},
      {.name = "webmail", .type = "CNAME", .content = "mail.{domain}."},
  };
  auto tmpl = templateRRsets("example.com.", "example.com", "192.0.2.7", {}, records);
  // A template CNAME is dropped when the autoconfiguration sets use the same name. That removes
  // autoconfig and autodiscover, while webmail has no counterpart and stays.
  dropCNAMEClashes(tmpl, sets);
  EXPECT_EQ(
      lines(tmpl),
      (std::vector<std::string>{"webmail.example.com. CNAME 3600 REPLACE: mail.example.com."}));

  // Only "1", "on" and "true" of these switch it on, after trimming and in any case. A missing
  // setting counts as off.
  for (const auto& [v, on] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false},
                                                                {"On", true},
                                                                {" 1 ", true},
                                                                {"TRUE", true},
                                                                {"yes", false},
                                                                {"", false}})
    EXPECT_EQ(autoconfigEnabled(v), on) << v.value_or("(none)");
}

TEST(DNSHiddenPrimary, ListCleaning) {
  EXPECT_TRUE(isDNSHostname("NS1.Example.org"));
  EXPECT_TRUE(isDNSHostname("ns1.example.org."));
  // In order: an underscore, a single label, an empty label, a hyphen at either end of a label, a
  // mail address, a non-ASCII letter and an empty name.
  for (const char* bad : {"ns_1.example.org", "localhost", "a..b", "-a.example", "a-.example",
                          "admin@example.org", "bücher.example", ""})
    EXPECT_FALSE(isDNSHostname(bad)) << bad;
  // A DNS label holds at most 63 bytes, so 64 is the first length refused.
  EXPECT_FALSE(isDNSHostname(std::string(64, 'a') + ".example"));

  auto axfr = cleanIPOrCIDRList({" 192.0.2.0/24 ", "", "2001:db8::/32", "198.51.100.4"});
  ASSERT_TRUE(axfr);
  EXPECT_EQ(*axfr, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32", "198.51.100.4"}));
  // One bad entry fails the whole list, and the message quotes it. Ports are refused here, unlike
  // in cleanIPList below.
  auto port = cleanIPOrCIDRList({"192.0.2.1:53"});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "\"192.0.2.1:53\" is not a valid IP or CIDR");

  // Notify targets may carry a port. An IPv6 address with one stands in brackets, so that its own
  // colons are not taken for the separator.
  auto notify = cleanIPList({"192.0.2.1:5300", "[2001:db8::1]:53", "2001:db8::2", " "});
  ASSERT_TRUE(notify);
  EXPECT_EQ(*notify,
            (std::vector<std::string>{"192.0.2.1:5300", "[2001:db8::1]:53", "2001:db8::2"}));
  auto host = cleanIPList({"ns.example.org:53"});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "\"ns.example.org:53\" is not a valid IP");

  // Only outer blanks are removed; case and final dot stay as entered, because the canonical form
  // is made when the NS records are built.
  auto ns = cleanHostList({"NS-A.example.org", " ns-b.example.org. "});
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, (std::vector<std::string>{"NS-A.example.org", "ns-b.example.org."}));
  auto single = cleanHostList({"ns1"});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "\"ns1\" is not a valid hostname");
}

}  // namespace
}  // namespace zorvik::handlers
