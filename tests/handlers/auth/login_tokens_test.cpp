// One-time login tokens against the real schema: what the row holds, the
// link, expiry at the instant, single use, also under parallel redemption.
#include "handlers/auth/login_tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "models/accounts.h"
#include "support/identity.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

// Every test starts with an empty table, which the row count at the end of the redemption test
// relies on.
class LoginTokensTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE login_tokens RESTART IDENTITY"));
  }
};

TEST_F(LoginTokensTest, RowHoldsTheDigestOfTheTextAndExpiresAfterFiveMinutes) {
  const std::string token = handlers::new_login_token_text();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // One fixed time goes into both the stored row and the query below. That makes the difference
  // exactly 300 seconds; a second reading of the clock would add a fraction.
  const Time now = Time::now();
  auto row = handlers::store_login_token(pool(), token, 7, 3, now);
  ASSERT_TRUE(row) << row.error().message();

  auto stored = pool().exec(
      "SELECT token_hash, user_id, created_by, extract(epoch FROM expires_at - $2), "
      "used_at IS NULL FROM login_tokens WHERE id = $1",
      {row->id, now});
  ASSERT_TRUE(stored && stored->size() == 1);
  // The digest of the 64 characters as text, not of the 32 bytes they encode.
  EXPECT_EQ(stored->text(0, 0), sha256_hex(token));
  EXPECT_EQ(stored->get<int64_t>(0, 1), 7);
  EXPECT_EQ(stored->get<int64_t>(0, 2), 3);
  EXPECT_EQ(stored->get<double>(0, 3), 300.0);
  EXPECT_TRUE(stored->get<bool>(0, 4));
}

// All slashes at the end of the base go, but a path in it stays: "/sub//" becomes "/sub" before
// "/auto-login" is added.
TEST_F(LoginTokensTest, LinkDropsTrailingSlashesOfTheBase) {
  const struct {
    std::string_view base, url;
  } cases[] = {
      {"https://panel.example", "https://panel.example/auto-login?token=abc"},
      {"https://panel.example/", "https://panel.example/auto-login?token=abc"},
      {"https://panel.example/sub//", "https://panel.example/sub/auto-login?token=abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::auto_login_url(c.base, "abc"), c.url) << c.base;
}

// The time is an argument of the redemption, so the test moves along the five minutes without
// waiting.
TEST_F(LoginTokensTest, RedeemsOnceAndNotAfterExpiry) {
  const Time minted = Time::now();
  const std::string token = handlers::new_login_token_text();
  ASSERT_TRUE(handlers::store_login_token(pool(), token, 11, 1, minted));

  // A second token of the same age tests expiry, so that the first is still unspent for its last
  // valid second.
  const std::string late = handlers::new_login_token_text();
  ASSERT_TRUE(handlers::store_login_token(pool(), late, 12, 1, minted));
  const auto at = [&](int seconds) { return minted + std::chrono::seconds(seconds); };

  // The last instant still counts; the next second does not.
  auto expired = handlers::redeem_login_token(pool(), late, at(301));
  ASSERT_FALSE(expired);
  // Expired, spent and unknown tokens are to look alike to the caller: the first two give this
  // same kind of error.
  EXPECT_TRUE(expired.error().is(ErrorKind::kNotFound));

  auto first = handlers::redeem_login_token(pool(), token, at(300));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 11u);
  // One second after minting is well within the lifetime, so only the earlier use can be the
  // reason for the refusal.
  auto again = handlers::redeem_login_token(pool(), token, at(1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::kNotFound));

  // Neither the digest itself nor an unknown text redeems.
  EXPECT_FALSE(handlers::redeem_login_token(pool(), sha256_hex(late), at(1)));
  EXPECT_FALSE(handlers::redeem_login_token(pool(), "", at(1)));
  // The spent and the expired rows stay.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM login_tokens")->get<int64_t>(0, 0), 2);
}

// Twenty threads compete for one token. Checking and marking it must be one atomic step in the
// database: with a separate read and write, two threads could both find it unused.
TEST_F(LoginTokensTest, ParallelRedemptionsSpendTheTokenOnce) {
  const std::string token = handlers::new_login_token_text();
  ASSERT_TRUE(handlers::store_login_token(pool(), token, 21, 1, Time::now()));
  // Atomic because the threads count at the same time; the expectations wait until all have been
  // joined.
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto r = handlers::redeem_login_token(pool(), token, Time::now());
      (r ? won : lost)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 19);
}

}  // namespace
}  // namespace zorvik::testing
