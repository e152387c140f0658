#pragma once
// What a reseller's customers hold: the customers, and their sites,
// domains (aliases included), databases, mailboxes and subscriptions. Read from the
// counters that the database keeps in the transactions that write those
// rows (table reseller_usage, kept by triggers that the migration
// installs): a few rows a reseller whatever its size, equal to a count of
// the rows in every snapshot, so a quota check reads what a count would
// have read. While the counters are missing (their migration step failed)
// the rows are counted instead.

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <vector>

#include "base/error.h"
#include "db/conn.h"

namespace zorvik::handlers {

struct resellerUsage {
  int64_t customers_used = 0;
  int64_t sites_used = 0;
  int64_t domains_used = 0;
  int64_t databases_used = 0;
  int64_t mailboxes_used = 0;
  // Not answered: the total of the reseller's subscription list.
  int64_t subscriptions = 0;
};
BOOST_DESCRIBE_STRUCT(resellerUsage, (),
                      (customers_used, sites_used, domains_used, databases_used, mailboxes_used))

// The counters' sums, with whether they are in: the last trigger of their
// install exists, and the one of the subscriptions that came last to them,
// both made in the transaction that fills them. A statement short to plan,
// since a page runs it every time.
constexpr db::Sql kResellerUsage =
    "SELECT r.id, coalesce(sum(u.customers), 0)::bigint, coalesce(sum(u.sites), 0)::bigint, "
    "coalesce(sum(u.domains), 0)::bigint, coalesce(sum(u.databases), 0)::bigint, "
    "coalesce(sum(u.mailboxes), 0)::bigint, coalesce(sum(u.subscriptions), 0)::bigint, k.counted "
    "FROM resellers r "
    "CROSS JOIN (SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'reseller_usage_gone' "
    "AND tgrelid = 'resellers'::regclass) AND EXISTS (SELECT 1 FROM pg_trigger "
    "WHERE tgname = 'reseller_usage_insert' AND tgrelid = 'subscriptions'::regclass) AS counted) k "
    "LEFT JOIN reseller_usage u ON u.reseller_id = r.id WHERE r.id = ANY($1) GROUP BY r.id, k.counted";
// The same counted, while the counters are missing.
constexpr db::Sql kResellerUsageCounted =
    "SELECT r.id, (SELECT count(*) FROM customers c WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM sites s JOIN customers c ON c.id = s.customer_id WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM domains d JOIN customers c ON c.id = d.customer_id WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM databases d JOIN customers c ON c.id = d.customer_id "
    "WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM mailboxes m JOIN customers c ON c.id = m.customer_id "
    "WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM subscriptions s JOIN customers c ON c.id = s.customer_id "
    "WHERE c.reseller_id = r.id), true FROM resellers r WHERE r.id = ANY($1)";

// The usage of every reseller of ids that exists: one statement while the
// counters are in, a second one that counts while they are not.
inline Result<std::map<uint64_t, resellerUsage>> resellerUsageOf(db::Executor& db,
                                                                 const std::vector<int64_t>& ids) {
  auto rows = db.exec(kResellerUsage, {ids});
  if (!rows) return fail(rows.error());
  for (int i = 0; i < rows->size(); ++i)
    if (!rows->get<bool>(i, 7)) {
      rows = db.exec(kResellerUsageCounted, {ids});
      if (!rows) return fail(rows.error());
      break;
    }
  std::map<uint64_t, resellerUsage> out;
  for (int i = 0; i < rows->size(); ++i)
    out[rows->get<uint64_t>(i, 0)] = {rows->get<int64_t>(i, 1), rows->get<int64_t>(i, 2),
                                      rows->get<int64_t>(i, 3), rows->get<int64_t>(i, 4),
                                      rows->get<int64_t>(i, 5), rows->get<int64_t>(i, 6)};
  return out;
}

// One reseller's; a reseller that does not exist holds nothing.
inline Result<resellerUsage> resellerUsageOf(db::Executor& db, uint64_t reseller_id) {
  auto all = resellerUsageOf(db, std::vector<int64_t>{static_cast<int64_t>(reseller_id)});
  if (!all) return fail(all.error());
  return (*all)[reseller_id];
}

}  // namespace zorvik::handlers
