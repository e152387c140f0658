#pragma once
// Backups on the agents (restic repositories on a local disk, S3 or FTP):
// the asynchronous run (start, a job token the caller stores, polls until
// the job ends, so that a restarted panel can follow the job again), the
// older synchronous run for agents without it, snapshots (list, browse,
// forget, restore) and the connection test of a backup target.
//
// {owner} of the snapshot paths is the customer's Linux user, or "server"
// for a schedule without a customer. Record members are named after their
// JSON keys; lists that go out as null when absent are List<T>.

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

// --- records -------------------------------------------------------------------

struct RunBackupRequest {
  std::string scope;            // "full", "web", "db", "mail", "ssl" or "config"
  List<std::string> usernames;  // Linux users whose web spaces are included
  List<std::string> databases;  // MySQL/MariaDB
  List<std::string> postgres_databases;
  List<std::string> mail_domains;
  List<std::string> ssl_domains;  // domains whose certificates are included
  std::string linux_username;
  uint64_t customer_id = 0;  // 0 for server-wide backups
  int64_t retention = 0;     // snapshots to keep
  std::string target;        // "local", "s3" or "ftp"
  std::string s3_bucket;
  std::string s3_path;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string ftp_host;
  std::string ftp_user;
  std::string ftp_password;
  std::string ftp_path;
  std::string ftp_tls;
  bool ftp_no_check_cert = false;
  int64_t ftp_port = 0;
  std::string restic_password;  // derived by the caller
  bool include_panel_state = false;
  bool include_node_state = false;
  uint64_t node_server_id = 0;
};
BOOST_DESCRIBE_STRUCT(RunBackupRequest, (),
                      (scope, usernames, databases, postgres_databases, mail_domains, ssl_domains,
                       linux_username, customer_id, retention, target, s3_bucket, s3_path,
                       s3_endpoint, s3_access_key, s3_secret_key, ftp_host, ftp_user, ftp_password,
                       ftp_path, ftp_tls, ftp_no_check_cert, ftp_port, restic_password,
                       include_panel_state, include_node_state, node_server_id))

struct BackupSnapshot {
  std::string id;
  std::string time;
  std::string hostname;
  std::vector<std::string> tags;
  std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(BackupSnapshot, (), (id, time, hostname, tags, paths))

// A finished backup.
struct RunBackupResponse {
  std::string snapshot_id;
  int64_t size_bytes = 0;
  std::string log;
  std::vector<BackupSnapshot> current_snapshots;  // after pruning
  std::string prune_error;                        // why pruning old snapshots failed
};
BOOST_DESCRIBE_STRUCT(RunBackupResponse, (),
                      (snapshot_id, size_bytes, log, current_snapshots, prune_error))

// "success" and "failed" end a job; any other status (compared exactly)
// means it is still going.
struct BackupJobStatus {
  std::string status;
  std::optional<RunBackupResponse> result;
  std::string error_msg;
};
BOOST_DESCRIBE_STRUCT(BackupJobStatus, (), (status, result, error_msg))

struct BackupRestoreRequest {
  std::string snapshot_id;
  std::string type;
  std::string file_path;
  List<std::string> file_paths;
  List<std::string> mail_domains;
  List<std::string> ssl_domains;
  List<std::string> selected_databases;
  std::string target;
  uint64_t customer_id = 0;
  bool include_panel_state = false;
  bool include_node_state = false;
  uint64_t node_server_id = 0;
  std::string restic_password;
  std::string s3_bucket;
  std::string s3_path;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string ftp_host;
  int64_t ftp_port = 0;
  std::string ftp_user;
  std::string ftp_password;
  std::string ftp_path;
  std::string ftp_tls;
  bool ftp_no_check_cert = false;
};
BOOST_DESCRIBE_STRUCT(BackupRestoreRequest, (),
                      (snapshot_id, type, file_path, file_paths, mail_domains, ssl_domains,
                       selected_databases, target, customer_id, include_panel_state,
                       include_node_state, node_server_id, restic_password, s3_bucket, s3_path,
                       s3_endpoint, s3_access_key, s3_secret_key, ftp_host, ftp_port, ftp_user,
                       ftp_password, ftp_path, ftp_tls, ftp_no_check_cert))

struct BackupRestoreResponse {
  std::string snapshot_id;
  std::string type;
  std::string log;
};
BOOST_DESCRIBE_STRUCT(BackupRestoreResponse, (), (snapshot_id, type, log))

// Which repository, for the snapshot list (and the base of forget).
struct BackupSnapshotsRequest {
  uint64_t customer_id = 0;
  bool include_panel_state = false;
  bool include_node_state = false;
  uint64_t node_server_id = 0;
  std::string target;
  std::string restic_password;
  std::string s3_bucket;
  std::string s3_path;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string ftp_host;
  int64_t ftp_port = 0;
  std::string ftp_user;
  std::string ftp_password;
  std::string ftp_path;
  std::string ftp_tls;
  bool ftp_no_check_cert = false;
};
BOOST_DESCRIBE_STRUCT(BackupSnapshotsRequest, (),
                      (customer_id, include_panel_state, include_node_state, node_server_id, target,
                       restic_password, s3_bucket, s3_path, s3_endpoint, s3_access_key,
                       s3_secret_key, ftp_host, ftp_port, ftp_user, ftp_password, ftp_path, ftp_tls,
                       ftp_no_check_cert))

// The snapshot and directory first, then the repository.
struct BackupBrowseRequest {
  std::string snapshot_id;
  std::string path;  // a directory inside the snapshot
  uint64_t customer_id = 0;
  bool include_panel_state = false;
  bool include_node_state = false;
  uint64_t node_server_id = 0;
  std::string target;
  std::string restic_password;
  std::string s3_bucket;
  std::string s3_path;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string ftp_host;
  int64_t ftp_port = 0;
  std::string ftp_user;
  std::string ftp_password;
  std::string ftp_path;
  std::string ftp_tls;
  bool ftp_no_check_cert = false;
};
BOOST_DESCRIBE_STRUCT(BackupBrowseRequest, (),
                      (snapshot_id, path, customer_id, include_panel_state, include_node_state,
                       node_server_id, target, restic_password, s3_bucket, s3_path, s3_endpoint,
                       s3_access_key, s3_secret_key, ftp_host, ftp_port, ftp_user, ftp_password,
                       ftp_path, ftp_tls, ftp_no_check_cert))

struct BackupBrowseEntry {
  std::string name;
  std::string path;
  std::string type;  // file or directory, as the agent names it
  int64_t size = 0;
  std::string mtime;
};
BOOST_DESCRIBE_STRUCT(BackupBrowseEntry, (), (name, path, type, size, mtime))

// Every key but target is left out when empty; ftp_port is text here.
struct TestBackupConnectionRequest {
  std::string target;
  std::string s3_endpoint;
  std::string s3_bucket;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string s3_path;
  std::string ftp_host;
  std::string ftp_port;
  std::string ftp_user;
  std::string ftp_password;
  std::string ftp_path;
  std::string ftp_tls;
  bool ftp_no_check_cert = false;
  std::string local_path;  // the directory of a local target
};
BOOST_DESCRIBE_STRUCT(TestBackupConnectionRequest, (),
                      (target, s3_endpoint, s3_bucket, s3_access_key, s3_secret_key, s3_path,
                       ftp_host, ftp_port, ftp_user, ftp_password, ftp_path, ftp_tls,
                       ftp_no_check_cert, local_path))
std::span<const json::Field> zorvik_json_fields(const TestBackupConnectionRequest*);

// --- errors --------------------------------------------------------------------

// "agent does not support async backup": StartBackup's answer for an agent
// without the asynchronous start.
Error ErrAsyncBackupUnsupported();
bool isAsyncBackupUnsupported(const Error& e);

// --- the run -------------------------------------------------------------------

struct BackupPollOptions {
  // Polls are this far apart, counted from the first one; a poll slower
  // than this is followed by the next one at once.
  std::chrono::milliseconds interval = std::chrono::seconds(15);
};

// Receives the job token before the wait starts; the callers store it with
// their backup job row so that a restarted panel can follow the job.
using BackupTokenCallback = std::function<void(const std::string& token)>;

// The synchronous run on the long-operation client: the connection is held
// for the whole backup.
Result<RunBackupResponse> RunBackup(const Client& c, const CallContext& ctx,
                                    const RunBackupRequest& req);
// The job token; ErrAsyncBackupUnsupported when the agent answers 404.
Result<std::string> StartBackup(const Client& c, const CallContext& ctx,
                                const RunBackupRequest& req);
Result<BackupJobStatus> PollBackupJob(const Client& c, const CallContext& ctx,
                                      std::string_view token);
// Start and follow the job; an agent without the asynchronous start gets
// RunBackup with the same request (and on_token is not called).
Result<RunBackupResponse> RunBackupAsync(const Client& c, const CallContext& ctx,
                                         const RunBackupRequest& req,
                                         const BackupTokenCallback& on_token = nullptr,
                                         BackupPollOptions options = {});
// Polls the job until it ends, 41 failed polls in a row, or ctx ends. The
// job is never cancelled on the agent: when this gives up it may still
// finish there.
Result<RunBackupResponse> AwaitBackupJob(const Client& c, const CallContext& ctx,
                                         std::string_view token, BackupPollOptions options = {});

// --- snapshots (long-operation client) -----------------------------------------

Result<std::vector<BackupSnapshot>> BackupSnapshots(const Client& c, const CallContext& ctx,
                                                    std::string_view owner,
                                                    const BackupSnapshotsRequest& req);
// The snapshots that remain.
Result<std::vector<BackupSnapshot>> BackupForgetSnapshot(const Client& c, const CallContext& ctx,
                                                         std::string_view owner,
                                                         std::string_view snapshot_id,
                                                         const BackupSnapshotsRequest& req);
Result<std::vector<BackupBrowseEntry>> BackupBrowse(const Client& c, const CallContext& ctx,
                                                    std::string_view owner,
                                                    const BackupBrowseRequest& req);
Result<BackupRestoreResponse> BackupRestore(const Client& c, const CallContext& ctx,
                                            std::string_view owner,
                                            const BackupRestoreRequest& req);

Status TestBackupConnection(const Client& c, const CallContext& ctx,
                            const TestBackupConnectionRequest& req);

}  // namespace zorvik::agent
