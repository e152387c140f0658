#pragma once
// The one row per domain of MTA-STS, TLS reporting and DMARC collection:
// read with the defaults of a domain that never had one, stored on enabling,
// and switched off in place.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "db/record.h"
#include "log/log.h"

namespace zorvik::handlers {

// The domain's row; a missing row is the record's zero value (never
// enabled), a failed read the caller's failure: never "off" on a guess.
template <class P>
Result<P> policyOf(db::Executor& db, uint64_t domain_id) {
  auto row = db::first(db, db::Query<P>().where_eq(&P::domain_id, domain_id));
  if (!row && db::is_not_found(row.error())) return P{};
  return row;
}

// The domain's row inserted, or its `update` columns overwritten. A failure
// is only logged: the servers or the zone have the change already.
template <class P>
void storePolicy(db::Executor& db, P& row, std::vector<db::Member<P>> update, std::string_view what,
                 std::string_view domain) {
  if (auto st = db::upsert(db, row, {.conflict = {&P::domain_id}, .update = std::move(update)});
      !st) {
    log::warn(what, {{"error", st.error().message()}, {"domain", domain}});
  }
}

// enabled = false on the domain's row; no row, nothing changes. A failure
// is only logged: the switch-off on the servers has happened already.
template <class P>
void disablePolicy(db::Executor& db, uint64_t domain_id, std::string_view what) {
  if (auto st = db::update(db, db::Query<P>().where_eq(&P::domain_id, domain_id),
                           {{&P::enabled, false}});
      !st) {
    log::warn(what, {{"error", st.error().message()}, {"domain_id", domain_id}});
  }
}

}  // namespace zorvik::handlers
