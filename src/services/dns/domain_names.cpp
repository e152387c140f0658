/*
 * Decides whether host names fall under domains held by one customer or by others. A name is
 * folded and spread into itself and its parents, and a single query compares them all with the
 * domains table, so the depth of a name costs no extra queries. A failed query is returned as an
 * error and not as false, so callers can tell it from a name nobody holds.
 */
#include "services/dns/domain_names.h"

#include "base/text.h"
#include "db/pool.h"

namespace zorvik::services {

namespace {

// The expression matches the folded-name index of the domains table.
constexpr db::Sql kForeignAtOrAbove =
    "SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = ANY($1) AND customer_id <> $2 LIMIT 1";
constexpr db::Sql kOwnAtOrAbove =
    "SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = ANY($1) AND customer_id = $2 LIMIT 1";

Result<bool> anyRow(db::Executor& db, db::Sql sql, const std::vector<std::string>& names,
                    uint64_t customer_id) {
  auto rows = db.exec(sql, {names, customer_id});
  if (!rows) return fail(rows.error().wrap("check domain holders"));
  return !rows->empty();
}

}  // namespace

std::string FoldName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return text::to_lower_ascii(name);
}

std::vector<std::string> FoldedNameAndParents(std::string_view name) {
  std::vector<std::string> out;
  std::string n = FoldName(name);
  while (!n.empty()) {
    out.push_back(n);
    const size_t dot = n.find('.');
    if (dot == std::string::npos) break;
    // Drops the leftmost label: "shop.a.example" becomes "a.example". Each turn shortens the name,
    // so the loop ends.
    n.erase(0, dot + 1);
  }
  return out;
}

Result<bool> NameAtOrBelowForeignDomain(db::Executor& db, std::string_view name,
                                        uint64_t customer_id) {
  const auto names = FoldedNameAndParents(name);
  // An empty name or a lone "." has nothing to look up.
  if (names.empty()) return false;
  return anyRow(db, kForeignAtOrAbove, names, customer_id);
}

Result<bool> NameHeldByOtherCustomer(db::Executor& db, std::string_view name,
                                     uint64_t customer_id) {
  // Parents are left out here: a row "a.example" does not match "shop.a.example".
  return anyRow(db, kForeignAtOrAbove, {FoldName(name)}, customer_id);
}

Result<bool> NameAtOrBelowOwnDomain(db::Executor& db, std::span<const std::string> names,
                                    uint64_t customer_id) {
  std::vector<std::string> all;
  for (const auto& n : names)
    for (auto& p : FoldedNameAndParents(n)) all.push_back(std::move(p));
  if (all.empty()) return false;
  return anyRow(db, kOwnAtOrAbove, all, customer_id);
}

}  // namespace zorvik::services
