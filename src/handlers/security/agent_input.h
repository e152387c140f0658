#pragma once
// What the firewall and fail2ban routes hand to an agent that writes it
// into the server's packet filter or fail2ban configuration. Every value
// passes a strict pattern first; NUL and control characters never do. A
// refusal names the value, and no agent is called.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agent/security_endpoints.h"

namespace zorvik::handlers {

// Dotted IPv4 or IPv6 text, without zone or brackets.
bool isIPAddress(std::string_view s);
// An address, or a network "address/bits" (host bits may be set).
bool isIPOrCIDR(std::string_view s);

// A fail2ban jail: a letter or digit, then letters, digits, ". _ -"; at
// most 64 characters ("sshd", "nginx-http-auth").
bool validJailName(std::string_view s);

// The first member of a rule that its pattern refuses, as "<key>" or
// "<key>: <value>"; nullopt when the whole rule may go to the agent. The
// rule list's keys have patterns of their own (handle and port numbers,
// chain, protocol, ports, source address or network, action, comment);
// any other key must be a plain lower-case word whose value is null, a
// boolean, an integer or a short token.
std::optional<std::string> firewallRuleProblem(const boost::json::object& rule);

// The same for a GeoIP block-list: two-letter country codes, addresses and
// networks, a mode word, bot names and custom bots.
std::optional<std::string> geoBlockProblem(const agent::GeoBlockInput& in);

}  // namespace zorvik::handlers
