// The record mapping against a real server: defaults on insert, the
// "as given" option, references written NULL for 0, updates, upserts,
// lists, and the JSON form that the same declaration gives.

#include "db/record.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "json/json.h"
#include "models/accounts.h"
#include "models/packages.h"
#include "support/pg.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

// A small record of the test's own, so the mapping is seen apart from the
// tables of the data model.
struct Parent {
  uint64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Parent, (), (id, name))
ZORVIK_DB_RECORD(Parent)

struct Gadget {
  uint64_t id = 0;
  std::string name;
  uint64_t parent_id = 0;
  int64_t workers = 0;
  bool enabled = false;
  double ratio = 0;
  std::string note;
  std::optional<uint64_t> owner_id;
  std::optional<Time> seen_at;
  std::string secret;
  std::string label;  // filled in by answers, no column
  std::vector<Parent> parents;  // association, never sent
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Gadget, (), (id, name, parent_id, workers, enabled, ratio, note, owner_id,
                                   seen_at, secret, label, parents, created_at, updated_at))
ZORVIK_DB_RECORD(Gadget)

using db::col;
constexpr db::Column kParentColumns[] = {col("id").primary_key(), col("name").not_null()};
ZORVIK_DB_TABLE(Parent, "parents", kParentColumns)

constexpr db::Column kGadgetColumns[] = {
    col("id").primary_key(),
    col("name").varchar(40).not_null().unique_index(),
    col("parent_id").index().ref(),
    col("workers").not_null().default_sql("5"),
    col("enabled").not_null().default_sql("true"),
    col("ratio").default_sql("0.5"),
    col("note").default_sql("'n/a'").omit_empty(),
    col("owner_id").omit_empty(),
    col("secret").column("secret_enc").never_sent(),
    col("label").not_stored().json("display_label"),
};
constexpr db::Index kGadgetIndexes[] = {{"idx_gadget_parent_enabled", "parent_id, enabled"}};
ZORVIK_DB_TABLE_INDEXED(Gadget, "gadgets", kGadgetColumns, kGadgetIndexes)

class RecordTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("DROP TABLE IF EXISTS gadgets; DROP TABLE IF EXISTS parents"));
    const db::Model* models[] = {&db::model<Parent>(), &db::model<Gadget>()};
    auto s = db::sync_schema(pool(), models);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(pool().exec_script(
        "ALTER TABLE gadgets ADD CONSTRAINT fk_g_parent FOREIGN KEY (parent_id) REFERENCES parents(id)"));
  }
};

TEST_F(RecordTest, ZeroValuesTakeTheDefaultsAndAsGivenKeepsThem) {
  Gadget g{.name = "a"};
  auto s = db::insert(pool(), g);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GT(g.id, 0u);
  EXPECT_EQ(g.workers, 5);
  EXPECT_TRUE(g.enabled);
  EXPECT_DOUBLE_EQ(g.ratio, 0.5);
  EXPECT_EQ(g.note, "n/a");
  EXPECT_FALSE(g.created_at.is_zero());
  EXPECT_EQ(g.created_at, g.updated_at);

  Gadget h{.name = "b"};
  ASSERT_TRUE(db::insert(pool(), h, {.as_given = {&Gadget::workers, &Gadget::enabled}}));
  EXPECT_EQ(h.workers, 0);
  EXPECT_FALSE(h.enabled);
  auto back = db::find<Gadget>(pool(), h.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->workers, 0);
  EXPECT_FALSE(back->enabled);
  EXPECT_EQ(back->note, "n/a");
}

TEST_F(RecordTest, AReferenceOfZeroIsStoredAsNullAndFoundByZero) {
  Gadget g{.name = "orphan-free"};
  ASSERT_TRUE(db::insert(pool(), g));  // 0 would break the foreign key
  auto raw = pool().exec("SELECT parent_id IS NULL FROM gadgets WHERE id = $1", {g.id});
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->get<bool>(0, 0));
  EXPECT_EQ(g.parent_id, 0u);  // NULL reads as 0

  Parent p{.name = "p"};
  ASSERT_TRUE(db::insert(pool(), p));
  Gadget child{.name = "child", .parent_id = p.id};
  ASSERT_TRUE(db::insert(pool(), child));

  auto none = db::list(pool(), db::Query<Gadget>().where_eq(&Gadget::parent_id, 0));
  ASSERT_TRUE(none) << none.error().message();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front().name, "orphan-free");

  // An update to 0 clears the reference the same way.
  ASSERT_TRUE(db::update_id<Gadget>(pool(), child.id, {{&Gadget::parent_id, 0}}));
  EXPECT_EQ(*db::count(pool(), db::Query<Gadget>().where_eq(&Gadget::parent_id, 0)), 2);
  // An optional reference is NULL when absent and 0 when set to 0.
  EXPECT_EQ(*db::count(pool(), db::Query<Gadget>().where("owner_id IS NULL")), 2);
}

TEST_F(RecordTest, UpdateSaveDeleteAndUpsert) {
  Gadget g{.name = "u", .workers = 2};
  ASSERT_TRUE(db::insert(pool(), g));
  const Time inserted = g.updated_at;

  auto n =
      db::update(pool(), db::Query<Gadget>().where("name = $1", {"u"}), {{&Gadget::workers, 9}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto after = db::find<Gadget>(pool(), g.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->workers, 9);
  EXPECT_GE(after->updated_at, inserted);

  after->workers = 0;  // save writes zero values too
  after->enabled = false;
  ASSERT_TRUE(db::save(pool(), *after));
  auto saved = db::find<Gadget>(pool(), g.id);
  EXPECT_EQ(saved->workers, 0);
  EXPECT_FALSE(saved->enabled);

  Gadget dup{.name = "u", .workers = 3, .note = "again"};
  auto up = db::upsert(pool(), dup, {.conflict = {&Gadget::name}});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(dup.id, g.id);
  EXPECT_EQ(dup.workers, 3);
  EXPECT_EQ(dup.note, "again");

  // Updates and deletes without a condition are refused, not run.
  EXPECT_FALSE(db::update(pool(), db::Query<Gadget>(), {{&Gadget::workers, 1}}));
  EXPECT_FALSE(db::remove(pool(), db::Query<Gadget>()));
  EXPECT_EQ(*db::remove_id<Gadget>(pool(), g.id), 1);
  auto gone = db::find<Gadget>(pool(), g.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(db::is_not_found(gone.error()));
  EXPECT_EQ(gone.error().message(), "record not found");
}

TEST_F(RecordTest, ListsOrderLimitAndRefuseUnknownColumns) {
  for (const char* name : {"c", "a", "b", "d"}) {
    Gadget g{.name = name};
    ASSERT_TRUE(db::insert(pool(), g));
  }
  auto page =
      db::list(pool(), db::Query<Gadget>().order_by(&Gadget::name, true).limit(2).offset(1));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].name, "c");
  EXPECT_EQ((*page)[1].name, "b");

  auto first = db::first<Gadget>(pool());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "c");  // lowest id

  auto in = db::list(
      pool(), db::Query<Gadget>().where_in(&Gadget::name, std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(in->size(), 2u);

  // Names from outside (sort and filter keys) are checked against the model
  // when run; one that is not in it never reaches the SQL text.
  auto sorted =
      db::list(pool(), db::Query<Gadget>().order_by_name("name").where_eq_name("workers", 5));
  ASSERT_TRUE(sorted) << sorted.error().message();
  EXPECT_EQ(sorted->size(), 4u);
  EXPECT_EQ(sorted->front().name, "a");
  auto bad = db::list(pool(), db::Query<Gadget>().order_by_name("name; DROP TABLE gadgets"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown column \"name; DROP TABLE gadgets\" of table gadgets");
  auto nope = db::list(pool(), db::Query<Gadget>().where_eq_name("nope", 1));
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error().message(), "unknown column \"nope\" of table gadgets");
  // A member that is described but stored nowhere passes the compiler and
  // is refused when run.
  auto label = db::list(pool(), db::Query<Gadget>().where_eq(&Gadget::label, "x"));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message(), "member label of models.Gadget is not a stored column");
  // A value with SQL in it is only a value.
  auto odd = db::list(pool(), db::Query<Gadget>().where("name = $1", {"x' OR '1'='1"}));
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  EXPECT_EQ(*db::count<Gadget>(pool()), 4);
}

// A page is one prepared statement whose plan does not depend on its
// values: with the page size a parameter PostgreSQL kept planning it for
// every run. A deep page keeps its offset a parameter, one statement for
// all offsets.
TEST_F(RecordTest, APageIsPlannedOnceAndOffsetsShareAStatement) {
  // Enough rows that the price of a tenth of them shows.
  ASSERT_TRUE(pool().exec_script(
      "INSERT INTO gadgets (name, workers, created_at, updated_at) "
      "SELECT 'g' || i, 1 + i % 3, now(), now() FROM generate_series(0, 2999) i; "
      "ANALYZE gadgets"));
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  constexpr std::string_view kPage = "FROM \"gadgets\" WHERE \"workers\" = $1 ORDER BY";
  const auto plans0 = StatementPlans(*lease, kPage);
  const auto calls0 = StatementCalls(*lease, kPage);
  ASSERT_TRUE(plans0 && calls0);
  for (int i = 0; i < 20; ++i) {
    auto page = db::list(*lease, db::Query<Gadget>()
                                     .where_eq(&Gadget::workers, 1 + i % 3)
                                     .order_by(&Gadget::id, true)
                                     .limit(4));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->size(), 4u);
  }
  EXPECT_EQ(*StatementCalls(*lease, kPage) - *calls0, 20);
  EXPECT_LE(*StatementPlans(*lease, kPage) - *plans0, 6);

  std::vector<std::string> names;
  for (int64_t offset : {4, 8, 12}) {
    auto page = db::list(*lease, db::Query<Gadget>()
                                     .where_eq(&Gadget::workers, 1)
                                     .order_by(&Gadget::id)
                                     .limit(4)
                                     .offset(offset));
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& g : *page) names.push_back(g.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"g12", "g15", "g18", "g21", "g24", "g27", "g30",
                                             "g33", "g36", "g39", "g42", "g45"}));
  auto texts = lease->exec(
      "SELECT count(*) FROM pg_prepared_statements WHERE statement NOT LIKE '%pg_prepared%' "
      "AND strpos(statement, 'gadgets\" WHERE \"workers\" = $1 ORDER BY \"id\" LIMIT 4 OFFSET') > 0");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->get<int64_t>(0, 0), 1);
}

TEST_F(RecordTest, JsonFollowsTheDeclaration) {
  Gadget g{.id = 7, .name = "j", .workers = 1, .secret = "s3cret", .label = "Shown"};
  g.parents.push_back({1, "hidden"});
  g.created_at = *Time::parse_rfc3339("2026-01-02T03:04:05.25Z");
  const std::string out = json::encode(g);
  EXPECT_EQ(out,
            "{\"id\":7,\"name\":\"j\",\"parent_id\":0,\"workers\":1,\"enabled\":false,\"ratio\":0,"
            "\"seen_at\":null,\"display_label\":\"Shown\","
            "\"created_at\":\"2026-01-02T03:04:05.25Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}")
      << "note and owner_id are omitted when empty, the secret and the association never sent";
}

TEST_F(RecordTest, ScanMapsRawSqlByColumnName) {
  Gadget g{.name = "raw", .workers = 4};
  ASSERT_TRUE(db::insert(pool(), g));
  auto rows = db::query<Gadget>(pool(), "SELECT id, name, workers * 2 AS workers FROM gadgets WHERE name = $1",
                                {"raw"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().workers, 8);
  EXPECT_EQ(rows->front().id, g.id);

  // A result column that the record lacks is an error, not a member left at
  // zero: here a misspelt alias.
  auto misspelt = db::query<Gadget>(pool(), "SELECT id, workers * 2 AS wrokers FROM gadgets");
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(misspelt.error().message(),
            "column \"wrokers\" of the result is not a column of models.Gadget");
}

TEST_F(RecordTest, AListReadsOnlyTheColumnsItNames) {
  Gadget g{.name = "narrow", .workers = 3, .note = "kept", .owner_id = 9, .secret = "s"};
  ASSERT_TRUE(db::insert(pool(), g));
  Gadget other{.name = "other"};
  ASSERT_TRUE(db::insert(pool(), other));
  auto page = db::list(pool(), db::Query<Gadget>()
                                   .only({&Gadget::id, &Gadget::name, &Gadget::owner_id})
                                   .where_eq(&Gadget::workers, 3)
                                   .order_by(&Gadget::note)
                                   .limit(5));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  const Gadget& got = page->front();
  EXPECT_EQ(got.id, g.id);
  EXPECT_EQ(got.name, "narrow");
  EXPECT_EQ(got.owner_id, std::optional<uint64_t>(9));
  // The columns not named keep their zero values, though the row has them;
  // conditions and orders may name any column.
  EXPECT_EQ(got.workers, 0);
  EXPECT_EQ(got.note, "");
  EXPECT_EQ(got.secret, "");
  EXPECT_TRUE(got.created_at.is_zero());
  EXPECT_EQ(*db::count(pool(), db::Query<Gadget>().only({&Gadget::id})), 2);
  // A described member that is stored nowhere is refused when run.
  auto label = db::list(pool(), db::Query<Gadget>().only({&Gadget::id, &Gadget::label}));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message(), "member label of models.Gadget is not a stored column");
}

// Fragments number their own parameters; several fragments are joined with
// the numbers moved up, and a wrong count is an error before anything runs.
TEST_F(RecordTest, FragmentsNumberTheirOwnParameters) {
  for (const char* name : {"a", "b", "c"}) {
    Gadget g{.name = name, .workers = int64_t(name[0] - 'a' + 1)};
    ASSERT_TRUE(db::insert(pool(), g));
  }
  auto both = db::list(pool(), db::Query<Gadget>()
                                   .where_eq(&Gadget::enabled, true)
                                   .where("workers BETWEEN $1 AND $2", {2, 3})
                                   .where("(name = $1 OR name = $2 OR $1 = '')", {"b", "c"})
                                   .order_by(&Gadget::name));
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].name, "b");
  // A '$1' inside a quoted text is text.
  auto quoted = db::count(pool(), db::Query<Gadget>().where("name <> '$1' AND workers = $1", {1}));
  ASSERT_TRUE(quoted) << quoted.error().message();
  EXPECT_EQ(*quoted, 1);

  struct Case {
    db::Sql fragment;
    std::vector<db::Param> params;
    std::string error;
  };
  const Case cases[] = {
      {"workers = $2",
       {1},
       "statement not run: fragment \"workers = $2\": $2 has no parameter (1 given)"},
      {"workers = $1",
       {},
       "statement not run: fragment \"workers = $1\": $1 has no parameter (0 given)"},
      {"workers = $1",
       {1, 2},
       "statement not run: fragment \"workers = $1\": parameter $2 is not used"},
      {"workers = ?", {1}, "statement not run: fragment \"workers = ?\": parameter $1 is not used"},
  };
  for (const auto& c : cases) {
    auto r = db::count(pool(), db::Query<Gadget>().where(c.fragment, c.params));
    ASSERT_FALSE(r) << c.fragment.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The jsonb operators ?, ?| and ?& pass through untouched.
TEST_F(RecordTest, JsonbQuestionMarkOperatorsAreNotPlaceholders) {
  using models::Package;
  const db::Model* models[] = {&db::model<Package>()};
  ASSERT_TRUE(pool().exec_script("DROP TABLE IF EXISTS packages"));
  ASSERT_TRUE(db::sync_schema(pool(), models));
  Package ai{.name = "ai", .extension_permissions = {R"({"perm_ai_assistant": true})"}};
  Package scan{.name = "scan", .extension_permissions = {R"({"perm_malware_scan": false})"}};
  Package none{.name = "none"};
  for (Package* p : {&ai, &scan, &none}) ASSERT_TRUE(db::insert(pool(), *p));

  auto with_key = db::list(
      pool(), db::Query<Package>().where("extension_permissions ? $1", {"perm_ai_assistant"}));
  ASSERT_TRUE(with_key) << with_key.error().message();
  ASSERT_EQ(with_key->size(), 1u);
  EXPECT_EQ(with_key->front().name, "ai");

  auto any_key = db::list(pool(), db::Query<Package>()
                                      .where("extension_permissions ?| $1::text[]",
                                             {std::vector<std::string>{"perm_malware_scan", "x"}})
                                      .order_by(&Package::name));
  ASSERT_TRUE(any_key) << any_key.error().message();
  ASSERT_EQ(any_key->size(), 1u);
  EXPECT_EQ(any_key->front().name, "scan");

  auto all_keys = db::count(
      pool(), db::Query<Package>().where("extension_permissions ?& ARRAY['perm_ai_assistant']"));
  ASSERT_TRUE(all_keys) << all_keys.error().message();
  EXPECT_EQ(*all_keys, 1);

  // A plain statement keeps them as well.
  auto raw = pool().exec("SELECT count(*) FROM packages WHERE extension_permissions ? $1",
                         {"perm_malware_scan"});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->get<int64_t>(0, 0), 1);
}

TEST_F(RecordTest, UserDefaultsAndHiddenColumns) {
  const db::Model* models[] = {&db::model<models::User>()};
  ASSERT_TRUE(pool().exec_script("DROP TABLE IF EXISTS users"));
  ASSERT_TRUE(db::sync_schema(pool(), models));
  models::User u{.email = "a@example.com", .password = "$2a$hash", .totp_secret = "enc"};
  ASSERT_TRUE(db::insert(pool(), u));
  EXPECT_EQ(u.role, "customer");
  EXPECT_EQ(u.language, "de");
  EXPECT_TRUE(u.active);  // false on insert takes the default
  const std::string out = json::encode(u);
  for (const char* hidden : {"password", "totp_secret", "password_version"})
    EXPECT_EQ(out.find(std::string("\"") + hidden + "\""), std::string::npos) << hidden;
  EXPECT_EQ(out.find("reseller_id"), std::string::npos);
  models::User twin{.email = "a@example.com", .password = "x"};
  auto dup = db::insert(pool(), twin);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::is_unique_violation(dup.error()));
}

}  // namespace
}  // namespace zorvik::testing
