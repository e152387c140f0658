#pragma once
// Secrets that the panel must read back (tool passwords, repository keys,
// TOTP secrets) are stored as unpadded base64url of nonce ‖ ciphertext ‖ tag,
// sealed with AES-GCM under a key derived from JWT_SECRET.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::vector<std::uint8_t>;

// SHA-256 of the secret's bytes; an empty secret gives the digest of no bytes.
Key DeriveKey(std::string_view secret);

// Writes into the buffer and returns how many bytes it filled; anything less
// than the whole buffer counts as a failure of the source.
using NonceSource = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

struct EncryptOptions {
  // Empty: the system's cryptographic random source. Tests inject a fixed
  // nonce to check known answers.
  NonceSource nonce;
};

// Keys of 16, 24 or 32 bytes select AES-128/192/256; the derived key is 32.
Result<std::string> Encrypt(std::span<const std::uint8_t> key, std::string_view plaintext,
                            const EncryptOptions& options = {});
Result<std::string> Decrypt(std::span<const std::uint8_t> key, std::string_view stored);

// 64 lower-case hexadecimal digits from 32 random bytes, the id of a login
// session; empty when the random source fails.
std::string newSessionID();

}  // namespace zorvik::crypto
