#pragma once
// The passwords that the panel makes: a login for a new customer or
// reseller (shown once), and a database owner's.

#include <string>

#include "base/error.h"
#include "crypto/random.h"

namespace zorvik::handlers {

// length characters (at least 8) from the 69 characters a-z, A-Z, 0-9 and
// "!@#$%&*", with at least one of each of the four classes, in a uniformly
// shuffled order. Fails only when the random source does; source defaults
// to crypto::RandomIndex.
Result<std::string> generateSecurePassword(int length, const crypto::IndexSource& source = {});

// A database password: 20 characters, each drawn uniformly from the same
// 69. Fails, with no partial password, only when the random source does.
Result<std::string> generateDBPassword(const crypto::IndexSource& source = {});

}  // namespace zorvik::handlers
