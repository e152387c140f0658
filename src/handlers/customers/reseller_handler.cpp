/*
 * Answers the HTTP requests by which an administrator manages resellers and a reseller manages its
 * own customers and profile. The administrator's handlers take the reseller from the path id; the
 * reseller's start at getResellerFromClaims and reach an existing customer through own_customer,
 * which ties the row to that reseller. A usual write binds the body, checks email, plan, quota or
 * package, and then changes the login in users and the matching profile row in one transaction. A
 * bare return after path_id, found, bindInto or a local helper counts on that call having written
 * the answer already. Audit entries, where made, follow a successful write.
 */
#include "handlers/customers/reseller_handler.h"

#include <boost/describe.hpp>

#include "base/text.h"
#include "crypto/password.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/pagination.h"
#include "handlers/common/password_policy.h"
#include "handlers/common/secure_password.h"
#include "handlers/common/tables.h"
#include "handlers/common/user_sessions.h"
#include "handlers/common/whole_list.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/accounts.h"
#include "models/packages.h"
#include "services/provisioning/customer_teardown.h"
#include "services/services.h"

namespace zorvik::handlers {
namespace {

using R = models::Reseller;
using C = models::Customer;
using U = models::User;

// Body of both the create and the update by an administrator. The limits default to 0, which
// validateResellerLimitsAgainstPlan reads as unlimited, so a body that omits max_sites asks for
// unlimited sites and is refused under a plan that caps them.
struct resellerRequest {
  std::string first_name, last_name, company, email;
  std::optional<uint64_t> reseller_plan_id;
  int64_t max_customers = 0, max_sites = 0, max_domains = 0, max_databases = 0, max_mailboxes = 0;
};
// The description is a hand-kept list: a member added to the struct but not here stays invisible
// to code that walks the described members.
BOOST_DESCRIBE_STRUCT(resellerRequest, (),
                      (first_name, last_name, company, email, reseller_plan_id, max_customers,
                       max_sites, max_domains, max_databases, max_mailboxes))
constexpr json::Field kResellerRequestFields[] = {{"first_name", "", json::kRequired},
                                                  {"last_name", "", json::kRequired},
                                                  {"email", "", json::kRequired}};
// The pointer only selects the overload for its type and is never read, so it needs no object
// behind it.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const resellerRequest*) {
  return kResellerRequestFields;
}

// Used for create and update alike. On update an absent package_id is copied as it is and takes
// the customer's package away.
struct resellerCustomerRequest {
  std::string first_name, last_name, company, email;
  std::optional<uint64_t> package_id;
};
BOOST_DESCRIBE_STRUCT(resellerCustomerRequest, (), (first_name, last_name, company, email, package_id))
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const resellerCustomerRequest*) {
  // The table written for resellerRequest fits here because it names just first_name, last_name
  // and email, and this type has all three. A required field added for resellers alone would need
  // a table of its own, or it would be demanded here and in profileRequest too.
  return kResellerRequestFields;
}

struct profileRequest {
  std::string first_name, last_name, company, email;
};
BOOST_DESCRIBE_STRUCT(profileRequest, (), (first_name, last_name, company, email))
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const profileRequest*) {
  return kResellerRequestFields;
}

struct passwordBody {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(passwordBody, (), (password))
constexpr json::Field kPasswordFields[] = {{"password", "", json::kRequired}};
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const passwordBody*) {
  return kPasswordFields;
}

// Answer to a successful creation. It carries the generated password in plain text, while the
// users row gets the hash, so the password cannot be read back from there afterwards.
struct createdReseller {
  uint64_t id = 0, user_id = 0;
  std::string first_name, last_name, company, email;
  bool active = false;
  std::string generated_password;
};
BOOST_DESCRIBE_STRUCT(createdReseller, (),
                      (id, user_id, first_name, last_name, company, email, active, generated_password))

struct createdResellerCustomer {
  uint64_t id = 0;
  std::string first_name, last_name, email;
  bool active = false;
  std::string generated_password;
};
BOOST_DESCRIBE_STRUCT(createdResellerCustomer, (), (id, first_name, last_name, email, active, generated_password))

struct activeFlag {
  uint64_t id = 0;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(activeFlag, (), (id, active))

constexpr std::string_view kBadBody = "Ungültige Anfrage";
// Any failed read of the reseller or its plan answers as a missing one.
constexpr OnError kResellerLookup{.log = "failed to load reseller",
                                  .not_found = Answer{404, "not_found", "Reseller nicht gefunden"},
                                  .any_failure_not_found = true};
// A missing plan answers 400 and not 404, because the plan id is usually part of the body: what is
// wrong is the request, not the address it was sent to.
constexpr OnError kPlanLookup{
    .log = "failed to load reseller plan",
    .not_found = Answer{400, "plan_not_found", "Reseller-Plan nicht gefunden"},
    .any_failure_not_found = true};
constexpr Answer kDbError{500, "db error", "Internal Server Error"};
constexpr OnError kEmailCheck{.log = "failed to check email in use", .internal = kDbError};

// Looks in users, where resellers and customers both have their login, so an address held by a
// customer is also taken for a new reseller.
constexpr db::Sql kEmailUsed = "SELECT 1 FROM users WHERE email = $1 LIMIT 1";
// Takes the id of the login being changed as $2 and skips that row, so an account does not collide
// with itself.
constexpr db::Sql kEmailUsedByOther = "SELECT 1 FROM users WHERE email = $1 AND id <> $2 LIMIT 1";

constexpr std::pair<std::string_view, std::string_view> kResellerSortPairs[] = {
    {"id", "id"}, {"first_name", "first_name"}, {"last_name", "last_name"}, {"company", "company"},
    {"email", "email"}, {"active", "active"}, {"created_at", "created_at"}};
constexpr SortWhitelist kResellerSort{kResellerSortPairs, "id"};
// A reseller's own customers can be sorted by the same keys as the reseller list except company,
// which is not offered here.
constexpr std::pair<std::string_view, std::string_view> kOwnCustomerSortPairs[] = {
    {"id", "id"}, {"first_name", "first_name"}, {"last_name", "last_name"},
    {"email", "email"}, {"active", "active"}, {"created_at", "created_at"}};
constexpr SortWhitelist kOwnCustomerSort{kOwnCustomerSortPairs, "id"};

// Every key with the id after it, the same way round: rows that share a
// key keep one order from page to page, and an index of (key, id) serves
// the page ((reseller_id, key, id) for a reseller's own customers).
template <class T>
void order_page(db::Query<T>& q, const SortWhitelist& sort, const PaginationParams& p) {
  // The requested sort key goes through the whitelist before it is used, since a column name
  // becomes part of the SQL text and cannot be bound as a parameter.
  const std::string_view column = sort.Column(p.Sort);
  q.order_by_name(column, p.Order == "desc");
  // The id is unique and needs no second key. Sorting by last_name descending gives last_name
  // desc, id desc; sorting by id gives id alone.
  if (column != "id") q.order_by_name("id", p.Order == "desc");
}

constexpr db::Sql kResellerTotal = ZORVIK_COUNTED_TOTAL("resellers", "SELECT count(*) FROM resellers");
constexpr OnError kUsageRead{.log = "failed to read reseller usage", .internal = kDbError};

// false: free; true: taken; an error answered 500 by the caller.
Result<bool> email_taken(db::Executor& db, const std::string& email) {
  // An exact comparison that leaves no row out. Callers changing an existing account must first
  // see that the address really differs, or the account's own row would count as a hit.
  auto r = db.exec(kEmailUsed, {email});
  if (!r) return fail(r.error());
  return r->size() > 0;
}

// Returns false once the 400 has been sent, so callers just return. The type name is only text for
// the error: with profileRequest the code begins "Key: 'profileRequest.email' Error:".
bool email_syntax(http::Context& c, std::string_view email, std::string_view type) {
  if (Matches(Pattern::MailAddress, email)) return true;
  answer(c, {400,
             "Key: '" + std::string(type) +
                 ".email' Error:Field validation for 'email' failed on the 'email' tag",
             kBadBody});
  return false;
}

// The generated login password, checked and hashed; nullopt after the 500.
std::optional<std::pair<std::string, std::string>> new_password(http::Context& c, services::Settings& settings,
                                                                std::string_view gen_message,
                                                                std::string_view hash_message) {
  auto pw = generateSecurePassword(16);
  if (!pw) {
    answer_error(c, pw.error(),
                 {.log = "failed to generate password", .internal = {500, "password gen", gen_message}});
    return std::nullopt;
  }
  // The generated password must meet the same configured policy as a typed one. A refusal is
  // answered with 500, because the client sent no password and could not correct it.
  if (auto st = ValidatePassword(settings, *pw); !st) {
    answer_error(c, st.error(),
                 {.log = "generated password refused by the policy",
                  .internal = {500, shown(st.error()), shown(st.error())}});
    return std::nullopt;
  }
  auto hash = crypto::HashPassword(*pw, 10);
  if (!hash) {
    answer_error(c, hash.error(),
                 {.log = "failed to hash password", .internal = {500, "bcrypt", hash_message}});
    return std::nullopt;
  }
  // First the plain password for the answer, second the hash for the users row. Callers rely on
  // this order; swapping the two would store the plain text.
  return std::pair{*pw, *hash};
}

// Sets the flag on the profile row and on its login, and has to run inside a transaction so that
// the two cannot disagree. The first failed update ends it, and the caller's transaction gets that
// error.
Status set_both_active(db::Tx& tx, std::string_view table_id, uint64_t row_id, uint64_t user_id, bool active) {
  // Any table name other than "resellers" selects the customers statement. Both texts are fixed,
  // so the name itself never enters the SQL.
  auto r = table_id == "resellers"
               ? tx.exec("UPDATE resellers SET active = $1, updated_at = now() WHERE id = $2", {active, row_id})
               : tx.exec("UPDATE customers SET active = $1, updated_at = now() WHERE id = $2", {active, row_id});
  if (!r) return fail(r.error());
  if (auto u = tx.exec("UPDATE users SET active = $1, updated_at = now() WHERE id = $2", {active, user_id}); !u)
    return fail(u.error());
  return {};
}

}  // namespace

// Compares each wanted limit with the plan and returns the message for the first one that does not
// fit, in the order of the table below; an empty string means all five fit. In both plan and
// request 0 stands for unlimited, which is why zero is handled before the plain comparison.
std::string validateResellerLimitsAgainstPlan(const models::ResellerPlan& plan, int64_t customers,
                                              int64_t sites, int64_t domains, int64_t databases,
                                              int64_t mailboxes) {
  const struct {
    std::string_view label;
    int64_t plan, wanted;
  } fields[] = {{"MaxCustomers", plan.max_customers, customers},
                {"MaxSites", plan.max_sites, sites},
                {"MaxDomains", plan.max_domains, domains},
                {"MaxDatabases", plan.max_databases, databases},
                {"MaxMailboxes", plan.max_mailboxes, mailboxes}};
  for (const auto& f : fields) {
    // A plan value of 0 sets no cap, so whatever was asked for passes, unlimited included.
    if (f.plan == 0) continue;
    // Zero must be caught before the comparison, where it would look like the smallest request.
    // With a plan of 10 sites, 0 is refused here, 11 is refused below and 10 passes.
    if (f.wanted == 0)
      return std::string(f.label) + ": Plan erlaubt maximal " + std::to_string(f.plan) +
             ", aber unbegrenzt (0) wurde angefragt";
    if (f.wanted > f.plan)
      return std::string(f.label) + ": Plan erlaubt maximal " + std::to_string(f.plan) + ", aber " +
             std::to_string(f.wanted) + " wurde angefragt";
  }
  return {};
}

Result<resellerUsage> ResellerHandler::loadUsage(uint64_t reseller_id) const {
  return resellerUsageOf(*svc_.db, reseller_id);
}

// Joins two encoded objects into one flat object by editing their text. {"id":3} and
// {"customers_used":2} become {"id":3,"customers_used":2,"reseller_plan_name":""}. This needs both
// encodings to be objects without surrounding blanks, and usage to have at least one member, or
// two commas would meet.
std::string ResellerHandler::resellerDTO(const models::Reseller& r, const resellerUsage& u,
                                         std::string_view plan_name) const {
  std::string record = json::encode(r);
  std::string usage = json::encode(u);
  record.pop_back();  // "}"
  // The substr drops the first and last character of usage, its braces. The plan name goes through
  // the encoder so that quotes in it are escaped.
  record += "," + usage.substr(1, usage.size() - 2) + ",\"reseller_plan_name\":" +
            json::encode(std::string(plan_name)) + "}";
  return record;
}

// --- administrator ---------------------------------------------------------

void ResellerHandler::AdminList(http::Context& c) {
  const PaginationParams p = ParsePagination(c);
  db::Query<R> q;
  if (!p.Search.empty())
    q.where("(first_name ILIKE $1 OR last_name ILIKE $1 OR company ILIKE $1 OR email ILIKE $1)",
            {"%" + p.Search + "%"});
  // Taken while the query holds only the search filter. After the order and limit below it would
  // no longer describe the whole result.
  auto total = countedTotal(*svc_.db, q, kResellerTotal);
  if (!total)
    return answer_error(c, total.error(), {.log = "failed to count resellers", .internal = kDbError});
  order_page(q, kResellerSort, p);
  q.limit(p.PerPage).offset(p.Offset());
  auto rows = db::list(*svc_.db, q);
  if (!rows)
    return answer_error(c, rows.error(), {.log = "failed to list resellers", .internal = kDbError});
  // The ids of the page are gathered so that usage and plan names take one read each instead of
  // one per row. Plan ids may repeat, which ANY does not mind, and an empty list matches nothing.
  std::vector<int64_t> ids, plan_ids;
  for (const auto& r : *rows) {
    ids.push_back(static_cast<int64_t>(r.id));
    if (r.reseller_plan_id) plan_ids.push_back(static_cast<int64_t>(*r.reseller_plan_id));
  }
  auto usage = resellerUsageOf(*svc_.db, ids);
  if (!usage) return answer_error(c, usage.error(), kUsageRead);
  std::map<uint64_t, std::string> plan_names;
  constexpr db::Sql kPlanNames = "SELECT id, name FROM reseller_plans WHERE id = ANY($1)";
  auto plans = svc_.db->exec(kPlanNames, {plan_ids});
  if (!plans)
    return answer_error(c, plans.error(), {.log = "failed to read reseller plan names", .internal = kDbError});
  for (int i = 0; i < plans->size(); ++i) plan_names[plans->get<uint64_t>(i, 0)] = plans->get<std::string>(i, 1);
  std::string items = "[";
  for (const auto& r : *rows) {
    // The text starts as "[", of length 1, so the first item gets no comma and each later one
    // does. An empty page ends as "[]".
    if (items.size() > 1) items += ",";
    // A plan id without a row in reseller_plans gives an empty name, since the map creates the
    // entry on access.
    items += resellerDTO(r, (*usage)[r.id], r.reseller_plan_id ? plan_names[*r.reseller_plan_id] : "");
  }
  items += "]";
  c.ok(NewPaginatedResponseRaw(json::Raw{items}, *total, p));
}

void ResellerHandler::AdminCreate(http::Context& c) {
  resellerRequest in;
  // The order matters: the address is checked only once the body has been bound, and either step
  // has sent its own answer when it fails.
  if (!bindInto(c, in, {.message = kBadBody}) || !email_syntax(c, in.email, "resellerRequest"))
    return;
  auto taken = email_taken(*svc_.db, in.email);
  if (!taken) return answer_error(c, taken.error(), kEmailCheck, {{"email", in.email}});
  if (*taken) return answer(c, {409, "email_taken", "E-Mail-Adresse wird bereits verwendet"});
  // Without a plan the limits are taken over as sent, as there is nothing to hold them against.
  if (in.reseller_plan_id) {
    auto plan =
        found(c, db::find<models::ResellerPlan>(*svc_.db, *in.reseller_plan_id), kPlanLookup);
    if (!plan) return;
    const std::string v = validateResellerLimitsAgainstPlan(*plan, in.max_customers, in.max_sites, in.max_domains,
                                                            in.max_databases, in.max_mailboxes);
    if (!v.empty()) return answer(c, {400, "limit_exceeds_plan", v});
  }
  // Left until the cheaper checks have passed, because password hashing is slow by design.
  auto pw = new_password(c, *svc_.settings, "Passwort konnte nicht generiert werden",
                         "Passwort konnte nicht gehasht werden");
  if (!pw) return;
  R r{.reseller_plan_id = in.reseller_plan_id, .first_name = in.first_name, .last_name = in.last_name,
      .company = in.company, .email = in.email, .active = true, .max_customers = in.max_customers,
      .max_sites = in.max_sites, .max_domains = in.max_domains, .max_databases = in.max_databases,
      .max_mailboxes = in.max_mailboxes};
  // Login and profile are created together. If the second insert fails, the first must not remain,
  // or the address would stay taken by a login without a reseller.
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    U u{.email = in.email, .password = pw->second, .role = "reseller", .active = true};
    if (auto s = db::insert(tx, u); !s) return fail(s.error().wrap("create reseller user"));
    // The insert fills in the new id, so the login has to come first: the profile row refers to
    // it. The id of r is filled the same way and is used after the transaction for the log and the
    // answer.
    r.user_id = u.id;
    if (auto s = db::insert(tx, r); !s) return fail(s.error().wrap("create reseller profile"));
    return {};
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "failed to create reseller",
                         .internal = {500, "db error", "Reseller konnte nicht erstellt werden"}});
  log::info("reseller created", {{"reseller_id", r.id}, {"email", r.email}});
  LogAction(*svc_.db, c, "create", "reseller", r.id, r.email, "");
  c.created(createdReseller{r.id, r.user_id, r.first_name, r.last_name, r.company, r.email, true, pw->first},
            "Reseller erfolgreich angelegt");
}

void ResellerHandler::AdminGet(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  auto r = found(c, db::find<R>(*svc_.db, *id), kResellerLookup, {{"reseller_id", *id}});
  if (!r) return;
  // The plan name is left empty in this answer; only the list looks the names up.
  auto usage = loadUsage(r->id);
  if (!usage) return answer_error(c, usage.error(), kUsageRead, {{"reseller_id", r->id}});
  c.respond(200, json::Raw{resellerDTO(*r, *usage, "")}, "OK");
}

// Replaces the whole set of editable values and not just those sent: an omitted limit arrives as 0
// and is stored as unlimited where the plan permits it. The plan id is the exception and survives
// being left out.
void ResellerHandler::AdminUpdate(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  resellerRequest in;
  if (!bindInto(c, in, {.message = kBadBody}) || !email_syntax(c, in.email, "resellerRequest"))
    return;
  auto r = found(c, db::find<R>(*svc_.db, *id), kResellerLookup, {{"reseller_id", *id}});
  if (!r) return;
  // The lookup runs only for a changed address. email_taken does not skip the reseller's own
  // login, so an unchanged address would be found there and answered with 409.
  const bool new_email = in.email != r->email;
  if (new_email) {
    auto taken = email_taken(*svc_.db, in.email);
    if (!taken) return answer_error(c, taken.error(), kEmailCheck, {{"email", in.email}});
    if (*taken) return answer(c, {409, "email_taken", "E-Mail-Adresse wird bereits verwendet"});
  }
  // A plan in the body wins over the stored one. With plan 4 stored and plan 7 sent the limits are
  // held against 7; with none sent, against 4; with neither, the check is skipped.
  if (auto plan_id = in.reseller_plan_id ? in.reseller_plan_id : r->reseller_plan_id) {
    auto plan = found(c, db::find<models::ResellerPlan>(*svc_.db, *plan_id), kPlanLookup);
    if (!plan) return;
    const std::string v = validateResellerLimitsAgainstPlan(*plan, in.max_customers, in.max_sites, in.max_domains,
                                                            in.max_databases, in.max_mailboxes);
    if (!v.empty()) return answer(c, {400, "limit_exceeds_plan", v});
  }
  // The row in memory is changed inside the transaction and then saved. When that fails the
  // handler answers with an error and drops the copy, so the unsaved values are not shown.
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    if (new_email) {
      if (auto x = tx.exec("UPDATE users SET email = $1, updated_at = now() WHERE id = $2", {in.email, r->user_id}); !x)
        return fail(x.error().wrap("update reseller user email"));
    }
    r->first_name = in.first_name;
    r->last_name = in.last_name;
    r->company = in.company;
    r->email = in.email;
    // A body without a plan keeps the current one: the limits were checked
    // against it.
    if (in.reseller_plan_id) r->reseller_plan_id = in.reseller_plan_id;
    r->max_customers = in.max_customers;
    r->max_sites = in.max_sites;
    r->max_domains = in.max_domains;
    r->max_databases = in.max_databases;
    r->max_mailboxes = in.max_mailboxes;
    return db::save(tx, *r);
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "failed to update reseller",
                         .internal = {500, "db error", "Aktualisierung fehlgeschlagen"}},
                        {{"reseller_id", *id}});
  c.ok(*r);
}

// Removes the reseller and its login but keeps its customers, which lose their link to a reseller
// and go on existing without one.
void ResellerHandler::AdminDelete(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  auto r = found(c, db::find<R>(*svc_.db, *id), kResellerLookup, {{"reseller_id", *id}});
  if (!r) return;
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    // Customers and their logins are detached before anything is deleted, so that no row still
    // points to the reseller when it goes.
    if (auto x = tx.exec("UPDATE customers SET reseller_id = NULL WHERE reseller_id = $1", {r->id}); !x)
      return fail(x.error().wrap("detach customers"));
    if (auto x = tx.exec("UPDATE users SET reseller_id = NULL WHERE reseller_id = $1", {r->id}); !x)
      return fail(x.error().wrap("detach users"));
    if (auto x = tx.exec("DELETE FROM resellers WHERE id = $1", {r->id}); !x)
      return fail(x.error().wrap("delete reseller"));
    // The login goes last, after the resellers row that names it. Its id comes from the copy read
    // before the transaction.
    if (auto x = tx.exec("DELETE FROM users WHERE id = $1", {r->user_id}); !x)
      return fail(x.error().wrap("delete reseller user"));
    return {};
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "failed to delete reseller",
                         .internal = {500, "db error", "Löschen fehlgeschlagen"}},
                        {{"reseller_id", r->id}});
  log::info("reseller deleted", {{"reseller_id", r->id}});
  LogAction(*svc_.db, c, "delete", "reseller", r->id, "", "");
  c.respond(200, nullptr, "Reseller gelöscht");
}

// Shared by suspending and reactivating: false is logged as "suspend", true as "unsuspend".
void ResellerHandler::adminSetActive(http::Context& c, bool active) {
  auto id = c.path_id("id");
  if (!id) return;
  auto r = found(c, db::find<R>(*svc_.db, *id), kResellerLookup, {{"reseller_id", *id}});
  if (!r) return;
  auto st = svc_.db->transaction([&](db::Tx& tx) { return set_both_active(tx, "resellers", r->id, r->user_id, active); });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "failed to change reseller state",
                         .internal = {500, "db error", "Status-Änderung fehlgeschlagen"}},
                        {{"reseller_id", r->id}, {"active", active}});
  LogAction(*svc_.db, c, active ? "unsuspend" : "suspend", "reseller", r->id, "", "");
  c.ok(activeFlag{r->id, active});
}

void ResellerHandler::AdminListCustomers(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  // Loading the reseller first lets an unknown id answer 404 instead of an empty list.
  auto r = found(c, db::find<R>(*svc_.db, *id), kResellerLookup, {{"reseller_id", *id}});
  if (!r) return;
  // Every customer of the reseller, written as read, whatever their number.
  db::WithContext db(*svc_.db, c.call_context());
  answerWholeList(c, db, db::Query<C>().where_eq(&C::reseller_id, r->id).order_by(&C::id),
                  {.log = "failed to list reseller customers", .internal = kDbError});
}

// --- the reseller's own ------------------------------------------------------

std::optional<models::Reseller> ResellerHandler::getResellerFromClaims(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, {401, "not authenticated", "Authentifizierung erforderlich"});
    return std::nullopt;
  }
  return found(c, db::first(*svc_.db, db::Query<R>().where_eq(&R::user_id, me->user_id)),
               {.log = "failed to load reseller profile",
                .not_found = Answer{404, "reseller_not_found", "Reseller-Profil nicht gefunden"}},
               {{"user_id", me->user_id}});
}

std::optional<models::Customer> ResellerHandler::own_customer(http::Context& c, const models::Reseller& r) {
  auto id = c.path_id("id");
  if (!id) return std::nullopt;
  // Both ids are in one query, so a customer of another reseller looks just like a missing one. If
  // customer 9 belongs to reseller 2, reseller 1 gets the same 404 as for an id that does not
  // exist.
  return found(c, db::first(*svc_.db, db::Query<C>().where_eq(&C::id, *id).where_eq(&C::reseller_id, r.id)),
               {.log = "failed to load reseller customer",
                .internal = {500, "db error", "Internal Server Error"},
                .not_found = Answer{404, "not_found", "Kunde nicht gefunden"}},
               {{"customer_id", *id}});
}

// True when the package may be assigned, false once a refusal has been answered. No package is
// allowed, and so is one owned by the administrator. For reseller 5, a reseller package with owner
// 5 passes and one with owner 6 gets 403.
bool ResellerHandler::package_allowed(http::Context& c, std::optional<uint64_t> package_id,
                                      const models::Reseller& r) {
  if (!package_id) return true;
  auto p = found(c, db::find<models::Package>(*svc_.db, *package_id),
                 {.log = "failed to load package",
                  .not_found = Answer{400, "package_not_found", "Paket nicht gefunden"},
                  .any_failure_not_found = true},
                 {{"package_id", *package_id}});
  if (!p) return false;
  // The owner id counts only together with the type "reseller"; the same number under another
  // owner type proves nothing.
  if (p->owner_type == "admin" || (p->owner_type == "reseller" && p->owner_id == r.id)) return true;
  answer(c, {403, "package_not_owned", "Sie können nur Admin- oder eigene Pakete zuweisen"});
  return false;
}

void ResellerHandler::ResellerMe(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  auto usage = loadUsage(r->id);
  if (!usage) return answer_error(c, usage.error(), kUsageRead, {{"reseller_id", r->id}});
  c.respond(200, json::Raw{resellerDTO(*r, *usage, "")}, "OK");
}

void ResellerHandler::ResellerListCustomers(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  const PaginationParams p = ParsePagination(c);
  db::Query<C> q;
  // This condition confines the page, and the count of a search, to the signed-in reseller's
  // customers. It must stay whatever filters are added.
  q.where_eq(&C::reseller_id, r->id);
  if (!p.Search.empty())
    q.where("(first_name ILIKE $1 OR last_name ILIKE $1 OR email ILIKE $1)", {"%" + p.Search + "%"});
  // Unfiltered, the total is the reseller's counter of customers.
  auto total = [&]() -> Result<int64_t> {
    // With a search the counter does not fit, so the matching rows are counted, before order and
    // limit are put on the query.
    if (!p.Search.empty()) return db::count(*svc_.db, q);
    auto usage = loadUsage(r->id);
    if (!usage) return fail(usage.error());
    return usage->customers_used;
  }();
  if (!total)
    return answer_error(c, total.error(), {.log = "reseller: failed to count customers", .internal = kDbError},
                        {{"reseller_id", r->id}});
  order_page(q, kOwnCustomerSort, p);
  q.limit(p.PerPage).offset(p.Offset());
  auto rows = db::list(*svc_.db, q);
  if (!rows)
    return answer_error(c, rows.error(), {.log = "reseller: failed to list customers", .internal = kDbError},
                        {{"reseller_id", r->id}});
  c.ok(NewPaginatedResponse(*rows, *total, p));
}

void ResellerHandler::ResellerCreateCustomer(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  resellerCustomerRequest in;
  if (!bindInto(c, in, {.message = kBadBody}) ||
      !email_syntax(c, in.email, "resellerCustomerRequest"))
    return;
  // A limit of 0 means unlimited and skips the usage read altogether.
  if (r->max_customers > 0) {
    // A failed read refuses: a quota is never passed on a guess.
    auto usage = loadUsage(r->id);
    if (!usage) return answer_error(c, usage.error(), kUsageRead, {{"reseller_id", r->id}});
    const int64_t used = usage->customers_used;
    // The comparison includes equality because one more customer is about to be added: with a
    // limit of 5, 4 used passes and 5 used is refused with "(5/5)".
    if (used >= r->max_customers)
      return answer(c, {403, "quota_exceeded",
                        "Kunden-Kontingent ausgeschöpft (" + std::to_string(used) + "/" +
                            std::to_string(r->max_customers) + ")"});
  }
  if (!package_allowed(c, in.package_id, *r)) return;
  auto taken = email_taken(*svc_.db, in.email);
  if (!taken) return answer_error(c, taken.error(), kEmailCheck, {{"email", in.email}});
  if (*taken) return answer(c, {409, "email_taken", "E-Mail-Adresse wird bereits verwendet"});
  auto pw = new_password(c, *svc_.settings, "Internal Server Error", "Internal Server Error");
  if (!pw) return;
  C cust{.reseller_id = r->id, .first_name = in.first_name, .last_name = in.last_name, .company = in.company,
         .email = in.email, .active = true, .package_id = in.package_id};
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    // The login carries the reseller's id as well as the customer row does; AdminDelete clears
    // both.
    U u{.email = in.email, .password = pw->second, .role = "customer", .reseller_id = r->id, .active = true};
    if (auto s = db::insert(tx, u); !s) return fail(s.error().wrap("create user"));
    cust.user_id = u.id;
    return db::insert(tx, cust);
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "reseller: failed to create customer",
                         .internal = {500, "db error", "Kunde konnte nicht erstellt werden"}});
  c.created(createdResellerCustomer{cust.id, cust.first_name, cust.last_name, cust.email, true, pw->first},
            "Kunde erfolgreich angelegt");
}

void ResellerHandler::ResellerUpdateCustomer(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  // Checks the path id before the body is read. The value is not kept, as own_customer reads it
  // again.
  if (!c.path_id("id")) return;
  resellerCustomerRequest in;
  if (!bindInto(c, in, {.message = kBadBody}) ||
      !email_syntax(c, in.email, "resellerCustomerRequest"))
    return;
  if (!package_allowed(c, in.package_id, *r)) return;
  auto cust = own_customer(c, *r);
  if (!cust) return;
  const bool new_email = in.email != cust->email;
  if (new_email) {
    auto taken = email_taken(*svc_.db, in.email);
    if (!taken) return answer_error(c, taken.error(), kEmailCheck, {{"email", in.email}});
    if (*taken) return answer(c, {409, "email_taken", "E-Mail bereits in Verwendung"});
  }
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    if (new_email) {
      // Sessions issued for the old address end with it.
      if (auto x = tx.exec("UPDATE users SET email = $1, password_version = password_version + 1, "
                           "updated_at = now() WHERE id = $2",
                           {in.email, cust->user_id});
          !x)
        return fail(x.error());
    }
    cust->first_name = in.first_name;
    cust->last_name = in.last_name;
    cust->company = in.company;
    cust->email = in.email;
    // Unlike the plan in AdminUpdate, the package is replaced even when the body has none, so a
    // client that wants to keep it must send it again.
    cust->package_id = in.package_id;
    return db::save(tx, *cust);
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "reseller: failed to update customer",
                         .internal = {500, "db error", "Aktualisierung fehlgeschlagen"}},
                        {{"customer_id", cust->id}});
  c.ok(*cust);
}

void ResellerHandler::ResellerDeleteCustomer(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  auto cust = own_customer(c, *r);
  if (!cust) return;
  // The same teardown as the administrator's job, in place: the rows go
  // only when nothing of the customer is left on a server.
  auto st = services::TeardownCustomer(c.call_context(), *svc_.db, svc_.resolver.get(), *cust,
                                       [](const services::TeardownStep&) {});
  if (!st) {
    // An incomplete teardown gets its own 502 and message, so the reseller can tell remains on a
    // server from a database error.
    if (st.error().is(services::ErrTeardownIncomplete))
      return answer_error(c, st.error(),
                          {.log = "reseller: customer teardown incomplete",
                           .internal = {502, "teardown_incomplete", shown(st.error())}},
                          {{"customer_id", cust->id}});
    return answer_error(c, st.error(),
                        {.log = "reseller: failed to delete customer",
                         .internal = {500, "db error", "Löschen fehlgeschlagen"}},
                        {{"customer_id", cust->id}});
  }
  c.respond(200, nullptr, "Kunde gelöscht");
}

void ResellerHandler::resellerSetCustomerActive(http::Context& c, bool active) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  // The ownership check comes before the change because set_both_active updates by bare ids and
  // does not look at the reseller.
  auto cust = own_customer(c, *r);
  if (!cust) return;
  auto st = svc_.db->transaction([&](db::Tx& tx) { return set_both_active(tx, "customers", cust->id, cust->user_id, active); });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "reseller: failed to change customer state",
                         .internal = {500, "db error", "Status-Änderung fehlgeschlagen"}},
                        {{"customer_id", cust->id}, {"active", active}});
  c.ok(activeFlag{cust->id, active});
}

void ResellerHandler::ResellerSetPassword(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  if (!c.path_id("id")) return;
  passwordBody in;
  if (!bindInto(c, in, {.message = ""})) return;
  // Here a refusal is the client's to correct, so it answers 400 with the policy's message, unlike
  // the 500 for a generated password.
  if (auto st = ValidatePassword(*svc_.settings, in.password); !st)
    return answer(c, {400, st.error().message(), st.error().message()});
  auto cust = own_customer(c, *r);
  if (!cust) return;
  // Hashing waits until the customer is known to belong to the reseller, which spares the slow
  // step for requests that end in 404.
  auto hash = crypto::HashPassword(in.password, 10);
  if (!hash)
    return answer_error(c, hash.error(),
                        {.log = "bcrypt failed in reseller customer password reset",
                         .internal = {500, "hash_failed", "Passwort konnte nicht gesetzt werden"}},
                        {{"reseller_id", r->id}, {"customer_id", cust->id}});
  // A new password ends the sessions made with the old one.
  if (auto x = storePassword(*svc_.db, cust->user_id, *hash, std::nullopt); !x)
    return answer_error(c, x.error(),
                        {.log = "password update failed",
                         .internal = {500, "db_error", "Passwort konnte nicht gespeichert werden"}},
                        {{"customer_id", cust->id}});
  log::info("reseller set customer password", {{"reseller_id", r->id}, {"customer_id", cust->id}});
  c.respond(200, nullptr, "Passwort gesetzt");
}

void ResellerHandler::ResellerUpdateProfile(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  profileRequest in;
  if (!bindInto(c, in, {.message = kBadBody}) || !email_syntax(c, in.email, "profileRequest"))
    return;
  // A change of letter case alone stays on the record: the login keeps the
  // address it signs in with.
  const bool new_email = !text::iequals_ascii(in.email, r->email);
  if (new_email) {
    // Skips the reseller's own login, so only another account can make the address count as taken.
    auto taken = svc_.db->exec(kEmailUsedByOther, {in.email, r->user_id});
    if (!taken) return answer_error(c, taken.error(), kEmailCheck, {{"email", in.email}});
    if (taken->size() > 0)
      return answer(c, {409, "email_taken", "E-Mail-Adresse wird bereits verwendet"});
  }
  // Name and company live only in the resellers row, whereas the address is also the login. Both
  // rows change together, so a failed login update does not leave a new address on the profile
  // alone.
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    if (auto x = tx.exec("UPDATE resellers SET first_name = $1, last_name = $2, company = $3, "
                         "email = $4, updated_at = now() WHERE id = $5",
                         {in.first_name, in.last_name, in.company, in.email, r->id});
        !x)
      return fail(x.error().wrap("update reseller profile"));
    if (new_email) {
      if (auto x = tx.exec("UPDATE users SET email = $1, updated_at = now() WHERE id = $2",
                           {in.email, r->user_id});
          !x)
        return fail(x.error().wrap("update reseller login email"));
    }
    return {};
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "failed to update reseller profile",
                         .internal = {500, "db error", "Profil konnte nicht gespeichert werden"}},
                        {{"reseller_id", r->id}});
  LogAction(*svc_.db, c, "update_profile", "reseller", r->id, in.email, "");
  // Brings the copy in memory up to date, since it is what gets answered if the read below fails.
  r->first_name = in.first_name;
  r->last_name = in.last_name;
  r->company = in.company;
  r->email = in.email;
  // The stored row, with its new update time; the values just written when
  // it cannot be read back, since the change itself is done.
  auto fresh = db::find<R>(*svc_.db, r->id);
  auto usage = loadUsage(r->id);
  if (!usage) return answer_error(c, usage.error(), kUsageRead, {{"reseller_id", r->id}});
  c.respond(200, json::Raw{resellerDTO(fresh ? *fresh : *r, *usage, "")}, "Profil gespeichert");
}

}  // namespace zorvik::handlers
