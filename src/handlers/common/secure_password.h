#pragma once
// The login password that the panel makes for a new customer or reseller
// and shows once.

#include <string>

#include "base/error.h"
#include "crypto/random.h"

namespace zorvik::handlers {

// length characters (at least 8) from the 69 characters a-z, A-Z, 0-9 and
// "!@#$%&*", with at least one of each of the four classes, in a uniformly
// shuffled order. Fails only when the random source does; source defaults
// to crypto::RandomIndex.
Result<std::string> generateSecurePassword(int length, const crypto::IndexSource& source = {});

}  // namespace zorvik::handlers
