#pragma once
// Stored rows reach the agents' configuration files through the repairers,
// whatever wrote them (importers, old versions, hand edits): every field is
// checked here first, and a refused entity makes no agent call.

#include <string>
#include <string_view>
#include <vector>

#include "agent/reconfigure.h"
#include "agent/site_endpoints.h"
#include "base/error.h"

namespace zorvik::repair {

// A host name as DNS writes it; "*." in front where wildcard is true.
bool IsConfigHostName(std::string_view s, bool wildcard = false);
// An absolute, clean path without whitespace, control characters or the
// characters nginx and shell quoting give meaning to.
bool IsConfigPath(std::string_view s);
// An http or https URL on one line without whitespace, quotes, braces,
// ";" or backslash.
bool IsRedirectURL(std::string_view s);

// Multi-line text (a custom directive snippet): no NUL or control
// characters besides line ends and tabs; its meaning is the agent's check.
bool IsDirectiveText(std::string_view s);

// A contact address for the certificate authority: empty, or one plain
// local@host address without whitespace, quotes or control characters.
bool IsContactEmail(std::string_view s);

// The failure names the field that was refused, never its value.
Status CheckReconfigure(std::string_view username, const agent::ReconfigureSiteRequest& req);
Status CheckRedirectVhost(const agent::CreateRedirectVhostRequest& req);
// The names of a certificate order and its contact address.
Status CheckCertOrder(const std::vector<std::string>& names, std::string_view email);

}  // namespace zorvik::repair
