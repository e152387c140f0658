/*
 * Turns the query of a list route into bounded paging values and wraps an encoded page with its
 * totals.
 */
#include "handlers/common/pagination.h"

#include "base/text.h"

namespace zorvik::handlers {

int64_t parseIntParam(std::string_view text, int64_t fallback) {
  return text::parse_int(text).value_or(fallback);
}

PaginationParams ParsePagination(const http::Context& c) {
  PaginationParams p;
  p.Page = parseIntParam(c.query("page"), 1);
  if (p.Page < 1) p.Page = 1;
  p.PerPage = parseIntParam(c.query("per_page"), 25);
  // A size below 1 falls back to the default, not to the nearest bound: 0 gives 25, while 500
  // gives 200.
  if (p.PerPage < 1) p.PerPage = 25;
  if (p.PerPage > 200) p.PerPage = 200;
  p.Search = std::string(c.query("search"));
  p.Sort = std::string(c.query("sort"));
  const std::string_view order = c.query("order");
  p.Order = order == "desc" ? "desc" : "asc";
  return p;
}

PaginatedResponse NewPaginatedResponseRaw(json::Raw items, int64_t total, const PaginationParams& p) {
  PaginatedResponse r;
  r.data = std::move(items);
  r.total = total;
  r.page = p.Page;
  r.per_page = p.PerPage;
  // Rounds up: 51 rows at 25 a page give 75 / 25 = 3 pages, and 0 rows give 24 / 25 = 0.
  r.total_pages = p.PerPage > 0 ? (total + p.PerPage - 1) / p.PerPage : 0;
  return r;
}

}  // namespace zorvik::handlers
