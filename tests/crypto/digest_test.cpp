#include "crypto/digest.h"
#include "crypto/digest_stream.h"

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

TEST(SHA256Stream, PiecesGiveTheDigestOfTheWhole) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) % 251);
  for (const std::string& whole : {std::string(), std::string("abc"), big}) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
      SHA256Stream s;
      for (size_t at = 0; at < whole.size(); at += piece) s.update(std::string_view(whole).substr(at, piece));
      EXPECT_EQ(s.hex(), SHA256Hex(whole)) << whole.size() << " by " << piece;
      // Reading it ends nothing: more bytes go on from there.
      s.update("x");
      EXPECT_EQ(s.hex(), SHA256Hex(whole + "x"));
    }
  }
}

TEST(Hmac, KnownAnswersWhateverKeyCameBefore) {
  struct Case {
    Sha sha;
    std::string key, data;
    std::string_view mac;
  };
  const std::string what = "what do ya want for nothing?";
  const Case cases[] = {
      {Sha::k256, "Jefe", what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Sha::k384, "Jefe", what,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
       "ab21649"},
      {Sha::k512, "Jefe", what,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
       "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      // Longer than a block: hashed first.
      {Sha::k256, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Sha::k256, "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {Sha::k256, "", "data", "e528c4d99e6177f5841f712a143b90843299a4aa181a06501422d9ca862bd2a5"},
  };
  // Twice over in turn: each call keeps the last key's context, and the
  // next one with another key (or an empty one) must not sign with it.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases)
      EXPECT_EQ(HexLower(Hmac(c.sha, c.key, c.data)), c.mac) << c.key << " / " << c.data;
  // The same key again, with other data.
  EXPECT_EQ(HexLower(Hmac(Sha::k256, "", "data")), cases[5].mac);
  EXPECT_EQ(HexLower(Hmac(Sha::k256, "Jefe", what)), cases[0].mac);
}

TEST(HexLower, EveryByteValueAsTwoLowerCaseDigits) {
  const std::uint8_t bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0xab, 0xff};
  EXPECT_EQ(HexLower(bytes), "00090a7fabff");
  EXPECT_EQ(HexLower(std::span<const std::uint8_t>()), "");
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
