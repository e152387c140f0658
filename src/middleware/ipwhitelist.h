#pragma once
// The administrator IP allow-list.
//
// Two panel settings drive it: panel_ip_whitelist_enabled ("true" exactly
// switches it on) and panel_ip_whitelist, free text of addresses and CIDR
// networks separated by commas or line breaks. Both are read through a
// cache that is refreshed at most once a minute (every 10 seconds after a
// failed read, which keeps the last good values in force), so the guard
// costs no query per request.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_wait.h"
#include "http/handler.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::middleware {

// --- addresses and networks ---------------------------------------------------

// An IP address in 16-byte form; IPv4 is held as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so both spellings of one IPv4 address compare equal.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};

  bool is_v4() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// Dotted IPv4 or IPv6 text without zone or brackets; nullopt otherwise.
std::optional<IPAddr> ParseIP(std::string_view text);

// A network in CIDR notation. The prefix counts bits of the 16-byte form,
// so "192.0.2.0/24" is held as prefix 120.
struct IPNet {
  IPAddr base;     // host bits cleared
  int prefix = 0;  // 0..128

  // IPv4 networks hold only IPv4 addresses and IPv6 networks only IPv6
  // ones: "::/0" does not let every IPv4 client in.
  bool contains(const IPAddr& ip) const;
};

// "address/bits" with 0..32 bits for IPv4 and 0..128 for IPv6 (digits
// only); host bits may be set and are ignored. nullopt otherwise.
std::optional<IPNet> ParseCIDR(std::string_view text);

// Whether client_ip is admitted by the list text: entries are separated by
// ",", "\n" or "\r" and trimmed; an entry with "/" is a network, any other
// an address, compared as addresses when both parse and as text otherwise.
// "127.0.0.1" and "::1" are always admitted.
bool IPWhitelistAllows(std::string_view list, std::string_view client_ip);

// --- settings ---------------------------------------------------------------

struct IPWhitelistSettings {
  bool enabled = false;
  std::string list;
  friend bool operator==(const IPWhitelistSettings&, const IPWhitelistSettings&) = default;
};

using SteadyClockFn = std::function<std::chrono::steady_clock::time_point()>;

// The two settings with their expiry. Readers share the lock; a refresh
// holds it exclusively while it queries, so concurrent requests wait for
// that one query instead of issuing their own.
class IPWhitelistCache {
 public:
  static constexpr std::chrono::seconds kTTL{60};
  static constexpr std::chrono::seconds kErrorTTL{10};

  // clock defaults to steady_clock::now; tests move it by hand.
  explicit IPWhitelistCache(SteadyClockFn clock = {});
  IPWhitelistCache(const IPWhitelistCache&) = delete;
  IPWhitelistCache& operator=(const IPWhitelistCache&) = delete;

  // The cached values, read through settings when they have expired. A failed read
  // keeps the values of the last successful one (switched off before any).
  // No settings service counts as a failed read.
  IPWhitelistSettings Load(services::Settings* settings);
  // The next Load reads afresh.
  void Expire();

 private:
  std::chrono::steady_clock::time_point now() const;

  const SteadyClockFn clock_;
  iowait::Mutex mu_;  // held across the settings read
  IPWhitelistSettings current_;
  std::chrono::steady_clock::time_point expires_{};  // expired at start
  IPWhitelistSettings last_good_;
  bool have_good_ = false;
};

// Refuses with 403 {"data":null,"error":"IP-Zugriff verweigert",...} every
// client that the enabled list does not admit.
http::HandlerFunc IPWhitelist(std::shared_ptr<services::Settings> settings,
                              std::shared_ptr<IPWhitelistCache> cache);

}  // namespace zorvik::middleware
