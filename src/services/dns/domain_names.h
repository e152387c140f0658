#pragma once
// Who holds a host name. Names are stored as entered; ownership and
// uniqueness are decided on the folded form (ASCII lower case, no final
// dot), the form certificates, nginx and DNS see. A name at or below
// another customer's domain belongs to that customer: the most specific
// zone answers for it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

// ASCII lower case without one final dot.
std::string FoldName(std::string_view name);

// The folded name and each name above it: "Shop.A.example." gives
// "shop.a.example", "a.example", "example".
std::vector<std::string> FoldedNameAndParents(std::string_view name);

// Whether a domain row of a customer other than customer_id (0: of any
// customer) equals the name or a name above it.
Result<bool> NameAtOrBelowForeignDomain(db::Executor& db, std::string_view name,
                                        uint64_t customer_id);

// Whether a domain row of a customer other than customer_id holds the name
// itself (compared folded): a certificate or mail entry of that name is
// that customer's as well.
Result<bool> NameHeldByOtherCustomer(db::Executor& db, std::string_view name,
                                     uint64_t customer_id);

// Whether a domain row of customer_id equals one of the names or a name
// above one of them.
Result<bool> NameAtOrBelowOwnDomain(db::Executor& db, std::span<const std::string> names,
                                    uint64_t customer_id);

}  // namespace zorvik::services
