#pragma once
// What every backup operation derives from one schedule row: the agent that
// reaches its repository, the repository's password and target credentials,
// the agent user name of its paths, and the run and snapshot requests.
//
// The rules exist in two flavours on purpose. The scheduler (kScheduler)
// reads the backup settings with their defaults and refuses a schedule
// without customer or repository key; the request-driven operations
// (kRequest: manual runs, listing, browse, forget, restore, the repair step
// and zorvikctl) read the stored settings only and derive a customer-0
// password for such a schedule. Every function takes what it reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/backup_endpoints.h"
#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "models/hosting.h"
#include "services/net/url_guard.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::models {
struct Site;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent

namespace zorvik::services {

class Settings;

// --- the two tables ----------------------------------------------------------

inline constexpr std::string_view kBackupTypeCustomer = "customer";
inline constexpr std::string_view kBackupTypePanel = "panel";
inline constexpr std::string_view kBackupTypeNode = "node";

inline constexpr std::string_view kJobTypeBackup = "backup";
inline constexpr std::string_view kJobTypeRestore = "restore";

inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobSuccess = "success";
inline constexpr std::string_view kJobPruneFailed = "prune_failed";
inline constexpr std::string_view kJobFailed = "failed";

inline constexpr std::string_view kTargetLocal = "local";
inline constexpr std::string_view kTargetS3 = "s3";
inline constexpr std::string_view kTargetFTP = "ftp";

// backup_type first: a panel or node row is never a customer schedule, even
// with a customer id.
enum class ScheduleKind { kCustomer, kServerWide, kPanel, kNode };
ScheduleKind KindOf(const models::BackupSchedule& s);

// "success", "prune_failed" and "failed" end a run.
bool IsFinalJobStatus(std::string_view status);
// The status of a finished run: "prune_failed" when the retention step
// failed, else "success".
std::string_view StatusAfterRun(const agent::RunBackupResponse& result);
// A backup row whose snapshot is expected in the repository.
bool IsLiveBackup(const models::BackupJob& job);

// The token callback of a run: stores the agent's job token in the job's
// agent_job_token, one update by id. A failed update is logged, not raised:
// the run goes on, it only cannot be followed after a restart. db must stay
// alive while the run lasts.
agent::BackupTokenCallback StoreAgentJobToken(db::Executor& db, uint64_t job_id);

// --- credentials ---------------------------------------------------------------

enum class CredSide { kScheduler, kRequest };

// The legacy repository password: HMAC-SHA-256 under the JWT secret over a
// fixed label and the customer id, as 64 lower-case hex digits. Empty only
// when the library fails.
std::string deriveResticPassword(std::string_view jwt_secret, uint64_t customer_id);

// The repository password of the scheduler: the decrypted repository key,
// else, for a schedule that never had a key, the customer's legacy
// password; a schedule without either fails. A stored key that does not
// decrypt (or no panel key to open it) fails with "repository key of
// schedule %d: <why>", logged with schedule_id.
Result<std::string> resolveResticPassword(const crypto::Key& key, std::string_view jwt_secret,
                                          const models::BackupSchedule& s);
// The request side: the same (a stored key that does not decrypt fails
// alike), but without a customer the legacy password of customer 0;
// without a JWT secret nothing can be derived.
Result<std::string> resticPassword(const crypto::Key& key, std::string_view jwt_secret,
                                   const models::BackupSchedule& s);

// ftp_password_enc decrypted, else (logged when it does not decrypt) the
// legacy clear ftp_password.
std::string resolveFTPPassword(const crypto::Key& key, const models::BackupSchedule& s,
                               CredSide side);
// s3_secret_key_enc decrypted; empty when it is empty or does not decrypt.
std::string resolveS3SecretKey(const crypto::Key& key, const models::BackupSchedule& s);

// A stored panel setting: empty stays empty, a value that does not decrypt
// is used as stored (plain values of older versions keep working).
std::string decryptSetting(const crypto::Key& key, std::string_view stored);
inline std::string decryptGlobalSetting(const crypto::Key& key, std::string_view stored) {
  return decryptSetting(key, stored);
}

// The value to store for a target secret: empty for an empty secret or
// without a key; never the clear text (a failed encryption is logged and
// gives empty).
std::string encryptFTPPassword(const crypto::Key& key, std::string_view plain);
std::string encryptS3SecretKey(const crypto::Key& key, std::string_view plain);

// --- live backups ---------------------------------------------------------------

// Whether the schedule has a live backup (IsLiveBackup): a snapshot in its
// repository that only its key opens.
Result<bool> HasLiveBackups(db::Executor& db, uint64_t schedule_id);
// Stores sealed as the schedule's repo_key_enc (and at as updated_at), in
// one statement and only while the schedule has no live backup unless
// verified (the new key was seen to open the repository). False when it
// was not stored.
Result<bool> StoreRepoKey(db::Executor& db, uint64_t schedule_id, std::string_view sealed,
                          bool verified, Time at);
struct ScheduleDeletion {
  bool deleted = false;
  bool live = false;  // refused: the schedule has live backups
};
// Deletes the schedule (its jobs go with it) in one statement, unless it
// has live backups: their key goes with the row.
Result<ScheduleDeletion> DeleteScheduleWithoutLiveBackups(db::Executor& db, uint64_t schedule_id);

// --- customers' targets --------------------------------------------------------

// The target fields of a create or update body, as the agent gets them.
struct BackupTargetFields {
  std::string_view s3_bucket, s3_path, s3_endpoint, s3_access_key, s3_secret_key;
  std::string_view ftp_host, ftp_user, ftp_password, ftp_path, ftp_tls;
};
// The form of every field before it is stored: no control character and a
// length bound for each, a bucket of letters, digits, ".", "_" and "-", no
// ".." segment in a path, an http or https s3_endpoint whose host is a host
// name or an IP address, an ftp_host that is one. An empty field is fine
// (the panel-wide value fills it). Fails kInvalid "invalid <field>".
Status CheckBackupTargetForm(const BackupTargetFields& f);
// The hosts of s3_endpoint and ftp_host under guard: kForbidden with the
// guard's kURLInternal for a loopback, private, link-local or metadata
// address, literal or resolved. The agent on the managed server dials
// these hosts, not the panel, so this filters literal and resolvable names
// only: it is no defence against a name that resolves otherwise there
// (DNS rebinding on the node). Form first (CheckBackupTargetForm).
Status CheckBackupTargetHosts(const BackupTargetFields& f, const URLGuard& guard);
// The form of a stored schedule's own target fields (its secrets aside),
// so that a row stored before the rules reaches no agent either. The
// request builders below refuse such a row with this error.
Status CheckStoredTarget(const models::BackupSchedule& s);

// --- panel-wide settings ---------------------------------------------------------

// The backup settings a rule reads, key to value; a missing key reads "".
using BackupGlobals = std::map<std::string, std::string, std::less<>>;
std::string_view global(const BackupGlobals& g, std::string_view key);

// The stored "backup_%" rows without defaults (the request side). A failed
// read is logged and gives none.
BackupGlobals loadBackupGlobals(Settings& settings);
// The target of a new schedule that names none: "s3" with a bucket, "ftp"
// with a host, else "local".
std::string defaultBackupTarget(const BackupGlobals& g);

// --- target resolution ----------------------------------------------------------

struct S3Access {
  std::string bucket, path, endpoint, access_key, secret_key;
};
// The schedule's own S3 values (secret decrypted); for target "s3" every
// empty one is filled from the panel-wide setting of the same role.
S3Access resolveS3(const crypto::Key& key, const models::BackupSchedule& s,
                   const BackupGlobals& g);

struct FTPAccess {
  std::string host;
  int64_t port = 0;
  std::string user, password, path, tls;
  bool no_check_cert = false;
};
// Target "ftp": the schedule's values, gaps filled from the panel-wide
// ones; the panel-wide password only goes to the panel-wide host. Another
// target: the schedule's own values. The sides differ in the port (the
// scheduler never reads backup_ftp_port) and the warning's text.
FTPAccess resolveFTP(const crypto::Key& key, const models::BackupSchedule& s,
                     const BackupGlobals& g, CredSide side = CredSide::kRequest);

// --- agents ------------------------------------------------------------------

// What the agent is for. A run or restore of a panel or node schedule must
// reach that very machine; reading its remote (S3, FTP) repository may use
// any agent, reading a local one may not.
enum class AgentUse { kRunOrRestore, kRead };

// The request side's choice: panel host (server 1), the node, the
// subscription's first site's server, the customer's first site's server,
// the first "web" server. A panel or node schedule takes only its own
// server, except for kRead of an S3 or FTP repository. Fails with "agent
// not available for schedule %d"; the handlers answer 503.
Result<std::shared_ptr<agent::Client>> agentForSchedule(db::Executor& db,
                                                        const agent::Resolver* resolver,
                                                        const models::BackupSchedule& s,
                                                        AgentUse use);

// The scheduler's choice, the rule that its per-server limit counts with:
// a node schedule its node, a panel schedule server 1, else the server of
// the subscription's first site, of the customer's first site, or the first
// active server; each only when active. 0 when none.
Result<uint64_t> scheduledRunServer(db::Executor& db, const models::BackupSchedule& s);
// That server for each given schedule (absent: none), in one statement.
Result<std::map<uint64_t, uint64_t>> scheduledRunServers(db::Executor& db,
                                                         const std::vector<int64_t>& schedule_ids);
// Running jobs (any type) per chosen server of their schedule, 0 for none.
Result<std::map<uint64_t, int64_t>> runningJobsPerServer(db::Executor& db);
// The client of scheduledRunServer. A panel or node schedule without its
// server fails with "agent not available for schedule %d", any other with
// "no active agent server configured for this subscription".
Result<std::shared_ptr<agent::Client>> loadAgentForSchedule(db::Executor& db,
                                                            const agent::Resolver& resolver,
                                                            const models::BackupSchedule& s);

// The agent user name of a customer: the first site's Linux user, else
// "web" and the id. A missing customer fails kNotFound "customer not
// found"; a failed read fails with its error.
Result<std::string> resolveCustomerUsername(db::Executor& db, uint64_t customer_id);

// --- run requests ---------------------------------------------------------------

// What a run saves: fields 1 to 7 of the run request.
struct BackupRunContent {
  std::string scope;
  agent::List<std::string> usernames;
  agent::List<std::string> databases;
  agent::List<std::string> postgres_databases;
  agent::List<std::string> mail_domains;
  agent::List<std::string> ssl_domains;
  std::string linux_username;
};

// The scheduler's request for a job of schedule s: settings with their
// defaults, the scheduler's password and target rules and the job's data
// set. Errors: CheckStoredTarget's, the password's, "load sites: …",
// "load databases: …", "load domains: …".
Result<agent::RunBackupRequest> BuildScheduledRunRequest(db::Executor& db, const crypto::Key& key,
                                                         std::string_view jwt_secret,
                                                         const models::BackupJob& job,
                                                         const models::BackupSchedule& s);

// The content of a manual run of the whole schedule. Fails for a customer
// schedule whose customer is missing (kNotFound "customer not found") and
// for any failed read, never a run that leaves out what it could not read.
Result<BackupRunContent> BuildScheduleRunContent(db::Executor& db,
                                                 const models::BackupSchedule& s);
// The content of a backup of one site: files ("web"), databases ("db") or
// both ("site"); the databases of the site's subscription, of its customer
// when it has none. A failed read is the error, never an empty list.
Result<BackupRunContent> BuildSiteBackupContent(db::Executor& db, const models::Site& site,
                                                bool files, bool databases);
// The request of a run into schedule s from a request (manual or site
// backup): content plus the repository fields of the request side. The
// only errors are CheckStoredTarget's and resticPassword's.
Result<agent::RunBackupRequest> BuildRunIntoScheduleRequest(Settings& settings,
                                                            const crypto::Key& key,
                                                            std::string_view jwt_secret,
                                                            const models::BackupSchedule& s,
                                                            BackupRunContent content);

struct ScheduledRunOptions {
  std::chrono::milliseconds deadline = std::chrono::hours(24);
  agent::BackupPollOptions poll;
};
// A scheduler run of job: its schedule, agent and request, then the run on
// the agent, on_token receiving the job token. db must not be a
// transaction: no connection is held while the agent works.
Result<agent::RunBackupResponse> doBackup(db::Executor& db, const agent::Resolver& resolver,
                                          const crypto::Key& key, std::string_view jwt_secret,
                                          const models::BackupJob& job, const CallContext& ctx,
                                          const agent::BackupTokenCallback& on_token,
                                          ScheduledRunOptions options = {});

// --- snapshot requests -----------------------------------------------------------

// The repository fields of every snapshot operation of s on the request
// side (customer id straight from the schedule). The only errors are
// CheckStoredTarget's and resticPassword's.
Result<agent::BackupSnapshotsRequest> RepositoryAccessFor(Settings& settings,
                                                          const crypto::Key& key,
                                                          std::string_view jwt_secret,
                                                          const models::BackupSchedule& s);
agent::BackupBrowseRequest BrowseRequestFor(const agent::BackupSnapshotsRequest& repo,
                                            std::string snapshot_id, std::string path);
// The repository half of a restore; the caller fills what is restored.
agent::BackupRestoreRequest RestoreRequestFor(const agent::BackupSnapshotsRequest& repo);

struct SnapshotsRequestWithOwner {
  agent::BackupSnapshotsRequest request;
  std::string owner;  // the agent user name: Linux user or "server"
};
// The snapshot listing request of s and its agent user name. A customer
// schedule needs its customer row ("load customer %d: …") and a site ("no
// site for customer %d"); a refused stored target is CheckStoredTarget's
// error, a password failure "restic password: …". Reads only.
Result<SnapshotsRequestWithOwner> BuildSnapshotsRequest(db::Executor& db, Settings& settings,
                                                        const crypto::Key& key,
                                                        std::string_view jwt_secret,
                                                        const models::BackupSchedule& s);

// BuildSnapshotsRequest bound to its inputs, for the repair registry.
using BackupCredFunc =
    std::function<Result<SnapshotsRequestWithOwner>(const models::BackupSchedule&)>;
BackupCredFunc MakeBackupCredFunc(std::shared_ptr<db::Executor> db,
                                  std::shared_ptr<Settings> settings, crypto::Key key,
                                  std::string jwt_secret);

}  // namespace zorvik::services
