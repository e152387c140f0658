/*
 * Answers what the signed-in user may do and how much of the plan is used. An administrator gets
 * the fixed catalogue plus the keys of enabled extensions, with no limits. For another role
 * MyPermissions walks from the user to the customer row, an active subscription and its package,
 * and a missing link on that path gives the catalogue with false values. The usage query, the
 * array it fills and limits_of share one column order, so they must change together. Extension
 * keys are merged after the catalogue, because the merge leaves existing keys alone.
 */
#include "handlers/auth/permissions_handler.h"

#include <array>
#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "http/context.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/packages.h"
#include "models/rules.h"
#include "models/servers.h"

namespace zorvik::handlers {

using LimitMap = std::map<std::string, int64_t>;

// Also the answer for a caller without a plan; limits is left empty in both uses.
struct adminPermissionsAnswer {
  std::string role;
  PermissionMap permissions;
  LimitMap limits;
};
// Boost.Describe sees just the members named here, so a new field of the struct must be added to
// this list too.
BOOST_DESCRIBE_STRUCT(adminPermissionsAnswer, (), (role, permissions, limits))

struct customerPermissionsAnswer {
  std::string role;
  PermissionMap permissions;
  // Only the answer built from a package carries this; a caller without a plan gets the
  // administrator's shape, which lacks it.
  std::string allowed_php_versions;
  LimitMap limits;
};
BOOST_DESCRIBE_STRUCT(customerPermissionsAnswer, (),
                      (role, permissions, allowed_php_versions, limits))

namespace {

constexpr Answer kNotAuthenticated{401, "not authenticated", ""};

// Usage of one subscription in one round trip; the traffic since $2, the
// first instant of the current month.
constexpr std::string_view kUsageSql =
    "SELECT (SELECT count(*) FROM sites WHERE subscription_id = $1), "
    "(SELECT count(*) FROM domains WHERE subscription_id = $1 AND NOT is_alias), "
    "(SELECT count(*) FROM databases WHERE subscription_id = $1 AND engine <> 'postgres'), "
    "(SELECT count(*) FROM databases WHERE subscription_id = $1 AND engine = 'postgres'), "
    "(SELECT count(*) FROM mailboxes WHERE subscription_id = $1), "
    "(SELECT count(*) FROM forwarders WHERE subscription_id = $1), "
    "(SELECT count(*) FROM ftp_accounts WHERE subscription_id = $1), "
    "(SELECT count(*) FROM cron_jobs WHERE subscription_id = $1), "
    "(SELECT count(*) FROM wordpress_installations WHERE subscription_id = $1), "
    "(SELECT count(*) FROM uptime_monitors m JOIN sites s ON s.id = m.site_id "
    "WHERE s.subscription_id = $1), "
    "(SELECT div(COALESCE(sum(outbound_bytes), 0), 1048576)::bigint FROM traffic_records "
    "WHERE subscription_id = $1 AND date >= $2)";

// The order decides which extension wins when two declare the same package_key: the merge keeps
// the first one it meets, and id breaks ties in created_at.
constexpr std::string_view kEnabledManifestsSql =
    "SELECT manifest FROM extensions WHERE enabled ORDER BY created_at, id";

// Cuts now down to its day, then rebuilds the date with day 1, in UTC: 17 March 14:30 becomes 1
// March 00:00. The usage query counts traffic from that instant on, that instant included.
Time month_start(Time now) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(now.time_point())};
  const sys_days first{ymd.year() / ymd.month() / 1};
  return Time::from_unix_micros(duration_cast<microseconds>(first.time_since_epoch()).count());
}

// The package's grants: key → truth value. Anything but a JSON object
// grants nothing; entries that are no truth value are no grant.
std::map<std::string, bool, std::less<>> parse_grants(std::string_view text) {
  // For {"a": true, "b": 1} the result holds a alone. A missing b is not the same as b = false:
  // the merge then falls back to the default in the extension's manifest.
  std::map<std::string, bool, std::less<>> out;
  if (text.empty() || text == "{}") return out;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& kv : v.as_object())
    if (kv.value().is_bool()) out.emplace(std::string(kv.key()), kv.value().get_bool());
  return out;
}

// Pairs each limit of the package with its usage. The indexes into used are the column positions
// of kUsageSql: used[0] is the sites count, used[10] the month's traffic. Disk usage comes from
// the subscription row instead, and max_mailbox_quota_mb has no usage beside it. The traffic limit
// is in GB while its usage is in MB, the byte sum divided by 1048576 with the remainder dropped,
// so 1572864 bytes show as 1.
LimitMap limits_of(const models::Package& p, const models::Subscription& s,
                   const std::array<int64_t, 11>& used) {
  return {
      {"disk_quota_mb", p.disk_quota_mb},
      {"disk_usage_mb", s.disk_usage_mb},
      {"max_sites", p.max_sites},
      {"sites_used", used[0]},
      {"max_domains", p.max_domains},
      {"domains_used", used[1]},
      {"max_databases", p.max_databases},
      {"databases_used", used[2]},
      {"max_postgres_databases", p.max_postgres_databases},
      {"postgres_databases_used", used[3]},
      {"max_mailboxes", p.max_mailboxes},
      {"mailboxes_used", used[4]},
      {"max_forwarders", p.max_forwarders},
      {"forwarders_used", used[5]},
      {"max_mailbox_quota_mb", p.max_mailbox_quota_mb},
      {"max_ftp_accounts", p.max_ftp_accounts},
      {"ftp_used", used[6]},
      {"max_cron_jobs", p.max_cron_jobs},
      {"cronjobs_used", used[7]},
      {"max_wordpress_installs", p.max_wordpress_installs},
      {"wordpress_used", used[8]},
      {"max_uptime_monitors", p.max_uptime_monitors},
      {"uptime_used", used[9]},
      {"max_traffic_gb", p.max_traffic_gb},
      {"traffic_used_mb", used[10]},
  };
}

}  // namespace

PermissionMap allPermissionsTrue() {
  PermissionMap out;
  // The two exceptions are stored as false, not left out, so an extension whose package_key is
  // ssh_access cannot turn it on in the merge.
  for (std::string_view k : models::PackagePermissionKeys())
    out.emplace(std::string(k), k != "perm_require_custom_backup_target" && k != "ssh_access");
  return out;
}

PermissionMap allPermissionsFalse() {
  // Holds catalogue keys only. The answer for a caller without a plan skips the merge, so
  // extension keys are absent there rather than false.
  PermissionMap out;
  for (std::string_view k : models::PackagePermissionKeys()) out.emplace(std::string(k), false);
  return out;
}

// Reads each enabled manifest and looks for permissions.package_key. A manifest that is empty,
// does not parse or has another shape is skipped, and the loop goes on with the next extension.
void mergeInstalledExtensionPerms(db::Executor& db, PermissionMap& perms,
                                  const std::string* grants) {
  auto rows = db.exec(kEnabledManifestsSql);
  if (!rows) return;
  // Parsed once before the loop, as the same grants serve each manifest. decltype only names the
  // map type here; parse_grants is not called for the administrator.
  const auto granted = grants ? parse_grants(*grants) : decltype(parse_grants("")){};
  for (int i = 0; i < rows->size(); ++i) {
    const std::string_view manifest = rows->text(i, 0);
    if (manifest.empty()) continue;
    boost::system::error_code ec;
    const boost::json::value m = boost::json::parse(manifest, ec);
    if (ec || !m.is_object()) continue;
    const auto* p = m.as_object().if_contains("permissions");
    if (!p || !p->is_object()) continue;
    const auto* key = p->as_object().if_contains("package_key");
    if (!key || !key->is_string() || key->as_string().empty()) continue;
    const std::string k(key->as_string());
    if (perms.contains(k)) continue;  // catalogue keys and earlier extensions stand
    if (!grants) {
      perms.emplace(k, true);
      continue;
    }
    // The package's stored value wins, also when it is false: with "default": true in the manifest
    // and false in the grants, the key ends up false.
    if (auto g = granted.find(k); g != granted.end()) {
      perms.emplace(k, g->second);
      continue;
    }
    // With no stored grant the manifest decides, and only a literal true grants. A missing
    // default, or one such as "true" or 1, gives false.
    const auto* def = p->as_object().if_contains("default");
    perms.emplace(k, def && def->is_bool() && def->get_bool());
  }
}

void PermissionsHandler::MyPermissions(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  if (me->role == "admin") {
    PermissionMap perms = allPermissionsTrue();
    mergeInstalledExtensionPerms(*db_, perms, nullptr);
    return c.ok(adminPermissionsAnswer{.role = me->role, .permissions = std::move(perms)});
  }
  // A caller without a plan gets none of its permissions; a failed read
  // is the route's 500, never "no plan".
  auto nothing = [&] {
    c.ok(adminPermissionsAnswer{.role = me->role, .permissions = allPermissionsFalse()});
  };
  // Tells "no such row" from a real failure for the reads below, so a deleted package reads as no
  // plan while a lost connection is an error.
  const auto failed = [&](const Error& e) {
    if (db::is_not_found(e)) return nothing();
    answer_error(c, e, {.log = "failed to read the caller's plan"}, {{"user_id", me->user_id}});
  };
  auto customer = customerRowOfUser(*db_, me->user_id);
  if (!customer) return failed(customer.error());

  db::Query<models::Subscription> q;
  // The customer filter stays in place when the client names a subscription, so the id of another
  // customer's subscription matches no row and gives the answer without a plan.
  q.where_eq(&models::Subscription::customer_id, customer->id)
      .where_eq(&models::Subscription::status, "active");
  if (const std::string_view wanted = c.query("subscription_id"); !wanted.empty()) {
    const auto id = text::parse_id(wanted);
    if (!id) return nothing();
    q.where_eq(&models::Subscription::id, *id);
  }
  // With no subscription_id the active subscription with the lowest id is taken, so repeated calls
  // pick the same one.
  auto sub = db::first(*db_, q.order_by(&models::Subscription::id));
  if (!sub) return failed(sub.error());
  if (sub->package_id == 0) return nothing();
  auto pkg = db::find<models::Package>(*db_, sub->package_id);
  if (!pkg) return failed(pkg.error());

  // Starts at zero, so a result without rows reports no usage.
  std::array<int64_t, 11> used{};
  auto rows = db_->exec(kUsageSql, {sub->id, month_start(clock_.now())});
  if (!rows) return failed(rows.error());
  if (!rows->empty())
    for (size_t i = 0; i < used.size(); ++i) used[i] = rows->get<int64_t>(0, int(i));

  PermissionMap perms;
  for (std::string_view k : models::PackagePermissionKeys())
    perms.emplace(std::string(k), models::HasPermission(*pkg, k));
  // The pointer is never null here, even for a package without grants; null would take the
  // administrator's branch and grant the extension keys.
  mergeInstalledExtensionPerms(*db_, perms, &pkg->extension_permissions.text);
  c.ok(customerPermissionsAnswer{.role = me->role,
                                 .permissions = std::move(perms),
                                 .allowed_php_versions = pkg->allowed_php_versions,
                                 .limits = limits_of(*pkg, *sub, used)});
}

}  // namespace zorvik::handlers
