// Bringing servers back: the restore of a whole node on its own agent, the
// agent's recovery state of a node schedule, and the panel host's recovery
// overview with the pending second phase (the customers' own restores).
// The panel records nothing of a restore: the agent owns it.

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/client.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/backup/backup_requests.h"

namespace zorvik::handlers {

namespace {

using models::BackupSchedule;

constexpr std::string_view kRestoreNodePath = "/api/v1/recovery/restore-node";
// Two handlers read this path: AdminRecoveryState on the agent of a schedule's node,
// AdminRecoveryStatus on the agent with the "web" role. The first hands the reply on whole, the
// second picks fields out of it, so a change in the reply's shape breaks the second one.
constexpr std::string_view kRecoveryStatePath = "/api/v1/recovery/state";
// How long after the panel's own restore the customers' restores are due.
constexpr auto kPhaseBWindow = std::chrono::hours(4);

constexpr Answer kNotNodeRestore{400, "not a node backup",
                                 "Nur Node-Backup-Schedules können wiederhergestellt werden"};
constexpr Answer kNoTargetServer{400, "no target server", "Schedule hat keinen Ziel-Server"};
constexpr Answer kNodeAgentDown{503, "agent unavailable", "Ziel-Server-Agent nicht erreichbar"};
constexpr Answer kInvalidSnapshotID{400, "invalid snapshot id", "Bad Request"};
constexpr Answer kNotNodeState{400, "not a node backup", "Bad Request"};
constexpr Answer kStateAgentDown{503, "agent unavailable", "Service Unavailable"};

// What the node's agent gets; ftp_port goes as text.
struct nodeRestoreRequest {
  std::string target;
  std::string s3_endpoint, s3_bucket, s3_path, s3_access_key, s3_secret_key;
  std::string ftp_host;
  std::string ftp_port;
  std::string ftp_user, ftp_password, ftp_path;
  std::string restic_password;
  std::string snapshot_id;
  // Zero is the "no node" value of nodeOf(); AdminRestoreNode refuses it before it fills this
  // struct, so the agent gets a real server id.
  uint64_t node_server_id = 0;
};
BOOST_DESCRIBE_STRUCT(nodeRestoreRequest, (),
                      (target, s3_endpoint, s3_bucket, s3_path, s3_access_key, s3_secret_key,
                       ftp_host, ftp_port, ftp_user, ftp_password, ftp_path, restic_password,
                       snapshot_id, node_server_id))

struct restoreNodeResult {
  // The default is the value that is sent: the handler builds this struct after the agent has
  // accepted the call and leaves the field alone.
  bool started = true;
  std::string snapshot_id;
  uint64_t server_id = 0;
};
BOOST_DESCRIBE_STRUCT(restoreNodeResult, (), (started, snapshot_id, server_id))

struct recoveryStatus {
  bool phase_b_pending = false;
  std::string panel_finished_at;
  std::string panel_snapshot_id;
  std::vector<backupScheduleItem> customer_schedules;
};
BOOST_DESCRIBE_STRUCT(recoveryStatus, (),
                      (phase_b_pending, panel_finished_at, panel_snapshot_id, customer_schedules))

struct phaseBOnly {
  // The answer when the recovery state cannot be read. It has the flag alone, so a client must
  // cope with the other members of recoveryStatus being absent, not just empty.
  bool phase_b_pending = false;
};
BOOST_DESCRIBE_STRUCT(phaseBOnly, (), (phase_b_pending))

uint64_t nodeOf(const BackupSchedule& s) {
  // Zero stands for two cases: the schedule is of another type, or it is a node schedule without a
  // server. AdminRestoreNode checks the type first to tell them apart; AdminRecoveryState gives
  // one answer for both.
  return s.backup_type == services::kBackupTypeNode ? s.node_server_id.value_or(0) : 0;
}

// A string member; another type reads as absent.
std::string member(const boost::json::object* o, std::string_view key) {
  // A null object reads as empty text, so the result of objectMember() can be passed in unchecked.
  if (!o) return {};
  const auto* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Returns a pointer into the given object, without a copy: it is valid while that object lives and
// is not changed. Null in gives null out, which lets lookups be nested without a test at each
// level.
const boost::json::object* objectMember(const boost::json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const auto* v = o->if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

}  // namespace

// Tells whether the customers' restores are still due. With a finish at 10:00 the answer is true
// at 13:59 and false from 14:00 on, since the comparison is strict. A phase other than "done", an
// empty time or one that does not parse gives false.
bool phaseBPending(std::string_view phase, std::string_view finished_at, Time now) {
  if (phase != "done" || finished_at.empty()) return false;
  const auto t = Time::parse_rfc3339(finished_at);
  if (!t) return false;
  // A finish time ahead of the clock counts as just finished.
  return now - *t < std::chrono::duration_cast<Time::Micros>(kPhaseBWindow);
}

// Checks go from the schedule to the body, the agent and the repository access, and the agent is
// asked last. A refusal at any earlier step therefore leaves the node untouched.
void BackupHandler::AdminRestoreNode(http::Context& c) {
  auto s = resolveSchedule(c);
  if (!s) return;
  if (s->backup_type != services::kBackupTypeNode) return answer(c, kNotNodeRestore);
  const uint64_t node = nodeOf(*s);
  if (node == 0) return answer(c, kNoTargetServer);
  // A missing or unreadable body means the latest snapshot.
  adminRestoreNodeReq in;
  // The two halves differ: no loadable body skips the binding and keeps the defaults, while a body
  // that loads but does not bind ends the request here.
  if (c.try_load_body() && !bindInto(c, in, {.defaults = true})) return;
  // This comes before the check below, so an empty id sent in the body is treated like a missing
  // one and is not refused as invalid.
  if (in.snapshot_id.empty()) in.snapshot_id = "latest";
  // The id becomes an argument of restic on the node.
  if (!validSnapshotID(in.snapshot_id, true)) return answer(c, kInvalidSnapshotID);
  // A handler without a resolver is turned into a failed Result, so that it takes the same 503
  // path as a node whose agent cannot be had.
  auto agent = resolver_ ? serverAgent(*resolver_, node)
                         : Result<std::shared_ptr<agent::Client>>(fail("no resolver"));
  if (!agent)
    return answer_error(c, agent.error(),
                        {.log = "admin restore-node: no agent for the node", .internal = kNodeAgentDown},
                        {{"schedule_id", s->id}, {"server_id", node}});
  // The request side's repository fields: a schedule relying on the
  // panel-wide bucket or host restores from there.
  if (!storedTargetSound(c, *s, Envelope::kData)) return;
  auto repo = services::RepositoryAccessFor(*settings_, enc_key_, jwt_secret_, *s);
  if (!repo)
    return answer_error(c, repo.error(),
                        {.log = "admin restore-node: repository access not available",
                         .internal = {500, shown(repo.error()), "Encryption Key nicht verfügbar"}},
                        {{"schedule_id", s->id}});
  // The agent gets the resolved access values and not the schedule's raw columns. The port is a
  // number on this side and text in the request, so 21 goes out as "21".
  const nodeRestoreRequest req{.target = repo->target,
                               .s3_endpoint = repo->s3_endpoint,
                               .s3_bucket = repo->s3_bucket,
                               .s3_path = repo->s3_path,
                               .s3_access_key = repo->s3_access_key,
                               .s3_secret_key = repo->s3_secret_key,
                               .ftp_host = repo->ftp_host,
                               .ftp_port = std::to_string(repo->ftp_port),
                               .ftp_user = repo->ftp_user,
                               .ftp_password = repo->ftp_password,
                               .ftp_path = repo->ftp_path,
                               .restic_password = repo->restic_password,
                               .snapshot_id = in.snapshot_id,
                               .node_server_id = node};
  // DoJSON needs somewhere to decode the reply to; its content is not used, just whether the call
  // succeeded.
  boost::json::object ignored;
  if (auto st = (*agent)->DoJSON(c.call_context(), "POST", kRestoreNodePath, agent::jsonBody(req),
                                 agent::decodeInto(ignored));
      !st)
    return answer_error(c, st.error(),
                        {.log = "admin restore-node failed",
                         .internal = {502, shown(st.error()),
                                      "Wiederherstellung konnte nicht gestartet werden"}},
                        {{"schedule_id", s->id}});
  // The id is echoed as it was requested: a restore of the newest snapshot answers "latest" and
  // not the id that restic resolves it to. The answer reports the start, not the end, of the
  // restore.
  c.respond(200, restoreNodeResult{.snapshot_id = in.snapshot_id, .server_id = node},
            "Node-Wiederherstellung gestartet");
}

void BackupHandler::AdminRecoveryState(http::Context& c) {
  auto s = resolveSchedule(c);
  if (!s) return;
  const uint64_t node = nodeOf(*s);
  if (node == 0) return answer(c, kNotNodeState);
  auto agent = resolver_ ? serverAgent(*resolver_, node)
                         : Result<std::shared_ptr<agent::Client>>(fail("no resolver"));
  if (!agent)
    return answer_error(c, agent.error(),
                        {.log = "recovery state: no agent for the node", .internal = kStateAgentDown},
                        {{"schedule_id", s->id}, {"server_id", node}});
  boost::json::object reply;
  if (auto st = (*agent)->DoJSON(c.call_context(), "GET", kRecoveryStatePath, std::nullopt,
                                 agent::decodeInto(reply));
      !st)
    return answer_error(c, st.error(),
                        {.log = "recovery state: agent read failed",
                         .internal = {502, shown(st.error()), "State nicht verfügbar"}},
                        {{"schedule_id", s->id}});
  // The agent's reply goes out unchanged through json(), without the ok() that AdminRecoveryStatus
  // uses for its own structs.
  c.json(200, reply);
}

// An overview should load even when the agent is away, so no resolver, no agent and a failed read
// each answer ok with nothing pending. A failed database read is the one case answered as an
// error.
void BackupHandler::AdminRecoveryStatus(http::Context& c) {
  if (!resolver_) return c.ok(phaseBOnly{});
  auto agent = resolver_->ForRole("web");
  if (!agent) return c.ok(phaseBOnly{});
  boost::json::object reply;
  if (auto st = (*agent)->DoJSON(c.call_context(), "GET", kRecoveryStatePath, std::nullopt,
                                 agent::decodeInto(reply));
      !st) {
    log::warn("recovery status: agent state unavailable", {{"error", st.error()}});
    return c.ok(phaseBOnly{});
  }
  // The state sits at data.state in the reply. If either level is missing or is no object, state
  // is null, the texts below become empty and nothing is pending, but the schedules are still
  // listed.
  const auto* state = objectMember(objectMember(&reply, "data"), "state");
  recoveryStatus out{.panel_finished_at = member(state, "finished_at"),
                     .panel_snapshot_id = member(state, "snapshot_id")};
  // The phase is used for this decision and not returned. The finish time goes out as the agent
  // wrote it, even when it does not parse and the flag is false for that reason.
  out.phase_b_pending = phaseBPending(member(state, "phase"), out.panel_finished_at, now());
  // The list does not depend on the flag: active customer schedules are returned after the four
  // hours are over as well.
  auto rows =
      db::list(*db_, db::Query<BackupSchedule>()
                         .where_eq(&BackupSchedule::backup_type, services::kBackupTypeCustomer)
                         .where("active")
                         .order("name"));
  if (!rows) return answer_error(c, rows.error(), {.log = "recovery status: failed to list customer schedules"});
  out.customer_schedules = toScheduleItems(*rows);
  c.ok(out);
}

}  // namespace zorvik::handlers
