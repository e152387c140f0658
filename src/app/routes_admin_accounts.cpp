/*
 * Holds the administrator's account and hosting routes as one compile-time array and hands it out
 * as a read-only span. Each row pairs an HTTP method and path with the kAdmin chain and the
 * handler type and method as text, so the compiler does not check that a named handler exists.
 * DbOnly, TakesBody and StreamsBody wrap single rows, and the verb does not decide which: the
 * reseller-plan writes are DbOnly, while the list of a reseller's customers is not. Fixed paths
 * can follow parameter paths that also fit them: /admin/sites/:id precedes
 * /admin/sites/doctor-summary, so a plain first-match search would take "doctor-summary" as an id.
 */
#include "app/route_table.h"

namespace zorvik::app {

namespace {

// Administrator routes for accounts and hosting objects, in registration
// order. Entries marked "thin" call a shared method of their type with a
// fixed scope, flag or agent path. The certificate back-off reset and the
// forced renewal are functions the assembly builds in place (no handler
// type), like the other function-bound entries of the table.

constexpr Route kAdminAccountRoutes[] = {
    // /admin/customers
    DbOnly({"GET", "/admin/customers", Chain::kAdmin, "CustomerHandler", "List"}),
    {"POST", "/admin/customers", Chain::kAdmin, "CustomerHandler", "Create"},
    DbOnly({"GET", "/admin/customers/:id", Chain::kAdmin, "CustomerHandler", "Get"}),
    {"PUT", "/admin/customers/:id", Chain::kAdmin, "CustomerHandler", "Update"},
    {"DELETE", "/admin/customers/:id", Chain::kAdmin, "CustomerHandler", "Delete"},
    {"GET", "/admin/customers/delete-status/:jobId", Chain::kAdmin, "CustomerHandler", "DeleteStatus"},
    {"POST", "/admin/customers/:id/suspend", Chain::kAdmin, "CustomerHandler", "Suspend"},  // thin
    {"POST", "/admin/customers/:id/unsuspend", Chain::kAdmin, "CustomerHandler", "Unsuspend"},  // thin
    {"POST", "/admin/customers/:id/set-password", Chain::kAdmin, "CustomerHandler", "SetPassword"},

    // /admin/packages
    DbOnly({"GET", "/admin/packages", Chain::kAdmin, "PackageHandler", "List"}),
    {"POST", "/admin/packages", Chain::kAdmin, "PackageHandler", "Create"},
    {"PUT", "/admin/packages/:id", Chain::kAdmin, "PackageHandler", "Update"},
    {"DELETE", "/admin/packages/:id", Chain::kAdmin, "PackageHandler", "Delete"},
    {"GET", "/admin/packages/toolkit-fields", Chain::kAdmin, "ExtensionHandler", "AdminToolkitPackageSettings"},

    // /admin/sites
    DbOnly({"GET", "/admin/sites", Chain::kAdmin, "SiteHandler", "AdminList"}),
    {"POST", "/admin/sites", Chain::kAdmin, "SiteHandler", "AdminCreate"},
    DbOnly({"GET", "/admin/sites/:id", Chain::kAdmin, "SiteHandler", "AdminGet"}),
    {"PUT", "/admin/sites/:id", Chain::kAdmin, "SiteHandler", "AdminUpdate"},
    {"DELETE", "/admin/sites/:id", Chain::kAdmin, "SiteHandler", "AdminDelete"},
    {"POST", "/admin/sites/:id/enable", Chain::kAdmin, "SiteHandler", "AdminEnable"},
    {"POST", "/admin/sites/:id/disable", Chain::kAdmin, "SiteHandler", "AdminDisable"},
    {"POST", "/admin/sites/:id/staging", Chain::kAdmin, "SiteHandler", "AdminCreateStaging"},  // thin
    {"GET", "/admin/sites/:id/staging", Chain::kAdmin, "SiteHandler", "AdminGetStaging"},  // thin
    {"DELETE", "/admin/sites/:id/staging", Chain::kAdmin, "SiteHandler", "AdminDeleteStaging"},  // thin
    {"POST", "/admin/sites/:id/staging/push-to-live", Chain::kAdmin, "SiteHandler", "AdminPushStaging"},  // thin
    {"GET", "/admin/sites/:id/nginx-directives", Chain::kAdmin, "SiteHandler", "AdminGetNginxDirectives"},
    {"PUT", "/admin/sites/:id/nginx-directives", Chain::kAdmin, "SiteHandler", "AdminSetNginxDirectives"},  // thin
    {"POST", "/admin/sites/:id/nginx-directives/validate", Chain::kAdmin, "SiteHandler", "ValidateNginxDirectives"},
    {"POST", "/admin/sites/:id/preview", Chain::kAdmin, "SiteHandler", "AdminEnablePreview"},  // thin
    {"DELETE", "/admin/sites/:id/preview", Chain::kAdmin, "SiteHandler", "AdminDisablePreview"},  // thin
    {"GET", "/admin/sites/:id/slice-metrics", Chain::kAdmin, "SiteHandler", "GetSiteSliceMetrics"},
    {"GET", "/admin/sites/:id/thumbnail", Chain::kAdmin, "SiteHandler", "Thumbnail"},
    {"GET", "/admin/sites/:id/dns-ip", Chain::kAdmin, "SiteHandler", "AdminSiteDNSIP"},
    DbOnly({"GET", "/admin/sites/:id/access-rules", Chain::kAdmin, "SiteHandler", "AdminGetAccessRules"}),
    {"PUT", "/admin/sites/:id/access-rules", Chain::kAdmin, "SiteHandler", "AdminSetAccessRules"},  // thin
    {"GET", "/admin/sites/:id/app/status", Chain::kAdmin, "SiteHandler", "AdminAppStatus"},  // thin
    {"GET", "/admin/sites/:id/app/logs", Chain::kAdmin, "SiteHandler", "AdminAppLogs"},  // thin
    {"POST", "/admin/sites/:id/app/control", Chain::kAdmin, "SiteHandler", "AdminAppControl"},  // thin
    {"POST", "/admin/sites/:id/app/install-deps", Chain::kAdmin, "SiteHandler", "AdminAppInstallDeps"},  // thin
    {"POST", "/admin/sites/:id/app/config", Chain::kAdmin, "SiteHandler", "AdminAppConfig"},  // thin
    {"GET", "/admin/sites/doctor-summary", Chain::kAdmin, "SiteHandler", "AdminDoctorSummary"},
    {"GET", "/admin/sites/:id/doctor", Chain::kAdmin, "SiteHandler", "AdminDiagnoseSite"},
    {"GET", "/admin/sites/:id/doctor/history", Chain::kAdmin, "SiteHandler", "AdminDoctorHistory"},
    {"POST", "/admin/sites/:id/doctor/fix", Chain::kAdmin, "SiteHandler", "AdminDoctorFix"},
    {"GET", "/admin/sites/:id/phpconfig", Chain::kAdmin, "PHPConfigHandler", "AdminGetPHPConfig"},
    {"PUT", "/admin/sites/:id/phpconfig", Chain::kAdmin, "PHPConfigHandler", "AdminUpdatePHPConfig"},
    {"POST", "/admin/sites/:id/opcache/reset", Chain::kAdmin, "PHPConfigHandler", "AdminOPcacheReset"},
    {"GET", "/admin/sites/:id/logs", Chain::kAdmin, "LogHandler", "AdminTailLog"},
    {"GET", "/admin/sites/:id/logs/rotation", Chain::kAdmin, "LogHandler", "AdminLogRotation"},
    {"GET", "/admin/sites/:id/logs/download", Chain::kAdmin, "LogHandler", "AdminLogDownload"},
    {"GET", "/admin/sites/:id/composer/status", Chain::kAdmin, "ComposerHandler", "AdminComposerStatus"},
    {"POST", "/admin/sites/:id/composer/install", Chain::kAdmin, "ComposerHandler", "AdminComposerInstall"},
    {"POST", "/admin/sites/:id/composer/update", Chain::kAdmin, "ComposerHandler", "AdminComposerUpdate"},
    {"POST", "/admin/sites/:id/container/deploy", Chain::kAdmin, "SiteHandler", "AdminContainerDeploy"},  // thin
    {"GET", "/admin/sites/:id/container/deploy-state", Chain::kAdmin, "SiteHandler", "AdminContainerDeployState"},  // thin
    {"POST", "/admin/sites/:id/container/control", Chain::kAdmin, "SiteHandler", "AdminContainerControl"},  // thin
    {"GET", "/admin/sites/:id/container/status", Chain::kAdmin, "SiteHandler", "AdminContainerStatus"},  // thin
    {"GET", "/admin/sites/:id/container/logs", Chain::kAdmin, "SiteHandler", "AdminContainerLogs"},  // thin
    {"GET", "/admin/sites/:id/container/images", Chain::kAdmin, "SiteHandler", "AdminContainerImages"},  // thin
    {"POST", "/admin/sites/:id/container/images/prune", Chain::kAdmin, "SiteHandler", "AdminContainerImagePrune"},  // thin
    {"POST", "/admin/sites/:id/ext-gitops/exec", Chain::kAdmin, "ExtGitOpsHandler", "AdminExec"},  // thin
    {"POST", "/admin/sites/:id/malware-scans", Chain::kAdmin, "MalwareScannerHandler", "AdminStartScan"},
    DbOnly({"GET", "/admin/sites/:id/malware-scans", Chain::kAdmin, "MalwareScannerHandler", "AdminListScans"}),
    {"GET", "/admin/sites/:id/malware-scans/:scan_id", Chain::kAdmin, "MalwareScannerHandler", "AdminGetScan"},
    {"POST", "/admin/sites/:id/malware-scans/:scan_id/findings/:fid/quarantine", Chain::kAdmin, "MalwareScannerHandler", "AdminQuarantine"},  // thin
    {"POST", "/admin/sites/:id/malware-scans/:scan_id/findings/:fid/ignore", Chain::kAdmin, "MalwareScannerHandler", "AdminIgnore"},  // thin
    {"POST", "/admin/sites/:id/malware-scans/:scan_id/cancel", Chain::kAdmin, "MalwareScannerHandler", "AdminCancelScan"},
    {"GET", "/admin/sites/:id/uptime", Chain::kAdmin, "UptimeHandler", "AdminGetSiteUptime"},

    // /admin/php-versions
    {"GET", "/admin/php-versions", Chain::kAdmin, "SiteHandler", "PHPVersions"},
    {"POST", "/admin/php-versions/install", Chain::kAdmin, "ServerSettingsHandler", "InstallPHPVersion"},
    {"GET", "/admin/php-versions/available", Chain::kAdmin, "ServerSettingsHandler", "GetAvailablePHPVersions"},
    {"GET", "/admin/php-versions/jobs/:id", Chain::kAdmin, "ServerSettingsHandler", "GetPHPInstallJob"},
    {"DELETE", "/admin/php-versions/:version", Chain::kAdmin, "ServerSettingsHandler", "RemovePHPVersion"},
    {"GET", "/admin/php-versions/:version/modules", Chain::kAdmin, "ServerSettingsHandler", "GetPHPModules"},

    // /admin/tls
    {"GET", "/admin/tls/health", Chain::kAdmin, "TLSHealthHandler", "Health"},

    // /admin/ssl
    {"POST", "/admin/ssl/bulk-enable", Chain::kAdmin, "DomainHandler", "AdminBulkEnableSSL"},
    {"GET", "/admin/ssl/bulk-enable/status", Chain::kAdmin, "DomainHandler", "AdminBulkEnableSSLStatus"},
    {"DELETE", "/admin/ssl/cert/:domain", Chain::kAdmin, "DomainHandler", "AdminDeleteCert"},
    {"POST", "/admin/ssl/clear-backoff/:domain", Chain::kAdmin, "", "AdminClearSSLBackoff"},  // router function
    {"POST", "/admin/ssl/force-renew/:domain", Chain::kAdmin, "", "AdminForceRenewSSL"},  // router function

    // /admin/domains
    DbOnly({"GET", "/admin/domains", Chain::kAdmin, "DomainHandler", "AdminList"}),
    {"POST", "/admin/domains", Chain::kAdmin, "DomainHandler", "AdminCreate"},
    DbOnly({"GET", "/admin/domains/:id", Chain::kAdmin, "DomainHandler", "AdminGet"}),
    {"PUT", "/admin/domains/:id", Chain::kAdmin, "DomainHandler", "AdminUpdate"},
    {"DELETE", "/admin/domains/:id", Chain::kAdmin, "DomainHandler", "AdminDelete"},
    {"POST", "/admin/domains/:id/mail-service/enable", Chain::kAdmin, "DomainHandler", "AdminEnableMailService"},
    {"POST", "/admin/domains/:id/mail-service/disable", Chain::kAdmin, "DomainHandler", "AdminDisableMailService"},
    {"GET", "/admin/domains/:id/dns-check", Chain::kAdmin, "DomainHandler", "AdminCheckDomainDNS"},
    {"POST", "/admin/domains/:id/ssl/enable", Chain::kAdmin, "DomainHandler", "AdminEnableSSL"},
    {"POST", "/admin/domains/:id/ssl/enable-wildcard", Chain::kAdmin, "DomainHandler", "AdminEnableWildcardSSL"},
    {"POST", "/admin/domains/:id/ssl/disable", Chain::kAdmin, "DomainHandler", "AdminDisableSSL"},
    {"POST", "/admin/domains/:id/ssl/install-custom", Chain::kAdmin, "DomainHandler", "AdminInstallCustomSSL"},
    {"POST", "/admin/domains/:id/webmail/enable", Chain::kAdmin, "DomainHandler", "AdminEnableWebmail"},
    {"POST", "/admin/domains/:id/webmail/disable", Chain::kAdmin, "DomainHandler", "AdminDisableWebmail"},
    {"POST", "/admin/domains/:id/mailhost/enable", Chain::kAdmin, "DomainHandler", "AdminEnableMailHost"},
    {"POST", "/admin/domains/:id/mailhost/disable", Chain::kAdmin, "DomainHandler", "AdminDisableMailHost"},
    {"GET", "/admin/domains/:id/deliverability", Chain::kAdmin, "DomainHandler", "AdminDeliverabilityScore"},
    {"GET", "/admin/domains/:id/dkim/records", Chain::kAdmin, "DKIMHandler", "AdminGetDKIMRecords"},
    {"POST", "/admin/domains/:id/dkim/generate", Chain::kAdmin, "DKIMHandler", "AdminGenerateDKIM"},
    {"GET", "/admin/domains/:id/mta-sts", Chain::kAdmin, "DKIMHandler", "AdminGetMTASTS"},  // thin
    {"POST", "/admin/domains/:id/mta-sts/enable", Chain::kAdmin, "DKIMHandler", "AdminEnableMTASTS"},  // thin
    {"POST", "/admin/domains/:id/mta-sts/disable", Chain::kAdmin, "DKIMHandler", "AdminDisableMTASTS"},  // thin
    {"GET", "/admin/domains/:id/tls-rpt", Chain::kAdmin, "DKIMHandler", "AdminGetTLSRPT"},  // thin
    {"POST", "/admin/domains/:id/tls-rpt/enable", Chain::kAdmin, "DKIMHandler", "AdminEnableTLSRPT"},  // thin
    {"POST", "/admin/domains/:id/tls-rpt/disable", Chain::kAdmin, "DKIMHandler", "AdminDisableTLSRPT"},  // thin
    {"GET", "/admin/domains/:id/dmarc", Chain::kAdmin, "DKIMHandler", "AdminGetDMARC"},  // thin
    {"POST", "/admin/domains/:id/dmarc/enable", Chain::kAdmin, "DKIMHandler", "AdminEnableDMARC"},  // thin
    {"POST", "/admin/domains/:id/dmarc/disable", Chain::kAdmin, "DKIMHandler", "AdminDisableDMARC"},  // thin
    {"GET", "/admin/domains/:id/dmarc/reports", Chain::kAdmin, "DKIMHandler", "AdminListDMARCReports"},  // thin

    // /admin/domain-aliases
    DbOnly({"GET", "/admin/domain-aliases", Chain::kAdmin, "DomainAliasHandler", "AdminList"}),
    {"POST", "/admin/domain-aliases", Chain::kAdmin, "DomainAliasHandler", "AdminCreate"},
    {"DELETE", "/admin/domain-aliases/:id", Chain::kAdmin, "DomainAliasHandler", "AdminDelete"},

    // /admin/subdomains
    DbOnly({"GET", "/admin/subdomains", Chain::kAdmin, "SubdomainHandler", "AdminList"}),
    {"POST", "/admin/subdomains", Chain::kAdmin, "SubdomainHandler", "AdminCreate"},
    {"DELETE", "/admin/subdomains/:id", Chain::kAdmin, "SubdomainHandler", "AdminDelete"},

    // /admin/databases
    DbOnly({"GET", "/admin/databases", Chain::kAdmin, "DatabaseHandler", "AdminList"}),
    {"GET", "/admin/databases/orphaned", Chain::kAdmin, "DatabaseHandler", "AdminOrphanedDatabases"},
    {"POST", "/admin/databases/sync", Chain::kAdmin, "DatabaseHandler", "AdminSyncDatabases"},
    {"POST", "/admin/databases/discover", Chain::kAdmin, "DatabaseHandler", "AdminDiscoverDatabases"},
    {"POST", "/admin/databases", Chain::kAdmin, "DatabaseHandler", "AdminCreate"},
    {"GET", "/admin/databases/:id", Chain::kAdmin, "DatabaseHandler", "AdminGet"},
    {"DELETE", "/admin/databases/:id", Chain::kAdmin, "DatabaseHandler", "AdminDelete"},
    {"POST", "/admin/databases/:id/reset-password", Chain::kAdmin, "DatabaseHandler", "AdminResetPassword"},
    {"GET", "/admin/databases/:id/users", Chain::kAdmin, "DatabaseHandler", "AdminListDBUsers"},
    {"POST", "/admin/databases/:id/users", Chain::kAdmin, "DatabaseHandler", "AdminCreateDBUser"},
    {"PUT", "/admin/databases/:id/users/:uid", Chain::kAdmin, "DatabaseHandler", "AdminUpdateDBUserGrants"},
    {"DELETE", "/admin/databases/:id/users/:uid", Chain::kAdmin, "DatabaseHandler", "AdminDeleteDBUser"},
    {"POST", "/admin/databases/:id/users/:uid/password", Chain::kAdmin, "DatabaseHandler", "AdminResetDBUserPassword"},
    {"POST", "/admin/databases/:id/phpmyadmin-token", Chain::kAdmin, "PhpMyAdminHandler", "GetSSOToken"},
    {"POST", "/admin/databases/:id/adminer-token", Chain::kAdmin, "PhpMyAdminHandler", "GetAdminerSSOToken"},

    // /admin/ftp
    DbOnly({"GET", "/admin/ftp/accounts", Chain::kAdmin, "FTPHandler", "AdminList"}),
    {"POST", "/admin/ftp/accounts", Chain::kAdmin, "FTPHandler", "AdminCreate"},
    {"DELETE", "/admin/ftp/accounts/:id", Chain::kAdmin, "FTPHandler", "AdminDelete"},
    {"PUT", "/admin/ftp/accounts/:id/password", Chain::kAdmin, "FTPHandler", "AdminResetPassword"},

    // /admin/runtime-versions
    {"GET", "/admin/runtime-versions", Chain::kAdmin, "SiteHandler", "AdminRuntimeVersions"},
    {"POST", "/admin/runtime-versions/install", Chain::kAdmin, "SiteHandler", "AdminInstallRuntimeVersion"},
    {"POST", "/admin/runtime-versions/uninstall", Chain::kAdmin, "SiteHandler", "AdminUninstallRuntimeVersion"},

    // /admin/mail-config
    {"GET", "/admin/mail-config", Chain::kAdmin, "MailConfigHandler", "GetConfig"},
    {"PUT", "/admin/mail-config", Chain::kAdmin, "MailConfigHandler", "UpdateConfig"},

    // /admin/mail-stats
    {"GET", "/admin/mail-stats", Chain::kAdmin, "MailConfigHandler", "GetMailStats"},

    // /admin/mail-rspamd-actions
    {"PUT", "/admin/mail-rspamd-actions", Chain::kAdmin, "MailConfigHandler", "UpdateRspamdActions"},

    // /admin/mail-queue
    {"GET", "/admin/mail-queue", Chain::kAdmin, "MailConfigHandler", "GetQueue"},
    {"POST", "/admin/mail-queue/flush", Chain::kAdmin, "MailConfigHandler", "FlushQueue"},
    {"DELETE", "/admin/mail-queue/:id", Chain::kAdmin, "MailConfigHandler", "DeleteQueueEntry"},
    {"DELETE", "/admin/mail-queue", Chain::kAdmin, "MailConfigHandler", "DeleteAllQueue"},

    // /admin/email
    {"GET", "/admin/email/spam-settings/:domain_id", Chain::kAdmin, "SpamSettingsHandler", "AdminGet"},
    {"PUT", "/admin/email/spam-settings/:domain_id", Chain::kAdmin, "SpamSettingsHandler", "AdminUpdate"},
    {"DELETE", "/admin/email/spam-settings/:domain_id", Chain::kAdmin, "SpamSettingsHandler", "AdminDelete"},
    {"GET", "/admin/email/mailboxes", Chain::kAdmin, "EmailHandler", "AdminListMailboxes"},
    {"POST", "/admin/email/mailboxes", Chain::kAdmin, "EmailHandler", "AdminCreateMailbox"},
    {"DELETE", "/admin/email/mailboxes/:id", Chain::kAdmin, "EmailHandler", "AdminDeleteMailbox"},
    {"PUT", "/admin/email/mailboxes/:id", Chain::kAdmin, "EmailHandler", "AdminUpdateMailbox"},
    {"PUT", "/admin/email/mailboxes/:id/password", Chain::kAdmin, "EmailHandler", "AdminChangeMailboxPassword"},
    {"POST", "/admin/email/mailboxes/:id/migrate", Chain::kAdmin, "EmailHandler", "AdminMigrateMailbox"},  // thin
    {"GET", "/admin/email/migrate-status/:jobId", Chain::kAdmin, "EmailHandler", "AdminMigrateMailboxStatus"},  // thin
    {"GET", "/admin/email/forwarders", Chain::kAdmin, "EmailHandler", "AdminListForwarders"},  // thin
    {"POST", "/admin/email/forwarders", Chain::kAdmin, "EmailHandler", "AdminCreateForwarder"},
    {"PUT", "/admin/email/forwarders/:id", Chain::kAdmin, "EmailHandler", "AdminUpdateForwarder"},
    {"DELETE", "/admin/email/forwarders/:id", Chain::kAdmin, "EmailHandler", "AdminDeleteForwarder"},
    {"GET", "/admin/email/catchalls", Chain::kAdmin, "EmailHandler", "AdminListCatchAll"},  // thin
    {"POST", "/admin/email/catchalls", Chain::kAdmin, "EmailHandler", "AdminCreateCatchAll"},
    {"DELETE", "/admin/email/catchalls/:id", Chain::kAdmin, "EmailHandler", "AdminDeleteCatchAll"},
    {"POST", "/admin/email/mailboxes/:id/webmail-token", Chain::kAdmin, "PhpMyAdminHandler", "GetWebmailSSOToken"},

    // /admin/mail
    DbOnly({"GET", "/admin/mail/abuse-events", Chain::kAdmin, "MailDeliverabilityHandler", "AdminListAbuseEvents"}),
    DbOnly({"GET", "/admin/mail/abuse-settings", Chain::kAdmin, "MailDeliverabilityHandler", "AdminGetAbuseSettings"}),
    DbOnly({"PUT", "/admin/mail/abuse-settings", Chain::kAdmin, "MailDeliverabilityHandler", "AdminUpdateAbuseSettings"}),

    // /admin/deliverability
    {"GET", "/admin/deliverability", Chain::kAdmin, "DomainHandler", "AdminDeliverabilityDashboard"},

    // /admin/quota-status
    DbOnly({"GET", "/admin/quota-status/:customer_id", Chain::kAdmin, "QuotaStatusHandler", "AdminQuotaStatus"}),

    // /admin/resellers
    DbOnly({"GET", "/admin/resellers", Chain::kAdmin, "ResellerHandler", "AdminList"}),
    {"POST", "/admin/resellers", Chain::kAdmin, "ResellerHandler", "AdminCreate"},
    DbOnly({"GET", "/admin/resellers/:id", Chain::kAdmin, "ResellerHandler", "AdminGet"}),
    {"PUT", "/admin/resellers/:id", Chain::kAdmin, "ResellerHandler", "AdminUpdate"},
    {"DELETE", "/admin/resellers/:id", Chain::kAdmin, "ResellerHandler", "AdminDelete"},
    {"POST", "/admin/resellers/:id/suspend", Chain::kAdmin, "ResellerHandler", "AdminSuspend"},  // thin
    {"POST", "/admin/resellers/:id/unsuspend", Chain::kAdmin, "ResellerHandler", "AdminUnsuspend"},  // thin
    // Written as read: a stream needs the worker thread's connection.
    {"GET", "/admin/resellers/:id/customers", Chain::kAdmin, "ResellerHandler", "AdminListCustomers"},

    // /admin/reseller-plans
    DbOnly({"GET", "/admin/reseller-plans", Chain::kAdmin, "ResellerPlanHandler", "List"}),
    DbOnly({"POST", "/admin/reseller-plans", Chain::kAdmin, "ResellerPlanHandler", "Create"}),
    DbOnly({"PUT", "/admin/reseller-plans/:id", Chain::kAdmin, "ResellerPlanHandler", "Update"}),
    DbOnly({"DELETE", "/admin/reseller-plans/:id", Chain::kAdmin, "ResellerPlanHandler", "Delete"}),

    // /admin/subscriptions
    DbOnly({"GET", "/admin/subscriptions", Chain::kAdmin, "SubscriptionHandler", "AdminList"}),
    {"POST", "/admin/subscriptions", Chain::kAdmin, "SubscriptionHandler", "AdminCreate"},
    DbOnly({"GET", "/admin/subscriptions/:id", Chain::kAdmin, "SubscriptionHandler", "AdminGet"}),
    {"PUT", "/admin/subscriptions/:id", Chain::kAdmin, "SubscriptionHandler", "AdminChangePackage"},
    {"DELETE", "/admin/subscriptions/:id", Chain::kAdmin, "SubscriptionHandler", "AdminDelete"},
    {"POST", "/admin/subscriptions/:id/suspend", Chain::kAdmin, "SubscriptionHandler", "AdminSuspend"},
    {"POST", "/admin/subscriptions/:id/unsuspend", Chain::kAdmin, "SubscriptionHandler", "AdminUnsuspend"},
    {"POST", "/admin/subscriptions/:id/renew", Chain::kAdmin, "SubscriptionHandler", "AdminRenew"},
    {"POST", "/admin/subscriptions/:id/master-ftp/reset-password", Chain::kAdmin, "SubscriptionHandler", "AdminResetMasterFTPPassword"},
    {"POST", "/admin/subscriptions/:id/sso", Chain::kAdmin, "AuthHandler", "AdminSubscriptionSSO"},
    {"POST", "/admin/subscriptions/:id/migrate", Chain::kAdmin, "MigrationHandler", "AdminMigrateSubscription"},
    DbOnly({"GET", "/admin/subscriptions/:id/resource-limits", Chain::kAdmin, "ResourceLimitHandler", "Get"}),
    {"PUT", "/admin/subscriptions/:id/resource-limits", Chain::kAdmin, "ResourceLimitHandler", "Update"},
    {"GET", "/admin/subscriptions/:id/report", Chain::kAdmin, "ReportHandler", "GetClientReport"},
    DbOnly({"GET", "/admin/subscriptions/:id/traffic", Chain::kAdmin, "TrafficHandler", "AdminGetTraffic"}),
    {"POST", "/admin/subscriptions/:id/web-stats/enable", Chain::kAdmin, "WebStatsHandler", "AdminEnable"},
    {"POST", "/admin/subscriptions/:id/web-stats/disable", Chain::kAdmin, "WebStatsHandler", "AdminDisable"},
    DbOnly({"GET", "/admin/subscriptions/:id/web-stats/config", Chain::kAdmin, "WebStatsHandler", "AdminGetConfig"}),
    {"GET", "/admin/subscriptions/:id/web-stats/domains", Chain::kAdmin, "WebStatsHandler", "AdminGetDomains"},
    {"GET", "/admin/subscriptions/:id/web-stats/report", Chain::kAdmin, "WebStatsHandler", "AdminGetReport"},

    // /admin/impersonate
    {"POST", "/admin/impersonate/:user_id", Chain::kAdmin, "ImpersonationHandler", "AdminImpersonate"},

    // /admin/cron
    {"GET", "/admin/cron", Chain::kAdmin, "CronHandler", "AdminList"},
    {"POST", "/admin/cron", Chain::kAdmin, "CronHandler", "AdminCreate"},
    {"PUT", "/admin/cron/:id", Chain::kAdmin, "CronHandler", "AdminUpdate"},
    {"DELETE", "/admin/cron/:id", Chain::kAdmin, "CronHandler", "AdminDelete"},

    // /admin/protected-dirs
    DbOnly({"GET", "/admin/protected-dirs", Chain::kAdmin, "ProtectedDirHandler", "AdminList"}),
    {"POST", "/admin/protected-dirs", Chain::kAdmin, "ProtectedDirHandler", "AdminCreate"},
    {"PATCH", "/admin/protected-dirs/:id", Chain::kAdmin, "ProtectedDirHandler", "AdminToggle"},
    {"DELETE", "/admin/protected-dirs/:id", Chain::kAdmin, "ProtectedDirHandler", "AdminDelete"},

    // /admin/error-documents
    DbOnly({"GET", "/admin/error-documents", Chain::kAdmin, "ErrorDocumentHandler", "AdminList"}),
    {"POST", "/admin/error-documents", Chain::kAdmin, "ErrorDocumentHandler", "AdminCreate"},
    {"PUT", "/admin/error-documents/:id", Chain::kAdmin, "ErrorDocumentHandler", "AdminUpdate"},
    {"PATCH", "/admin/error-documents/:id", Chain::kAdmin, "ErrorDocumentHandler", "AdminToggle"},
    {"DELETE", "/admin/error-documents/:id", Chain::kAdmin, "ErrorDocumentHandler", "AdminDelete"},

    // /admin/dns
    {"GET", "/admin/dns/zones", Chain::kAdmin, "DNSHandler", "AdminList"},
    {"POST", "/admin/dns/zones", Chain::kAdmin, "DNSHandler", "AdminCreate"},
    {"POST", "/admin/dns/zones/bootstrap-all", Chain::kAdmin, "DNSHandler", "AdminBootstrapAll"},
    {"POST", "/admin/dns/zones/create-missing", Chain::kAdmin, "DNSHandler", "AdminCreateMissingZones"},
    {"GET", "/admin/dns/zones/:id", Chain::kAdmin, "DNSHandler", "AdminGetZone"},
    {"DELETE", "/admin/dns/zones/:id", Chain::kAdmin, "DNSHandler", "AdminDelete"},
    TakesBody(kZoneRecordsBody, {"PATCH", "/admin/dns/zones/:id/records", Chain::kAdmin, "DNSHandler", "AdminPatchRecords"}),
    {"POST", "/admin/dns/zones/:id/bootstrap", Chain::kAdmin, "DNSHandler", "AdminBootstrap"},
    {"GET", "/admin/dns/zones/:id/dnssec", Chain::kAdmin, "DNSHandler", "AdminGetDNSSEC"},
    {"PUT", "/admin/dns/zones/:id/dnssec", Chain::kAdmin, "DNSHandler", "AdminSetDNSSEC"},
    {"GET", "/admin/dns/zones/:id/hidden-primary", Chain::kAdmin, "DNSHandler", "AdminGetZoneHiddenPrimary"},
    {"PUT", "/admin/dns/zones/:id/hidden-primary", Chain::kAdmin, "DNSHandler", "AdminSetZoneHiddenPrimary"},
    {"PUT", "/admin/dns/zones/:id/cloudflare", Chain::kAdmin, "DNSHandler", "AdminSetCloudflare"},
    {"POST", "/admin/dns/zones/:id/cloudflare-sync", Chain::kAdmin, "DNSHandler", "AdminSyncCloudflare"},
    DbOnly({"GET", "/admin/dns/templates", Chain::kAdmin, "DNSHandler", "AdminListTemplates"}),
    DbOnly({"POST", "/admin/dns/templates", Chain::kAdmin, "DNSHandler", "AdminCreateTemplate"}),
    DbOnly({"GET", "/admin/dns/templates/:id", Chain::kAdmin, "DNSHandler", "AdminGetTemplate"}),
    DbOnly({"PUT", "/admin/dns/templates/:id", Chain::kAdmin, "DNSHandler", "AdminUpdateTemplate"}),
    DbOnly({"DELETE", "/admin/dns/templates/:id", Chain::kAdmin, "DNSHandler", "AdminDeleteTemplate"}),
    DbOnly({"PUT", "/admin/dns/templates/:id/records", Chain::kAdmin, "DNSHandler", "AdminSetTemplateRecords"}),

    // /admin/wordpress
    {"GET", "/admin/wordpress", Chain::kAdmin, "WordPressHandler", "AdminList"},
    {"POST", "/admin/wordpress", Chain::kAdmin, "WordPressHandler", "AdminCreate"},  // thin
    {"POST", "/admin/wordpress/scan", Chain::kAdmin, "WordPressHandler", "AdminScanWordPress"},
    {"POST", "/admin/wordpress/mass-update", Chain::kAdmin, "WordPressHandler", "AdminMassUpdate"},
    {"GET", "/admin/wordpress/vuln-feed/status", Chain::kAdmin, "WordPressHandler", "AdminVulnFeedStatus"},
    {"POST", "/admin/wordpress/vuln-feed/refresh", Chain::kAdmin, "WordPressHandler", "AdminRefreshVulnFeed"},
    {"GET", "/admin/wordpress/:id", Chain::kAdmin, "WordPressHandler", "AdminGet"},
    {"DELETE", "/admin/wordpress/:id", Chain::kAdmin, "WordPressHandler", "AdminDelete"},  // thin
    {"POST", "/admin/wordpress/:id/update-core", Chain::kAdmin, "WordPressHandler", "AdminUpdateCore"},  // thin
    {"POST", "/admin/wordpress/:id/update-plugins", Chain::kAdmin, "WordPressHandler", "AdminUpdatePlugins"},  // thin
    {"POST", "/admin/wordpress/:id/update-themes", Chain::kAdmin, "WordPressHandler", "AdminUpdateThemes"},  // thin
    {"POST", "/admin/wordpress/:id/autologin", Chain::kAdmin, "WordPressHandler", "AdminAutoLogin"},  // thin
    StreamsBody({"POST", "/admin/wordpress/:id/migrate", Chain::kAdmin, "WordPressHandler", "AdminMigrate"}),  // thin
    {"GET", "/admin/wordpress/:id/refresh", Chain::kAdmin, "WordPressHandler", "AdminRefresh"},  // thin
    {"POST", "/admin/wordpress/:id/plugin/toggle", Chain::kAdmin, "WordPressHandler", "AdminTogglePlugin"},  // thin
    {"POST", "/admin/wordpress/:id/plugin/install", Chain::kAdmin, "WordPressHandler", "AdminInstallPlugin"},  // thin
    {"POST", "/admin/wordpress/:id/plugin/delete", Chain::kAdmin, "WordPressHandler", "AdminDeletePlugin"},  // thin
    {"POST", "/admin/wordpress/:id/theme/activate", Chain::kAdmin, "WordPressHandler", "AdminActivateTheme"},  // thin
    {"POST", "/admin/wordpress/:id/theme/install", Chain::kAdmin, "WordPressHandler", "AdminInstallTheme"},  // thin
    {"POST", "/admin/wordpress/:id/theme/delete", Chain::kAdmin, "WordPressHandler", "AdminDeleteTheme"},  // thin
    {"POST", "/admin/wordpress/:id/reset-password", Chain::kAdmin, "WordPressHandler", "AdminResetPassword"},  // thin
    {"POST", "/admin/wordpress/:id/db-optimize", Chain::kAdmin, "WordPressHandler", "AdminDBOptimize"},  // thin
    {"POST", "/admin/wordpress/:id/export-db", Chain::kAdmin, "WordPressHandler", "AdminExportDB"},  // thin
    {"POST", "/admin/wordpress/:id/db-import", Chain::kAdmin, "WordPressHandler", "AdminDBImport"},  // thin
    {"PATCH", "/admin/wordpress/:id/auto-update", Chain::kAdmin, "WordPressHandler", "AdminUpdateAutoUpdate"},  // thin
    {"PATCH", "/admin/wordpress/:id/notify-prefs", Chain::kAdmin, "WordPressHandler", "AdminUpdateNotifyPrefs"},  // thin
    {"POST", "/admin/wordpress/:id/security-scan", Chain::kAdmin, "WordPressHandler", "AdminSecurityScan"},  // thin
    {"POST", "/admin/wordpress/:id/verify-checksums", Chain::kAdmin, "WordPressHandler", "AdminVerifyChecksums"},  // thin
    {"POST", "/admin/wordpress/:id/harden", Chain::kAdmin, "WordPressHandler", "AdminHarden"},  // thin
    {"POST", "/admin/wordpress/:id/maintenance-mode", Chain::kAdmin, "WordPressHandler", "AdminMaintenanceMode"},  // thin
    {"POST", "/admin/wordpress/:id/debug-mode", Chain::kAdmin, "WordPressHandler", "AdminDebugMode"},  // thin
    {"POST", "/admin/wordpress/:id/plugin/upload", Chain::kAdmin, "WordPressHandler", "AdminUploadPlugin"},  // thin
    {"POST", "/admin/wordpress/:id/theme/upload", Chain::kAdmin, "WordPressHandler", "AdminUploadTheme"},  // thin
    {"POST", "/admin/wordpress/:id/users", Chain::kAdmin, "WordPressHandler", "AdminListUsers"},  // thin
    {"POST", "/admin/wordpress/:id/users/create", Chain::kAdmin, "WordPressHandler", "AdminCreateUser"},  // thin
    {"POST", "/admin/wordpress/:id/users/delete", Chain::kAdmin, "WordPressHandler", "AdminDeleteUser"},  // thin
    {"POST", "/admin/wordpress/:id/users/update-password", Chain::kAdmin, "WordPressHandler", "AdminUpdateUserPassword"},  // thin
    {"POST", "/admin/wordpress/:id/clone", Chain::kAdmin, "WordPressHandler", "AdminClone"},  // thin
    {"GET", "/admin/wordpress/:id/staging", Chain::kAdmin, "WordPressHandler", "AdminGetStaging"},  // thin
    {"DELETE", "/admin/wordpress/:id/staging/:stagingId", Chain::kAdmin, "WordPressHandler", "AdminDeleteStaging"},  // thin
    {"POST", "/admin/wordpress/:id/push-to-live", Chain::kAdmin, "WordPressHandler", "AdminPushToLive"},  // thin
    {"POST", "/admin/wordpress/:id/cache-status", Chain::kAdmin, "WordPressHandler", "AdminCacheStatus"},  // thin
    {"POST", "/admin/wordpress/:id/cache-setup", Chain::kAdmin, "WordPressHandler", "AdminCacheSetup"},  // thin
    {"POST", "/admin/wordpress/:id/cache-remove", Chain::kAdmin, "WordPressHandler", "AdminCacheRemove"},  // thin
    {"POST", "/admin/wordpress/:id/cache-flush", Chain::kAdmin, "WordPressHandler", "AdminCacheFlush"},  // thin
    {"POST", "/admin/wordpress/:id/wp-cli", Chain::kAdmin, "WordPressHandler", "AdminRunWPCLI"},  // thin
    {"POST", "/admin/wordpress/:id/rollback-core", Chain::kAdmin, "WordPressHandler", "AdminRollbackCore"},  // thin

    // /admin/wp-import
    {"POST", "/admin/wp-import", Chain::kAdmin, "WPImportHandler", "AdminStart"},
    DbOnly({"GET", "/admin/wp-import", Chain::kAdmin, "WPImportHandler", "List"}),
    {"GET", "/admin/wp-import/plugin.zip", Chain::kAdmin, "WPImportHandler", "DownloadPlugin"},
    DbOnly({"GET", "/admin/wp-import/:id", Chain::kAdmin, "WPImportHandler", "Get"}),
    {"POST", "/admin/wp-import/:id/recheck", Chain::kAdmin, "WPImportHandler", "Recheck"},
    DbOnly({"DELETE", "/admin/wp-import/:id", Chain::kAdmin, "WPImportHandler", "Delete"}),

    // /admin/joomla
    {"GET", "/admin/joomla", Chain::kAdmin, "JoomlaHandler", "AdminList"},
    {"POST", "/admin/joomla", Chain::kAdmin, "JoomlaHandler", "AdminCreate"},  // thin
    {"POST", "/admin/joomla/scan", Chain::kAdmin, "JoomlaHandler", "AdminScanJoomla"},
    {"GET", "/admin/joomla/:id", Chain::kAdmin, "JoomlaHandler", "AdminGet"},
    {"DELETE", "/admin/joomla/:id", Chain::kAdmin, "JoomlaHandler", "AdminDelete"},  // thin
    {"POST", "/admin/joomla/:id/update-core", Chain::kAdmin, "JoomlaHandler", "AdminUpdateCore"},  // thin
    {"POST", "/admin/joomla/:id/update-extensions", Chain::kAdmin, "JoomlaHandler", "AdminUpdateExtensions"},  // thin
    {"POST", "/admin/joomla/:id/security-scan", Chain::kAdmin, "JoomlaHandler", "AdminSecurityScan"},  // thin
    {"POST", "/admin/joomla/:id/harden", Chain::kAdmin, "JoomlaHandler", "AdminHarden"},  // thin
    {"POST", "/admin/joomla/:id/autologin", Chain::kAdmin, "JoomlaHandler", "AdminAutoLogin"},  // thin
    {"GET", "/admin/joomla/:id/refresh", Chain::kAdmin, "JoomlaHandler", "AdminRefresh"},  // thin
    {"POST", "/admin/joomla/:id/toggle-extension", Chain::kAdmin, "JoomlaHandler", "AdminToggleExtension"},  // thin
    {"POST", "/admin/joomla/:id/install-extension", Chain::kAdmin, "JoomlaHandler", "AdminInstallExtension"},  // thin
    {"POST", "/admin/joomla/:id/remove-extension", Chain::kAdmin, "JoomlaHandler", "AdminRemoveExtension"},  // thin
    {"POST", "/admin/joomla/:id/activate-template", Chain::kAdmin, "JoomlaHandler", "AdminActivateTemplate"},  // thin
    {"POST", "/admin/joomla/:id/reset-password", Chain::kAdmin, "JoomlaHandler", "AdminResetPassword"},  // thin
    {"POST", "/admin/joomla/:id/db-optimize", Chain::kAdmin, "JoomlaHandler", "AdminDBOptimize"},  // thin
    {"POST", "/admin/joomla/:id/export-db", Chain::kAdmin, "JoomlaHandler", "AdminExportDB"},  // thin
    {"POST", "/admin/joomla/:id/db-import", Chain::kAdmin, "JoomlaHandler", "AdminDBImport"},  // thin
    {"POST", "/admin/joomla/:id/maintenance-mode", Chain::kAdmin, "JoomlaHandler", "AdminMaintenanceMode"},  // thin
    {"POST", "/admin/joomla/:id/cache-clean", Chain::kAdmin, "JoomlaHandler", "AdminCacheClean"},  // thin
    {"POST", "/admin/joomla/:id/users", Chain::kAdmin, "JoomlaHandler", "AdminListUsers"},  // thin
    {"POST", "/admin/joomla/:id/users/create", Chain::kAdmin, "JoomlaHandler", "AdminCreateUser"},  // thin
    {"POST", "/admin/joomla/:id/users/delete", Chain::kAdmin, "JoomlaHandler", "AdminDeleteUser"},  // thin
    {"POST", "/admin/joomla/:id/users/update-password", Chain::kAdmin, "JoomlaHandler", "AdminUpdateUserPassword"},  // thin
    {"POST", "/admin/joomla/:id/clone", Chain::kAdmin, "JoomlaHandler", "AdminClone"},  // thin
    {"GET", "/admin/joomla/:id/staging", Chain::kAdmin, "JoomlaHandler", "AdminGetStaging"},  // thin
    {"DELETE", "/admin/joomla/:id/staging/:stagingId", Chain::kAdmin, "JoomlaHandler", "AdminDeleteStaging"},  // thin
    {"POST", "/admin/joomla/:id/push-to-live", Chain::kAdmin, "JoomlaHandler", "AdminPushToLive"},  // thin
    {"POST", "/admin/joomla/:id/cli", Chain::kAdmin, "JoomlaHandler", "AdminRunCLI"},  // thin
    {"PATCH", "/admin/joomla/:id/auto-update", Chain::kAdmin, "JoomlaHandler", "AdminUpdateAutoUpdate"},  // thin
    {"POST", "/admin/joomla/:id/language", Chain::kAdmin, "JoomlaHandler", "AdminSetLanguage"},  // thin
    {"GET", "/admin/joomla/:id/language", Chain::kAdmin, "JoomlaHandler", "AdminGetLanguage"},  // thin
};

}  // namespace

// The array converts to a span that takes its length from the initializer, so adding or removing a
// row needs no count changed here. Nothing is copied: the span points at the constant array, which
// has static storage, so callers may keep it for the life of the program but cannot change rows
// through it. Rows come out in the order written above. The array sits in an unnamed namespace, so
// other source files reach it by calling this function, not by its name.
std::span<const Route> AdminAccountRoutes() { return kAdminAccountRoutes; }

}  // namespace zorvik::app
