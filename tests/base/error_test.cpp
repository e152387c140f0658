/*
 * Checks how an error gets its kind from an SQLSTATE or an HTTP status, and that wrapping changes
 * only the message while kind, code and value identity stay. Named error values are matched by
 * identity, apart from their text and kind. The last tests carry such errors through the status
 * and result types that callers return.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(Error, KindOfSqlstate) {
  struct Case {
    const char* state;
    ErrorKind kind;
  };
  // The first two digits alone don't decide: 23505 is a conflict but 23502 is invalid input. A
  // state of the wrong length, such as the four-digit 2350, falls back to internal and isn't
  // matched by its prefix.
  const Case cases[] = {
      {"23505", ErrorKind::kConflict},    {"23503", ErrorKind::kConflict},
      {"23502", ErrorKind::kInvalid},     {"22021", ErrorKind::kInvalid},
      {"40001", ErrorKind::kConflict},    {"08006", ErrorKind::kUnavailable},
      {"57014", ErrorKind::kTimeout},     {"42P01", ErrorKind::kInternal},
      {"", ErrorKind::kInternal},         {"2350", ErrorKind::kInternal},
  };
  for (const auto& c : cases) {
    Error e = Error::sql("ERROR: x", c.state);
    EXPECT_EQ(e.kind(), c.kind) << c.state;
    EXPECT_EQ(e.sqlstate(), c.state);
    EXPECT_EQ(e.http_status(), 0);
  }
}

TEST(Error, KindOfStatus) {
  struct Case {
    int status;
    ErrorKind kind;
  };
  // 4010 guards against matching by leading digits: it must not pass for 401 or for another 4xx
  // status.
  const Case cases[] = {{400, ErrorKind::kInvalid},     {401, ErrorKind::kForbidden},
                        {403, ErrorKind::kForbidden},   {404, ErrorKind::kNotFound},
                        {409, ErrorKind::kConflict},    {502, ErrorKind::kUnavailable},
                        {504, ErrorKind::kTimeout},     {500, ErrorKind::kInternal},
                        {4010, ErrorKind::kInternal}};
  for (const auto& c : cases) {
    Error e = Error::http("agent: request GET /a returned HTTP", c.status);
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.http_status(), c.status);
    EXPECT_TRUE(e.sqlstate().empty());
  }
}

TEST(Error, WrapKeepsKindAndDetail) {
  // Each wrap puts its text in front, so the last one applied, "outer", comes first in the
  // message.
  Error e = Error::sql("ERROR: dup (SQLSTATE 23505)", "23505").wrap("create site").wrap("outer");
  EXPECT_EQ(e.message(), "outer: create site: ERROR: dup (SQLSTATE 23505)");
  EXPECT_EQ(e.kind(), ErrorKind::kConflict);
  EXPECT_EQ(e.sqlstate(), "23505");
  Error s = Error::http("returned HTTP 404: gone", 404).wrap("agent");
  EXPECT_EQ(s.http_status(), 404);
  EXPECT_TRUE(s.is(ErrorKind::kNotFound));
}

TEST(Error, PlainErrorIsInternalWithoutDetail) {
  Status st = fail("something");
  // The assertion ends the test on an unexpected success, so error() is read only from a failed
  // status.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kInternal);
  EXPECT_TRUE(st.error().sqlstate().empty());
  EXPECT_EQ(st.error().http_status(), 0);
  EXPECT_EQ(to_string(ErrorKind::kNotFound), "not found");
}

// Both constants hold the same text and kind, so a comparison by content could not tell them
// apart.
inline constexpr ErrorValue kErrFirst{"first refusal", ErrorKind::kConflict};
inline constexpr ErrorValue kErrSecond{"first refusal", ErrorKind::kConflict};

TEST(Error, ValueIdentitySurvivesWrappingAndIsNotTheText) {
  Error e = Error::of(kErrFirst, "Limit (3) erreicht").wrap("create site").wrap("outer");
  // The detail goes behind the value's own text, while wraps go before it.
  EXPECT_EQ(e.message(), "outer: create site: first refusal: Limit (3) erreicht");
  EXPECT_TRUE(e.is(kErrFirst));
  // Same text and kind, another value: identity decides, not the words.
  EXPECT_FALSE(e.is(kErrSecond));
  EXPECT_TRUE(e.is(ErrorKind::kConflict));
  EXPECT_EQ(Error::of(kErrSecond).message(), "first refusal");

  // An error of the same kind from elsewhere is none of the values.
  Error db = Error::sql("ERROR: could not serialize (SQLSTATE 40001)", "40001");
  EXPECT_TRUE(db.is(ErrorKind::kConflict));
  EXPECT_FALSE(db.is(kErrFirst));
  // A plain error built from the very same words and kind has no link to the constant.
  EXPECT_FALSE(Error("first refusal", ErrorKind::kConflict).is(kErrFirst));

  Status st = fail(kErrSecond, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrSecond));
  EXPECT_EQ(st.error().message(), "first refusal: x");
}

TEST(Error, ResultConvertsFromExpected) {
  // Copy-initialization compiles only if the conversion is implicit, so a plain std::expected can
  // be returned where a Result is declared.
  std::expected<int, Error> base = 7;
  Result<int> r = base;
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  Result<int> bad = fail("x", ErrorKind::kTimeout);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kTimeout);
}

}  // namespace
}  // namespace zorvik
