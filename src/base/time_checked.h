#pragma once
// Time arithmetic and text that refuse what RFC 3339 cannot hold (years
// outside 1-9999) instead of giving another date.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace zorvik {

// RFC 3339 as Time::rfc3339 writes it, or an error for a year outside
// 1-9999: what is stored or sent must not be a different date.
Result<std::string> CheckedRFC3339(Time t);

// The instant `count` days after t (before when negative); an error when
// the sum overflows or leaves the years 1-9999.
Result<Time> PlusDays(Time t, int64_t count);

}  // namespace zorvik
