#pragma once
// The client address of a request.
//
// Forwarding headers are believed only from a loopback peer (127.0.0.0/8,
// ::1, or their IPv4-mapped forms), i.e. the local reverse proxy. From such
// a peer X-Forwarded-For is read right to left: each comma-separated entry
// is trimmed; an entry that is not an IP address makes the header unusable;
// the first non-loopback entry is the client, and the leftmost one when all
// are loopback. Without a usable X-Forwarded-For, X-Real-IP is read the same
// way; failing both, the peer counts. Addresses come out in canonical form:
// IPv6 compressed and lower-case, IPv4-mapped IPv6 as plain IPv4. Entries of
// the headers are canonicalised too, so one client always has one spelling.

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::http {

// Canonical text of an IP literal; nullopt when s is not one (zones and
// brackets are not accepted, nor IPv4 parts with leading zeros).
std::optional<std::string> canonical_ip(std::string_view s);

bool is_loopback_ip(std::string_view s);

// Empty header values mean the header is absent.
std::string client_ip(std::string_view peer_ip, std::string_view x_forwarded_for,
                      std::string_view x_real_ip);

}  // namespace zorvik::http
