// One-time codes against the RFC test vectors, base32 against RFC 4648,
// the ±1 step window and the key URI.
#include "crypto/totp.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::crypto {
namespace {

// The span only borrows the characters of s, so the viewed storage must outlive its use; the
// literals and local strings passed here do.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(TOTP, RFC6238VectorsForSHA1) {
  // The vectors use these 20 ASCII characters as raw key bytes, so no base32 step is involved.
  const std::string_view key = "12345678901234567890";
  const std::pair<int64_t, const char*> cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  // With 30-second steps, t = 59 lies in step 1. 1111111109 and 1111111111 are two seconds apart
  // but fall into steps 37037036 and 37037037, and 20000000000 needs more than 32 bits.
  for (auto [t, code] : cases) EXPECT_EQ(TOTPCode(bytes(key), t, 8), code) << t;
  // RFC 4226 appendix D: the six-digit HOTP values of counters 0 and 9.
  EXPECT_EQ(HOTP(bytes(key), 0), "755224");
  EXPECT_EQ(HOTP(bytes(key), 9), "520489");
}

TEST(TOTP, Base32AsRFC4648) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "MY"},           {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (auto [plain, enc] : cases) {
    // The encoder leaves out the padding: "f" gives "MY" and not "MY======".
    EXPECT_EQ(Base32Encode(bytes(plain)), enc) << plain;
    auto back = Base32Decode(enc);
    ASSERT_TRUE(back) << enc;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  EXPECT_TRUE(Base32Decode("mzxw6ytboi======"));  // lower case and padding
  // '1' is outside the alphabet, 1, 3 or 6 characters cannot hold a whole number of bytes, and an
  // inner blank is not skipped.
  for (const char* bad : {"MZXW6YTB1", "M", "MZX", "MZXW6Y", "MZ XW"})
    EXPECT_FALSE(Base32Decode(bad)) << bad;
}

TEST(TOTP, WindowOfOneStepEitherSide) {
  auto secret = NewTOTPSecret();
  ASSERT_TRUE(secret);
  // 32 characters of 5 bits are 160 bits, or 20 bytes without padding.
  ASSERT_EQ(secret->size(), 32u);
  EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(*secret, *NewTOTPSecret());
  const auto key = *Base32Decode(*secret);
  const int64_t now = 1'800'000'015;  // 15 s into its step
  struct Case {
    int64_t at;
    bool accepted;
  };
  const Case cases[] = {{now, true},       {now - 30, true}, {now + 30, true},
                        {now - 60, false}, {now + 60, false}};
  for (const auto& cs : cases) {
    // The code is made for cs.at but checked at now, so 30 s either way reaches the neighbouring
    // step and 60 s the one beyond.
    const std::string code = TOTPCode(key, cs.at);
    EXPECT_EQ(ValidateTOTP(code, *secret, now), cs.accepted) << cs.at - now;
  }
  const std::string code = TOTPCode(key, now);
  // Seven digits and five digits both fail, so the length has to match exactly. An undecodable
  // secret gives false as well, not an error.
  EXPECT_FALSE(ValidateTOTP(code + "0", *secret, now));
  EXPECT_FALSE(ValidateTOTP(code.substr(1), *secret, now));
  EXPECT_FALSE(ValidateTOTP(code, "not base32!", now));
  EXPECT_FALSE(ValidateTOTP("", *secret, now));
}

TEST(TOTP, KeyURI) {
  // The parameters stand in alphabetical order, while '+' and '@' stay unescaped in the label.
  EXPECT_EQ(TOTPKeyURI("zorvik", "max.muster+1@example.com", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"),
            "otpauth://totp/zorvik:max.muster+1@example.com?algorithm=SHA1&digits=6&issuer=zorvik"
            "&period=30&secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  // A raw '?' or '#' would end the path early, so both are percent-encoded, as is the blank.
  EXPECT_EQ(TOTPKeyURI("zorvik", "a b?c#d", "S"),
            "otpauth://totp/zorvik:a%20b%3Fc%23d?algorithm=SHA1&digits=6&issuer=zorvik&period=30"
            "&secret=S");
}

}  // namespace
}  // namespace zorvik::crypto
