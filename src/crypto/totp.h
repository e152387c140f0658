#pragma once
// One-time codes of authenticator apps: HOTP (RFC 4226) and TOTP
// (RFC 6238) with HMAC-SHA-1, secrets in base32 (RFC 4648, no padding).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::crypto {

inline constexpr int kTOTPDigits = 6;
inline constexpr int64_t kTOTPStep = 30;  // seconds
inline constexpr size_t kTOTPSecretBytes = 20;

std::string Base32Encode(std::span<const uint8_t> bytes);
// Upper or lower case, "=" padding allowed; nullopt for any other character
// or a length no encoder makes.
std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text);

// The code of counter, digits long with leading zeros.
std::string HOTP(std::span<const uint8_t> key, uint64_t counter, int digits = kTOTPDigits);
// The code of the 30-second step that holds unix_seconds.
std::string TOTPCode(std::span<const uint8_t> key, int64_t unix_seconds,
                     int digits = kTOTPDigits);
// Whether code is the code of the step of unix_seconds or of the step
// before or after it; a secret that is no base32 never matches.
bool ValidateTOTP(std::string_view code, std::string_view base32_secret, int64_t unix_seconds);

// 20 bytes of the random source in base32 (32 characters).
Result<std::string> NewTOTPSecret();

// otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=…&period=30&secret=…
// with the label escaped as a URL path and the values as query components.
std::string TOTPKeyURI(std::string_view issuer, std::string_view account,
                       std::string_view base32_secret);

}  // namespace zorvik::crypto
