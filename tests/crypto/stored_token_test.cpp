#include "crypto/stored_token.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace zorvik::crypto {
namespace {

const Key kKey = DeriveKey("stored token test");

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// The lookup hash computed from its definition with OpenSSL's one-shot HMAC.
std::string expected_lookup(const Key& key, std::string_view token) {
  unsigned char sub[32], out[32];
  unsigned int n = 0;
  const std::string_view label = "zorvik server token lookup v1";
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), sub, &n);
  HMAC(EVP_sha256(), sub, 32, reinterpret_cast<const unsigned char*>(token.data()), token.size(), out, &n);
  return hex(out, 32);
}

TEST(StoredToken, SealsOpensAndLooksUp) {
  auto s = SealToken(kKey, "0123abcd");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(s->sealed, "0123abcd");
  EXPECT_EQ(s->sealed.find("0123abcd"), std::string::npos);
  EXPECT_EQ(OpenToken(kKey, s->sealed), "0123abcd");
  EXPECT_EQ(s->lookup, expected_lookup(kKey, "0123abcd"));
  EXPECT_EQ(s->lookup, TokenLookupHash(kKey, "0123abcd"));
  // Sealing twice gives two ciphertexts and one lookup value.
  auto again = SealToken(kKey, "0123abcd");
  ASSERT_TRUE(again);
  EXPECT_NE(again->sealed, s->sealed);
  EXPECT_EQ(again->lookup, s->lookup);
}

TEST(StoredToken, EdgeCases) {
  auto empty = SealToken(kKey, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sealed, "");
  EXPECT_EQ(empty->lookup, "");
  EXPECT_EQ(TokenLookupHash(kKey, ""), "");
  EXPECT_EQ(OpenToken(kKey, ""), "");
  // A clear token from an older row, and a value sealed under another key,
  // are taken as they stand.
  EXPECT_EQ(OpenToken(kKey, "deadbeef"), "deadbeef");
  auto other = SealToken(DeriveKey("another secret"), "x");
  ASSERT_TRUE(other);
  EXPECT_EQ(OpenToken(kKey, other->sealed), other->sealed);
  EXPECT_NE(TokenLookupHash(DeriveKey("another secret"), "x"), TokenLookupHash(kKey, "x"));
}

}  // namespace
}  // namespace zorvik::crypto
