/*
 * Plain row structs without methods. The macros after each struct list its members by name and
 * register it as a record, and the column rules in servers.cpp refer to the same names.
 * std::optional stands for a value that may be missing. A new object starts at zero, false or
 * empty and not at the SQL defaults, so code that reads one before it is stored does not see those
 * defaults.
 */
#pragma once
// Hosting contracts and the fleet: subscriptions with their resource limits,
// managed servers, their IP addresses, metrics samples and the one log
// forwarding configuration.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

struct Subscription {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  uint64_t package_id = 0;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> mail_server_id;
  std::optional<uint64_t> ip_address_id;
  // The expiry index in servers.cpp compares this text with 'active'; any other spelling keeps the
  // row out of it.
  std::string status;
  std::string home_dir;
  std::string main_domain;
  std::string master_ftp_username;
  std::string master_ftp_home;
  int64_t disk_usage_mb = 0;
  // Unset means no end date, which also keeps the subscription out of the expiry index.
  std::optional<Time> expires_at;
  Time created_at;
  Time updated_at;
};
// The empty brackets say that there are no base classes. A member missing from the list still
// compiles but is invisible to code that works through the description.
BOOST_DESCRIBE_STRUCT(Subscription, (),
                      (id, customer_id, package_id, server_id, mail_server_id, ip_address_id,
                       status, home_dir, main_domain, master_ftp_username, master_ftp_home,
                       disk_usage_mb, expires_at, created_at, updated_at))
ZORVIK_DB_RECORD(Subscription)

struct ResourceLimit {
  uint64_t id = 0;
  // Unique in the table, so it identifies the limits row as well as id does.
  uint64_t subscription_id = 0;
  int64_t cpu_quota_percent = 0;
  int64_t memory_max_mb = 0;
  int64_t io_read_bps = 0;
  int64_t io_write_bps = 0;
  // Starts at 0 here, while the column default is 512.
  int64_t tasks_max = 0;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(ResourceLimit, (),
                      (id, subscription_id, cpu_quota_percent, memory_max_mb, io_read_bps,
                       io_write_bps, tasks_max, created_at, updated_at))
ZORVIK_DB_RECORD(ResourceLimit)

struct Server {
  uint64_t id = 0;
  std::string name;
  std::string hostname;
  std::string agent_url;
  std::string agent_token;       // sealed (crypto/stored_token.h)
  std::string agent_token_hash;  // its lookup hash
  std::string panel_url;
  std::string phpmyadmin_path;
  std::string roundcube_path;
  bool mail_srs_enabled = false;
  std::string mail_srs_domain;
  std::string mail_hostname;
  std::string panel_ssl_mode;
  std::string panel_ssl_cert;
  std::string panel_ssl_key;
  std::string mail_ssl_mode;
  std::string mail_ssl_cert;
  std::string mail_ssl_key;
  std::string webserver;
  // The column default 'standalone' is a list of one entry; testing for a role means splitting at
  // the commas, not comparing the whole text.
  std::string roles;  // comma-separated
  int64_t max_accounts = 0;
  int64_t max_sites = 0;
  int64_t max_mailboxes = 0;
  int64_t max_databases = 0;
  // In gigabytes, while a subscription's disk_usage_mb is in megabytes; comparing the two takes a
  // conversion.
  int64_t max_disk_gb = 0;
  std::string agent_tls_fingerprint;  // lower-case hex SHA-256; empty = not pinned
  std::string install_token;  // sealed, as agent_token
  // Has to be written together with install_token: the index lies on the hash, and a stale one no
  // longer matches the token.
  std::string install_token_hash;
  // The install routes refuse the install token from then on; rows without
  // it count from created_at.
  std::optional<Time> install_token_expires_at;
  std::string update_channel;
  bool active = false;
  Time created_at;
  Time updated_at;
};
// Tokens, certificates and keys are described here like the plain members. What keeps them out of
// replies is never_sent() in servers.cpp, so a new secret member needs that rule there as well.
BOOST_DESCRIBE_STRUCT(Server, (),
                      (id, name, hostname, agent_url, agent_token, agent_token_hash, panel_url,
                       phpmyadmin_path,
                       roundcube_path, mail_srs_enabled, mail_srs_domain, mail_hostname,
                       panel_ssl_mode, panel_ssl_cert, panel_ssl_key, mail_ssl_mode, mail_ssl_cert,
                       mail_ssl_key, webserver, roles, max_accounts, max_sites, max_mailboxes,
                       max_databases, max_disk_gb, agent_tls_fingerprint, install_token,
                       install_token_hash, install_token_expires_at, update_channel, active,
                       created_at, updated_at))
ZORVIK_DB_RECORD(Server)

struct IPAddress {
  uint64_t id = 0;
  uint64_t server_id = 0;
  std::string address;
  std::string type;
  // Neither this link nor subscription_id has a foreign key, and each can be unset on its own.
  std::optional<uint64_t> reseller_id;
  std::optional<uint64_t> subscription_id;
  std::string nat_address;
  std::string comment;
  bool active = false;
  bool hosting_blocked = false;
  bool pending_ip_migration = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(IPAddress, (),
                      (id, server_id, address, type, reseller_id, subscription_id, nat_address,
                       comment, active, hosting_blocked, pending_ip_migration, created_at,
                       updated_at))
ZORVIK_DB_RECORD(IPAddress)

// The latest sample of one server.
struct ServerMetrics {
  uint64_t id = 0;
  uint64_t server_id = 0;
  double cpu_usage_pct = 0;
  double memory_usage_pct = 0;
  double disk_usage_pct = 0;
  double disk_total_gb = 0;
  double disk_free_gb = 0;
  int64_t account_count = 0;
  double load1 = 0;
  // When the sample was taken; the row has no separate creation time.
  Time collected_at;
};
BOOST_DESCRIBE_STRUCT(ServerMetrics, (),
                      (id, server_id, cpu_usage_pct, memory_usage_pct, disk_usage_pct,
                       disk_total_gb, disk_free_gb, account_count, load1, collected_at))
ZORVIK_DB_RECORD(ServerMetrics)

struct ServerMetricsHistory {
  uint64_t id = 0;
  // Not unique here, unlike in ServerMetrics: a server can have many rows, told apart by
  // collected_at.
  uint64_t server_id = 0;
  double cpu_usage_pct = 0;
  double memory_usage_pct = 0;
  double disk_usage_pct = 0;
  double load1 = 0;
  Time collected_at;
};
BOOST_DESCRIBE_STRUCT(ServerMetricsHistory, (),
                      (id, server_id, cpu_usage_pct, memory_usage_pct, disk_usage_pct, load1,
                       collected_at))
ZORVIK_DB_RECORD(ServerMetricsHistory)

struct LogForwardingConfig {
  uint64_t id = 0;
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  std::string ca_cert;
  std::string permitted_peer;
  // The src_ switches start off in a new object, though the columns default to on.
  bool src_auth = false;
  bool src_nginx = false;
  bool src_mail = false;
  bool src_fail2ban = false;
  bool src_panel_audit = false;
  bool src_journal = false;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(LogForwardingConfig, (),
                      (id, enabled, host, port, ca_cert, permitted_peer, src_auth, src_nginx,
                       src_mail, src_fail2ban, src_panel_audit, src_journal, updated_at))
ZORVIK_DB_RECORD(LogForwardingConfig)

}  // namespace zorvik::models
