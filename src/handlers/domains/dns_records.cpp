/*
 * Turns setting rows, zone rows and template records into the record sets that are patched into a
 * DNS zone, and normalises the names, TXT data and address lists around them. Setting rows become
 * a dnsConfig, whose name servers, unless the zone has its own, feed the SOA and NS sets and whose
 * TTL is the fallback for template records. The autoconfiguration sets are built apart from the
 * template's and have to exist before dropCNAMEClashes can filter the latter. The functions keep
 * no state between calls, so their results follow from the arguments, apart from the settings read
 * and the host's time zone.
 */
#include "handlers/domains/dns_records.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "handlers/common/tables.h"
#include "log/log.h"
#include "middleware/ipwhitelist.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

std::string withDot(std::string_view name) {
  std::string out(name);
  if (!out.ends_with('.')) out.push_back('.');
  return out;
}

std::string withoutDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

namespace {

// The root locale keeps the result independent of the host's language; under Turkish rules, for
// instance, "I" would not become "i". Malformed UTF-8 turns into replacement characters instead of
// failing.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The digits of "dns_ns_<n>_hostname" without leading zeros, so that a
// shorter number sorts first.
std::string_view keyNumber(std::string_view key) {
  // "dns_ns_" is 7 bytes and "_hostname" 9, so "dns_ns_10_hostname" (18 bytes) leaves the 2 bytes
  // "10". The key must have matched DNSNameServerKey first: on a shorter text the unsigned
  // subtraction would wrap. The loop below keeps the last digit, so "00" becomes "0" and not an
  // empty text.
  std::string_view digits = key.substr(7, key.size() - 7 - 9);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

std::string canonicalZoneName(std::string_view name) {
  // Trimming comes first so that the dot lands on the name and not behind a blank: " Example.COM "
  // gives "example.com.".
  return withDot(lowerUnicode(text::trim_space(name)));
}

dnsConfig dnsConfigFromRows(const models::PanelSettingValues& rows) {
  dnsConfig cfg;
  // Ties each numeric key to the field it fills, so another numeric setting needs just one more
  // row here. Keys that are neither listed nor name server keys are ignored.
  const std::pair<std::string_view, int64_t*> numbers[] = {
      {"dns_soa_expire", &cfg.Expire},   {"dns_default_ttl", &cfg.TTL},
      {"dns_soa_minimum", &cfg.Minimum}, {"dns_soa_refresh", &cfg.Refresh},
      {"dns_soa_retry", &cfg.Retry},
  };
  // These views point into rows and stay valid for this call; withDot makes the copies that end up
  // in cfg.
  std::vector<std::pair<std::string_view, std::string_view>> servers;  // key, value
  for (const auto& [key, value] : rows) {
    auto num = std::ranges::find(numbers, std::string_view(key),
                                 &std::pair<std::string_view, int64_t*>::first);
    if (num != std::end(numbers)) {
      if (auto v = text::parse_int(value)) *num->second = *v;
    } else if (Matches(Pattern::DNSNameServerKey, key) && !value.empty()) {
      // An empty value is left out because withDot would turn it into ".", the DNS root, as a name
      // server.
      servers.emplace_back(key, value);
    }
  }
  std::ranges::stable_sort(servers, [](const auto& a, const auto& b) {
    // Comparing length before text gives numeric order without parsing, so a number of any length
    // cannot overflow: "2" has 1 digit and sorts before "10" with 2, though plain text order would
    // reverse them. Equal numbers such as 1 and 01 keep their row order, as the sort is stable.
    const std::string_view x = keyNumber(a.first), y = keyNumber(b.first);
    return std::tuple(x.size(), x) < std::tuple(y.size(), y);
  });
  for (const auto& s : servers) cfg.Nameservers.push_back(withDot(s.second));
  return cfg;
}

dnsConfig loadDNSConfig(services::Settings& settings) {
  auto rows = settings.read_like("dns_%");
  // The defaults hold no name servers, so after a failed read buildSOANSRRsets returns nothing for
  // a zone without its own, and the caller has no SOA or NS to write.
  return dnsConfigFromRows(rows ? *rows : models::PanelSettingValues{});
}

std::vector<std::string> splitCommaList(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = list.find(',');
    // Without a further comma the count is npos and the piece is the whole rest, so the last item
    // is taken before the loop ends. "a, ,b" runs three rounds and gives "a" and "b".
    const std::string_view piece = text::trim_space(list.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> zoneNSFor(const models::DNSZone* zone,
                                   const std::vector<std::string>& defaults) {
  if (zone) {
    std::vector<std::string> own = splitCommaList(zone->custom_ns);
    for (auto& n : own) n = withDot(n);
    // Own servers replace the defaults as a whole and are not merged with them. A custom_ns of
    // blanks and commas splits to nothing and falls through to the defaults.
    if (!own.empty()) return own;
  }
  return defaults;
}

std::string soaSerial(Time now) {
  const std::time_t t = static_cast<std::time_t>(now.unix_seconds());
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below: 7 March 2025 gives
  // "2025030700". The last two digits are fixed, so calls on the same local day return the same
  // serial.
  localtime_r(&t, &local);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d00", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return buf;
}

std::vector<agent::DNSRRset> buildSOANSRRsets(std::string_view zone_name,
                                              const models::DNSZone* zone, const dnsConfig& cfg,
                                              Time now) {
  const std::vector<std::string> ns = zoneNSFor(zone, cfg.Nameservers);
  // Has to come before ns.front(), which is undefined on an empty list.
  if (ns.empty()) return {};
  std::string primary = ns.front();
  // The closing dot comes from zone_name, so the name passed in has to end in one; the zone's own
  // values below get theirs from withDot.
  std::string hostmaster = "hostmaster." + std::string(zone_name);
  if (zone) {
    if (auto p = text::trim_space(zone->soa_primary); !p.empty()) primary = withDot(p);
    if (auto h = text::trim_space(zone->soa_hostmaster); !h.empty()) hostmaster = withDot(h);
  }
  // The SOA format fixes this order: primary, hostmaster, serial, refresh, retry, expire, minimum.
  // With the default timers the text ends in "10800 3600 604800 3600".
  const std::string soa = primary + " " + hostmaster + " " + soaSerial(now) + " " +
                          std::to_string(cfg.Refresh) + " " + std::to_string(cfg.Retry) + " " +
                          std::to_string(cfg.Expire) + " " + std::to_string(cfg.Minimum);
  std::vector<agent::DNSRecord> ns_records;
  for (const auto& n : ns) ns_records.push_back({.content = n});
  return {
      {.name = std::string(zone_name),
       .type = "SOA",
       .ttl = cfg.TTL,
       .changetype = "REPLACE",
       .records = std::vector<agent::DNSRecord>{{.content = soa}}},
      {.name = std::string(zone_name),
       .type = "NS",
       .ttl = cfg.TTL,
       .changetype = "REPLACE",
       .records = std::move(ns_records)},
  };
}

std::string quoteTXTContent(std::string_view content) {
  if (content.empty()) return "\"\"";
  // A leading quote marks content as already quoted, so quoting a result a second time changes
  // nothing.
  if (content.front() == '"') return std::string(content);
  std::string out;
  // One TXT string holds at most 255 bytes, counted before escaping, because the added backslashes
  // are not part of the data. 600 bytes become strings of 255, 255 and 90. The cut goes by bytes
  // and may split a UTF-8 character, which unquoteTXTContent joins again.
  for (size_t at = 0; at < content.size(); at += 255) {
    if (at > 0) out.push_back(' ');
    out.push_back('"');
    for (char ch : content.substr(at, 255)) {
      if (ch == '"') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  return out;
}

std::string unquoteTXTContent(std::string_view content) {
  const std::string_view c = text::trim_space(content);
  // The trimmed view serves to find the quote; unquoted data goes back with its blanks intact.
  if (c.empty() || c.front() != '"') return std::string(content);
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < c.size(); ++i) {
    const char ch = c[i];
    if (!quoted) {
      if (ch == '"') quoted = true;
      continue;  // blanks between the strings
    }
    if (ch == '"') {
      quoted = false;
    } else if (ch == '\\' && i + 1 < c.size()) {
      const auto digit = [&](size_t k) { return k < c.size() && c[k] >= '0' && c[k] <= '9'; };
      // Three digits name one byte by its decimal value: \195 gives 1*100 + 9*10 + 5 = 195. The
      // loop's own ++i steps over the backslash, so i moves by 3 here.
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        out.push_back(static_cast<char>((c[i + 1] - '0') * 100 + (c[i + 2] - '0') * 10 +
                                        (c[i + 3] - '0')));
        i += 3;
      } else {
        // Another escaped byte stands for itself, so \" gives a quote that does not end the
        // string. A backslash as the very last byte has nothing to escape and is copied by the
        // branch below.
        out.push_back(c[++i]);
      }
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool isTXTLike(std::string_view type) {
  return text::iequals_ascii(type, "TXT") || text::iequals_ascii(type, "SPF");
}

// --- templates and automatic zones ------------------------------------------

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // expanded again and the loop ends. from must not be empty.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

agent::DNSRRset replaceSet(std::string name, std::string type, int64_t ttl, std::string content) {
  return {.name = std::move(name),
          .type = std::move(type),
          .ttl = ttl,
          .changetype = "REPLACE",
          .records = std::vector<agent::DNSRecord>{{.content = std::move(content)}}};
}

std::vector<agent::DNSRRset> templateRRsets(std::string_view zone, std::string_view domain,
                                            std::string_view ip, const dnsConfig& cfg,
                                            std::span<const models::DNSTemplateRecord> records) {
  const std::string d = withoutDot(domain);
  std::vector<agent::DNSRRset> sets;
  for (const auto& r : records) {
    // d carries no trailing dot, so a template writes its own where one is needed:
    // "mail.{domain}." becomes "mail.example.com.".
    std::string content = replaceAll(replaceAll(r.content, "{domain}", d), "{ip}", ip);
    // With no address known, a content of just "{ip}" becomes empty and is skipped here, so no A
    // record without an address is sent.
    if (content.empty() || content.find('{') != std::string::npos) {
      log::warn("dns template record skipped (unresolved placeholder)",
                {{"name", r.name}, {"content", r.content}});
      continue;
    }
    std::string owner;
    if (r.name.empty() || r.name == "@")
      owner = zone;
    else if (r.name.ends_with('.'))
      owner = r.name;
    else
      owner = r.name + "." + std::string(zone);
    if (r.priority > 0) content = std::to_string(r.priority) + " " + content;
    // Quoting waits until the placeholders are filled in, so the 255-byte split sees the final
    // length.
    if (r.type == "TXT" || r.type == "SPF") content = quoteTXTContent(content);
    auto same = std::ranges::find_if(
        sets, [&](const agent::DNSRRset& s) { return s.name == owner && s.type == r.type; });
    if (same != sets.end()) {
      // records is an optional that holds a value here, since the sets in this list come from
      // replaceSet.
      same->records->push_back({.content = std::move(content)});
      continue;
    }
    sets.push_back(
        replaceSet(std::move(owner), r.type, r.ttl > 0 ? r.ttl : cfg.TTL, std::move(content)));
  }
  return sets;
}

std::vector<agent::DNSRRset> autoconfigRRsets(std::string_view zone, std::string_view domain,
                                              std::string_view ip, std::string_view mail_hostname) {
  // No address means no A records to point at, so the template's CNAMEs for these names are
  // neither deleted nor filtered out.
  if (ip.empty()) return {};
  const std::string z = withDot(zone);
  const std::string d(withoutDot(domain));
  const std::string h(withoutDot(text::trim_space(mail_hostname)));
  std::vector<agent::DNSRRset> sets;
  for (std::string_view label : {"autoconfig.", "autodiscover."})
    sets.push_back({.name = std::string(label) + z, .type = "CNAME", .changetype = "DELETE"});
  sets.push_back(replaceSet("autoconfig." + z, "A", 3600, std::string(ip)));
  sets.push_back(replaceSet("autodiscover." + z, "A", 3600, std::string(ip)));
  // SRV data reads priority, weight, port, target. d and h lost any trailing dot above, so the one
  // added here is the only one.
  sets.push_back(
      replaceSet("_autodiscover._tcp." + z, "SRV", 3600, "0 0 443 autodiscover." + d + "."));
  if (!h.empty()) {
    sets.push_back(replaceSet("_imaps._tcp." + z, "SRV", 3600, "0 1 993 " + h + "."));
    sets.push_back(replaceSet("_submission._tcp." + z, "SRV", 3600, "0 1 587 " + h + "."));
  }
  return sets;
}

bool autoconfigEnabled(const std::optional<std::string>& setting) {
  if (!setting) return false;
  const std::string v = text::to_lower_ascii(text::trim_space(*setting));
  return v == "true" || v == "1" || v == "on";
}

void dropCNAMEClashes(std::vector<agent::DNSRRset>& sets,
                      const std::vector<agent::DNSRRset>& autoconfig) {
  std::erase_if(sets, [&](const agent::DNSRRset& s) {
    return text::iequals_ascii(s.type, "CNAME") &&
           std::ranges::any_of(autoconfig, [&](const agent::DNSRRset& a) {
             // Names are compared byte for byte. autoconfigRRsets adds a missing dot to its zone
             // while templateRRsets uses its zone as given, so both need the same dotted spelling
             // to match.
             return a.changetype == "REPLACE" && a.name == s.name;
           });
  });
}

// --- hidden primary lists ----------------------------------------------------

bool isDNSLabel(std::string_view label) { return text::IsHostLabel(label); }

bool isDNSHostname(std::string_view name) {
  const std::string n = text::to_lower_ascii(text::trim_space(name));
  const std::string h = withoutDot(n);
  // The trailing dot is gone before the search, so "localhost." is refused just like "localhost".
  return h.find('.') != std::string_view::npos && text::IsHostName(h);
}

namespace {

// The trimmed non-empty items that pass good, or the first item's error.
template <class Good>
Result<std::vector<std::string>> cleanList(const std::vector<std::string>& items, Good good,
                                           std::string_view what) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const std::string_view t = text::trim_space(item);
    if (t.empty()) continue;
    if (!good(t)) return fail(text::quote(t) + " is not a valid " + std::string(what));
    // Items keep their spelling apart from the trimming: isDNSHostname lower-cases a copy of its
    // own, so "NS1.Example.com" comes back with its capitals.
    out.emplace_back(t);
  }
  return out;
}

// The host of "host:port" or "[v6]:port"; the whole text otherwise.
std::string_view hostOf(std::string_view item) {
  // In "[2001:db8::1]:53" the bracket closes at index 12, so the 11 bytes from index 1 are the
  // host. Brackets without a port behind them are returned as part of the text.
  if (item.starts_with('[')) {
    const size_t close = item.find(']');
    if (close != std::string_view::npos && close + 1 < item.size() && item[close + 1] == ':')
      return item.substr(1, close - 1);
    return item;
  }
  const size_t colon = item.find(':');
  if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos)
    return item.substr(0, colon);
  return item;
}

}  // namespace

Result<std::vector<std::string>> cleanIPOrCIDRList(const std::vector<std::string>& items) {
  return cleanList(
      items,
      [](std::string_view t) {
        return middleware::ParseCIDR(t).has_value() || middleware::ParseIP(t).has_value();
      },
      "IP or CIDR");
}

Result<std::vector<std::string>> cleanIPList(const std::vector<std::string>& items) {
  // The host part alone is tested, but the cleaned list keeps the item with its port.
  return cleanList(
      items, [](std::string_view t) { return middleware::ParseIP(hostOf(t)).has_value(); }, "IP");
}

Result<std::vector<std::string>> cleanHostList(const std::vector<std::string>& items) {
  return cleanList(items, isDNSHostname, "hostname");
}

}  // namespace zorvik::handlers
