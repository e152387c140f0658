#pragma once
// Digests that the panel stores or compares as lower-case hexadecimal (API
// keys, one-time login tokens, reset tokens), and the HMACs that sign and
// verify its tokens.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::crypto {

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(std::span<const std::uint8_t> bytes);
std::string HexLower(std::string_view bytes);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

enum class Sha { k256, k384, k512 };

// The HMAC of data under key, as raw bytes; empty if the library fails.
std::string Hmac(Sha sha, std::string_view key, std::string_view data);

}  // namespace zorvik::crypto
