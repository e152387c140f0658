/*
 * Translates between bytes and base64 text, three bytes to four characters, with a separate step
 * for a short last group. Both directions use one alphabet, from which the decode table is filled
 * at compile time. The standard form is decoded by removing its padding, mapping its two differing
 * characters and calling the URL-safe decoder, so both share the same checks and error positions.
 */
#include "crypto/base64url.h"

#include <array>
#include <string>

namespace zorvik::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the alphabet hold -1, so one sign test finds them.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

Error illegal_at(std::size_t i) {
  return Error("illegal base64 data at input byte " + std::to_string(i));
}

}  // namespace

std::string EncodeBase64URL(std::span<const std::uint8_t> in) {
  // Rounds up without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  std::string out((in.size() * 4 + 2) / 3, '\0');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  const std::uint8_t* const whole = p + in.size() / 3 * 3;
  for (; p != whole; p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  switch (in.size() % 3) {
    case 1:
      o[0] = kAlphabet[p[0] >> 2];
      // The two bits left over go to the top of a 6-bit group: byte 77 gives 19 and 16, written
      // TQ.
      o[1] = kAlphabet[(p[0] & 3) << 4];
      break;
    case 2:
      o[0] = kAlphabet[p[0] >> 2];
      o[1] = kAlphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
      o[2] = kAlphabet[(p[1] & 15) << 2];
      break;
  }
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64URL(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t rest = n % 4;
  // A rest of 2 or 3 characters gives 1 or 2 bytes; a rest of 1 adds none and is refused below.
  std::vector<std::uint8_t> out(n / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
              d = kDecode[in[i + 3]];
    if ((a | b | c | d) < 0) {
      for (std::size_t k = i;; ++k) {
        if (kDecode[in[k]] < 0) return fail(illegal_at(k));
      }
    }
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                            (std::uint32_t(c) << 6) | std::uint32_t(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  std::uint32_t v = 0;
  for (std::size_t k = i; k < n; ++k) {
    const int d = kDecode[in[k]];
    if (d < 0) return fail(illegal_at(k));
    v = (v << 6) | std::uint32_t(d);
  }
  // One character carries only 6 bits: not a whole byte.
  if (rest == 1) return fail(illegal_at(n - 1));
  if (rest == 2) {
    // 12 bits hold one byte and 4 spare bits: TQ gives 1232, and 1232 >> 4 is 77.
    o[0] = static_cast<std::uint8_t>(v >> 4);
  } else if (rest == 3) {
    o[0] = static_cast<std::uint8_t>(v >> 10);
    o[1] = static_cast<std::uint8_t>(v >> 2);
  }
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return fail(illegal_at(text.size() / 4 * 4));
  // Counts at most two; a third "=" stays in the text and the decoder refuses it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string url(text.substr(0, text.size() - pad));
  // The two alphabets differ in two characters: map one onto the other.
  for (std::size_t i = 0; i < url.size(); ++i) {
    char& ch = url[i];
    // Must be refused before the mapping, as the URL-safe decoder would accept them.
    if (ch == '-' || ch == '_') return fail(illegal_at(i));
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return DecodeBase64URL(url);
}

}  // namespace zorvik::crypto
