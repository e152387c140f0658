/*
 * Holds the rows of six tables as plain structs that carry data and no behaviour. After each
 * struct, BOOST_DESCRIBE_STRUCT lists its members for reflection and ZORVIK_DB_RECORD declares it
 * to the database layer, while hosting.cpp supplies column options and indexes. A new field
 * therefore needs a place in the struct and in its describe list, and an entry in hosting.cpp if
 * it needs options. Records refer to one another by numeric id, as a backup job does to its
 * schedule, and not by pointer.
 */
#pragma once
// Service records of a subscription: customer databases, FTP accounts, cron
// jobs, backup schedules with their runs, and the certificate registry.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

// Database triggers count each row towards the reseller of its customer, found through customer_id
// at the time of the write. A row whose customer has no reseller is left out of that usage.
struct Database {
  uint64_t id = 0;
  // The start-up repair of server_id passes over rows where this is 0, as there is no subscription
  // whose sites could be asked.
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  // Start-up fills a NULL here from the subscription's site with the lowest id: with site 12 on
  // server 3 and site 15 on server 1, the database is put on server 3.
  std::optional<uint64_t> server_id;
  std::string name;
  std::string db_user;
  std::string engine;  // "mysql" or "postgres"
  std::string db_password_enc;
  Time created_at;
  Time updated_at;
};
// The empty parentheses say that there are no base classes. Code that walks the members sees just
// the names listed here, so a field left out compiles but stays invisible to it.
BOOST_DESCRIBE_STRUCT(Database, (), (id, subscription_id, customer_id, server_id, name, db_user,
                                     engine, db_password_enc, created_at, updated_at))
ZORVIK_DB_RECORD(Database)

struct FTPAccount {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  // Unique across customers and at most 64 characters; PostgreSQL refuses a longer name and does
  // not cut it.
  std::string username;
  std::string home_dir;
  // false here but true as the column's SQL default. Where migrate.cpp wants a false active flag
  // stored for a site, it names the member in as_given.
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(FTPAccount, (), (id, subscription_id, customer_id, username, home_dir,
                                       active, created_at, updated_at))
ZORVIK_DB_RECORD(FTPAccount)

struct CronJob {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  uint64_t site_id = 0;  // the site whose Linux user runs the job
  std::string label;
  std::string schedule;
  std::string command;
  std::string notify_mode;  // "none", "errors" or "always"
  std::string notify_email;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(CronJob, (), (id, subscription_id, customer_id, site_id, label, schedule,
                                    command, notify_mode, notify_email, active, created_at,
                                    updated_at))
ZORVIK_DB_RECORD(CronJob)

struct BackupSchedule {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  std::optional<uint64_t> customer_id;  // none for panel and node backups
  // Start-up sets rows where this is NULL or empty to "customer".
  std::string backup_type;              // "customer", "panel" or "node"
  std::optional<uint64_t> node_server_id;
  std::string name;
  std::string scope;
  std::string frequency;
  // The struct starts these four numbers at 0, whereas the columns default to hour 2, weekday 0,
  // month_day 1 and retention 7.
  int64_t hour = 0;
  int64_t weekday = 0;
  int64_t month_day = 0;
  int64_t retention = 0;
  std::string target;  // "local", "s3" or "ftp"
  std::string s3_bucket;
  std::string s3_path;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key_enc;
  std::string ftp_host;
  int64_t ftp_port = 0;
  std::string ftp_user;
  std::string ftp_password;  // legacy clear text, read only as a fall-back
  std::string ftp_password_enc;
  std::string ftp_path;
  std::string ftp_tls;
  bool ftp_no_check_cert = false;
  bool active = false;
  std::string repo_key_enc;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(BackupSchedule, (),
                      (id, subscription_id, customer_id, backup_type, node_server_id, name, scope,
                       frequency, hour, weekday, month_day, retention, target, s3_bucket, s3_path,
                       s3_endpoint, s3_access_key, s3_secret_key_enc, ftp_host, ftp_port, ftp_user,
                       ftp_password, ftp_password_enc, ftp_path, ftp_tls, ftp_no_check_cert, active,
                       repo_key_enc, created_at, updated_at))
ZORVIK_DB_RECORD(BackupSchedule)

struct BackupJob {
  uint64_t id = 0;
  // The column is NOT NULL, so a restore carries a schedule id just as a backup does.
  uint64_t schedule_id = 0;
  std::optional<uint64_t> customer_id;
  std::string backup_type;
  std::optional<uint64_t> node_server_id;
  std::string type;  // "backup" or "restore"
  std::string restore_type;
  // The index of unfinished jobs lists "running" and "pending" by name; a new unfinished status
  // would have to be added to its condition in hosting.cpp.
  std::string status;  // "pending", "running", "success", "failed", "prune_failed"
  std::string snapshot_id;
  int64_t size_bytes = 0;
  std::string details;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  std::string error_msg;
  std::optional<Time> pruned_at;
  std::string prune_error;
  std::string agent_job_token;  // follows a run on the agent across restarts
  // There is no updated_at: a job's progress shows in its status, started_at and finished_at.
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(BackupJob, (), (id, schedule_id, customer_id, backup_type, node_server_id,
                                      type, restore_type, status, snapshot_id, size_bytes, details,
                                      started_at, finished_at, error_msg, pruned_at, prune_error,
                                      agent_job_token, created_at))
ZORVIK_DB_RECORD(BackupJob)

// One row per certificate domain.
struct CertRegistry {
  uint64_t id = 0;
  std::string domain;
  std::string cert_type;  // "letsencrypt", "custom", "wildcard" or "snakeoil"
  std::string cert_path;
  std::string key_path;
  // The database splits this into the san_list column for lookups by host, trimming white space
  // and dropping empty parts: "a.test, b.test," becomes the two entries a.test and b.test.
  std::string san_names;  // comma-joined
  std::optional<uint64_t> server_id;  // NULL once the server is deleted
  Time obtained_at;
  std::optional<Time> expires_at;
  std::optional<Time> last_verified_at;
  std::string last_error;
  std::optional<Time> last_attempt_at;
  // Where an older database has both this column and attempt_count24h, Migrate copies the old
  // values over, keeps the new value where the old one is NULL, and then drops the old column.
  int64_t attempt_count_24h = 0;
  std::optional<Time> next_allowed_at;  // issuance back-off
  Time created_at;
  Time updated_at;
};
// san_list is left out on purpose: it is a generated column, and PostgreSQL refuses a statement
// that writes a value to one.
BOOST_DESCRIBE_STRUCT(CertRegistry, (), (id, domain, cert_type, cert_path, key_path, san_names,
                                         server_id, obtained_at, expires_at, last_verified_at,
                                         last_error, last_attempt_at, attempt_count_24h,
                                         next_allowed_at, created_at, updated_at))
ZORVIK_DB_RECORD(CertRegistry)

}  // namespace zorvik::models
