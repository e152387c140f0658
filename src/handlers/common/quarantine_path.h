#pragma once
// The check of a malware finding's path before it goes back to an agent
// for quarantine, shared by the scanner's routes and the site doctor.

#include <string_view>

namespace zorvik::handlers {

// A finding's path as the agent reported it: not empty, no NUL or other
// control character, no ".." element.
bool quarantinePathOK(std::string_view path);

}  // namespace zorvik::handlers
