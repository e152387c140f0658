// DynamicSql, the one way statements are assembled at run time: what it
// writes for identifiers, literals and renumbered fragments, and which
// pieces make it refuse to run.

#include "db/sql.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::db {
namespace {

// A bad name does not stop the writing: ident() still appends the quoted text and records a reason
// in invalid(), so both are checked for each case.
TEST(DynamicSql, IdentifiersAreQuotedAndBadOnesMakeItInvalid) {
  struct Case {
    std::string name;
    std::string text;     // what ident() writes
    std::string invalid;  // empty: may run
  };
  // The limit is 63 bytes, so 63 passes and 64 fails. Doubling an inner quote keeps the DROP TABLE
  // text inside the identifier. The NUL case gives its lengths explicitly, as a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"users", R"("users")", ""},
      {"Mixed Case", R"("Mixed Case")", ""},
      {R"(a"b)", R"("a""b")", ""},
      {"x\"; DROP TABLE users; --", R"("x""; DROP TABLE users; --")", ""},
      {std::string(63, 'n'), "\"" + std::string(63, 'n') + "\"", ""},
      {"", R"("")", "empty identifier"},
      {std::string("a\0b", 3), std::string("\"a\0b\"", 5), "identifier contains a NUL byte"},
      {std::string(64, 'n'), "\"" + std::string(64, 'n') + "\"",
       "identifier longer than 63 bytes: " + std::string(64, 'n')},
  };
  for (const auto& c : cases) {
    DynamicSql s;
    s.ident(c.name);
    EXPECT_EQ(s.text(), c.text) << c.name;
    EXPECT_EQ(s.invalid(), c.invalid) << c.name;
  }
  // The first reason stays, and it travels with the piece it was found in.
  DynamicSql first;
  // Both names are bad, the second by its 70 bytes, but only the first reason is kept.
  first.ident("").ident(std::string(70, 'x'));
  DynamicSql outer("SELECT ");
  outer.add(first);
  EXPECT_EQ(outer.invalid(), "empty identifier");
}

TEST(DynamicSql, QuotedWritesAStatementAsALiteral) {
  DynamicSql inner("ALTER TABLE ");
  // Single quotes are doubled when this becomes a literal, while the double quotes around t stay
  // as they are.
  inner.ident("t").add(" ADD CHECK (kind IN ('a','b'))");
  DynamicSql outer("EXECUTE ");
  outer.quoted(inner);
  EXPECT_EQ(outer.text(), R"(EXECUTE 'ALTER TABLE "t" ADD CHECK (kind IN (''a'',''b''))')");
  DynamicSql bad;
  bad.ident("");
  EXPECT_EQ(DynamicSql("x").quoted(bad).invalid(), "empty identifier");
}

TEST(DynamicSql, FragmentsAreRenumbered) {
  struct Case {
    Sql fragment;
    // The offset is added to each parameter number, so $2 with offset 3 becomes $5. The count
    // fixes the valid range, and each number from 1 to count must occur.
    size_t offset, count;
    std::string text, invalid;
  };
  // A number out of range is dropped from the text, leaving "a = ". The twenty-digit one exceeds
  // 64 bits and must not wrap into a valid number. With $10 alone, $1 to $9 are all unused, but
  // only the first is reported.
  const Case cases[] = {
      {"a = $1 AND b = $2", 3, 2, "a = $4 AND b = $5", ""},
      {"a = $1 OR b = $1", 0, 1, "a = $1 OR b = $1", ""},
      {"a = $10", 2, 10, "a = $12", "fragment \"a = $10\": parameter $1 is not used"},
      // Quoted text, identifiers with a '$' and jsonb operators stay as written.
      {"a = '$1' AND \"$2\" = $1", 1, 1, "a = '$1' AND \"$2\" = $2", ""},
      {"col$1 = $1", 0, 1, "col$1 = $1", ""},
      {"doc ? $1 AND doc ?| $2 AND doc ?& $3", 0, 3, "doc ? $1 AND doc ?| $2 AND doc ?& $3", ""},
      {"$$ = $1", 0, 1, "$$ = $1", ""},
      {"a = $2", 0, 1, "a = ", "fragment \"a = $2\": $2 has no parameter (1 given)"},
      {"a = $0", 0, 1, "a = ", "fragment \"a = $0\": $0 has no parameter (1 given)"},
      {"a = $99999999999999999999", 0, 1, "a = ",
       "fragment \"a = $99999999999999999999\": $99999999999999999999 has no parameter (1 given)"},
      {"a = ?", 0, 1, "a = ?", "fragment \"a = ?\": parameter $1 is not used"},
  };
  for (const auto& c : cases) {
    DynamicSql s;
    s.add_renumbered(c.fragment, c.offset, c.count);
    EXPECT_EQ(s.text(), c.text) << c.fragment.text;
    EXPECT_EQ(s.invalid(), c.invalid) << c.fragment.text;
  }
}

TEST(DynamicSql, PiecesJoinInOrder) {
  DynamicSql s("SELECT ");
  // placeholder(1) writes $1 for a bound value, whereas integer(20) writes the number into the
  // statement itself.
  s.ident("id").add(" FROM ").ident("sites").add(" WHERE ").ident("id").add(" = ").placeholder(1);
  s.add(" LIMIT ").integer(20);
  EXPECT_EQ(s.text(), R"(SELECT "id" FROM "sites" WHERE "id" = $1 LIMIT 20)");
  EXPECT_TRUE(s.invalid().empty());
  EXPECT_FALSE(s.empty());
  EXPECT_TRUE(DynamicSql().empty());
}

}  // namespace
}  // namespace zorvik::db
