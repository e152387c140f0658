#pragma once
// Unpadded URL-safe base64 (RFC 4648 section 5), the stored form's alphabet.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::crypto {

std::string EncodeBase64URL(std::span<const std::uint8_t> bytes);

// Rejects "=", "+", "/", line breaks and any other byte outside the alphabet,
// and a length that leaves a single character over ("illegal base64 data at
// input byte N"). Unused low bits of the last character are ignored.
Result<std::vector<std::uint8_t>> DecodeBase64URL(std::string_view text);
// Standard base64 (RFC 4648 section 4: "+" and "/", padded to whole groups
// of four), as mail attachments travel; the same error texts.
Result<std::vector<std::uint8_t>> DecodeBase64Std(std::string_view text);

}  // namespace zorvik::crypto
