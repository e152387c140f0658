/*
 * Builds a compile-time table of the HTTP routes under /admin and hands it to other code as a
 * read-only span. Each row ties a method and path pattern to the kAdmin chain and to a handler
 * type and method, both given as string literals, so no handler is called here and the compiler
 * does not check a misspelled name against the real class. Rows that need different treatment pass
 * through DbOnly, TakesBody or StreamsBody, which must work in constant expressions because the
 * array is constexpr. Some literal paths also fit a parameter pattern, as /admin/repair/all fits
 * /admin/repair/:name, so row order deserves care when editing.
 */
#include "app/route_table.h"
#include "handlers/customers/logo_upload_handler.h"

namespace zorvik::app {

namespace {

// Administrator routes for panel settings, servers and operations, in
// registration order. Entries marked "thin" call a shared method of their
// type with a fixed scope or flag.

constexpr Route kAdminPanelRoutes[] = {
    // /admin/settings
    {"GET", "/admin/settings/servers", Chain::kAdmin, "SettingsHandler", "ListServers"},
    {"POST", "/admin/settings/servers", Chain::kAdmin, "SettingsHandler", "CreateServer"},
    {"PUT", "/admin/settings/servers/:id", Chain::kAdmin, "SettingsHandler", "UpdateServer"},
    {"POST", "/admin/settings/servers/:id/repin-tls", Chain::kAdmin, "SettingsHandler", "RepinAgentTLS"},
    {"DELETE", "/admin/settings/servers/:id", Chain::kAdmin, "SettingsHandler", "DeleteServer"},
    {"POST", "/admin/settings/servers/provision", Chain::kAdmin, "SettingsHandler", "ProvisionServer"},
    {"POST", "/admin/settings/servers/:id/update-agent", Chain::kAdmin, "SettingsHandler", "UpdateServerAgent"},
    DbOnly({"GET", "/admin/settings/servers/suggestions", Chain::kAdmin, "SettingsHandler", "ServerSuggestions"}),
    DbOnly({"GET", "/admin/settings/servers/:id/metrics", Chain::kAdmin, "SettingsHandler", "ServerMetricsEndpoint"}),
    DbOnly({"GET", "/admin/settings/servers/:id/metrics-history", Chain::kAdmin, "SettingsHandler", "ServerMetricsHistory"}),
    {"POST", "/admin/settings/servers/:id/ssl", Chain::kAdmin, "SettingsHandler", "InstallServerSSL"},
    {"GET", "/admin/settings/server-info", Chain::kAdmin, "ServerSettingsHandler", "GetServerInfo"},
    {"PUT", "/admin/settings/timezone", Chain::kAdmin, "ServerSettingsHandler", "SetTimezone"},
    {"PUT", "/admin/settings/hostname", Chain::kAdmin, "ServerSettingsHandler", "SetHostname"},
    DbOnly({"GET", "/admin/settings/panel", Chain::kAdmin, "ServerSettingsHandler", "GetPanelSettings"}),
    {"PUT", "/admin/settings/panel", Chain::kAdmin, "ServerSettingsHandler", "UpdatePanelSettings"},
    {"POST", "/admin/settings/panel/reissue-ssl", Chain::kAdmin, "ServerSettingsHandler", "ReissuePanelSSL"},
    {"GET", "/admin/settings/panel/ssl-status", Chain::kAdmin, "ServerSettingsHandler", "GetPanelSSLStatus"},
    {"GET", "/admin/settings/dns", Chain::kAdmin, "ServerSettingsHandler", "GetDNSSettings"},
    DbOnly({"PUT", "/admin/settings/dns", Chain::kAdmin, "ServerSettingsHandler", "UpdateDNSSettings"}),
    {"GET", "/admin/settings/web", Chain::kAdmin, "ServerSettingsHandler", "GetWebConfig"},
    {"PUT", "/admin/settings/web", Chain::kAdmin, "ServerSettingsHandler", "UpdateWebConfig"},
    {"GET", "/admin/settings/security", Chain::kAdmin, "ServerSettingsHandler", "GetSecurityConfig"},
    {"PUT", "/admin/settings/security/ssh", Chain::kAdmin, "ServerSettingsHandler", "UpdateSSHConfig"},
    {"PUT", "/admin/settings/security/updates", Chain::kAdmin, "ServerSettingsHandler", "UpdateUnattendedUpgrades"},
    DbOnly({"GET", "/admin/settings/password-policy", Chain::kAdmin, "ServerSettingsHandler", "GetPasswordPolicy"}),
    DbOnly({"PUT", "/admin/settings/password-policy", Chain::kAdmin, "ServerSettingsHandler", "UpdatePasswordPolicy"}),
    DbOnly({"GET", "/admin/settings/login-protection", Chain::kAdmin, "ServerSettingsHandler", "GetLoginProtection"}),
    DbOnly({"PUT", "/admin/settings/login-protection", Chain::kAdmin, "ServerSettingsHandler", "UpdateLoginProtection"}),
    DbOnly({"GET", "/admin/settings/ip-whitelist", Chain::kAdmin, "ServerSettingsHandler", "GetIPWhitelist"}),
    DbOnly({"PUT", "/admin/settings/ip-whitelist", Chain::kAdmin, "ServerSettingsHandler", "UpdateIPWhitelist"}),
    DbOnly({"GET", "/admin/settings/maintenance", Chain::kAdmin, "ServerSettingsHandler", "GetMaintenanceMode"}),
    DbOnly({"PUT", "/admin/settings/maintenance", Chain::kAdmin, "ServerSettingsHandler", "UpdateMaintenanceMode"}),
    {"GET", "/admin/settings/mysql-remote", Chain::kAdmin, "ServerSettingsHandler", "GetMySQLRemote"},
    {"PUT", "/admin/settings/mysql-remote", Chain::kAdmin, "ServerSettingsHandler", "UpdateMySQLRemote"},
    {"GET", "/admin/settings/mail", Chain::kAdmin, "ServerSettingsHandler", "GetMailSettings"},
    {"PUT", "/admin/settings/mail", Chain::kAdmin, "ServerSettingsHandler", "UpdateMailSettings"},
    {"GET", "/admin/settings/rbl", Chain::kAdmin, "ServerSettingsHandler", "GetRBLConfig"},
    {"PUT", "/admin/settings/rbl", Chain::kAdmin, "ServerSettingsHandler", "UpdateRBLConfig"},
    DbOnly({"GET", "/admin/settings/backup", Chain::kAdmin, "ServerSettingsHandler", "GetBackupSettings"}),
    DbOnly({"PUT", "/admin/settings/backup", Chain::kAdmin, "ServerSettingsHandler", "UpdateBackupSettings"}),
    {"POST", "/admin/settings/backup/test", Chain::kAdmin, "ServerSettingsHandler", "TestBackupConnection"},
    DbOnly({"GET", "/admin/settings/log-forwarding", Chain::kAdmin, "ServerSettingsHandler", "GetLogForwarding"}),
    {"PUT", "/admin/settings/log-forwarding", Chain::kAdmin, "ServerSettingsHandler", "UpdateLogForwarding"},
    {"POST", "/admin/settings/log-forwarding/test", Chain::kAdmin, "ServerSettingsHandler", "TestLogForwarding"},
    DbOnly({"GET", "/admin/settings/oidc", Chain::kAdmin, "OIDCHandler", "GetOIDCConfig"}),
    DbOnly({"PUT", "/admin/settings/oidc", Chain::kAdmin, "OIDCHandler", "UpdateOIDCConfig"}),
    {"POST", "/admin/settings/oidc/test", Chain::kAdmin, "OIDCHandler", "TestOIDCConfig"},
    TakesBody(handlers::kLogoRouteBody, {"POST", "/admin/settings/logo", Chain::kAdmin, "LogoUploadHandler", "AdminUploadLogo"}),

    // /admin/firewall
    {"GET", "/admin/firewall/status", Chain::kAdmin, "FirewallHandler", "GetStatus"},
    {"GET", "/admin/firewall/rules", Chain::kAdmin, "FirewallHandler", "GetRules"},
    {"POST", "/admin/firewall/rules", Chain::kAdmin, "FirewallHandler", "AddRule"},
    {"PUT", "/admin/firewall/rules", Chain::kAdmin, "FirewallHandler", "UpdateRule"},
    {"DELETE", "/admin/firewall/rules", Chain::kAdmin, "FirewallHandler", "DeleteRule"},
    {"POST", "/admin/firewall/toggle", Chain::kAdmin, "FirewallHandler", "Toggle"},
    {"GET", "/admin/firewall/geoip", Chain::kAdmin, "FirewallHandler", "GetGeoBlock"},
    {"POST", "/admin/firewall/geoip", Chain::kAdmin, "FirewallHandler", "SetGeoBlock"},

    // /admin/malware-scans
    DbOnly({"GET", "/admin/malware-scans", Chain::kAdmin, "MalwareScannerHandler", "AdminListAllScans"}),

    // /admin/malware-scanner
    {"POST", "/admin/malware-scanner/ensure-dependencies", Chain::kAdmin, "MalwareScannerHandler", "EnsureDependencies"},

    // /admin/security
    {"GET", "/admin/security/audit", Chain::kAdmin, "SecurityHandler", "AdminSecurityAudit"},
    {"GET", "/admin/security/cra", Chain::kAdmin, "SecurityHandler", "AdminCRAReport"},
    {"GET", "/admin/security/cra/sbom", Chain::kAdmin, "SecurityHandler", "AdminCRASBOM"},
    {"GET", "/admin/security/cra/security-txt", Chain::kAdmin, "SecurityHandler", "GetSecurityTxt"},
    {"PUT", "/admin/security/cra/security-txt", Chain::kAdmin, "SecurityHandler", "UpdateSecurityTxt"},
    {"POST", "/admin/security/cra/security-txt/publish", Chain::kAdmin, "SecurityHandler", "PublishSecurityTxt"},
    {"GET", "/admin/security/incidents", Chain::kAdmin, "SecurityHandler", "ListIncidents"},
    {"POST", "/admin/security/incidents", Chain::kAdmin, "SecurityHandler", "CreateIncident"},
    {"PUT", "/admin/security/incidents/:id", Chain::kAdmin, "SecurityHandler", "UpdateIncident"},
    {"DELETE", "/admin/security/incidents/:id", Chain::kAdmin, "SecurityHandler", "DeleteIncident"},
    {"GET", "/admin/security/cra/cve", Chain::kAdmin, "SecurityHandler", "AdminCVEReport"},
    {"PUT", "/admin/security/cra/cve/settings", Chain::kAdmin, "SecurityHandler", "UpdateCVESettings"},
    {"GET", "/admin/security/cra/php-support", Chain::kAdmin, "SecurityHandler", "AdminPHPSupport"},
    {"GET", "/admin/security/cra/sbom-cve", Chain::kAdmin, "SecurityHandler", "AdminSBOMCVEReport"},
    {"PUT", "/admin/security/cra/sbom-cve/settings", Chain::kAdmin, "SecurityHandler", "UpdateSBOMCVESettings"},
    {"GET", "/admin/security/cra/container-cve", Chain::kAdmin, "SecurityHandler", "AdminContainerCVEReport"},
    {"GET", "/admin/security/cra/snapshots", Chain::kAdmin, "SecurityHandler", "ListCRASnapshots"},
    {"POST", "/admin/security/cra/snapshots", Chain::kAdmin, "SecurityHandler", "CreateCRASnapshot"},
    {"GET", "/admin/security/cra/snapshots/:id", Chain::kAdmin, "SecurityHandler", "DownloadCRASnapshot"},
    {"DELETE", "/admin/security/cra/snapshots/:id", Chain::kAdmin, "SecurityHandler", "DeleteCRASnapshot"},
    {"GET", "/admin/security/apparmor", Chain::kAdmin, "SecurityHandler", "AdminAppArmorStatus"},
    {"POST", "/admin/security/fix", Chain::kAdmin, "SecurityHandler", "AdminSecurityFix"},

    // /admin/servers
    {"POST", "/admin/servers/:id/apparmor/mode", Chain::kAdmin, "SecurityHandler", "AdminSetAppArmorMode"},
    {"GET", "/admin/servers/:id/apparmor/denials", Chain::kAdmin, "SecurityHandler", "AdminAppArmorDenials"},
    {"GET", "/admin/servers/:id/resource-usage", Chain::kAdmin, "SiteHandler", "AdminServerResourceUsage"},

    // /admin/dashboard
    {"GET", "/admin/dashboard/health", Chain::kAdmin, "SiteHandler", "AdminFleetHealth"},
    {"GET", "/admin/dashboard/resource-hotspots", Chain::kAdmin, "SiteHandler", "AdminResourceHotspots"},
    {"GET", "/admin/dashboard/kpis", Chain::kAdmin, "DashboardKPIHandler", "AdminDashboardKPIs"},

    // /admin/system
    {"GET", "/admin/system/postgres-status", Chain::kAdmin, "SecurityHandler", "AdminPostgresStatus"},
    {"POST", "/admin/system/postgres-upgrade", Chain::kAdmin, "SecurityHandler", "AdminPostgresUpgrade"},
    DbOnly({"GET", "/admin/system/stats", Chain::kAdmin, "SystemHandler", "Stats"}),
    {"GET", "/admin/system/metrics", Chain::kAdmin, "SystemHandler", "Metrics"},
    {"GET", "/admin/system/services", Chain::kAdmin, "SystemHandler", "Services"},
    {"GET", "/admin/system/fail2ban", Chain::kAdmin, "SystemHandler", "Fail2ban"},
    {"POST", "/admin/system/fail2ban/unban", Chain::kAdmin, "SystemHandler", "Unban"},
    {"GET", "/admin/system/opcache/:version", Chain::kAdmin, "SystemHandler", "OPcacheStatus"},
    {"POST", "/admin/system/opcache/:version/reset", Chain::kAdmin, "SystemHandler", "OPcacheReset"},
    {"GET", "/admin/system/update-status", Chain::kAdmin, "SystemHandler", "UpdateStatus"},
    {"GET", "/admin/system/changelog", Chain::kAdmin, "SystemHandler", "GetChangelog"},
    {"POST", "/admin/system/upgrade", Chain::kAdmin, "SystemHandler", "TriggerUpgrade"},
    {"POST", "/admin/system/reset-to-channel", Chain::kAdmin, "SystemHandler", "TriggerResetToChannel"},
    {"PUT", "/admin/system/update-settings", Chain::kAdmin, "SystemHandler", "UpdateSettings"},
    {"POST", "/admin/system/repair", Chain::kAdmin, "SystemHandler", "RepairSites"},
    {"POST", "/admin/system/reboot", Chain::kAdmin, "SystemHandler", "Reboot"},
    DbOnly({"GET", "/admin/system/whats-new", Chain::kAdmin, "SystemHandler", "GetWhatsNew"}),
    {"GET", "/admin/system/logs", Chain::kAdmin, "LogsBrowserHandler", "GetLogs"},
    {"GET", "/admin/system/orphans", Chain::kAdmin, "SystemHandler", "ListOrphans"},
    {"POST", "/admin/system/orphans/cleanup", Chain::kAdmin, "SystemHandler", "CleanupOrphan"},
    {"POST", "/admin/system/apache-orphans/cleanup", Chain::kAdmin, "SystemHandler", "CleanupApacheOrphan"},

    // /admin/fail2ban
    {"GET", "/admin/fail2ban/jails", Chain::kAdmin, "Fail2banHandler", "ListJails"},
    {"PUT", "/admin/fail2ban/jails/:name", Chain::kAdmin, "Fail2banHandler", "UpdateJail"},
    {"DELETE", "/admin/fail2ban/jails/:name/bans/:ip", Chain::kAdmin, "Fail2banHandler", "UnbanIP"},
    {"GET", "/admin/fail2ban/whitelist", Chain::kAdmin, "Fail2banHandler", "GetWhitelist"},
    {"PUT", "/admin/fail2ban/whitelist", Chain::kAdmin, "Fail2banHandler", "SetWhitelist"},

    // /admin/audit-logs
    DbOnly({"GET", "/admin/audit-logs", Chain::kAdmin, "AuditLogHandler", "List"}),

    // /admin/notifications
    DbOnly({"GET", "/admin/notifications/settings", Chain::kAdmin, "NotificationHandler", "ListSettings"}),
    DbOnly({"PUT", "/admin/notifications/settings", Chain::kAdmin, "NotificationHandler", "UpdateSettings"}),
    DbOnly({"GET", "/admin/notifications/templates", Chain::kAdmin, "NotificationHandler", "ListTemplates"}),
    DbOnly({"PUT", "/admin/notifications/templates/:id", Chain::kAdmin, "NotificationHandler", "UpdateTemplate"}),
    DbOnly({"POST", "/admin/notifications/templates/:id/reset", Chain::kAdmin, "NotificationHandler", "ResetTemplate"}),
    {"POST", "/admin/notifications/test", Chain::kAdmin, "NotificationHandler", "SendTest"},
    DbOnly({"GET", "/admin/notifications/log", Chain::kAdmin, "NotificationHandler", "ListLog"}),
    DbOnly({"GET", "/admin/notifications/service-failure", Chain::kAdmin, "NotificationHandler", "GetServiceFailureConfig"}),
    {"PUT", "/admin/notifications/service-failure", Chain::kAdmin, "NotificationHandler", "UpdateServiceFailureConfig"},
    DbOnly({"GET", "/admin/notifications/smtp", Chain::kAdmin, "NotificationHandler", "GetSMTP"}),
    DbOnly({"PUT", "/admin/notifications/smtp", Chain::kAdmin, "NotificationHandler", "UpdateSMTP"}),

    // /admin/uptime
    {"GET", "/admin/uptime/summary", Chain::kAdmin, "UptimeHandler", "AdminGetUptimeSummary"},  // thin
    {"GET", "/admin/uptime/monitors", Chain::kAdmin, "UptimeHandler", "AdminListMonitors"},
    {"POST", "/admin/uptime/monitors", Chain::kAdmin, "UptimeHandler", "AdminCreateMonitor"},
    {"PUT", "/admin/uptime/monitors/:id", Chain::kAdmin, "UptimeHandler", "AdminUpdateMonitor"},  // thin
    {"DELETE", "/admin/uptime/monitors/:id", Chain::kAdmin, "UptimeHandler", "AdminDeleteMonitor"},  // thin
    {"GET", "/admin/uptime/monitors/:id/history", Chain::kAdmin, "UptimeHandler", "AdminGetMonitorHistory"},  // thin

    // /admin/ip-addresses
    DbOnly({"GET", "/admin/ip-addresses", Chain::kAdmin, "IPAddressHandler", "List"}),
    DbOnly({"POST", "/admin/ip-addresses", Chain::kAdmin, "IPAddressHandler", "Create"}),
    {"POST", "/admin/ip-addresses/detect", Chain::kAdmin, "IPAddressHandler", "Detect"},
    DbOnly({"PUT", "/admin/ip-addresses/:id", Chain::kAdmin, "IPAddressHandler", "Update"}),
    DbOnly({"DELETE", "/admin/ip-addresses/:id", Chain::kAdmin, "IPAddressHandler", "Delete"}),
    {"POST", "/admin/ip-addresses/:id/preflight", Chain::kAdmin, "IPAddressHandler", "Preflight"},
    {"POST", "/admin/ip-addresses/:id/activate", Chain::kAdmin, "IPAddressHandler", "Activate"},
    {"POST", "/admin/ip-addresses/:id/deactivate", Chain::kAdmin, "IPAddressHandler", "Deactivate"},

    // /admin/repair
    {"GET", "/admin/repair", Chain::kAdmin, "RepairHandler", "ListRepairers"},
    {"POST", "/admin/repair/all", Chain::kAdmin, "RepairHandler", "RunAll"},
    {"POST", "/admin/repair/:name", Chain::kAdmin, "RepairHandler", "RunOne"},

    // /admin/onboarding
    DbOnly({"GET", "/admin/onboarding/status", Chain::kAdmin, "SystemHandler", "OnboardingStatus"}),

    // /admin/backup
    {"GET", "/admin/backup/schedules", Chain::kAdmin, "BackupHandler", "AdminListSchedules"},
    {"POST", "/admin/backup/schedules", Chain::kAdmin, "BackupHandler", "AdminCreateSchedule"},
    {"PUT", "/admin/backup/schedules/:id", Chain::kAdmin, "BackupHandler", "AdminUpdateSchedule"},
    {"DELETE", "/admin/backup/schedules/:id", Chain::kAdmin, "BackupHandler", "AdminDeleteSchedule"},
    {"POST", "/admin/backup/trigger-all", Chain::kAdmin, "BackupHandler", "AdminTriggerAll"},
    {"POST", "/admin/backup/schedules/:id/trigger", Chain::kAdmin, "BackupHandler", "AdminTrigger"},
    {"POST", "/admin/backup/sites/:id/backup", Chain::kAdmin, "BackupHandler", "AdminSiteBackup"},  // thin
    {"GET", "/admin/backup/jobs", Chain::kAdmin, "BackupHandler", "AdminListJobs"},
    {"DELETE", "/admin/backup/jobs/cleanup", Chain::kAdmin, "BackupHandler", "AdminCleanupJobs"},
    {"DELETE", "/admin/backup/jobs", Chain::kAdmin, "BackupHandler", "AdminDeleteJobs"},
    {"GET", "/admin/backup/active-jobs", Chain::kAdmin, "BackupHandler", "AdminGetActiveJobs"},
    TakesBody(kPathListBody, {"POST", "/admin/backup/schedules/:id/restore", Chain::kAdmin, "BackupHandler", "AdminRestore"}),
    {"GET", "/admin/backup/restore-jobs/:id", Chain::kAdmin, "BackupHandler", "GetRestoreJob"},
    {"GET", "/admin/backup/schedules/:id/snapshots", Chain::kAdmin, "BackupHandler", "AdminSnapshots"},
    {"DELETE", "/admin/backup/schedules/:id/snapshots/:snapshot_id", Chain::kAdmin, "BackupHandler", "AdminForgetSnapshot"},
    {"GET", "/admin/backup/schedules/:id/browse/:snapshot_id", Chain::kAdmin, "BackupHandler", "AdminBrowse"},
    {"GET", "/admin/backup/schedules/:id/encryption-key", Chain::kAdmin, "BackupHandler", "AdminGetEncryptionKey"},
    {"PUT", "/admin/backup/schedules/:id/encryption-key", Chain::kAdmin, "BackupHandler", "AdminSetEncryptionKey"},
    {"GET", "/admin/backup/schedules/:id/live-databases", Chain::kAdmin, "BackupHandler", "AdminLiveDatabases"},
    {"POST", "/admin/backup/schedules/:id/restore-node", Chain::kAdmin, "BackupHandler", "AdminRestoreNode"},
    {"GET", "/admin/backup/schedules/:id/recovery-state", Chain::kAdmin, "BackupHandler", "AdminRecoveryState"},
    {"POST", "/admin/backup/schedules/:id/reconcile", Chain::kAdmin, "BackupHandler", "AdminReconcileSnapshots"},

    // /admin/recovery
    {"GET", "/admin/recovery/status", Chain::kAdmin, "BackupHandler", "AdminRecoveryStatus"},

    // /admin/reports
    {"GET", "/admin/reports/settings", Chain::kAdmin, "ReportHandler", "GetReportSettings"},
    {"PUT", "/admin/reports/settings", Chain::kAdmin, "ReportHandler", "UpdateReportSettings"},

    // /admin/import
    StreamsBody({"POST", "/admin/import/plesk/analyze/upload", Chain::kAdmin, "ImportHandler", "PleskAnalyzeUpload"}),
    {"POST", "/admin/import/plesk/analyze/ssh", Chain::kAdmin, "ImportHandler", "PleskAnalyzeSSH"},
    TakesBody(kImportPlanBody, {"POST", "/admin/import/plesk/execute", Chain::kAdmin, "ImportHandler", "PleskExecute"}),
    {"POST", "/admin/import/enhance/analyze", Chain::kAdmin, "ImportHandler", "EnhanceAnalyzeSSH"},
    {"POST", "/admin/import/enhance/analyze-api", Chain::kAdmin, "ImportHandler", "EnhanceAnalyzeAPI"},
    TakesBody(kImportPlanBody, {"POST", "/admin/import/enhance/execute", Chain::kAdmin, "ImportHandler", "EnhanceExecute"}),
    {"POST", "/admin/import/sessions", Chain::kAdmin, "ImportHandler", "CreateSession"},
    // Written to the client as read: not on a fiber.
    {"GET", "/admin/import/sessions", Chain::kAdmin, "ImportHandler", "ListSessions"},
    DbOnly({"GET", "/admin/import/sessions/:id", Chain::kAdmin, "ImportHandler", "GetSession"}),
    // Written to the client as read, as the list: not on a fiber.
    {"GET", "/admin/import/sessions/:id/logs", Chain::kAdmin, "ImportHandler", "GetSessionLogs"},
    DbOnly({"DELETE", "/admin/import/sessions/:id", Chain::kAdmin, "ImportHandler", "DeleteSession"}),
    {"POST", "/admin/import/sessions/:id/migrate-customer/:login", Chain::kAdmin, "ImportHandler", "MigrateCustomer"},
    {"POST", "/admin/import/sessions/:id/migrate-item/:item_id", Chain::kAdmin, "ImportHandler", "MigrateItem"},
    {"POST", "/admin/import/sessions/:id/remigrate-item/:item_id", Chain::kAdmin, "ImportHandler", "RemigrateItem"},
    {"POST", "/admin/import/sessions/:id/sync-item/:item_id", Chain::kAdmin, "ImportHandler", "SyncItem"},
    {"POST", "/admin/import/sessions/:id/migrate-all", Chain::kAdmin, "ImportHandler", "MigrateAll"},
    {"POST", "/admin/import/sessions/:id/complete", Chain::kAdmin, "ImportHandler", "CompleteSession"},

    // /admin/extensions
    {"GET", "/admin/extensions", Chain::kAdmin, "ExtensionHandler", "AdminList"},
    {"GET", "/admin/extensions/:id", Chain::kAdmin, "ExtensionHandler", "AdminGet"},
    {"POST", "/admin/extensions/install", Chain::kAdmin, "ExtensionHandler", "AdminInstall"},
    {"DELETE", "/admin/extensions/:id", Chain::kAdmin, "ExtensionHandler", "AdminUninstall"},
    {"POST", "/admin/extensions/:id/enable", Chain::kAdmin, "ExtensionHandler", "AdminEnable"},
    {"POST", "/admin/extensions/:id/disable", Chain::kAdmin, "ExtensionHandler", "AdminDisable"},
    {"GET", "/admin/extensions/:id/settings", Chain::kAdmin, "ExtensionHandler", "AdminGetSettings"},
    {"PUT", "/admin/extensions/:id/settings", Chain::kAdmin, "ExtensionHandler", "AdminSaveSettings"},
    {"GET", "/admin/extensions/marketplace", Chain::kAdmin, "ExtensionHandler", "AdminMarketplace"},
    {"POST", "/admin/extensions/install-from-url", Chain::kAdmin, "ExtensionHandler", "AdminInstallFromURL"},
    {"POST", "/admin/extensions/:id/update", Chain::kAdmin, "ExtensionHandler", "AdminUpdateFromURL"},
    {"GET", "/admin/extensions/install-progress/:job_id", Chain::kAdmin, "ExtensionHandler", "AdminInstallProgress"},
    {"GET", "/admin/extensions/permissions", Chain::kAdmin, "ExtensionHandler", "AdminListPermissions"},

    // /admin/ai
    {"POST", "/admin/ai/list-models", Chain::kAdmin, "AIModelsHandler", "ListModels"},
};

}  // namespace

// The span takes its length from the array type, so a row added to or removed from the table
// changes the result with no count to update here. It copies nothing and owns nothing: it points
// at an array with static storage, so callers may keep it for the life of the program, and the
// const element type stops them from changing a row through it. Rows come out in source order. The
// array sits in an unnamed namespace, which makes this function the way other source files reach
// it.
std::span<const Route> AdminPanelRoutes() { return kAdminPanelRoutes; }

}  // namespace zorvik::app
