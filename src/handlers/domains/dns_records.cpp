#include "handlers/domains/dns_records.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "base/text.h"
#include "handlers/common/tables.h"
#include "services/settings.h"

namespace zorvik::handlers {

namespace {

std::string withDot(std::string_view s) {
  std::string out(s);
  if (!out.ends_with('.')) out.push_back('.');
  return out;
}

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
  std::string_view digits = key.substr(7, key.size() - 7 - 9);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

std::string canonicalZoneName(std::string_view name) {
  return withDot(lowerUnicode(text::trim_space(name)));
}

dnsConfig dnsConfigFromRows(const models::PanelSettingValues& rows) {
  dnsConfig cfg;
  const std::pair<std::string_view, int64_t*> numbers[] = {
      {"dns_soa_expire", &cfg.Expire},   {"dns_default_ttl", &cfg.TTL},
      {"dns_soa_minimum", &cfg.Minimum}, {"dns_soa_refresh", &cfg.Refresh},
      {"dns_soa_retry", &cfg.Retry},
  };
  std::vector<std::pair<std::string_view, std::string_view>> servers;  // key, value
  for (const auto& [key, value] : rows) {
    auto num = std::ranges::find(numbers, std::string_view(key),
                                 &std::pair<std::string_view, int64_t*>::first);
    if (num != std::end(numbers)) {
      if (auto v = text::parse_int(value)) *num->second = *v;
    } else if (Matches(Pattern::DNSNameServerKey, key) && !value.empty()) {
      servers.emplace_back(key, value);
    }
  }
  std::ranges::stable_sort(servers, [](const auto& a, const auto& b) {
    const std::string_view x = keyNumber(a.first), y = keyNumber(b.first);
    return std::tuple(x.size(), x) < std::tuple(y.size(), y);
  });
  for (const auto& s : servers) cfg.Nameservers.push_back(withDot(s.second));
  return cfg;
}

dnsConfig loadDNSConfig(services::Settings& settings) {
  auto rows = settings.read_like("dns_%");
  return dnsConfigFromRows(rows ? *rows : models::PanelSettingValues{});
}

std::vector<std::string> zoneNSFor(const models::DNSZone* zone,
                                   const std::vector<std::string>& defaults) {
  if (zone && !text::trim_space(zone->custom_ns).empty()) {
    std::vector<std::string> own;
    std::string_view rest = zone->custom_ns;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view piece = text::trim_space(rest.substr(0, comma));
      if (!piece.empty()) own.push_back(withDot(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!own.empty()) return own;
  }
  return defaults;
}

std::string soaSerial(Time now) {
  const std::time_t t = static_cast<std::time_t>(now.unix_seconds());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d00", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return buf;
}

std::vector<agent::DNSRRset> buildSOANSRRsets(std::string_view zone_name,
                                              const models::DNSZone* zone,
                                              const dnsConfig& cfg, Time now) {
  const std::vector<std::string> ns = zoneNSFor(zone, cfg.Nameservers);
  if (ns.empty()) return {};
  std::string primary = ns.front();
  std::string hostmaster = "hostmaster." + std::string(zone_name);
  if (zone) {
    if (auto p = text::trim_space(zone->soa_primary); !p.empty()) primary = withDot(p);
    if (auto h = text::trim_space(zone->soa_hostmaster); !h.empty()) hostmaster = withDot(h);
  }
  const std::string soa = primary + " " + hostmaster + " " + soaSerial(now) + " " +
                          std::to_string(cfg.Refresh) + " " + std::to_string(cfg.Retry) + " " +
                          std::to_string(cfg.Expire) + " " + std::to_string(cfg.Minimum);
  std::vector<agent::DNSRecord> ns_records;
  for (const auto& n : ns) ns_records.push_back({.content = n});
  return {
      {.name = std::string(zone_name), .type = "SOA", .ttl = cfg.TTL, .changetype = "REPLACE",
       .records = std::vector<agent::DNSRecord>{{.content = soa}}},
      {.name = std::string(zone_name), .type = "NS", .ttl = cfg.TTL, .changetype = "REPLACE",
       .records = std::move(ns_records)},
  };
}

std::string quoteTXTContent(std::string_view content) {
  if (content.empty()) return "\"\"";
  if (content.front() == '"') return std::string(content);
  std::string out;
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

bool isTXTLike(std::string_view type) {
  return text::iequals_ascii(type, "TXT") || text::iequals_ascii(type, "SPF");
}

}  // namespace zorvik::handlers
