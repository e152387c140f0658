/*
 * Answers the requests about customers: list, create, read, update, set a password, suspend and
 * delete. A customer is a customers row tied by user_id to the users row that logs in, so email
 * and active are written to both. Helpers such as load and email_ok answer a failure themselves,
 * and the method then just returns. Deletion outlives its request: Delete enters a job in
 * DeleteJobs, a background job reports its steps there, and DeleteStatus reads them until the
 * entry expires. That table lives in memory behind one mutex, so a restart forgets it.
 */
#include "handlers/customers/customer_handler.h"

#include <boost/describe.hpp>

#include "base/text.h"
#include "crypto/password.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/jobs.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_filter.h"
#include "handlers/common/pagination.h"
#include "handlers/common/password_policy.h"
#include "handlers/common/secure_password.h"
#include "handlers/common/tables.h"
#include "handlers/common/user_sessions.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/accounts.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

// --- the job table -----------------------------------------------------------

void DeleteJobs::start(std::string id, uint64_t customer_id) {
  // The steps are entered up front from TeardownSteps(), so the first poll already shows the whole
  // list; step() later fills in these entries and adds none. Old jobs are cleared here and in
  // get(), which spares the table a timer.
  std::lock_guard lock(mu_);
  drop_expired();
  Entry e{.view = {.id = id, .status = "running", .steps = services::TeardownSteps()},
          .customer_id = customer_id};
  // The view took its own copy of id above, so the key can be moved in now. Moving id any earlier
  // would leave the view without it.
  jobs_[std::move(id)] = std::move(e);
}

// Finds the step by its key and overwrites status and count with the latest report. An unknown job
// or key is ignored, so a report never creates an entry.
void DeleteJobs::step(const std::string& id, const services::TeardownStep& s) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  for (auto& mine : it->second.view.steps) {
    if (mine.key != s.key) continue;
    mine.status = s.status;
    mine.count = s.count;
    if (!s.error.empty()) mine.error = s.error;  // an empty text keeps an earlier one
    return;
  }
}

// An empty error means success, so a caller whose work failed must pass a text or the job reads as
// done. The time to drop the entry is set only here, counted from the end of the job and not from
// its start.
void DeleteJobs::finish(const std::string& id, const std::string& error) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.view.status = error.empty() ? "done" : "error";
  it->second.view.error = error;
  it->second.drop_at = now() + keep_;
}

// Returns a copy of the view, so the caller can write it out without the lock while the job goes
// on reporting steps. An expired job is dropped first and looks the same as one that never was.
std::optional<DeleteJobView> DeleteJobs::get(const std::string& id) {
  std::lock_guard lock(mu_);
  drop_expired();
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.view;
}

// Takes no lock itself: start() and get() call it with mu_ held. An entry without drop_at has not
// finished and stays however old it is; a finished one goes as soon as its drop_at is reached, the
// exact moment included.
void DeleteJobs::drop_expired() {
  const auto t = now();
  std::erase_if(jobs_, [&](const auto& kv) { return kv.second.drop_at && *kv.second.drop_at <= t; });
}

namespace {

// The body of both Create and Update. An empty active means that the key gave no value, and Update
// then leaves the state alone; Create starts each customer active without reading it.
struct customerRequest {
  std::string first_name;
  std::string last_name;
  std::string company;
  std::string email;
  std::string phone, street, city, zip, country, notes;
  std::optional<uint64_t> reseller_id;
  std::optional<bool> active;
};
// Boost.Describe knows only the members named here. A new member has to be added to this list as
// well, or code that walks the description will pass it over.
BOOST_DESCRIBE_STRUCT(customerRequest, (),
                      (first_name, last_name, company, email, phone, street, city, zip, country,
                       notes, reseller_id, active))
constexpr json::Field kCustomerRequestFields[] = {{"first_name", "", json::kRequired},
                                                  {"last_name", "", json::kRequired},
                                                  {"email", "", json::kRequired}};
// The parameter has no name because its value is never read: the pointer's type alone picks the
// overload, and with it the field rules of this struct.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const customerRequest*) {
  return kCustomerRequestFields;
}

// One row of List. The members stand in the column order of kListPage, and List reads the columns
// by position, so a column added or moved in the statement needs the same change in both other
// places.
struct customerListItem {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string first_name, last_name, company, email;
  bool active = false;
  std::optional<uint64_t> reseller_id;
  std::string reseller_name;
  std::string package_name;
  int64_t sites_count = 0, domains_count = 0, databases_count = 0;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(customerListItem, (),
                      (id, user_id, first_name, last_name, company, email, active, reseller_id,
                       reseller_name, package_name, sites_count, domains_count, databases_count,
                       created_at))
constexpr json::Field kListItemFields[] = {{"reseller_name", "", json::kOmitEmpty}};
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const customerListItem*) {
  return kListItemFields;
}

// The answer of Create, and the one answer here that carries the plain password. Create fills it
// by position, and from email on every member is a string, so two swapped members would still
// compile and put values under the wrong keys.
struct createdCustomer {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string email, first_name, last_name, company, phone, street, city, zip, country;
  std::string generated_password;
};
BOOST_DESCRIBE_STRUCT(createdCustomer, (),
                      (id, user_id, email, first_name, last_name, company, phone, street, city, zip,
                       country, generated_password))

struct customerDetail {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::optional<uint64_t> reseller_id;
  std::string first_name, last_name, company, email;
  bool active = false;
  std::optional<uint64_t> package_id;
  std::string package_name;
  int64_t sites_count = 0, domains_count = 0, databases_count = 0;
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(customerDetail, (),
                      (id, user_id, reseller_id, first_name, last_name, company, email, active,
                       package_id, package_name, sites_count, domains_count, databases_count,
                       created_at, updated_at))

struct updatedCustomer {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string first_name, last_name, company, email;
  bool active = false;
  std::optional<uint64_t> package_id;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(updatedCustomer, (),
                      (id, user_id, first_name, last_name, company, email, active, package_id,
                       updated_at))

struct passwordRequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(passwordRequest, (), (password))
constexpr json::Field kPasswordFields[] = {{"password", "", json::kRequired}};
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const passwordRequest*) {
  return kPasswordFields;
}

struct activeState {
  uint64_t id = 0;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(activeState, (), (id, active))

struct jobStarted {
  std::string job_id;
};
BOOST_DESCRIBE_STRUCT(jobStarted, (), (job_id))

constexpr Answer kInternal{500, "internal server error", "An unexpected error occurred"};
constexpr Answer kNotFound{404, "customer not found", "No customer with the given ID exists"};

// The search condition only when there is a search, the whitelisted column
// and direction of the order as text, the id deciding among equals: each
// order that an index serves is read from it. The page's rows are chosen
// before their counts are computed.
constexpr db::Sql kListSearch =
    "(customers.first_name ILIKE '%' || $1 || '%' OR customers.last_name ILIKE '%' || $1 || "
    "'%' OR customers.company ILIKE '%' || $1 || '%' OR customers.email ILIKE '%' || $1 || '%')";
constexpr db::Sql kListCount = "SELECT count(*) FROM customers";
constexpr db::Sql kListTotal = ZORVIK_COUNTED_TOTAL("customers", "SELECT count(*) FROM customers");
constexpr db::Sql kListRows = "SELECT customers.* FROM customers";
// The reseller's name is empty without a reseller, else the company, else first and last name.
// Package names come from the customer's subscriptions, each once and sorted: two subscriptions to
// Pro and one to Basic give "Basic, Pro". Alias domains are not counted, so a domain with two
// aliases counts as one.
constexpr db::Sql kListPage =
    "SELECT customers.id, customers.user_id, customers.first_name, customers.last_name, "
    "customers.company, customers.email, customers.active, customers.reseller_id, "
    "CASE WHEN r.id IS NULL THEN '' WHEN r.company <> '' THEN r.company "
    "ELSE r.first_name || ' ' || r.last_name END, "
    "coalesce((SELECT string_agg(name, ', ' ORDER BY name) FROM (SELECT DISTINCT p.name FROM "
    "subscriptions s JOIN packages p ON p.id = s.package_id WHERE s.customer_id = customers.id) n), ''), "
    "(SELECT count(*) FROM sites WHERE sites.customer_id = customers.id), "
    "(SELECT count(*) FROM domains WHERE domains.customer_id = customers.id AND NOT domains.is_alias), "
    "(SELECT count(*) FROM databases WHERE databases.customer_id = customers.id), "
    "customers.created_at";
// Begins with the alias customers and no FROM, so that it can follow the chosen page as a
// subquery. The alias is what lets kListPage and the order go on saying customers.id.
constexpr db::Sql kListJoins = " customers LEFT JOIN resellers r ON r.id = customers.reseller_id";

// The package name here follows customers.package_id, while the list gathers names from
// subscriptions, so the two can differ for one customer. The LEFT JOIN keeps a customer without a
// package, whose name then reads as empty.
constexpr db::Sql kDetail =
    "SELECT coalesce(p.name, ''), "
    "(SELECT count(*) FROM sites WHERE customer_id = c.id), "
    "(SELECT count(*) FROM domains WHERE customer_id = c.id AND NOT is_alias), "
    "(SELECT count(*) FROM databases WHERE customer_id = c.id) "
    "FROM customers c LEFT JOIN packages p ON p.id = c.package_id WHERE c.id = $1";

// Looks in users and not in customers, so the address of any account counts as taken, whatever its
// role.
constexpr db::Sql kEmailUsed = "SELECT 1 FROM users WHERE email = $1 LIMIT 1";

// A random version-4 UUID in its lower-case text form; empty when the
// random source fails.
std::string new_uuid() {
  std::string h = crypto::RandomHex(16);
  // 16 random bytes make 32 hex digits. Checking the length first keeps the fixed positions below
  // within the string and gives a failed source its empty result.
  if (h.size() != 32) return {};
  // Digit 12 holds the version. Digit 16 holds the variant and must be 8, 9, a or b: the low two
  // bits of the random digit choose one, so f (15 & 3 = 3) becomes b and 6 (6 & 3 = 2) becomes a.
  h[12] = '4';
  h[16] = "89ab"[std::stoi(std::string(1, h[16]), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// Reads a customer or answers the request: 404 for a missing row, 500 for a failed read. On an
// empty result the caller must return without answering again. log_line tells in the log which
// operation failed.
std::optional<models::Customer> load(http::Context& c, db::Executor& db, uint64_t id,
                                     std::string_view log_line) {
  return found(c, db::find<models::Customer>(db, id),
               {.log = log_line, .internal = kInternal, .not_found = kNotFound},
               {{"customer_id", id}});
}

// Answers 400 itself when the address does not fit the pattern, so a caller only returns on false.
// It runs after bindInto, which has filled in.email by then.
bool email_ok(http::Context& c, const customerRequest& in) {
  if (Matches(Pattern::MailAddress, in.email)) return true;
  answer(
      c,
      {400,
       "Key: 'customerRequest.email' Error:Field validation for 'email' failed on the 'email' tag",
       "Invalid request body"});
  return false;
}

}  // namespace

// Both initializers read s, so it is copied into hold_ and not moved. The job table is shared
// because a running deletion keeps its own pointer to it and can report its end even when the
// handler is gone.
CustomerHandler::CustomerHandler(std::shared_ptr<const services::Services> s)
    : hold_(s), jobs_(std::make_shared<DeleteJobs>(s->clock.steady)) {}

// Runs two statements from one filter: the total, then the page. The search text is passed as a
// parameter and appears in the SQL only as $1, which the condition uses four times.
void CustomerHandler::List(http::Context& c) {
  const PaginationParams p = ParsePagination(c);
  const db::Sql direction = p.Order == "desc" ? db::Sql(" DESC") : db::Sql(" ASC");
  ListFilter f(p);
  if (!p.Search.empty()) f.where(kListSearch, p.Search);
  auto total = svc_.db->exec(f.count(kListCount, kListTotal), f.count_params());
  if (!total)
    return answer_error(c, total.error(), {.log = "failed to count customers", .internal = kInternal});
  // Column names and directions cannot be parameters, so they become part of the text: the column
  // goes through CustomerSort, and the direction is one of two constants. Sorting by email
  // downwards gives ORDER BY customers.email DESC, customers.id DESC. The id keeps customers with
  // equal values from changing places between pages.
  db::DynamicSql order(" ORDER BY customers.");
  order.ident(CustomerSort.BareColumn(p.Sort)).add(direction).add(", customers.id").add(direction);
  auto rows = svc_.db->exec(f.page_first(kListPage, kListRows, kListJoins, order), f.page_params());
  if (!rows)
    return answer_error(c, rows.error(), {.log = "failed to list customers", .internal = kInternal});
  std::vector<customerListItem> items;
  items.reserve(size_t(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    // Columns are read by their position in kListPage, from 0 for the id to 13 for created_at.
    // reseller_id is read as an optional because the column is null for a customer without a
    // reseller.
    items.push_back({.id = rows->get<uint64_t>(i, 0),
                     .user_id = rows->get<uint64_t>(i, 1),
                     .first_name = rows->get<std::string>(i, 2),
                     .last_name = rows->get<std::string>(i, 3),
                     .company = rows->get<std::string>(i, 4),
                     .email = rows->get<std::string>(i, 5),
                     .active = rows->get<bool>(i, 6),
                     .reseller_id = rows->get<std::optional<uint64_t>>(i, 7),
                     .reseller_name = rows->get<std::string>(i, 8),
                     .package_name = rows->get<std::string>(i, 9),
                     .sites_count = rows->get<int64_t>(i, 10),
                     .domains_count = rows->get<int64_t>(i, 11),
                     .databases_count = rows->get<int64_t>(i, 12),
                     .created_at = rows->get<Time>(i, 13)});
  }
  c.ok(NewPaginatedResponse(items, total->get<int64_t>(0, 0), p));
}

// Creates the login and the customer, then answers with a generated password. Everything that can
// fail without touching the database, or only reads it, comes before the first insert, so those
// failures leave nothing to undo.
void CustomerHandler::Create(http::Context& c) {
  customerRequest in;
  if (!bindInto(c, in, {.message = "Invalid request body"}) || !email_ok(c, in)) return;
  auto used = svc_.db->exec(kEmailUsed, {in.email});
  if (!used)
    return answer_error(c, used.error(),
                        {.log = "failed to check existing user email",
                         .internal = {500, "internal server error", ""}},
                        {{"email", in.email}});
  if (used->size() > 0)
    return answer(c, {409, "E-Mail wird bereits verwendet",
                      "Ein Benutzer mit dieser E-Mail existiert bereits"});
  auto password = generateSecurePassword(16);
  if (!password)
    return answer_error(c, password.error(),
                        {.log = "failed to generate customer password",
                         .internal = {500, "password generation failed", ""}});
  // The users row gets only the hash. The plain password stays in this function for the answer and
  // the welcome mail, as it cannot be recovered from the hash later.
  auto hash = crypto::HashPassword(*password, 10);
  if (!hash)
    return answer_error(c, hash.error(),
                        {.log = "failed to hash customer password",
                         .internal = {500, "password hash failed", ""}});
  // The login goes in first because the customer row needs its id, which the insert fills into
  // user.
  models::User user{.email = in.email, .password = *hash, .role = "customer", .active = true};
  if (auto st = db::insert(*svc_.db, user); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to create user",
                         .internal = {500, "Benutzer konnte nicht erstellt werden", ""}},
                        {{"email", in.email}});
  models::Customer cust{.user_id = user.id, .reseller_id = in.reseller_id, .first_name = in.first_name,
                        .last_name = in.last_name, .company = in.company, .email = in.email,
                        .phone = in.phone, .street = in.street, .city = in.city, .zip = in.zip,
                        .country = in.country, .notes = in.notes, .active = true};
  if (auto st = db::insert(*svc_.db, cust); !st) {
    // The two inserts are separate, so the login is removed by hand when the customer fails. If it
    // stayed, its address would count as used and a second try would end in 409. The answer still
    // reports the failed insert, not the outcome of this removal.
    best_effort(
        c, db::remove(*svc_.db, db::Query<models::User>().where_eq(&models::User::id, user.id)),
        "Create: db::remove failed");
    return answer_error(c, st.error(),
                        {.log = "failed to create customer",
                         .internal = {500, "Kunde konnte nicht erstellt werden", ""}},
                        {{"email", in.email}});
  }
  log::info("customer created", {{"customer_id", cust.id}, {"email", cust.email}});
  LogAction(*svc_.db, c, "create", "customer", cust.id, cust.email, "");
  // The event's JSON is put together by hand: the id goes in as a bare number, while the address
  // passes through json::encode, which adds the quotes and escapes what needs it.
  if (svc_.extensions)
    svc_.extensions->Fire("on_customer_created",
                          "{\"customer_id\":" + std::to_string(cust.id) + ",\"email\":" +
                              json::encode(cust.email) + "}");
  c.created(createdCustomer{cust.id, user.id, cust.email, cust.first_name, cust.last_name, cust.company,
                            cust.phone, cust.street, cust.city, cust.zip, cust.country, *password},
            "Kunde erstellt");
  // The mail starts after the answer is given, so a slow or failing mail server changes nothing
  // for the client; a failure is only logged. The job takes copies of the notifier, the customer
  // and the password, since it may run when this function's locals are gone.
  if (auto notifier = svc_.notifier) {
    StartJob(svc_.lifecycle, "welcome mail " + std::to_string(cust.id),
             [notifier, cust, pw = *password](const CallContext&) {
               const auto b = notifier->ResolveBranding(cust.id);
               const services::Variables vars = {
                   {"customer_name", cust.first_name + " " + cust.last_name},
                   {"email", cust.email},
                   {"password", pw},
                   {"panel_name", b.panel_name},
                   {"panel_url", b.panel_url},
                   {"panel_logo_html", services::LogoHTML(b.logo_url, b.panel_url)},
                   // The template names a first site; a bare account has none.
                   {"domain", ""}, {"ftp_user", ""}, {"ftp_password", ""}};
               if (auto st = notifier->Send("subscription_created", "de", vars, {cust.email}); !st)
                 log::warn("failed to send welcome email", {{"email", cust.email}, {"error", st.error()}});
             });
  }
}

void CustomerHandler::Get(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  auto cust = load(c, *svc_.db, *id, "failed to fetch customer");
  if (!cust) return;
  customerDetail d{.id = cust->id, .user_id = cust->user_id, .reseller_id = cust->reseller_id,
                   .first_name = cust->first_name, .last_name = cust->last_name,
                   .company = cust->company, .email = cust->email, .active = cust->active,
                   .package_id = cust->package_id, .created_at = cust->created_at,
                   .updated_at = cust->updated_at};
  // Not zero sites on a failed read.
  auto rows = found(c, svc_.db->exec(kDetail, {cust->id}),
                    {.log = "failed to read the customer's figures", .internal = kInternal},
                    {{"customer_id", cust->id}});
  if (!rows) return;
  // No row comes back when the customer was deleted after load() read it. The answer then keeps
  // the defaults: no package name and counts of zero.
  if (rows->size() > 0) {
    d.package_name = rows->get<std::string>(0, 0);
    d.sites_count = rows->get<int64_t>(0, 1);
    d.domains_count = rows->get<int64_t>(0, 2);
    d.databases_count = rows->get<int64_t>(0, 3);
  }
  c.ok(d);
}

// Replaces the contact data with what the body holds, so an optional text that is left out ends up
// empty. Only active is kept when it is not given.
void CustomerHandler::Update(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  customerRequest in;
  json::PresentKeys present;
  if (!bindInto(c, in, {.message = "Invalid request body", .present = &present}) ||
      !email_ok(c, in))
    return;
  auto cust = load(c, *svc_.db, *id, "failed to fetch customer for update");
  if (!cust) return;
  // The check is made only for a changed address: the customer's own login holds the present one,
  // so an unchanged address would be reported as taken.
  const bool new_email = in.email != cust->email;
  if (new_email) {
    auto used = svc_.db->exec(kEmailUsed, {in.email});
    if (!used)
      return answer_error(c, used.error(),
                          {.log = "failed to check email conflict on update", .internal = kInternal},
                          {{"email", in.email}});
    if (used->size() > 0)
      return answer(c,
                    {409, "email already in use", "A user with this email address already exists"});
  }
  const bool set_active = in.active.has_value();
  // The login and the customer change in one transaction, so that the address and the active state
  // cannot end up different in the two rows. A failed statement returns its error from the lambda,
  // which ends the work there.
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    if (new_email) {
      if (auto r = tx.exec("UPDATE users SET email = $1, updated_at = now() WHERE id = $2", {in.email, cust->user_id}); !r)
        return fail(r.error().wrap("update user email"));
      // Every token issued before names the old address.
      if (auto r = tx.exec("UPDATE users SET password_version = password_version + 1 WHERE id = $1", {cust->user_id}); !r)
        return fail(r.error().wrap("invalidate sessions on email change"));
    }
    cust->first_name = in.first_name;
    cust->last_name = in.last_name;
    cust->company = in.company;
    cust->email = in.email;
    cust->phone = in.phone;
    cust->street = in.street;
    cust->city = in.city;
    cust->zip = in.zip;
    cust->country = in.country;
    cust->notes = in.notes;
    cust->reseller_id = in.reseller_id;
    // Without a given value neither row's state is touched. With one, the users row is written
    // here and the customers row by the save below.
    if (set_active) {
      cust->active = *in.active;
      if (auto r = tx.exec("UPDATE users SET active = $1, updated_at = now() WHERE id = $2", {*in.active, cust->user_id}); !r)
        return fail(r.error().wrap("update user active state"));
    }
    if (auto r = db::save(tx, *cust); !r) return fail(r.error().wrap("save customer"));
    return {};
  });
  // By now cust may hold new values that were not stored, so this answer takes nothing from it and
  // logs the id from the path.
  if (!st)
    return answer_error(c, st.error(), {.log = "failed to update customer", .internal = kInternal},
                        {{"customer_id", *id}});
  log::info("customer updated", {{"customer_id", cust->id}});
  LogAction(*svc_.db, c, "update", "customer", cust->id, cust->email, "");
  c.respond(200,
            updatedCustomer{cust->id, cust->user_id, cust->first_name, cust->last_name, cust->company,
                            cust->email, cust->active, cust->package_id, cust->updated_at},
            "Customer updated successfully");
}

// Sets a password chosen by someone other than the customer. The order is policy, customer, hash,
// store: hashing is costly on purpose, so it waits until the request is known to be usable.
void CustomerHandler::SetPassword(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  passwordRequest in;
  if (!bindInto(c, in, {.message = "Ungültige Anfrage"})) return;
  // The policy comes first: a bad password for an unknown id is still 400.
  if (auto st = ValidatePassword(*svc_.settings, in.password); !st)
    return answer(c, {400, st.error().message(), st.error().message()});
  // No internal answer is given: with any_failure_not_found a failed read is answered as 404 too,
  // unlike in the methods that use load().
  auto cust = found(c, db::find<models::Customer>(*svc_.db, *id),
                    {.log = "failed to load customer",
                     .not_found = Answer{404, "not found", "Kunde nicht gefunden"},
                     .any_failure_not_found = true},
                    {{"customer_id", *id}});
  if (!cust) return;
  auto hash = crypto::HashPassword(in.password, 10);
  if (!hash)
    return answer_error(c, hash.error(),
                        {.log = "failed to hash customer password", .internal = {500, "hash error", ""}},
                        {{"customer_id", cust->id}});
  // Every login of the customer ends with the old password.
  if (auto r = storePassword(*svc_.db, cust->user_id, *hash, std::nullopt); !r)
    return answer_error(c, r.error(),
                        {.log = "failed to store customer password",
                         .internal = {500, "update failed", ""}},
                        {{"customer_id", cust->id}});
  log::info("customer password set by admin/reseller", {{"customer_id", cust->id}});
  LogAction(*svc_.db, c, "set_password", "customer", cust->id, cust->email, "");
  c.respond(200, nullptr, "Passwort gesetzt");
}

// Serves both suspending and unsuspending; active is the state to reach, not a toggle, so
// repeating a request leaves the same state. The customers and users rows change in one
// transaction, as a customer shown as suspended must not keep an active login.
void CustomerHandler::setActiveState(http::Context& c, bool active) {
  auto id = c.path_id("id");
  if (!id) return;
  auto cust = load(c, *svc_.db, *id, "failed to fetch customer for state change");
  if (!cust) return;
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("UPDATE customers SET active = $1, updated_at = now() WHERE id = $2", {active, cust->id}); !r)
      return fail(r.error().wrap("update customer active state"));
    if (auto r = tx.exec("UPDATE users SET active = $1, updated_at = now() WHERE id = $2", {active, cust->user_id}); !r)
      return fail(r.error().wrap("update user active state"));
    return {};
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "failed to update customer active state", .internal = kInternal},
                        {{"active", active}, {"customer_id", cust->id}});
  log::info("customer state changed", {{"customer_id", cust->id}, {"active", active}});
  LogAction(*svc_.db, c, active ? "unsuspend" : "suspend", "customer", cust->id, "", "");
  c.respond(200, activeState{cust->id, active},
            std::string("Customer ") + (active ? "unsuspended" : "suspended") + " successfully");
}

// Answers 202 with a job id and leaves the teardown to a background job. The customer is loaded
// first, so an unknown id gets its 404 at once and not through a failed job.
void CustomerHandler::Delete(http::Context& c) {
  auto id = c.path_id("id");
  if (!id) return;
  auto cust = load(c, *svc_.db, *id, "failed to fetch customer for deletion");
  if (!cust) return;
  const std::string job_id = new_uuid();
  if (job_id.empty())
    return answer_failure(c, "failed to make a deletion job id", kInternal, Envelope::kData,
                          {{"customer_id", cust->id}});
  // The entry must exist before the job starts: step() and finish() ignore an unknown id, so a
  // quick job could otherwise lose its reports, and a client polling at once would get 404.
  jobs_->start(job_id, cust->id);
  LogAction(*svc_.db, c, "delete", "customer", *id, "", "");
  StartJob(svc_.lifecycle, "customer delete " + std::to_string(cust->id),
           [jobs = jobs_, db = svc_.db, resolver = svc_.resolver, ext = svc_.extensions, job_id,
            cust = *cust](const CallContext& ctx) {
             // The job works on its own copy of the customer, which the log and the event below
             // still need when the row is gone. It also holds the resolver, so the plain pointer
             // passed here stays valid throughout the call. Each reported step goes straight into
             // the job table.
             auto st = services::TeardownCustomer(ctx, *db, resolver.get(), cust,
                                                  [&](const services::TeardownStep& s) { jobs->step(job_id, s); });
             if (!st) {
               log::error("failed to delete customer", {{"error", st.error()}, {"customer_id", cust.id}});
               jobs->finish(job_id, st.error().message());
               return;
             }
             log::info("customer deleted", {{"customer_id", cust.id}});
             if (ext)
               ext->Fire("on_customer_deleted", "{\"customer_id\":" + std::to_string(cust.id) +
                                                    ",\"email\":" + json::encode(cust.email) + "}");
             // Comes last, so a client that reads "done" knows that the deletion event has been
             // fired as well. The failure path above finishes with the error text and fires no
             // event.
             jobs->finish(job_id, "");
           });
  c.respond(202, jobStarted{job_id}, "Deletion started");
}

// Answers from the job table alone and asks nothing of the database. A job that failed is still a
// 200, with the failure in its status and error; 404 means that the id is unknown or its entry has
// expired.
void CustomerHandler::DeleteStatus(http::Context& c) {
  auto job = jobs_->get(std::string(c.param("jobId")));
  if (!job) return answer(c, {404, "job not found", "No deletion job with the given ID"});
  c.respond(200, *job, "");
}

}  // namespace zorvik::handlers
