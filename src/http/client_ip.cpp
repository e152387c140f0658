/*
 * Turns address text into bytes, decides on the bytes and formats them back, so different
 * spellings of one address compare and print alike. The peer is parsed first, and the forwarding
 * headers are looked at only if it is loopback. Nothing is kept between calls.
 */
#include "http/client_ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/text.h"

namespace zorvik::http {
namespace {

struct Ip {
  bool v4 = false;
  unsigned char b[16] = {};  // v4 uses the first four bytes
};

std::optional<Ip> parse(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, which a string_view does not promise; the length check
  // above leaves room for the terminator.
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  Ip ip;
  if (inet_pton(AF_INET, buf, ip.b) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.b) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b, kMapped, 12) == 0) {
    std::memmove(ip.b, ip.b + 12, 4);
    std::memset(ip.b + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string to_string(const Ip& ip) {
  if (ip.v4) {
    // inet_ntop formats through sprintf, which cost more than the request's
    // routing.
    char buf[16];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      if (i) *p++ = '.';
      p = std::to_chars(p, buf + sizeof buf, unsigned(ip.b[i])).ptr;
    }
    return std::string(buf, p);
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b, buf, sizeof buf);
  return buf;
}

bool loopback(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, kOne, 16) == 0;
}

// The client named by a forwarding header, or nullopt when it is unusable.
std::optional<std::string> from_header(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::string_view rest = header;
  for (;;) {
    auto comma = rest.rfind(',');
    std::string_view entry =
        text::trim_space(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    auto ip = parse(entry);
    if (!ip) return std::nullopt;
    if (comma == std::string_view::npos || !loopback(*ip)) return to_string(*ip);
    rest = rest.substr(0, comma);
  }
}

}  // namespace

std::optional<std::string> canonical_ip(std::string_view s) {
  auto ip = parse(s);
  if (!ip) return std::nullopt;
  return to_string(*ip);
}

bool is_loopback_ip(std::string_view s) {
  auto ip = parse(s);
  return ip && loopback(*ip);
}

std::string client_ip(std::string_view peer_ip, std::string_view x_forwarded_for,
                      std::string_view x_real_ip) {
  auto peer = parse(peer_ip);
  // An unparsable peer, such as an empty one, comes back unchanged and the headers are ignored.
  if (!peer) return std::string(peer_ip);
  if (loopback(*peer)) {
    if (auto ip = from_header(x_forwarded_for)) return *ip;
    if (auto ip = from_header(x_real_ip)) return *ip;
  }
  return to_string(*peer);
}

}  // namespace zorvik::http
