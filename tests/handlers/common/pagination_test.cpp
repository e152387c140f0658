/*
 * List queries are parsed into page, size, search and sort settings, which then give the row
 * offset and the totals of the response. The tests send query strings through a real route for the
 * parsing, and build the settings by hand for the arithmetic and the JSON.
 */
#include "handlers/common/pagination.h"

#include <gtest/gtest.h>

#include "http/engine.h"

namespace zorvik::handlers {
namespace {

PaginationParams parse(const std::string& query) {
  http::Engine engine;
  PaginationParams out;
  // Copies the parsed values out by reference and sends no answer. This works because dispatch
  // runs the handler before it returns.
  engine.GET("/list", [&](http::Context& c) { out = ParsePagination(c); });
  http::Request req;
  req.method = "GET";
  req.target = "/list" + (query.empty() ? "" : "?" + query);
  engine.dispatch(req);
  return out;
}

TEST(Pagination, ParseTable) {
  struct Case {
    std::string query;
    int64_t page, per_page;
    std::string search, sort, order;
  };
  // A size that is below 1 or not a number falls back to 25, while one above 200 is cut to 200.
  // "%2B2" decodes to "+2" and is read as 2. Only lower-case "desc" reverses the order, the first
  // of two page values counts, and search keeps its outer spaces.
  const Case cases[] = {
      {"", 1, 25, "", "", "asc"},
      {"page=3&per_page=50", 3, 50, "", "", "asc"},
      {"per_page=0", 1, 25, "", "", "asc"},
      {"per_page=-5", 1, 25, "", "", "asc"},
      {"per_page=abc", 1, 25, "", "", "asc"},
      {"per_page=500", 1, 200, "", "", "asc"},
      {"per_page=200", 1, 200, "", "", "asc"},
      {"page=0", 1, 25, "", "", "asc"},
      {"page=-3", 1, 25, "", "", "asc"},
      {"page=x1", 1, 25, "", "", "asc"},
      {"page=%2B2", 2, 25, "", "", "asc"},
      {"order=DESC", 1, 25, "", "", "asc"},
      {"order=desc", 1, 25, "", "", "desc"},
      {"order=", 1, 25, "", "", "asc"},
      {"search=%20M%C3%BCller%20&sort=name%3BDROP", 1, 25, " Müller ", "name;DROP", "asc"},
      {"page=2&page=5", 2, 25, "", "", "asc"},
  };
  for (const auto& tc : cases) {
    auto p = parse(tc.query);
    EXPECT_EQ(p.Page, tc.page) << tc.query;
    EXPECT_EQ(p.PerPage, tc.per_page) << tc.query;
    EXPECT_EQ(p.Search, tc.search) << tc.query;
    EXPECT_EQ(p.Sort, tc.sort) << tc.query;
    EXPECT_EQ(p.Order, tc.order) << tc.query;
  }
}

TEST(Pagination, OffsetSaturatesForAbsurdPages) {
  // (3 - 1) * 25 = 50. The extra parentheses keep the macro from splitting its arguments at the
  // comma inside the braces.
  EXPECT_EQ((PaginationParams{.Page = 3, .PerPage = 25}).Offset(), 50);
  EXPECT_EQ((PaginationParams{.Page = 1, .PerPage = 25}).Offset(), 0);
  // (INT64_MAX - 1) * 200 does not fit in 64 bits, so the result stops at the maximum and does not
  // overflow.
  EXPECT_EQ((PaginationParams{.Page = INT64_MAX, .PerPage = 200}).Offset(), INT64_MAX);
}

TEST(Pagination, ResponseTotals) {
  PaginationParams p{.Page = 3, .PerPage = 25};
  struct Case {
    int64_t total, pages;
  };
  // Pages are rounded up: 25 rows fill one page of 25, row 26 opens a second, and no rows give no
  // pages.
  for (auto [total, pages] : {Case{0, 0}, Case{1, 1}, Case{25, 1}, Case{26, 2}, Case{50, 2}, Case{51, 3}}) {
    EXPECT_EQ(NewPaginatedResponse(std::vector<int>{}, total, p).total_pages, pages) << total;
  }
  // Page 3 is returned as asked although there are only 2 pages.
  EXPECT_EQ(json::encode(NewPaginatedResponse(std::vector<int>{}, 26, p)),
            R"({"data":[],"total":26,"page":3,"per_page":25,"total_pages":2})");
  EXPECT_EQ(json::encode(NewPaginatedResponse(std::vector<std::string>{"<a>"}, 1, PaginationParams{})),
            R"({"data":["\u003ca\u003e"],"total":1,"page":1,"per_page":25,"total_pages":1})");
  // A page size of zero yields zero pages and no division by zero.
  EXPECT_EQ(NewPaginatedResponse(std::vector<int>{}, 10, PaginationParams{.PerPage = 0}).total_pages, 0);
}

}  // namespace
}  // namespace zorvik::handlers
