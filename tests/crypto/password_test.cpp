// bcrypt hashing and comparison of login passwords.
#include <gtest/gtest.h>

#include <string>

#include "crypto/password.h"

namespace zorvik::crypto {
namespace {

TEST(Password, HashThenVerify) {
  // Cost 4 is the lowest that bcrypt allows. Each step up doubles the work, so the low cost keeps
  // these tests quick.
  auto h = HashPassword("s3cret password", 4);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->starts_with("$2b$04$"));
  // The 60 characters are 7 for the prefix and cost, 22 for the salt and 31 for the hash.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(VerifyPassword(*h, "s3cret password"));
  EXPECT_FALSE(VerifyPassword(*h, "s3cret passworD"));
  EXPECT_FALSE(VerifyPassword(*h, ""));
  auto again = HashPassword("s3cret password", 4);
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again) << "every hash has its own salt";
}

TEST(Password, DefaultCostIsTen) {
  auto h = HashPassword("abc");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$2b$10$"));
}

TEST(Password, MoreThan72BytesIsRefusedNotCut) {
  const std::string p72(72, 'p');
  auto h = HashPassword(p72, 4);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(VerifyPassword(*h, p72));
  // bcrypt itself would read only the first 72 bytes and accept these.
  EXPECT_FALSE(VerifyPassword(*h, p72 + "p"));
  EXPECT_FALSE(VerifyPassword(*h, p72 + "anything"));

  auto refused = HashPassword(p72 + "p", 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bcrypt: password length exceeds 72 bytes");
  // 72 bytes of UTF-8 are 72 bytes, however few characters.
  std::string umlauts;
  // 37 characters of two bytes each make 74 bytes, just over the limit.
  for (int i = 0; i < 37; ++i) umlauts += "\xC3\xA4";
  EXPECT_FALSE(HashPassword(umlauts, 4));
}

TEST(Password, NulBytesNeverPassUnnoticed) {
  EXPECT_FALSE(HashPassword(std::string_view("ab\0cd", 5), 4));
  auto h = HashPassword("ab", 4);
  ASSERT_TRUE(h);
  // If the input were cut at the NUL it would read "ab" and match, so this shows that the whole
  // length is looked at.
  EXPECT_FALSE(VerifyPassword(*h, std::string_view("ab\0cd", 5)));
}

TEST(Password, OldPrefixesVerifyOtherSchemesNever) {
  auto h = HashPassword("legacy", 4);
  ASSERT_TRUE(h);
  for (std::string_view prefix : {"$2a$", "$2y$"}) {
    std::string old = *h;
    // Only the four characters "$2b$" are replaced. Cost, salt and hash stay, so the password must
    // still match under the older prefixes.
    old.replace(0, 4, prefix);
    EXPECT_TRUE(VerifyPassword(old, "legacy")) << prefix;
    EXPECT_FALSE(VerifyPassword(old, "legacY")) << prefix;
  }
  // Stored values that are not a complete bcrypt hash give a plain false, as does a real hash that
  // lacks its last character.
  for (std::string_view stored : {"", "!", "*", "legacy", "$1$abcdefgh$abcdefghijklmnopqrstuv",
                                  "$2b$04$short"})
    EXPECT_FALSE(VerifyPassword(stored, "legacy")) << stored;
  EXPECT_FALSE(VerifyPassword(h->substr(0, 59), "legacy"));
}

TEST(Password, CostOutOfRange) {
  // bcrypt costs run from 4 to 31, so 3 and 32 are the nearest values outside.
  EXPECT_FALSE(HashPassword("x", 3));
  EXPECT_FALSE(HashPassword("x", 32));
}

}  // namespace
}  // namespace zorvik::crypto
