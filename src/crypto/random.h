#pragma once
// Uniform draws from the system's cryptographic random source, for
// generated passwords and names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace zorvik::crypto {

// A number drawn uniformly from [0, bound); bound must be at least 1. Fails
// only when the random source does.
Result<uint64_t> RandomIndex(uint64_t bound);

// n bytes as 2n lower-case hexadecimal digits (tokens, API keys, session
// ids); empty when the source fails.
std::string RandomHex(std::size_t n);

// The draw that generators take, so that tests can make the source fail.
using IndexSource = std::function<Result<uint64_t>(uint64_t bound)>;

}  // namespace zorvik::crypto
