/*
 * Lists, creates, updates and deletes the rows of models::ResellerPlan, answering in JSON with
 * German user messages. Create and Update share one path: bind_plan reads and checks the body,
 * take_values copies the plain values, and the kFlags table carries over the booleans the body
 * really named. The two differ in where they start, Create from an empty plan and Update from the
 * stored one, so a left-out boolean ends as the column default or as the old value. Delete first
 * counts the resellers on the plan and refuses while there are some.
 */
#include "handlers/customers/reseller_plan_handler.h"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <type_traits>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/allowed_values.h"
#include "models/customers.h"

namespace zorvik::handlers {
namespace {
constexpr Answer kInternal{500, "internal error", ""};
constexpr Answer kNotFound{404, "not found", ""};
constexpr Answer kPlanInUse{409, "plan in use", "Dieser Plan wird noch von Resellern verwendet"};
constexpr Answer kNameInUse{409, "name already in use",
                            "Ein Reseller-Plan mit diesem Namen existiert bereits"};

using P = models::ResellerPlan;

// The booleans: a key sent (true or false) is stored as sent, a key left
// out keeps the stored value (the column default on create).
struct Flag {
  // The JSON key looked up among the keys the body sent. It can differ from the member's name, as
  // allow_phpmyadmin does from allow_php_my_admin.
  std::string_view key;
  // Used to copy the value from the bound body to the plan.
  bool P::*field;
  // The same member as a column, for the insert's as_given list; key, field and column of an entry
  // must name the same flag.
  db::Member<P> column;
};
// A new boolean needs its entry here: take_values copies no flags, so without one the body's value
// is dropped on create and update alike.
constexpr Flag kFlags[] = {
    {"can_create_plans", &P::can_create_plans, &P::can_create_plans},
    {"allow_overselling", &P::allow_overselling, &P::allow_overselling},
    {"allow_dns", &P::allow_dns, &P::allow_dns},
    {"allow_backup", &P::allow_backup, &P::allow_backup},
    {"allow_ssl", &P::allow_ssl, &P::allow_ssl},
    {"allow_ssh", &P::allow_ssh, &P::allow_ssh},
    {"allow_cgi", &P::allow_cgi, &P::allow_cgi},
    {"allow_mail", &P::allow_mail, &P::allow_mail},
    {"allow_cronjobs", &P::allow_cronjobs, &P::allow_cronjobs},
    {"allow_filemanager", &P::allow_filemanager, &P::allow_filemanager},
    {"allow_phpmyadmin", &P::allow_php_my_admin, &P::allow_php_my_admin},
    {"allow_webmail", &P::allow_webmail, &P::allow_webmail},
    {"allow_php_settings", &P::allow_php_settings, &P::allow_php_settings},
    {"allow_php_version", &P::allow_php_version, &P::allow_php_version},
    {"allow_logs", &P::allow_logs, &P::allow_logs},
    {"allow_spam_filter", &P::allow_spam_filter, &P::allow_spam_filter},
    {"allow_htpasswd", &P::allow_htpasswd, &P::allow_htpasswd},
    {"allow_web_stats", &P::allow_web_stats, &P::allow_web_stats},
};

constexpr std::string_view kNameRequired =
    "Key: 'resellerPlanRequest.name' Error:Field validation for 'name' failed on the 'required' tag";

// The body; nullopt after the 400 answer.
std::optional<P> bind_plan(http::Context& c, json::PresentKeys& present) {
  P in;
  // present records which keys the body held; the bound struct alone can't tell a false that was
  // sent from one left out.
  if (!bindInto(c, in, {.message = "", .present = &present})) return std::nullopt;
  // A name of blanks only counts as missing.
  if (text::trim_space(in.name).empty()) {
    answer(c, {400, kNameRequired, ""});
    return std::nullopt;
  }
  // What the table's checks refuse is the caller's mistake.
  std::string refused;
  using Members = boost::describe::describe_members<P, boost::describe::mod_public>;
  // Walks the described public members at compile time, so the member's own name gives both the
  // lookup and the message. Only int64_t members are looked at, and the first refusal stands: if
  // max_sites is among the listed columns, -1 gives "invalid max_sites". Zero passes.
  boost::mp11::mp_for_each<Members>([&](auto D) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(in.*D.pointer)>, int64_t>)
      if (refused.empty() && in.*D.pointer < 0 &&
          models::IsOneOf(models::kResellerPlanNonNegativeColumns, D.name))
        refused = std::string("invalid ") + D.name;
  });
  // An empty policy passes, since take_values then leaves the plan's own in place.
  if (refused.empty() && !in.overuse_policy.empty() &&
      !models::IsOneOf(models::kResellerPlanOverusePolicies, in.overuse_policy))
    refused = "invalid overuse_policy";
  if (!refused.empty()) {
    answer(c, {400, refused, ""});
    return std::nullopt;
  }
  return in;
}

// Name, limits, PHP versions and mail limits are replaced whole: a key left
// out gives 0 or "".
void take_values(P& plan, const P& in) {
  plan.name = in.name;
  plan.max_customers = in.max_customers;
  plan.max_subscriptions = in.max_subscriptions;
  plan.max_sites = in.max_sites;
  plan.max_containers = in.max_containers;
  plan.max_domains = in.max_domains;
  plan.max_subdomains = in.max_subdomains;
  plan.max_domain_aliases = in.max_domain_aliases;
  plan.max_databases = in.max_databases;
  plan.max_postgres_databases = in.max_postgres_databases;
  plan.max_mailboxes = in.max_mailboxes;
  plan.max_mailbox_quota_mb = in.max_mailbox_quota_mb;
  plan.max_ftp_accounts = in.max_ftp_accounts;
  plan.disk_quota_mb = in.disk_quota_mb;
  plan.max_cron_jobs = in.max_cron_jobs;
  plan.max_backup_count = in.max_backup_count;
  plan.max_dedicated_ips = in.max_dedicated_ips;
  plan.allowed_php_versions = in.allowed_php_versions;
  plan.max_outgoing_per_hour_limit = in.max_outgoing_per_hour_limit;
  plan.max_outgoing_per_domain_per_hour_limit = in.max_outgoing_per_domain_per_hour_limit;
  // The one value here that isn't replaced whole: left out or empty, it keeps what the plan
  // already holds.
  if (!in.overuse_policy.empty()) plan.overuse_policy = in.overuse_policy;
}

// An id that doesn't parse becomes 0 and goes on to the queries like any other; it gets no 400 of
// its own.
uint64_t path_number(const http::Context& c) { return text::parse_id(c.param("id")).value_or(0); }

}  // namespace

void ResellerPlanHandler::List(http::Context& c) {
  auto rows = db::list(*db_, db::Query<P>().order_by(&P::id));
  if (!rows)
    return answer_error(c, rows.error(), {.log = "failed to list reseller plans", .internal = kInternal});
  c.ok(*rows);
}

void ResellerPlanHandler::Create(http::Context& c) {
  json::PresentKeys present;
  auto in = bind_plan(c, present);
  if (!in) return;
  // A fresh plan, not the bound body: only what take_values and the flag loop copy reaches the
  // insert, so an id in the body has no effect.
  P plan;
  take_values(plan, *in);
  db::InsertOptions<P> options;
  for (const auto& f : kFlags) {
    if (!present.has(f.key)) continue;
    plan.*f.field = (*in).*f.field;
    // Marks the column as given, so that a false from the body is stored: allow_ssh sent as false
    // stays false whatever the column's default is.
    options.as_given.push_back(f.column);
  }
  if (auto st = db::insert(*db_, plan, options); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to create reseller plan",
                         .internal = kInternal,
                         .taken = kNameInUse},
                        {{"name", plan.name}});
  log::info("reseller plan created", {{"id", plan.id}, {"name", plan.name}});
  // Read back because columns not given took their defaults in the database. If that read fails,
  // the plan in memory is answered, still as created, for the row is already stored.
  auto stored = db::find<P>(*db_, plan.id);
  c.created(stored ? *stored : plan, "Erstellt");
}

void ResellerPlanHandler::Update(http::Context& c) {
  // Loaded before the body is read, so an unknown plan answers 404 even when the body is bad too.
  auto plan = db::find<P>(*db_, path_number(c));
  if (!plan)
    return answer_error(c, plan.error(),
                        {.log = "failed to load reseller plan",
                         .internal = kInternal,
                         .not_found = kNotFound});
  json::PresentKeys present;
  auto in = bind_plan(c, present);
  if (!in) return;
  // Written over the loaded plan, which keeps its id and whatever neither this call nor the flag
  // loop touches.
  take_values(*plan, *in);
  for (const auto& f : kFlags)
    if (present.has(f.key)) (*plan).*f.field = (*in).*f.field;
  if (auto st = db::save(*db_, *plan); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to update reseller plan",
                         .internal = kInternal,
                         .taken = kNameInUse},
                        {{"id", plan->id}});
  c.respond(200, *plan, "Aktualisiert");
}

void ResellerPlanHandler::Delete(http::Context& c) {
  const uint64_t id = path_number(c);
  using R = models::Reseller;
  // Must come before the removal, which itself doesn't look at resellers.
  auto users = db::count(*db_, db::Query<R>().where_eq(&R::reseller_plan_id, id));
  // A plan whose users cannot be counted stays.
  if (!users)
    return answer_error(c, users.error(),
                        {.log = "failed to count the resellers of a plan",
                         .internal = kInternal},
                        {{"id", id}});
  if (*users > 0) return answer(c, kPlanInUse);
  if (auto st = db::remove(*db_, db::Query<P>().where_eq(&P::id, id)); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to delete reseller plan",
                         .internal = kInternal},
                        {{"id", id}});
  c.respond(200, nullptr, "Gelöscht");
}

}  // namespace zorvik::handlers
