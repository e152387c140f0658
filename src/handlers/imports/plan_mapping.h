#pragma once
// The automatic mapping of a fresh plan onto what the panel has: each site
// the package named like its source service plan and the pool address
// equal to its source address, each customer the panel customer with the
// same e-mail address, with candidates by address or by name. What the
// plan already carries is never changed; the administrator may change the
// rest afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/conn.h"
#include "handlers/imports/plan.h"

namespace zorvik::handlers::imports {

struct MappingPackage {
  uint64_t id = 0;
  std::string name;
};
struct MappingAddress {
  uint64_t id = 0;
  std::string address;
};
struct MappingCustomer {
  uint64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string user_email;  // empty without a user
};

// What the mapping compares with, each list in ascending id order. A list
// that could not be read is empty; the mapping then leaves those fields.
struct MappingTables {
  std::vector<MappingPackage> packages;
  std::vector<MappingAddress> addresses;  // active and open for hosting
  std::vector<MappingCustomer> customers;
};

Result<std::vector<MappingPackage>> ReadMappingPackages(db::Executor& db);
Result<std::vector<MappingAddress>> ReadMappingAddresses(db::Executor& db);
Result<std::vector<MappingCustomer>> ReadMappingCustomers(db::Executor& db);

void MapPlan(ImportPlan& plan, const MappingTables& tables);

}  // namespace zorvik::handlers::imports
