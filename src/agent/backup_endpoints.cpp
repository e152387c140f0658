/*
 * Runs and follows backups on an agent and works with their snapshots over its HTTP API.
 * RunBackupAsync starts a job, hands its token to the caller and polls until the job ends, or
 * falls back to the synchronous run when the agent has no start route. The token is all that links
 * a job to its polls, so AwaitBackupJob can also be called alone with a stored one. The snapshot
 * calls and the connection test are single requests that need no job.
 */
#include "agent/backup_endpoints.h"

#include <algorithm>

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// One record serves all kinds of target, so a test of a local directory sends just target and
// local_path.
std::span<const Field> zorvik_json_fields(const TestBackupConnectionRequest*) {
  static constexpr Field f[] = {
      {"s3_endpoint", {}, kOmitEmpty},   {"s3_bucket", {}, kOmitEmpty},
      {"s3_access_key", {}, kOmitEmpty}, {"s3_secret_key", {}, kOmitEmpty},
      {"s3_path", {}, kOmitEmpty},       {"ftp_host", {}, kOmitEmpty},
      {"ftp_port", {}, kOmitEmpty},      {"ftp_user", {}, kOmitEmpty},
      {"ftp_password", {}, kOmitEmpty},  {"ftp_path", {}, kOmitEmpty},
      {"ftp_tls", {}, kOmitEmpty},       {"ftp_no_check_cert", {}, kOmitEmpty},
      {"local_path", {}, kOmitEmpty},
  };
  return f;
}

namespace {

// Used both to build the error and to recognise it, so the two cannot drift apart.
constexpr std::string_view kAsyncUnsupportedText = "agent does not support async backup";

// Forget takes the repository keys and the snapshot in one flat object.
struct BackupForgetBody : BackupSnapshotsRequest {
  std::string snapshot_id;
};
// Naming the base makes the inherited repository keys part of the described members, next to
// snapshot_id.
BOOST_DESCRIBE_STRUCT(BackupForgetBody, (BackupSnapshotsRequest), (snapshot_id))

// At most this many polls may fail in a row; the next failure ends the wait.
constexpr int kMaxPollFailures = 40;

// The agent answered 404. The status, not the text: a body that quotes
// "returned HTTP 404" under another status is not a 404.
bool notFound(const Error& e) { return e.http_status() == 404; }

}  // namespace

Error ErrAsyncBackupUnsupported() {
  // A new object on each call, so the check below has to compare contents, not identity.
  return Error(std::string(kAsyncUnsupportedText), ErrorKind::kInvalid);
}

bool isAsyncBackupUnsupported(const Error& e) {
  // Status 0 marks an error that did not come from an HTTP answer; the same text sent by an agent
  // under status 500 does not match.
  return e.is(ErrorKind::kInvalid) && e.http_status() == 0 && e.message() == kAsyncUnsupportedText;
}

// --- the run -------------------------------------------------------------------

Result<RunBackupResponse> RunBackup(const Client& c, const CallContext& ctx,
                                    const RunBackupRequest& req) {
  return fetch<RunBackupResponse>(c, ctx, {"POST", "/api/v1/backup/run", kLong}, {}, jsonBody(req));
}

Result<std::string> StartBackup(const Client& c, const CallContext& ctx,
                                const RunBackupRequest& req) {
  // The standard client is enough, since the answer is the token and not the finished backup.
  auto token = fetch<std::string>(
      c, ctx, {"POST", "/api/v1/backup/start", kStandard, inData("token")}, {}, jsonBody(req));
  if (!token) {
    // Only 404 is translated. Other errors go back as they are, so they do not set off the
    // synchronous fallback.
    if (notFound(token.error())) return fail(ErrAsyncBackupUnsupported());
    return token;
  }
  // Stops an empty token before a caller could store it or poll with it.
  if (token->empty()) return fail("agent: backup/start returned no token");
  return token;
}

Result<BackupJobStatus> PollBackupJob(const Client& c, const CallContext& ctx,
                                      std::string_view token) {
  // A job that failed is still a successful Result here, with status "failed"; the error side
  // means the poll itself went wrong.
  return fetch<BackupJobStatus>(c, ctx, {"GET", "/api/v1/backup/status/{token}"}, {token});
}

Result<RunBackupResponse> RunBackupAsync(const Client& c, const CallContext& ctx,
                                         const RunBackupRequest& req,
                                         const BackupTokenCallback& on_token,
                                         BackupPollOptions options) {
  auto token = StartBackup(c, ctx, req);
  if (!token) {
    // After any other error, such as a lost answer, the job may already be running, and a second
    // run would duplicate it.
    if (isAsyncBackupUnsupported(token.error())) return RunBackup(c, ctx, req);
    return std::unexpected(std::move(token.error()));
  }
  // Called before the first poll, so the token is known even if the panel stops during the wait.
  // The test is needed because calling an empty std::function throws.
  if (on_token) on_token(*token);
  return AwaitBackupJob(c, ctx, *token, options);
}

Result<RunBackupResponse> AwaitBackupJob(const Client& c, const CallContext& ctx,
                                         std::string_view token, BackupPollOptions options) {
  using Clock = std::chrono::steady_clock;
  // At least 1 ms: a zero period would divide by zero below and ticks would not advance.
  const auto period = std::max<Clock::duration>(options.interval, std::chrono::milliseconds(1));
  const Clock::time_point start = Clock::now();
  // Ticks fall due at start + k * period; while a poll runs at most one of
  // them waits, the others are dropped.
  Clock::time_point next_tick = start + period;
  int failures = 0;
  while (true) {
    // The first poll is made without waiting, so a job that has already ended returns at once.
    auto st = PollBackupJob(c, ctx, token);
    if (!st) {
      // A 404 means the agent does not know the token, so polling on is pointless; it ends the
      // wait without counting as a failure.
      if (notFound(st.error()))
        return fail("agent: backup job no longer exists (agent restarted mid-backup?)");
      // The 40th failure in a row gives 40 > 40 and polling goes on; the 41st ends it. At 15 s
      // apart with quick polls that is about ten minutes.
      if (++failures > kMaxPollFailures) {
        return fail(st.error().wrap("agent: backup status unreachable after " +
                                    std::to_string(failures) + " attempts"));
      }
    } else if (st->status == "failed") {
      return fail("agent: backup failed: " + st->error_msg);
    } else if (st->status == "success") {
      if (!st->result) return fail("agent: backup reported success without a result");
      return std::move(*st->result);
    } else {
      // Any decoded status that is not final resets the count, so only an unbroken row of failures
      // gives up.
      failures = 0;
    }

    // Checked after the poll's outcome, so a result that arrived as ctx ended is still returned.
    if (ctx.done()) return fail(std::string(ctx.reason()));
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      // The tick that fell due during the poll is taken at once; the next
      // one is the first still ahead.
      const auto behind = (now - start) / period;
      // With a 15 s period and a poll that ends at 37 s, behind is 2 and the next tick 45 s; the
      // ticks at 15 s and 30 s become one immediate poll.
      next_tick = start + (behind + 1) * period;
      continue;
    }
    if (!ctx.wait_for(next_tick - now)) {
      // A false wait alone does not end the loop; only a finished ctx does.
      if (ctx.done()) return fail(std::string(ctx.reason()));
    }
    // Counted from the old tick, not from now, so small delays do not add up.
    next_tick += period;
  }
}

// --- snapshots -----------------------------------------------------------------

Result<std::vector<BackupSnapshot>> BackupSnapshots(const Client& c, const CallContext& ctx,
                                                    std::string_view owner,
                                                    const BackupSnapshotsRequest& req) {
  return fetch<std::vector<BackupSnapshot>>(
      c, ctx, {"POST", "/api/v1/backup/{owner}/snapshots", kLong}, {owner}, jsonBody(req));
}

Result<std::vector<BackupSnapshot>> BackupForgetSnapshot(const Client& c, const CallContext& ctx,
                                                         std::string_view owner,
                                                         std::string_view snapshot_id,
                                                         const BackupSnapshotsRequest& req) {
  // The repository keys are copied into the base part, leaving the caller's request untouched.
  BackupForgetBody body{req, std::string(snapshot_id)};
  return fetch<std::vector<BackupSnapshot>>(
      c, ctx, {"POST", "/api/v1/backup/{owner}/forget", kLong}, {owner}, jsonBody(body));
}

Result<std::vector<BackupBrowseEntry>> BackupBrowse(const Client& c, const CallContext& ctx,
                                                    std::string_view owner,
                                                    const BackupBrowseRequest& req) {
  return fetch<std::vector<BackupBrowseEntry>>(
      c, ctx, {"POST", "/api/v1/backup/{owner}/browse", kLong}, {owner}, jsonBody(req));
}

Result<BackupRestoreResponse> BackupRestore(const Client& c, const CallContext& ctx,
                                            std::string_view owner,
                                            const BackupRestoreRequest& req) {
  // A restore has no token, so a caller whose ctx ends early cannot ask for the outcome later.
  return fetch<BackupRestoreResponse>(c, ctx, {"POST", "/api/v1/backup/{owner}/restore", kLong},
                                      {owner}, jsonBody(req));
}

Status TestBackupConnection(const Client& c, const CallContext& ctx,
                            const TestBackupConnectionRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/backup/test"}, {}, jsonBody(req));
}

}  // namespace zorvik::agent
