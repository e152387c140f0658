#pragma once
// The one bcrypt hash and comparison of login passwords; every writer and
// every login goes through here so that all of them treat long passwords,
// old "$2a$" hashes and unknown accounts alike.
//
// bcrypt reads at most 72 bytes of a password. libxcrypt would ignore the
// rest silently, so that two passwords sharing their first 72 bytes would be
// the same password; HashPassword refuses such a password instead, and
// VerifyPassword never accepts one.
//
// Each call costs about 2^cost bcrypt rounds of CPU time: call from worker
// threads, never while holding a database connection or a lock.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::crypto {

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// A "$2b$" hash at the given cost (4..31) under a fresh random salt. Fails
// for a password over 72 bytes or with a NUL byte, and when the system's
// random source or libxcrypt fails.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// Whether password matches a "$2a$", "$2b$" or "$2y$" hash, compared in
// constant time. Anything else stored (empty, "!", other schemes) never
// matches. A password over 72 bytes still costs one full comparison and
// then fails.
bool VerifyPassword(std::string_view hash, std::string_view password);

// One comparison against a fixed cost-10 hash whose result is thrown away:
// a login for an unknown account takes as long as one with a wrong password.
void SpendPasswordComparison(std::string_view password);

}  // namespace zorvik::crypto
