/*
 * Computes and checks one-time codes and prepares the secret for an authenticator app.
 * NewTOTPSecret hands out random bytes as base32 text; TOTPKeyURI puts such text into a URI, and
 * ValidateTOTP decodes it back to the key. TOTPCode and ValidateTOTP both turn a time into a step
 * number and let HOTP make the code. The caller supplies the time, and nothing is remembered
 * between calls.
 */
#include "crypto/totp.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

namespace zorvik::crypto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// As a URL path: the reserved characters that a path may hold stay.
std::string escape_path(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || std::string_view("$&+,/:;=@").find(char(c)) != std::string_view::npos)
      out += char(c);
    else
      percent(out, c);
  }
  return out;
}

// As a query component: a space is "+".
std::string escape_query(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out += char(c);
    else if (c == ' ')
      out += '+';
    else
      percent(out, c);
  }
  return out;
}

}  // namespace

std::string Base32Encode(std::span<const uint8_t> bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // Bits already written stay above the pending ones and fall off the left end in time; fewer
    // than 5 wait before a new byte, so at most 12 matter.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are filled up with zeros on the right: the byte 255 gives 31 ('7'), then
  // 111 becomes 11100, which is 28 ('4'), so "74".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // 1, 3 and 6 characters past a full group of 8 never come out of an encoder.
  const size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(uint8_t(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Fewer than 8 bits left over are dropped: "74" holds 10 bits, which give the byte 255 and two
  // spare bits.
  return out;
}

std::string HOTP(std::span<const uint8_t> key, uint64_t counter, int digits) {
  std::array<unsigned char, 8> msg;
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac,
            &len) ||
      len < 20)
    return {};
  // The last byte's low four bits pick where to read: at most 15, so the four bytes end by index
  // 18 of the 20. Clearing the top bit keeps the number below 2^31.
  const int offset = mac[len - 1] & 0x0f;
  const uint32_t bin = (uint32_t(mac[offset] & 0x7f) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                       (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
  // 10^9 is the highest power of ten that fits in 32 bits, so digits may be at most 9.
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string code = std::to_string(bin % mod);
  return std::string(size_t(digits) - code.size(), '0') + code;
}

std::string TOTPCode(std::span<const uint8_t> key, int64_t unix_seconds, int digits) {
  return HOTP(key, static_cast<uint64_t>(unix_seconds / kTOTPStep), digits);
}

bool ValidateTOTP(std::string_view code, std::string_view base32_secret, int64_t unix_seconds) {
  if (code.size() != size_t(kTOTPDigits)) return false;
  const auto key = Base32Decode(base32_secret);
  if (!key || key->empty()) return false;
  const int64_t step = unix_seconds / kTOTPStep;
  bool match = false;
  // At 59 seconds step is 1, so steps 0, 1 and 2 are tried. The loop goes on after a match, so its
  // length does not tell which step fitted.
  for (int64_t s = step - 1; s <= step + 1; ++s) {
    const std::string want = HOTP(*key, static_cast<uint64_t>(s));
    // Every candidate is compared in full, in constant time.
    if (want.size() == code.size() && CRYPTO_memcmp(want.data(), code.data(), code.size()) == 0)
      match = true;
  }
  return match;
}

Result<std::string> NewTOTPSecret() {
  std::array<uint8_t, kTOTPSecretBytes> key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail("generate TOTP secret: random source failed");
  return Base32Encode(key);
}

std::string TOTPKeyURI(std::string_view issuer, std::string_view account,
                       std::string_view base32_secret) {
  std::string label(issuer);
  label += ':';
  label += account;
  // A space in the issuer becomes %20 in the label but + in the query; the ':' between issuer and
  // account stays, as escape_path lets it through.
  return "otpauth://totp/" + escape_path(label) + "?algorithm=SHA1&digits=" +
         std::to_string(kTOTPDigits) + "&issuer=" + escape_query(issuer) +
         "&period=" + std::to_string(kTOTPStep) + "&secret=" + escape_query(base32_secret);
}

}  // namespace zorvik::crypto
