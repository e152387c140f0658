#pragma once
// A stop source for a test to stop by hand.
//
//   auto stop = NewStopSource();
//
// Made in a function's return slot rather than as a named local: at -Og
// GCC 12 takes the default constructor's use of *this for a read of an
// uninitialised object (-Wmaybe-uninitialized).

#include <stop_token>

namespace zorvik::testing {

inline std::stop_source NewStopSource() { return {}; }

}  // namespace zorvik::testing
