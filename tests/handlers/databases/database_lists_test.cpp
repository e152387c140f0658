// The three database lists through the assembled API: paging, the sort
// whitelist, the searches and filters, and the scope of the reseller and
// the customer.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "databases_fixture.h"
#include "db/record.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

class DatabaseListsTest : public DatabasesTest {
 protected:
  // The names on a list answer, in order; the whole page object in page.
  std::vector<std::string> names(const HttpResponse& r, boost::json::object* page = nullptr) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = json_of(r);
    std::vector<std::string> out;
    if (!body["data"].is_object()) return out;
    auto& data = body["data"].as_object();
    if (page) *page = data;
    for (auto& item : data["data"].as_array()) out.push_back(text(item.as_object().at("name")));
    return out;
  }
  void named(const Owner& o, std::string first, std::string last, std::string email) {
    ASSERT_TRUE(pool().exec(
        "UPDATE customers SET first_name = $2, last_name = $3, email = $4 WHERE id = $1",
        {o.customer.id, first, last, email}));
  }
  // Creation times one second apart, in the order given.
  void aged(const std::vector<std::string>& in_order) {
    for (size_t i = 0; i < in_order.size(); ++i)
      ASSERT_TRUE(
          pool().exec("UPDATE databases SET created_at = now() - make_interval(secs => $2) "
                      "WHERE name = $1",
                      {in_order[i], static_cast<int64_t>(in_order.size() - i)}));
  }
};

// The administrator's first page costs the same at any size: its total is
// the database's counter, its rows come in index order, and the join
// visits only the page's customers.
TEST_F(DatabaseListsTest, TheAdminListCountsNoRowsAndPagesThroughAnIndex) {
  auto a = owner(7);
  // Rows of about a kilobyte (the sealed password stands in for a real
  // row's width), so that the table takes more pages than a page's 25
  // look-ups touch: at a few dozen pages a read of the whole table costs
  // no more than the look-ups, and the planner rightly takes it.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO databases (subscription_id, customer_id, name, db_user, engine, "
      "db_password_enc, created_at, updated_at) SELECT $1, $2, 'c7_bulk' || g, 'c7_bulk' || g, "
      "'mysql', repeat('x', 1000), now() - g * interval '1 second', now() "
      "FROM generate_series(1, 5000) g",
      {a.sub.id, a.customer.id}));
  ASSERT_TRUE(pool().exec("VACUUM ANALYZE databases"));
  constexpr std::string_view kCounted = "(SELECT count(*) FROM databases))";
  constexpr std::string_view kCounting = "SELECT count(*) FROM databases LEFT JOIN";
  constexpr std::string_view kPage =
      R"(ORDER BY databases."created_at" ASC, databases.id ASC LIMIT $3) page JOIN databases ON)";
  const auto counted_before = StatementCalls(pool(), kCounted);
  const auto counts_before = StatementCalls(pool(), kCounting);
  const auto page_before = StatementCalls(pool(), kPage);
  const auto blocks_before = StatementBlocksBefore(pool(), kPage);
  ASSERT_TRUE(counted_before && counts_before && page_before && blocks_before);
  boost::json::object page;
  auto got = names(admin("GET", "/databases"), &page);
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got.front(), "c7_bulk5000");
  EXPECT_EQ(page.at("total").as_int64(), 5000);
  EXPECT_EQ(*StatementCalls(pool(), kCounted), *counted_before + 1);
  EXPECT_EQ(*StatementCalls(pool(), kCounting), *counts_before);
  ASSERT_EQ(*StatementCalls(pool(), kPage), *page_before + 1) << "another page statement";
  auto blocks = StatementBlocks(pool(), kPage);
  auto pages = TablePages(pool(), "databases");
  ASSERT_TRUE(blocks && pages);
  // A read of the table touches every page; the page's look-ups (and a
  // first run's planning, more of it on a loaded machine) stay below.
  EXPECT_LT(*blocks - *blocks_before, *pages)
      << "the page read the table, " << *blocks - *blocks_before << " of " << *pages;
  // A deep page skips ids in the index, then joins only the page's 25. What
  // the skip reads depends on the visibility map (index entries alone once
  // it is set), which the test cannot settle: it sees the shape run.
  constexpr std::string_view kDeep = "ASC LIMIT $4 OFFSET $1) page JOIN databases ON";
  const auto deep_before = StatementCalls(pool(), kDeep);
  ASSERT_TRUE(deep_before);
  got = names(admin("GET", "/databases?page=181"), &page);
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got.front(), "c7_bulk500");
  EXPECT_EQ(*StatementCalls(pool(), kDeep), *deep_before + 1) << "the deep page joined first";
  // A filter is counted exactly.
  names(admin("GET", "/databases?customer_id=7"), &page);
  EXPECT_EQ(page.at("total").as_int64(), 5000);
}

TEST_F(DatabaseListsTest, AdminListPagesSearchesAndSortsByItsWhitelist) {
  auto a = owner(7);
  auto b = owner(8);
  named(a, "Erika", "Muster", "erika@muster.example");
  named(b, "Hans", "Brot", "hans@bakery.example");
  auto sealed = crypto::Encrypt(test_secret_key(), "pw");
  ASSERT_TRUE(sealed);
  stored(a, "c7_shop", "mysql", *sealed);
  stored(a, "c7_blog", "");
  stored(b, "c8_bread", "postgres");
  aged({"c8_bread", "c7_shop", "c7_blog"});

  // By creation time unless told otherwise, a sort key outside the
  // whitelist included; an upper-case DESC is no "desc".
  const std::vector<std::string> oldest_first{"c8_bread", "c7_shop", "c7_blog"};
  EXPECT_EQ(names(admin("GET", "/databases")), oldest_first);
  EXPECT_EQ(names(admin("GET", "/databases?sort=size&order=desc")),
            (std::vector<std::string>{"c7_blog", "c7_shop", "c8_bread"}));
  EXPECT_EQ(names(admin("GET", "/databases?sort=name;drop&order=DESC")), oldest_first);
  EXPECT_EQ(names(admin("GET", "/databases?sort=name")),
            (std::vector<std::string>{"c7_blog", "c7_shop", "c8_bread"}));
  EXPECT_EQ(names(admin("GET", "/databases?sort=customer_id&order=desc")).front(), "c8_bread");

  // Five fields, without regard to case; the customer filter beside it.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"search=SHOP", {"c7_shop"}},
      {"search=brot", {"c8_bread"}},            // last name
      {"search=hans", {"c8_bread"}},            // first name and e-mail
      {"search=bakery.example", {"c8_bread"}},  // e-mail only
      {"search=c7_&sort=name", {"c7_blog", "c7_shop"}},
      {"customer_id=7&sort=name", {"c7_blog", "c7_shop"}},
      {"customer_id=7&search=bread", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    EXPECT_EQ(names(admin("GET", "/databases?" + tc.query)), tc.want);
  }

  // Paging: 500 a page gives 200, page 0 the first; the figures beside.
  boost::json::object page;
  EXPECT_EQ(names(admin("GET", "/databases?per_page=500&page=0"), &page), oldest_first);
  EXPECT_EQ(page["per_page"].as_int64(), 200);
  EXPECT_EQ(page["page"].as_int64(), 1);
  EXPECT_EQ(names(admin("GET", "/databases?per_page=2&page=2"), &page),
            std::vector<std::string>{"c7_blog"});
  EXPECT_EQ(page["total"].as_int64(), 3);
  EXPECT_EQ(page["total_pages"].as_int64(), 2);

  // The items: the list item of a read, the engine and password rules.
  auto body = json_of(admin("GET", "/databases?sort=name"));
  auto& items = body["data"].as_object()["data"].as_array();
  auto blog = items[0].as_object();
  EXPECT_EQ(keys_of(blog),
            (std::vector<std::string>{"id", "customer_id", "customer_name", "name", "db_user",
                                      "engine", "has_password", "created_at", "updated_at"}));
  EXPECT_EQ(text(blog["customer_name"]), "Erika Muster");
  EXPECT_EQ(text(blog["engine"]), "mysql");
  EXPECT_FALSE(blog["has_password"].as_bool());
  EXPECT_TRUE(items[1].as_object()["has_password"].as_bool());
  EXPECT_EQ(text(items[2].as_object()["engine"]), "postgres");

  // Nothing found: zero figures and an empty list.
  EXPECT_EQ(names(admin("GET", "/databases?search=nothing"), &page), std::vector<std::string>{});
  EXPECT_EQ(page["total"].as_int64(), 0);
  EXPECT_EQ(page["total_pages"].as_int64(), 0);
  EXPECT_TRUE(page["data"].as_array().empty());

  // A customer id that is no number reaches the store, which refuses it.
  EXPECT_EQ(head(admin("GET", "/databases?customer_id=seven")),
            "500 internal server error | An unexpected error occurred");
  EXPECT_EQ(logs_.with_msg("failed to count databases").size(), 1u);
}

TEST_F(DatabaseListsTest, ResellerSeesItsCustomersDatabasesOnly) {
  auto reseller = h_.reseller();
  auto mine = owner(7, true, {}, reseller.id);
  auto loose = owner(8);  // no reseller
  auto other_reseller = h_.reseller();
  auto foreign = owner(9, true, {}, other_reseller.id);
  named(mine, "Erika", "Muster", "erika@shop.example");
  named(loose, "Erika", "Loose", "erika@loose.example");
  named(foreign, "Erika", "Fremd", "erika@fremd.example");
  stored(mine, "c7_shop");
  stored(loose, "c8_shop");
  stored(foreign, "c9_shop");
  const std::string auth = bearer_of(reseller.user_id);

  EXPECT_EQ(names(as(auth, "GET", "/reseller/databases")), std::vector<std::string>{"c7_shop"});
  // A search that matches every customer stays within the reseller's.
  for (std::string q : {"shop", "erika", "loose.example", "fremd"}) {
    SCOPED_TRACE(q);
    auto want = q == "shop" || q == "erika" ? std::vector<std::string>{"c7_shop"}
                                            : std::vector<std::string>{};
    EXPECT_EQ(names(as(auth, "GET", "/reseller/databases?search=" + q)), want);
  }
  EXPECT_EQ(names(as(auth, "GET", "/reseller/databases?search=muster")),
            std::vector<std::string>{"c7_shop"});

  // A reseller login without its record: 404 with an empty message.
  auto bare = h_.reseller();
  ASSERT_TRUE(pool().exec("UPDATE users SET reseller_id = NULL WHERE reseller_id = $1", {bare.id}));
  ASSERT_TRUE(pool().exec("DELETE FROM resellers WHERE id = $1", {bare.id}));
  EXPECT_EQ(head(as(bearer_of(bare.user_id), "GET", "/reseller/databases")),
            "404 reseller not found | ");
}

TEST_F(DatabaseListsTest, CustomerSeesItsOwnAndFiltersBySubscription) {
  auto o = owner(7);
  auto other = owner(8);
  named(o, "Erika", "Muster", "erika@shop.example");
  auto second = h_.subscription(o.customer, h_.package());
  stored(o, "c7_shop");
  auto loose = stored(o, "c7_loose");
  auto later = stored(o, "c7_later");
  ASSERT_TRUE(pool().exec("UPDATE databases SET subscription_id = NULL WHERE id = $1", {loose.id}));
  ASSERT_TRUE(pool().exec("UPDATE databases SET subscription_id = $2 WHERE id = $1",
                          {later.id, second.id}));
  stored(other, "c8_shop");

  EXPECT_EQ(names(as(o.auth, "GET", "/databases?sort=name")),
            (std::vector<std::string>{"c7_later", "c7_loose", "c7_shop"}));
  // A subscription's list shows the records without one, too.
  EXPECT_EQ(
      names(as(o.auth, "GET", "/databases?sort=name&subscription_id=" + std::to_string(o.sub.id))),
      (std::vector<std::string>{"c7_loose", "c7_shop"}));
  // Two fields: the customer's own name finds nothing.
  EXPECT_EQ(names(as(o.auth, "GET", "/databases?search=LATER")),
            std::vector<std::string>{"c7_later"});
  EXPECT_EQ(names(as(o.auth, "GET", "/databases?search=erika")), std::vector<std::string>{});
  auto body = json_of(as(o.auth, "GET", "/databases?search=shop"));
  auto& items = body["data"].as_object()["data"].as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text(items[0].as_object()["customer_name"]), "Erika Muster");

  EXPECT_EQ(head(as(o.auth, "GET", "/databases?subscription_id=x")),
            "500 internal server error | An unexpected error occurred");
  EXPECT_EQ(logs_.with_msg("failed to count customer databases").size(), 1u);
  // A login without a customer record.
  EXPECT_EQ(head(as(auth_, "GET", "/databases")),
            "404 customer profile not found | Kein Kundenprofil gefunden");
}

}  // namespace
}  // namespace zorvik::testing
