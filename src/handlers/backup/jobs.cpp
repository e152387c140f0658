// Backup job rows: the recent jobs, the jobs in progress and one job, for
// administrators (every row) and customers (their customer's rows), and
// their removal by status and age or by id. No agent is called and no
// snapshot is touched: a deleted row leaves its snapshot where it is.

#include <algorithm>
#include <span>
#include <utility>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/id_param.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/backup/backup_requests.h"

namespace zorvik::handlers {

constexpr json::Field kDeleteJobsFields[] = {{"ids", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const deleteJobsReq*) {
  return kDeleteJobsFields;
}

namespace {

using models::BackupJob;

constexpr int64_t kAdminListLimit = 200;
constexpr int64_t kCustomerListLimit = 100;
constexpr int64_t kActiveListLimit = 50;
constexpr int64_t kDefaultCleanupDays = 30;
// Far beyond any row; keeps the cut-off inside the time type.
constexpr int64_t kMaxCleanupDays = 1000000;

constexpr Answer kInvalidID{400, "invalid id", "Bad Request"};
constexpr Answer kJobNotFound{404, "job not found", "Not Found"};
constexpr Answer kForbidden{403, "forbidden", "Forbidden"};
constexpr Answer kJobLookupFailed{500, "internal server error", "Internal Server Error"};
constexpr std::string_view kInvalidRequest = "invalid request";

constexpr db::Sql kActive = "status IN ('running', 'pending')";
constexpr db::Sql kCleanup =
    "(status = 'failed' OR (status = 'success' AND created_at < $1))";
constexpr db::Sql kExistingIDs = "SELECT id FROM backup_jobs WHERE id = ANY($1) ORDER BY id";

// Newest first; the lists are cut, not paged.
db::Query<BackupJob> newest(int64_t limit) {
  db::Query<BackupJob> q;
  q.order_by(&BackupJob::created_at, true).limit(limit);
  return q;
}

void answerList(http::Context& c, db::Executor& db, const db::Query<BackupJob>& q) {
  auto rows = db::list(db, q);
  if (!rows) return answer_error(c, rows.error(), {.log = "failed to list backup jobs"});
  c.ok(toJobItems(*rows));
}

// "days": absent 30; anything but a positive whole number 1.
int64_t cleanupDays(const http::Context& c) {
  if (!c.has_query("days")) return kDefaultCleanupDays;
  const auto d = text::parse_int(c.query("days"));
  if (!d || *d <= 0) return 1;
  return std::min(*d, kMaxCleanupDays);
}

// The ids of the body; nullopt after the 400.
std::optional<std::vector<int64_t>> boundIDs(http::Context& c) {
  auto in = bodyAs<deleteJobsReq>(c, {.message = kInvalidRequest});
  if (!in) return std::nullopt;
  if (in->ids.empty()) {
    answer(c, Answer{400, "Key: 'ids' Error:Field validation for 'ids' failed on the 'min' tag",
                     kInvalidRequest});
    return std::nullopt;
  }
  std::vector<int64_t> ids;
  ids.reserve(in->ids.size());
  // Beyond bigint no row can match; they are left out rather than wrapped.
  for (uint64_t id : in->ids)
    if (id <= uint64_t(INT64_MAX)) ids.push_back(int64_t(id));
  return ids;
}

// "[3 7 9]"
std::string bracketed(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

backupJobItem toJobItem(const BackupJob& j) {
  return {.id = j.id,
          .schedule_id = j.schedule_id,
          .customer_id = j.customer_id,
          .backup_type = j.backup_type.empty() ? std::string(services::kBackupTypeCustomer)
                                               : j.backup_type,
          .type = j.type,
          .restore_type = j.restore_type,
          .status = j.status,
          .snapshot_id = j.snapshot_id,
          .size_bytes = j.size_bytes,
          .details = j.details,
          .started_at = j.started_at,
          .finished_at = j.finished_at,
          .error_msg = j.error_msg,
          .created_at = j.created_at};
}

std::vector<backupJobItem> toJobItems(const std::vector<BackupJob>& list) {
  std::vector<backupJobItem> out;
  out.reserve(list.size());
  for (const auto& j : list) out.push_back(toJobItem(j));
  return out;
}

// --- lists --------------------------------------------------------------------------

void BackupHandler::AdminListJobs(http::Context& c) {
  auto q = newest(kAdminListLimit);
  // A filter matches the id written the way the database writes it; any
  // other text ("7x", "007", "-1") matches no row, as it did when the ids
  // were compared as text. Compared as numbers, the filter's index serves.
  bool none = false;
  auto filter = [&](std::string_view key, db::Member<BackupJob> column) {
    const auto v = c.query(key);
    if (v.empty()) return;
    const auto id = unsignedID(v);
    if (!id || std::to_string(*id) != v || *id > uint64_t(INT64_MAX))
      none = true;
    else
      q.where_eq(column, *id);
  };
  filter("schedule_id", &BackupJob::schedule_id);
  filter("customer_id", &BackupJob::customer_id);
  if (none) return c.ok(std::vector<backupJobItem>{});
  answerList(c, *db_, q);
}

void BackupHandler::CustomerListJobs(http::Context& c) {
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return;
  auto q = newest(kCustomerListLimit);
  q.where_eq(&BackupJob::customer_id, *customer_id)
      .where_eq(&BackupJob::backup_type, services::kBackupTypeCustomer);
  answerList(c, *db_, q);
}

void BackupHandler::AdminGetActiveJobs(http::Context& c) {
  answerList(c, *db_, newest(kActiveListLimit).where(kActive));
}

void BackupHandler::CustomerGetActiveJobs(http::Context& c) {
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return;
  answerList(c, *db_, newest(kActiveListLimit).where_eq(&BackupJob::customer_id, *customer_id).where(kActive));
}

// --- one job ----------------------------------------------------------------------

void BackupHandler::GetRestoreJob(http::Context& c) {
  const auto id = unsignedID(c.param("id"));
  if (!id) return answer(c, kInvalidID);
  // The customer is known before the row is read.
  std::optional<uint64_t> caller;
  if (c.path().find("/admin/") == std::string_view::npos) {
    caller = resolveBackupCustomerID(c);
    if (!caller) return;
  }
  auto job = found(c, db::find<BackupJob>(*db_, *id),
                   {.log = "backup job lookup failed",
                    .internal = kJobLookupFailed,
                    .not_found = kJobNotFound},
                   {{"id", *id}});
  if (!job) return;
  if (caller && job->customer_id != *caller) return answer(c, kForbidden);
  c.ok(toJobItem(*job));
}

// --- clean-up and delete ------------------------------------------------------------

void BackupHandler::cleanupJobs(http::Context& c, std::optional<uint64_t> customer_id) {
  const int64_t days = cleanupDays(c);
  const Time cutoff = Time::now() + std::chrono::duration_cast<Time::Micros>(-std::chrono::days(days));
  db::Query<BackupJob> q;
  q.where(kCleanup, {cutoff});
  if (customer_id) q.where_eq(&BackupJob::customer_id, *customer_id);
  auto n = db::remove(*db_, q);
  if (!n) return answer_error(c, n.error(), {.log = "failed to clean up backup jobs"});
  c.ok(std::map<std::string, int64_t>{{"deleted", *n}});
}

void BackupHandler::AdminCleanupJobs(http::Context& c) { cleanupJobs(c, std::nullopt); }

void BackupHandler::CustomerCleanupJobs(http::Context& c) {
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return;
  cleanupJobs(c, *customer_id);
}

void BackupHandler::AdminDeleteJobs(http::Context& c) {
  auto ids = boundIDs(c);
  if (!ids) return;
  // The audit row names what went: unread, it would name nothing.
  auto rows = found(c, db_->exec(kExistingIDs, {*ids}), {.log = "failed to read backup job ids"});
  if (!rows) return;
  std::vector<uint64_t> existing;
  for (int i = 0; i < rows->size(); ++i) existing.push_back(rows->get<uint64_t>(i, 0));
  auto n = db::remove(*db_, db::Query<BackupJob>().where_in(&BackupJob::id, *ids));
  if (!n) return answer_error(c, n.error(), {.log = "failed to delete backup jobs"});
  LogAction(*db_, c, "delete", "backup_jobs", 0, "", "deleted_ids=" + bracketed(existing));
  c.ok(std::map<std::string, int64_t>{{"deleted", *n}});
}

void BackupHandler::CustomerDeleteJobs(http::Context& c) {
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return;
  auto ids = boundIDs(c);
  if (!ids) return;
  // Another customer's ids are skipped without notice.
  auto n = db::remove(*db_, db::Query<BackupJob>()
                                .where_in(&BackupJob::id, *ids)
                                .where_eq(&BackupJob::customer_id, *customer_id));
  if (!n) return answer_error(c, n.error(), {.log = "failed to delete backup jobs"});
  c.ok(std::map<std::string, int64_t>{{"deleted", *n}});
}

}  // namespace zorvik::handlers
