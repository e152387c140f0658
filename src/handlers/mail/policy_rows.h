#pragma once
// The one row per domain of MTA-STS and TLS reporting: read with the
// defaults of a domain that never had one, and switched off in place.

#include <cstdint>
#include <string_view>

#include "db/record.h"
#include "log/log.h"

namespace zorvik::handlers {

// The domain's row; a missing row, or one that cannot be read, is the
// record's zero value (never enabled).
template <class P>
P policyOf(db::Executor& db, uint64_t domain_id) {
  return db::first(db, db::Query<P>().where_eq(&P::domain_id, domain_id)).value_or(P{});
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
