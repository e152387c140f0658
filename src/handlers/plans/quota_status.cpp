/*
 * Reports how much of a hosting package a customer uses, as the data behind the front end's usage
 * bars. Both request handlers only work out a customer id, one from the login claims and one from
 * the path, and hand it to the shared answer method. That calls buildQuotaStatus, which reads the
 * active subscriptions, picks one package and compares counted usage with its limits. Whether the
 * permissions map was filled then decides between the short and the full form of the reply.
 */
#include "handlers/plans/quota_status.h"

#include <string>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "http/context.h"
#include "json/json.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/rules.h"
#include "services/provisioning/quota.h"

namespace zorvik::handlers {

namespace {

// The rows of the answer, in this order; the gate limits more kinds.
constexpr std::string_view kStatusRows[] = {
    "site",     "domain",            "subdomain", "domain_alias", "database",
    "postgres_database", "mailbox", "ftp",       "cronjob",      "wordpress",
};

// The package flags the front end shows or hides actions by.
constexpr std::string_view kStatusFlags[] = {
    "perm_create_domains",      "perm_create_subdomains",   "perm_create_databases",
    "perm_create_mailboxes",    "perm_create_forwarders",   "perm_create_ftp",
    "perm_create_cronjobs",     "perm_create_domain_aliases", "perm_manage_dns",
    "perm_manage_backup",       "perm_manage_ssl",          "perm_manage_php_settings",
    "perm_manage_php_version",  "perm_manage_spam_filter",  "perm_manage_htpasswd",
    "perm_access_filemanager",  "perm_access_phpmyadmin",   "perm_access_webmail",
    "perm_access_logs",         "perm_access_web_stats",    "perm_wordpress_toolkit",
    "perm_preview_url",
};

// The two forms of the answer, keys in the order a map of them is written.
struct shortStatus {
  bool has_subscription = false;
  std::vector<quotaItem> quotas;
};
BOOST_DESCRIBE_STRUCT(shortStatus, (), (has_subscription, quotas))

struct fullStatus {
  int64_t disk_quota_mb = 0;
  // The default is what gets sent: answer never sets this field, because permissions are only
  // filled once an active subscription was found.
  bool has_subscription = true;
  std::string package_name;
  std::map<std::string, bool> permissions;
  std::vector<quotaItem> quotas;
};
BOOST_DESCRIBE_STRUCT(fullStatus, (),
                      (disk_quota_mb, has_subscription, package_name, permissions, quotas))

std::optional<models::Package> package_or_none(db::Executor& db, uint64_t id) {
  // A failed read and a missing row both become nullopt, so callers have a single case to handle.
  auto p = services::FindPackage(db, id);
  return p ? std::move(*p) : std::nullopt;
}

constexpr Answer kNotAuthenticated{401, "not authenticated", ""};
constexpr Answer kCustomerNotFound{404, "customer not found", ""};

}  // namespace

QuotaStatus buildQuotaStatus(db::Executor& db, uint64_t customer_id, std::string_view requested) {
  QuotaStatus out;
  // Ordered by id, so that "the first subscription" is the same one on
  // every call.
  auto subs = db::list(db, db::Query<models::Subscription>()
                               .where_eq(&models::Subscription::customer_id, customer_id)
                               .where_eq(&models::Subscription::status, std::string("active"))
                               .order_by(&models::Subscription::id));
  if (!subs || subs->empty()) return out;
  out.has_subscription = true;
  std::optional<models::Package> pkg = package_or_none(db, subs->front().package_id);
  // From here has_subscription is true but permissions stays unset, so the reply is the short form
  // with empty quotas.
  if (!pkg) return out;

  std::vector<uint64_t> ids;
  if (!requested.empty()) {
    for (const auto& s : *subs) {
      // The ids are compared as text, so "07" does not match subscription 7. Only this customer's
      // active subscriptions are searched, so another customer's id matches nothing.
      if (std::to_string(s.id) != requested) continue;
      ids.push_back(s.id);
      if (&s != &subs->front()) pkg = package_or_none(db, s.package_id);
      break;
    }
  }
  // A chosen subscription without its package row reads like a first one
  // without: no figures at all.
  if (!pkg) return out;
  // With no id requested, or none matched, usage is counted over all active subscriptions, while
  // the limits stay those of the first one's package.
  if (ids.empty())
    for (const auto& s : *subs) ids.push_back(s.id);

  for (std::string_view key : kStatusRows) {
    // The pointer is used unchecked below, so each key in kStatusRows must be one that
    // FindCountedResource knows.
    const services::CountedResource* r = services::FindCountedResource(key);
    // As the header says: a failed count shows 0.
    const int64_t used = services::CountResource(db, *r, ids).value_or(0);
    const int64_t limit = (*pkg).*(r->limit);
    // A limit of 0 means unlimited. With limit 5, used 4 still allows creating and used 5 does
    // not; with limit 0, used 12 does.
    out.quotas.push_back({.resource = std::string(key),
                          .used = used,
                          .limit = limit,
                          .can_create = limit == 0 || used < limit});
  }
  // Setting the map, even before it has entries, is what marks the result as complete for answer.
  out.permissions.emplace();
  for (std::string_view key : kStatusFlags)
    (*out.permissions)[std::string(key)] = models::HasPermission(*pkg, key);
  out.package_name = pkg->name;
  out.disk_quota_mb = pkg->disk_quota_mb;
  return out;
}

void QuotaStatusHandler::CustomerQuotaStatus(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  // The qualified name is needed because the member function answer hides the free one.
  if (!me) return handlers::answer(c, kNotAuthenticated);
  auto customer = customerRowOfUser(*db_, me->user_id);
  if (!customer) return handlers::answer(c, kCustomerNotFound);
  answer(c, customer->id);
}

void QuotaStatusHandler::AdminQuotaStatus(http::Context& c) {
  // The id is not checked against the customer table; one without active subscriptions gets the
  // short form.
  auto id = c.path_id("customer_id");
  if (!id) return;
  answer(c, *id);
}

void QuotaStatusHandler::answer(http::Context& c, uint64_t customer_id) {
  QuotaStatus s = buildQuotaStatus(*db_, customer_id, c.query("subscription_id"));
  if (!s.permissions) return c.ok(shortStatus{s.has_subscription, std::move(s.quotas)});
  c.ok(fullStatus{.disk_quota_mb = s.disk_quota_mb,
                  .package_name = std::move(s.package_name),
                  .permissions = std::move(*s.permissions),
                  .quotas = std::move(s.quotas)});
}

}  // namespace zorvik::handlers
