/*
 * Decides whether a customer's subscription permits an operation, and finds the subscription to
 * charge for it. judge does the lookups and the check; quotaRefusal hands its verdict back as a
 * value, while quotaCheckSub writes it as the HTTP answer. objectRefusal and subscriptionGate put
 * a status check in front of these two, because judge compares only the owner of a subscription
 * named by id. listGate applies the same rules to a list that may span several subscriptions. The
 * id lookups at the end keep "none" apart from a failed read.
 */
#include "handlers/common/quota_gate.h"

#include <string>

#include "db/conn.h"
#include "db/failure.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "log/log.h"
#include "models/packages.h"
#include "models/rules.h"
#include "models/servers.h"
#include "services/dns/domain_names.h"
#include "services/provisioning/quota.h"

namespace zorvik::handlers {

namespace {

// The first row's first column as an id; 0 without a row or for NULL.
Result<uint64_t> first_id(Result<db::Rows> rows) {
  if (!rows) return fail(rows.error());
  if (rows->empty()) return uint64_t{0};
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
    // A missing id and another customer's id both give no row, so the two get the same answer and
    // the caller cannot learn which ids exist.
    auto rows = db.exec("SELECT id FROM subscriptions WHERE id = $1 AND customer_id = $2",
                        {subscription_id, customer_id});
    if (!rows) return {.failed = rows.error()};
    if (rows->empty()) return {.refusal = refusal(kForeignSubscription)};
  } else {
    // No owner check is needed on this branch, since the subscription is looked up by the customer
    // itself.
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
  // A failed lookup must still come out as a refusal: nullopt means go on, so passing the empty
  // refusal through would permit an operation that nobody checked. An exhausted pool is answered
  // without a log entry, other failures are logged with their ids.
  if (!v.failed) return v.refusal;
  const Error& e = *v.failed;
  if (e.is(db::kErrPoolExhausted)) return refusal(kDatabaseUnavailable);
  log::error(kLookupFailed, {{"error", e},
                             {"customer_id", customer_id},
                             {"subscription_id", subscription_id}});
  return refusal(kInternalError);
}

std::optional<GateRefusal> objectRefusal(db::Executor& db, uint64_t customer_id,
                                         uint64_t subscription_id, std::string_view perm_key,
                                         std::string_view resource_key) {
  if (subscription_id != 0) {
    auto sub = db::find<models::Subscription>(db, subscription_id);
    // A subscription that is missing or belongs to another customer passes this block and is
    // refused as forbidden by quotaRefusal. If subscription 7 of customer 3 is not active,
    // customer 3 gets no_subscription here, while customer 4 naming the same id gets forbidden and
    // learns nothing of its status.
    if (!sub && !db::is_not_found(sub.error())) {
      if (sub.error().is(db::kErrPoolExhausted)) return refusal(kDatabaseUnavailable);
      log::error(kLookupFailed, {{"error", sub.error()},
                                 {"customer_id", customer_id},
                                 {"subscription_id", subscription_id}});
      return refusal(kInternalError);
    }
    if (sub && sub->customer_id == customer_id && sub->status != "active")
      return refusal(kNoSubscription);
  }
  return quotaRefusal(db, customer_id, subscription_id, perm_key, resource_key);
}

bool quotaCheckSub(http::Context& c, db::Executor& db, uint64_t customer_id,
                   uint64_t subscription_id, std::string_view perm_key,
                   std::string_view resource_key) {
  auto v = judge(db, customer_id, subscription_id, perm_key, resource_key);
  // The failure has to be tested before the refusal, which is empty in that case too and would
  // read as permission.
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
  // Id 0 comes back as 0, so a caller must test whether the optional is set and not the number in
  // it.
  return sub_id;
}

std::optional<std::vector<uint64_t>> listGate(http::Context& c, db::Executor& db,
                                              uint64_t customer_id, uint64_t named,
                                              std::string_view perm_key, Envelope envelope) {
  // Returns nullopt itself, so that a branch can answer and leave in a single return statement.
  const auto refuse = [&](const GateRefusal& r) {
    answer(c, {r.status, r.error, r.message}, envelope);
    return std::nullopt;
  };
  if (named != 0) {
    auto sub = db::find<models::Subscription>(db, named);
    if (!sub && !db::is_not_found(sub.error())) {
      answer_error(c, sub.error(), {.log = "failed to read the named subscription",
                                    .envelope = envelope},
                   {{"subscription_id", named}});
      return std::nullopt;
    }
    // Another customer's subscription has no objects of this one's.
    if (!sub || sub->customer_id != customer_id) return std::vector<uint64_t>{};
    if (sub->status != "active")
      return refuse({403, std::string(kNoSubscription.error), std::string(kNoSubscription.message)});
    // The empty resource key skips the quota check: showing a list uses up nothing, so only the
    // package's flag counts.
    if (auto r = quotaRefusal(db, customer_id, named, perm_key, "")) return refuse(*r);
    return std::vector<uint64_t>{named};
  }
  // Two reads whatever the number of subscriptions: theirs, then their packages.
  auto subs = db::list<models::Subscription>(
      db, db::Query<models::Subscription>()
              .where_eq(&models::Subscription::customer_id, customer_id)
              .where_eq(&models::Subscription::status, std::string("active"))
              .order_by(&models::Subscription::id));
  if (!subs) {
    answer_error(c, subs.error(), {.log = "failed to read the customer's subscriptions",
                                   .envelope = envelope},
                 {{"customer_id", customer_id}});
    return std::nullopt;
  }
  if (subs->empty())
    return refuse({403, std::string(kNoSubscription.error), std::string(kNoSubscription.message)});
  // Subscriptions that share a package repeat its id here, which does no harm in an IN list.
  std::vector<int64_t> package_ids;
  for (const auto& s : *subs) package_ids.push_back(int64_t(s.package_id));
  auto packages = db::list<models::Package>(
      db, db::Query<models::Package>().where_in(&models::Package::id, package_ids));
  if (!packages) {
    answer_error(c, packages.error(), {.log = "failed to read the subscriptions' packages",
                                       .envelope = envelope},
                 {{"customer_id", customer_id}});
    return std::nullopt;
  }
  // The outer loop runs over the subscriptions, so the result keeps their id order whatever order
  // the packages were read in. With subscriptions 4, 7 and 9 on packages 2, 3 and 2, and the flag
  // set only in package 2, the result is 4 and 9.
  std::vector<uint64_t> allowed;
  for (const auto& s : *subs)
    for (const auto& p : *packages)
      if (p.id == s.package_id && models::HasPermission(p, perm_key)) {
        allowed.push_back(s.id);
        break;
      }
  if (!allowed.empty()) return allowed;
  // The first one's own words (a missing package among them).
  if (auto r = quotaRefusal(db, customer_id, subs->front().id, perm_key, "")) return refuse(*r);
  // Reached when the gate permits what the loop did not, for instance because the package was
  // changed between the two reads.
  return std::vector<uint64_t>{subs->front().id};
}

Result<uint64_t> getSubscriptionIDForCustomer(db::Executor& db, uint64_t customer_id) {
  auto sub = services::FirstActiveSubscription(db, customer_id);
  if (sub) return sub->id;
  if (db::is_not_found(sub.error())) return uint64_t{0};
  return fail(sub.error());
}

std::optional<uint64_t> givenOrFirstSubscription(http::Context& c, db::Executor& db,
                                                 uint64_t given, uint64_t customer_id,
                                                 Envelope envelope) {
  // The given id is passed on unread, so its owner and status are still unknown and the gate has
  // to follow.
  if (given != 0) return given;
  return found(c, getSubscriptionIDForCustomer(db, customer_id),
               {.log = "failed to look up the customer's subscription", .envelope = envelope},
               {{"customer_id", customer_id}});
}

Result<uint64_t> getSubscriptionIDForSite(db::Executor& db, uint64_t site_id) {
  if (site_id == 0) return uint64_t{0};
  // The statement does not look at the customer, so the id found says nothing about who may use
  // the site.
  return first_id(db.exec("SELECT subscription_id FROM sites WHERE id = $1", {site_id}));
}

Result<uint64_t> getSubscriptionIDForDomain(db::Executor& db, uint64_t customer_id,
                                            std::string_view name) {
  // Both read the customer's rows by its customer_id index (domains also
  // by the folded name's), never the whole table.
  const std::string folded = services::FoldName(name);
  // The column is folded in SQL and the argument by FoldName. Both sides must fold alike, or a
  // stored "Example.com." would not match "example.com".
  auto main = first_id(db.exec(
      "SELECT id FROM subscriptions WHERE customer_id = $1 AND lower(rtrim(main_domain, '.')) = $2"
      " AND status = 'active' ORDER BY id LIMIT 1",
      {customer_id, folded}));
  // An error ends the search just as a hit does: going on after a failed read could charge the
  // domain row's subscription although a main domain matches.
  if (!main || *main != 0) return main;
  // Unlike the first statement this one does not ask for the status, so the subscription found
  // need not be active.
  return first_id(db.exec(
      "SELECT subscription_id FROM domains WHERE customer_id = $1 AND lower(rtrim(name, '.')) = $2"
      " ORDER BY id LIMIT 1",
      {customer_id, folded}));
}

Result<bool> checkPackagePermission(db::Executor& db, uint64_t subscription_id,
                                    std::string_view key) {
  if (subscription_id == 0) return false;
  auto sub = services::LoadSubscriptionWithPackage(db, subscription_id);
  if (!sub) {
    if (db::is_not_found(sub.error())) return false;
    return fail(sub.error());
  }
  // The null test must come first, because the package is dereferenced for the flag.
  return sub->package && models::HasPermission(*sub->package, key);
}

}  // namespace zorvik::handlers
