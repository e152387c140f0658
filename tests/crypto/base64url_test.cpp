/*
 * Tests the URL-safe base64 codec with known pairs in both directions, round trips of 0 to 299
 * bytes, and malformed texts. The encoder writes no padding and the decoder refuses it. A decoding
 * error names the zero-based position where the text goes wrong.
 */
#include "crypto/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64URL, EncodesRfc4648VectorsWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      // the two characters that differ from the standard alphabet
      {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(EncodeBase64URL(bytes(plain)), text) << plain;
    auto back = DecodeBase64URL(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, bytes(plain)) << text;
  }
}

TEST(Base64URL, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 300; ++i) {
    auto text = EncodeBase64URL(all);
    // This is four thirds of the size, rounded up: 1 byte gives 6/3 = 2 characters, 2 bytes give
    // 10/3 = 3, and 3 bytes give 14/3 = 4.
    EXPECT_EQ(text.size(), (all.size() * 4 + 2) / 3);
    auto back = DecodeBase64URL(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
    // Since 7 is odd, 256 steps in a row give each byte value once, so the longer inputs contain
    // them all.
    all.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
}

TEST(Base64URL, RejectsBytesOutsideTheAlphabet) {
  // The NUL case passes its length of 4, because a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"ab+c", "illegal base64 data at input byte 2"},
      {"ab/c", "illegal base64 data at input byte 2"},
      {"Zm9v\nYg", "illegal base64 data at input byte 4"},
      {" Zm9v", "illegal base64 data at input byte 0"},
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
      {"Zm9v\xc3\xa9", "illegal base64 data at input byte 4"},
      // a single leftover character holds no whole byte
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, want] : cases) {
    auto r = DecodeBase64URL(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace zorvik::crypto
