#pragma once
// Paging of list routes: the query parameters and the "data" of a page.

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.h"
#include "json/json.h"

namespace zorvik::handlers {

struct PaginationParams {
  int64_t Page = 1;
  int64_t PerPage = 25;
  std::string Search;
  std::string Sort;
  std::string Order = "asc";

  // Saturates instead of overflowing for absurd page numbers; such a page
  // is simply empty.
  int64_t Offset() const {
    if (PerPage <= 0 || Page <= 1) return 0;
    if (Page - 1 > INT64_MAX / PerPage) return INT64_MAX;
    return (Page - 1) * PerPage;
  }
};

// The "data" of every paginated list. The items are encoded when the page is
// built, so one record type serves lists of every kind.
struct PaginatedResponse {
  json::Raw data;
  int64_t total = 0;
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total_pages = 0;
};
BOOST_DESCRIBE_STRUCT(PaginatedResponse, (), (data, total, page, per_page, total_pages))

// Decimal integer with an optional sign; the fallback for empty or invalid text.
int64_t parseIntParam(std::string_view text, int64_t fallback);

PaginationParams ParsePagination(const http::Context& c);

PaginatedResponse NewPaginatedResponseRaw(json::Raw items, int64_t total, const PaginationParams& p);

template <class List>
PaginatedResponse NewPaginatedResponse(const List& items, int64_t total, const PaginationParams& p) {
  return NewPaginatedResponseRaw(json::Raw{json::encode(items)}, total, p);
}

}  // namespace zorvik::handlers
