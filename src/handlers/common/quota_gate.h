#pragma once
// The permission and quota gate that every create of a customer resource and
// every package-guarded tool passes, and the helpers that find the
// subscription a caller should charge.
//
//   if (!quotaCheckSub(c, *db_, customer_id, 0, "perm_create_ftp", "ftp")) return;
//
// With subscription id 0 the gate charges the customer's active subscription
// with the lowest id. With an explicit id it checks only that the
// subscription is the customer's, not its status: a caller that charges a
// resource's own subscription reads that resource first (404 when it is not
// the customer's), requires the subscription to be "active" where a usable
// one is expected (kNoSubscription), and then calls the gate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/common/answer.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

inline constexpr Answer kNoSubscription{403, "no_subscription",
                                        "Keine aktive Subscription vorhanden"};
inline constexpr Answer kForeignSubscription{403, "forbidden",
                                             "Subscription gehört nicht zu diesem Kunden"};

// True when the operation may go on. False after answering: 403 forbidden
// (a subscription of another customer, or none with that id), 403
// no_subscription (id 0 and no active one), 409 quota_exceeded or 403
// permission_denied with the checker's text as message. Empty keys skip
// their checks.
bool quotaCheckSub(http::Context& c, db::Executor& db, uint64_t customer_id,
                   uint64_t subscription_id, std::string_view perm_key,
                   std::string_view resource_key);

// The gate for an object of a subscription already known (a site's; 0:
// none, the gate then takes the customer's first active one): the gate does
// not look at the status of a subscription named by id, so the customer's
// own subscription that is not "active" is refused first with 403
// "no_subscription". The subscription charged, or nullopt after answering.
std::optional<uint64_t> subscriptionGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                                         uint64_t sub_id, std::string_view perm_key,
                                         std::string_view resource_key);

// The gate of a customer's list of a gated kind: the subscriptions whose
// objects it shows. With named (the request's subscription_id) the named
// one after subscriptionGate's checks (none for another customer's, whose
// objects are not the caller's); without, every active subscription
// of the customer whose package has the flag, in id order. None that has
// it: the first active one's refusal (403 "no_subscription" with none
// active). nullopt after answering; a failed read is the route's 5xx.
std::optional<std::vector<uint64_t>> listGate(http::Context& c, db::Executor& db,
                                              uint64_t customer_id, uint64_t named,
                                              std::string_view perm_key,
                                              Envelope envelope = Envelope::kData);

// The gate's refusal without answering: nullopt when the operation may go
// on. For routes that write their refusals in a form of their own.
struct GateRefusal {
  int status = 403;
  std::string error;
  std::string message;
};
// subscriptionGate's refusal without answering: the customer's own
// subscription that is not "active" first, then quotaRefusal's.
std::optional<GateRefusal> objectRefusal(db::Executor& db, uint64_t customer_id,
                                         uint64_t subscription_id, std::string_view perm_key,
                                         std::string_view resource_key);
std::optional<GateRefusal> quotaRefusal(db::Executor& db, uint64_t customer_id,
                                        uint64_t subscription_id, std::string_view perm_key,
                                        std::string_view resource_key);

// The lookups below tell "none" (0, false) from a read that failed (the
// error, which the caller answers as its 5xx: a failure says nothing about
// the caller).
//
// The customer's active subscription with the lowest id; 0 when there is
// none.
Result<uint64_t> getSubscriptionIDForCustomer(db::Executor& db, uint64_t customer_id);
// given when not 0, else the customer's first active subscription (0 when
// there is none); nullopt after answering a failed read in envelope.
std::optional<uint64_t> givenOrFirstSubscription(http::Context& c, db::Executor& db,
                                                 uint64_t given, uint64_t customer_id,
                                                 Envelope envelope = Envelope::kData);
// The site's subscription_id; 0 for site 0, a missing site or one without.
Result<uint64_t> getSubscriptionIDForSite(db::Executor& db, uint64_t site_id);
// The customer's active subscription whose main domain is name, else the
// subscription of the customer's domain row of that name, else 0. Names
// compare without letter case and final dot.
Result<uint64_t> getSubscriptionIDForDomain(db::Executor& db, uint64_t customer_id,
                                            std::string_view name);
// The package's permission without answering: false for id 0, a
// subscription that is gone and one without package. Neither ownership
// nor limits are looked at.
Result<bool> checkPackagePermission(db::Executor& db, uint64_t subscription_id,
                                    std::string_view key);

}  // namespace zorvik::handlers
