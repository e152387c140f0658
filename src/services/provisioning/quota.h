#pragma once
// Whether a subscription may get one more resource of a kind (its package's
// flags and count limits, and the pool of its customer's reseller), and what
// happens when its disk usage passes the package's quota. Stateless: make
// one on the spot over the executor at hand. Only a disk "block" calls an
// agent (the suspended sites' policy); it never answers a request; the
// permission and quota gate of the handlers turns its errors into answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "db/sql.h"
#include "models/customers.h"
#include "models/packages.h"
#include "models/servers.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Resolver;
}

namespace zorvik::services {

// Every refusal wraps one of these two: "quota exceeded: site-Limit (5)
// erreicht". Callers tell them apart with Error::is, also after wrapping.
inline constexpr ErrorValue ErrQuotaExceeded{"quota exceeded", ErrorKind::kConflict};
inline constexpr ErrorValue ErrPermissionDenied{"permission denied", ErrorKind::kForbidden};

// A subscription with the records it refers to; a missing package or
// customer row is nullopt, not an error.
struct LoadedSubscription {
  models::Subscription subscription;
  std::optional<models::Package> package;
  std::optional<models::Customer> customer;
};

// One kind of counted rows of a subscription and the package column that
// limits it.
struct CountedResource {
  std::string_view key;
  // SELECT count(*) of the rows that belong to the subscriptions in $1
  // (bigint[]).
  db::Sql count;
  int64_t models::Package::*limit;
};

// The fifteen resource keys that a package limits, in the order of the
// quota status first.
std::span<const CountedResource> CountedResources();
// nullptr for a key that no package limits.
const CountedResource* FindCountedResource(std::string_view key);
// The rows of the resource over the subscriptions.
Result<int64_t> CountResource(db::Executor& db, const CountedResource& r,
                              std::span<const uint64_t> subscription_ids);

// The package by id; nullopt for id 0 or a row that is gone.
Result<std::optional<models::Package>> FindPackage(db::Executor& db, uint64_t id);
// The subscription by id with its package (nullopt when that row is gone).
Result<LoadedSubscription> LoadSubscriptionWithPackage(db::Executor& db, uint64_t id);
// The customer's subscription in status "active" with the lowest id.
Result<models::Subscription> FirstActiveSubscription(db::Executor& db, uint64_t customer_id);

// The disk alert log line and the package's overuse policy for a figure
// of usage_mb: true when the policy is "block" and the figure is over the
// quota ("notify" logs).
bool OveruseCheck(uint64_t subscription_id, const models::Package& pkg, int64_t usage_mb);

class QuotaChecker {
 public:
  explicit QuotaChecker(db::Executor& db) : db_(db) {}

  // The package's permission for perm_key, then (with a resource key) the
  // package's count limit and the reseller's pool. The subscription's status
  // is not looked at. Empty keys skip their checks; a load failure is
  // "load subscription: …" and wraps neither value.
  Status CheckCreateAllowed(uint64_t subscription_id, std::string_view perm_key,
                            std::string_view resource_key);
  // The pool limits of the reseller's plan over all of its customers'
  // subscriptions, of any status; no plan, no pool.
  Status CheckResellerPool(uint64_t reseller_id, std::string_view resource_key);
  // The disk alert log line and the package's overuse policy ("block"
  // suspends the subscription and applies its package's
  // suspended_site_status through resolver with ctx, when there is one;
  // "notify" logs); nothing for a suspended one.
  Status EnforceOverusePolicy(uint64_t subscription_id, const agent::Resolver* resolver,
                              const CallContext& ctx);
  // The "block" of EnforceOverusePolicy for a subscription read with its
  // package (which it must have) and found over its quota.
  Status SuspendForOveruse(const LoadedSubscription& loaded, const agent::Resolver* resolver,
                           const CallContext& ctx);
  // The customer's active subscription with the lowest id, with its package.
  Result<LoadedSubscription> ResolveSubscriptionForCustomer(uint64_t customer_id);
  // The count limit of the loaded subscription's package for the key.
  Status checkSubscriptionQuotaInternal(const LoadedSubscription& sub,
                                        std::string_view resource_key);

 private:
  db::Executor& db_;
};

}  // namespace zorvik::services
