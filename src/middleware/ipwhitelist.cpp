/*
 * Admits or refuses clients by comparing their address with a free-text list from the panel
 * settings. IPWhitelist loads the settings through IPWhitelistCache on each request and, when the
 * list is on, hands text and address to IPWhitelistAllows, which parses the entries afresh with
 * ParseIP and ParseCIDR. Addresses are held as 16 bytes, so the same masking and comparing serves
 * both families. Writes to the settings reach the cache through a watch callback that expires it,
 * and the next Load then reads again.
 */
#include "middleware/ipwhitelist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/io_wait.h"
#include "base/text.h"
#include "services/settings/settings.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::middleware {
namespace {

constexpr std::string_view kEnabledKey = "panel_ip_whitelist_enabled";
constexpr std::string_view kListKey = "panel_ip_whitelist";
constexpr std::string_view kSettingKeys[] = {kEnabledKey, kListKey};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// inet_pton wants a terminated string; longer text is no address anyway.
bool to_cstr(std::string_view s, char (&buf)[INET6_ADDRSTRLEN + 1]) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return false;
  if (s.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return true;
}

// The address and whether it was written in dotted IPv4 form.
std::optional<std::pair<IPAddr, bool>> parse(std::string_view s) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (!to_cstr(s, buf)) return std::nullopt;
  IPAddr ip;
  uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) {
    std::memcpy(ip.bytes.data(), kMappedPrefix, 12);
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return std::pair{ip, true};
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return std::pair{ip, false};
  return std::nullopt;
}

// Digits only, at most 128.
std::optional<int> parse_bits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
    // Checked after each digit, so n cannot overflow however long the text is.
    if (n > 128) return std::nullopt;
  }
  return n;
}

bool is_separator(char ch) { return ch == ',' || ch == '\n' || ch == '\r'; }

}  // namespace

bool IPAddr::is_v4() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

std::optional<IPAddr> ParseIP(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::nullopt;
  return p->first;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse(text.substr(0, slash));
  auto bits = parse_bits(text.substr(slash + 1));
  if (!addr || !bits) return std::nullopt;
  const bool dotted = addr->second;
  if (dotted && *bits > 32) return std::nullopt;
  IPNet net;
  net.prefix = dotted ? 96 + *bits : *bits;
  net.base = addr->first;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(net.prefix - i * 8, 0, 8);
    net.base.bytes[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return net;
}

bool IPNet::contains(const IPAddr& ip) const {
  if (base.is_v4() != ip.is_v4()) return false;
  const int full = prefix / 8;
  if (std::memcmp(base.bytes.data(), ip.bytes.data(), full) != 0) return false;
  const int rest = prefix % 8;
  // Must return before the byte access below: a prefix of 128 gives full = 16, one past the last
  // byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return (ip.bytes[full] & mask) == base.bytes[full];
}

bool IPWhitelistAllows(std::string_view list, std::string_view client_ip) {
  // The panel host itself is never locked out.
  if (client_ip == "127.0.0.1" || client_ip == "::1") return true;
  const auto client = ParseIP(client_ip);
  size_t pos = 0;
  // At pos == size the round sees an empty entry and moves pos past the end, which stops the loop.
  while (pos <= list.size()) {
    size_t end = pos;
    while (end < list.size() && !is_separator(list[end])) ++end;
    const std::string_view entry = text::trim_space(list.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (!client) continue;
      if (auto net = ParseCIDR(entry); net && net->contains(*client)) return true;
      // An entry with a slash never falls through to the address or text comparison, even when it
      // does not parse.
      continue;
    }
    auto ip = ParseIP(entry);
    if (ip && client) {
      if (*ip == *client) return true;
    } else if (entry == client_ip) {
      return true;
    }
  }
  return false;
}

IPWhitelistCache::IPWhitelistCache(SteadyClockFn clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point IPWhitelistCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

IPWhitelistSettings IPWhitelistCache::Load(services::Settings* settings) {
  {
    std::shared_lock lock(mu_);
    if (now() < expires_) return current_;
  }
  // Held across the read: one query at a time.
  std::unique_lock lock(mu_);
  // Another request may have refreshed the values while this one waited for the lock.
  if (now() < expires_) return current_;

  auto values = settings ? settings->read(kSettingKeys)
                         : Result<services::Settings::Values>(fail("no settings service"));
  if (!values) {
    log::error("failed to load IP whitelist settings", {{"error", values.error()}});
    current_ = have_good_ ? last_good_ : IPWhitelistSettings{};
    expires_ = now() + kErrorTTL;
    return current_;
  }
  // Starts from the defaults, so a setting without a row counts as off or as an empty list rather
  // than keeping its old value.
  IPWhitelistSettings s;
  for (const auto& [key, value] : *values) {
    if (key == kEnabledKey)
      s.enabled = value == "true";
    else if (key == kListKey)
      s.list = value;
  }
  current_ = s;
  last_good_ = s;
  have_good_ = true;
  expires_ = now() + kTTL;
  return current_;
}

void IPWhitelistCache::Expire() {
  // Waits for a read in progress, so the expiry which that read sets is cleared too and values
  // from before the write do not stay for a full minute.
  std::unique_lock lock(mu_);
  expires_ = {};
}

http::HandlerFunc IPWhitelist(std::shared_ptr<services::Settings> settings,
                              std::shared_ptr<IPWhitelistCache> cache) {
  // A write through the settings service counts with the next request.
  if (settings)
    settings->watch([cache](std::string_view key) {
      if (key == kEnabledKey || key == kListKey) cache->Expire();
    });
  return [settings = std::move(settings), cache = std::move(cache)](http::Context& c) {
    const IPWhitelistSettings s = cache->Load(settings.get());
    if (!s.enabled) return;
    const std::string& ip = c.client_ip();
    if (IPWhitelistAllows(s.list, ip)) return;
    log::warn("IP whitelist: access denied", {{"ip", ip}});
    c.fail(403, "IP-Zugriff verweigert", "Your IP address is not on the whitelist");
    c.abort();
  };
}

}  // namespace zorvik::middleware
