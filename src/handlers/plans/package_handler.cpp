/*
 * Serves hosting packages: a cached list with subscription counts, a reseller's view, and create,
 * update and delete. A table derived once from the described members of Package drives the
 * handling of JSON keys, so merging, switch defaults and limit checks follow the struct. Bodies
 * are read twice, bound to a Package for the values and parsed as an object to learn which keys
 * were sent. Writes check ownership and the reseller plan before they touch the row, and drop the
 * cached list afterwards. Update also starts background jobs that carry the new limits on.
 */
#include "handlers/plans/package_handler.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <chrono>
#include <map>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "cache/cache.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/allowed_values.h"
#include "models/migrate.h"
#include "models/rules.h"
#include "models/validity.h"
#include "services/provisioning/package_sync.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNotAuthenticated{401, "not authenticated", ""};
constexpr Answer kResellerNotFound{404, "reseller not found", ""};
}  // namespace

using models::Package;
using models::Reseller;
using models::ResellerPlan;

namespace {

using namespace std::chrono_literals;

// A cached list is served for up to 300 seconds, unless Create, Update or Delete here drops it
// sooner.
constexpr auto kListTTL = 300s;
constexpr std::string_view kBadRequest = "Ungültige Anfrage";

constexpr Answer kInternal{500, "internal server error", ""};
constexpr Answer kNameRequired{400, "name required", "Name ist erforderlich"};
constexpr Answer kBadValidity{400, "invalid validity_period_days", kBadRequest};
constexpr Answer kBadOwnerType{400, "invalid owner_type", kBadRequest};
constexpr Answer kNameInUse{409, "name already in use",
                            "Ein Paket mit diesem Namen existiert bereits"};
// The same error text as kResellerNotFound, but 403: callerReseller uses this one, while
// ResellerList answers 404.
constexpr Answer kResellerMissing{403, "reseller not found", ""};
constexpr Answer kNotOwner{403, "forbidden", "Dieses Paket gehört nicht zu diesem Reseller"};
constexpr Answer kNoOwnPackages{403, "not_allowed", "Dein Plan erlaubt keine eigenen Pakete"};
constexpr Answer kInUse{409, "package_in_use",
                        "Paket wird noch von Subscriptions verwendet und kann nicht gelöscht "
                        "werden"};
// Update dereferences not_found directly when the row has vanished before its lock, so that member
// must stay set.
constexpr OnError kLoadPackage{.log = "failed to load package",
                               .internal = kInternal,
                               .not_found = Answer{404, "not found", "Paket nicht gefunden"}};
constexpr OnError kReadFailed{.log = "failed to read packages", .internal = kInternal};

constexpr db::Sql kSubscriptionCounts =
    "SELECT package_id, count(*) FROM subscriptions GROUP BY package_id";
// No owner in the condition: a name is taken as soon as a package of any owner has it.
constexpr db::Sql kNameTaken = "SELECT 1 FROM packages WHERE name = $1 LIMIT 1";
constexpr db::Sql kSubscriptionsOfPackage =
    "SELECT count(*) FROM subscriptions WHERE package_id = $1";
// The row lock lasts until the transaction ends, so this belongs inside one, together with the
// save that relies on it.
constexpr db::Sql kLockPackage = "SELECT * FROM packages WHERE id = $1 FOR UPDATE";
constexpr db::Sql kDeleteUnusedPackage =
    "DELETE FROM packages WHERE id = $1 "
    "AND NOT EXISTS (SELECT 1 FROM subscriptions WHERE package_id = $1)";

// --- the columns of a package by JSON key -----------------------------------

enum class Group { kInteger, kText, kSwitch, kName, kFixed, kExtensions };

// One member of Package with its JSON key and a typed pointer for access. The group decides which
// pointer is used, so the two must agree: integer for kInteger, text for kText, flag for kSwitch.
// The other pointers stay null and must not be followed.
struct PackageField {
  std::string_view key;     // JSON key
  std::string_view column;  // member and column name
  int member = 0;           // place in the description (insert options)
  Group group = Group::kFixed;
  int64_t Package::*integer = nullptr;
  std::string Package::*text = nullptr;
  bool Package::*flag = nullptr;
};

// Built on the first call and kept for the life of the program; initialisation of a local static
// is thread-safe. Callers may hold the reference.
const std::vector<PackageField>& package_fields() {
  static const std::vector<PackageField> fields = [] {
    const auto json = zorvik_json_fields(static_cast<const Package*>(nullptr));
    auto key_of = [&](std::string_view member) -> std::string_view {
      // A JSON name set in the field list wins; a member without one goes by its own name.
      for (const auto& f : json)
        if (f.member == member && !f.key.empty()) return f.key;
      return member;
    };
    std::vector<PackageField> out;
    using Members = boost::describe::describe_members<Package, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto D) {
      using M = std::remove_cvref_t<decltype(std::declval<Package&>().*D.pointer)>;
      const std::string_view name = D.name;
      // Each described member gets an entry, even one that is not merged later, so out.size() is
      // also its place in the description. Leaving a member out would shift the numbers that
      // Create passes to the insert. Members of a type not handled below stay kFixed, which the
      // merge ignores.
      PackageField f{.key = key_of(name), .column = name, .member = int(out.size())};
      if constexpr (std::is_same_v<M, int64_t>) {
        f.group = Group::kInteger;
        f.integer = D.pointer;
      } else if constexpr (std::is_same_v<M, bool>) {
        f.group = Group::kSwitch;
        f.flag = D.pointer;
      } else if constexpr (std::is_same_v<M, std::string>) {
        f.text = D.pointer;
        // The owner is set by create only.
        f.group = name == "name"         ? Group::kName
                  : name == "owner_type" ? Group::kFixed
                                         : Group::kText;
      } else if constexpr (std::is_same_v<M, json::Raw>) {
        f.group = Group::kExtensions;
      }
      out.push_back(f);
    });
    return out;
  }();
  return fields;
}

// The body's value of a key whose spelling differs only in case, as the
// binder matched it (the last one wins).
const boost::json::value* value_ci(const boost::json::object& keys, std::string_view key) {
  // No early exit from the loop, since a later match must replace an earlier one: with
  // "SSH_access" followed by "ssh_access", the second value is returned.
  const boost::json::value* found = nullptr;
  for (const auto& kv : keys)
    if (text::iequals_ascii(kv.key(), key)) found = &kv.value();
  return found;
}

// The key view of a body that the binder accepted: its top-level object, or
// nothing (a top-level null).
boost::json::object key_view(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

// extension_permissions may come as an object, a text or null.
std::optional<std::string> extension_type_error(const boost::json::value* v) {
  if (!v || v->is_null() || v->is_object() || v->is_string()) return std::nullopt;
  // Object, string and null have left above, so whatever is neither bool nor array is a number. A
  // body with 5 gives "json: cannot unmarshal number into field extension_permissions of type
  // object or string".
  const char* kind = v->is_bool() ? "bool" : v->is_array() ? "array" : "number";
  return std::string("json: cannot unmarshal ") + kind +
         " into field extension_permissions of type object or string";
}

std::string encode_object(const boost::json::object& o) {
  if (o.empty()) return "{}";
  std::string out;
  json::Writer w(out);
  w.value(o);
  return out;
}

// The package's JSON form, for the cached list: the record with its count.
packageWithCount with_count(Package p, int64_t count) {
  packageWithCount out;
  static_cast<Package&>(out) = std::move(p);
  out.subscription_count = count;
  return out;
}

// A rule is broken when the package wants the feature and the plan does not allow it; a package
// without the feature passes under any plan. The label is the text the user gets to see.
struct PlanRule {
  bool ResellerPlan::*allowed;
  bool Package::*wanted;
  std::string_view label;
};
// The order decides which violation is reported: if a plan forbids both SSL and SSH and the
// package wants both, the answer names "SSL-Verwaltung".
constexpr PlanRule kPlanRules[] = {
    {&ResellerPlan::allow_dns, &Package::perm_manage_dns, "DNS-Verwaltung"},
    {&ResellerPlan::allow_backup, &Package::perm_manage_backup, "Backup"},
    {&ResellerPlan::allow_ssl, &Package::perm_manage_ssl, "SSL-Verwaltung"},
    {&ResellerPlan::allow_ssh, &Package::ssh_access, "SSH-Zugang"},
    {&ResellerPlan::allow_cgi, &Package::cgi_enabled, "CGI-Scripts"},
    {&ResellerPlan::allow_mail, &Package::mail_enabled, "E-Mail-Dienst"},
    {&ResellerPlan::allow_cronjobs, &Package::perm_create_cronjobs, "Cronjobs"},
    {&ResellerPlan::allow_filemanager, &Package::perm_access_filemanager, "Datei-Manager"},
    {&ResellerPlan::allow_php_my_admin, &Package::perm_access_php_my_admin, "phpMyAdmin"},
    {&ResellerPlan::allow_webmail, &Package::perm_access_webmail, "Webmail"},
    {&ResellerPlan::allow_php_settings, &Package::perm_manage_php_settings, "PHP-Settings"},
    {&ResellerPlan::allow_php_version, &Package::perm_manage_php_version, "PHP-Version"},
    {&ResellerPlan::allow_logs, &Package::perm_access_logs, "Logs"},
    {&ResellerPlan::allow_spam_filter, &Package::perm_manage_spam_filter, "Spam-Filter"},
    {&ResellerPlan::allow_htpasswd, &Package::perm_manage_htpasswd,
     "Passwortgeschützte Verzeichnisse"},
    {&ResellerPlan::allow_web_stats, &Package::perm_access_web_stats, "Web-Statistiken"},
};

// The first limit of the body below 0, which the table's checks refuse.
std::optional<std::string> negative_limit(const Package& p) {
  // The sign is tested just for the columns in the shared list; other integers may be negative.
  // The message carries the JSON key, not the column, as that is what the client sent.
  for (const auto& f : package_fields())
    if (f.group == Group::kInteger && p.*f.integer < 0 &&
        models::IsOneOf(models::kPackageNonNegativeColumns, f.column))
      return "invalid " + std::string(f.key);
  return std::nullopt;
}

bool is_reseller(const http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  return me && me->role == "reseller";
}

}  // namespace

// --- rules ----------------------------------------------------------------------

std::optional<planViolationError> validatePackageAgainstResellerPlan(const ResellerPlan& plan,
                                                                     const Package& pkg) {
  // Stops at the first broken rule, so further violations show up after that one is corrected.
  for (const auto& r : kPlanRules)
    if (!(plan.*r.allowed) && pkg.*r.wanted) return planViolationError{std::string(r.label)};
  return std::nullopt;
}

// Both spellings count, since a member's JSON key may differ from its column name. The comparison
// is case-sensitive.
bool isPackageColumnKey(std::string_view key) {
  for (const auto& f : package_fields())
    if (f.key == key || f.column == key) return true;
  return false;
}

// Starts from the map in text and lays the body's loose perm_ and max_ keys over it, leaving out
// package columns. Text that is no JSON object counts as an empty map. With text {"perm_a":true}
// and keys {"perm_b":false,"max_c":"12"}, none of them columns, the result is
// {"perm_a":true,"perm_b":false,"max_c":12}.
std::string rebuildExtensionPermissions(std::string_view text, const boost::json::object& keys) {
  boost::json::object map;
  if (!text.empty() && text != "{}") {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (!ec && v.is_object()) map = std::move(v.as_object());
  }
  for (const auto& kv : keys) {
    const std::string_view k = kv.key();
    const boost::json::value& v = kv.value();
    if (isPackageColumnKey(k)) continue;
    if (k.starts_with("perm_")) {
      // A value of the wrong type is ignored, so an entry already in the map keeps its old value.
      // The same holds below for a max_ text that does not parse as an integer.
      if (v.is_bool()) map[k] = v.get_bool();
    } else if (k.starts_with("max_")) {
      if (v.is_number()) {
        map[k] = models::ExtensionLimitValue(v);
      } else if (v.is_string()) {
        if (auto n = text::parse_int(v.get_string())) map[k] = *n;
      }
    }
  }
  // Column keys can also come from the text itself, which the loop above does not filter. Erase
  // returns the iterator to go on from; a further step would skip an entry.
  for (auto it = map.begin(); it != map.end();)
    it = isPackageColumnKey(it->key()) ? map.erase(it) : std::next(it);
  return encode_object(map);
}

// Lays the keys present in the body over the stored row; columns whose key was not sent keep their
// value. The values come from the bound body, while keys tells a sent 0 or false from one left
// out. It changes neither argument, so Update can still compare stored with the result.
Package mergePackageUpdate(const Package& stored, const Package& body,
                           const boost::json::object& keys) {
  Package merged = stored;
  for (const auto& f : package_fields()) {
    const auto* v = keys.if_contains(f.key);
    if (!v) continue;
    switch (f.group) {
      case Group::kName:
        // A null name keeps the stored one.
        if (!v->is_null()) merged.name = body.name;
        break;
      case Group::kInteger:
        merged.*f.integer = body.*f.integer;
        break;
      case Group::kText:
        merged.*f.text = body.*f.text;
        break;
      case Group::kSwitch:
        // Taken from the parsed value, so a null leaves the switch as it was instead of turning it
        // off.
        if (v->is_bool()) merged.*f.flag = v->get_bool();
        break;
      case Group::kExtensions:
        // An object replaces the stored map, and just its boolean entries survive:
        // {"perm_a":true,"max_b":5} is kept as {"perm_a":true}. Limits come in through the loose
        // max_ keys, which are applied after the loop.
        if (v->is_object()) {
          boost::json::object flags;
          for (const auto& kv : v->get_object())
            if (kv.value().is_bool()) flags[kv.key()] = kv.value();
          merged.extension_permissions.text = encode_object(flags);
        } else if (v->is_string()) {
          const auto& s = v->get_string();
          merged.extension_permissions.text = s.empty() ? "{}" : std::string(s);
        }
        break;
      case Group::kFixed:
        break;
    }
  }
  // At least one worker, whether the value came from the body or from an older row.
  if (merged.php_workers < 1) merged.php_workers = 1;
  merged.extension_permissions.text =
      rebuildExtensionPermissions(merged.extension_permissions.text, keys);
  return merged;
}

// --- handler ----------------------------------------------------------------------

PackageHandler::PackageHandler(const services::Services& services,
                               std::shared_ptr<cache::Cache> cache)
    : db_(services.db),
      resolver_(services.resolver),
      cache_(std::move(cache)),
      lifecycle_(services.lifecycle) {}

// The reseller record of the caller and, on request, its plan. An empty result means the answer
// has been written. A reseller without a plan, or whose plan row is gone, comes back with an empty
// plan; that is no error, and Create then applies no plan rules.
std::optional<PackageHandler::ResellerScope> PackageHandler::callerReseller(http::Context& c,
                                                                            bool with_plan) {
  const middleware::Claims* me = middleware::GetClaims(c);
  auto r =
      db::first(*db_, db::Query<Reseller>().where_eq(&Reseller::user_id, me ? me->user_id : 0));
  if (!r) {
    if (db::is_not_found(r.error())) {
      answer(c, kResellerMissing);
    } else {
      answer_error(c, r.error(), {.log = "failed to load reseller", .internal = kInternal});
    }
    return std::nullopt;
  }
  ResellerScope scope{.reseller = std::move(*r)};
  if (with_plan && scope.reseller.reseller_plan_id) {
    auto plan = db::find<ResellerPlan>(*db_, *scope.reseller.reseller_plan_id);
    if (plan) {
      scope.plan = std::move(*plan);
    } else if (!db::is_not_found(plan.error())) {
      answer_error(c, plan.error(), {.log = "failed to load reseller plan", .internal = kInternal});
      return std::nullopt;
    }
  }
  return scope;
}

// Loads the package of the path and checks that the caller may change it. Resellers pass for
// packages they own, judged by owner type and id together, since an owner id alone does not say
// what kind of owner it means. Other roles are not restricted here. An empty result has been
// answered already.
std::optional<Package> PackageHandler::ownedPackage(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return std::nullopt;
  auto pkg = found(c, db::find<Package>(*db_, *id), kLoadPackage, {{"package_id", *id}});
  if (!pkg) return std::nullopt;
  if (is_reseller(c)) {
    auto me = callerReseller(c, false);
    if (!me) return std::nullopt;
    if (pkg->owner_type != "reseller" || pkg->owner_id != me->reseller.id) {
      answer(c, kNotOwner);
      return std::nullopt;
    }
  }
  return pkg;
}

void PackageHandler::List(http::Context& c) {
  using Envelope = std::shared_ptr<const std::string>;
  // The cache holds the finished response body, so a hit needs neither a query nor encoding. Both
  // the lookup and the pointer inside are tested before the text is used.
  if (auto hit = cache_->GetAs<Envelope>(kPackageListCacheKey); hit && *hit)
    return c.data(200, http::kContentTypeJson, **hit);

  auto pkgs = found(c, db::list(*db_, db::Query<Package>().order_by(&Package::id)),
                    {.log = "failed to list packages", .internal = kInternal});
  if (!pkgs) return;
  std::map<uint64_t, int64_t> counts;
  if (auto rows = db_->exec(kSubscriptionCounts); rows)
    for (int i = 0; i < rows->size(); ++i)
      counts[rows->get<uint64_t>(i, 0)] = rows->get<int64_t>(i, 1);

  std::vector<packageWithCount> out;
  out.reserve(pkgs->size());
  for (auto& p : *pkgs) {
    // GROUP BY yields no row for a package without subscriptions, so a missing entry means 0.
    const auto it = counts.find(p.id);
    out.push_back(with_count(std::move(p), it == counts.end() ? 0 : it->second));
  }
  // The answer has to be written first, because the cache entry is a copy of that response body.
  c.ok(out);
  cache_->Set(kPackageListCacheKey,
              Envelope(std::make_shared<const std::string>(c.response_body())), kListTTL);
}

void PackageHandler::ResellerList(http::Context& c) {
  if (!middleware::GetClaims(c)) return answer(c, kNotAuthenticated);
  const middleware::Claims* me = middleware::GetClaims(c);
  auto r = db::first(*db_, db::Query<Reseller>().where_eq(&Reseller::user_id, me->user_id));
  if (!r) {
    if (db::is_not_found(r.error())) return answer(c, kResellerNotFound);
    return answer_error(c, r.error(), kReadFailed);
  }
  // The condition admits the administrator's packages and the reseller's own. Sorting by
  // owner_type puts "admin" before "reseller", and the id keeps the order fixed within a type.
  auto pkgs = found(
      c,
      db::list(
          *db_,
          db::Query<Package>()
              .where("owner_type = 'admin' OR (owner_type = 'reseller' AND owner_id = $1)", {r->id})
              .order("owner_type ASC, id ASC")),
      kReadFailed);
  if (!pkgs) return;
  c.ok(*pkgs);
}

void PackageHandler::Create(http::Context& c) {
  auto body = bodyAs<Package>(c, {.message = kBadRequest});
  if (!body) return;
  // The bound package cannot tell a switch sent as false from one left out; the key view can.
  const boost::json::object keys = key_view(c.request().body);
  if (auto e = extension_type_error(value_ci(keys, "extension_permissions")))
    return answer(c, {400, *e, kBadRequest});
  Package pkg = std::move(*body);
  // The body must not choose the row's id or its timestamps.
  pkg.id = 0;
  pkg.created_at = {};
  pkg.updated_at = {};

  if (pkg.name.empty()) return answer(c, kNameRequired);
  if (pkg.validity_period_days > models::kMaxValidityDays)
    return answer(c, kBadValidity);
  if (pkg.php_workers < 1) pkg.php_workers = 1;
  if (auto e = negative_limit(pkg)) return answer(c, {400, *e, kBadRequest});
  // A reseller's own packages are always its own: what it sends is replaced.
  if (!is_reseller(c) && !pkg.owner_type.empty() &&
      !models::IsOneOf(models::kPackageOwnerTypes, pkg.owner_type))
    return answer(c, kBadOwnerType);
  auto taken = found(c, db_->exec(kNameTaken, {pkg.name}), kReadFailed);
  if (!taken) return;
  if (!taken->empty()) return answer(c, kNameInUse);

  // A switch sent as false is stored as false; one left out (or null) takes
  // its column default, and that default is what the plan rules judge.
  std::vector<int> as_given;
  // Kept apart from pkg, which goes to the insert, while effective is what the plan rules judge.
  // If ssh_access is left out and its column default is "true", effective has it on, and a plan
  // without SSH refuses the package although the body never mentioned it.
  Package effective = pkg;
  const db::Model& model = db::model<Package>();
  for (const auto& f : package_fields()) {
    if (f.group != Group::kSwitch) continue;
    const auto* v = value_ci(keys, f.key);
    if (v && v->is_bool()) {
      if (!v->get_bool()) as_given.push_back(f.member);
      continue;
    }
    const db::ColumnInfo* col = model.find(f.column);
    effective.*f.flag = col && col->default_expr.text == "true";
  }

  // Owner type and id are overwritten here, after the body was read, so a reseller cannot create a
  // package for someone else.
  if (is_reseller(c)) {
    pkg.owner_type = "reseller";
    auto me = callerReseller(c, true);
    if (!me) return;
    pkg.owner_id = me->reseller.id;
    if (me->plan && !me->plan->can_create_plans) return answer(c, kNoOwnPackages);
    if (me->plan)
      if (auto v = validatePackageAgainstResellerPlan(*me->plan, effective))
        return answer(c, {403, "plan_violation", v->text()});
  }

  // The map as the update keeps it: an object, never a package column.
  if (const auto* ext = value_ci(keys, "extension_permissions"); ext && !ext->is_null()) {
    // Whatever is neither null nor text is an object by now, as extension_type_error has refused
    // the rest; get_object depends on that. The empty key list means that loose perm_ and max_
    // keys are not taken over on create.
    pkg.extension_permissions.text = rebuildExtensionPermissions(
        ext->is_string() ? std::string_view(ext->get_string())
                         : std::string_view(encode_object(ext->get_object())),
        {});
  } else {
    pkg.extension_permissions.text.clear();
  }

  if (auto st = db::core::insert(*db_, model, &pkg, as_given); !st)
    return answer_error(c, st.error(), {.log = "failed to create package", .internal = kInternal},
                        {{"name", pkg.name}});
  log::info("package created", {{"package_id", pkg.id}, {"name", pkg.name}});
  // After the insert, since a List running between an earlier drop and the insert would cache the
  // old list again.
  cache_->Delete(kPackageListCacheKey);
  LogAction(*db_, c, "create", "package", pkg.id, pkg.name, "");
  c.created(pkg, "Paket erstellt");
}

void PackageHandler::Update(http::Context& c) {
  auto stored = ownedPackage(c);
  if (!stored) return;
  auto body = bodyAs<Package>(c, {.message = kBadRequest});
  if (!body) return;
  const boost::json::object keys = key_view(c.request().body);
  if (auto e = extension_type_error(keys.if_contains("extension_permissions")))
    return answer(c, {400, *e, kBadRequest});

  if (body->validity_period_days > models::kMaxValidityDays)
    return answer(c, kBadValidity);
  if (body->php_workers < 1) body->php_workers = 1;
  if (auto e = negative_limit(*body)) return answer(c, {400, *e, kBadRequest});
  // An empty or missing name means no rename.
  if (body->name.empty()) body->name = stored->name;
  // The query does not exclude the package itself, so checking an unchanged name would find this
  // very row and answer 409.
  if (body->name != stored->name) {
    auto taken = found(c, db_->exec(kNameTaken, {body->name}), kReadFailed);
    if (!taken) return;
    if (!taken->empty()) return answer(c, kNameInUse);
  }

  // The owner's plan binds whoever changes the package; switches left out
  // of the body count as off.
  if (stored->owner_type == "reseller" && stored->owner_id) {
    auto owner = db::find<Reseller>(*db_, *stored->owner_id);
    if (!owner && !db::is_not_found(owner.error()))
      return answer_error(c, owner.error(), kReadFailed);
    // Without an owner record, a plan id or the plan row there are no rules to apply, and the
    // update goes on; other read errors end it.
    if (owner && owner->reseller_plan_id) {
      auto plan = db::find<ResellerPlan>(*db_, *owner->reseller_plan_id);
      if (!plan && !db::is_not_found(plan.error()))
        return answer_error(c, plan.error(), kReadFailed);
      if (plan)
        if (auto v = validatePackageAgainstResellerPlan(*plan, *body))
          return answer(c, {403, "plan_violation", v->text()});
    }
  }

  // The body is merged into the row as it is when saved, under its lock: a
  // copy read earlier would undo the keys another update changed meanwhile.
  Package merged;
  // Stored is replaced with the locked row as well, so the worker comparison further down uses the
  // values that this save overwrote. A package deleted since the first read comes out as not found
  // and is answered with 404.
  auto saved = db_->transaction([&](db::Tx& tx) -> Status {
    auto current = db::query<Package>(tx, kLockPackage, {stored->id});
    if (!current) return fail(current.error());
    if (current->empty()) return fail(db::not_found_error());
    *stored = std::move(current->front());
    merged = mergePackageUpdate(*stored, *body, keys);
    return db::save(tx, merged);
  });
  if (!saved) {
    if (db::is_not_found(saved.error())) return answer(c, *kLoadPackage.not_found);
    return answer_error(c, saved.error(), {.log = "failed to update package", .internal = kInternal},
                        {{"package_id", stored->id}});
  }
  log::info("package updated", {{"package_id", merged.id}, {"name", merged.name}});
  LogAction(*db_, c, "update", "package", merged.id, merged.name, "");

  // A change from 4 to 2 workers, for example, triggers both the clamping of sites and the extra
  // pool job; other changes skip them.
  const bool workers_changed = stored->php_workers != merged.php_workers;
  if (workers_changed) {
    // Sites above the new count are lowered before the answer; the pools
    // follow in the background.
    const auto clamped = models::HealPHPWorkersDrift(*db_);
    if (!clamped.empty())
      log::info("package update clamped sites",
                {{"package_id", merged.id}, {"count", clamped.size()}});
  }
  propagate(merged, workers_changed);
  cache_->Delete(kPackageListCacheKey);
  c.respond(200, merged, "Paket aktualisiert");
}

// Starts the follow-up work after a saved update, one job per task. Without a live lifecycle
// nothing is started. A job that cannot start is logged and does not hold back the next one, nor
// does it alter the answer to the client.
void PackageHandler::propagate(const Package& saved, bool php_workers_changed) {
  auto lifecycle = lifecycle_.lock();
  if (!lifecycle) return;
  const uint64_t id = saved.id;
  using Fanout = void (*)(const CallContext&, db::Executor&, const agent::Resolver*, uint64_t);
  struct Job {
    const char* name;
    Fanout run;
  };
  std::vector<Job> jobs = {{"package slice sync ", &services::SyncSlicesForPackage},
                           {"package db limits sync ", &services::SyncDBLimitsForPackage}};
  if (php_workers_changed)
    jobs.push_back({"package pool regeneration ", &services::RegenSitePoolsForPackage});
  for (const auto& job : jobs) {
    // The job may outlive both the request and this handler, so it captures its own shared
    // pointers and a copy of the id, neither this nor the package reference. Its name ends in the
    // id, as in "package slice sync 12".
    auto st =
        lifecycle->run_job(job.name + std::to_string(id),
                           [db = db_, resolver = resolver_, run = job.run,
                            id](const CallContext& ctx) { run(ctx, *db, resolver.get(), id); });
    if (!st)
      log::warn("package fan-out not started",
                {{"package_id", id}, {"job", job.name}, {"error", st.error()}});
  }
}

void PackageHandler::Delete(http::Context& c) {
  auto pkg = ownedPackage(c);
  if (!pkg) return;
  // This early count gives the clear refusal in the usual case; the condition in the DELETE
  // statement is what decides.
  auto used = found(c, db_->exec(kSubscriptionsOfPackage, {pkg->id}), kReadFailed);
  if (!used) return;
  if (used->get<int64_t>(0, 0) > 0) return answer(c, kInUse);
  // Conditional, as no foreign key guards the subscriptions: one that came
  // after the count keeps its package.
  auto removed = db_->exec(kDeleteUnusedPackage, {pkg->id});
  if (!removed)
    return answer_error(c, removed.error(), {.log = "failed to delete package", .internal = kInternal},
                        {{"package_id", pkg->id}});
  // No row was removed, as when a subscription arrived after the count, so success must not be
  // logged or reported.
  if (removed->affected() == 0) return answer(c, kInUse);
  log::info("package deleted", {{"package_id", pkg->id}, {"name", pkg->name}});
  cache_->Delete(kPackageListCacheKey);
  LogAction(*db_, c, "delete", "package", pkg->id, pkg->name, "");
  c.respond(200, nullptr, "Paket gelöscht");
}

}  // namespace zorvik::handlers
