#include "middleware/demo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "http/client_ip.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "worker/lifecycle.h"

namespace zorvik::middleware {

BOOST_DESCRIBE_STRUCT(DemoNameCount, (), (name, count))
BOOST_DESCRIBE_STRUCT(DemoPathCount, (), (path, count))
BOOST_DESCRIBE_STRUCT(DemoAnalyticsSummary, (),
                      (distinct_total, distinct_today, distinct_7d, distinct_30d, returning,
                       sessions, distinct_ips, top_areas, top_paths, top_ips, updated))

namespace {

// --- demo guard ----------------------------------------------------------------

// Any match refuses; the order only decides which fragment is named.
constexpr std::array<std::string_view, 11> kBlockedFragments = {
    "/settings/servers", "/settings/panel",  "/settings/oidc", "/settings/log-forwarding",
    "/mysql-remote",     "/import",          "/wp-import",     "/migrate",
    "/db-import",        "/uptime/monitors", "/backup",
};

// --- hashing ---------------------------------------------------------------------

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view a, std::string_view b = {}, std::string_view c = {},
              std::string_view d = {}) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  // SHA-256 of memory cannot fail short of the allocator; a zero digest
  // then still gives a stable id.
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    for (std::string_view part : {a, b, c, d})
      if (!part.empty()) EVP_DigestUpdate(ctx, part.data(), part.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

std::string hex_prefix(const Digest& d, std::size_t bytes) {
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xf]);
  }
  return out;
}

bool is_lower_hex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// Session keys are 16 hex digits, kept as their 64 bits. Anything else (a
// hand-edited snapshot) is folded into 64 bits so that it still counts once.
uint64_t session_bits(std::string_view key) {
  if (is_lower_hex(key, 16)) {
    uint64_t v = 0;
    for (char ch : key) v = (v << 4) | static_cast<uint64_t>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
    return v;
  }
  Digest d = sha256(key);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

std::string session_text(uint64_t v) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xf];
  return out;
}

// Constant time whatever the lengths: both sides are hashed first.
bool token_equal(std::string_view given, std::string_view want) {
  Digest a = sha256(given), b = sha256(want);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- areas -----------------------------------------------------------------------

constexpr std::array<std::string_view, 11> kUnrecorded = {
    "dashboard",   "kpis",           "services", "changelog", "whats-new", "notifications",
    "permissions", "demo-analytics", "health",   "ping",      "metrics",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kAreaLabels = {{
    {"auth", "Login"},
    {"sites", "Websites"},
    {"domains", "Domains"},
    {"dns", "DNS"},
    {"email", "E-Mail"},
    {"mail", "E-Mail"},
    {"databases", "Datenbanken"},
    {"ftp", "FTP"},
    {"backup", "Backups"},
    {"backups", "Backups"},
    {"wordpress", "WordPress"},
    {"joomla", "Joomla"},
    {"ssl", "SSL"},
    {"customers", "Kunden"},
    {"subscriptions", "Abos"},
    {"packages", "Pakete"},
    {"resellers", "Reseller"},
    {"security", "Sicherheit"},
    {"cron", "Cronjobs"},
    {"my", "Kundenbereich"},
    {"import", "Import"},
    {"firewall", "Firewall"},
    {"filemanager", "Dateimanager"},
    {"files", "Dateimanager"},
}};

bool is_word_byte(unsigned char ch) {
  // Bytes of non-ASCII characters count as letters.
  return ch >= 0x80 || std::isalnum(ch) || ch == '_';
}

// --- days --------------------------------------------------------------------------

// A calendar date in the process's local zone as yyyymmdd.
int32_t local_day(Time t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds());
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return 0;
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::string day_text(int32_t day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
  return buf;
}

std::optional<int32_t> parse_day(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int32_t v = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  int32_t month = v / 100 % 100, dom = v % 100;
  if (month < 1 || month > 12 || dom < 1 || dom > 31) return std::nullopt;
  return v;
}

std::string utc_seconds(Time t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Sorted small sets: a few dozen entries at most per visitor.
template <class T>
void bounded_insert(std::vector<T>& set, const T& v, std::size_t cap) {
  auto it = std::lower_bound(set.begin(), set.end(), v);
  if (it != set.end() && *it == v) return;
  if (set.size() >= cap) return;
  set.insert(it, v);
}

// --- snapshot file form ---------------------------------------------------------

struct VisitorDTO {
  Time first;
  Time last;
  std::vector<std::string> sessions;
  std::vector<std::string> days;
  std::vector<std::string> ips;
  std::string last_ip;
  std::vector<std::string> path;
};
BOOST_DESCRIBE_STRUCT(VisitorDTO, (), (first, last, sessions, days, ips, last_ip, path))

struct StoreDTO {
  std::map<std::string, VisitorDTO> visitors;
  std::optional<std::map<std::string, int64_t>> routes;
  std::optional<std::map<std::string, int64_t>> ips;
  std::vector<std::string> order;
};
BOOST_DESCRIBE_STRUCT(StoreDTO, (), (visitors, routes, ips, order))

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Status make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0) {
      int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (err == EEXIST) err = ENOTDIR;
      return fail("mkdir " + part + ": " + errno_text(err));
    }
  }
  return {};
}

Status write_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + errno_text(errno));
  // An older file keeps its mode under O_CREAT; the snapshot holds addresses.
  ::fchmod(fd, 0600);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write " + path + ": " + errno_text(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + path + ": " + errno_text(errno));
  return {};
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// --- free functions ----------------------------------------------------------------

std::string_view DemoBlockedFragment(std::string_view path) {
  for (std::string_view f : kBlockedFragments)
    if (path.find(f) != std::string_view::npos) return f;
  return {};
}

http::HandlerFunc DemoGuard(bool demo_mode) {
  if (!demo_mode) return [](http::Context& c) { c.next(); };
  return [](http::Context& c) {
    if (c.method() == "GET" || c.method() == "HEAD" || DemoBlockedFragment(c.path()).empty()) {
      c.next();
      return;
    }
    c.fail(403, "demo_mode", "In der Demo ist diese Aktion deaktiviert.");
    c.abort();
  };
}

std::string NormalizeDemoArea(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/";
  if (!path.starts_with(kPrefix)) return {};
  std::string_view rest = path.substr(kPrefix.size());
  std::string seg = text::to_lower_ascii(rest.substr(0, rest.find('/')));
  if (seg.empty()) return {};
  if (std::find(kUnrecorded.begin(), kUnrecorded.end(), seg) != kUnrecorded.end()) return {};
  for (const auto& [s, label] : kAreaLabels)
    if (s == seg) return std::string(label);
  unsigned char prev = ' ';
  for (char& ch : seg) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (!is_word_byte(prev) && u >= 'a' && u <= 'z') ch = static_cast<char>(u - 'a' + 'A');
    prev = u;
  }
  return seg;
}

bool IsInternalIP(std::string_view address) {
  std::optional<std::string> ip = http::canonical_ip(text::trim_space(address));
  if (!ip) return false;
  unsigned char b[16];
  if (ip->find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, ip->c_str(), b) != 1) return false;
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  if (::inet_pton(AF_INET6, ip->c_str(), b) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kLoopback, 16) == 0 || (b[0] & 0xfe) == 0xfc ||
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::string DemoVisitorSeed(const http::Context& c) {
  return hex_prefix(sha256("zvdemo-vid:", c.client_ip(), "|", c.header("User-Agent")), 12);
}

std::string DemoSessionKey(const http::Context& c) {
  std::string_view auth = c.header("Authorization");
  Digest d = auth.empty() ? sha256("zvdemo:", c.client_ip(), "|", c.header("User-Agent"))
                          : sha256("zvdemo:", auth);
  return hex_prefix(d, 8);
}

std::string DemoVisitorCookie(const http::Context& c) {
  // Only the form the panel issues is taken: any other value would let a
  // client choose what the store keeps.
  for (std::string_view line : c.headers().values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != kDemoCookie) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // The first cookie of that name decides, as browsers send the most
      // specific one first.
      return is_lower_hex(value, 24) ? std::string(value) : std::string();
    }
  }
  return {};
}

std::string EncodeDemoAnalyticsSummary(const DemoAnalyticsSummary& s) { return json::encode(s); }

// --- store -------------------------------------------------------------------------

struct DemoAnalyticsStore::State {
  struct Visitor {
    Time first;
    Time last;
    std::vector<uint64_t> sessions;  // sorted
    std::vector<int32_t> days;       // sorted, yyyymmdd
    std::vector<std::string> ips;    // sorted
    std::string last_ip;
    std::vector<uint16_t> path;  // indexes into areas
  };
  struct Area {
    std::string name;
    int64_t count = 0;
    bool counted = false;  // has an entry among the area counts
  };
  struct Areas {
    std::vector<Area> list;
    std::unordered_map<std::string, uint16_t> index;

    std::optional<uint16_t> intern(std::string_view name, const DemoAnalyticsLimits& lim) {
      if (name.empty() || name.size() > lim.max_area_length) return std::nullopt;
      std::string key(name);
      if (auto it = index.find(key); it != index.end()) return it->second;
      if (list.size() >= std::min<std::size_t>(lim.max_areas, 0xffff)) return std::nullopt;
      auto i = static_cast<uint16_t>(list.size());
      list.push_back(Area{key, 0, false});
      index.emplace(std::move(key), i);
      return i;
    }
  };

  Clock clock;
  DemoAnalyticsLimits limits;

  mutable std::mutex mu;
  std::unordered_map<std::string, Visitor> visitors;
  std::deque<std::string> order;  // oldest first
  Areas areas;
  std::unordered_map<std::string, int64_t> ips;

  // Two saves at once would share the temporary file.
  mutable std::mutex save_mu;

  Time now() const { return clock ? clock() : Time::now(); }

  void add_visitor(std::string id, Visitor v) {
    auto [it, inserted] = visitors.try_emplace(id, std::move(v));
    if (!inserted) return;
    order.push_back(std::move(id));
    while (order.size() > limits.max_visitors) {
      visitors.erase(order.front());
      order.pop_front();
    }
  }
};

DemoAnalyticsStore::DemoAnalyticsStore() : DemoAnalyticsStore(Options{}) {}

DemoAnalyticsStore::DemoAnalyticsStore(Options options) : st_(std::make_unique<State>()) {
  st_->clock = std::move(options.clock);
  st_->limits = options.limits;
  st_->limits.max_visitors = std::max<std::size_t>(st_->limits.max_visitors, 1);
}

DemoAnalyticsStore::~DemoAnalyticsStore() = default;

void DemoAnalyticsStore::record(std::string_view visitor_id, std::string_view session_key,
                                std::string_view area, std::string_view address) {
  if (visitor_id.empty()) return;
  State& s = *st_;
  const uint64_t session = session_bits(session_key);
  std::lock_guard lock(s.mu);
  std::optional<uint16_t> area_ix = s.areas.intern(area, s.limits);
  if (!area_ix) return;
  const Time now = s.now();
  const int32_t today = local_day(now);

  std::string id(visitor_id);
  auto it = s.visitors.find(id);
  if (it == s.visitors.end()) {
    State::Visitor fresh;
    fresh.first = now;
    s.add_visitor(id, std::move(fresh));
    // The newest visitor is never the one evicted.
    it = s.visitors.find(id);
  }
  State::Visitor& v = it->second;
  v.last = now;
  bounded_insert(v.sessions, session, s.limits.max_sessions_per_visitor);
  bounded_insert(v.days, today, s.limits.max_days_per_visitor);

  if (!address.empty()) {
    std::string ip(address);
    bounded_insert(v.ips, ip, s.limits.max_ips_per_visitor);
    v.last_ip = ip;
    if (auto c = s.ips.find(ip); c != s.ips.end())
      ++c->second;
    else if (s.ips.size() < s.limits.max_addresses)
      s.ips.emplace(std::move(ip), 1);
  }

  if ((v.path.empty() || v.path.back() != *area_ix) && v.path.size() < s.limits.max_path)
    v.path.push_back(*area_ix);

  State::Area& a = s.areas.list[*area_ix];
  ++a.count;
  a.counted = true;
}

namespace {

template <class T>
void sort_and_cut(std::vector<T>& v, std::size_t n) {
  auto key = [](const T& e) -> const std::string& {
    if constexpr (requires { e.path; })
      return e.path;
    else
      return e.name;
  };
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    return a.count != b.count ? a.count > b.count : key(a) < key(b);
  });
  if (v.size() > n) v.resize(n);
}

}  // namespace

DemoAnalyticsSummary DemoAnalyticsStore::summary() const {
  using std::chrono::hours;
  const State& s = *st_;
  DemoAnalyticsSummary out;
  std::unordered_map<std::string, int64_t> journeys;
  {
    std::lock_guard lock(s.mu);
    const Time now = s.now();
    for (const auto& [id, v] : s.visitors) {
      ++out.distinct_total;
      out.sessions += static_cast<int64_t>(v.sessions.size());
      if (v.days.size() > 1) ++out.returning;
      const auto age = now - v.last;
      if (age < hours(24)) ++out.distinct_today;
      if (age < hours(7 * 24)) ++out.distinct_7d;
      if (age < hours(30 * 24)) ++out.distinct_30d;
      if (v.path.size() >= 2) {
        std::string j;
        const std::size_t n = std::min<std::size_t>(v.path.size(), 5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) j += " \u2192 ";
          j += s.areas.list[v.path[i]].name;
        }
        ++journeys[j];
      }
    }
    out.distinct_ips = static_cast<int64_t>(s.ips.size());
    for (const auto& a : s.areas.list)
      if (a.counted) out.top_areas.push_back({a.name, a.count});
    out.top_ips.reserve(s.ips.size());
    for (const auto& [ip, n] : s.ips) out.top_ips.push_back({ip, n});
    out.updated = utc_seconds(now);
  }
  for (auto& [j, n] : journeys) out.top_paths.push_back({j, n});
  sort_and_cut(out.top_areas, 12);
  sort_and_cut(out.top_paths, 10);
  sort_and_cut(out.top_ips, 50);
  return out;
}

Status DemoAnalyticsStore::save(const std::string& path) const {
  const State& s = *st_;
  StoreDTO dto;
  {
    std::lock_guard lock(s.mu);
    for (const auto& [id, v] : s.visitors) {
      VisitorDTO d;
      d.first = v.first;
      d.last = v.last;
      for (uint64_t k : v.sessions) d.sessions.push_back(session_text(k));
      for (int32_t day : v.days) d.days.push_back(day_text(day));
      d.ips = v.ips;
      d.last_ip = v.last_ip;
      for (uint16_t i : v.path) d.path.push_back(s.areas.list[i].name);
      dto.visitors.emplace(id, std::move(d));
    }
    dto.routes.emplace();
    for (const auto& a : s.areas.list)
      if (a.counted) dto.routes->emplace(a.name, a.count);
    dto.ips.emplace(s.ips.begin(), s.ips.end());
    dto.order.assign(s.order.begin(), s.order.end());
  }
  const std::string body = json::encode(dto);

  std::lock_guard save_lock(s.save_mu);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    if (auto st = make_dirs(path.substr(0, slash)); !st) return st;
  }
  const std::string tmp = path + ".tmp";
  if (auto st = write_file(tmp, body); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + " " + path + ": " + errno_text(err));
  }
  return {};
}

void DemoAnalyticsStore::load(const std::string& path) {
  std::optional<std::string> content = read_file(path);
  if (!content) return;
  auto parsed = json::bind<StoreDTO>(*content);
  if (!parsed) {
    log::warn("demo analytics: ignoring unreadable snapshot",
              {{"error", parsed.error()}, {"path", path}});
    return;
  }
  StoreDTO& dto = *parsed;
  State& s = *st_;
  const DemoAnalyticsLimits& lim = s.limits;

  std::lock_guard lock(s.mu);
  // Rebuilt from scratch so that labels no longer used do not linger.
  State::Areas areas;
  if (dto.routes) {
    for (const auto& [name, n] : *dto.routes) {
      if (auto i = areas.intern(name, lim)) {
        areas.list[*i].count = n;
        areas.list[*i].counted = true;
      }
    }
  } else {
    for (const auto& a : s.areas.list) {
      if (!a.counted) continue;
      if (auto i = areas.intern(a.name, lim)) {
        areas.list[*i].count = a.count;
        areas.list[*i].counted = true;
      }
    }
  }
  if (dto.ips) {
    s.ips.clear();
    for (auto& [ip, n] : *dto.ips) {
      if (s.ips.size() >= lim.max_addresses) break;
      s.ips.emplace(ip, n);
    }
  }

  // The order decides eviction, so every kept visitor must be in it exactly
  // once: ids listed twice or without an entry are dropped, entries missing
  // from the list join it by their first request.
  std::vector<std::string> ids;
  std::unordered_map<std::string, bool> placed;
  for (auto& id : dto.order) {
    auto v = dto.visitors.find(id);
    if (v == dto.visitors.end() || !placed.emplace(id, true).second) continue;
    ids.push_back(id);
  }
  std::vector<std::pair<Time, std::string>> rest;
  for (const auto& [id, v] : dto.visitors)
    if (!placed.contains(id)) rest.emplace_back(v.first, id);
  std::sort(rest.begin(), rest.end());
  for (auto& [t, id] : rest) ids.push_back(std::move(id));

  s.visitors.clear();
  s.order.clear();
  const std::size_t skip = ids.size() > lim.max_visitors ? ids.size() - lim.max_visitors : 0;
  for (std::size_t k = skip; k < ids.size(); ++k) {
    const VisitorDTO& d = dto.visitors.at(ids[k]);
    State::Visitor v;
    v.first = d.first;
    v.last = d.last;
    for (const auto& key : d.sessions)
      bounded_insert(v.sessions, session_bits(key), lim.max_sessions_per_visitor);
    for (const auto& day : d.days)
      if (auto n = parse_day(day)) bounded_insert(v.days, *n, lim.max_days_per_visitor);
    for (const auto& ip : d.ips)
      if (!ip.empty()) bounded_insert(v.ips, ip, lim.max_ips_per_visitor);
    v.last_ip = d.last_ip;
    for (const auto& label : d.path) {
      if (v.path.size() >= lim.max_path) break;
      if (auto i = areas.intern(label, lim)) v.path.push_back(*i);
    }
    s.visitors.emplace(ids[k], std::move(v));
    s.order.push_back(ids[k]);
  }
  s.areas = std::move(areas);
}

std::size_t DemoAnalyticsStore::visitor_count() const {
  std::lock_guard lock(st_->mu);
  return st_->visitors.size();
}

bool DemoAnalyticsStore::has_visitor(std::string_view visitor_id) const {
  std::lock_guard lock(st_->mu);
  return st_->visitors.contains(std::string(visitor_id));
}

std::vector<std::string> DemoAnalyticsStore::visitor_path(std::string_view visitor_id) const {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out;
  auto it = st_->visitors.find(std::string(visitor_id));
  if (it == st_->visitors.end()) return out;
  for (uint16_t i : it->second.path) out.push_back(st_->areas.list[i].name);
  return out;
}

// --- snapshot task ------------------------------------------------------------------

std::unique_ptr<worker::Component> DemoSnapshotTask(std::shared_ptr<const DemoAnalyticsStore> store,
                                                    std::string path,
                                                    std::chrono::milliseconds interval) {
  return std::make_unique<worker::Routine>(
      "demo analytics snapshot", worker::Schedule::every(interval, interval),
      [store = std::move(store), path = std::move(path)](const CallContext&) {
        if (Status st = store->save(path); !st)
          log::warn("demo analytics: snapshot save failed", {{"error", st.error()}, {"path", path}});
      });
}

std::shared_ptr<DemoAnalyticsStore> StartDemoAnalytics(worker::Lifecycle& life, bool demo_mode,
                                                       std::string snapshot) {
  auto store = std::make_shared<DemoAnalyticsStore>();
  if (!demo_mode) return store;
  store->load(snapshot);
  life.start(DemoSnapshotTask(store, std::move(snapshot)));
  return store;
}

// --- middleware and route ---------------------------------------------------------

http::HandlerFunc DemoAnalyticsRecorder(std::shared_ptr<DemoAnalyticsStore> store) {
  return [store = std::move(store)](http::Context& c) {
    std::string visitor = DemoVisitorCookie(c);
    if (visitor.empty()) {
      visitor = DemoVisitorSeed(c);
      c.add_header("Set-Cookie", std::string(kDemoCookie) + "=" + visitor +
                                     "; Path=/; Max-Age=31536000; HttpOnly; Secure; SameSite=Lax");
    }
    c.next();
    // Recorded after the answer, whatever it was; the answer never depends
    // on it.
    const std::string& ip = c.client_ip();
    std::string area = NormalizeDemoArea(c.path());
    if (area.empty() || IsInternalIP(ip)) return;
    try {
      store->record(visitor, DemoSessionKey(c), area, ip);
    } catch (const std::exception& e) {
      log::warn("demo analytics: record failed", {{"error", e.what()}});
    }
  };
}

http::HandlerFunc DemoAnalytics(bool demo_mode, std::shared_ptr<DemoAnalyticsStore> store) {
  if (!demo_mode) return [](http::Context& c) { c.next(); };
  return DemoAnalyticsRecorder(std::move(store));
}

http::HandlerFunc DemoAnalyticsReport(bool demo_mode, std::string stats_token,
                                      std::shared_ptr<const DemoAnalyticsStore> store) {
  return [demo_mode, token = std::move(stats_token), store = std::move(store)](http::Context& c) {
    if (!demo_mode) {
      c.fail(404, "not_found", "not found");
      c.abort();
      return;
    }
    // An unset token must not open the report.
    if (token.empty() || !token_equal(c.header("X-Demo-Stats-Token"), token)) {
      c.fail(401, "unauthorized", "invalid token");
      c.abort();
      return;
    }
    c.ok(store->summary());
  };
}

}  // namespace zorvik::middleware
