// Statements against a real server: parameters of every kind, reading
// results, error texts, the prepared statement cache.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/pool.h"
#include "support/pg.h"

namespace zorvik::db {
namespace {

using zorvik::testing::DbTest;

// Sends values and statements through a pool to the server and compares what comes back with what
// went in. A call yields either rows or an error, so each test asserts success before it
// dereferences the result, and failures are matched by SQLSTATE, by message or by both. Statements
// that don't care which connection serves them go straight to the pool. Tests that rely on session
// state, such as a time zone or the prepared statements, hold one lease throughout, because that
// state belongs to a single connection. The tests of the cache size open a pool of their own,
// since the size is an option given at opening.
class Exec : public DbTest {};

// Each text makes two trips: once echoed by a cast, once stored in a table and read back by its
// id, so a change made on the way in or out shows up in either.
TEST_F(Exec, TextRoundTripsUnchanged) {
  ASSERT_TRUE(pool().exec_script("CREATE TABLE notes (id bigserial PRIMARY KEY, body text)"));
  // The cases hold characters that mean something in SQL literals, in escapes or as placeholders.
  // The DROP TABLE text would do harm only if it were spliced into the statement, which the row
  // count at the end would reveal.
  const std::string cases[] = {
      "plain",
      "",
      "it's",
      "two '' quotes",
      R"(back\slash \' \\)",
      "\"double\"",
      "'); DROP TABLE notes; --",
      "$1 $2 ? %s",
      "tab\tnew\nline",
      "ünïcødé ✓ 日本語 🎉",
  };
  for (const auto& text : cases) {
    auto echoed = pool().exec("SELECT $1::text AS v", {text});
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(echoed->get<std::string>(0, 0), text);

    auto ins = pool().exec("INSERT INTO notes (body) VALUES ($1) RETURNING id", {text});
    ASSERT_TRUE(ins) << ins.error().message();
    auto back = pool().exec("SELECT body, length(body) AS chars FROM notes WHERE id = $1",
                            {ins->get<int64_t>(0, 0)});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1);
    EXPECT_EQ(back->get<std::string>(0, 0), text);
  }
  // Code points, not bytes: the text reached the server as UTF-8.
  auto n = pool().exec("SELECT length($1::text)", {"ünï✓🎉"});
  ASSERT_TRUE(n);
  // The five characters take 2 + 1 + 2 + 3 + 4 = 12 bytes in UTF-8, so a server that took them for
  // single-byte text would answer 12.
  EXPECT_EQ(n->get<int64_t>(0, 0), 5);
  auto count = pool().exec("SELECT count(*) FROM notes");
  ASSERT_TRUE(count) << "the table must still exist";
  // Ten cases, one insert each. A dropped table would already fail the assertion above, and a lost
  // or doubled insert changes this number.
  EXPECT_EQ(count->get<int64_t>(0, 0), int64_t(std::size(cases)));
}

TEST_F(Exec, BadTextIsRejectedBeforeReachingTheServer) {
  // The length is passed explicitly because the constructor from a plain C string would stop at
  // the NUL and keep only "a".
  std::string with_nul("a\0b", 3);
  auto r = pool().exec("SELECT $1::text, $2::text", {"ok", with_nul});
  ASSERT_FALSE(r);
  // The first parameter is fine, so the message has to name the position of the bad one, counted
  // from 1 like the placeholders.
  EXPECT_EQ(r.error().message(), "parameter $2 contains a NUL byte");

  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Here the SQLSTATE is checked rather than
  // the wording.
  auto bad_utf8 = pool().exec("SELECT $1::text", {std::string("\xff\xfe")});
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().sqlstate(), "22021");
}

TEST_F(Exec, IntegersFloatsAndBools) {
  // The minimum is the delicate one: its magnitude is one more than the maximum, so reading the
  // digits first and negating afterwards would overflow.
  for (int64_t v : {int64_t(0), int64_t(-1), std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    auto r = pool().exec("SELECT $1::int8", {v});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->get<int64_t>(0, 0), v);
  }
  // The server infers int4 from the cast; an int32 reads it back.
  auto i4 = pool().exec("SELECT $1::int4, $2::int2", {2147483647, -32768});
  ASSERT_TRUE(i4);
  EXPECT_EQ(i4->get<int32_t>(0, 0), 2147483647);
  EXPECT_EQ(i4->get<int16_t>(0, 1), -32768);
  // 2147483647 doesn't fit an int16, whose maximum is 32767, and try_get must report that instead
  // of cutting the value down. The column is called "int4" because the server names a bare cast
  // after its type.
  auto narrow = i4->try_get<int16_t>(0, 0);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(), "column \"int4\": value 2147483647 out of range");

  // The largest uint64, 18446744073709551615, is about twice the int8 maximum, so the cast is to
  // numeric, which holds it exactly.
  auto u = pool().exec("SELECT $1::numeric", {std::numeric_limits<uint64_t>::max()});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->get<uint64_t>(0, 0), std::numeric_limits<uint64_t>::max());
  // 2^40 is 1099511627776, far above the int4 maximum of 2147483647. The value must fail as out of
  // range, not wrap to its low 32 bits, which are zero.
  auto too_big = pool().exec("SELECT $1::int4", {int64_t(1) << 40});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().sqlstate(), "22003");

  // The comparison is exact on purpose. 0.1 and 1/3 have no finite binary form and 5e-324 is the
  // smallest positive double, so a conversion that drops digits in either direction fails here.
  for (double v : {0.0, 0.1, -1.5e300, 5e-324, 1.0 / 3, std::numeric_limits<double>::infinity()}) {
    auto r = pool().exec("SELECT $1::float8", {v});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->get<double>(0, 0), v);
  }
  // NaN is unequal to itself, so it can't go through the EXPECT_EQ of the loop above.
  auto nan = pool().exec("SELECT $1::float8", {std::numeric_limits<double>::quiet_NaN()});
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->get<double>(0, 0)));

  auto b = pool().exec("SELECT $1::bool, $2::bool, $1::bool AND $2::bool", {true, false});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->get<bool>(0, 0));
  EXPECT_FALSE(b->get<bool>(0, 1));
  EXPECT_FALSE(b->get<bool>(0, 2));
}

TEST_F(Exec, TimesRoundTripToTheMicrosecond) {
  ASSERT_TRUE(pool().exec_script("CREATE TABLE stamps (at timestamptz NOT NULL)"));
  // The values lie on both sides of the epoch. One microsecond before it is
  // 1969-12-31T23:59:59.999999Z, which goes wrong if a negative count is split into seconds by
  // rounding toward zero.
  const Time cases[] = {
      Time(),                                      // 0001-01-01T00:00:00Z
      Time::from_unix_micros(0),                   // the epoch
      Time::from_unix_micros(1765771579123456),    // with microseconds
      Time::from_unix_micros(-1),                  // just before the epoch
      Time::from_unix_micros(253402300799999999),  // 9999-12-31T23:59:59.999999Z
  };
  for (const Time& t : cases) {
    // The same parameter is read back with and without a cast, and both columns must give the same
    // instant.
    auto r = pool().exec("SELECT $1::timestamptz AS t, $1 AS untyped", {t});
    ASSERT_TRUE(r) << t.rfc3339() << ": " << r.error().message();
    EXPECT_EQ(r->get<Time>(0, 0), t) << r->text(0, 0);
    EXPECT_EQ(r->get<Time>(0, 1), t);
    ASSERT_TRUE(pool().exec("INSERT INTO stamps VALUES ($1)", {t}));
  }
  auto all = pool().exec("SELECT at FROM stamps ORDER BY at");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5);
  EXPECT_TRUE(all->get<Time>(0, 0).is_zero());
  // Sorted, the rows are year 1, the microsecond before the epoch, the epoch, 2025 and 9999, so
  // the epoch is row 2.
  EXPECT_EQ(all->get<Time>(2, 0), Time::from_unix_micros(0));

  // Ambiguous functions resolve because times are sent as timestamptz.
  auto day =
      pool().exec("SELECT date_trunc('day', $1)", {Time::from_unix_micros(1765771579123456)});
  ASSERT_TRUE(day) << day.error().message();
  // The input is 2025-12-15T04:06:19.123456Z. date_trunc cuts at midnight in the session's zone,
  // so this result also depends on the session running in UTC.
  EXPECT_EQ(day->get<Time>(0, 0).rfc3339(), "2025-12-15T00:00:00Z");
}

TEST_F(Exec, TimesReadTheSameInOtherSessionTimeZones) {
  const Time t = Time::from_unix_micros(1765771579123456);
  // One lease for the whole test: the zone is a session setting, and a statement sent through the
  // pool might run on a connection that doesn't have it.
  auto lease = pool().acquire();
  ASSERT_TRUE(lease);
  // The server prints a timestamptz in the session's zone, so the reader has to apply the printed
  // offset. These zones are half-hour ones on either side of UTC and one at +14, which shifts the
  // calendar date for many instants.
  for (const char* zone : {"Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati"}) {
    // The false makes the setting last for the session. With true it would end with this
    // statement's own transaction, and the next query would run in the old zone.
    ASSERT_TRUE(lease->exec("SELECT set_config('TimeZone', $1, false)", {zone}));
    auto r = lease->exec("SELECT $1::timestamptz", {t});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<Time>(0, 0), t) << zone << " " << r->text(0, 0);
  }
  // An old date in a zone with a local mean time offset (seconds).
  ASSERT_TRUE(lease->exec_script("SET TimeZone = 'Europe/Amsterdam'"));
  auto old = lease->exec("SELECT $1::timestamptz", {*Time::parse_rfc3339("1800-01-01T00:00:00Z")});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->get<Time>(0, 0).rfc3339(), "1800-01-01T00:00:00Z") << old->text(0, 0);
  // RESET returns to the value the session started with, not to a built-in default, which is why
  // the SHOW below can tell what the connection string asked for.
  ASSERT_TRUE(lease->exec_script("RESET TimeZone"));
  auto zone = lease->exec("SHOW TimeZone");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->get<std::string>(0, 0), "UTC") << "the DSN's TimeZone=UTC reached the server";
}

TEST_F(Exec, NullsInAndOut) {
  std::optional<int64_t> none;
  std::optional<std::string> some = "x";
  // NULL is passed both as a bare nullopt and as empty optionals of several types. The filled
  // optional in $3 checks that an optional with a value is sent as that value.
  auto r = pool().exec(
      "SELECT $1::text AS a, $2::int8 AS b, $3::text AS c, $4::timestamptz AS d, "
      "$5::bool AS e, $6::float8 AS f",
      {std::nullopt, none, some, std::optional<Time>(), std::optional<bool>(), std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  for (int col : {0, 1, 3, 4, 5}) EXPECT_TRUE(r->is_null(0, col)) << col;
  EXPECT_FALSE(r->is_null(0, 2));
  // Plain getters read NULL as the zero value, optional ones as nullopt.
  EXPECT_EQ(r->get<std::string>(0, 0), "");
  EXPECT_EQ(r->get<int64_t>(0, 1), 0);
  EXPECT_TRUE(r->get<Time>(0, 3).is_zero());
  EXPECT_FALSE(r->get<bool>(0, 4));
  EXPECT_EQ(r->get<double>(0, 5), 0.0);
  // try_get returns a result around the optional, so the star unwraps the result only. A NULL is
  // thus a success that holds nullopt, distinct from a failed read.
  EXPECT_EQ(*r->try_get<std::optional<std::string>>(0, "a"), std::nullopt);
  EXPECT_EQ(*r->try_get<std::optional<int64_t>>(0, "b"), std::nullopt);
  EXPECT_EQ(*r->try_get<std::optional<Time>>(0, "d"), std::nullopt);
  EXPECT_EQ(*r->try_get<std::optional<std::string>>(0, "c"), "x");

  // An empty text is a value, not NULL.
  auto empty = pool().exec("SELECT ''::text, NULL::text, ''::text IS NULL");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty->try_get<std::optional<std::string>>(0, 0), std::optional<std::string>(""));
  EXPECT_EQ(*empty->try_get<std::optional<std::string>>(0, 1), std::nullopt);
  EXPECT_FALSE(empty->cell(0, 0).null);
  EXPECT_TRUE(empty->cell(0, 1).null);
  // The raw text of a cell is the server's own spelling, which for a false boolean is "f".
  EXPECT_EQ(empty->cell(0, 2).text, "f");

  // Here the server itself judges the parameter, which shows that an empty optional arrives as
  // NULL and not as a zero.
  auto is_null = pool().exec("SELECT $1::int8 IS NULL", {none});
  ASSERT_TRUE(is_null);
  EXPECT_TRUE(is_null->get<bool>(0, 0));
}

TEST_F(Exec, ArraysForAny) {
  // The names hold a comma, a double quote and the word NULL, each special inside an array
  // literal. Unquoted, 'a,b' would become two elements and NULL a null element.
  ASSERT_TRUE(pool().exec_script(
      "CREATE TABLE tags (id int PRIMARY KEY, name text);"
      "INSERT INTO tags VALUES (1, 'a,b'), (2, 'c\"d'), (3, 'NULL'), (4, 'plain')"));
  // Types come from the context: int4 column against an array of integers.
  auto ids = pool().exec("SELECT name FROM tags WHERE id = ANY($1) ORDER BY id",
                         {std::vector<int64_t>{1, 3, 99}});
  ASSERT_TRUE(ids) << ids.error().message();
  // 99 matches no row, so two of the three ids come back, and row 1 is id 3, whose name is the
  // four-letter text NULL.
  ASSERT_EQ(ids->size(), 2);
  EXPECT_EQ(ids->get<std::string>(1, 0), "NULL");
  auto names = pool().exec("SELECT id FROM tags WHERE name = ANY($1) ORDER BY id",
                           {std::vector<std::string>{"a,b", "c\"d", "NULL"}});
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 3);
  EXPECT_EQ(names->get<int>(2, 0), 3);
  // Nothing equals any element of an empty array, so the filter rejects every row. count(*) still
  // returns one row, holding 0.
  auto none = pool().exec("SELECT count(*) FROM tags WHERE id = ANY($1)", {std::vector<int64_t>{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get<int64_t>(0, 0), 0);
}

TEST_F(Exec, ResultShapeAndCounts) {
  ASSERT_TRUE(pool().exec_script("CREATE TABLE items (id int, name text)"));
  auto ins = pool().exec("INSERT INTO items VALUES ($1, $2), ($3, $4), ($5, $6)",
                         {1, "a", 2, "b", 3, "c"});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->affected(), 3);
  // The last number of the command tag is the row count. Without RETURNING the insert yields no
  // rows, so the result is empty although three rows were affected.
  EXPECT_EQ(ins->command(), "INSERT 0 3");
  EXPECT_TRUE(ins->empty());
  auto upd = pool().exec("UPDATE items SET name = $1 WHERE id >= $2", {"z", 2});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->affected(), 2);
  auto none = pool().exec("DELETE FROM items WHERE id = $1", {42});
  ASSERT_TRUE(none);
  // Matching nothing is a success with a count of zero, not an error, so callers that need a row
  // to exist must look at affected().
  EXPECT_EQ(none->affected(), 0);

  // The quotes keep the capital in the alias; unquoted, the server would fold it to "id" and two
  // columns would share a name.
  auto rows = pool().exec("SELECT id, name, 1 AS \"Id\" FROM items ORDER BY id");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3);
  EXPECT_EQ(rows->columns(), 3);
  EXPECT_EQ(rows->column("id"), 0);
  EXPECT_EQ(rows->column("Id"), 2);  // names are matched exactly
  EXPECT_EQ(rows->column("ID"), -1);
  EXPECT_EQ(rows->column_name(1), "name");
  std::vector<std::string> names;
  for (Row row : *rows) names.push_back(*row.try_get<std::string>("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "z", "z"}));

  // A column the result lacks is an error, by name or by position, never a
  // zero; a positional read of it stops a debug build.
  auto missing = rows->try_get<int64_t>(0, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "column \"nope\" is not in the result");
  auto beyond = rows->try_get<int64_t>(0, 3);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "column 3 is not in the result");
  // The macro expects a death only if this file is compiled without NDEBUG, and otherwise just
  // runs the read. The result reader has to be built the same way for the two to agree.
  EXPECT_DEBUG_DEATH((void)rows->get<int64_t>(0, 3), "read of a missing cell: column 3");
  // Rows count from 0, so row 3 is the first one past the end of three.
  auto past = rows->try_get<int64_t>(3, 0);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "row 3 is not in the result (3 rows)");
  // Row 0 still reads "a" because the update touched only ids 2 and up. Text that is no number is
  // an error that quotes the cell.
  auto wrong = rows->try_get<int64_t>(0, "name");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "column \"name\": cannot read \"a\" as int64");
}

TEST_F(Exec, ErrorsCarryTheirSqlstate) {
  ASSERT_TRUE(
      pool().exec_script("CREATE TABLE users (id serial PRIMARY KEY, email text,"
                         " CONSTRAINT users_email_key UNIQUE (email))"));
  ASSERT_TRUE(pool().exec("INSERT INTO users (email) VALUES ($1)", {"a@example.com"}));
  auto dup = pool().exec("INSERT INTO users (email) VALUES ($1)", {"a@example.com"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sqlstate(), "23505");
  EXPECT_EQ(dup.error().message(),
            "ERROR: duplicate key value violates unique constraint \"users_email_key\" "
            "(SQLSTATE 23505)");
  EXPECT_TRUE(is_unique_violation(dup.error()));

  struct Case {
    Sql sql;
    std::string code, message;
  };
  // Each statement runs through exec and again through exec_script, and both must give the same
  // code. The insert names id with an explicit NULL, since leaving the column out would let the
  // serial default fill it.
  const Case cases[] = {
      {"SELEC 1", "42601", "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"SELECT * FROM missing_table", "42P01",
       "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)"},
      {"SELECT 1/0", "22012", "ERROR: division by zero (SQLSTATE 22012)"},
      {"INSERT INTO users (id, email) VALUES (NULL, 'x')", "23502",
       "ERROR: null value in column \"id\" of relation \"users\" violates not-null constraint "
       "(SQLSTATE 23502)"},
  };
  for (const auto& c : cases) {
    auto r = pool().exec(c.sql);
    ASSERT_FALSE(r) << c.sql.text;
    EXPECT_EQ(r.error().sqlstate(), c.code) << c.sql.text;
    EXPECT_EQ(r.error().message(), c.message);
    auto s = pool().exec_script(c.sql);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().sqlstate(), c.code) << "script: " << c.sql.text;
  }
  // Statement errors leave the connection fit for reuse.
  EXPECT_EQ(pool().stats().closed_broken, 0u);
}

// An assembled statement reaches the server with its identifiers quoted;
// one with a bad identifier is refused before anything is sent.
TEST_F(Exec, AssembledStatementsRunOnlyWhenValid) {
  // A quoted identifier may hold anything if its inner quotes are doubled, as the handwritten
  // SELECT below spells it. Left unquoted, the semicolon would end the statement and start a DROP.
  const std::string table = "Odd \"name\"; DROP TABLE x";
  DynamicSql create("CREATE TABLE ");
  ASSERT_TRUE(pool().exec_script(create.ident(table).add(" (v int)")));
  DynamicSql insert("INSERT INTO ");
  ASSERT_TRUE(pool().exec(insert.ident(table).add(" VALUES (").placeholder(1).add(")"), {7}));
  auto back = pool().exec("SELECT v FROM \"Odd \"\"name\"\"; DROP TABLE x\"");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->get<int>(0, 0), 7);

  DynamicSql drop("DROP TABLE ");
  // The bad identifier isn't reported here. The builder keeps the error, and it comes out when the
  // statement is handed to exec or exec_script.
  drop.ident("");
  auto r = pool().exec(drop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "statement not run: empty identifier");
  auto s = pool().exec_script(drop);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "statement not run: empty identifier");
}

// A one-off statement tells what it changed and leaves no prepared
// statement behind on its connection.
TEST_F(Exec, AOneOffStatementCountsItsRowsUnprepared) {
  ASSERT_TRUE(pool().exec_script("CREATE TABLE once (x int); INSERT INTO once VALUES (1), (2), (3)"));
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  // Taken from the leased connection before the update, so that the count after it is compared on
  // the same connection.
  const size_t prepared = lease->conn().prepared_count();
  DynamicSql update("UPDATE ");
  update.ident("once").add(" SET x = 0 WHERE x > 1");
  auto r = lease->exec_once(update);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->affected(), 2);
  EXPECT_EQ(lease->conn().prepared_count(), prepared);
  // The first run set the rows 2 and 3 to 0, so nothing is above 1 any more and the same statement
  // now changes no rows. The lease is still held, so this one runs on another connection.
  r = pool().exec_once(update);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->affected(), 0);
  auto read = lease->exec_once(DynamicSql("SELECT sum(x) FROM once"));
  ASSERT_TRUE(read) << read.error().message();
  // The values are now 1, 0 and 0, which sum to 1.
  EXPECT_EQ(read->text(0, 0), "1");

  DynamicSql bad("UPDATE ");
  bad.ident("");
  auto refused = pool().exec_once(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "statement not run: empty identifier");
  // This statement is well formed, so it does reach the server, and the error is the server's own,
  // with its SQLSTATE.
  auto failed = pool().exec_once(DynamicSql("UPDATE missing_table SET x = 1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlstate(), "42P01");
}

TEST_F(Exec, ScriptsRunSeveralStatements) {
  ASSERT_TRUE(pool().exec_script(
      "CREATE TABLE s1 (x int); INSERT INTO s1 VALUES (1), (2); CREATE INDEX ON s1 (x);"));
  auto r = pool().exec("SELECT sum(x) FROM s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<int64_t>(0, 0), 3);
  // A failing statement stops the script; earlier ones of the same implicit
  // transaction are undone.
  auto bad = pool().exec_script("INSERT INTO s1 VALUES (3); SELECT 1/0; INSERT INTO s1 VALUES (4)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate(), "22012");
  r = pool().exec("SELECT count(*) FROM s1");
  ASSERT_TRUE(r);
  // The two rows of the first script remain: the insert of 3 was rolled back with the failing
  // statement and the insert of 4 was never run.
  EXPECT_EQ(r->get<int64_t>(0, 0), 2);
}

// Tells how often the server has executed the prepared statement with this exact text, by adding
// its generic and custom plan counts. It must run on the lease under test, as the view lists only
// the current session. Negative results mark trouble: -1 if the query failed, and -100 minus the
// number of matches if that isn't one, so -100 for none and -102 for two.
int64_t prepared_uses(Lease& lease, std::string_view sql) {
  auto r = lease.exec(
      "SELECT count(*), coalesce(sum(generic_plans + custom_plans), 0)::int8"
      " FROM pg_prepared_statements WHERE statement = $1",
      {sql});
  if (!r) return -1;
  if (r->get<int64_t>(0, 0) != 1) return -r->get<int64_t>(0, 0) - 100;
  return r->get<int64_t>(0, 1);
}

TEST_F(Exec, StatementsArePreparedOncePerConnection) {
  auto lease = pool().acquire();
  ASSERT_TRUE(lease);
  constexpr Sql sql = "SELECT $1::int8 + 1";
  for (int i = 0; i < 4; ++i) {
    auto r = lease->exec(sql, {i});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<int64_t>(0, 0), i + 1);
  }
  // One prepared statement, executed four times.
  EXPECT_EQ(prepared_uses(*lease, sql.text), 4);
  // Read after prepared_uses, whose own query goes through the same exec and may add an entry to
  // the cache.
  const size_t cached = lease->conn().prepared_count();
  ASSERT_TRUE(lease->exec(sql, {9}));
  // A new parameter value must not prepare anything anew: the statement's text is unchanged, so
  // the count stays.
  EXPECT_EQ(lease->conn().prepared_count(), cached);
}

TEST_F(Exec, StatementCacheEvictsTheLeastRecentlyUsed) {
  auto opts = zorvik::testing::TestDatabase::pool_options();
  opts.statement_cache = 2;
  auto small = Pool::open(database().dsn(), opts);
  ASSERT_TRUE(small);
  auto lease = (*small)->acquire();
  ASSERT_TRUE(lease);
  // With room for two, the second "SELECT 1" is a hit that makes "SELECT 2" the older entry, and
  // "SELECT 3" then needs a place.
  for (Sql sql : std::initializer_list<Sql>{"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3"})
    ASSERT_TRUE(lease->exec(sql));
  // "SELECT 2" was the oldest when "SELECT 3" came; listing evicts "SELECT 1".
  auto list = lease->exec("SELECT statement FROM pg_prepared_statements ORDER BY statement");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (Row row : *list) names.push_back(row.get<std::string>(0));
  // This is the server's own list, so an evicted statement must also have been deallocated there
  // before the listing ran. The listing shows itself because it is prepared before it runs.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "SELECT 3", "SELECT statement FROM pg_prepared_statements ORDER BY statement"}));
  EXPECT_EQ(lease->conn().prepared_count(), 2u);
}

TEST_F(Exec, UnpreparedWhenTheCacheIsOff) {
  auto opts = zorvik::testing::TestDatabase::pool_options();
  opts.statement_cache = 0;
  auto plain = Pool::open(database().dsn(), opts);
  ASSERT_TRUE(plain);
  auto lease = (*plain)->acquire();
  ASSERT_TRUE(lease);
  // Without a cache the parameters still travel apart from the statement, so the quote in the
  // first one needs no escaping.
  auto r = lease->exec("SELECT $1::text || $2::text", {"a'", "b"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<std::string>(0, 0), "a'b");
  auto dup = lease->exec("SELECT 1/$1::int", {0});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sqlstate(), "22012");
  auto count = lease->exec("SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(count);
  // Zero includes the counting query itself, which would appear in the view if it had been
  // prepared under the cache.
  EXPECT_EQ(count->get<int64_t>(0, 0), 0);
}

TEST_F(Exec, PreparedStatementsSurviveSchemaChangesAndDeallocate) {
  ASSERT_TRUE(pool().exec_script("CREATE TABLE evolving (a int); INSERT INTO evolving VALUES (1)"));
  auto lease = pool().acquire();
  ASSERT_TRUE(lease);
  // Prepares the statement while the table has one column. The lease is kept so that the later
  // runs meet this same prepared statement.
  auto before = lease->exec("SELECT * FROM evolving");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->columns(), 1);
  ASSERT_TRUE(lease->exec_script("ALTER TABLE evolving ADD COLUMN b int DEFAULT 7"));
  // The star now covers two columns, and PostgreSQL refuses to run a prepared statement whose
  // result columns have changed. exec has to get past that without the caller seeing an error.
  auto after = lease->exec("SELECT * FROM evolving");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->columns(), 2);
  EXPECT_EQ(*after->try_get<int>(0, "b"), 7);

  // Removes the prepared statements on the server by a plain script instead of by eviction, and
  // the next exec must still succeed although the one it used before is gone.
  ASSERT_TRUE(lease->exec_script("DEALLOCATE ALL"));
  auto again = lease->exec("SELECT * FROM evolving");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again->try_get<int>(0, "a"), 1);
}

}  // namespace
}  // namespace zorvik::db
