#pragma once
// The first and last name shown beside a login: those of the customer row
// of a customer, of the reseller row of a reseller.

#include <string>

namespace zorvik::db {
class Executor;
}
namespace zorvik::models {
struct User;
}

namespace zorvik::handlers {

struct AccountNames {
  std::string first_name;
  std::string last_name;
};

// By the user's role; empty for an administrator or a missing row. With
// any_row the role is not looked at: the customer row, else the reseller
// row.
AccountNames account_names(db::Executor& db, const models::User& user, bool any_row = false);

}  // namespace zorvik::handlers
