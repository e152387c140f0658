#include "handlers/common/quota_gate.h"

#include <string>

#include "db/conn.h"
#include "db/failure.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "log/log.h"
#include "models/rules.h"
#include "models/servers.h"
#include "services/provisioning/quota.h"

namespace zorvik::handlers {

namespace {

// The first row's first column as an id; 0 without a row, for NULL or on
// failure.
uint64_t first_id(Result<db::Rows> rows) {
  if (!rows || rows->empty()) return 0;
  return rows->get<uint64_t>(0, 0);
}

}  // namespace

namespace {

// The gate's word: go on (neither set), a refusal, or the lookup that
// failed, which says nothing about the caller.
struct Verdict {
  std::optional<GateRefusal> refusal;
  std::optional<Error> failed;
};

GateRefusal refusal(const Answer& a) {
  return GateRefusal{a.status, std::string(a.error), std::string(a.message)};
}

Verdict judge(db::Executor& db, uint64_t customer_id, uint64_t subscription_id,
              std::string_view perm_key, std::string_view resource_key) {
  if (subscription_id != 0) {
    auto rows = db.exec("SELECT id FROM subscriptions WHERE id = $1 AND customer_id = $2",
                        {subscription_id, customer_id});
    if (!rows) return {.failed = rows.error()};
    if (rows->empty()) return {.refusal = refusal(kForeignSubscription)};
  } else {
    auto sub = services::FirstActiveSubscription(db, customer_id);
    if (!sub && db::is_not_found(sub.error())) return {.refusal = refusal(kNoSubscription)};
    if (!sub) return {.failed = sub.error()};
    subscription_id = sub->id;
  }
  auto st = services::QuotaChecker(db).CheckCreateAllowed(subscription_id, perm_key, resource_key);
  if (st) return {};
  if (st.error().is(services::ErrQuotaExceeded))
    return {.refusal = GateRefusal{409, "quota_exceeded", st.error().message()}};
  // A row the checker needs and did not find is the package's refusal; a
  // statement that failed is no refusal at all.
  if (st.error().is(services::ErrPermissionDenied) || db::is_not_found(st.error()))
    return {.refusal = GateRefusal{403, "permission_denied", st.error().message()}};
  return {.failed = st.error()};
}

constexpr std::string_view kLookupFailed = "quota gate: lookup failed";

}  // namespace

std::optional<GateRefusal> quotaRefusal(db::Executor& db, uint64_t customer_id,
                                        uint64_t subscription_id, std::string_view perm_key,
                                        std::string_view resource_key) {
  auto v = judge(db, customer_id, subscription_id, perm_key, resource_key);
  if (!v.failed) return v.refusal;
  const Error& e = *v.failed;
  if (e.is(db::kErrPoolExhausted)) return refusal(kDatabaseUnavailable);
  log::error(kLookupFailed, {{"error", e},
                             {"customer_id", customer_id},
                             {"subscription_id", subscription_id}});
  return refusal(kInternalError);
}

bool quotaCheckSub(http::Context& c, db::Executor& db, uint64_t customer_id,
                   uint64_t subscription_id, std::string_view perm_key,
                   std::string_view resource_key) {
  auto v = judge(db, customer_id, subscription_id, perm_key, resource_key);
  if (v.failed) {
    answer_error(c, *v.failed, {.log = kLookupFailed},
                 {{"customer_id", customer_id}, {"subscription_id", subscription_id}});
    return false;
  }
  if (!v.refusal) return true;
  answer(c, {v.refusal->status, v.refusal->error, v.refusal->message});
  return false;
}

std::optional<uint64_t> subscriptionGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                                         uint64_t sub_id, std::string_view perm_key,
                                         std::string_view resource_key) {
  if (sub_id != 0) {
    auto sub = db::find<models::Subscription>(db, sub_id);
    if (!sub && !db::is_not_found(sub.error())) {
      answer_error(c, sub.error(), {.log = kLookupFailed},
                   {{"customer_id", customer_id}, {"subscription_id", sub_id}});
      return std::nullopt;
    }
    if (sub && sub->customer_id == customer_id && sub->status != "active") {
      answer(c, kNoSubscription);
      return std::nullopt;
    }
  }
  if (!quotaCheckSub(c, db, customer_id, sub_id, perm_key, resource_key)) return std::nullopt;
  return sub_id;
}

uint64_t getSubscriptionIDForCustomer(db::Executor& db, uint64_t customer_id) {
  auto sub = services::FirstActiveSubscription(db, customer_id);
  return sub ? sub->id : 0;
}

uint64_t getSubscriptionIDForSite(db::Executor& db, uint64_t site_id) {
  if (site_id == 0) return 0;
  return first_id(db.exec("SELECT subscription_id FROM sites WHERE id = $1", {site_id}));
}

uint64_t getSubscriptionIDForDomain(db::Executor& db, uint64_t customer_id,
                                    std::string_view name) {
  if (uint64_t id = first_id(db.exec(
          "SELECT id FROM subscriptions WHERE customer_id = $1 AND main_domain = $2"
          " AND status = 'active' ORDER BY id LIMIT 1",
          {customer_id, name})))
    return id;
  return first_id(db.exec(
      "SELECT subscription_id FROM domains WHERE customer_id = $1 AND name = $2"
      " ORDER BY id LIMIT 1",
      {customer_id, name}));
}

bool checkPackagePermission(db::Executor& db, uint64_t subscription_id, std::string_view key) {
  if (subscription_id == 0) return false;
  auto sub = services::LoadSubscriptionWithPackage(db, subscription_id);
  return sub && sub->package && models::HasPermission(*sub->package, key);
}

}  // namespace zorvik::handlers
