// The database that the schema synchronisation builds, compared with the
// declarations of every record: columns, types, sizes, defaults,
// nullability and indexes; a second run changes nothing; a column that
// drifted from its declaration is brought back in line.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/schema.h"
#include "models/registry.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

// Rebuilds the tables from models::AllModels in an emptied schema and judges db::sync_schema by
// what PostgreSQL itself reports about the result. The first test walks the declared models and
// looks each column and index up in maps filled from the catalogue. The other tests damage the
// users table by hand after a first run and call sync_schema again, expecting either a full repair
// or an error. Text snapshots taken before and after a run stand in for a field-by-field
// comparison.
std::string expected_data_type(const db::ColumnInfo& c) {
  switch (c.type) {
    // A serial column is a plain bigint to the catalogue; only its nextval default sets it apart,
    // and the test checks that separately.
    case db::SqlType::kBigSerial:
    case db::SqlType::kBigInt:
      return "bigint";
    case db::SqlType::kDecimal:
      return "numeric";
    case db::SqlType::kBoolean:
      return "boolean";
    case db::SqlType::kVarchar:
      return "character varying";
    case db::SqlType::kTimestampTz:
      return "timestamp with time zone";
    case db::SqlType::kJsonb:
      return "jsonb";
    // A type without a case is expected to be stored as text, so one stored otherwise fails the
    // comparison until it gets a case here.
    default:
      return "text";
  }
}

// Everything the catalogue says about the schema, as comparable text.
std::map<std::string, std::string> snapshot(db::Executor& ex) {
  std::map<std::string, std::string> out;
  auto cols = ex.exec(
      "SELECT table_name, column_name, data_type, COALESCE(character_maximum_length, 0), "
      "COALESCE(column_default, ''), is_nullable FROM information_schema.columns "
      "WHERE table_schema = current_schema()");
  EXPECT_TRUE(cols);
  // EXPECT_TRUE does not stop the function, so the loop tests the result itself before touching
  // it. A bigint column that is NOT NULL and has no default is stored as "bigint 0 [] NO".
  for (int i = 0; cols && i < cols->size(); ++i)
    out["col " + std::string(cols->text(i, 0)) + "." + std::string(cols->text(i, 1))] =
        std::string(cols->text(i, 2)) + " " + std::string(cols->text(i, 3)) + " [" + std::string(cols->text(i, 4)) +
        "] " + std::string(cols->text(i, 5));
  // The index definition carries uniqueness, column order and any WHERE clause, so a change in one
  // of them alters the snapshot.
  auto idx = ex.exec("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema()");
  EXPECT_TRUE(idx);
  for (int i = 0; idx && i < idx->size(); ++i) out["idx " + std::string(idx->text(i, 0))] = idx->text(i, 1);
  return out;
}

class CatalogueTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("DROP SCHEMA public CASCADE; CREATE SCHEMA public"));
  }
};

TEST_F(CatalogueTest, EveryTableMatchesItsDeclaration) {
  const auto models = models::AllModels();
  auto st = db::sync_schema(pool(), models);
  ASSERT_TRUE(st) << st.error().message();

  std::set<std::string> tables;
  // The maps below are keyed by table name, so two models sharing a table have to be caught here.
  for (const db::Model* m : models) EXPECT_TRUE(tables.insert(m->table).second) << "twice: " << m->table;

  // The order by ordinal_position matters: live_order is filled by appending, and its result is
  // compared with the declared order.
  auto cols = pool().exec(
      "SELECT table_name, column_name, data_type, COALESCE(character_maximum_length, 0), "
      "COALESCE(column_default, ''), is_nullable = 'YES' FROM information_schema.columns "
      "WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position");
  ASSERT_TRUE(cols);
  std::map<std::string, std::vector<std::string>> live_order;
  std::map<std::pair<std::string, std::string>, int> row_of;
  for (int i = 0; i < cols->size(); ++i) {
    live_order[std::string(cols->text(i, 0))].emplace_back(cols->text(i, 1));
    row_of[{std::string(cols->text(i, 0)), std::string(cols->text(i, 1))}] = i;
  }
  for (const db::Model* m : models) {
    SCOPED_TRACE(m->table);
    std::vector<std::string> declared;
    for (const auto& c : m->columns) declared.push_back(c.name);
    // operator[] yields an empty list for a table that was never created, so that case shows up as
    // a plain difference.
    EXPECT_EQ(live_order[m->table], declared) << "columns and their order";
    for (const auto& c : m->columns) {
      auto it = row_of.find({m->table, c.name});
      // A missing column has already failed the order comparison, and there is no row to read for
      // it.
      if (it == row_of.end()) continue;
      const int i = it->second;
      EXPECT_EQ(cols->text(i, 2), expected_data_type(c)) << c.name;
      EXPECT_EQ(cols->get<int64_t>(i, 3), c.type == db::SqlType::kVarchar ? c.size : 0) << c.name;
      // The rest of a serial default names its sequence, so only the eight characters of
      // "nextval(" are compared.
      if (c.type == db::SqlType::kBigSerial)
        EXPECT_EQ(cols->text(i, 4).substr(0, 8), "nextval(") << c.name;
      else
        EXPECT_EQ(db::normalize_default(cols->text(i, 4)),
                  db::normalize_default(c.default_expr.text))
            << c.name;
      EXPECT_EQ(cols->get<bool>(i, 5), !c.not_null()) << c.name;
    }
  }

  // WITH ORDINALITY keeps the key columns in index order; without it (a, b) and (b, a) could not
  // be told apart reliably.
  auto idx = pool().exec(
      "SELECT t.relname, i.relname, ix.indisunique, ix.indisprimary, "
      "array_to_string(ARRAY(SELECT a.attname FROM unnest(ix.indkey) WITH ORDINALITY k(n, o) "
      "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.n ORDER BY k.o), ',') "
      "FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid JOIN pg_class i ON i.oid = ix.indexrelid "
      "JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = current_schema()");
  ASSERT_TRUE(idx);
  std::map<std::string, std::tuple<std::string, bool, std::string>> live_idx;
  for (int i = 0; i < idx->size(); ++i) {
    if (idx->get<bool>(i, 3)) continue;  // primary keys
    live_idx[std::string(idx->text(i, 1))] = {std::string(idx->text(i, 0)), idx->get<bool>(i, 2),
                                              std::string(idx->text(i, 4))};
  }
  size_t declared_indexes = 0;
  for (const db::Model* m : models) {
    for (const auto& ix : m->indexes) {
      ++declared_indexes;
      std::string cols_text;
      for (const auto& c : ix.columns) cols_text += (cols_text.empty() ? "" : ",") + c;
      auto it = live_idx.find(ix.name);
      ASSERT_NE(it, live_idx.end()) << "missing index " << ix.name;
      EXPECT_EQ(std::get<0>(it->second), m->table) << ix.name;
      EXPECT_EQ(std::get<1>(it->second), ix.unique) << ix.name;
      EXPECT_EQ(std::get<2>(it->second), cols_text) << ix.name;
    }
  }
  // Every declared name was found above, so a higher live count means extra indexes. A name
  // declared twice breaks the equality too, as the map holds it once.
  EXPECT_EQ(live_idx.size(), declared_indexes) << "indexes that nothing declares";

  // A second run finds nothing to do.
  const auto before = snapshot(pool());
  ASSERT_TRUE(db::sync_schema(pool(), models));
  EXPECT_EQ(snapshot(pool()), before);
}

TEST_F(CatalogueTest, DriftedColumnsAreBroughtInLine) {
  const auto models = models::AllModels();
  ASSERT_TRUE(db::sync_schema(pool(), models));
  const auto clean = snapshot(pool());
  // An older schema: a wider varchar, text where a number belongs, a lost
  // default, a NOT NULL column that allows NULL (with a NULL in it), a
  // missing column and a missing index.
  ASSERT_TRUE(pool().exec_script(
      "INSERT INTO users (email, password) VALUES ('old@example.com', 'x');"
      "ALTER TABLE users ALTER COLUMN language TYPE varchar(20);"
      "ALTER TABLE users ALTER COLUMN role DROP DEFAULT;"
      "ALTER TABLE users ALTER COLUMN role SET DEFAULT 'admin';"
      "ALTER TABLE users ALTER COLUMN password_version TYPE text;"
      "ALTER TABLE users ALTER COLUMN password_version DROP DEFAULT;"
      "ALTER TABLE users ALTER COLUMN totp_enabled DROP NOT NULL;"
      "UPDATE users SET totp_enabled = NULL;"
      "ALTER TABLE users DROP COLUMN updated_at;"
      "DROP INDEX idx_users_reseller_id;"));
  auto st = db::sync_schema(pool(), models);
  ASSERT_TRUE(st) << st.error().message();
  // The snapshot is keyed by name, so updated_at may return as the last column and still compare
  // equal; column order is not checked here.
  EXPECT_EQ(snapshot(pool()), clean);
  auto row = pool().exec("SELECT totp_enabled, password_version FROM users WHERE email = 'old@example.com'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0, 0), "f");  // the NULL became the default
  // The row was written before the column became text, so its value has to survive the way there
  // and back.
  EXPECT_EQ(row->text(0, 1), "0");
}

TEST_F(CatalogueTest, AFailureNamesTheRecordType) {
  ASSERT_TRUE(db::sync_schema(pool(), models::AllModels()));
  // A value that cannot become the declared type stops the run.
  ASSERT_TRUE(pool().exec_script(
      "ALTER TABLE users ALTER COLUMN password_version TYPE text;"
      "UPDATE users SET password_version = 'many';"
      "INSERT INTO users (email, password, password_version) VALUES ('b@example.com', 'x', 'many')"));
  auto st = db::sync_schema(pool(), models::AllModels());
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the message is left open.
  EXPECT_EQ(st.error().message().rfind("automigrate failed for models.User: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace zorvik::testing
