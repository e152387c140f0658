/*
 * Sets out how the six record types of models/hosting.h are stored. Each type has a list of column
 * options, most have a list of extra indexes, and a table macro at the end binds both to the
 * struct and its table name. Migrate in models/migrate.cpp syncs the schema before it runs its
 * fixed statements, foreign keys, counters and page indexes. Those later steps name these tables
 * and columns as literal SQL text, so a rename here has to be made there and in models/fixups.cpp
 * as well.
 */
#include "models/hosting.h"

namespace zorvik::models {

using db::col;

// created_at and updated_at have no entry here although the indexes below use created_at: the list
// adds options to the described members and need not name them all. name is unique over the whole
// table, so two customers cannot both have a database called "shop", even on different servers.
constexpr db::Column kDatabaseColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index().ref(),
    col("customer_id").not_null().index().ref(),
    col("server_id").index().omit_empty(),
    col("name").not_null().unique_index(),
    col("db_user").not_null(),
    col("engine").not_null().default_sql("'mysql'"),
    col("db_password_enc").never_sent(),
};
// The lists' sort keys, each with the id that breaks its ties.
constexpr db::Index kDatabaseIndexes[] = {
    {"idx_databases_created_at", "created_at, id"},
    {"idx_databases_db_user", "db_user, id"},
    {"idx_databases_customer_created", "customer_id, created_at, id"},
};
// Ending customer_id, created_at with id lets one customer's list be read in order straight from
// the index, and rows created at the same moment keep a fixed order between pages.
ZORVIK_DB_TABLE_INDEXED(Database, "databases", kDatabaseColumns, kDatabaseIndexes)

constexpr db::Column kFTPAccountColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index().ref(),
    col("customer_id").not_null().index().ref(),
    col("username").varchar(64).not_null().unique_index(),
    col("home_dir").not_null(),
    col("active").not_null().default_sql("true"),
};
// created_at, id: the lists' default order with its tie-breaker, so that a
// page's ids, however deep, come from the index alone; the other sort keys
// likewise (username is unique, customer_id's groups are small).
constexpr db::Index kFTPAccountIndexes[] = {{"idx_ftp_sub_active", "subscription_id, active"},
                                            {"idx_ftp_accounts_created_id", "created_at, id"},
                                            {"idx_ftp_accounts_home_id", "home_dir, id"},
                                            {"idx_ftp_accounts_active_id", "active, id"}};
// Do not name an index here idx_ftp_accounts_created_at: Migrate drops that name after the schema
// sync whenever it finds it, so the index would be gone again at the end of the same start.
ZORVIK_DB_TABLE_INDEXED(FTPAccount, "ftp_accounts", kFTPAccountColumns, kFTPAccountIndexes)

constexpr db::Column kCronJobColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index().ref(),
    col("customer_id").not_null().index().ref(),
    col("site_id").not_null().index().ref(),
    col("label").not_null(),
    col("schedule").not_null(),
    col("command").not_null(),
    col("notify_mode").not_null().default_sql("'none'"),
    col("active").not_null().default_sql("true"),
};
// As the FTP accounts' (above).
constexpr db::Index kCronJobIndexes[] = {{"idx_crons_sub_active", "subscription_id, active"},
                                         {"idx_cron_jobs_created_id", "created_at, id"},
                                         {"idx_cron_jobs_label_id", "label, id"},
                                         {"idx_cron_jobs_schedule_id", "schedule, id"},
                                         {"idx_cron_jobs_active_id", "active, id"}};
// Migrate adds a foreign key on site_id with ON DELETE CASCADE, so deleting a site deletes its
// jobs. Before that it inserts an inactive placeholder site for jobs whose site is missing,
// because one such row would make adding the key fail.
ZORVIK_DB_TABLE_INDEXED(CronJob, "cron_jobs", kCronJobColumns, kCronJobIndexes)

constexpr db::Column kBackupScheduleColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index(),
    col("customer_id").index(),
    col("backup_type").not_null().default_sql("'customer'").index(),
    col("node_server_id").index(),
    col("name").not_null(),
    col("scope").not_null(),
    col("frequency").not_null(),
    col("hour").not_null().default_sql("2"),
    col("weekday").not_null().default_sql("0"),
    col("month_day").not_null().default_sql("1"),
    col("retention").not_null().default_sql("7"),
    col("target").not_null().default_sql("'local'"),
    col("s3_secret_key_enc").not_null().default_sql("''").never_sent(),
    col("ftp_port").not_null().default_sql("21"),
    col("ftp_password").never_sent(),
    col("ftp_password_enc").not_null().default_sql("''").never_sent(),
    col("ftp_tls").not_null().default_sql("''"),
    col("ftp_no_check_cert").not_null().default_sql("false"),
    col("active").not_null().default_sql("true"),
    col("repo_key_enc").not_null().default_sql("''").never_sent(),
};
// The due check walks the active schedules by id.
constexpr db::Index kBackupScheduleIndexes[] = {
    {"idx_bksched_sub_active", "subscription_id, active"},
    {"idx_bksched_active_id", "id", false, db::Sql("active")},
};
// customer_id carries no not_null, and Migrate lifts the constraint from databases that still have
// it. The partial index on active schedules stays small: with 1000 schedules of which 40 are
// active it holds 40 entries, already in id order. A further index on customer_id and name is made
// by Migrate, not here.
ZORVIK_DB_TABLE_INDEXED(BackupSchedule, "backup_schedules", kBackupScheduleColumns,
                        kBackupScheduleIndexes)

constexpr db::Column kBackupJobColumns[] = {
    col("id").primary_key(),
    col("schedule_id").not_null().index().ref(),
    col("customer_id").index(),
    col("backup_type").not_null().default_sql("'customer'").index(),
    col("node_server_id").index(),
    col("type").not_null().default_sql("'backup'"),
    col("status").not_null().default_sql("'pending'"),
    col("pruned_at").index(),
    col("agent_job_token").index().never_sent(),
};
// The job lists are the newest rows: of every job and of those still
// running (a customer's or a schedule's own through their ids' indexes).
constexpr db::Index kBackupJobIndexes[] = {
    {"idx_bkjob_sched_status", "schedule_id, status"},
    {"idx_bkjob_created_at", "created_at"},
    {"idx_bkjob_active_created", "created_at", false,
     db::Sql("status IN ('running', 'pending')")},
};
// A job drops out of idx_bkjob_active_created once its status is neither running nor pending, so
// that index stays as small as the work in flight while the table grows. PostgreSQL uses it just
// for queries whose own condition implies the same statuses.
ZORVIK_DB_TABLE_INDEXED(BackupJob, "backup_jobs", kBackupJobColumns, kBackupJobIndexes)

constexpr db::Column kCertRegistryColumns[] = {
    col("id").primary_key(),
    col("domain").not_null().unique_index(),
    col("cert_type").not_null().default_sql("'letsencrypt'"),
    col("cert_path").not_null(),
    col("key_path").not_null(),
    col("san_names").never_sent(),
    col("server_id").index().ref().omit_empty(),
    col("expires_at").index().omit_empty(),
    col("last_verified_at").omit_empty(),
    col("last_error").omit_empty(),
    col("last_attempt_at").omit_empty(),
    col("attempt_count_24h").not_null().default_sql("0"),
    col("next_allowed_at").omit_empty(),
};
// The table has one more column, san_list, which Migrate adds as a generated column computed from
// san_names; renaming or retyping san_names therefore affects it too. Migrate also renames the
// legacy attempt_count24h before the schema sync, since afterwards the new column would already
// stand empty beside the old one.
ZORVIK_DB_TABLE(CertRegistry, "cert_registry", kCertRegistryColumns)

}  // namespace zorvik::models
