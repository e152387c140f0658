// Cron jobs: the lists, create, update and delete, for the administrator
// (any customer's job) and the customer (own jobs only; another customer's
// answers 404 like a missing one).

#include "handlers/files/cron_handler.h"

#include <algorithm>
#include <span>
#include <vector>

#include "agent/resolver.h"
#include "agent/tool_endpoints.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_filter.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/pagination.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/tables.h"
#include "handlers/files/customer_profile.h"
#include "handlers/common/site_gate.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/services.h"

namespace zorvik::handlers {

// customer_id is left out because the customer's route takes the id from the caller's profile;
// AdminCreate tests it for 0 on its own.
constexpr json::Field kCreateCronInputFields[] = {{"site_id", "", json::kRequired},
                                                  {"label", "", json::kRequired},
                                                  {"schedule", "", json::kRequired},
                                                  {"command", "", json::kRequired}};
// The pointer is never read; its type alone picks the overload, so each body type is tied to its
// own field table.
constexpr std::span<const json::Field> zorvik_json_fields(const createCronInput*) {
  return kCreateCronInputFields;
}
// There is no site_id here: an update cannot move a job to another site, and update() keeps
// working with the site_id of the stored row.
constexpr json::Field kUpdateCronInputFields[] = {{"label", "", json::kRequired},
                                                  {"schedule", "", json::kRequired},
                                                  {"command", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const updateCronInput*) {
  return kUpdateCronInputFields;
}

namespace {

using models::CronJob;
using models::Site;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kMissingCustomer{400, "missing_customer", "customer_id fehlt"};
constexpr Answer kInvalidSchedule{400, "invalid_schedule", "Ungültiger Cron-Ausdruck (5 Felder)"};
constexpr Answer kInvalidCommand{400, "invalid_command", "Ungültiger Befehl"};
constexpr Answer kInvalidLabel{400, "invalid_label", "Bezeichnung zu lang (höchstens 255 Zeichen)"};
constexpr Answer kInvalidEmail{400, "invalid_email", "Ungültige E-Mail-Adresse"};
constexpr Answer kNotFound{404, "not_found", "Cronjob nicht gefunden"};
// For update() alone, when the job's row points to a site that is gone. create() answers 400 with
// the text of its scope instead, and remove() carries on without the site.
constexpr Answer kJobSiteNotFound{404, "site_not_found", "Zugehörige Site nicht gefunden"};
// A job without a server would be stored and never run.
constexpr Answer kNoServer{503, "no server", "Kein Server für diesen Cronjob gefunden"};
constexpr Answer kSaveFailed{500, "db_error", "Cronjob konnte nicht gespeichert werden"};
constexpr std::string_view kRemoveFailed = "Cronjob konnte auf dem Server nicht entfernt werden";
// Two texts for the same finding: the administrator names customer and site in the body, so the
// two may not belong together, while a customer has named only the site. The route hands the
// fitting text to create() in its Scope.
constexpr std::string_view kAdminSiteNotFound = "Site nicht gefunden oder gehört nicht diesem Kunden";
constexpr std::string_view kCustomerSiteNotFound = "Site nicht gefunden";

constexpr db::Sql kCount = "SELECT count(*) FROM cron_jobs";
constexpr db::Sql kAllTotal = ZORVIK_COUNTED_TOTAL("cron_jobs", "SELECT count(*) FROM cron_jobs");
// The page's ids first, through the index of the sort key, then the rows
// and site names of those ids only: a deep page skips index entries, not
// joined rows.
constexpr db::Sql kPageIDs = "SELECT cron_jobs.id FROM cron_jobs";
// list() reads these columns by position, 0 for the id up to 10 for created_at, so a column added
// or moved here has to be added or moved there as well. The COALESCE calls turn the NULL of a
// missing site or address into an empty text before it is read as a std::string.
constexpr db::Sql kPage =
    "SELECT cron_jobs.id, cron_jobs.customer_id, cron_jobs.site_id, COALESCE(sites.domain, ''), "
    "cron_jobs.label, cron_jobs.schedule, cron_jobs.command, cron_jobs.notify_mode, "
    "COALESCE(cron_jobs.notify_email, ''), cron_jobs.active, cron_jobs.created_at";
// The left join keeps a job whose site row is gone; an inner join would drop it and leave the page
// shorter than the ids chosen for it.
constexpr db::Sql kPageRows =
    " page JOIN cron_jobs ON cron_jobs.id = page.id LEFT JOIN sites ON sites.id = cron_jobs.site_id";
// Each condition is written with its own $1, even though list() may put all three on one filter.
constexpr db::Sql kOfCustomer = "cron_jobs.customer_id = $1";
constexpr db::Sql kOfSubscription = "cron_jobs.subscription_id = $1";
// One parameter serves both comparisons. list() wraps the search text in percent signs, so
// "backup" finds a job labelled "Nightly Backup" as well as one whose command contains the word.
constexpr db::Sql kSearch = "(cron_jobs.label ILIKE $1 OR cron_jobs.command ILIKE $1)";

// The domain comes in separately because a CronJob holds only the site_id. create() and update()
// have the site at hand at that point; list() fills its items straight from the joined columns
// instead.
cronJobItem itemOf(const CronJob& j, std::string site_domain) {
  return {.id = j.id,
          .customer_id = j.customer_id,
          .site_id = j.site_id,
          .site_domain = std::move(site_domain),
          .label = j.label,
          .schedule = j.schedule,
          .command = j.command,
          .notify_mode = j.notify_mode,
          .notify_email = j.notify_email,
          .active = j.active,
          .created_at = j.created_at};
}

// False after answering a site whose user name is refused: the crontab the
// agent writes is the Linux user's (rows of the importers reach here too).
bool siteUserOK(http::Context& c, const Site& site) {
  // Must pass before install(), which sends the name to the agent without looking at it again.
  if (text::IsSiteUser(site.linux_username)) return true;
  answer_failure(c, "stored Linux user name refused for the agent", kInternalError,
                 Envelope::kPlain, {{"site_id", site.id}});
  return false;
}

// A job the agent no longer has is removed.
bool removed(const Status& st) { return st || st.error().http_status() == 404; }

}  // namespace

// --- rules ------------------------------------------------------------------------

bool isValidCronSchedule(std::string_view schedule) {
  // The length comes first, so the loop and the parser below see at most 255 bytes.
  if (schedule.size() > kMaxCronSchedule) return false;
  for (const char ch : schedule) {
    // Where char is signed, a byte of a UTF-8 letter such as 0xC3 is -61 and would count as
    // smaller than 0x20. As unsigned it is 195, passes this loop and is left to the field check at
    // the end.
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && ch != '\t') || b == 0x7f) return false;
  }
  // Reached only with tabs and printable or non-ASCII bytes left; whether they form five proper
  // fields is decided here.
  return ValidCronSchedule(schedule);
}

// The limit counts bytes, and the tab, which a schedule may hold, is refused here too.
bool isValidCronCommand(std::string_view command) {
  return command.size() <= kMaxCronCommand && !text::has_control(command);
}

// Counts characters where schedule and command count bytes: 255 times "ü" is 510 bytes in UTF-8
// and still passes.
bool isValidCronLabel(std::string_view label) { return text::count_chars(label) <= kMaxCronLabel; }

CronNotify resolveCronNotify(std::string_view mode, std::string_view email,
                             const std::function<std::string()>& customer_email) {
  // Trimming comes before the test for an empty address, so one made of blanks alone counts as not
  // given and the customer's is used.
  CronNotify n{.mode = CronMailModes.contains(mode) ? std::string(mode) : "none",
               .email = std::string(text::trim_space(email))};
  // The callback may read the database, so it is called only when its result is needed: with mode
  // "none", or with an address given, it does not run.
  if (n.mode != "none" && n.email.empty()) n.email = customer_email();
  // An address sent along with mode "none" is dropped, so notifyFor() has nothing to check and the
  // row stores none. An unknown mode ends here as well, having become "none" above.
  if (n.mode == "none") n.email.clear();
  return n;
}

// --- the handler ------------------------------------------------------------------

CronHandler::CronHandler(const services::Services& s) : db_(s.db), resolver_(s.resolver) {}

// 0 lifts the customer filter in list().
void CronHandler::AdminList(http::Context& c) { list(c, 0); }

void CronHandler::CustomerList(http::Context& c) {
  // An empty result means callerProfile has answered already; the route must end there without
  // writing a second answer.
  if (auto me = callerProfile(c, *db_, Envelope::kPlain)) list(c, me->id);
}

void CronHandler::AdminCreate(http::Context& c) {
  createCronInput in;
  if (!bindInto(c, in, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  // Has to be caught here: update() and remove() take a customer of 0 as "any", but create() hands
  // the value to the site gate and stores it as the job's owner.
  if (in.customer_id == 0) return answer(c, kMissingCustomer, Envelope::kPlain);
  create(c, in, {.customer_id = in.customer_id, .site_not_found = kAdminSiteNotFound});
}

// The profile is read before the body, so a login without a customer gets its 401 or 404 whatever
// it has sent.
void CronHandler::CustomerCreate(http::Context& c) {
  auto me = callerProfile(c, *db_, Envelope::kPlain);
  if (!me) return;
  createCronInput in;
  if (!bindInto(c, in, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  // The customer comes from the profile and in.customer_id is ignored: a body naming another
  // customer still creates the job for the caller.
  create(c, in, {.customer_id = me->id, .site_not_found = kCustomerSiteNotFound});
}

void CronHandler::AdminUpdate(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  updateCronInput in;
  if (!bindInto(c, in, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  // The empty scope leaves customer_id at 0, so fetch() looks the job up by its id alone.
  update(c, *id, in, {});
}

void CronHandler::CustomerUpdate(http::Context& c) {
  auto me = callerProfile(c, *db_, Envelope::kPlain);
  if (!me) return;
  auto id = parseIDParam(c);
  if (!id) return;
  updateCronInput in;
  if (!bindInto(c, in, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  // With the customer in the scope, fetch() adds it to the query, and the id of another customer's
  // job finds no row.
  update(c, *id, in, {.customer_id = me->id});
}

void CronHandler::AdminDelete(http::Context& c) {
  if (auto id = parseIDParam(c)) remove(c, *id, {});
}

void CronHandler::CustomerDelete(http::Context& c) {
  auto me = callerProfile(c, *db_, Envelope::kPlain);
  if (!me) return;
  if (auto id = parseIDParam(c)) remove(c, *id, {.customer_id = me->id});
}

// --- lists ------------------------------------------------------------------------

void CronHandler::list(http::Context& c, uint64_t customer_id) {
  // Two queries share one filter: the count of all matches and the rows of the page. They fail
  // independently: after a failed count the total stays 0 though rows may be listed, after a
  // failed page the list is empty beside the true total.
  const PaginationParams p = ParsePagination(c);
  db::WithContext db(*db_, c.call_context());
  ListFilter f(p);
  // Only the customer's list looks at subscription_id; in the administrator's the parameter has no
  // effect.
  if (customer_id != 0) {
    f.where(kOfCustomer, customer_id);
    // A text that is no number fails in the database: an empty page.
    if (std::string_view sub = c.query("subscription_id"); !sub.empty())
      f.where(kOfSubscription, std::string(sub));
  }
  if (!p.Search.empty()) f.where(kSearch, "%" + p.Search + "%");

  // Failures are not the caller's to see: an empty page, logged.
  int64_t total = 0;
  auto n = db.exec(f.count(kCount, kAllTotal), f.count_params());
  best_effort(c, n, "count cron jobs");
  if (n) total = n->get<int64_t>(0, 0);
  // The id after the whitelisted column keeps pages apart where it ties.
  const db::Sql direction = p.Order == "desc" ? db::Sql(" DESC") : db::Sql(" ASC");
  // A column name cannot be a bound parameter, so the statement text is put together here, with
  // the caller's wish passed through CronJobSort first. Sorting by label in descending order
  // amounts to ORDER BY cron_jobs.label DESC, cron_jobs.id DESC.
  db::DynamicSql order(" ORDER BY cron_jobs.");
  order.ident(CronJobSort.BareColumn(p.Sort)).add(direction).add(", cron_jobs.id").add(direction);
  std::vector<cronJobItem> items;
  auto rows = db.exec(f.page_first(kPage, kPageIDs, kPageRows, order), f.page_params());
  best_effort(c, rows, "list cron jobs");
  if (rows) {
    items.reserve(size_t(rows->size()));
    // The numbers are the column positions of kPage.
    for (int i = 0; i < rows->size(); ++i) {
      items.push_back({.id = rows->get<uint64_t>(i, 0),
                       .customer_id = rows->get<uint64_t>(i, 1),
                       .site_id = rows->get<uint64_t>(i, 2),
                       .site_domain = rows->get<std::string>(i, 3),
                       .label = rows->get<std::string>(i, 4),
                       .schedule = rows->get<std::string>(i, 5),
                       .command = rows->get<std::string>(i, 6),
                       .notify_mode = rows->get<std::string>(i, 7),
                       .notify_email = rows->get<std::string>(i, 8),
                       .active = rows->get<bool>(i, 9),
                       .created_at = rows->get<Time>(i, 10)});
    }
  }
  c.ok(NewPaginatedResponse(items, total, p));
}

// --- create, update, delete -------------------------------------------------------

void CronHandler::create(http::Context& c, const createCronInput& in, const Scope& scope) {
  // Everything that can refuse the job runs before the insert: the body's rules, the gate, the
  // site, its server and user, the address, the agent. After the insert only the install can fail,
  // and only then is there a row to take back.
  const uint64_t customer_id = scope.customer_id;
  if (!isValidCronSchedule(in.schedule)) return answer(c, kInvalidSchedule, Envelope::kPlain);
  if (!isValidCronCommand(in.command)) return answer(c, kInvalidCommand, Envelope::kPlain);
  if (!isValidCronLabel(in.label)) return answer(c, kInvalidLabel, Envelope::kPlain);
  // Before the site check: another customer's site is the gate's 403.
  if (!siteGate(c, *db_, customer_id, in.site_id, "perm_create_cronjobs", "cronjob")) return;
  // Asks for id and customer together, so the site must belong to the customer the job is stored
  // for.
  auto site = db::first(*db_, db::Query<Site>()
                                  .where_key(in.site_id)
                                  .where_eq(&Site::customer_id, customer_id));
  if (!site) {
    // A failed read must not pass for a missing site: the caller would be told that the site does
    // not exist while the database was merely out of reach.
    if (!db::is_not_found(site.error()))
      return answer_error(
          c, site.error(),
          {.log = "failed to read the site of a cron job", .envelope = Envelope::kPlain},
          {{"site_id", in.site_id}});
    return answer(c, {400, "site_not_found", scope.site_not_found}, Envelope::kPlain);
  }
  // Stricter than update(), which lets a site without a server through and changes only the row.
  if (site->server_id == 0)
    return answer_failure(c, "cron job site has no server", kNoServer, Envelope::kPlain,
                          {{"site_id", site->id}});
  if (!siteUserOK(c, *site)) return;
  std::optional<CronNotify> notify = notifyFor(c, in.notify_mode, in.notify_email, customer_id);
  if (!notify) return;
  // Fetched before the insert, so that a server whose agent cannot be had leaves no row behind.
  auto agent = agentForServer(c, resolver_.get(), site->server_id, Envelope::kPlain);
  if (!agent) {
    // agentForServer can come back empty without having answered. c.written() tells the two cases
    // apart, so the caller gets one answer, neither none nor two.
    if (!c.written())
      answer_failure(c, "cron: no agent resolver", kInternalError, Envelope::kPlain,
                     {{"site_id", site->id}});
    return;
  }

  // The subscription is taken from the site, not from the body, and a new job starts active
  // whatever the body's active says.
  CronJob job{.subscription_id = site->subscription_id,
              .customer_id = customer_id,
              .site_id = site->id,
              .label = in.label,
              .schedule = in.schedule,
              .command = in.command,
              .notify_mode = notify->mode,
              .notify_email = notify->email,
              .active = true};
  // The row has to come first because install() gives the agent job.id, by which the crontab entry
  // is addressed later.
  if (auto st = db::insert(*db_, job); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to create cron job",
                         .internal = {500, shown(st.error()), "Datenbankfehler"},
                         .envelope = Envelope::kPlain},
                        {{"site_id", site->id}});
  // install() has already answered with the agent's error. Taking the row back is therefore best
  // effort: if that fails too, the answer stays as it is.
  if (!install(c, *agent, job, *site)) {
    best_effort(c, db::remove_id<CronJob>(*db_, job.id), "delete the cron job after a failed install",
                {{"job_id", job.id}});
    return;
  }
  c.ok(itemOf(job, site->domain));
}

void CronHandler::update(http::Context& c, uint64_t id, const updateCronInput& in,
                         const Scope& scope) {
  if (!isValidCronSchedule(in.schedule)) return answer(c, kInvalidSchedule, Envelope::kPlain);
  if (!isValidCronCommand(in.command)) return answer(c, kInvalidCommand, Envelope::kPlain);
  if (!isValidCronLabel(in.label)) return answer(c, kInvalidLabel, Envelope::kPlain);
  auto job = fetch(c, id, scope);
  if (!job) return;
  // Looked up by id without the customer: fetch() has already limited the job to the scope.
  auto site = found(c, db::find<Site>(*db_, job->site_id),
                    {.log = "failed to read the site of a cron job",
                     .not_found = kJobSiteNotFound,
                     .envelope = Envelope::kPlain},
                    {{"job_id", job->id}});
  if (!site) return;
  // The user name matters only if a crontab entry will be written. With active false the agent
  // gets just the job's id, so a job can still be switched off when the site's user name is
  // refused.
  if (site->server_id != 0 && in.active && !siteUserOK(c, *site)) return;
  // Uses the customer of the stored job, not of the scope: in the administrator's route the scope
  // holds 0, and the lookup of the fallback address would find nobody.
  std::optional<CronNotify> notify =
      notifyFor(c, in.notify_mode, in.notify_email, job->customer_id);
  if (!notify) return;

  // Has to be read before the assignments below overwrite it. If an active job is switched off and
  // the agent fails to remove it, the row has already been saved with false, and this value says
  // that it must go back to true.
  const bool was_active = job->active;
  job->label = in.label;
  job->schedule = in.schedule;
  job->command = in.command;
  job->notify_mode = notify->mode;
  job->notify_email = notify->email;
  job->active = in.active;
  if (auto st = db::save(*db_, *job); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to save cron job", .internal = kSaveFailed,
                         .envelope = Envelope::kPlain},
                        {{"job_id", job->id}});
  // On false the request is already answered; what remains is to put the row's active flag right.
  if (!syncToAgent(c, *job, *site)) {
    // A job the agent may still run is shown as active.
    if (!job->active && was_active)
      best_effort(c, db::update_id<CronJob>(*db_, job->id, {{&CronJob::active, true}}),
                  "mark the cron job active again", {{"job_id", job->id}});
    return;
  }
  c.ok(itemOf(*job, site->domain));
}

// The agent's entry goes before the row, the reverse of create(): as long as the row exists, the
// job is still listed and its removal can be tried again.
void CronHandler::remove(http::Context& c, uint64_t id, const Scope& scope) {
  auto job = fetch(c, id, scope);
  if (!job) return;
  // Unread, the site is no "site without a server": the row would go while
  // its crontab line keeps running.
  uint64_t server_id = 0;
  // Three outcomes: a site that is read gives its server; a missing one leaves server_id at 0, so
  // only the row is deleted; a failed read ends the request with nothing deleted.
  if (auto site = db::find<Site>(*db_, job->site_id)) {
    server_id = site->server_id;
  } else if (!db::is_not_found(site.error())) {
    return answer_error(
        c, site.error(),
        {.log = "failed to read the site of a cron job", .envelope = Envelope::kPlain},
        {{"job_id", job->id}});
  }
  if (server_id != 0 && resolver_) {
    // A server that is gone or inactive runs nothing of the panel's any more.
    auto agent = serverAgent(*resolver_, server_id);
    // serverAgent hands its error back without answering, unlike agentForServer, which is what
    // lets the deletion go on after the log line. An agent that is reached but does not remove the
    // job stops it.
    if (!agent) {
      log::error("failed to resolve agent", {{"error", agent.error()}, {"server_id", server_id}});
    } else if (!removeFromAgent(c, **agent, job->id)) {
      return;
    }
  }
  // If this fails, the agent's entry is already gone while the row is still listed. Deleting again
  // works: the agent's 404 for the unknown job counts as removed, and only the row is left to
  // delete.
  if (auto n = db::remove_id<CronJob>(*db_, job->id); !n)
    return answer_error(c, n.error(),
                        {.log = "failed to delete cron job", .envelope = Envelope::kPlain},
                        {{"job_id", job->id}});
  c.respond(200, nullptr, "OK");
}

// --- shared steps -------------------------------------------------------------------

std::optional<CronNotify> CronHandler::notifyFor(http::Context& c, std::string_view mode,
                                                 std::string_view email,
                                                 uint64_t customer_id) const {
  // Only a customer that is gone has no address: a failed read would store
  // and install the job with no MAILTO.
  std::optional<Error> unread;
  // The callback can return nothing but a text, so a failed read leaves through the captured
  // variable. A missing customer gives an empty address and is no error.
  CronNotify n = resolveCronNotify(mode, email, [&]() -> std::string {
    auto row = db::find<models::Customer>(*db_, customer_id);
    if (!row && !db::is_not_found(row.error())) unread = row.error();
    return row ? row->email : "";
  });
  // Checked before the result is used, since after a failed read n looks just like a customer
  // without an address.
  if (unread) {
    answer_error(c, *unread,
                 {.log = "failed to read the customer's e-mail address",
                  .envelope = Envelope::kPlain},
                 {{"customer_id", customer_id}});
    return std::nullopt;
  }
  // The address goes into the crontab's MAILTO line.
  if (!n.email.empty() && !Matches(Pattern::MailAddress, n.email)) {
    answer(c, kInvalidEmail, Envelope::kPlain);
    return std::nullopt;
  }
  return n;
}

std::optional<CronJob> CronHandler::fetch(http::Context& c, uint64_t id, const Scope& scope) const {
  auto q = db::Query<CronJob>().where_key(id);
  // The customer is part of the query instead of a check afterwards, so another customer's job and
  // a missing one take the same path to the 404.
  if (scope.customer_id != 0) q.where_eq(&CronJob::customer_id, scope.customer_id);
  return found(
      c, db::first(*db_, q),
      {.log = "failed to read cron job", .not_found = kNotFound, .envelope = Envelope::kPlain},
      {{"job_id", id}});
}

bool CronHandler::syncToAgent(http::Context& c, const CronJob& job, const Site& site) const {
  // True means that nothing is left to do: the saved row is the whole change.
  if (site.server_id == 0) return true;
  auto agent = agentForServer(c, resolver_.get(), site.server_id, Envelope::kPlain);
  if (!agent) {
    if (!c.written())
      answer_failure(c, "cron: no agent resolver", kInternalError, Envelope::kPlain,
                     {{"job_id", job.id}});
    return false;
  }
  // A changed job is installed just like a new one, under the same job_id. update() has checked
  // the Linux user name for this branch.
  if (job.active) return install(c, *agent, job, site);
  return removeFromAgent(c, *agent, job.id);
}

bool CronHandler::install(http::Context& c, const agent::Client& agent, const CronJob& job,
                          const Site& site) const {
  // Precondition: siteUserOK() has passed for this site. The user name comes from the site, the
  // rest from the job's stored values.
  auto st = agent::InstallCronJob(agent, c.call_context(),
                                  {.job_id = job.id,
                                   .username = site.linux_username,
                                   .schedule = job.schedule,
                                   .command = job.command,
                                   .notify_mode = job.notify_mode,
                                   .notify_email = job.notify_email});
  if (st) return true;
  answer_error(c, st.error(),
               {.log = "agent InstallCronJob",
                .internal = {502, shown(st.error()), "Agent-Fehler beim Installieren des Cronjobs"},
                .envelope = Envelope::kPlain},
               {{"job_id", job.id}});
  return false;
}

bool CronHandler::removeFromAgent(http::Context& c, const agent::Client& agent,
                                  uint64_t job_id) const {
  auto st = agent::RemoveCronJob(agent, c.call_context(), job_id);
  // A 404 from the agent counts as success, so deleting or switching off can be repeated after an
  // attempt that got only half way.
  if (removed(st)) return true;
  answer_error(c, st.error(),
               {.log = "agent RemoveCronJob",
                .internal = {502, "agent_error", kRemoveFailed},
                .envelope = Envelope::kPlain},
               {{"job_id", job_id}});
  return false;
}

}  // namespace zorvik::handlers
