#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/crypto.h"
#include "crypto/random.h"

namespace zorvik::crypto {
namespace {

TEST(SHA256Hex, KnownAnswers) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Bytes, not a C string: an embedded NUL does not end the input.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(SHA256Hex(c.input), c.digest) << c.input;
}

TEST(HexLower, EveryByteValueAsTwoLowerCaseDigits) {
  const std::uint8_t bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0xab, 0xff};
  EXPECT_EQ(HexLower(bytes), "00090a7fabff");
  EXPECT_EQ(HexLower({}), "");
}

TEST(RandomHex, LengthAlphabetAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = RandomHex(32);
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second) << t;
  }
  EXPECT_EQ(RandomHex(0), "");
  EXPECT_EQ(newSessionID().size(), 64u);
}

}  // namespace
}  // namespace zorvik::crypto
