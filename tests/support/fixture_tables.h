#pragma once
// The tables the fixtures empty before each test. A TRUNCATE locks the
// tables it lists in that order, then the tables that reference them: so
// each list names parents before children (users, customers, resellers,
// packages, subscriptions, sites, domains; servers before what hangs on
// them), the order in which the workers' joins take their locks, and a
// worker's pass beside a fixture's TRUNCATE waits instead of deadlocking.

#include "db/sql.h"

namespace zorvik::testing {

// ApiTest, before the router is built.
inline constexpr db::Sql kApiTestTables =
    "TRUNCATE users, customers, resellers, user_sessions, login_attempts, audit_logs, "
    "panel_settings, api_keys, servers, cert_registry RESTART IDENTITY CASCADE";

// FleetTest, after ApiTest's.
inline constexpr db::Sql kFleetTestTables =
    "TRUNCATE packages, ip_addresses, server_metrics, server_metrics_histories, subscriptions, "
    "sites, dns_zones, mailboxes, domains, log_forwarding_configs RESTART IDENTITY CASCADE";

// Hosting::clear().
inline constexpr db::Sql kHostingTables =
    "TRUNCATE users, user_sessions, customers, resellers, reseller_plans, packages,"
    " subscriptions, sites, domains, subdomains, domain_aliases, databases, mailboxes,"
    " forwarders, ftp_accounts, cron_jobs, backup_schedules, wordpress_installations,"
    " joomla_installations, uptime_monitors RESTART IDENTITY CASCADE";

}  // namespace zorvik::testing
