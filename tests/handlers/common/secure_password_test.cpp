// The generated login password: its length, its classes, the draws it takes
// and how a failing random source is reported.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/common/secure_password.h"

namespace zorvik::handlers {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";

bool has_of(const std::string& s, std::string_view cls) {
  return s.find_first_of(cls) != std::string::npos;
}

TEST(SecurePassword, LengthClassesAndAlphabet) {
  struct Case {
    int asked;
    size_t length;
  };
  for (const Case& c : {Case{-3, 8}, Case{0, 8}, Case{4, 8}, Case{8, 8}, Case{9, 9},
                        Case{16, 16}, Case{200, 200}}) {
    for (int round = 0; round < 50; ++round) {
      auto p = generateSecurePassword(c.asked);
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_EQ(p->size(), c.length) << c.asked;
      EXPECT_EQ(p->find_first_not_of(kAlphabet), std::string::npos) << *p;
      EXPECT_TRUE(has_of(*p, "abcdefghijklmnopqrstuvwxyz")) << *p;
      EXPECT_TRUE(has_of(*p, "ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << *p;
      EXPECT_TRUE(has_of(*p, "0123456789")) << *p;
      EXPECT_TRUE(has_of(*p, "!@#$%&*")) << *p;
    }
  }
}

// The four class characters are shuffled in with the rest: the first place
// is not always a lower-case letter, and every character of the alphabet
// turns up.
TEST(SecurePassword, ShuffledAndCoversTheAlphabet) {
  int lower_first = 0;
  std::string seen;
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    auto p = generateSecurePassword(16);
    ASSERT_TRUE(p);
    if (std::string_view("abcdefghijklmnopqrstuvwxyz").find((*p)[0]) != std::string_view::npos)
      ++lower_first;
    for (char ch : *p)
      if (seen.find(ch) == std::string::npos) seen.push_back(ch);
  }
  // About 35 % when shuffled; 100 % without the shuffle.
  EXPECT_LT(lower_first, kRounds * 6 / 10);
  EXPECT_EQ(seen.size(), kAlphabet.size()) << seen;
}

// The draws in order: one per class below its size, the fill below 69,
// then the shuffle from the last place down.
TEST(SecurePassword, DrawsInTheirOrder) {
  std::vector<uint64_t> bounds;
  auto zero = [&](uint64_t bound) -> Result<uint64_t> {
    bounds.push_back(bound);
    return 0;
  };
  auto p = generateSecurePassword(8, zero);
  ASSERT_TRUE(p);
  EXPECT_EQ(bounds, (std::vector<uint64_t>{26, 26, 10, 7, 69, 69, 69, 69, 8, 7, 6, 5, 4, 3, 2}));
  // "aA0!aaaa", each place swapped with the first from the last down.
  EXPECT_EQ(*p, "A0!aaaaa");

  auto last = [](uint64_t bound) -> Result<uint64_t> { return bound - 1; };
  auto q = generateSecurePassword(8, last);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "zZ9*****");
}

TEST(SecurePassword, FailingSourceNamesTheStep) {
  struct Case {
    int fail_at;  // 1-based draw that fails
    std::string_view message;
  };
  // 16 characters: 4 class draws, 12 fill draws, then 15 shuffle draws.
  for (const Case& c : {Case{1, "generate category char: source broke"},
                        Case{4, "generate category char: source broke"},
                        Case{5, "generate random index: source broke"},
                        Case{16, "generate random index: source broke"},
                        Case{17, "shuffle password: source broke"},
                        Case{31, "shuffle password: source broke"}}) {
    int calls = 0;
    auto source = [&](uint64_t) -> Result<uint64_t> {
      if (++calls == c.fail_at) return fail("source broke");
      return 0;
    };
    auto p = generateSecurePassword(16, source);
    ASSERT_FALSE(p) << c.fail_at;
    EXPECT_EQ(p.error().message(), c.message) << c.fail_at;
    EXPECT_EQ(calls, c.fail_at);
  }
}

}  // namespace
}  // namespace zorvik::handlers
