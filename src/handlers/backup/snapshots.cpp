// The snapshots of a schedule's repository: the listing (from the job rows,
// or live from the repository), the reconcile of the job rows with what the
// repository holds, the forget of one snapshot and the browse inside one.
// Every failure answer carries error and message only.

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/backup_endpoints.h"
#include "agent/client.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/backup/backup_requests.h"
#include "services/backup/backup_scheduler.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

// An empty size drops the key from the JSON. Both listings depend on this: the live one sets no
// size at all, and the one from the job rows leaves it empty when size_bytes is 0 or less.
constexpr json::Field kSnapshotsResultFields[] = {{"size", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const snapshotsResult*) {
  return kSnapshotsResultFields;
}

namespace {

using models::BackupJob;
using models::BackupSchedule;

// Bounds three agent calls: the live listing, the listing inside the reconcile and the forget.
constexpr auto kSnapshotsDeadline = std::chrono::seconds(180);
constexpr auto kBrowseDeadline = std::chrono::seconds(120);
constexpr size_t kMaxBrowsePath = 4096;

constexpr Answer kNoAgent{503, "agent not available", "Service Unavailable"};
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
constexpr Answer kCustomerNotFound{404, "customer not found", "Not Found"};
constexpr Answer kNoPassword{500, "backup encryption key unavailable",
                             "Backup-Passwort konnte nicht ermittelt werden"};
constexpr Answer kMissingSnapshotID{400, "missing snapshot id", "Snapshot-ID fehlt"};
constexpr Answer kSnapshotIDRequired{400, "snapshot_id required", "Bad Request"};
constexpr Answer kInvalidSnapshotID{400, "invalid snapshot id", "Bad Request"};
constexpr Answer kInvalidPath{400, "invalid path", "Bad Request"};

// COALESCE makes a NULL snapshot_id fail the same test as an empty one. A row in prune_failed
// still counts as live here, so its snapshot stays in the listing until pruned_at is set.
constexpr db::Sql kLiveRows =
    "status IN ('success', 'prune_failed') AND COALESCE(snapshot_id, '') <> '' AND pruned_at IS "
    "NULL";
// Any type and status: restore rows count too.
constexpr db::Sql kUnprunedWithSnapshot =
    "SELECT count(*) FROM backup_jobs WHERE schedule_id = $1 AND pruned_at IS NULL "
    "AND COALESCE(snapshot_id, '') <> ''";

// The 4xx of these routes; their 5xx go through answer_error() in the same envelope.
void plain(http::Context& c, const Answer& a) { answer(c, a, Envelope::kPlain); }

// The listing's answer: the envelope and the source beside it.
struct snapshotsAnswer {
  std::vector<snapshotsResult> data;
  // Stays unset in both answers doSnapshots builds, since its failures leave through
  // answer_error() instead.
  std::optional<std::string> error;
  std::string message;
  // "db" when the entries come from the job rows, "restic" when the agent read them from the
  // repository.
  std::string source;
};
BOOST_DESCRIBE_STRUCT(snapshotsAnswer, (), (data, error, message, source))

struct reconcileResult {
  // Size of the list the agent returned. It can differ from visible_rows, which counts job rows of
  // every type, so two rows naming the same snapshot count twice there.
  int64_t live_snapshots = 0;
  int64_t pruned_rows = 0;
  int64_t visible_rows = 0;
};
BOOST_DESCRIBE_STRUCT(reconcileResult, (), (live_snapshots, pruned_rows, visible_rows))

struct forgetResult {
  std::vector<agent::BackupSnapshot> snapshots;
};
BOOST_DESCRIBE_STRUCT(forgetResult, (), (snapshots))

bool isHex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// A failed count is the error: the answer's figures are not 0.
Result<int64_t> countUnpruned(db::Executor& db, uint64_t schedule_id) {
  // Run once before and once after a reconcile; the difference between the two results is what
  // doReconcile reports as pruned.
  auto rows = db.exec(kUnprunedWithSnapshot, {schedule_id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return int64_t{0};
  return rows->get<int64_t>(0, 0);
}

// Cuts the fraction by going through whole unix seconds, so a job finished at 12:00:05.734 is
// listed with 12:00:05. A job without a finish time gives an empty string.
std::string wholeSeconds(const std::optional<Time>& t) {
  if (!t) return {};
  return Time::from_unix_micros(t->unix_seconds() * 1000000).rfc3339();
}

}  // namespace

// On false the 400 has already been written, so the caller has to return without answering again.
// The reason from the check goes unchanged into both the log and the answer.
bool BackupHandler::storedTargetSound(http::Context& c, const BackupSchedule& s, Envelope e) {
  auto st = services::CheckStoredTarget(s);
  if (st) return true;
  const std::string why = st.error().message();
  log::warn("backup: stored target refused", {{"schedule_id", s.id}, {"error", why}});
  answer(c, Answer{400, why, "Bad Request"}, e);
  return false;
}

// Collects what an agent call on the repository needs: agent, owner name, access. Each step that
// fails writes its own answer and returns nullopt, so callers just return. The order decides which
// error wins: a schedule with neither an agent nor a sound target answers "agent not available".
std::optional<BackupHandler::SnapshotRepository> BackupHandler::repositoryOf(
    http::Context& c, const BackupSchedule& s, Envelope e) {
  auto agent = services::agentForSchedule(*db_, resolver_.get(), s, services::AgentUse::kRead);
  if (!agent) {
    answer_error(c, agent.error(),
                 {.log = "backup repository: no agent", .internal = kNoAgent, .envelope = e},
                 {{"schedule_id", s.id}});
    return std::nullopt;
  }
  // Owner used for a schedule that belongs to no customer; otherwise the customer's resolved
  // username replaces it.
  std::string owner = "server";
  if (s.customer_id) {
    auto name = services::resolveCustomerUsername(*db_, *s.customer_id);
    if (!name) {
      // A customer that does not exist is a plain 404. Any other lookup failure goes through
      // answer_error() with a 500 as its internal answer, so a database fault is not reported as a
      // missing customer.
      if (name.error().kind() == ErrorKind::kNotFound) {
        answer(c, kCustomerNotFound, e);
      } else {
        answer_error(c, name.error(),
                     {.log = "backup repository: agent user lookup failed",
                      .internal = kInternal,
                      .envelope = e},
                     {{"schedule_id", s.id}});
      }
      return std::nullopt;
    }
    owner = *std::move(name);
  }
  // Checked before the access is built, so a refused target ends the request before any password
  // is derived for it.
  if (!storedTargetSound(c, s, e)) return std::nullopt;
  auto access = services::RepositoryAccessFor(*settings_, enc_key_, jwt_secret_, s);
  if (!access) {
    answer_error(c, access.error(),
                 {.log = "restic password derivation failed", .internal = kNoPassword, .envelope = e},
                 {{"schedule_id", s.id}});
    return std::nullopt;
  }
  return SnapshotRepository{*std::move(agent), std::move(owner), *std::move(access)};
}

// Uses steps of 1024 and one decimal. 1536 gives "1.5 KB"; 5242880 starts with n = 5120, passes
// the loop once to divisor 1048576 and gives "5.0 MB". Values below 1024, negative ones included,
// are printed as plain bytes.
std::string formatBytes(int64_t size) {
  char buf[64];
  if (size < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(size));
    return buf;
  }
  static constexpr char kUnits[] = "KMGTPE";
  int64_t divisor = 1024;
  int unit = 0;
  // The largest int64_t passes this loop five times, ending at unit 5 ('E') and divisor 2^60, so
  // neither the unit table nor the divisor overflows.
  for (int64_t n = size / 1024; n >= 1024; n /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %cB", double(size) / double(divisor), kUnits[unit]);
  return buf;
}

// Accepts 1 to 64 hex digits in either case; 64 is the length of a full restic id, and shorter
// prefixes pass too. With hex digits only, an id cannot start with a dash and be taken for an
// option.
bool validSnapshotID(std::string_view id, bool latest_allowed) {
  // Has to come before the hex test, which "latest" would fail on its first letter.
  if (latest_allowed && id == "latest") return true;
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!isHex(ch)) return false;
  return true;
}

// Refuses control characters and any segment that is exactly "..". A name that merely contains two
// dots, such as "/a..b", passes, and so does an empty or relative path.
bool validBrowsePath(std::string_view path) {
  if (path.size() > kMaxBrowsePath) return false;
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative and thus not caught by the
  // test below 0x20.
  for (unsigned char ch : path)
    if (ch < 0x20 || ch == 0x7f) return false;
  size_t start = 0;
  // In "/a/.." the segments are "", "a" and "..", and the last one is refused. When no slash is
  // left, end becomes path.size() and start moves one past it, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// --- routes ------------------------------------------------------------------------

void BackupHandler::AdminSnapshots(http::Context& c) {
  // Each Admin and Customer pair shares one worker and differs only in how the schedule is
  // resolved, so a rule placed in the worker holds for both. When the resolver returns nothing, no
  // further answer is written here.
  if (auto s = resolveSchedule(c)) doSnapshots(c, *s);
}
void BackupHandler::CustomerSnapshots(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doSnapshots(c, *s);
}
void BackupHandler::AdminReconcileSnapshots(http::Context& c) {
  if (auto s = resolveSchedule(c)) doReconcile(c, *s);
}
void BackupHandler::CustomerReconcileSnapshots(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doReconcile(c, *s);
}
void BackupHandler::AdminForgetSnapshot(http::Context& c) {
  if (auto s = resolveSchedule(c)) doForgetSnapshot(c, *s);
}
void BackupHandler::CustomerForgetSnapshot(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doForgetSnapshot(c, *s);
}
void BackupHandler::AdminBrowse(http::Context& c) {
  if (auto s = resolveSchedule(c)) doBrowse(c, *s);
}
void BackupHandler::CustomerBrowse(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doBrowse(c, *s);
}

// --- workers -----------------------------------------------------------------------

void BackupHandler::doSnapshots(http::Context& c, const BackupSchedule& s) {
  snapshotsAnswer out{.message = "OK"};
  // Only the exact value "1" asks the repository. Anything else is served from the job rows, which
  // needs no agent and so still works while none is available.
  if (c.query("refresh") != "1") {
    db::Query<BackupJob> q;
    q.where_eq(&BackupJob::schedule_id, s.id)
        .where_eq(&BackupJob::type, services::kJobTypeBackup)
        .where(kLiveRows)
        .order_by(&BackupJob::finished_at, true);
    auto rows = db::list(*db_, q);
    if (!rows)
      return answer_error(c, rows.error(),
                          {.log = "failed to list backup snapshots", .envelope = Envelope::kPlain},
                          {{"schedule_id", s.id}});
    for (const auto& j : *rows)
      out.data.push_back({.id = j.snapshot_id,
                          .time = wholeSeconds(j.finished_at),
                          .tags = {s.scope},
                          .size = j.size_bytes > 0 ? formatBytes(j.size_bytes) : std::string()});
    out.source = "db";
    return c.json(200, out);
  }

  auto repo = repositoryOf(c, s, Envelope::kPlain);
  if (!repo) return;
  // Runs to its own end: a listing is not worth cancelling half-way.
  auto list = agent::BackupSnapshots(*repo->agent, CallContext::with_timeout(kSnapshotsDeadline),
                                     repo->owner, repo->access);
  if (!list)
    return answer_error(c, list.error(),
                        {.log = "list snapshots failed",
                         .internal = {500, shown(list.error()), "Failed to list snapshots"},
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  // The entries are moved out one by one, so the agent's list must not be read after this loop.
  out.data.reserve(list->size());
  for (auto& snap : *list)
    out.data.push_back({.id = std::move(snap.id),
                        .time = std::move(snap.time),
                        .hostname = std::move(snap.hostname),
                        .tags = std::move(snap.tags),
                        .paths = std::move(snap.paths)});
  out.source = "restic";
  c.json(200, out);
}

// Counts, reconciles, then counts again. The listing has to succeed first: a failed one returns
// before any row is touched, so an unreachable repository is not mistaken for an empty one.
void BackupHandler::doReconcile(http::Context& c, const BackupSchedule& s) {
  auto repo = repositoryOf(c, s, Envelope::kPlain);
  if (!repo) return;
  auto live = agent::BackupSnapshots(*repo->agent, c.call_context().limited(kSnapshotsDeadline),
                                     repo->owner, repo->access);
  if (!live)
    return answer_error(c, live.error(),
                        {.log = "reconcile: list snapshots failed",
                         .internal = {502, shown(live.error()),
                                      "Snapshot-Liste konnte nicht geladen werden"},
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  const OnError count_failed{.log = "backup: counting snapshot rows failed",
                             .internal = kInternal,
                             .envelope = Envelope::kPlain};
  // Must be taken before the reconcile, or the rows it prunes would be missing from the
  // difference.
  auto before = found(c, countUnpruned(*db_, s.id), count_failed, {{"schedule_id", s.id}});
  if (!before) return;
  services::ReconcileScheduleSnapshots(*db_, s.id, *live, now());
  auto after = found(c, countUnpruned(*db_, s.id), count_failed, {{"schedule_id", s.id}});
  if (!after) return;
  // With 12 rows before and 9 after, pruned_rows is 3 and visible_rows is 9.
  reconcileResult r{.live_snapshots = int64_t(live->size()),
                    .pruned_rows = *before - *after,
                    .visible_rows = *after};
  c.respond(200, r,
            std::to_string(r.live_snapshots) + " Snapshots im Storage, " +
                std::to_string(r.pruned_rows) + " DB-Einträge bereinigt");
}

void BackupHandler::doForgetSnapshot(http::Context& c, const BackupSchedule& s) {
  const std::string snapshot_id(text::trim_space(c.param("snapshot_id")));
  // The id was trimmed first, so one made of blanks counts as missing rather than invalid.
  if (snapshot_id.empty()) return plain(c, kMissingSnapshotID);
  // The id becomes an argument of restic on the agent.
  if (!validSnapshotID(snapshot_id, false)) return plain(c, kInvalidSnapshotID);
  auto agent = services::agentForSchedule(*db_, resolver_.get(), s, services::AgentUse::kRead);
  if (!agent)
    return answer_error(c, agent.error(),
                        {.log = "forget snapshot: no agent", .internal = kNoAgent,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  if (!storedTargetSound(c, s, Envelope::kPlain)) return;
  auto built = services::BuildSnapshotsRequest(*db_, *settings_, enc_key_, jwt_secret_, s);
  if (!built)
    return answer_error(c, built.error(),
                        {.log = "forget: build snapshots request failed",
                         .internal = {500, shown(built.error()), "Backup-Repository nicht verfügbar"},
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  // On success the agent returns the snapshots that remain. That list drives the reconcile and is
  // also the answer's data, so no second listing is needed.
  auto left = agent::BackupForgetSnapshot(**agent, c.call_context().limited(kSnapshotsDeadline),
                                          built->owner, snapshot_id, built->request);
  if (!left)
    return answer_error(c, left.error(),
                        {.log = "agent forget snapshot failed",
                         .internal = {502, shown(left.error()),
                                      "Snapshot konnte nicht gelöscht werden"},
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}, {"snapshot_id", snapshot_id}});
  // Has to run before the list is moved into the answer below.
  services::ReconcileScheduleSnapshots(*db_, s.id, *left, now());
  // Reached only after the agent reported success, so a failed forget leaves no "delete" entry.
  LogAction(*db_, c, "delete", "backup_snapshot", s.id, snapshot_id, "");
  c.respond(200, forgetResult{*std::move(left)}, "Snapshot gelöscht");
}

void BackupHandler::doBrowse(http::Context& c, const BackupSchedule& s) {
  // No agent, no browse: that answer comes before the parameters'.
  if (auto agent = services::agentForSchedule(*db_, resolver_.get(), s, services::AgentUse::kRead);
      !agent)
    return answer_error(c, agent.error(),
                        {.log = "browse snapshot: no agent", .internal = kNoAgent,
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  // Not trimmed, unlike in the forget: an id with blanks around it fails the hex test and is
  // answered as invalid.
  const std::string snapshot_id(c.param("snapshot_id"));
  if (snapshot_id.empty()) return plain(c, kSnapshotIDRequired);
  if (!validSnapshotID(snapshot_id, true)) return plain(c, kInvalidSnapshotID);
  std::string path(c.query("path"));
  // A missing path means the root of the snapshot. It is set before the check, which would let an
  // empty path through.
  if (path.empty()) path = "/";
  if (!validBrowsePath(path)) return plain(c, kInvalidPath);
  // Resolves the agent a second time; the one found above served only to settle the order of the
  // answers.
  auto repo = repositoryOf(c, s, Envelope::kPlain);
  if (!repo) return;
  auto entries =
      agent::BackupBrowse(*repo->agent, CallContext::with_timeout(kBrowseDeadline), repo->owner,
                          services::BrowseRequestFor(repo->access, snapshot_id, path));
  if (!entries)
    return answer_error(c, entries.error(),
                        {.log = "browse snapshot failed",
                         .internal = {500, shown(entries.error()), "Failed to browse snapshot"},
                         .envelope = Envelope::kPlain},
                        {{"schedule_id", s.id}});
  // An empty directory gives an empty list and still a success answer.
  std::vector<browseResult> out;
  out.reserve(entries->size());
  for (auto& e : *entries)
    out.push_back({.name = std::move(e.name),
                   .path = std::move(e.path),
                   .type = std::move(e.type),
                   .size = e.size,
                   .mtime = std::move(e.mtime)});
  c.ok(out);
}

}  // namespace zorvik::handlers
