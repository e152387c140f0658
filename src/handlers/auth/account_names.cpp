/*
 * Reads the first and last name for a login from the customers or the resellers table; a failed
 * query and a missing row both end as empty names.
 */
#include "handlers/auth/account_names.h"

#include <optional>

#include "db/conn.h"
#include "models/accounts.h"

namespace zorvik::handlers {

namespace {

constexpr std::string_view kCustomerNamesSql =
    "SELECT first_name, last_name FROM customers WHERE user_id = $1 ORDER BY id LIMIT 1";
constexpr std::string_view kResellerNamesSql =
    "SELECT first_name, last_name FROM resellers WHERE user_id = $1 ORDER BY id LIMIT 1";

std::optional<AccountNames> read(db::Executor& db, db::Sql sql, uint64_t user_id) {
  auto rows = db.exec(sql, {user_id});
  // Failure and no row look alike to the caller, so a database error never reaches the answer.
  if (!rows || rows->empty()) return std::nullopt;
  return AccountNames{std::string(rows->text(0, 0)), std::string(rows->text(0, 1))};
}

}  // namespace

AccountNames account_names(db::Executor& db, const models::User& user, bool any_row) {
  if (any_row) {
    // A customer row that holds empty names still counts as found, so the reseller row is not
    // tried then.
    if (auto n = read(db, kCustomerNamesSql, user.id)) return *n;
    return read(db, kResellerNamesSql, user.id).value_or(AccountNames{});
  }
  if (user.role == "customer") return read(db, kCustomerNamesSql, user.id).value_or(AccountNames{});
  if (user.role == "reseller") return read(db, kResellerNamesSql, user.id).value_or(AccountNames{});
  return {};
}

}  // namespace zorvik::handlers
