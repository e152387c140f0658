// Public DNS lookups over DNS-over-HTTPS and the Cloudflare mirror, against
// their stand-ins on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "services/dns/cloudflare.h"
#include "services/dns/public_dns.h"
#include "support/public_dns_stand_ins.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using testing::CFStoredRecord;
using testing::StandInCloudflare;
using testing::StandInDoH;

TEST(ExtractDKIMPubKey, TakesTheKeyPart) {
  struct Case {
    std::string record;
    std::string want;
  } cases[] = {
      {"v=DKIM1; k=rsa; p=MIIBIjAN", "MIIBIjAN"},
      {"\"v=DKIM1; k=rsa; \" \"p=MIIB\tIjAN\"", "MIIBIjAN"},  // split TXT strings
      {"v=DKIM1; p=ABC; t=s", "ABC"},
      {"v=DKIM1; k=rsa", ""},
      {"v=DKIM1; p=", ""},
      {"", ""},
  };
  // The result is the value of the p tag alone: it ends at the next semicolon, and quotes and
  // whitespace inside it are dropped, so "p=MIIB\tIjAN" yields MIIBIjAN. A record without the tag,
  // or with an empty one, gives an empty string rather than an error.
  for (const auto& c : cases) EXPECT_EQ(extractDKIMPubKey(c.record), c.want) << c.record;
}

TEST(PdnsToCF, ConvertsWhatCloudflareTakes) {
  struct Case {
    std::string type, content;
    int64_t ttl;
    // No value here means the conversion must refuse the record. That covers SRV, an MX without a
    // preference, and preferences outside 16 bits such as 70000 or -1.
    std::optional<std::string> content_out;
    std::optional<uint16_t> priority;
    // A TTL below 60 is raised to 60, so 30 becomes 60 while 300 passes unchanged. For refused
    // rows the 0 is only a filler and is not compared.
    int64_t ttl_out;
  } cases[] = {
      {"A", "203.0.113.5", 300, "203.0.113.5", std::nullopt, 300},
      {"A", "203.0.113.5", 30, "203.0.113.5", std::nullopt, 60},
      {"CNAME", "target.example.com.", 3600, "target.example.com", std::nullopt, 3600},
      {"TXT", "\"v=spf1 mx ~all\"", 300, "\"v=spf1 mx ~all\"", std::nullopt, 300},
      {"MX", "10 mx.example.com.", 300, "mx.example.com", 10, 300},
      {"MX", "0 mx.example.com", 300, "mx.example.com", 0, 300},
      {"MX", "mx.example.com.", 300, std::nullopt, std::nullopt, 0},
      {"MX", "70000 mx.example.com.", 300, std::nullopt, std::nullopt, 0},
      {"MX", "-1 mx.example.com.", 300, std::nullopt, std::nullopt, 0},
      {"SRV", "1 1 5060 sip.example.com.", 300, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = pdnsToCF(c.type, "x.example.com", c.content, c.ttl);
    // Stops the test on a mismatch, since the lines below read both optionals. A row that is
    // refused as expected has nothing more to compare.
    ASSERT_EQ(r.has_value(), c.content_out.has_value()) << c.type << " " << c.content;
    if (!r) continue;
    EXPECT_EQ(r->content, *c.content_out);
    EXPECT_EQ(r->priority, c.priority) << c.content;
    EXPECT_EQ(r->ttl, c.ttl_out);
    EXPECT_FALSE(r->proxied);
  }
  // MX preference 0 is sent, not left out as empty.
  EXPECT_NE(json::encode(*pdnsToCF("MX", "x", "0 mx.x.", 300)).find("\"priority\":0"),
            std::string::npos);
  // For types other than MX the key has to be absent from the JSON altogether, which is why the
  // text is searched and not just the optional.
  EXPECT_EQ(json::encode(*pdnsToCF("A", "x", "1.2.3.4", 300)).find("priority"), std::string::npos);
}

TEST(DoHQuery, ReturnsEveryAnswerUnquoted) {
  StandInDoH doh;
  const OutboundEndpoint ep{doh.url(), doh.ca_file()};
  doh.set("example.com", "TXT", {"\"v=spf1 mx ~all\"", "\"google-site=1\""});
  // The first answer has no preference, as the target of an alias in the answer chain would look.
  // Both entries must come back: the lookup does not filter by shape, so callers have to expect
  // such values.
  doh.set("example.com", "MX", {"alias.example.net.", "10 mx.example.com."});
  auto txt = dohQuery(CallContext::with_timeout(10s), ep, "example.com", "TXT");
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(*txt, (std::vector<std::string>{"v=spf1 mx ~all", "google-site=1"}));
  auto mx = dohQuery(CallContext::with_timeout(10s), ep, "example.com", "MX");
  ASSERT_TRUE(mx);
  EXPECT_EQ(mx->size(), 2u);
  auto none = dohQuery(CallContext::with_timeout(10s), ep, "nothing.example", "A");
  // A name without answers is a success with an empty list, so callers can tell "nothing there"
  // from a failed lookup.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  const auto calls = doh.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].target, "/dns-query?name=example.com&type=TXT");
  EXPECT_EQ(calls[0].header("Accept"), "application/dns-json");

  // A name from an answer cannot add to the query: it arrives whole.
  doh.set("mx.example&type=A", "TXT", {"\"whole\""});
  doh.set("bücher.example", "A", {"192.0.2.7"});
  auto odd = dohQuery(CallContext::with_timeout(10s), ep, "mx.example&type=A", "TXT");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(*odd, std::vector<std::string>{"whole"});
  auto unicode = dohQuery(CallContext::with_timeout(10s), ep, "bücher.example", "A");
  ASSERT_TRUE(unicode) << unicode.error().message();
  EXPECT_EQ(*unicode, std::vector<std::string>{"192.0.2.7"});
  // Non-ASCII names are percent-encoded byte by byte from UTF-8, so ü becomes %C3%BC. They are not
  // turned into punycode.
  EXPECT_EQ(doh.calls().back().target, "/dns-query?name=b%C3%BCcher.example&type=A");

  doh.set_down(true);
  EXPECT_FALSE(dohQuery(CallContext::with_timeout(10s), ep, "example.com", "TXT"));
  // A context that is over makes no request at all.
  doh.set_down(false);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(dohQuery(CallContext{std::nullopt, stop.get_token()}, ep, "example.com", "TXT"));
  // Three lookups at the start, two with odd names and one while the server was down make six. The
  // stopped context adds none, and a seventh call would mean the stop is looked at too late.
  EXPECT_EQ(doh.calls().size(), 6u);
}

// Each pair is the content and its disabled flag. The list is taken by value so that the strings
// can be moved out of it.
agent::DNSRRset rrset(std::string name, std::string type, int64_t ttl,
                      std::vector<std::pair<std::string, bool>> records) {
  agent::DNSRRset s{.name = std::move(name), .type = std::move(type), .ttl = ttl};
  // The record list is optional and starts out unset, so it has to be created before the loop can
  // append to it. A call with no pairs gives an empty list, not an absent one.
  s.records.emplace();
  for (auto& [content, disabled] : records)
    s.records->push_back({.content = std::move(content), .disabled = disabled});
  return s;
}

// Compares exactly, letter case included, so it sees what was really stored and not what the sync
// would treat as equal.
bool has(const std::vector<CFStoredRecord>& rs, std::string_view type, std::string_view name,
         std::string_view content) {
  return std::any_of(rs.begin(), rs.end(), [&](const CFStoredRecord& r) {
    return r.type == type && r.name == name && r.content == content;
  });
}

class CloudflareSync : public ::testing::Test {
 protected:
  // The zone name is passed with its trailing dot, while the stored Cloudflare names have none.
  // The sync has to bring both to one form before it compares them.
  Result<CloudflareSyncResult> run(const std::vector<agent::DNSRRset>& sets,
                                   std::string token = "cf-secret") {
    return CloudflareSyncZone(CallContext::with_timeout(20s), {cf_.url(), cf_.ca_file()}, token,
                              "cfzone1", "example.com.", sets);
  }
  StandInCloudflare cf_;
};

TEST_F(CloudflareSync, AppliesTheDiffAndLeavesForeignTypesAlone) {
  const std::string kept_a = cf_.add({.type = "A", .name = "WWW.example.com",
                                      .content = "203.0.113.5", .ttl = 300});
  // Same name and content as in the zone but TTL 120 instead of 300, so it has to be updated in
  // place and keep its id.
  const std::string ttl_changed = cf_.add({.type = "A", .name = "example.com",
                                           .content = "203.0.113.5", .ttl = 120});
  cf_.add({.type = "A", .name = "old.example.com", .content = "203.0.113.9"});
  cf_.add({.type = "TXT", .name = "example.com", .content = "\"stale\""});
  cf_.add({.type = "A", .name = "off.example.com", .content = "203.0.113.7"});
  // SRV stands on both sides of the comparison yet is neither deleted here nor created from the
  // zone.
  cf_.add({.type = "SRV", .name = "_sip._tcp.example.com", .content = "1 1 5060 sip.example.com"});
  cf_.add({.type = "NS", .name = "example.com", .content = "ada.ns.cloudflare.com"});
  cf_.add({.type = "MX", .name = "example.com", .content = "EXAMPLE.COM", .priority = 5});

  // SOA, SRV and the apex NS are passed over, while the NS of sub.example.com is a delegation and
  // is mirrored. A disabled record counts as absent, so its copy at Cloudflare goes away. The MX
  // "broken" has no preference and cannot be converted.
  const std::vector<agent::DNSRRset> zone = {
      rrset("example.com.", "SOA", 3600, {{"ns1.example.com. h. 1 2 3 4 5", false}}),
      rrset("example.com.", "NS", 3600, {{"ns1.example.com.", false}}),
      rrset("sub.example.com.", "NS", 3600, {{"ns1.other.net.", false}}),
      rrset("example.com.", "A", 300, {{"203.0.113.5", false}}),
      rrset("www.example.com.", "A", 300, {{"203.0.113.5", false}}),
      rrset("off.example.com.", "A", 300, {{"203.0.113.7", true}}),
      rrset("example.com.", "MX", 30, {{"10 mail.example.com.", false}, {"broken", false}}),
      rrset("example.com.", "TXT", 300, {{"\"v=spf1 mx a ~all\"", false}}),
      rrset("_sip._tcp.example.com.", "SRV", 300, {{"1 1 5060 sip.example.com.", false}}),
  };
  auto r = run(zone);
  ASSERT_TRUE(r) << r.error().message();
  // Created: sub NS, MX, TXT. Updated: the apex A's TTL. Deleted: old A,
  // stale TXT, the disabled A and the MX whose content differs in case.
  EXPECT_EQ(r->created, 3);
  EXPECT_EQ(r->updated, 1);
  EXPECT_EQ(r->deleted, 4);
  // The MX that cannot be converted is left out before any request is made, so it does not count
  // as a failure.
  EXPECT_EQ(r->failed, 0);

  const auto rs = cf_.records();
  EXPECT_TRUE(has(rs, "SRV", "_sip._tcp.example.com", "1 1 5060 sip.example.com"));
  EXPECT_TRUE(has(rs, "NS", "example.com", "ada.ns.cloudflare.com"));
  EXPECT_TRUE(has(rs, "NS", "sub.example.com", "ns1.other.net"));
  EXPECT_TRUE(has(rs, "TXT", "example.com", "\"v=spf1 mx a ~all\""));
  EXPECT_FALSE(has(rs, "A", "off.example.com", "203.0.113.7"));
  EXPECT_FALSE(has(rs, "A", "old.example.com", "203.0.113.9"));
  EXPECT_EQ(std::count_if(rs.begin(), rs.end(), [](auto& x) { return x.type == "SRV"; }), 1);
  // The ids decide which record is meant, so a delete followed by a new create with the same
  // values would not pass for an update.
  for (const auto& x : rs) {
    if (x.id == kept_a) {
      EXPECT_EQ(x.name, "WWW.example.com");  // untouched
    }
    if (x.id == ttl_changed) {
      EXPECT_EQ(x.ttl, 300);
    }
    // "10 mail.example.com." is split into priority 10 and the host without its dot, and the
    // zone's TTL of 30 is raised to 60.
    if (x.type == "MX") {
      EXPECT_EQ(x.content, "mail.example.com");
      EXPECT_EQ(x.priority, 10);
      EXPECT_EQ(x.ttl, 60);
    }
  }
  const auto posts = cf_.calls_of("POST");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // A create must not carry an id, while an update names its record in the body, as the PATCH loop
  // below checks.
  EXPECT_EQ(posts[0].body.find("\"id\""), std::string::npos);
  for (const auto& p : cf_.calls_of("PATCH")) {
    EXPECT_NE(p.body.find("\"id\":\"" + ttl_changed + "\""), std::string::npos) << p.body;
    EXPECT_NE(p.body.find("\"proxied\":false"), std::string::npos);
  }
  EXPECT_EQ(cf_.calls_of("GET").at(0).target, "/client/v4/zones/cfzone1/dns_records?per_page=500");

  // A second run finds nothing to do.
  auto again = run(zone);
  ASSERT_TRUE(again);
  // A sum of zero proves that what the first run wrote compares equal to the zone afterwards. If
  // the raised MX TTL of 60 were compared with the raw 30, every run would update that record
  // again.
  EXPECT_EQ(again->created + again->updated + again->deleted + again->failed, 0);
}

TEST_F(CloudflareSync, FailedMutationsAreCountedAndTheRunGoesOn) {
  cf_.add({.type = "A", .name = "gone.example.com", .content = "203.0.113.9"});
  // Only creates fail. Listing and deleting still work, so the counts below show what a partly
  // failing run does.
  cf_.fail_method("POST");
  auto r = run({rrset("a.example.com.", "A", 300, {{"203.0.113.1", false}}),
                rrset("b.example.com.", "A", 300, {{"203.0.113.2", false}})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->created, 0);
  EXPECT_EQ(r->failed, 2);
  EXPECT_EQ(r->deleted, 1);  // the delete after the failures still ran
  // One attempt per record: the first failure does not stop the second create, and neither is
  // tried again.
  EXPECT_EQ(cf_.calls_of("POST").size(), 2u);
}

TEST_F(CloudflareSync, AListFailureChangesNothing) {
  cf_.add({.type = "A", .name = "gone.example.com", .content = "203.0.113.9"});
  auto r = run({rrset("a.example.com.", "A", 300, {{"203.0.113.1", false}})}, "wrong-token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "list cloudflare records: cloudflare API: Invalid access token");
  // The listing is the only request. Without the current records there is no diff, and going on as
  // if the list were empty would create duplicates.
  EXPECT_EQ(cf_.calls().size(), 1u);
  EXPECT_EQ(cf_.records().size(), 1u);

  // The id stays one path segment: no other path of the API is reached.
  auto escaped = CloudflareSyncZone(CallContext::with_timeout(20s), {cf_.url(), cf_.ca_file()},
                                    "cf-secret", "cfzone1/dns_records/x?", "example.com", {});
  ASSERT_FALSE(escaped);
  // The slash becomes %2F and the question mark %3F, so an id like this can neither add path
  // segments nor start a query.
  EXPECT_EQ(cf_.calls().back().path, "/client/v4/zones/cfzone1%2Fdns_records%2Fx%3F/dns_records");
}

}  // namespace
}  // namespace zorvik::services
