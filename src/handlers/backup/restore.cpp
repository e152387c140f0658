// Restore from one snapshot of a schedule's repository, in a job of its own
// after the answer, and the databases a restore of a schedule can name.
// Every name a caller selects must be one of the schedule's own (its
// customer's, or the panel's for a schedule without one): an empty list
// restores everything, so foreign entries are refused, never filtered.

#include <algorithm>
#include <cctype>
#include <map>
#include <boost/json.hpp>
#include <set>
#include <span>
#include <utility>

#include "agent/backup_endpoints.h"
#include "agent/database_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/domains.h"
#include "models/sites.h"
#include "services/backup/backup_requests.h"
#include "services/containers/containers.h"

namespace zorvik::handlers {

// These two are demanded when the body is bound. Whether their values make sense is checked later,
// by validRestoreType() and validSnapshotID().
constexpr json::Field kRestoreFields[] = {{"snapshot_id", "", json::kRequired},
                                          {"type", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const restoreReq*) {
  return kRestoreFields;
}

namespace {

using models::BackupJob;
using models::BackupSchedule;

constexpr std::string_view kBadRequest = "Bad Request";
constexpr Answer kNoAgent{503, "agent not available", "Service Unavailable"};
constexpr Answer kInvalidType{400, "invalid restore type", kBadRequest};
constexpr Answer kInvalidSnapshot{400, "invalid snapshot id", kBadRequest};
// One answer for a bad path, a foreign mail domain and a foreign database. It does not say which
// entry was refused.
constexpr Answer kInvalidSelection{400, "invalid_selection", "Auswahl enthält fremde Einträge"};
constexpr Answer kCustomerNotFound{404, "customer not found", "Not Found"};
constexpr Answer kNoPassword{500, "backup encryption key unavailable",
                             "Backup-Passwort konnte nicht ermittelt werden"};
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
constexpr Answer kLiveNotFound{404, "schedule not found", "not found"};

// "full" turns on the mail, ssl and db lists in doRestore(), and the types of those names turn on
// their own. "web", "config" and "file" need no list from the panel's tables.
constexpr std::string_view kRestoreTypes[] = {"full", "web", "db", "mail", "ssl", "config", "file"};

// Columns are read by position, 0 for the name and 1 for the flag, so this and the statement below
// must keep the same order.
constexpr db::Sql kDomainsOfCustomer =
    "SELECT name, ssl_enabled FROM domains WHERE customer_id = $1";
constexpr db::Sql kAllDomains = "SELECT name, ssl_enabled FROM domains";
constexpr db::Sql kDatabasesOfCustomer = "SELECT name FROM databases WHERE customer_id = $1";
constexpr db::Sql kAllDatabases = "SELECT name FROM databases";

// The 4xx of these routes; their 5xx go through answer_error() in the same envelope.
void plain(http::Context& c, const Answer& a) { answer(c, a, Envelope::kPlain); }

bool validRestoreType(std::string_view t) {
  return std::find(std::begin(kRestoreTypes), std::end(kRestoreTypes), t) != std::end(kRestoreTypes);
}

// restic ids are hex; "latest" names the newest.
bool validSnapshotID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The parameter is an unsigned char because isalnum() is undefined for negative values, which
  // bytes above 127 can be as plain char. "latest" consists of letters and passes without a case
  // of its own.
  return std::all_of(id.begin(), id.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '-' || ch == '_';
  });
}

// A path inside the snapshot: no NUL or control character, no ".." segment.
bool validSnapshotPath(std::string_view p) {
  if (p.empty() || text::has_control(p)) return false;
  size_t start = 0;
  // The "<=" lets a path that ends in a slash have its empty last segment looked at; the search
  // then finds nothing and the loop breaks. In "a/../b" the second segment is ".." and the path is
  // refused, while "a..b" is one harmless segment.
  while (start <= p.size()) {
    const size_t slash = p.find('/', start);
    const std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The form in which domains are compared: "Example.ORG." and "example.org" give the same key. One
// trailing dot is dropped, as a fully qualified name may carry it.
std::string domainKey(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return text::to_lower_ascii(name);
}

// The customer decides which statement runs: with one, "own" gets the id as its single parameter,
// without one, "all" runs with none. A schedule without a customer therefore sees the names of the
// whole panel.
Result<std::vector<std::string>> names(db::Executor& db, const BackupSchedule& s, db::Sql own,
                                       db::Sql all) {
  auto rows = s.customer_id ? db.exec(own, {*s.customer_id}) : db.exec(all, {});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->get<std::string>(i, 0));
  return out;
}

// Turns "nothing to name" into an absent list, so the request does not carry an empty one for the
// parts that a restore type leaves out.
agent::List<std::string> listOrNull(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

void BackupHandler::AdminRestore(http::Context& c) {
  auto s = resolveSchedule(c);
  // An empty result ends the request here without a further answer; the customer variant below
  // differs just in its lookup.
  if (s) doRestore(c, *s);
}

void BackupHandler::CustomerRestore(http::Context& c) {
  auto s = resolveOwnedSchedule(c);
  if (s) doRestore(c, *s);
}

// Everything that can be refused is checked before the job row is inserted, so a refused request
// leaves no row behind. After that the restore runs in a job, and its outcome is found in the row
// and no longer in the answer.
void BackupHandler::doRestore(http::Context& c, const BackupSchedule& s) {
  // Asked for first, so a missing agent is reported with 503 even when the body is wrong as well.
  auto client =
      services::agentForSchedule(*db_, resolver_.get(), s, services::AgentUse::kRunOrRestore);
  if (!client)
    return answer_error(c, client.error(),
                        {.log = "backup restore: no agent", .internal = kNoAgent,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  auto in = bodyAs<restoreReq>(c, {.message = kBadRequest, .envelope = Envelope::kPlain});
  if (!in) return;
  if (!validRestoreType(in->type)) return plain(c, kInvalidType);
  if (!validSnapshotID(in->snapshot_id)) return plain(c, kInvalidSnapshot);

  // The name that the agent gets as the owner. It stays "server" for a schedule without a customer
  // and is replaced by the customer's user name otherwise; the container lookup after the restore
  // uses it too.
  std::string owner = "server";
  if (s.customer_id) {
    auto user = services::resolveCustomerUsername(*db_, *s.customer_id);
    if (!user) {
      // A customer that does not exist is a 404, a failed lookup a 500, so a database fault is not
      // taken for a deleted customer.
      if (user.error().kind() == ErrorKind::kNotFound) return plain(c, kCustomerNotFound);
      return answer_error(c, user.error(),
                          {.log = "backup restore: agent user lookup failed", .internal = kInternal,
                           .envelope = Envelope::kPlain},
                          {{"schedule_id", s.id}});
    }
    owner = *std::move(user);
  }

  const std::string& type = in->type;
  // With type "db" just wants_db is true, so mail domains sent along are neither checked nor
  // passed on. With "web", "config" or "file" all three are false, and the selections for mail and
  // databases have no effect.
  const bool wants_mail = type == "mail" || type == "full";
  const bool wants_ssl = type == "ssl" || type == "full";
  const bool wants_db = type == "db" || type == "full";

  // Paths are checked for every type: all of them reach the agent.
  std::vector<std::string> paths = in->file_paths.value_or(std::vector<std::string>{});
  // The single path joins the list unless it is there already: "a" with the list "b" gives "b",
  // "a". From here on one loop covers both ways of naming a path.
  if (!in->file_path.empty() &&
      std::find(paths.begin(), paths.end(), in->file_path) == paths.end())
    paths.push_back(in->file_path);
  // The single path also goes out in its own field further down, and it has been checked here as a
  // member of the list.
  for (const auto& p : paths)
    if (!validSnapshotPath(p)) return plain(c, kInvalidSelection);

  std::vector<std::string> mail, ssl, dbs;
  // One read serves both parts, since the name and the SSL flag are in the same row. For "full"
  // this saves a second query.
  if (wants_mail || wants_ssl) {
    auto rows = s.customer_id ? db_->exec(kDomainsOfCustomer, {*s.customer_id})
                              : db_->exec(kAllDomains, {});
    if (!rows)
      return answer_error(c, rows.error(),
                          {.log = "backup restore: domains read failed", .internal = kInternal,
                           .envelope = Envelope::kPlain},
                          {{"schedule_id", s.id}});
    std::map<std::string, std::string> own;  // compared form -> stored name
    std::vector<std::string> all;
    for (int i = 0; i < rows->size(); ++i) {
      std::string name = rows->get<std::string>(i, 0);
      // The name is copied here and in the next step and moved away in the last one, so the order
      // of the three must stay. The SSL list takes each domain with the flag set; the request has
      // no selection for it.
      if (wants_ssl && rows->get<bool>(i, 1)) ssl.push_back(name);
      // When two stored names have the same compared form, emplace() keeps the first one.
      own.emplace(domainKey(name), name);
      all.push_back(std::move(name));
    }
    if (wants_mail) {
      // No selection means the whole list, which is why an unknown entry ends the request. If it
      // were dropped instead, a selection of one foreign domain would become empty and restore
      // everything.
      if (in->selected_mail_domains.empty()) {
        mail = std::move(all);
      } else {
        for (const auto& want : in->selected_mail_domains) {
          // A name with a control character is treated as not found before any comparison. A match
          // hands on the stored spelling, so a request for "Example.ORG." sends "example.org" if
          // that is how the panel holds it.
          auto it = text::has_control(want) ? own.end() : own.find(domainKey(want));
          if (it == own.end()) return plain(c, kInvalidSelection);
          mail.push_back(it->second);
        }
      }
    }
  }
  // Works like the mail domains: no selection takes the whole list, and one foreign name refuses
  // the request.
  if (wants_db) {
    auto all = names(*db_, s, kDatabasesOfCustomer, kAllDatabases);
    if (!all)
      return answer_error(c, all.error(),
                          {.log = "backup restore: databases read failed", .internal = kInternal,
                           .envelope = Envelope::kPlain},
                          {{"schedule_id", s.id}});
    if (in->selected_databases.empty()) {
      dbs = *std::move(all);
    } else {
      const std::set<std::string> own(all->begin(), all->end());
      for (const auto& want : in->selected_databases) {
        // Database names are compared exactly, without the folding used for domains: "Shop" does
        // not match a stored "shop".
        if (!own.contains(want)) return plain(c, kInvalidSelection);
        dbs.push_back(want);
      }
    }
  }

  // The target and the access to it are settled before a row is written, so a schedule whose
  // password cannot be had does not leave a job that never ran.
  if (!storedTargetSound(c, s, Envelope::kPlain)) return;
  auto repo = services::RepositoryAccessFor(*settings_, enc_key_, jwt_secret_, s);
  if (!repo)
    return answer_error(c, repo.error(),
                        {.log = "restic password derivation failed", .internal = kNoPassword,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  // The repository part comes from the access values, the selection is filled in below. Both must
  // be complete before the request is moved into the job.
  agent::BackupRestoreRequest req = services::RestoreRequestFor(*repo);
  req.snapshot_id = in->snapshot_id;
  req.type = type;
  req.file_path = in->file_path;
  // An empty list given in the body goes out as given.
  if (in->file_paths || !paths.empty()) req.file_paths = paths;
  // The three local lists are moved from here on and must not be read afterwards; the summary
  // below takes its lists from the request.
  req.mail_domains = listOrNull(std::move(mail));
  req.ssl_domains = listOrNull(std::move(ssl));
  req.selected_databases = listOrNull(std::move(dbs));

  // The text shown in the job while it runs, for example "Snapshot: latest" and "Typ: db" on two
  // lines with the lists after them. It stays if the restore fails and gives way to the agent's
  // log if there is one on success.
  std::string summary = "Snapshot: " + req.snapshot_id + "\nTyp: " + type;
  appendListLine(summary, "Dateien: ", req.file_paths);
  appendListLine(summary, "Datenbanken: ", req.selected_databases);
  appendListLine(summary, "Mail-Domains: ", req.mail_domains);
  appendListLine(summary, "SSL-Domains: ", req.ssl_domains);

  // One reading for both times of the row, so that they are equal and a job never seems to have
  // started before it was created.
  const Time started = now();
  // Inserted as running before the job exists, because the job needs the row's id to record its
  // outcome. In return, each way out below has to close the row.
  BackupJob job{.schedule_id = s.id,
                .customer_id = s.customer_id,
                .backup_type = s.backup_type,
                .type = std::string(services::kJobTypeRestore),
                .restore_type = type,
                .status = std::string(services::kJobRunning),
                .snapshot_id = req.snapshot_id,
                .details = summary,
                .started_at = started,
                .created_at = started};
  if (auto st = db::insert(*db_, job); !st)
    return answer_error(c, st.error(),
                        {.log = "restore job create failed", .internal = kInternal,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});

  // The job outlives this request, so it captures copies and neither the handler nor the context
  // nor the schedule. What it needs from them has to be taken out here.
  auto db = db_;
  auto wall = wall_;
  const crypto::Key key = enc_key_;
  const uint64_t job_id = job.id;
  const uint64_t schedule_id = s.id;
  // These types can change the files of a site, so its container is set up again afterwards.
  // Restores of databases, mail, certificates or configuration leave it as it is.
  const bool redeploy = type == "full" || type == "web" || type == "file";
  const bool started_job = StartJob(
      lifecycle_, "backup restore " + std::to_string(job_id),
      [db, wall, key, job_id, schedule_id, owner, redeploy, client = *client,
       req = std::move(req)](const CallContext& ctx) {
        log::info("starting backup restore", {{"job_id", job_id},
                                              {"schedule_id", schedule_id},
                                              {"snapshot_id", req.snapshot_id},
                                              {"type", req.type}});
        auto result = agent::BackupRestore(*client, ctx, owner, req);
        // Taken right after the agent returns, so the finish time covers the restore and not the
        // redeploy that may follow. An unset clock falls back to the system time.
        const Time end = wall ? wall() : Time::now();
        // Cut off by the stop: the row stays "running" until it is deleted.
        if (!result && ctx.stopped()) {
          log::info("backup restore abandoned by the stop", {{"job_id", job_id}, {"error", result.error()}});
          return;
        }
        // The stop above counts just together with a failed call. A restore that came back
        // complete during the stop goes on and is recorded as a success.
        if (!result) {
          log::error("backup restore failed",
                     {{"job_id", job_id}, {"schedule_id", schedule_id}, {"error", result.error()}});
          auto n = db::update_id<BackupJob>(*db, job_id,
                                            {{&BackupJob::status, services::kJobFailed},
                                             {&BackupJob::error_msg, result.error().message()},
                                             {&BackupJob::finished_at, end}});
          // A failed write cannot be answered to anyone any more, so it is logged and the job
          // ends; the row then keeps its old status.
          best_effort("backup restore", n, "recording the outcome failed", {{"job_id", job_id}});
          return;
        }
        log::info("backup restore completed", {{"job_id", job_id}, {"schedule_id", schedule_id}});
        // The log replaces the summary in the details when there is one. With an empty log that
        // field is left out of the update, as writing it would wipe the summary.
        auto n = result->log.empty()
                     ? db::update_id<BackupJob>(*db, job_id,
                                                {{&BackupJob::status, services::kJobSuccess},
                                                 {&BackupJob::finished_at, end}})
                     : db::update_id<BackupJob>(*db, job_id,
                                                {{&BackupJob::status, services::kJobSuccess},
                                                 {&BackupJob::finished_at, end},
                                                 {&BackupJob::details, result->log}});
        best_effort("backup restore", n, "recording the outcome failed", {{"job_id", job_id}});
        // The restore is already recorded as a success at this point. What happens to the
        // container from here on is logged and does not change the job.
        if (!redeploy) return;
        // The first site of the owner with the type "container" is taken; further ones would not
        // be redeployed by this.
        auto site = db::first(*db, db::Query<models::Site>()
                                       .where_eq(&models::Site::linux_username, owner)
                                       .where_eq(&models::Site::app_type, std::string("container")));
        if (!site) {
          // An owner without a container is the normal case and passes in silence; a failed lookup
          // is worth a warning.
          if (!db::is_not_found(site.error()))
            log::warn("container lookup after restore failed", {{"job_id", job_id}, {"error", site.error()}});
          return;
        }
        auto st = services::redeployContainerFromSite(ctx, *db, key, *client, *site);
        if (!st)
          log::warn("container auto-redeploy after restore failed",
                    {{"job_id", job_id}, {"site_id", site->id}, {"error", st.error()}});
        else
          log::info("container auto-redeployed after restore", {{"job_id", job_id}, {"site_id", site->id}});
      });
  // The job was not taken, so its function will not run and cannot close the row. Without this
  // update the row would show a running restore for which nothing is working.
  if (!started_job) {
    auto n = db::update_id<BackupJob>(*db_, job_id,
                                      {{&BackupJob::status, services::kJobFailed},
                                       {&BackupJob::finished_at, now()},
                                       {&BackupJob::error_msg, "not started: shutting down"}});
    // The answer below is the same whether or not this write succeeded: the restore has not
    // started either way.
    best_effort(c, n, "closing the restore job failed", {{"job_id", job_id}});
    return answer_failure(c, "backup restore: job not started, shutting down", kInternal,
                          Envelope::kPlain, {{"job_id", job_id}});
  }
  // 202 because the work has just begun: the id is what a client needs to ask for the outcome
  // later.
  c.respond(202, boost::json::object{{"job_id", job_id}}, "Restore gestartet");
}

// --- live databases ----------------------------------------------------------------

Result<std::vector<std::string>> BackupHandler::liveDatabasesForSchedule(const CallContext& ctx,
                                                                         const BackupSchedule& s) {
  // Gives the databases that both the panel lists for the schedule and the agent finds on the
  // server, in the panel's order. With "a", "b", "c" in the panel and "b", "c", "x" on the server
  // the result is "b", "c". The panel's side keeps names of others out, the server's side those
  // that are gone.
  auto client =
      services::agentForSchedule(*db_, resolver_.get(), s, services::AgentUse::kRunOrRestore);
  if (!client) return fail("no agent available for schedule " + std::to_string(s.id));
  auto listed = agent::ListDatabases(**client, ctx);
  // The failure is passed up and not turned into an empty list, so that the callers can fall back
  // to the panel's own names.
  if (!listed) return fail(listed.error().wrap("agent list databases"));
  auto panel = names(*db_, s, kDatabasesOfCustomer, kAllDatabases);
  if (!panel) return fail(panel.error());
  const std::set<std::string> on_server(listed->begin(), listed->end());
  std::vector<std::string> out;
  for (auto& n : *panel)
    if (on_server.contains(n)) out.push_back(std::move(n));
  return out;
}

namespace {

void answerLive(http::Context& c, const std::vector<std::string>& list) {
  std::vector<liveDatabaseItem> items;
  items.reserve(list.size());
  // Each name is wrapped in an item of its own, so the answer is a list of objects and not of
  // plain strings.
  for (const auto& n : list) items.push_back({n});
  c.ok(items);
}

}  // namespace

void BackupHandler::AdminLiveDatabases(http::Context& c) {
  // An id that is no number is looked up as 0, so it takes the same way through the lookup as any
  // other id and needs no branch of its own.
  const uint64_t id = text::parse_id(c.param("id")).value_or(0);
  // A failed read is no "schedule not found".
  auto s = found(c, db::find<BackupSchedule>(*db_, id),
                 {.log = "backup schedule lookup failed", .not_found = kLiveNotFound},
                 {{"id", id}});
  if (!s) return;
  auto live = liveDatabasesForSchedule(c.call_context(), *s);
  if (live) return answerLive(c, *live);
  // Without the agent the panel's names are the best there is. They may include a database that no
  // longer exists on the server, since nothing has been compared.
  log::warn("live-databases: agent error, falling back to panel list", {{"error", live.error()}});
  // Unread, the panel's list is no empty one.
  auto panel = found(c, names(*db_, *s, kDatabasesOfCustomer, kAllDatabases),
                     {.log = "live-databases: panel list failed"});
  if (!panel) return;
  answerLive(c, *panel);
}

void BackupHandler::CustomerLiveDatabases(http::Context& c) {
  // Resolved before the schedule is read, because the query below needs the customer as a
  // condition.
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return;
  const uint64_t id = text::parse_id(c.param("id")).value_or(0);
  // The customer is part of the query, so the schedule of another customer gives the same 404 as
  // one that does not exist, and the answer does not reveal which it was.
  auto s = found(c,
                 db::first(*db_, db::Query<BackupSchedule>()
                                     .where_eq(&BackupSchedule::id, id)
                                     .where_eq(&BackupSchedule::customer_id, *customer_id)),
                 {.log = "backup schedule lookup failed", .not_found = kLiveNotFound},
                 {{"id", id}});
  if (!s) return;
  auto live = liveDatabasesForSchedule(c.call_context(), *s);
  if (live) return answerLive(c, *live);
  log::warn("live-databases (customer): agent error, falling back to panel list",
            {{"error", live.error()}});
  // names() lists the whole panel when no customer is set. Setting the resolved customer on the
  // copy ties the fallback to that customer's databases, whatever the row that was read holds.
  BackupSchedule own = *s;
  own.customer_id = *customer_id;
  // Unread, the panel's list is no empty one.
  auto panel = found(c, names(*db_, own, kDatabasesOfCustomer, kAllDatabases),
                     {.log = "live-databases: panel list failed"});
  if (!panel) return;
  answerLive(c, *panel);
}

}  // namespace zorvik::handlers
