#pragma once
// Backup schedules: the rows the scheduler turns into runs, in four kinds
// (customer, server-wide, panel, node), their repository keys and the rule
// that no two active schedules write into one repository.

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "handlers/common/answer.h"
#include "models/hosting.h"
#include "services/backup/backup_requests.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::services {
struct Services;
class Settings;
class EventEmitter;
class Outbound;
}  // namespace zorvik::services

namespace zorvik::handlers {

// Both create routes bind this; customer_id is read by the administrator's
// route only.
struct createScheduleReq {
  std::optional<uint64_t> customer_id;
  uint64_t subscription_id = 0;
  std::string scope_level;
  std::string backup_type;
  std::optional<uint64_t> node_server_id;
  std::string name;
  std::string scope;
  std::string frequency;
  int64_t hour = 0;
  int64_t weekday = 0;
  int64_t month_day = 0;
  int64_t retention = 0;
  std::string target;
  std::string s3_bucket, s3_path, s3_endpoint, s3_access_key, s3_secret_key;
  std::string ftp_host;
  int64_t ftp_port = 0;
  std::string ftp_user, ftp_password, ftp_path, ftp_tls;
  bool ftp_no_check_cert = false;
};
BOOST_DESCRIBE_STRUCT(createScheduleReq, (),
                      (customer_id, subscription_id, scope_level, backup_type, node_server_id,
                       name, scope, frequency, hour, weekday, month_day, retention, target,
                       s3_bucket, s3_path, s3_endpoint, s3_access_key, s3_secret_key, ftp_host,
                       ftp_port, ftp_user, ftp_password, ftp_path, ftp_tls, ftp_no_check_cert))

// backup_type and node_server_id are accepted and never applied: the kind
// and the node of a schedule do not change. A missing active deactivates.
struct updateScheduleReq {
  uint64_t subscription_id = 0;
  std::string backup_type;
  std::optional<uint64_t> node_server_id;
  std::string name;
  std::string scope;
  std::string frequency;
  int64_t hour = 0;
  int64_t weekday = 0;
  int64_t month_day = 0;
  int64_t retention = 0;
  std::string target;
  std::string s3_bucket, s3_path, s3_endpoint, s3_access_key, s3_secret_key;
  std::string ftp_host;
  int64_t ftp_port = 0;
  std::string ftp_user, ftp_password, ftp_path, ftp_tls;
  bool ftp_no_check_cert = false;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(updateScheduleReq, (),
                      (subscription_id, backup_type, node_server_id, name, scope, frequency, hour,
                       weekday, month_day, retention, target, s3_bucket, s3_path, s3_endpoint,
                       s3_access_key, s3_secret_key, ftp_host, ftp_port, ftp_user, ftp_password,
                       ftp_path, ftp_tls, ftp_no_check_cert, active))

struct setEncryptionKeyReq {
  std::string encryption_key;
};
BOOST_DESCRIBE_STRUCT(setEncryptionKeyReq, (), (encryption_key))

// The list item: no secret, no key, no endpoint or access key.
struct backupScheduleItem {
  uint64_t id = 0;
  std::optional<uint64_t> customer_id;
  std::string scope_level;
  std::string backup_type;
  std::optional<uint64_t> node_server_id;
  std::string name, scope, frequency;
  int64_t hour = 0, weekday = 0, month_day = 0, retention = 0;
  std::string target;
  std::string s3_bucket, s3_path;
  std::string ftp_host;
  int64_t ftp_port = 0;
  std::string ftp_user, ftp_path, ftp_tls;
  bool ftp_no_check_cert = false;
  bool active = false;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(backupScheduleItem, (),
                      (id, customer_id, scope_level, backup_type, node_server_id, name, scope,
                       frequency, hour, weekday, month_day, retention, target, s3_bucket, s3_path,
                       ftp_host, ftp_port, ftp_user, ftp_path, ftp_tls, ftp_no_check_cert, active,
                       created_at))

backupScheduleItem toScheduleItem(const models::BackupSchedule& s);
std::vector<backupScheduleItem> toScheduleItems(const std::vector<models::BackupSchedule>& list);

// One job row as every job route shows it: no node, prune state or token;
// an empty backup_type reads "customer".
struct backupJobItem {
  uint64_t id = 0;
  uint64_t schedule_id = 0;
  std::optional<uint64_t> customer_id;
  std::string backup_type;
  std::string type;
  std::string restore_type;
  std::string status;
  std::string snapshot_id;
  int64_t size_bytes = 0;
  std::string details;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  std::string error_msg;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(backupJobItem, (),
                      (id, schedule_id, customer_id, backup_type, type, restore_type, status,
                       snapshot_id, size_bytes, details, started_at, finished_at, error_msg,
                       created_at))

backupJobItem toJobItem(const models::BackupJob& j);
std::vector<backupJobItem> toJobItems(const std::vector<models::BackupJob>& list);

// The site backup's body.
struct onDemandSiteBackupReq {
  uint64_t schedule_id = 0;
  bool files = false;
  bool databases = false;
};
BOOST_DESCRIBE_STRUCT(onDemandSiteBackupReq, (), (schedule_id, files, databases))

struct restoreReq {
  std::string snapshot_id;
  std::string type;
  std::string file_path;
  std::optional<std::vector<std::string>> file_paths;  // an empty list is sent as given
  std::vector<std::string> selected_databases;
  std::vector<std::string> selected_mail_domains;
};
BOOST_DESCRIBE_STRUCT(restoreReq, (),
                      (snapshot_id, type, file_path, file_paths, selected_databases,
                       selected_mail_domains))

struct liveDatabaseItem {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(liveDatabaseItem, (), (name))

struct deleteJobsReq {
  std::vector<uint64_t> ids;
};
BOOST_DESCRIBE_STRUCT(deleteJobsReq, (), (ids))

// "full", "web", "db", "mail", "ssl", "config": what a customer or
// server-wide schedule may save. Panel and node schedules set their own.
bool validScheduleScope(std::string_view scope);

// A panel setting by key, "" without a row.
using PanelSettingFn = std::function<std::string(std::string_view key)>;

// target|host|path|owner: the repository a schedule writes into, with the
// panel-wide bucket, host and paths filling the schedule's gaps.
std::string repoIdentity(const models::BackupSchedule& s, const PanelSettingFn& setting);

// The id of the first other active schedule (in the order given) with the
// same identity as s; nullopt when none.
std::optional<uint64_t> conflictingScheduleID(const models::BackupSchedule& s,
                                              const std::vector<models::BackupSchedule>& active,
                                              const PanelSettingFn& setting);

// "%d B" below 1024, else one decimal and K, M, G, T, P or E before the B.
std::string formatBytes(int64_t size);

// A snapshot of the listing; size is left out when empty.
struct snapshotsResult {
  std::string id, time, hostname;
  std::vector<std::string> tags, paths;
  std::string size;
};
BOOST_DESCRIBE_STRUCT(snapshotsResult, (), (id, time, hostname, tags, paths, size))

struct browseResult {
  std::string name, path, type;
  int64_t size = 0;
  std::string mtime;
};
BOOST_DESCRIBE_STRUCT(browseResult, (), (name, path, type, size, mtime))

struct adminRestoreNodeReq {
  std::string snapshot_id;
};
BOOST_DESCRIBE_STRUCT(adminRestoreNodeReq, (), (snapshot_id))

// A snapshot id as restic names one: 1 to 64 hex digits; "latest" only
// where latest is allowed.
bool validSnapshotID(std::string_view id, bool latest_allowed);
// A directory inside a snapshot: no ".." segment, no NUL or control
// character, at most 4096 bytes.
bool validBrowsePath(std::string_view path);

// The customers' restores are due while the panel's own restore is "done"
// and finished less than four hours before now (or after it).
bool phaseBPending(std::string_view phase, std::string_view finished_at, Time now);

// 64 lower-case hex digits from 32 random bytes, sealed under key.
Result<std::string> generateRepoKey(const crypto::Key& key);

// A description line "<label><entries joined by ", ">" after a line feed;
// nothing for an absent or empty list.
void appendListLine(std::string& out, std::string_view label,
                    const std::optional<std::vector<std::string>>& list);

class BackupHandler {
 public:
  BackupHandler(const services::Services& s, const crypto::Key& enc_key, std::string jwt_secret);

  void AdminListSchedules(http::Context& c);
  void CustomerListSchedules(http::Context& c);
  void AdminCreateSchedule(http::Context& c);
  void CustomerCreateSchedule(http::Context& c);
  void AdminUpdateSchedule(http::Context& c);
  void CustomerUpdateSchedule(http::Context& c);
  void AdminDeleteSchedule(http::Context& c);
  void CustomerDeleteSchedule(http::Context& c);

  void AdminGetEncryptionKey(http::Context& c);
  void CustomerGetEncryptionKey(http::Context& c);
  void AdminSetEncryptionKey(http::Context& c);
  void CustomerSetEncryptionKey(http::Context& c);

  void AdminListJobs(http::Context& c);
  void CustomerListJobs(http::Context& c);
  void AdminGetActiveJobs(http::Context& c);
  void CustomerGetActiveJobs(http::Context& c);
  // Both paths; the customer's only for rows of the caller's customer.
  void GetRestoreJob(http::Context& c);
  void AdminCleanupJobs(http::Context& c);
  void CustomerCleanupJobs(http::Context& c);
  void AdminDeleteJobs(http::Context& c);
  void CustomerDeleteJobs(http::Context& c);

  void AdminTrigger(http::Context& c);
  void CustomerTrigger(http::Context& c);
  void AdminSiteBackup(http::Context& c);
  void CustomerSiteBackup(http::Context& c);
  void AdminTriggerAll(http::Context& c);
  void AdminRestore(http::Context& c);
  void CustomerRestore(http::Context& c);
  void AdminLiveDatabases(http::Context& c);
  void CustomerLiveDatabases(http::Context& c);
  void AdminSnapshots(http::Context& c);
  void CustomerSnapshots(http::Context& c);
  void AdminReconcileSnapshots(http::Context& c);
  void CustomerReconcileSnapshots(http::Context& c);
  void AdminForgetSnapshot(http::Context& c);
  void CustomerForgetSnapshot(http::Context& c);
  void AdminBrowse(http::Context& c);
  void CustomerBrowse(http::Context& c);
  void AdminRestoreNode(http::Context& c);
  void AdminRecoveryState(http::Context& c);
  void AdminRecoveryStatus(http::Context& c);

  // The schedule of the path id, any kind; nullopt after answering.
  std::optional<models::BackupSchedule> resolveSchedule(http::Context& c);
  // The caller's customer id; nullopt after answering.
  std::optional<uint64_t> resolveBackupCustomerID(http::Context& c);
  // The schedule when it is the caller's own and not a panel schedule;
  // nullopt after answering.
  std::optional<models::BackupSchedule> resolveOwnedSchedule(http::Context& c);

 private:
  void createSchedule(http::Context& c, uint64_t customer_id, const createScheduleReq& in);
  void createServerSchedule(http::Context& c, const createScheduleReq& in);
  void createPanelSchedule(http::Context& c, const createScheduleReq& in);
  void createNodeSchedule(http::Context& c, const createScheduleReq& in);
  void applyUpdate(http::Context& c, models::BackupSchedule s, const updateScheduleReq& in);
  void deleteSchedule(http::Context& c, const models::BackupSchedule& s);
  // False after a 403 answer.
  bool enforceCustomTargetPermission(http::Context& c, uint64_t customer_id,
                                     uint64_t subscription_id,
                                     std::string_view target, std::string_view ftp_host,
                                     std::string_view s3_bucket);
  // The target, frequency and retention fields of a new row.
  models::BackupSchedule newRow(const createScheduleReq& in, std::string target) const;
  // Key and conflict check of a server-wide, panel or node row, then the
  // insert and the 201; false when answered with a failure.
  bool storeAdminKind(http::Context& c, models::BackupSchedule& row,
                      std::string_view key_failed_log, std::string_view insert_failed_log);
  bool insertRow(http::Context& c, models::BackupSchedule& row, std::string_view failed_log);
  // The target of a new row: the body's, or the panel's default.
  std::string targetOf(std::string_view requested);
  // The form of the body's target fields and, for a customer schedule, the
  // addresses of its hosts; false after the 400 answer.
  bool targetSound(http::Context& c, const services::BackupTargetFields& f, bool customer);
  // True after the 409 answer, or the 500 of a failed read of the schedules.
  bool checkRepoConflict(http::Context& c, const models::BackupSchedule& s);
  void emitCreated(http::Context& c, const models::BackupSchedule& s, std::string_view key,
                   std::string_view value);
  void setEncryptionKey(http::Context& c, const models::BackupSchedule& s);
  // Whether the repository opens with the sealed key (a snapshot listing
  // with it succeeds); false after answering.
  bool keyOpensRepository(http::Context& c, const models::BackupSchedule& s,
                          const std::string& sealed);
  // Failed rows of any age and successful ones older than the query's
  // days, of the customer when one is given.
  void cleanupJobs(http::Context& c, std::optional<uint64_t> customer_id);
  void returnEncryptionKey(http::Context& c, const models::BackupSchedule& s);
  // What a live snapshot operation needs: the agent, the agent user name
  // (the customer's, or "server") and the repository fields.
  struct SnapshotRepository {
    std::shared_ptr<agent::Client> agent;
    std::string owner;
    agent::BackupSnapshotsRequest access;
  };
  // Whether s's stored target passes services::CheckStoredTarget; false
  // after the 400 answer, in envelope e.
  bool storedTargetSound(http::Context& c, const models::BackupSchedule& s, Envelope e);
  // nullopt after the 503, 404, 400 or 500 answer, in envelope e.
  std::optional<SnapshotRepository> repositoryOf(http::Context& c, const models::BackupSchedule& s,
                                                 Envelope e);
  void doSnapshots(http::Context& c, const models::BackupSchedule& s);
  void doReconcile(http::Context& c, const models::BackupSchedule& s);
  void doForgetSnapshot(http::Context& c, const models::BackupSchedule& s);
  void doBrowse(http::Context& c, const models::BackupSchedule& s);

  void triggerJob(http::Context& c, const models::BackupSchedule& s);
  // customer_id 0: no owner test (the administrator's route).
  void siteBackup(http::Context& c, uint64_t customer_id);
  // Row, run task and the 202; label is empty for a whole-schedule run.
  void runBackupIntoSchedule(http::Context& c, const models::BackupSchedule& s,
                             services::BackupRunContent content, std::string label);
  void doRestore(http::Context& c, const models::BackupSchedule& s);
  // The panel's database names that the schedule's agent also reports.
  Result<std::vector<std::string>> liveDatabasesForSchedule(const CallContext& ctx,
                                                            const models::BackupSchedule& s);
  Time now() const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  std::shared_ptr<services::EventEmitter> events_;  // unset: no webhooks
  std::shared_ptr<services::Outbound> outbound_;     // unset: the default guard
  crypto::Key enc_key_;
  std::string jwt_secret_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  std::function<Time()> wall_;  // unset: the system clock
};

}  // namespace zorvik::handlers
