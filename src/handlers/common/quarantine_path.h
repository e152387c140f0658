#pragma once
// The check of a malware finding's path before it goes back to an agent
// for quarantine, shared by the scanner's routes and the site doctor.

#include <string_view>

namespace zorvik::handlers {

// A finding's path as the agent reported it names a file of the scanned
// site: absolute, below its web space "/var/www/customers/<user>/",
// lexically clean (no "." or ".." element, no doubled or final "/"), no
// NUL or other control character. Anything else, another site's file
// included, is never sent back for a file move.
bool quarantinePathOK(std::string_view path, std::string_view linux_username);

}  // namespace zorvik::handlers
