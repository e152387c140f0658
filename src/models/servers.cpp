/*
 * Maps subscriptions, servers, addresses, metrics and log forwarding to their tables. Each list
 * names only the members that need a column rule, and the macro after it registers the list with
 * its struct; the INDEXED form also takes indexes that span several columns or cover only some
 * rows. ref() marks a foreign key, so a link without it, such as mail_server_id, is not checked by
 * the database.
 */
#include "models/servers.h"

namespace zorvik::models {

using db::col;

// The columns without not_null() that end in omit_empty() match the optional members of the
// struct: an unset one is NULL in the table and missing from the reply.
constexpr db::Column kSubscriptionColumns[] = {
    col("id").primary_key(),
    col("customer_id").not_null().index().ref(),
    col("package_id").not_null().index(),
    col("server_id").index().ref().omit_empty(),
    col("mail_server_id").index().omit_empty(),
    col("ip_address_id").index().omit_empty(),
    col("status").not_null().default_sql("'active'").index(),
    col("home_dir").not_null(),
    col("main_domain").not_null(),
    col("master_ftp_username").varchar(32).default_sql("''"),
    col("master_ftp_home").default_sql("''"),
    col("disk_usage_mb").not_null().default_sql("0"),
    col("expires_at").omit_empty(),
};
// The expiry checks and the expiry worker walk the active subscriptions
// with an end date by id.
constexpr db::Index kSubscriptionIndexes[] = {
    {"idx_subscriptions_active_expiring_id", "id", false,
     db::Sql("status = 'active' AND expires_at IS NOT NULL")},
};
// An active subscription without expires_at is not in this index, nor is a dated one with another
// status. A query can use it only if its own conditions imply both parts, so the index and the
// expiry queries have to change together.
ZORVIK_DB_TABLE_INDEXED(Subscription, "subscriptions", kSubscriptionColumns, kSubscriptionIndexes)

constexpr db::Column kResourceLimitColumns[] = {
    col("id").primary_key(),
    col("subscription_id").not_null().unique_index().ref(),
    col("cpu_quota_percent").not_null().default_sql("0"),
    col("memory_max_mb").not_null().default_sql("0"),
    col("io_read_bps").not_null().default_sql("0"),
    col("io_write_bps").not_null().default_sql("0"),
    col("tasks_max").not_null().default_sql("512"),
};
// The unique index allows one limits row per subscription; a second insert fails, so a change has
// to update the existing row.
ZORVIK_DB_TABLE(ResourceLimit, "resource_limits", kResourceLimitColumns)

constexpr db::Column kServerColumns[] = {
    col("id").primary_key(),
    col("name").not_null(),
    col("hostname").not_null(),
    col("agent_url").not_null(),
    col("agent_token").not_null().never_sent(),
    col("agent_token_hash").not_null().default_sql("''").never_sent().index(),
    col("panel_url").not_null().default_sql("''"),
    col("phpmyadmin_path").not_null().default_sql("'/phpmyadmin'"),
    col("roundcube_path").not_null().default_sql("'/webmail'"),
    col("mail_srs_enabled").not_null().default_sql("false"),
    col("mail_srs_domain").not_null().default_sql("''"),
    col("mail_hostname").not_null().default_sql("''"),
    col("panel_ssl_mode").not_null().default_sql("'letsencrypt'"),
    col("panel_ssl_cert").never_sent(),
    col("panel_ssl_key").never_sent(),
    col("mail_ssl_mode").not_null().default_sql("'letsencrypt'"),
    col("mail_ssl_cert").never_sent(),
    col("mail_ssl_key").never_sent(),
    col("webserver").not_null().default_sql("'nginx'"),
    col("roles").not_null().default_sql("'standalone'"),
    col("max_accounts").not_null().default_sql("0"),
    col("max_sites").not_null().default_sql("0"),
    col("max_mailboxes").not_null().default_sql("0"),
    col("max_databases").not_null().default_sql("0"),
    col("max_disk_gb").not_null().default_sql("0"),
    col("agent_tls_fingerprint").not_null().default_sql("''"),
    col("install_token").not_null().default_sql("''").never_sent(),
    col("install_token_hash").not_null().default_sql("''").never_sent().index(),
    col("install_token_expires_at").never_sent(),
    col("update_channel").not_null().default_sql("''"),
    col("active").not_null().default_sql("true"),
};
// The indexed hashes let a token be looked up without unsealing the rows one by one. These indexes
// are not unique, so rows that share the column default do not collide.
ZORVIK_DB_TABLE(Server, "servers", kServerColumns)

constexpr db::Column kIPAddressColumns[] = {
    col("id").primary_key(),
    col("server_id").not_null().index().ref(),
    col("address").not_null().unique_index(),
    col("type").not_null().default_sql("'shared'"),
    col("reseller_id").index().omit_empty(),
    col("subscription_id").index().omit_empty(),
    col("active").not_null().default_sql("true"),
    col("hosting_blocked").not_null().default_sql("false"),
    col("pending_ip_migration").not_null().default_sql("false"),
};
// An address is unique over the whole table, not per server, so moving one means changing
// server_id on its row, not adding a second row.
ZORVIK_DB_TABLE(IPAddress, "ip_addresses", kIPAddressColumns)

constexpr db::Column kServerMetricsColumns[] = {
    col("id").primary_key(),
    col("server_id").not_null().unique_index().ref(),
};
// At most one row per server: a new sample has to overwrite the old one.
ZORVIK_DB_TABLE(ServerMetrics, "server_metrics", kServerMetricsColumns)

constexpr db::Column kServerMetricsHistoryColumns[] = {
    col("id").primary_key(),
    col("server_id").not_null(),
};
// Serves one server's samples over a span of time. As server_id comes first, a search by server
// alone is served too, and the column needs no index() of its own.
constexpr db::Index kServerMetricsHistoryIndexes[] = {
    {"idx_smh_server_time", "server_id, collected_at"},
};
ZORVIK_DB_TABLE_INDEXED(ServerMetricsHistory, "server_metrics_histories",
                        kServerMetricsHistoryColumns, kServerMetricsHistoryIndexes)

constexpr db::Column kLogForwardingConfigColumns[] = {
    col("id").primary_key(),
    col("enabled").not_null().default_sql("false"),
    col("host").varchar(255),
    col("port").not_null().default_sql("6514"),
    col("permitted_peer").varchar(255),
    col("src_auth").not_null().default_sql("true"),
    col("src_nginx").not_null().default_sql("true"),
    col("src_mail").not_null().default_sql("true"),
    col("src_fail2ban").not_null().default_sql("true"),
    col("src_panel_audit").not_null().default_sql("true"),
    col("src_journal").not_null().default_sql("true"),
};
// By the defaults a row has enabled off but its six sources on, so switching enabled on selects
// them all without touching the src_ flags.
ZORVIK_DB_TABLE(LogForwardingConfig, "log_forwarding_configs", kLogForwardingConfigColumns)

}  // namespace zorvik::models
