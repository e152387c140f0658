// DNS endpoints against the stand-in agent, with the conversion of zone
// names, record-set names and record contents between the ASCII form the
// agent takes and the Unicode form the callers see.

#include <gtest/gtest.h>

#include "agent/dns_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// Labels are converted one by one, so _dmarc passes through while its neighbour bücher still
// becomes xn--bcher-kva. Case is lowered, outer blanks are cut, and a final dot is neither added
// nor removed.
TEST(DNSNames, ToASCII) {
  // The empty name and the bare root dot come back as they are. "ü-" is no valid IDNA label
  // because it ends in a hyphen, yet the bücher next to it must still be encoded.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"Bücher.Example.", "xn--bcher-kva.example."},
      {"bücher.example", "xn--bcher-kva.example"},
      {"example.com", "example.com"},
      {"Example.COM.", "example.com."},
      {"  bücher.example \t", "xn--bcher-kva.example"},
      {".", "."},
      // Service labels are no host labels: the others still convert.
      {"_DMARC.Bücher.Example.", "_dmarc.xn--bcher-kva.example."},
      {"mail._domainkey.bücher.example", "mail._domainkey.xn--bcher-kva.example"},
      {"_sip._tcp.Example.com", "_sip._tcp.example.com"},
      // A label that does not convert at all is kept, lower-cased.
      {"Ü-.Bücher.example.", "ü-.xn--bcher-kva.example."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dnsToASCIIName(in), want) << in;
}

// The way back recognises the xn-- prefix in either case, as XN--bcher-kva shows. Beside a label
// that does not decode, the capital in "Example" survives too, so lower case is not guaranteed for
// such a name.
TEST(DNSNames, ToUnicode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"xn--bcher-kva.example.", "bücher.example."},
      {"xn--bcher-kva.example", "bücher.example"},
      {"mail.example.com.", "mail.example.com."},
      {".", "."},
      {"_dmarc.xn--bcher-kva.example.", "_dmarc.bücher.example."},
      {"_sip._udp.XN--bcher-kva.example", "_sip._udp.bücher.example"},
      // A label that does not decode is kept as it came.
      {"_x.xn--zz-.Example.", "_x.xn--zz-.Example."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dnsToUnicodeName(in), want) << in;
}

// The record type decides which blank-separated fields are names: the last one for MX and SRV, the
// whole content for CNAME, NS, PTR, DNAME and ALIAS, the first two for SOA. TXT, A, AAAA and CAA
// contents pass untouched, since a domain inside quoted text is data, not a name. The type is
// matched without regard to case, as "mx" and "cname" show.
TEST(DNSNames, RecordContents) {
  struct Case {
    std::string_view type, content, want;
    DNSNameConversion conv;
  };
  const auto A = dnsToASCIIName;
  const auto U = dnsToUnicodeName;
  // Blank runs collapse when the fields are joined again: "0  5 5060\tsip.xn--bcher-kva.example."
  // comes back as "0 5 5060 sip.bücher.example.". An MX without a preference still has its one
  // field converted. A blank MX keeps its three blanks, while a blank SOA becomes empty. An SOA
  // with a single field is trimmed, but its name is left in Unicode.
  const Case cases[] = {
      {"MX", "10 mail.bücher.example.", "10 mail.xn--bcher-kva.example.", A},
      {"mx", "10 mail.bücher.example.", "10 mail.xn--bcher-kva.example.", A},
      {"MX", "   ", "   ", A},
      {"MX", "", "", A},
      {"MX", "mail.bücher.example", "mail.xn--bcher-kva.example", A},
      {"SRV", "0  5 5060\tsip.xn--bcher-kva.example.", "0 5 5060 sip.bücher.example.", U},
      {"SRV", "0 5 5060 sip.bücher.example.", "0 5 5060 sip.xn--bcher-kva.example.", A},
      {"CNAME", "Mail.Example.COM.", "mail.example.com.", A},
      {"cname", "www.xn--bcher-kva.example.", "www.bücher.example.", U},
      {"NS", "ns1.bücher.example.", "ns1.xn--bcher-kva.example.", A},
      {"PTR", "Host.Bücher.Example.", "host.xn--bcher-kva.example.", A},
      {"DNAME", "bücher.example.", "xn--bcher-kva.example.", A},
      {"ALIAS", "bücher.example", "xn--bcher-kva.example", A},
      {"SOA", "ns1.bücher.example. hostmaster.bücher.example. 2024010101 3600 600 604800 300",
       "ns1.xn--bcher-kva.example. hostmaster.xn--bcher-kva.example. 2024010101 3600 600 "
       "604800 300",
       A},
      {"SOA", "  ns1.bücher.example.  ", "ns1.bücher.example.", A},
      {"SOA", "   ", "", A},
      {"TXT", "\"v=spf1 include:bücher.example -all\"", "\"v=spf1 include:bücher.example -all\"",
       A},
      {"A", "192.0.2.1", "192.0.2.1", A},
      {"AAAA", "2001:db8::1", "2001:db8::1", A},
      {"CAA", "0 issue \"bücher.example\"", "0 issue \"bücher.example\"", A},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dnsConvertContent(c.type, c.content, c.conv), c.want) << c.type << " " << c.content;
}

constexpr std::string_view kZone = "bücher.example.";
// The ASCII form of kZone: rows that pass kZone and expect this path show that the name is
// converted before the path is built. The final dot is part of the segment and must stay.
const std::string kZonePath = "/api/v1/dns/zones/xn--bcher-kva.example.";

TEST(DNSEndpoints, Zones) {
  Harness h;
  // The zone gathers the awkward cases: the largest serial a uint32 holds (4294967295 = 2^32 - 1),
  // SRV content with a double blank and a tab, a type in lower case, a TXT value that looks like
  // an encoded label, and null records.
  const std::string wire_zone =
      R"({"id":"xn--bcher-kva.example.","name":"xn--bcher-kva.example.","kind":"Native",)"
      R"("serial":4294967295,"rrsets":[)"
      R"({"name":"_sip._udp.xn--bcher-kva.example.","type":"SRV","ttl":3600,)"
      R"("records":[{"content":"0  5 5060\tsip.xn--bcher-kva.example.","disabled":false}]},)"
      R"({"name":"xn--bcher-kva.example.","type":"mx","ttl":300,)"
      R"("records":[{"content":"10 mx.xn--bcher-kva.example.","disabled":true}]},)"
      R"({"name":"txt.xn--bcher-kva.example.","type":"TXT","ttl":60,)"
      R"("records":[{"content":"\"xn--bcher-kva\"","disabled":false}]},)"
      R"({"name":"gone.xn--bcher-kva.example.","type":"A","ttl":60,"records":null}]})";
  // The id stays in ASCII although the name is decoded. The type keeps its spelling "mx" yet its
  // content is converted, the SRV blanks are collapsed, the TXT value stays encoded, and null
  // records stay null instead of turning into an empty list.
  const std::string shown_zone =
      R"({"id":"xn--bcher-kva.example.","name":"bücher.example.","kind":"Native",)"
      R"("serial":4294967295,"rrsets":[)"
      R"({"name":"_sip._udp.bücher.example.","type":"SRV","ttl":3600,)"
      R"("records":[{"content":"0 5 5060 sip.bücher.example.","disabled":false}]},)"
      R"({"name":"bücher.example.","type":"mx","ttl":300,)"
      R"("records":[{"content":"10 mx.bücher.example.","disabled":true}]},)"
      R"({"name":"txt.bücher.example.","type":"TXT","ttl":60,)"
      R"("records":[{"content":"\"xn--bcher-kva\"","disabled":false}]},)"
      R"({"name":"gone.bücher.example.","type":"A","ttl":60,"records":null}]})";
  // Members the result type does not carry are dropped, such as dnssec in the list, and a null
  // list reads as an empty one. In a path the zone name is lowered and escaped: "A B/c.de" becomes
  // a%20b%2Fc.de, so its slash cannot open a new segment. A null zone decodes to empty members.
  // Serial 4294967296 is one past the uint32 range and must fail to decode rather than wrap to 0.
  h.check(std::vector<Row>{
      {.name = "DNSListZones",
       .run = [](const Client& c) { return shown(DNSListZones(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/dns/zones",
       .reply = data(R"([{"id":"a.de.","name":"A.de.","kind":"Master","serial":7,"dnssec":true},)"
                     R"({"id":"xn--bcher-kva.example.","name":"xn--bcher-kva.example.",)"
                     R"("kind":"Slave","serial":1}])"),
       .result = R"([{"id":"a.de.","name":"a.de.","kind":"Master","serial":7},)"
                 R"({"id":"xn--bcher-kva.example.","name":"bücher.example.","kind":"Slave",)"
                 R"("serial":1}])"},
      {.name = "DNSListZones null",
       .run = [](const Client& c) { return shown(DNSListZones(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/dns/zones",
       .result = "[]"},
      {.name = "DNSCreateZone sends the ASCII name",
       .run =
           [](const Client& c) {
             // The masters are left unset here and do not appear in the body. The reply's empty
             // rrsets list does not show in the result either.
             return shown(DNSCreateZone(c, kBg, {.name = "Bücher.Example.", .kind = "Native"}));
           },
       .method = "POST",
       .target = "/api/v1/dns/zones",
       .body = R"({"name":"xn--bcher-kva.example.","kind":"Native"})",
       .reply = data(R"({"id":"xn--bcher-kva.example.","name":"xn--bcher-kva.example.",)"
                     R"("kind":"Native","serial":2024010101,"rrsets":[]})"),
       .result = R"({"id":"xn--bcher-kva.example.","name":"bücher.example.","kind":"Native",)"
                 R"("serial":2024010101})"},
      {.name = "DNSCreateZone of a secondary keeps the primaries",
       .run =
           [](const Client& c) {
             // No final dot is added to a name given without one. The primaries are addresses and
             // go out in the order given. The reply lacks id and serial, which read as "" and 0
             // instead of failing the decode.
             return shown(DNSCreateZone(c, kBg,
                                        {.name = "bücher.example",
                                         .kind = "Slave",
                                         .masters = {"192.0.2.53", "2001:db8::53"}}));
           },
       .method = "POST",
       .target = "/api/v1/dns/zones",
       .body = R"({"name":"xn--bcher-kva.example","kind":"Slave",)"
               R"("masters":["192.0.2.53","2001:db8::53"]})",
       .reply = data(R"({"name":"xn--bcher-kva.example","kind":"Slave"})"),
       .result = R"({"id":"","name":"bücher.example","kind":"Slave","serial":0})"},
      {.name = "DNSGetZone converts names and contents",
       .run = [](const Client& c) { return shown(DNSGetZone(c, kBg, kZone)); },
       .method = "GET",
       .target = kZonePath,
       .reply = data(wire_zone),
       .result = shown_zone},
      {.name = "DNSGetZone with an escaped name",
       .run = [](const Client& c) { return shown(DNSGetZone(c, kBg, "A B/c.de")); },
       .method = "GET",
       .target = "/api/v1/dns/zones/a%20b%2Fc.de",
       .reply = data("null"),
       .result = R"({"id":"","name":"","kind":"","serial":0})"},
      {.name = "DNSGetZone of a missing zone",
       .run = [](const Client& c) { return shown(DNSGetZone(c, kBg, kZone)); },
       .method = "GET",
       .target = kZonePath,
       .reply = answer(404, "Not Found"),
       .result = "agent: request GET " + kZonePath + " returned HTTP 404: Not Found",
       .ok = false},
      {.name = "DNSGetZone with a serial out of range",
       .run = [](const Client& c) { return shown(DNSGetZone(c, kBg, kZone)); },
       .method = "GET",
       .target = kZonePath,
       .reply = data(R"({"serial":4294967296})"),
       .result = "agent: decode response: json: cannot unmarshal number 4294967296 into field "
                 "data.serial of type uint32",
       .ok = false},
      {.name = "DNSDeleteZone",
       .run = [](const Client& c) { return shown(DNSDeleteZone(c, kBg, "Bücher.Example.")); },
       .method = "DELETE",
       .target = kZonePath},
  });
}

// Names and contents go out in ASCII while the caller's request keeps its Unicode form, so the
// conversion has to work on a copy and the same request can be sent again.
TEST(DNSEndpoints, PatchRecordsSendsASCIIAndLeavesTheCallersSets) {
  Harness h;
  // The sets differ in what is left out. A missing changetype drops the member from the body, but
  // a missing ttl is still written as 0. Records left unset become null, while the empty vector of
  // the last set becomes [].
  PatchRecordsRequest req{std::vector<DNSRRset>{
      {.name = "bücher.example.",
       .type = "MX",
       .ttl = 3600,
       .changetype = "REPLACE",
       .records = std::vector<DNSRecord>{{"10 mail.bücher.example.", false},
                                         {"20 backup.bücher.example.", true}}},
      {.name = "txt.bücher.example.",
       .type = "TXT",
       .ttl = 300,
       .changetype = "REPLACE",
       .records = std::vector<DNSRecord>{{"\"bücher is fine\"", false}}},
      {.name = "www.bücher.example.",
       .type = "cname",
       .ttl = 300,
       .records = std::vector<DNSRecord>{{"Mail.Example.COM.", false}}},
      {.name = "a.bücher.example.",
       .type = "A",
       .ttl = 60,
       .records = std::vector<DNSRecord>{{"192.0.2.1", false}}},
      {.name = "_sip._udp.bücher.example.",
       .type = "SRV",
       .ttl = 60,
       .records = std::vector<DNSRecord>{{"0 5  5060 sip.bücher.example.", false}}},
      {.name = "old.bücher.example.", .type = "A", .changetype = "DELETE"},
      {.name = "empty.bücher.example.",
       .type = "A",
       .changetype = "DELETE",
       .records = std::vector<DNSRecord>{}},
  }};
  // The copy has to be taken before the call; taken afterwards it would hold any change too, and
  // the comparison below would prove nothing.
  const PatchRecordsRequest before = req;
  // req is captured by reference so that the call works on the very object compared afterwards. In
  // the body the SRV blanks collapse to "0 5 5060", the target of the "cname" set is lowered, and
  // the TXT value keeps its ü.
  h.check({.name = "DNSPatchRecords",
           .run = [&](const Client& c) { return shown(DNSPatchRecords(c, kBg, kZone, req)); },
           .method = "PATCH",
           .target = kZonePath + "/records",
           .body = R"({"rrsets":[)"
                   R"({"name":"xn--bcher-kva.example.","type":"MX","ttl":3600,)"
                   R"("changetype":"REPLACE","records":[)"
                   R"({"content":"10 mail.xn--bcher-kva.example.","disabled":false},)"
                   R"({"content":"20 backup.xn--bcher-kva.example.","disabled":true}]},)"
                   R"({"name":"txt.xn--bcher-kva.example.","type":"TXT","ttl":300,)"
                   R"("changetype":"REPLACE","records":[{"content":"\"bücher is fine\"",)"
                   R"("disabled":false}]},)"
                   R"({"name":"www.xn--bcher-kva.example.","type":"cname","ttl":300,)"
                   R"("records":[{"content":"mail.example.com.","disabled":false}]},)"
                   R"({"name":"a.xn--bcher-kva.example.","type":"A","ttl":60,)"
                   R"("records":[{"content":"192.0.2.1","disabled":false}]},)"
                   R"({"name":"_sip._udp.xn--bcher-kva.example.","type":"SRV","ttl":60,)"
                   R"("records":[{"content":"0 5 5060 sip.xn--bcher-kva.example.",)"
                   R"("disabled":false}]},)"
                   R"({"name":"old.xn--bcher-kva.example.","type":"A","ttl":0,)"
                   R"("changetype":"DELETE","records":null},)"
                   R"({"name":"empty.xn--bcher-kva.example.","type":"A","ttl":0,)"
                   R"("changetype":"DELETE","records":[]}]})"});
  // Comparing the encodings reaches the nested names, contents and flags in one step and also
  // tells null records from an empty list.
  EXPECT_EQ(json::encode(req), json::encode(before)) << "the caller's sets are not changed";

  // Whether the list is present is carried through: a request without one sends null, one with an
  // empty vector sends []. The two must not be merged when the sets are copied for conversion.
  h.check(std::vector<Row>{
      {.name = "DNSPatchRecords without sets",
       .run = [](const Client& c) { return shown(DNSPatchRecords(c, kBg, "x.de", {})); },
       .method = "PATCH",
       .target = "/api/v1/dns/zones/x.de/records",
       .body = R"({"rrsets":null})"},
      {.name = "DNSPatchRecords with an empty list",
       .run =
           [](const Client& c) {
             return shown(DNSPatchRecords(c, kBg, "x.de", {std::vector<DNSRRset>{}}));
           },
       .method = "PATCH",
       .target = "/api/v1/dns/zones/x.de/records",
       .body = R"({"rrsets":[]})"},
      {.name = "DNSPatchRecords refused",
       .run =
           [](const Client& c) {
             // With just the name set, type, ttl and records are still written, as "", 0 and null.
             // The agent's text follows the status in the error unchanged, showing the lowered "x"
             // that was sent.
             return shown(DNSPatchRecords(c, kBg, "x.de", {std::vector<DNSRRset>{{.name = "X"}}}));
           },
       .method = "PATCH",
       .target = "/api/v1/dns/zones/x.de/records",
       .body = R"({"rrsets":[{"name":"x","type":"","ttl":0,"records":null}]})",
       .reply = answer(422, "RRset x. IN : unknown type"),
       .result = "agent: request PATCH /api/v1/dns/zones/x.de/records returned HTTP 422: "
                 "RRset x. IN : unknown type",
       .ok = false},
  });
}

TEST(DNSEndpoints, TransferDNSSECAndSettings) {
  Harness h;
  // Lists keep the difference between absent and empty: also_notify given as [] stays [], and a
  // reply without lists yields null for both. The DNSSEC result drops keys. The settings pass as a
  // generic object, so no member is lost and the name server stays in ASCII; the keys are written
  // in sorted order, hence extra before nameservers before soa_edit.
  h.check(std::vector<Row>{
      {.name = "DNSGetZoneTransfer",
       .run = [](const Client& c) { return shown(DNSGetZoneTransfer(c, kBg, kZone)); },
       .method = "GET",
       .target = kZonePath + "/transfer",
       .reply = data(R"({"enabled":true,"allow_axfr":["192.0.2.2"],"also_notify":[]})"),
       .result = R"({"enabled":true,"allow_axfr":["192.0.2.2"],"also_notify":[]})"},
      {.name = "DNSGetZoneTransfer without lists",
       .run = [](const Client& c) { return shown(DNSGetZoneTransfer(c, kBg, "x.de")); },
       .method = "GET",
       .target = "/api/v1/dns/zones/x.de/transfer",
       .reply = data(R"({"enabled":false})"),
       .result = R"({"enabled":false,"allow_axfr":null,"also_notify":null})"},
      {.name = "DNSSetZoneTransfer",
       .run =
           [](const Client& c) {
             // The members are given by position: enabled, allow_axfr, also_notify. Reordering
             // them in the struct would change what is sent here. The nullopt goes out as null and
             // is not left out.
             return shown(DNSSetZoneTransfer(
                 c, kBg, kZone,
                 {true, std::vector<std::string>{"192.0.2.2", "2001:db8::2"}, std::nullopt}));
           },
       .method = "PUT",
       .target = kZonePath + "/transfer",
       .body = R"({"enabled":true,"allow_axfr":["192.0.2.2","2001:db8::2"],"also_notify":null})"},
      {.name = "DNSGetDNSSEC",
       .run = [](const Client& c) { return shown(DNSGetDNSSEC(c, kBg, kZone)); },
       .method = "GET",
       .target = kZonePath + "/dnssec",
       .reply = data(R"({"enabled":true,"ds_records":["12345 13 2 ABCDEF"],"keys":3})"),
       .result = R"({"enabled":true,"ds_records":["12345 13 2 ABCDEF"]})"},
      {.name = "DNSSetDNSSEC off",
       .run = [](const Client& c) { return shown(DNSSetDNSSEC(c, kBg, kZone, false)); },
       .method = "PUT",
       .target = kZonePath + "/dnssec",
       .body = R"({"enabled":false})"},
      {.name = "DNSSetDNSSEC on",
       .run = [](const Client& c) { return shown(DNSSetDNSSEC(c, kBg, "x.de.", true)); },
       .method = "PUT",
       .target = "/api/v1/dns/zones/x.de./dnssec",
       .body = R"({"enabled":true})"},
      {.name = "GetDNSSettings returns the object as it came",
       .run = [](const Client& c) { return shown(GetDNSSettings(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/dns/settings",
       .reply = data(R"({"soa_edit":"INCEPTION","nameservers":["ns1.xn--bcher-kva.example."],)"
                     R"("extra":{"a":null}})"),
       .result = R"({"extra":{"a":null},"nameservers":["ns1.xn--bcher-kva.example."],)"
                 R"("soa_edit":"INCEPTION"})"},
      {.name = "GetPDNSConfig",
       .run = [](const Client& c) { return shown(GetPDNSConfig(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/dns/pdns-config",
       .reply = data(R"({"pdns_api_url":"http://127.0.0.1:8081","pdns_api_key":"k3y"})"),
       .result = R"({"pdns_api_url":"http://127.0.0.1:8081","pdns_api_key":"k3y"})"},
  });
}

}  // namespace
}  // namespace zorvik::agent
