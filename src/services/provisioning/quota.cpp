/*
 * Decides whether a subscription may create one more of a resource, and suspends a subscription
 * whose disk usage has passed its quota. Two tables tie a resource key to a count query and to the
 * field holding its limit, one for the package of a subscription and one for the plan of a
 * reseller. CheckCreateAllowed loads the subscription with its package and customer, then tests
 * permission, package limit and reseller pool, stopping at the first refusal. EnforceOverusePolicy
 * takes a separate path: OveruseCheck judges the stored usage, and SuspendForOveruse acts on a
 * true answer. In both tables a limit of zero or less means no limit.
 */
#include "services/provisioning/quota.h"

#include <string>
#include <vector>

#include "db/conn.h"
#include "db/record.h"
#include "log/log.h"
#include "models/rules.h"
#include "services/provisioning/site_suspension.h"

namespace zorvik::services {

namespace {

using models::Package;
using models::ResellerPlan;

// Each query takes an array of ids, so one row serves a single subscription as well as a group.
// Some rows overlap on purpose: a container site counts towards both "site" and "container", while
// the engine filter keeps "database" and "postgres_database" apart. WordPress and Joomla
// installations in status 'error' use up no allowance.
constexpr CountedResource kCounted[] = {
    {"site", "SELECT count(*) FROM sites WHERE subscription_id = ANY($1)", &Package::max_sites},
    {"domain", "SELECT count(*) FROM domains WHERE subscription_id = ANY($1) AND is_alias = false",
     &Package::max_domains},
    {"subdomain", "SELECT count(*) FROM subdomains WHERE subscription_id = ANY($1)",
     &Package::max_subdomains},
    {"domain_alias", "SELECT count(*) FROM domain_aliases WHERE subscription_id = ANY($1)",
     &Package::max_domain_aliases},
    {"database",
     "SELECT count(*) FROM databases WHERE subscription_id = ANY($1) AND engine <> 'postgres'",
     &Package::max_databases},
    {"postgres_database",
     "SELECT count(*) FROM databases WHERE subscription_id = ANY($1) AND engine = 'postgres'",
     &Package::max_postgres_databases},
    {"mailbox", "SELECT count(*) FROM mailboxes WHERE subscription_id = ANY($1)",
     &Package::max_mailboxes},
    {"ftp", "SELECT count(*) FROM ftp_accounts WHERE subscription_id = ANY($1)",
     &Package::max_ftp_accounts},
    {"cronjob", "SELECT count(*) FROM cron_jobs WHERE subscription_id = ANY($1)",
     &Package::max_cron_jobs},
    {"wordpress",
     "SELECT count(*) FROM wordpress_installations WHERE subscription_id = ANY($1)"
     " AND status <> 'error'",
     &Package::max_wordpress_installs},
    {"container",
     "SELECT count(*) FROM sites WHERE subscription_id = ANY($1) AND app_type = 'container'",
     &Package::max_containers},
    {"forwarder", "SELECT count(*) FROM forwarders WHERE subscription_id = ANY($1)",
     &Package::max_forwarders},
    {"backup", "SELECT count(*) FROM backup_schedules WHERE subscription_id = ANY($1)",
     &Package::max_backup_count},
    {"joomla",
     "SELECT count(*) FROM joomla_installations WHERE subscription_id = ANY($1)"
     " AND status <> 'error'",
     &Package::max_joomla_installs},
    // Through the monitor's site: a monitor whose site is gone counts for no one.
    {"uptime",
     "SELECT count(*) FROM uptime_monitors LEFT JOIN sites ON sites.id = uptime_monitors.site_id"
     " WHERE sites.subscription_id = ANY($1)",
     &Package::max_uptime_monitors},
};

// The subscriptions of every customer of reseller $1, of any status.
#define RESELLER_SUBSCRIPTIONS                                          \
  "(SELECT subscriptions.id FROM subscriptions LEFT JOIN customers"     \
  " ON customers.id = subscriptions.customer_id WHERE customers.reseller_id = $1)"

// The counterpart of CountedResource for a reseller: the count spans the subscriptions of all
// their customers, and the limit comes from the plan. "wordpress", "joomla", "forwarder" and
// "uptime" have no row here, so only the package limits them.
struct PoolResource {
  std::string_view key;
  db::Sql count;  // $1: the reseller id
  int64_t ResellerPlan::*limit;
};

// Alias domain rows count here, unlike in a subscription's own limit.
constexpr PoolResource kPool[] = {
    {"customer", "SELECT count(*) FROM customers WHERE reseller_id = $1",
     &ResellerPlan::max_customers},
    {"subscription", "SELECT count(*) FROM subscriptions WHERE id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_subscriptions},
    {"site", "SELECT count(*) FROM sites WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_sites},
    {"container",
     "SELECT count(*) FROM sites WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS
     " AND app_type = 'container'",
     &ResellerPlan::max_containers},
    {"domain", "SELECT count(*) FROM domains WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_domains},
    {"subdomain",
     "SELECT count(*) FROM subdomains WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_subdomains},
    {"domain_alias",
     "SELECT count(*) FROM domain_aliases WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_domain_aliases},
    {"database",
     "SELECT count(*) FROM databases WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS
     " AND engine <> 'postgres'",
     &ResellerPlan::max_databases},
    {"postgres_database",
     "SELECT count(*) FROM databases WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS
     " AND engine = 'postgres'",
     &ResellerPlan::max_postgres_databases},
    {"mailbox", "SELECT count(*) FROM mailboxes WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_mailboxes},
    {"ftp", "SELECT count(*) FROM ftp_accounts WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_ftp_accounts},
    {"cronjob", "SELECT count(*) FROM cron_jobs WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_cron_jobs},
    {"backup",
     "SELECT count(*) FROM backup_schedules WHERE subscription_id IN " RESELLER_SUBSCRIPTIONS,
     &ResellerPlan::max_backup_count},
};

#undef RESELLER_SUBSCRIPTIONS

// A failed count is its error: a gate that read it as 0 would let a
// create pass the limit.
Result<int64_t> count_rows(db::Executor& db, db::Sql sql, const db::Param& p) {
  auto rows = db.exec(sql, {p});
  if (!rows) return fail(rows.error());
  // A plain count(*) gives one row even when nothing matches; this only keeps the read of cell (0,
  // 0) within bounds.
  if (rows->empty()) return int64_t{0};
  return rows->get<int64_t>(0, 0);
}

// A row that is absent is nullopt; any other failure is passed on.
template <class T>
Result<std::optional<T>> find_optional(db::Executor& db, uint64_t id) {
  // Id 0 stands for "no reference" and costs no query; CheckResellerPool relies on this when it
  // passes value_or(0) for a reseller without a plan.
  if (id == 0) return std::optional<T>{};
  auto r = db::find<T>(db, id);
  if (r) return std::optional<T>(std::move(*r));
  if (db::is_not_found(r.error())) return std::optional<T>{};
  return fail(r.error());
}

// The package lookup comes first because it reads sub.package_id, and sub is moved into the result
// afterwards. A subscription without a package still loads, with package empty.
Result<LoadedSubscription> with_package(db::Executor& db, models::Subscription sub) {
  auto pkg = FindPackage(db, sub.package_id);
  if (!pkg) return fail(pkg.error());
  return LoadedSubscription{.subscription = std::move(sub), .package = std::move(*pkg)};
}

Result<LoadedSubscription> load_with_customer(db::Executor& db, uint64_t id) {
  auto loaded = LoadSubscriptionWithPackage(db, id);
  if (!loaded) return loaded;
  // A customer row that is missing leaves customer empty instead of failing the load;
  // CheckCreateAllowed then skips the reseller pool.
  auto customer = find_optional<models::Customer>(db, loaded->subscription.customer_id);
  if (!customer) return fail(customer.error());
  loaded->customer = std::move(*customer);
  return loaded;
}

// pool is a prefix that brings its own trailing space, or is empty for a package limit.
// "Reseller-Pool ", "site" and 10 give "Reseller-Pool site-Limit (10) erreicht".
Status limit_reached(std::string_view pool, std::string_view key, int64_t limit) {
  std::string text(pool);
  text.append(key).append("-Limit (").append(std::to_string(limit)).append(") erreicht");
  return fail(ErrQuotaExceeded, text);
}

}  // namespace

Result<std::optional<Package>> FindPackage(db::Executor& db, uint64_t id) {
  return find_optional<Package>(db, id);
}

Result<LoadedSubscription> LoadSubscriptionWithPackage(db::Executor& db, uint64_t id) {
  auto sub = db::find<models::Subscription>(db, id);
  // Unlike a missing package, a missing subscription is an error, since there would be nothing to
  // check against.
  if (!sub) return fail(sub.error());
  return with_package(db, std::move(*sub));
}

// Ordering by id keeps the choice stable when a customer has several active subscriptions.
Result<models::Subscription> FirstActiveSubscription(db::Executor& db, uint64_t customer_id) {
  return db::first(db, db::Query<models::Subscription>()
                           .where_eq(&models::Subscription::customer_id, customer_id)
                           .where_eq(&models::Subscription::status, std::string("active"))
                           .order_by(&models::Subscription::id));
}

std::span<const CountedResource> CountedResources() { return kCounted; }

// The pointer leads into a constant table and stays valid for the whole run; an unknown key gives
// nullptr, which callers must test.
const CountedResource* FindCountedResource(std::string_view key) {
  for (const auto& r : kCounted)
    if (r.key == key) return &r;
  return nullptr;
}

Result<int64_t> CountResource(db::Executor& db, const CountedResource& r,
                              std::span<const uint64_t> subscription_ids) {
  // The ids are copied into signed 64-bit values for the array parameter. An empty span matches no
  // row, so the count is 0.
  std::vector<int64_t> ids(subscription_ids.begin(), subscription_ids.end());
  return count_rows(db, r.count, db::Param(ids));
}

// An empty perm_key skips the permission test, and an empty resource_key skips both limits.
// Without a package there is neither a permission nor a package limit to test, but the reseller
// pool still applies.
Status QuotaChecker::CheckCreateAllowed(uint64_t subscription_id, std::string_view perm_key,
                                        std::string_view resource_key) {
  auto sub = load_with_customer(db_, subscription_id);
  if (!sub) return fail(sub.error().wrap("load subscription"));
  if (sub->package && !perm_key.empty() && !models::HasPermission(*sub->package, perm_key))
    return fail(ErrPermissionDenied, std::string(perm_key) + " ist in diesem Paket nicht erlaubt");
  if (!resource_key.empty()) {
    if (auto st = checkSubscriptionQuotaInternal(*sub, resource_key); !st) return st;
  }
  // The pool is tested even when the package has room: a subscription with 1 of 5 sites is refused
  // once the reseller's subscriptions together fill the plan's site limit. A reseller id of 0
  // counts as none.
  if (sub->customer && sub->customer->reseller_id && *sub->customer->reseller_id != 0)
    return CheckResellerPool(*sub->customer->reseller_id, resource_key);
  return {};
}

Status QuotaChecker::checkSubscriptionQuotaInternal(const LoadedSubscription& sub,
                                                    std::string_view resource_key) {
  if (!sub.package || resource_key.empty()) return {};
  const CountedResource* r = FindCountedResource(resource_key);
  // A key without a row in kCounted passes unchecked, so a new resource is limited only once it
  // has a row there.
  if (!r) return {};
  const int64_t limit = (*sub.package).*(r->limit);
  if (limit <= 0) return {};
  const uint64_t id = sub.subscription.id;
  auto used = CountResource(db_, *r, {&id, 1});
  if (!used) return fail(used.error().wrap("count subscription resource"));
  // The test asks for room for one more, hence >= and not >. With a limit of 5, a count of 4
  // passes and the create makes it 5; a count of 5 is refused.
  if (*used >= limit) return limit_reached("", resource_key, limit);
  return {};
}

Status QuotaChecker::CheckResellerPool(uint64_t reseller_id, std::string_view resource_key) {
  if (resource_key.empty()) return {};
  auto reseller = db::find<models::Reseller>(db_, reseller_id);
  // A reseller id that leads to no row is an error, whereas a reseller without a plan, or whose
  // plan row is gone, has no pool limit.
  if (!reseller) return fail(reseller.error().wrap("load reseller"));
  auto plan = find_optional<ResellerPlan>(db_, reseller->reseller_plan_id.value_or(0));
  if (!plan) return fail(plan.error().wrap("load reseller"));
  if (!*plan) return {};
  for (const auto& r : kPool) {
    if (r.key != resource_key) continue;
    const int64_t limit = (**plan).*(r.limit);
    if (limit <= 0) return {};
    auto used = count_rows(db_, r.count, db::Param(int64_t(reseller_id)));
    if (!used) return fail(used.error().wrap("count reseller pool"));
    if (*used >= limit) return limit_reached("Reseller-Pool ", resource_key, limit);
    return {};
  }
  // Reached by keys that have no row in kPool.
  return {};
}

// Returns true only if usage is above the quota and the policy is "block"; the other outcomes at
// most log a warning. A quota of zero or less means unlimited.
bool OveruseCheck(uint64_t subscription_id, const Package& pkg, int64_t usage) {
  const int64_t quota = pkg.disk_quota_mb;
  if (quota <= 0) return false;
  // The share taken in two parts: quota times the percentage overflows for
  // quotas near the largest value a package may hold.
  const auto share = [quota](int64_t pct) { return quota / 100 * pct + quota % 100 * pct / 100; };
  // For a quota of 1050 and 80 percent, share gives 10 * 80 + 50 * 80 / 100 = 840, so the warning
  // starts at 840 MB. A percentage outside 1 to 99 turns the alert off.
  if (pkg.disk_alert_pct >= 1 && pkg.disk_alert_pct <= 99 && usage >= share(pkg.disk_alert_pct)) {
    log::warn("subscription disk usage exceeds alert threshold",
              {{"subscription_id", subscription_id},
               {"usage_mb", usage},
               {"quota_mb", quota},
               {"alert_pct", pkg.disk_alert_pct}});
  }
  // Usage equal to the quota is still within it: with 1050, only 1051 and more count as overuse.
  if (usage <= quota) return false;
  if (pkg.overuse_policy == "block") return true;
  if (pkg.overuse_policy == "notify")
    log::warn("subscription disk quota exceeded (notify policy)",
              {{"subscription_id", subscription_id}, {"usage_mb", usage}, {"quota_mb", quota}});
  return false;
}

Status QuotaChecker::EnforceOverusePolicy(uint64_t subscription_id, const agent::Resolver* resolver,
                                          const CallContext& ctx) {
  auto loaded = LoadSubscriptionWithPackage(db_, subscription_id);
  if (!loaded) return fail(loaded.error().wrap("load subscription"));
  const models::Subscription& sub = loaded->subscription;
  // An already suspended subscription stops here, so repeated runs neither write the status again
  // nor log the suspension again. The usage compared below is the figure stored in the row, not
  // measured here.
  if (!loaded->package || sub.status == "suspended") return {};
  if (!OveruseCheck(sub.id, *loaded->package, sub.disk_usage_mb)) return {};
  return SuspendForOveruse(*loaded, resolver, ctx);
}

// Needs loaded.package to be set, since the log line dereferences it; EnforceOverusePolicy has
// tested that before the call.
Status QuotaChecker::SuspendForOveruse(const LoadedSubscription& loaded,
                                       const agent::Resolver* resolver, const CallContext& ctx) {
  const models::Subscription& sub = loaded.subscription;
  // The status is written before the sites are dealt with, so a failed update returns with no site
  // touched.
  auto n = db::update_id<models::Subscription>(
      db_, sub.id, {{&models::Subscription::status, std::string("suspended")}});
  if (!n) return fail(n.error().wrap("suspend subscription " + std::to_string(sub.id)));
  log::warn("subscription suspended due to disk overuse",
            {{"subscription_id", sub.id},
             {"usage_mb", sub.disk_usage_mb},
             {"quota_mb", loaded.package->disk_quota_mb}});
  // Without a resolver only the subscription row changes. sub was loaded before the update, so its
  // status field still holds the earlier value.
  if (resolver) ApplySuspendedSiteStatus(db_, *resolver, ctx, sub, loaded.package);
  return {};
}

Result<LoadedSubscription> QuotaChecker::ResolveSubscriptionForCustomer(uint64_t customer_id) {
  auto sub = FirstActiveSubscription(db_, customer_id);
  // A failed subscription lookup and a failed package load meet in one Result, so both get the
  // same message prefix below. The customer is not filled in here, unlike in load_with_customer.
  Result<LoadedSubscription> loaded =
      sub ? with_package(db_, std::move(*sub)) : Result<LoadedSubscription>(fail(sub.error()));
  if (!loaded)
    return fail(loaded.error().wrap("no active subscription found for customer " +
                                    std::to_string(customer_id)));
  return loaded;
}

}  // namespace zorvik::services
