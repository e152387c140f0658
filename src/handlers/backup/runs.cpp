// Backups on demand: a whole schedule now, one site now into a customer
// schedule's repository, and one pending job for every runnable schedule.
// The first two run outside the scheduler's queue and limits, each in a
// job of its own that outlives the request.

#include <boost/json.hpp>
#include <span>
#include <utility>

#include "agent/backup_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/sites.h"
#include "services/backup/backup_requests.h"
#include "services/backup/backup_scheduler.h"

namespace zorvik::handlers {

// An id must be named in the body. The pointer argument of zorvik_json_fields below has no name
// and is never read; its type alone picks the table that belongs to the request.
constexpr json::Field kSiteBackupFields[] = {{"schedule_id", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const onDemandSiteBackupReq*) {
  return kSiteBackupFields;
}

namespace {

using models::BackupJob;
using models::BackupSchedule;

constexpr std::string_view kBadRequest = "Bad Request";
constexpr Answer kInvalidSiteID{400, "invalid site id", kBadRequest};
// Each text answers one refusal in siteBackup, and the order there decides which one a request
// with several faults gets: the choice of content is judged before the site is read, and the site
// before the schedule.
constexpr Answer kNothingChosen{400, "no_content_selected",
                                "Bitte mindestens Dateien oder Datenbanken auswählen"};
constexpr Answer kSiteNotFound{404, "site not found", "Website nicht gefunden"};
constexpr Answer kForbidden{403, "forbidden", "Forbidden"};
constexpr Answer kSiteNoUser{
    400, "site_no_user",
    "Für diese Website ist kein System-Benutzer hinterlegt — Backup nicht möglich"};
constexpr Answer kTargetNotFound{404, "schedule not found", "Backup-Ziel nicht gefunden"};
constexpr Answer kScheduleMismatch{403, "schedule_mismatch",
                                   "Das gewählte Backup-Ziel gehört nicht zu dieser Website"};
constexpr Answer kCustomerNotFound{404, "customer not found", "Not Found"};
constexpr Answer kNoAgent{503, "agent not available", "Service Unavailable"};
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
constexpr Answer kNoPassword{500, "backup encryption key unavailable",
                             "Backup-Passwort konnte nicht ermittelt werden"};

// Server-wide, panel and node schedules without a repository key are left
// out; one pending row per schedule read, in one statement.
constexpr db::Sql kQueueAll =
    "WITH s AS (SELECT id, customer_id, backup_type FROM backup_schedules WHERE active "
    "AND (customer_id IS NOT NULL OR COALESCE(repo_key_enc, '') <> '')), "
    "ins AS (INSERT INTO backup_jobs (schedule_id, customer_id, backup_type, type, status, "
    "created_at) SELECT id, customer_id, backup_type, 'backup', 'pending', $1 FROM s RETURNING 1) "
    "SELECT (SELECT count(*) FROM s), (SELECT count(*) FROM ins)";

// The 4xx of these routes; their 5xx go through answer_error() in the same envelope.
void plain(http::Context& c, const Answer& a) { answer(c, a, Envelope::kPlain); }

// Builds the details text that is stored with the job row and later extended by the agent's log.
// With no label, scope "full", databases a and b, no mail or SSL domains, target "local" and
// retention 7, the lines are "Scope: full", "Datenbanken: a, b", "Ziel: local" and "Aufbewahrung:
// 7 Snapshots". Each line after the scope brings its own leading line break, so the text ends
// without one.
std::string runDescription(const BackupSchedule& s, const services::BackupRunContent& content,
                           const std::string& label) {
  std::string out;
  if (!label.empty()) out = label + "\n";
  out += "Scope: " + content.scope;
  appendListLine(out, "Datenbanken: ", content.databases);
  appendListLine(out, "Mail-Domains: ", content.mail_domains);
  appendListLine(out, "SSL-Domains: ", content.ssl_domains);
  out += "\nZiel: " + s.target;
  out += "\nAufbewahrung: " + std::to_string(s.retention) + " Snapshots";
  return out;
}

}  // namespace

// Lives outside the unnamed namespace and is declared in a header, which is why runDescription can
// call it further up. A list that is unset and one that is empty both add nothing, not even the
// label, so the details never show a heading without values.
void appendListLine(std::string& out, std::string_view label, const agent::List<std::string>& list) {
  if (!list || list->empty()) return;
  out += "\n";
  out += label;
  out += text::join(*list, ", ");
}

// resolveSchedule has already answered when it returns nothing, so a second answer here would be
// wrong; the same holds for the customer variant below.
void BackupHandler::AdminTrigger(http::Context& c) {
  auto s = resolveSchedule(c);
  if (s) triggerJob(c, *s);
}

// Differs from the administrator's route only in the look-up: a schedule of another customer is
// refused before any content is read.
void BackupHandler::CustomerTrigger(http::Context& c) {
  auto s = resolveOwnedSchedule(c);
  if (s) triggerJob(c, *s);
}

// Customer id 0 stands for the administrator and switches off the ownership check in siteBackup.
// The customer route passes the id found through the caller's login, never one taken from the
// request.
void BackupHandler::AdminSiteBackup(http::Context& c) { siteBackup(c, 0); }

void BackupHandler::CustomerSiteBackup(http::Context& c) {
  auto customer_id = resolveBackupCustomerID(c);
  if (customer_id) siteBackup(c, *customer_id);
}

// Works out what the schedule covers and hands it to the shared run path. A not-found error here
// concerns the customer, because the schedule itself was already read by the caller; other errors
// are logged with the schedule id.
void BackupHandler::triggerJob(http::Context& c, const BackupSchedule& s) {
  auto content = services::BuildScheduleRunContent(*db_, s);
  if (!content) {
    if (content.error().kind() == ErrorKind::kNotFound) return plain(c, kCustomerNotFound);
    return answer_error(c, content.error(),
                        {.log = "backup trigger: content failed", .internal = kInternal,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  }
  // The empty label leaves out the heading line of the job's details, which marks an on-demand
  // site backup.
  runBackupIntoSchedule(c, s, *std::move(content), "");
}

// Checks run from cheap to costly: path id, body and choice of content need no database, then come
// the site, its owner, its system user and the schedule. Nothing is written before
// runBackupIntoSchedule, so a refusal up to there leaves no job row behind.
void BackupHandler::siteBackup(http::Context& c, uint64_t customer_id) {
  const auto site_id = unsignedID(c.param("id"));
  if (!site_id) return plain(c, kInvalidSiteID);
  auto in =
      bodyAs<onDemandSiteBackupReq>(c, {.message = kBadRequest, .envelope = Envelope::kPlain});
  if (!in) return;
  // An id of 0 is refused here with the wording of a failed required check, so it never reaches
  // the schedule look-up as if it were a real id.
  if (in->schedule_id == 0)
    return plain(c, Answer{400, "Key: 'schedule_id' Error:Field validation for 'schedule_id' "
                                "failed on the 'required' tag",
                           kBadRequest});
  if (!in->files && !in->databases) return plain(c, kNothingChosen);

  // A failed read is no "not found", and no empty list of databases.
  auto site = found(c, db::find<models::Site>(*db_, *site_id),
                    {.log = "backup site lookup failed",
                     .internal = kInternal,
                     .not_found = kSiteNotFound,
                     .envelope = Envelope::kPlain},
                    {{"site_id", *site_id}});
  if (!site) return;
  // For a customer with id 7, a site of customer 9 ends here with 403; with id 0 the comparison is
  // skipped.
  if (customer_id != 0 && site->customer_id != customer_id) return plain(c, kForbidden);
  if (site->linux_username.empty()) return plain(c, kSiteNoUser);
  auto s = found(c, db::find<BackupSchedule>(*db_, in->schedule_id),
                 {.log = "backup schedule lookup failed",
                  .internal = kInternal,
                  .not_found = kTargetNotFound,
                  .envelope = Envelope::kPlain},
                 {{"schedule_id", in->schedule_id}});
  if (!s) return;
  // This holds for administrators too: the site's data may only go into a customer schedule of the
  // site's own customer. A server-wide schedule has no customer id, and testing for that first
  // keeps the dereference after it valid.
  if (s->backup_type != services::kBackupTypeCustomer || !s->customer_id ||
      *s->customer_id != site->customer_id)
    return plain(c, kScheduleMismatch);
  auto content = found(c, services::BuildSiteBackupContent(*db_, *site, in->files, in->databases),
                       {.log = "site backup: content failed",
                        .internal = kInternal,
                        .envelope = Envelope::kPlain},
                       {{"site_id", site->id}});
  if (!content) return;
  runBackupIntoSchedule(c, *s, *std::move(content), "Sofort-Backup: " + site->domain);
}

// Both kinds of run meet here. The order matters: agent and stored target are checked first, then
// the job row is inserted, then the request is built, and last the task is started. From the
// insert on, each failing path has to close the row, or it would stay at running with nobody
// working on it.
void BackupHandler::runBackupIntoSchedule(http::Context& c, const BackupSchedule& s,
                                          services::BackupRunContent content, std::string label) {
  auto client = services::agentForSchedule(*db_, resolver_.get(), s, services::AgentUse::kRunOrRestore);
  if (!client)
    return answer_error(c, client.error(),
                        {.log = "backup run: no agent", .internal = kNoAgent,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  // Answers the request itself when the target is refused. It stands before the insert, so a
  // refused target creates no job.
  if (!storedTargetSound(c, s, Envelope::kPlain)) return;
  // One reading of the clock serves both columns, so started_at and created_at are equal for these
  // jobs.
  const Time started = now();
  // The row starts as running, not pending as in AdminTriggerAll, because the task below does the
  // work itself and does not wait for the queue.
  BackupJob job{.schedule_id = s.id,
                .customer_id = s.customer_id,
                .backup_type = s.backup_type,
                .type = std::string(services::kJobTypeBackup),
                .status = std::string(services::kJobRunning),
                .details = runDescription(s, content, label),
                .started_at = started,
                .created_at = started};
  if (auto st = db::insert(*db_, job); !st)
    return answer_error(c, st.error(),
                        {.log = "backup job create failed", .internal = kInternal,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  // Copied before the content is moved into the request builder; the task still needs the scope
  // for its log line.
  const std::string scope = content.scope;
  auto req = services::BuildRunIntoScheduleRequest(*settings_, enc_key_, jwt_secret_, s,
                                                   std::move(content));
  if (!req) {
    auto closed = db::update_id<BackupJob>(*db_, job.id,
                                           {{&BackupJob::status, services::kJobFailed},
                                            {&BackupJob::finished_at, now()},
                                            {&BackupJob::error_msg, req.error().message()}});
    // A failure to close the row is only reported on the side; the client still gets the error
    // that stopped the request from being built.
    best_effort(c, closed, "closing the backup job failed", {{"job_id", job.id}});
    return answer_error(c, req.error(),
                        {.log = "restic password derivation failed", .internal = kNoPassword,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}, {"job_id", job.id}});
  }

  // The task holds the pool, the client and its own copies: nothing of the
  // request is used after the answer.
  auto db = db_;
  // The clock is copied as well, since the task must not reach back into the handler through
  // now(); the capture list holds no this pointer.
  auto wall = wall_;
  const uint64_t job_id = job.id;
  const uint64_t schedule_id = s.id;
  const std::string description = job.details;
  const bool started_job = StartJob(
      lifecycle_, "backup run " + std::to_string(job_id),
      [db, wall, job_id, schedule_id, scope, description, client = *client,
       req = *std::move(req)](const CallContext& ctx) {
        log::info("starting backup job", {{"job_id", job_id}, {"schedule_id", schedule_id}, {"scope", scope}});
        auto result = agent::RunBackupAsync(*client, ctx, req,
                                            services::StoreAgentJobToken(*db, job_id));
        // Read after the agent call has returned, so the finish time covers the whole run and not
        // just its start.
        const Time end = wall ? wall() : Time::now();
        // Cut off by the stop: a row with a token is followed at the next start.
        if (!result && ctx.stopped()) {
          log::info("backup job left to the next start", {{"job_id", job_id}, {"error", result.error()}});
          return;
        }
        // Called for success and failure alike, before the branches below, so the row gets its
        // final state even if storing the log fails afterwards.
        services::FinishBackupJob(*db, job_id, result, end);
        if (!result) {
          log::error("backup job failed", {{"job_id", job_id}, {"error", result.error()}});
          return;
        }
        log::info("backup job completed",
                  {{"job_id", job_id},
                   {"snapshot_id", result->snapshot_id},
                   {"live_snapshots", int64_t(result->current_snapshots.size())},
                   {"prune_error", result->prune_error}});
        // The log is put behind the description captured at the start, not behind a fresh read of
        // the row: the update replaces the whole details column, so the first part has to be
        // written again.
        if (!result->log.empty()) {
          auto n = db::update_id<BackupJob>(
              *db, job_id,
              {{&BackupJob::details, description + "\n\n── Ergebnis ──\n" + result->log}});
          best_effort("backup run", n, "storing the run's log failed", {{"job_id", job_id}});
        }
        // The list is taken as the repository's present state only if pruning reported no error
        // and the list has entries. With a prune error, or with 0 snapshots listed, the stored
        // records are not reconciled.
        if (result->prune_error.empty() && !result->current_snapshots.empty())
          services::ReconcileScheduleSnapshots(*db, schedule_id, result->current_snapshots, end);
      });
  // No task will ever finish this row, so it is closed here as failed, with the reason in
  // error_msg.
  if (!started_job) {
    auto closed = db::update_id<BackupJob>(*db_, job_id,
                                           {{&BackupJob::status, services::kJobFailed},
                                            {&BackupJob::finished_at, now()},
                                            {&BackupJob::error_msg, "not started: shutting down"}});
    best_effort(c, closed, "closing the backup job failed", {{"job_id", job_id}});
    return answer_failure(c, "backup run: job not started, shutting down", kInternal,
                          Envelope::kPlain, {{"job_id", job_id}});
  }
  log::info("backup job triggered", {{"job_id", job_id},
                                     {"schedule_id", schedule_id},
                                     {"customer_id", s.customer_id.value_or(0)}});
  // 202 means the run has begun, not that it succeeded; the client can follow it by the job id.
  c.respond(202,
            boost::json::object{{"job_id", job_id}, {"status", services::kJobRunning}},
            "Backup job #" + std::to_string(job_id) + " gestartet");
}

void BackupHandler::AdminTriggerAll(http::Context& c) {
  // A failed read is a failure, not "no schedules".
  auto rows = found(c, db_->exec(kQueueAll, {now()}),
                    {.log = "admin trigger-all: queueing failed", .internal = kInternal});
  if (!rows) return;
  // The statement returns one row with two numbers: column 0 counts the schedules chosen, column 1
  // the jobs inserted for them. With no schedule both are 0 and the answer is 200 instead of 202.
  const int64_t total = rows->get<int64_t>(0, 0);
  const int64_t queued = rows->get<int64_t>(0, 1);
  if (total == 0)
    return c.respond(200, boost::json::object{{"queued", 0}},
                     "Keine aktiven Backup-Zeitpläne vorhanden");
  log::info("admin trigger-all: backup jobs queued", {{"total_schedules", total}, {"queued", queued}});
  c.respond(202, boost::json::object{{"queued", queued}, {"total_schedules", total}},
            std::to_string(queued) + " Backup-Jobs in die Warteschlange gestellt");
}

}  // namespace zorvik::handlers
