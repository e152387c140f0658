#pragma once
// Credentials the panel must send again but also find rows by (the agent
// token and the install token of a server): stored in the Encrypt form,
// found through a keyed hash beside it, so a copy of the table gives
// neither the token nor a value to look it up with.

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::crypto {

struct SealedToken {
  std::string sealed;  // Encrypt form; empty for an empty token
  std::string lookup;  // TokenLookupHash; empty for an empty token
};

// An empty token stays empty on both sides, so it never matches a lookup.
Result<SealedToken> SealToken(const Key& key, std::string_view token);

// The clear token. A stored value that does not decrypt under key is taken
// as a clear token as it stands (rows written before tokens were sealed,
// restored backups).
std::string OpenToken(const Key& key, std::string_view stored);

// HMAC-SHA-256 of the token under a subkey of key, as 64 lower-case hex
// digits; "" for an empty token.
std::string TokenLookupHash(const Key& key, std::string_view token);

}  // namespace zorvik::crypto
