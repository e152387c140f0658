#pragma once
// Process-wide values that start-up sets once and every part may read.
// Readers that may run before start-up set them see the initial values.

#include <atomic>
#include <string_view>

namespace zorvik::process {

inline constexpr std::string_view kVersion = "2.8.31";

// The program version once start-up has published it; "dev" until then.
std::string_view version();
void publish_version();

}  // namespace zorvik::process
