#pragma once
// Digests and random texts that the panel stores or compares as lower-case
// hexadecimal: API keys, one-time login tokens, reset tokens, session ids.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::crypto {

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(std::span<const std::uint8_t> bytes);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

// n bytes of the cryptographic random source as 2n lower-case hexadecimal
// digits; empty when the source fails.
std::string RandomHex(std::size_t n);

}  // namespace zorvik::crypto
