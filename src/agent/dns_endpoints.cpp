/*
 * Talks to the agent's DNS API and translates domain names at that border. Outgoing zone names,
 * and the record sets of a patch, are turned into ASCII on copies; zones that come back are turned
 * into Unicode in place before the caller sees them. Both directions share dnsConvertContent,
 * which takes the name conversion as a function pointer and knows where host names sit in each
 * record type. Transfer, DNSSEC and settings answers are returned without conversion.
 */
#include "agent/dns_endpoints.h"

#include "base/text.h"
#include "dnsname/dnsname.h"

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// The unnamed pointer only selects the overload by type and is not read. The array is static
// because the returned span merely refers to it.
std::span<const Field> zorvik_json_fields(const DNSRRset*) {
  static constexpr Field f[] = {{"changetype", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const DNSZone*) {
  static constexpr Field f[] = {{"rrsets", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const CreateZoneRequest*) {
  static constexpr Field f[] = {{"masters", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const PDNSConfig*) {
  // Here the second value renames: api_url is carried under the JSON key "pdns_api_url", and
  // api_key under "pdns_api_key".
  static constexpr Field f[] = {{"api_url", "pdns_api_url"}, {"api_key", "pdns_api_key"}};
  return f;
}

// --- name conversions ----------------------------------------------------------

namespace {

bool isASCII(std::string_view s) {
  // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and pass as
  // ASCII.
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

bool isPunycodeLabel(std::string_view label) {
  return label.size() >= 4 && text::starts_with_ci(label, "xn--");
}

// Applies convert to the labels that pick says need it, the others kept.
template <class Pick>
std::string eachLabel(std::string_view name, std::string (*convert)(std::string_view), Pick pick) {
  // Dots are copied one for one, so empty labels and a trailing dot survive: "a.b." ends with an
  // empty last label, which both pick functions used here turn down.
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    // For the last label dot is npos; the length is then larger than what is left and substr cuts
    // it at the end.
    const std::string_view label = name.substr(start, dot - start);
    out += pick(label) ? convert(label) : std::string(label);
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace

// A name with a label that is no IDNA host label ("_dmarc", "_sip") fails as
// a whole; its other labels still have to travel in ASCII form, or the DKIM,
// DMARC, MTA-STS and SRV names of an IDN zone would reach the agent in
// Unicode. So such a name is converted label by label.
std::string dnsToASCIIName(std::string_view name) {
  if (name.empty()) return {};
  std::string out = dnsname::ToASCII(name);
  // Non-ASCII bytes left in the result show that the whole-name conversion failed.
  // "_dmarc.bücher.de" then becomes "_dmarc.xn--bcher-kva.de", while "_dmarc.example.de" is
  // already ASCII and needs no second pass.
  if (!isASCII(out))
    out = eachLabel(out, dnsname::ToASCII, [](std::string_view l) { return !isASCII(l); });
  if (name.ends_with('.') && !out.ends_with('.')) out.push_back('.');
  return out;
}

std::string dnsToUnicodeName(std::string_view name) {
  if (name.empty()) return {};
  const bool dot = name.ends_with('.');
  // The trailing dot is taken off so that the comparison below sees the bare name, and is put back
  // at the end.
  const std::string_view bare = dot ? name.substr(0, name.size() - 1) : name;
  std::string out = dnsname::ToUnicode(bare);
  // An unchanged name either had nothing to decode or failed as a whole. Trying only its "xn--"
  // labels suits both cases: "_dmarc.xn--bcher-kva.de" gives "_dmarc.bücher.de", and a plain name
  // comes out the same.
  if (out == bare) out = eachLabel(bare, dnsname::ToUnicode, isPunycodeLabel);
  if (dot && !out.ends_with('.')) out.push_back('.');
  return out;
}


std::string dnsConvertContent(std::string_view type, std::string_view content,
                              DNSNameConversion convert) {
  if (content.empty()) return {};
  // Only a copy of the type is upper-cased, for the comparisons; the caller's spelling is kept.
  std::string upper(type);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  if (upper == "CNAME" || upper == "DNAME" || upper == "ALIAS" || upper == "NS" || upper == "PTR")
    return convert(content);
  if (upper == "MX" || upper == "SRV" || upper == "SOA") {
    std::vector<std::string> parts;
    for (auto f : text::fields(content)) parts.emplace_back(f);
    if (upper == "SOA") {
      // The first two fields are the primary server and the mailbox name; the serial and timers
      // after them are kept. With fewer than two fields nothing is converted, but the spacing is
      // still normalized.
      if (parts.size() >= 2) {
        parts[0] = convert(parts[0]);
        parts[1] = convert(parts[1]);
      }
      return text::join(parts, " ");
    }
    // Content of nothing but blanks has no fields, and back() on an empty vector would be
    // undefined.
    if (parts.empty()) return std::string(content);
    // The host comes last in both types: "10 mail.bücher.de" becomes "10 mail.xn--bcher-kva.de",
    // the priority untouched.
    parts.back() = convert(parts.back());
    return text::join(parts, " ");
  }
  // Other types, such as TXT, must not be split and rejoined, as runs of spaces may be part of
  // their data.
  return std::string(content);
}

namespace {

void unicodifyZone(DNSZone& z) {
  z.name = dnsToUnicodeName(z.name);
  for (auto& set : z.rrsets) {
    set.name = dnsToUnicodeName(set.name);
    // records may be null; such a set gets only its name converted and stays null.
    if (!set.records) continue;
    for (auto& r : *set.records)
      r.content = dnsConvertContent(set.type, r.content, dnsToUnicodeName);
  }
}

}  // namespace

// --- zones and records ---------------------------------------------------------

Result<std::vector<DNSZone>> DNSListZones(const Client& c, const CallContext& ctx) {
  // A failed fetch skips the loop and is returned with its error unchanged.
  auto zones = fetch<std::vector<DNSZone>>(c, ctx, {"GET", "/api/v1/dns/zones"});
  if (zones)
    for (auto& z : *zones) unicodifyZone(z);
  return zones;
}

Result<DNSZone> DNSCreateZone(const Client& c, const CallContext& ctx,
                              const CreateZoneRequest& req) {
  // req is const, so the ASCII name goes into a copy; kind and masters are sent as given.
  CreateZoneRequest sent = req;
  sent.name = dnsToASCIIName(req.name);
  auto zone = fetch<DNSZone>(c, ctx, {"POST", "/api/v1/dns/zones"}, {}, jsonBody(sent));
  if (zone) unicodifyZone(*zone);
  return zone;
}

Result<DNSZone> DNSGetZone(const Client& c, const CallContext& ctx, std::string_view zone) {
  auto z = fetch<DNSZone>(c, ctx, {"GET", "/api/v1/dns/zones/{zone}"}, {dnsToASCIIName(zone)});
  if (z) unicodifyZone(*z);
  return z;
}

Status DNSDeleteZone(const Client& c, const CallContext& ctx, std::string_view zone) {
  return call(c, ctx, {"DELETE", "/api/v1/dns/zones/{zone}"}, {dnsToASCIIName(zone)});
}

Status DNSPatchRecords(const Client& c, const CallContext& ctx, std::string_view zone,
                       const PatchRecordsRequest& req) {
  // A deep enough copy to rewrite names and contents without touching the caller's sets. A null
  // rrsets list is sent on as null.
  PatchRecordsRequest sent = req;
  if (sent.rrsets) {
    for (auto& set : *sent.rrsets) {
      set.name = dnsToASCIIName(set.name);
      // The set's name is converted before this test, so a set without records still addresses the
      // right name. Null and empty lists are both left as they are.
      if (!set.records || set.records->empty()) continue;
      for (auto& r : *set.records)
        r.content = dnsConvertContent(set.type, r.content, dnsToASCIIName);
    }
  }
  return call(c, ctx, {"PATCH", "/api/v1/dns/zones/{zone}/records"}, {dnsToASCIIName(zone)},
              jsonBody(sent));
}

// --- transfer, DNSSEC and settings ---------------------------------------------

Result<ZoneTransfer> DNSGetZoneTransfer(const Client& c, const CallContext& ctx,
                                        std::string_view zone) {
  // Only the zone in the path is converted; the lists in the answer hold addresses, not names.
  return fetch<ZoneTransfer>(c, ctx, {"GET", "/api/v1/dns/zones/{zone}/transfer"},
                             {dnsToASCIIName(zone)});
}

Status DNSSetZoneTransfer(const Client& c, const CallContext& ctx, std::string_view zone,
                          const ZoneTransfer& transfer) {
  return call(c, ctx, {"PUT", "/api/v1/dns/zones/{zone}/transfer"}, {dnsToASCIIName(zone)},
              jsonBody(transfer));
}

Result<DNSSECStatus> DNSGetDNSSEC(const Client& c, const CallContext& ctx, std::string_view zone) {
  return fetch<DNSSECStatus>(c, ctx, {"GET", "/api/v1/dns/zones/{zone}/dnssec"},
                             {dnsToASCIIName(zone)});
}

Status DNSSetDNSSEC(const Client& c, const CallContext& ctx, std::string_view zone, bool enabled) {
  // The body is a single flag, such as {"enabled":true}, so the same route switches DNSSEC on and
  // off.
  return call(c, ctx, {"PUT", "/api/v1/dns/zones/{zone}/dnssec"}, {dnsToASCIIName(zone)},
              object("enabled", enabled));
}

Result<JSONMap> GetDNSSettings(const Client& c, const CallContext& ctx) {
  return fetch<JSONMap>(c, ctx, {"GET", "/api/v1/dns/settings"});
}

Result<PDNSConfig> GetPDNSConfig(const Client& c, const CallContext& ctx) {
  // Decoding relies on the renamed keys given for PDNSConfig above; without them the members would
  // be looked up as "api_url" and "api_key".
  return fetch<PDNSConfig>(c, ctx, {"GET", "/api/v1/dns/pdns-config"});
}

}  // namespace zorvik::agent
