#pragma once
// The longest subscription period or renewal a route accepts, in days: a
// hundred years, far inside the dates the database and the clock hold.

#include <cstdint>

namespace zorvik::models {

inline constexpr int64_t kMaxValidityDays = 36500;

}  // namespace zorvik::models
