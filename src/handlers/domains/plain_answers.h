#pragma once
// The DNS routes' body binding and row lookup by the path's :id; their
// refusals carry no "data" key.

#include <optional>
#include <utility>

#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"

namespace zorvik::handlers {

// The body bound into T, or nullopt after 400 with the binder's text and
// "Bad Request".
template <class T>
std::optional<T> bindPlain(http::Context& c) {
  const auto raw = c.body();
  if (!raw) return std::nullopt;
  auto r = json::bind<T>(*raw);
  if (!r) {
    answer(c, {400, r.error().message(), "Bad Request"}, Envelope::kPlain);
    return std::nullopt;
  }
  return std::move(*r);
}

// The path parameter as an unsigned decimal (0 included); nullopt after
// answering 400 "invalid id" / "Bad Request".
std::optional<uint64_t> dnsPathID(http::Context& c);

// The row the path's :id names; nullopt after 400, or not_found for a row
// that is missing or cannot be read.
template <class T>
std::optional<T> findByPathID(http::Context& c, db::Executor& db, const Answer& not_found) {
  auto id = dnsPathID(c);
  if (!id) return std::nullopt;
  auto row = db::find<T>(db, *id);
  if (!row) {
    answer(c, not_found, Envelope::kPlain);
    return std::nullopt;
  }
  return std::move(*row);
}

}  // namespace zorvik::handlers
