#!/usr/bin/env python3
"""Drafts the paths and the record schemas of the API description.

    python3 scripts/openapi-draft.py          # rewrites the document
    python3 scripts/openapi-draft.py --check  # exit 1 when it would change

Developer tool, never run by the build: the document stays a checked-in file
that is embedded as it is. What it takes from the code:
  - the described operations: tests/app/openapi_operations.txt;
  - per operation its chain and handler method: the route table sources and
    the binding tables (a thin route name bound to a shared member);
  - per handler method its request record (c.bind, json::bind), its query
    parameters (c.query) and its success status and answer record
    (c.respond, c.ok, c.created), one helper call deep;
  - per record its fields, types, JSON keys and required keys: the sources
    of src/handlers, src/models and src/agent.
What the code does not say plainly is written below by hand: the tags, the
summaries and descriptions, examples, and the request and answer records
the patterns cannot read. The frame of the document (everything before
"paths:" other than the drafted schema block) is kept as it stands. Read the
draft before committing it: a pattern that misreads a handler shows there.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOC = ROOT / "src/handlers/common/docs/openapi.yaml"
OPS = ROOT / "tests/app/openapi_operations.txt"
TABLES = ["routes_public_user.cpp", "routes_admin_accounts.cpp", "routes_admin_panel.cpp",
          "routes_reseller.cpp"]
SCHEMA_BEGIN = "    # ---- Request and answer records (drafted) ----"
SCHEMA_END = "    # ---- End of drafted records ----"

# Tag of a path: the first prefix that matches.
TAG_RULES = [
    ("/health", "Health"), ("/setup", "Setup"),
    ("/auth/webhooks", "Webhooks"), ("/auth/return", "Impersonation"),
    ("/admin/impersonate", "Impersonation"), ("/reseller/impersonate", "Impersonation"),
    ("/auth", "Authentication"),
    ("/admin/customers", "Customers"), ("/admin/packages", "Packages"),
    ("/admin/subscriptions/{id}/traffic", "Traffic"),
    ("/admin/subscriptions/{id}/web-stats", "Web Statistics"),
    ("/admin/subscriptions", "Subscriptions"),
    ("/admin/resellers", "Resellers"), ("/admin/reseller-plans", "Reseller Plans"),
    ("/admin/sites/{id}/composer", "Composer"), ("/admin/sites", "Sites"),
    ("/admin/domains", "Domains"), ("/admin/domain-aliases", "Domain Aliases"),
    ("/admin/subdomains", "Subdomains"), ("/admin/dns", "DNS"),
    ("/admin/email/spam-settings", "Spam Settings"), ("/admin/email", "Email"),
    ("/admin/databases", "Databases"), ("/databases", "Databases"),
    ("/admin/ftp", "FTP"), ("/filemanager", "File Manager"), ("/admin/backup", "Backups"),
    ("/admin/cron", "Cron Jobs"), ("/admin/wordpress", "WordPress"),
    ("/admin/firewall", "Firewall"), ("/admin/system", "System"), ("/admin/fail2ban", "System"),
    ("/admin/settings", "Server Settings"), ("/admin/import", "Import"),
    ("/reseller/subscriptions/{id}/traffic", "Traffic"), ("/reseller", "Reseller Self-Service"),
    ("/my", "Customer Self-Service"), ("/quota-status", "Customer Self-Service"),
    ("/settings/config", "Customer Self-Service"),
    ("/admin/ip-addresses", "IP Addresses"), ("/admin/notifications", "Notifications"),
    ("/notifications", "Notifications"), ("/admin/audit-logs", "Audit Logs"),
    ("/admin/security", "Security"), ("/admin/protected-dirs", "Protected Directories"),
    ("/admin/error-documents", "Error Documents"), ("/traffic", "Traffic"),
    ("/web-stats", "Web Statistics"), ("/admin/mail", "Mail Config"),
    ("/admin/mail-config", "Mail Config"), ("/admin/mail-stats", "Mail Config"),
    ("/admin/mail-rspamd-actions", "Mail Config"), ("/admin/mail-queue", "Mail Config"),
    ("/admin/php-versions", "PHP Versions"), ("/php-versions", "PHP Versions"),
]

# The area word of an operation id, per tag.
AREA = {
    "Health": "health", "Setup": "setup", "Authentication": "auth", "Webhooks": "webhooks",
    "Customers": "customers", "Packages": "packages", "Subscriptions": "subscriptions",
    "Resellers": "resellers", "Reseller Plans": "resellerPlans", "Sites": "sites",
    "Domains": "domains", "Domain Aliases": "domainAliases", "Subdomains": "subdomains",
    "DNS": "dns", "Email": "email", "Spam Settings": "spam", "Databases": "databases",
    "FTP": "ftp", "File Manager": "fileManager", "Backups": "backups", "Cron Jobs": "cron",
    "WordPress": "wordpress", "Firewall": "firewall", "System": "system",
    "Server Settings": "settings", "Import": "import", "Impersonation": "impersonation",
    "Reseller Self-Service": "reseller", "Customer Self-Service": "my",
    "IP Addresses": "ipAddresses", "Notifications": "notifications", "Audit Logs": "auditLogs",
    "Security": "security", "Protected Directories": "protectedDirs",
    "Error Documents": "errorDocs", "Traffic": "traffic", "Web Statistics": "webStats",
    "Mail Config": "mailConfig", "PHP Versions": "phpVersions", "Composer": "composer",
}

# Operation ids where the handler's method name says too little.
OPERATION_IDS = {
    "GET /health": "healthCheck",
    "GET /php-versions": "phpVersionsListForSites",
    "GET /admin/php-versions": "phpVersionsListInstalled",
    "POST /reseller/packages": "resellerCreatePackage",
    "PUT /reseller/packages/{id}": "resellerUpdatePackage",
    "DELETE /reseller/packages/{id}": "resellerDeletePackage",
    "GET /reseller/packages": "resellerListPackages",
    "GET /auth/api-keys": "authListApiKeys",
    "POST /auth/api-keys": "authCreateApiKey",
    "DELETE /auth/api-keys/{id}": "authDeleteApiKey",
    "GET /auth/sessions": "authListSessions",
    "DELETE /auth/sessions/{id}": "authRevokeSession",
    "GET /admin/subscriptions/{id}": "subscriptionsGet",
    "GET /admin/subscriptions/{id}/resource-limits": "subscriptionsGetResourceLimits",
    "PUT /admin/subscriptions/{id}/resource-limits": "subscriptionsUpdateResourceLimits",
    "GET /reseller/subscriptions/{id}/resource-limits": "resellerGetResourceLimits",
    "PUT /reseller/subscriptions/{id}/resource-limits": "resellerUpdateResourceLimits",
    "GET /reseller/subscriptions": "resellerListSubscriptions",
    "POST /reseller/subscriptions/{id}/suspend": "resellerSuspendSubscription",
    "POST /reseller/subscriptions/{id}/unsuspend": "resellerUnsuspendSubscription",
    "POST /reseller/subscriptions/{id}/renew": "resellerRenewSubscription",
    "POST /reseller/customers/{id}/set-password": "resellerSetCustomerPassword",
    "GET /reseller/domains": "resellerListDomains",
    "GET /reseller/sites": "resellerListSites",
    "GET /reseller/databases": "resellerListDatabases",
    "GET /reseller/dns/zones": "resellerListDnsZones",
    "GET /admin/dns/zones": "dnsListZones",
    "POST /admin/dns/zones": "dnsCreateZone",
    "DELETE /admin/dns/zones/{id}": "dnsDeleteZone",
    "POST /admin/databases/{id}/phpmyadmin-token": "databasesPhpMyAdminToken",
    "GET /admin/backup/schedules/{id}/snapshots": "backupsListSnapshots",
    "POST /admin/backup/schedules/{id}/trigger": "backupsTriggerSchedule",
    "POST /admin/impersonate/{user_id}": "impersonationStart",
    "POST /reseller/impersonate/{customer_id}": "impersonationResellerStart",
    "GET /traffic": "trafficOwn",
    "GET /admin/subscriptions/{id}/traffic": "trafficSubscription",
    "GET /reseller/subscriptions/{id}/traffic": "trafficResellerSubscription",
}

# Paged lists (ParsePagination) take these; their data is PaginatedData.
PAGED_QUERY = {"page", "per_page", "search", "sort", "order"}

# Path parameters other than {id}: type and description.
PATH_PARAMS = {
    "site_id": ("integer", "Id of the site"),
    "uid": ("string", "Name of the database user"),
    "jobId": ("string", "Id of the background job"),
    "snapshot_id": ("string", "Id of the backup snapshot"),
    "domain_id": ("integer", "Id of the domain"),
    "version": ("string", "PHP version, major.minor"),
    "user_id": ("integer", "Id of the user to act as"),
    "customer_id": ("integer", "Id of the customer"),
    "login": ("string", "Login of the customer on the source panel"),
    "item_id": ("integer", "Id of the import item"),
}

# Bodies that are uploads, not JSON.
MULTIPART = {"POST /filemanager/sites/{site_id}/upload", "POST /admin/import/plesk/analyze/upload"}

# Request records that the handler's c.bind() does not name plainly.
REQUESTS = {
    "POST /admin/databases/{id}/users": "dbUserCreateRequest",
    "PUT /admin/databases/{id}/users/{uid}": "dbUserUpdateGrantsRequest",
    "POST /admin/databases/{id}/users/{uid}/password": "dbUserResetPasswordRequest",
    "PUT /admin/settings/timezone": "timezoneRequest",
    "PUT /admin/settings/hostname": "hostnameRequest",
    "PUT /admin/dns/zones/{id}/dnssec": "setDNSSECBody",
    "PATCH /admin/dns/zones/{id}/records": "dnsPatchReq",
}

# Answer records that the handler's respond() does not name plainly.
ANSWERS = {
    "GET /health": "HealthData",
    "POST /auth/login": "LoginAnswer|TwoFactorPending",
    "GET /auth/me": "MeAnswer",
    "GET /setup/status": "SetupStatus",
    "POST /setup/complete": "SetupDone",
    "GET /auth/password-policy": "PasswordPolicy",
    "GET /auth/default-locale": "DefaultLocale",
    "GET /auth/branding-by-domain": "PublicBranding",
    "GET /admin/customers": "CustomerListItem[]",
    "GET /admin/customers/{id}": "CustomerDetail",
    "POST /admin/customers": "CreatedCustomer",
    "GET /admin/sites": "SiteListItem[]",
    "GET /admin/domains": "DomainListItem[]",
    "GET /admin/databases": "DatabaseListItem[]",
    "GET /admin/ftp/accounts": "FtpListItem[]",
    "GET /admin/cron": "CronJobItem[]",
    "GET /admin/backup/schedules": "BackupScheduleItem[]",
    "GET /admin/backup/jobs": "BackupJobItem[]",
    "GET /admin/subscriptions": "SubscriptionListItem[]",
    "GET /admin/subscriptions/{id}": "SubscriptionDetail",
    "GET /admin/email/mailboxes": "MailboxListItem[]",
    "GET /admin/email/forwarders": "ForwarderListItem[]",
    "GET /admin/email/catchalls": "CatchAllItem[]",
    "GET /admin/dns/zones": "DnsZoneListItem[]",
    "GET /admin/protected-dirs": "ProtectedDirListItem[]",
    "GET /admin/error-documents": "ErrorDocListItem[]",
    "GET /filemanager/sites/{site_id}/list": "FileManagerEntry[]",
    "GET /filemanager/sites/{site_id}/read": "FmContent",
    "GET /filemanager/sites/{site_id}/disk": "FmDiskUsage",
    "GET /admin/php-versions/jobs/{id}": "PhpInstallJob",
    "POST /admin/php-versions/install": "PhpInstallStarted",
    "GET /admin/system/stats": "SystemStats",
    "GET /traffic": "TrafficResponse",
    "GET /admin/subscriptions/{id}/traffic": "TrafficResponse",
    "GET /reseller/subscriptions/{id}/traffic": "TrafficResponse",
    "POST /auth/api-keys": "CreatedApiKey",
    "GET /auth/sessions": "SessionResponse[]",
    "GET /reseller/branding": "BrandingResponse",
    "GET /auth/branding": "BrandingResponse",
    "POST /admin/wordpress/mass-update": "MassUpdateResult",
    "GET /admin/domains/{id}/dns-check": "DnsCheckResult",
    "GET /admin/domains/{id}/dkim/records": "DkimRecordsResponse",
    "POST /admin/domains/{id}/dkim/generate": "DkimGenerateResponse",
    "GET /admin/mail/abuse-settings": "AbuseSettings",
    "GET /admin/sites/{id}/access-rules": "AccessRules",
    "GET /admin/sites/{id}/phpconfig": "PhpConfigDTO",
    "GET /admin/notifications/service-failure": "ServiceFailureConfig",
    "GET /admin/settings/oidc": "OidcConfigAnswer",
    "GET /admin/settings/panel/ssl-status": "PanelSSLStatus",
    "POST /admin/databases/sync": "SyncResult",
    "GET /notifications/inbox": "InboxList",
    "POST /admin/notifications/test": None,
}

# Where the summary is not enough.
DESCRIPTIONS = {
    "POST /auth/login": "With two-factor authentication on, the answer holds a temp_token "
                        "instead of the token; POST /auth/2fa/verify with it and a code finishes the login.",
    "POST /auth/forgot-password": "Answers the same whether or not the address belongs to an account.",
    "DELETE /admin/customers/{id}": "Removes the customer's sites, mail, databases and accounts on "
                                    "the servers in the background; follow it with the delete-status route.",
    "GET /filemanager/sites/{site_id}/list": "Paths are relative to the site's home folder; "
                                             "a path leaving it is refused.",
    "POST /filemanager/sites/{site_id}/upload": "Multipart form with the target folder in the "
                                                "query parameter path and one or more files.",
    "PATCH /admin/dns/zones/{id}/records": "A record set with changetype REPLACE replaces the set "
                                           "of that name and type; one with DELETE removes it.",
    "PUT /admin/settings/panel": "Secrets read back masked; sending the mask keeps the stored value.",
    "POST /admin/php-versions/install": "Installs on every server in the background; follow it "
                                        "with the job route.",
    "GET /databases/phpmyadmin-redirect": "Opened by the browser with the token from the "
                                          "phpmyadmin-token route; redirects into phpMyAdmin.",
}

# Examples of request records, shown in the page's try-it form.
EXAMPLES = {
    "LoginRequest": {"email": "admin@example.com", "password": "correct horse battery staple"},
    "Verify2FARequest": {"temp_token": "eyJhbGciOi...", "code": "123456"},
    "SiteCreateRequest": {"customer_id": 12, "domain": "shop.example.com", "php_version": "8.3"},
    "DomainCreateRequest": {"name": "example.org", "customer_id": 12, "site_id": 40},
    "CustomerRequest": {"first_name": "Ada", "last_name": "Lovelace", "email": "ada@example.com"},
    "MailboxCreateRequest": {"customer_id": 12, "email": "info@example.org",
                             "password": "a long random passphrase", "quota_mb": 2048},
    "CreateCronInput": {"site_id": 40, "label": "Nightly cleanup", "schedule": "15 3 * * *",
                        "command": "php artisan schedule:run"},
    "FmWriteReq": {"path": "public_html/robots.txt", "content": "User-agent: *"},
    "DatabaseCreateRequest": {"customer_id": 12, "site_id": 40, "name_suffix": "shop",
                              "engine": "mysql"},
}

# Hand-written summaries; an operation without one gets its handler's
# method name in words, which the reviewer reads before committing.
SUMMARIES = {
    "GET /health": "Liveness and version of the API server",
    "GET /setup/status": "Whether the first-run setup is still open",
    "POST /setup/complete": "Create the first administrator and close the setup",
    "POST /auth/login": "Log in with e-mail and password",
    "POST /auth/forgot-password": "Send a password reset link",
    "POST /auth/reset-password": "Set a new password with a reset token",
    "POST /auth/2fa/verify": "Finish a login with the second factor",
    "GET /auth/branding-by-domain": "Branding of the reseller that owns a panel host name",
    "GET /auth/password-policy": "The password rules for new passwords",
    "GET /auth/default-locale": "The panel's default language",
    "GET /databases/phpmyadmin-redirect": "Sign on to phpMyAdmin with a one-time token",
    "POST /auth/logout": "Log out and revoke the current token",
    "GET /auth/me": "The logged-in user",
    "POST /auth/2fa/setup": "Start enrolling an authenticator app",
    "POST /auth/2fa/confirm": "Confirm the authenticator app with a first code",
    "POST /auth/2fa/disable": "Switch two-factor authentication off",
    "GET /auth/branding": "Branding shown to the logged-in user",
    "POST /auth/change-password": "Change the own password",
    "PUT /auth/language": "Set the own language",
    "GET /auth/api-keys": "List the own API keys",
    "POST /auth/api-keys": "Create an API key (its secret is shown once)",
    "DELETE /auth/api-keys/{id}": "Revoke an API key",
    "GET /auth/sessions": "List the own login sessions",
    "DELETE /auth/sessions/{id}": "End a login session",
    "POST /auth/return": "Return from impersonation to the own account",
    "GET /notifications/inbox": "List the notifications of the inbox",
    "POST /notifications/inbox/read-all": "Mark every notification read",
    "POST /notifications/inbox/item/{id}/read": "Mark a notification read",
    "DELETE /notifications/inbox/item/{id}": "Delete a notification",
    "GET /settings/config": "Panel settings the interface needs",
    "GET /my/permissions": "What the logged-in user may do",
    "GET /php-versions": "PHP versions a site can use",
    "GET /quota-status": "Use of the own quotas",
    "GET /traffic": "Own traffic by day",
    "POST /web-stats/enable": "Switch web statistics on",
    "POST /web-stats/disable": "Switch web statistics off",
    "GET /web-stats/config": "Web statistics settings",
    "GET /web-stats/domains": "Domains with web statistics",
    "GET /filemanager/sites/{site_id}/list": "List a folder of the site",
    "GET /filemanager/sites/{site_id}/read": "Read a text file",
    "POST /filemanager/sites/{site_id}/write": "Write a text file",
    "POST /filemanager/sites/{site_id}/mkdir": "Create a folder",
    "POST /filemanager/sites/{site_id}/rename": "Rename a file or folder",
    "DELETE /filemanager/sites/{site_id}": "Delete a file or folder",
    "POST /filemanager/sites/{site_id}/chmod": "Change the permissions of a file",
    "GET /filemanager/sites/{site_id}/download": "Download a file",
    "POST /filemanager/sites/{site_id}/upload": "Upload files into a folder",
    "GET /filemanager/sites/{site_id}/disk": "Disk use of the site",
    "POST /filemanager/sites/{site_id}/bulk-delete": "Delete several files and folders",
    "POST /filemanager/sites/{site_id}/copy": "Copy a file or folder",
    "POST /filemanager/sites/{site_id}/move": "Move a file or folder",
    "POST /filemanager/sites/{site_id}/fix-permissions": "Reset owner and permissions below a folder",
    "GET /admin/customers": "List customers",
    "POST /admin/customers": "Create a customer",
    "GET /admin/customers/{id}": "Get a customer",
    "PUT /admin/customers/{id}": "Update a customer",
    "DELETE /admin/customers/{id}": "Delete a customer and everything it owns",
    "GET /admin/customers/delete-status/{jobId}": "Progress of a customer deletion",
    "POST /admin/customers/{id}/suspend": "Suspend a customer",
    "POST /admin/customers/{id}/unsuspend": "Lift a customer's suspension",
    "POST /admin/customers/{id}/set-password": "Set a customer's password",
    "GET /admin/packages": "List hosting packages",
    "POST /admin/packages": "Create a hosting package",
    "PUT /admin/packages/{id}": "Update a hosting package",
    "DELETE /admin/packages/{id}": "Delete an unused hosting package",
    "GET /admin/sites": "List sites",
    "POST /admin/sites": "Create a site",
    "GET /admin/sites/{id}": "Get a site",
    "PUT /admin/sites/{id}": "Update a site",
    "DELETE /admin/sites/{id}": "Delete a site",
    "POST /admin/sites/{id}/enable": "Enable a site",
    "POST /admin/sites/{id}/disable": "Disable a site",
    "GET /admin/sites/{id}/nginx-directives": "Custom nginx directives of a site",
    "PUT /admin/sites/{id}/nginx-directives": "Set custom nginx directives",
    "POST /admin/sites/{id}/nginx-directives/validate": "Check nginx directives without saving them",
    "GET /admin/sites/{id}/access-rules": "IP access rules of a site",
    "PUT /admin/sites/{id}/access-rules": "Set IP access rules",
    "GET /admin/sites/{id}/phpconfig": "PHP settings of a site",
    "PUT /admin/sites/{id}/phpconfig": "Change PHP settings of a site",
    "POST /admin/sites/{id}/opcache/reset": "Reset the site's OPcache",
    "GET /admin/sites/{id}/logs": "Tail of a site log",
    "GET /admin/sites/{id}/composer/status": "Composer state of a site",
    "POST /admin/sites/{id}/composer/install": "Run composer install",
    "POST /admin/sites/{id}/composer/update": "Run composer update",
    "GET /admin/php-versions": "Installed PHP versions",
    "POST /admin/php-versions/install": "Install a PHP version",
    "GET /admin/php-versions/available": "PHP versions that can be installed",
    "GET /admin/php-versions/jobs/{id}": "Progress of a PHP installation",
    "DELETE /admin/php-versions/{version}": "Remove a PHP version",
    "GET /admin/php-versions/{version}/modules": "Modules of a PHP version",
    "GET /admin/domains": "List domains",
    "POST /admin/domains": "Create a domain",
    "GET /admin/domains/{id}": "Get a domain",
    "PUT /admin/domains/{id}": "Update a domain",
    "DELETE /admin/domains/{id}": "Delete a domain",
    "POST /admin/domains/{id}/mail-service/enable": "Switch mail on for a domain",
    "POST /admin/domains/{id}/mail-service/disable": "Switch mail off for a domain",
    "GET /admin/domains/{id}/dns-check": "Check where the domain's DNS points",
    "POST /admin/domains/{id}/ssl/enable": "Issue a Let's Encrypt certificate",
    "POST /admin/domains/{id}/ssl/disable": "Switch HTTPS off",
    "POST /admin/domains/{id}/ssl/install-custom": "Install an own certificate",
    "GET /admin/domains/{id}/dkim/records": "DKIM records to publish",
    "POST /admin/domains/{id}/dkim/generate": "Generate a DKIM key",
    "GET /admin/domain-aliases": "List alias domains",
    "POST /admin/domain-aliases": "Create an alias domain",
    "DELETE /admin/domain-aliases/{id}": "Delete an alias domain",
    "GET /admin/subdomains": "List subdomains",
    "POST /admin/subdomains": "Create a subdomain",
    "DELETE /admin/subdomains/{id}": "Delete a subdomain",
    "GET /admin/databases": "List databases",
    "POST /admin/databases/sync": "Reconcile the database list with the servers",
    "POST /admin/databases": "Create a database",
    "GET /admin/databases/{id}": "Get a database",
    "DELETE /admin/databases/{id}": "Delete a database",
    "POST /admin/databases/{id}/reset-password": "Set a new password for the database's user",
    "GET /admin/databases/{id}/users": "List the users of a database",
    "POST /admin/databases/{id}/users": "Create a database user",
    "PUT /admin/databases/{id}/users/{uid}": "Change a database user's grants",
    "DELETE /admin/databases/{id}/users/{uid}": "Delete a database user",
    "POST /admin/databases/{id}/users/{uid}/password": "Set a database user's password",
    "POST /admin/databases/{id}/phpmyadmin-token": "One-time phpMyAdmin sign-on token",
    "GET /admin/ftp/accounts": "List FTP accounts",
    "POST /admin/ftp/accounts": "Create an FTP account",
    "DELETE /admin/ftp/accounts/{id}": "Delete an FTP account",
    "PUT /admin/ftp/accounts/{id}/password": "Set an FTP account's password",
    "GET /admin/mail-config": "Mail server settings",
    "PUT /admin/mail-config": "Change mail server settings",
    "GET /admin/mail-stats": "Mail server statistics",
    "PUT /admin/mail-rspamd-actions": "Spam score thresholds",
    "GET /admin/mail-queue": "List the mail queue",
    "POST /admin/mail-queue/flush": "Retry every queued message now",
    "DELETE /admin/mail-queue/{id}": "Delete a queued message",
    "DELETE /admin/mail-queue": "Empty the mail queue",
    "GET /admin/email/spam-settings/{domain_id}": "Spam settings of a domain",
    "PUT /admin/email/spam-settings/{domain_id}": "Change spam settings of a domain",
    "DELETE /admin/email/spam-settings/{domain_id}": "Reset spam settings of a domain",
    "GET /admin/email/mailboxes": "List mailboxes",
    "POST /admin/email/mailboxes": "Create a mailbox",
    "DELETE /admin/email/mailboxes/{id}": "Delete a mailbox",
    "PUT /admin/email/mailboxes/{id}": "Update a mailbox",
    "PUT /admin/email/mailboxes/{id}/password": "Set a mailbox password",
    "GET /admin/email/forwarders": "List forwarders",
    "POST /admin/email/forwarders": "Create a forwarder",
    "PUT /admin/email/forwarders/{id}": "Update a forwarder",
    "DELETE /admin/email/forwarders/{id}": "Delete a forwarder",
    "GET /admin/email/catchalls": "List catch-all addresses",
    "POST /admin/email/catchalls": "Create a catch-all address",
    "DELETE /admin/email/catchalls/{id}": "Delete a catch-all address",
    "GET /admin/mail/abuse-settings": "Outbound mail abuse limits",
    "PUT /admin/mail/abuse-settings": "Change outbound mail abuse limits",
    "GET /admin/resellers": "List resellers",
    "POST /admin/resellers": "Create a reseller",
    "GET /admin/resellers/{id}": "Get a reseller",
    "PUT /admin/resellers/{id}": "Update a reseller",
    "DELETE /admin/resellers/{id}": "Delete a reseller",
    "POST /admin/resellers/{id}/suspend": "Suspend a reseller",
    "POST /admin/resellers/{id}/unsuspend": "Lift a reseller's suspension",
    "GET /admin/resellers/{id}/customers": "List a reseller's customers",
    "GET /admin/reseller-plans": "List reseller plans",
    "POST /admin/reseller-plans": "Create a reseller plan",
    "PUT /admin/reseller-plans/{id}": "Update a reseller plan",
    "DELETE /admin/reseller-plans/{id}": "Delete a reseller plan",
    "GET /admin/subscriptions": "List subscriptions",
    "POST /admin/subscriptions": "Create a subscription",
    "GET /admin/subscriptions/{id}": "Get a subscription",
    "PUT /admin/subscriptions/{id}": "Move a subscription to another package",
    "DELETE /admin/subscriptions/{id}": "Delete a subscription",
    "POST /admin/subscriptions/{id}/suspend": "Suspend a subscription",
    "POST /admin/subscriptions/{id}/unsuspend": "Lift a subscription's suspension",
    "POST /admin/subscriptions/{id}/renew": "Renew a subscription",
    "POST /admin/subscriptions/{id}/master-ftp/reset-password": "New password for the master FTP account",
    "GET /admin/subscriptions/{id}/resource-limits": "Resource limits of a subscription",
    "PUT /admin/subscriptions/{id}/resource-limits": "Change resource limits",
    "GET /admin/subscriptions/{id}/traffic": "Traffic of a subscription by day",
    "POST /admin/subscriptions/{id}/web-stats/enable": "Switch web statistics on",
    "POST /admin/subscriptions/{id}/web-stats/disable": "Switch web statistics off",
    "GET /admin/subscriptions/{id}/web-stats/config": "Web statistics settings",
    "GET /admin/subscriptions/{id}/web-stats/domains": "Domains with web statistics",
    "POST /admin/impersonate/{user_id}": "Act as another user",
    "GET /admin/cron": "List cron jobs",
    "POST /admin/cron": "Create a cron job",
    "PUT /admin/cron/{id}": "Update a cron job",
    "DELETE /admin/cron/{id}": "Delete a cron job",
    "GET /admin/protected-dirs": "List protected directories",
    "POST /admin/protected-dirs": "Protect a directory with a password",
    "PATCH /admin/protected-dirs/{id}": "Switch a protection on or off",
    "DELETE /admin/protected-dirs/{id}": "Remove a protection",
    "GET /admin/error-documents": "List custom error pages",
    "POST /admin/error-documents": "Create a custom error page",
    "PUT /admin/error-documents/{id}": "Update a custom error page",
    "PATCH /admin/error-documents/{id}": "Switch a custom error page on or off",
    "DELETE /admin/error-documents/{id}": "Delete a custom error page",
    "GET /admin/dns/zones": "List DNS zones",
    "POST /admin/dns/zones": "Create a DNS zone",
    "POST /admin/dns/zones/bootstrap-all": "Write default records into every zone",
    "POST /admin/dns/zones/create-missing": "Create the zones domains lack",
    "GET /admin/dns/zones/{id}": "Get a zone with its records",
    "DELETE /admin/dns/zones/{id}": "Delete a DNS zone",
    "PATCH /admin/dns/zones/{id}/records": "Add, change and delete records",
    "POST /admin/dns/zones/{id}/bootstrap": "Write the default records into a zone",
    "GET /admin/dns/zones/{id}/dnssec": "DNSSEC state of a zone",
    "PUT /admin/dns/zones/{id}/dnssec": "Switch DNSSEC on or off",
    "GET /admin/dns/zones/{id}/hidden-primary": "Hidden primary setting of a zone",
    "PUT /admin/dns/zones/{id}/hidden-primary": "Change the hidden primary setting",
    "GET /admin/dns/templates": "List DNS templates",
    "POST /admin/dns/templates": "Create a DNS template",
    "GET /admin/dns/templates/{id}": "Get a DNS template",
    "PUT /admin/dns/templates/{id}": "Update a DNS template",
    "DELETE /admin/dns/templates/{id}": "Delete a DNS template",
    "PUT /admin/dns/templates/{id}/records": "Replace the records of a template",
    "GET /admin/wordpress": "List WordPress installations",
    "POST /admin/wordpress/scan": "Find WordPress installations on the servers",
    "POST /admin/wordpress/mass-update": "Update many installations at once",
    "GET /admin/wordpress/{id}": "Get a WordPress installation",
    "POST /admin/wordpress/{id}/update-core": "Update WordPress core",
    "GET /admin/settings/servers": "List managed servers",
    "POST /admin/settings/servers": "Add a managed server",
    "PUT /admin/settings/servers/{id}": "Update a managed server",
    "DELETE /admin/settings/servers/{id}": "Remove a managed server",
    "GET /admin/settings/server-info": "Operating system and host facts",
    "PUT /admin/settings/timezone": "Set the server time zone",
    "PUT /admin/settings/hostname": "Set the server host name",
    "GET /admin/settings/panel": "Panel settings",
    "PUT /admin/settings/panel": "Change panel settings",
    "GET /admin/settings/panel/ssl-status": "Certificate of the panel host name",
    "GET /admin/settings/dns": "DNS defaults",
    "PUT /admin/settings/dns": "Change DNS defaults",
    "GET /admin/settings/web": "Web server settings",
    "PUT /admin/settings/web": "Change web server settings",
    "GET /admin/settings/security": "SSH and update settings",
    "PUT /admin/settings/security/ssh": "Change SSH settings",
    "PUT /admin/settings/security/updates": "Change unattended upgrades",
    "GET /admin/settings/password-policy": "Password rules",
    "PUT /admin/settings/password-policy": "Change password rules",
    "GET /admin/settings/login-protection": "Login lock-out rules",
    "PUT /admin/settings/login-protection": "Change login lock-out rules",
    "GET /admin/settings/ip-whitelist": "Addresses allowed to reach the admin API",
    "PUT /admin/settings/ip-whitelist": "Change the admin address list",
    "GET /admin/settings/maintenance": "Maintenance mode",
    "PUT /admin/settings/maintenance": "Switch maintenance mode",
    "GET /admin/settings/mysql-remote": "Remote access to MySQL",
    "PUT /admin/settings/mysql-remote": "Switch remote access to MySQL",
    "GET /admin/settings/mail": "Outgoing mail settings",
    "PUT /admin/settings/mail": "Change outgoing mail settings",
    "GET /admin/settings/rbl": "Block lists the mail server consults",
    "PUT /admin/settings/rbl": "Change the block lists",
    "GET /admin/settings/backup": "Backup storage settings",
    "PUT /admin/settings/backup": "Change backup storage settings",
    "POST /admin/settings/backup/test": "Test the backup storage",
    "GET /admin/settings/log-forwarding": "Log forwarding target",
    "PUT /admin/settings/log-forwarding": "Change the log forwarding target",
    "GET /admin/settings/oidc": "Single sign-on (OIDC) settings",
    "PUT /admin/settings/oidc": "Change single sign-on settings",
    "GET /admin/firewall/status": "Firewall state",
    "GET /admin/firewall/rules": "List firewall rules",
    "POST /admin/firewall/rules": "Add a firewall rule",
    "PUT /admin/firewall/rules": "Change a firewall rule",
    "DELETE /admin/firewall/rules": "Delete a firewall rule",
    "POST /admin/firewall/toggle": "Switch the firewall on or off",
    "GET /admin/firewall/geoip": "Blocked countries",
    "POST /admin/firewall/geoip": "Set the blocked countries",
    "GET /admin/security/audit": "Security check of the servers",
    "GET /admin/security/incidents": "List security incidents",
    "POST /admin/security/incidents": "Record a security incident",
    "PUT /admin/security/incidents/{id}": "Update a security incident",
    "DELETE /admin/security/incidents/{id}": "Delete a security incident",
    "POST /admin/security/fix": "Apply a recommended fix",
    "GET /admin/system/stats": "Counts of customers, sites and objects",
    "GET /admin/system/metrics": "Load, memory and disk of the servers",
    "GET /admin/system/services": "State of the system services",
    "GET /admin/system/opcache/{version}": "OPcache state of a PHP version",
    "GET /admin/system/update-status": "Installed and available panel version",
    "POST /admin/system/upgrade": "Upgrade the panel",
    "PUT /admin/system/update-settings": "Change update channel and schedule",
    "GET /admin/system/whats-new": "Release notes of recent versions",
    "GET /admin/fail2ban/whitelist": "Addresses fail2ban never bans",
    "PUT /admin/fail2ban/whitelist": "Set the addresses fail2ban never bans",
    "GET /admin/audit-logs": "List audit log entries",
    "GET /admin/notifications/settings": "Which events send notifications",
    "PUT /admin/notifications/settings": "Change notification settings",
    "GET /admin/notifications/templates": "List notification templates",
    "PUT /admin/notifications/templates/{id}": "Change a notification template",
    "POST /admin/notifications/templates/{id}/reset": "Reset a template to the shipped text",
    "POST /admin/notifications/test": "Send a test notification",
    "GET /admin/notifications/log": "List sent notifications",
    "GET /admin/notifications/service-failure": "Alerts on failed services",
    "PUT /admin/notifications/service-failure": "Change alerts on failed services",
    "GET /admin/notifications/smtp": "SMTP relay for notifications",
    "PUT /admin/notifications/smtp": "Change the SMTP relay",
    "GET /admin/ip-addresses": "List IP addresses",
    "POST /admin/ip-addresses": "Add an IP address",
    "POST /admin/ip-addresses/detect": "Detect the addresses of the servers",
    "PUT /admin/ip-addresses/{id}": "Update an IP address",
    "DELETE /admin/ip-addresses/{id}": "Remove an IP address",
    "POST /admin/ip-addresses/{id}/preflight": "Check an address before activating it",
    "POST /admin/ip-addresses/{id}/activate": "Activate an IP address",
    "POST /admin/ip-addresses/{id}/deactivate": "Deactivate an IP address",
    "GET /admin/backup/schedules": "List backup schedules",
    "POST /admin/backup/schedules": "Create a backup schedule",
    "PUT /admin/backup/schedules/{id}": "Update a backup schedule",
    "DELETE /admin/backup/schedules/{id}": "Delete a backup schedule",
    "POST /admin/backup/schedules/{id}/trigger": "Run a backup schedule now",
    "GET /admin/backup/jobs": "List backup jobs",
    "DELETE /admin/backup/jobs": "Delete backup jobs",
    "GET /admin/backup/schedules/{id}/snapshots": "List the snapshots of a schedule",
    "POST /admin/import/plesk/analyze/upload": "Analyse an uploaded Plesk backup",
    "POST /admin/import/plesk/analyze/ssh": "Analyse a Plesk server over SSH",
    "POST /admin/import/plesk/execute": "Import from a Plesk analysis",
    "POST /admin/import/enhance/analyze": "Analyse an Enhance server over SSH",
    "POST /admin/import/enhance/execute": "Import from an Enhance analysis",
    "POST /admin/import/sessions": "Start an import session",
    "GET /admin/import/sessions": "List import sessions",
    "GET /admin/import/sessions/{id}": "Get an import session with its items",
    "GET /admin/import/sessions/{id}/logs": "Log of an import session",
    "DELETE /admin/import/sessions/{id}": "Delete an import session",
    "POST /admin/import/sessions/{id}/migrate-customer/{login}": "Migrate one customer",
    "POST /admin/import/sessions/{id}/migrate-item/{item_id}": "Migrate one item",
    "POST /admin/import/sessions/{id}/migrate-all": "Migrate every selected item",
    "POST /admin/import/sessions/{id}/complete": "Close an import session",
    "POST /reseller/impersonate/{customer_id}": "Act as one of the own customers",
    "GET /reseller/me": "The reseller's account and plan use",
    "PUT /reseller/profile": "Change the own profile",
    "GET /reseller/customers": "List the own customers",
    "POST /reseller/customers": "Create a customer",
    "PUT /reseller/customers/{id}": "Update an own customer",
    "DELETE /reseller/customers/{id}": "Delete an own customer",
    "POST /reseller/customers/{id}/suspend": "Suspend an own customer",
    "POST /reseller/customers/{id}/unsuspend": "Lift an own customer's suspension",
    "POST /reseller/customers/{id}/set-password": "Set an own customer's password",
    "GET /reseller/subscriptions": "List the own customers' subscriptions",
    "POST /reseller/subscriptions": "Create a subscription for an own customer",
    "GET /reseller/subscriptions/{id}": "Get a subscription",
    "PUT /reseller/subscriptions/{id}": "Move a subscription to another package",
    "DELETE /reseller/subscriptions/{id}": "Delete a subscription",
    "POST /reseller/subscriptions/{id}/suspend": "Suspend a subscription",
    "POST /reseller/subscriptions/{id}/unsuspend": "Lift a subscription's suspension",
    "POST /reseller/subscriptions/{id}/renew": "Renew a subscription",
    "GET /reseller/subscriptions/{id}/traffic": "Traffic of a subscription by day",
    "GET /reseller/subscriptions/{id}/resource-limits": "Resource limits of a subscription",
    "PUT /reseller/subscriptions/{id}/resource-limits": "Change resource limits",
    "GET /reseller/domains": "List the own customers' domains",
    "GET /reseller/sites": "List the own customers' sites",
    "GET /reseller/databases": "List the own customers' databases",
    "GET /reseller/email/mailboxes": "List the own customers' mailboxes",
    "GET /reseller/email/forwarders": "List the own customers' forwarders",
    "GET /reseller/dns/zones": "List the own customers' DNS zones",
    "GET /reseller/branding": "The own branding",
    "PUT /reseller/branding": "Change the own branding",
    "GET /reseller/packages": "List the own packages",
    "POST /reseller/packages": "Create a package",
    "PUT /reseller/packages/{id}": "Update an own package",
    "DELETE /reseller/packages/{id}": "Delete an own package",
    "GET /auth/webhooks": "List webhook endpoints",
    "POST /auth/webhooks": "Create a webhook endpoint",
    "PUT /auth/webhooks/{id}": "Update a webhook endpoint",
    "DELETE /auth/webhooks/{id}": "Delete a webhook endpoint",
    "GET /auth/webhooks/events": "Events a webhook can subscribe to",
    "GET /auth/webhooks/{id}/deliveries": "Deliveries of a webhook endpoint",
    "POST /auth/webhooks/{id}/test": "Send a test delivery",
}

STATUS_TEXT = {200: "OK", 201: "Created", 202: "Accepted: the work goes on in the background"}

PUBLIC_CHAINS = {"kPublic", "kSetupGuarded", "kSetupRecovery", "kEngine"}

ROUTE = re.compile(r'\{"(GET|POST|PUT|PATCH|DELETE|Any)", "([^"]+)", Chain::(\w+), "([^"]*)", "([^"]*)"')


def route_table():
    table = {}
    for name in TABLES:
        for line in (ROOT / "src/app" / name).read_text().splitlines():
            m = ROUTE.search(line)
            if m:
                method, path, chain, typ, fn = m.groups()
                doc_path = re.sub(r":(\w+)", r"{\1}", path)
                table[f"{method} {doc_path}"] = (chain, typ, fn)
    return table


# --- what the handler sources say -------------------------------------------

def handler_sources():
    # In this order: where a name is found more than once, find_record
    # prefers the handler's own folder, then the models.
    text = {}
    for folder in ("src/handlers", "src/models", "src/agent"):
        for f in sorted((ROOT / folder).rglob("*.h")) + sorted((ROOT / folder).rglob("*.cpp")):
            text[f] = f.read_text()
    return text


def function_bodies(sources):
    """Type::Method -> (file, body text), by brace counting from the definition."""
    bodies = {}
    # Members as Type::Method; free functions as file:name.
    head = re.compile(r"^[A-Za-z][^\n;=]*?\b(?:(\w+)::)?(\w+)\(([^)]*)\)[^;{]*\{", re.M)
    for f, text in sources.items():
        if f.suffix != ".cpp":
            continue
        for m in head.finditer(text):
            depth, i = 1, m.end()
            while depth and i < len(text):
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            key = f"{m.group(1)}::{m.group(2)}" if m.group(1) else f"{f}:{m.group(2)}"
            bodies.setdefault(key, (f, text[m.end():i]))
    return bodies


def bound_members(sources):
    """(type, route name) -> the member the binding tables bind it to (a
    thin route name is bound to a shared member)."""
    out = {}
    for text in sources.values():
        for name, typ, member in re.findall(r'\{"(\w+)", *&(\w+)::(\w+)', text):
            out.setdefault((typ, name), member)
    return out


def success_calls(text):
    """(status, first argument) of every success answer in a body."""
    out = []
    for m in re.finditer(r"\bc\.(respond\((2\d\d),|ok\(|created\()\s*", text):
        status = int(m.group(2)) if m.group(2) else (200 if m.group(1) == "ok(" else 201)
        out.append((status, text[m.end():m.end() + 120]))
    return out


def answer_of(arg, file, text, sources):
    """(file, record, is a list) the answer's data is, "?" when unreadable,
    None for no data."""
    if arg.startswith("nullptr"):
        return (file, None, False)
    m = re.match(r"(\w+)\{", arg)
    if m:
        return (file, m.group(1), False)
    m = re.match(r"\*?(\w+)\s*[,)]", arg)
    if not m:
        return (file, "?", False)
    var = m.group(1)
    d = re.search(r"(?:std::)?(vector<)?(?:std::)?(?:optional<)?(?:\w+::)?(\w+)>*\s+" + var + r"\s*[;{=(]", text)
    if d and d.group(2) not in ("auto", "const", "return"):
        return (file, d.group(2), bool(d.group(1)))
    d = re.search(r"\bauto\s+" + var + r"\s*=\s*found\(c,\s*db::find<(?:models::)?(\w+)>", text)
    if d:
        return (file, d.group(1), False)
    d = re.search(r"\bauto\s+" + var + r"\s*=\s*(?:\w+::)*(\w+)\(", text)
    if d:
        fn = d.group(1)
        for t in sources.values():
            r = re.search(r"^\s*(?:static\s+)?(?:std::)?(vector<|optional<)?(?:std::)?(?:\w+::)?(\w+)>?\s+"
                          r"(?:\w+::)?" + fn + r"\(", t, re.M)
            if r and r.group(2) not in ("void", "auto", "bool", "Status", "Result"):
                return (file, r.group(2), r.group(1) == "vector<")
    return (file, "?", False)


def method_facts(typ, fn, bodies, members, sources):
    """Request record, query names, success status, answer record and
    whether it pages, of a handler method, looking one helper call deep."""
    none = (None, "")
    fn = members.get((typ, fn), fn)
    file, body = bodies.get(f"{typ}::{fn}", none)
    texts = [(file, body)]
    for call in re.findall(r"\b(\w+)\(c\b", body):
        texts.append(bodies.get(f"{typ}::{call}") or bodies.get(f"{file}:{call}", none))
    request, queries, statuses, answers = None, [], [], set()
    for f, t in texts:
        bound = re.findall(r"\bc\.bind\((\w+)|\bbind_into\([^,]+,\s*(\w+)\)|\b[bB]ind\w*\(c,\s*(\w+)\)", t)
        for var in ("".join(v) for v in bound):
            d = re.search(r"\b(\w+)>?\s+" + var + r"\s*[;{]", t)
            if d and request is None and d.group(1) not in ("auto", "return"):
                request = (f, d.group(1))
        if re.search(r"\bc\.bind<std::map<std::string, std::string>>", t) and request is None:
            request = (f, "map")
        for rec in re.findall(r"\b(?:json::)?[bB]ind\w*<(\w+)>\(", t):
            if request is None:
                request = (f, rec)
        for status, arg in success_calls(t):
            statuses.append(status)
            answers.add(answer_of(arg, f, t, sources))
        for q in re.findall(r'\bc\.(?:query|has_query|query_all)\("(\w+)"\)', t):
            if q not in queries:
                queries.append(q)
    status = statuses[0] if len(set(statuses)) == 1 else 200
    answer = answers.pop() if len(answers) == 1 else None
    paged = any("ParsePagination(c" in t for _, t in texts)
    return request, queries, status, answer, paged


DESCRIBE = re.compile(r"BOOST_DESCRIBE_STRUCT\((\w+),\s*\(([^)]*)\),\s*\(([^)]*)\)\)"
                      r"|ZORVIK_DESCRIBE_WIDE_STRUCT\((\w+),\s*\(([^)]*)\),\s*\(([^)]*)\)\)")
DECL = re.compile(r"^\s*((?:const\s+)?[\w:]+(?:<.*>)?)\s+([\w\s,]+)$", re.S)


def struct_fields(text, name):
    """member -> C++ type of the struct's plain data members."""
    m = re.search(r"^struct " + name + r"(?: : [\w:, ]+)? \{\n(.*?)^\};", text, re.M | re.S)
    if not m:
        return None
    body = re.sub(r"//[^\n]*", "", m.group(1))
    body = re.sub(r"\{[^{}]*\}", "", body)
    out = {}
    for stmt in body.split(";"):
        stmt = re.sub(r"=[^,]*", "", stmt)
        d = DECL.match(stmt.strip())
        if d and "(" not in stmt:
            for member in d.group(2).split(","):
                out[member.strip()] = d.group(1)
    return out


def json_table(sources, name):
    """member -> (JSON key, flags) from the record's json::Field table."""
    for text in sources.values():
        m = re.search(r"zorvik_json_fields\(const (?:[\w:]+::)?" + name + r"\*\)\s*\{\s*return (\w+);", text)
        if not m:
            continue
        for t in sources.values():
            arr = re.search(r"\b" + m.group(1) + r"\[\] = \{(.*?)\};", t, re.S)
            if arr:
                return {member: (key or member, flags) for member, key, flags in
                        re.findall(r'\{"(\w+)"(?:, "(\w*)")?(?:, ([^}]*))?\}', arr.group(1))}
    return {}


BASES = {}  # record -> names of the records it extends


def records(sources):
    """(file, record) -> [(JSON key, C++ type, flags)] in the order of its members."""
    out = {}
    for f, text in sources.items():
        for m in DESCRIBE.finditer(text):
            name = m.group(1) or m.group(4)
            listed = m.group(3) if m.group(1) else m.group(5) + "," + m.group(6)
            bases = [b.strip().split("::")[-1] for b in (m.group(2) or "").split(",") if b.strip()]
            BASES[(f, name)] = bases
            members = [x.strip() for x in listed.split(",") if x.strip()]
            types = struct_fields(text, name)
            if types is None:
                header = f.with_suffix(".h")
                types = struct_fields(sources.get(header, ""), name) or {}
            table = json_table(sources, name)
            out[(f, name)] = [(table.get(x, (x, ""))[0], types.get(x, ""), table.get(x, (x, ""))[1])
                              for x in members]
    return out


# Record names that say nothing without their handler's name.
GENERIC_RECORDS = {"createRequest", "updateRequest", "createResponse", "toggleRequest",
                   "testRequest", "settingUpdate", "templateUpdate"}


def schema_names(recs):
    """Schema name per record: the record's name, led by its file's name
    where records of different files share it."""
    by_name = {}
    for f, name in recs:
        by_name.setdefault(name, []).append(f)
    out = {}
    for (f, name) in recs:
        pascal = name[0].upper() + name[1:]
        pascal = {"FileEntry": "FileManagerEntry"}.get(pascal, pascal)
        if len(by_name[name]) > 1 or name in GENERIC_RECORDS:
            stem = "".join(w.capitalize() for w in f.stem.removesuffix("_handler").split("_"))
            if not pascal.startswith(stem):
                pascal = stem + pascal
        out[(f, name)] = pascal
    return out


def find_record(recs, name, near):
    """The record of that name in the file near, its header, or the one
    record of that name anywhere."""
    for f in (near, near.with_suffix(".h") if near else None):
        if f and (f, name) in recs:
            return (f, name)
    found = [k for k in recs if k[1] == name]
    if near:
        same_folder = [k for k in found if k[0].parent == near.parent]
        if len(same_folder) == 1:
            return same_folder[0]
    models = [k for k in found if "src/models/" in str(k[0])]
    if len(models) == 1:
        return models[0]
    return found[0] if len(found) == 1 else None


def type_schema(typ, near, recs, names, wanted):
    typ = re.sub(r"\b(std|models|agent|json|zorvik)::", "", typ).strip()
    m = re.fullmatch(r"optional<(.+)>", typ)
    if m:
        inner = type_schema(m.group(1), near, recs, names, wanted)
        return inner + ["nullable: true"] if not inner[0].startswith("$ref") else inner
    m = re.fullmatch(r"(?:vector|List|set)<(.+)>", typ)
    if m:
        inner = type_schema(m.group(1), near, recs, names, wanted)
        return ["type: array", "items:"] + ["  " + line for line in inner]
    m = re.fullmatch(r"map<string,\s*(.+)>", typ)
    if m:
        inner = type_schema(m.group(1), near, recs, names, wanted)
        return ["type: object", "additionalProperties:"] + ["  " + line for line in inner]
    if typ in ("string", "string_view"):
        return ["type: string"]
    if typ in ("Time", "time_point"):
        return ["type: string", "format: date-time"]
    if typ == "bool":
        return ["type: boolean"]
    if re.fullmatch(r"u?int(8|16|32|64)_t|int|long|size_t|unsigned", typ):
        return ["type: integer"] + (["format: int64"] if "64" in typ else [])
    if typ in ("double", "float"):
        return ["type: number"]
    if typ in ("Raw", "Value", "value"):
        return ["description: Any JSON value"]
    key = find_record(recs, typ, near)
    if key:
        wanted.add(key)
        return [f"$ref: '#/components/schemas/{names[key]}'"]
    UNKNOWN_TYPES.add(typ)
    return ["type: object"]


UNKNOWN_TYPES = set()


def record_schema(key, recs, names, wanted, answer):
    """The schema of a record; an answer leaves out what is never sent, a
    request what is never bound."""
    skip = {True: "kNeverSent", False: "kNoBind", None: "-"}[answer]
    fields = [x for x in recs[key] if skip not in x[2]]
    own = ["type: object"]
    req = [k for k, _, flags in fields if "kRequired" in flags]
    if req and answer is False:
        own.append(f"required: [{', '.join(req)}]")
    if fields:
        own.append("properties:")
    for field, typ, _ in fields:
        own.append(f"  {field}:")
        own += ["    " + line for line in type_schema(typ, key[0], recs, names, wanted)]
    lines = [f"    {names[key]}:"]
    bases = [type_schema(b, key[0], recs, names, wanted)[0] for b in BASES.get(key, [])]
    if bases:
        lines.append("      allOf:")
        lines += [f"        - {b}" for b in bases]
        lines += ["        - " + own[0]] + ["          " + line for line in own[1:]]
    else:
        lines += ["      " + line for line in own]
    example = EXAMPLES.get(names[key])
    if example:
        unknown = set(example) - {f for f, _, _ in fields}
        if unknown:
            sys.exit(f"example of {names[key]}: no field {sorted(unknown)}")
        lines.append("      example:")
        for k, v in example.items():
            lines.append(f"        {k}: {v if isinstance(v, int) else scalar(v)}")
    return lines


# --- the document --------------------------------------------------------------

def tag_of(path):
    for prefix, tag in TAG_RULES:
        if path == prefix or path.startswith(prefix + "/"):
            return tag
    sys.exit(f"no tag for {path}")


def words(name):
    name = re.sub(r"^(Admin|Customer)(?=[A-Z])", "", name)
    parts = re.findall(r"[A-Z]+(?![a-z])|[A-Z][a-z]*|[a-z]+|\d+", name)
    text = " ".join(p if p.isupper() and len(p) > 1 else p.lower() for p in parts)
    return text[:1].upper() + text[1:]


def scalar(text):
    """A plain YAML scalar where it stays one, else a quoted one."""
    if re.search(r":\s|\s#|^[-?:,\[\]{}#&*!|>'\"%@`]", text) or text != text.strip():
        return "'" + text.replace("'", "''") + "'"
    return text


def lower_camel(area, action):
    return area + action[:1].upper() + action[1:]


def default_action(tag, fn):
    action = re.sub(r"^(Admin|Customer)(?=[A-Z])", "", fn)
    # "composerComposerStatus" says its area once.
    area = AREA[tag]
    if action.lower().startswith(area.lower()) and action[len(area):][:1].isupper():
        action = action[len(area):]
    return action


def operation_ids(ops, table, engine):
    """Area and action; where two operations of an area share an action,
    the handler's noun tells them apart."""
    first = {}
    for op in ops:
        chain, typ, fn = engine.get(op) or table[op]
        tag = tag_of(op.split(" ", 1)[1])
        first[op] = (OPERATION_IDS.get(op) or lower_camel(AREA[tag], default_action(tag, fn)),
                     typ, lower_camel(AREA[tag], fn))
    count = {}
    for op_id, _, _ in first.values():
        count[op_id] = count.get(op_id, 0) + 1
    out, seen, clashes = {}, {}, []
    for op in ops:
        op_id, typ, whole = first[op]
        if count[op_id] > 1 and op not in OPERATION_IDS:
            same_type = {first[o][1] for o in ops if first[o][0] == op_id}
            op_id = whole if len(same_type) == 1 else op_id + typ.removesuffix("Handler")
        if op_id in seen:
            clashes.append(f"{op}: operation id {op_id} also used by {seen[op_id]}")
        seen[op_id] = op
        out[op] = op_id
    if clashes:
        sys.exit("\n".join(clashes))
    return out


def main():
    check = "--check" in sys.argv
    table = route_table()
    sources = handler_sources()
    bodies = function_bodies(sources)
    members = bound_members(sources)
    recs = records(sources)
    names = schema_names(recs)
    by_schema = {n: k for k, n in names.items()}

    ops = [line.strip() for line in OPS.read_text().splitlines()
           if line.strip() and not line.startswith("#")]
    for name, hand in (("OPERATION_IDS", OPERATION_IDS), ("ANSWERS", ANSWERS), ("REQUESTS", REQUESTS),
                       ("SUMMARIES", SUMMARIES), ("DESCRIPTIONS", DESCRIPTIONS), ("MULTIPART", MULTIPART)):
        stale = sorted(set(hand) - set(ops))
        if stale:
            sys.exit(f"{name} names operations that are not described: {stale}")
    engine = {"GET /health": ("kEngine", "", "Health")}
    groups = {}
    op_ids = operation_ids(ops, table, engine)
    wanted = {}  # record -> {"request", "answer"}
    for op in ops:
        method, path = op.split(" ", 1)
        entry = engine.get(op) or table.get(op)
        if entry is None:
            sys.exit(f"{op}: no entry of the route table")
        chain, typ, fn = entry
        tag = tag_of(path)
        op_id = op_ids[op]
        request, queries, status, found, paged = method_facts(typ, fn, bodies, members, sources)
        answer = ANSWERS.get(op, "")
        if op not in ANSWERS and found and found[1] and find_record(recs, found[1], found[0]):
            key = find_record(recs, found[1], found[0])
            answer = names[key] + ("[]" if found[2] else "")
        for one in (answer or "").split("|"):
            if one and one.rstrip("[]") not in by_schema:
                sys.exit(f"{op}: no record {one}")
        lines = [f"    {method.lower()}:", f"      tags: [{tag}]",
                 f"      summary: {scalar(SUMMARIES.get(op, words(fn)))}", f"      operationId: {op_id}"]
        if op in DESCRIPTIONS:
            lines.append("      description: " + scalar(DESCRIPTIONS[op]))
        if chain in PUBLIC_CHAINS:
            lines.append("      security: []")
        params = []
        for name in re.findall(r"\{(\w+)\}", path):
            if name == "id":
                params.append("        - $ref: '#/components/parameters/pathId'")
            else:
                ptype, desc = PATH_PARAMS[name]
                params += [f"        - name: {name}", "          in: path", "          required: true",
                           f"          description: {scalar(desc)}", "          schema:",
                           f"            type: {ptype}"]
                if ptype == "integer":
                    params.append("            minimum: 1")
        if paged:
            params += [f"        - $ref: '#/components/parameters/{p}'" for p in
                       ("queryPage", "queryPerPage", "querySearch", "querySort", "queryOrder")]
        for q in queries:
            if paged and q in PAGED_QUERY:
                continue
            params += [f"        - name: {q}", "          in: query", "          schema:",
                       "            type: string"]
        if params:
            lines += ["      parameters:"] + params
        if op in MULTIPART:
            lines += ["      requestBody:", "        required: true", "        content:",
                      "          multipart/form-data:", "            schema:",
                      "              type: object", "              properties:",
                      "                file:", "                  type: string",
                      "                  format: binary"]
        elif op in REQUESTS or (request and request[1] == "map"):
            body = ["type: object", "description: Settings by key; keys not given keep their value",
                    "additionalProperties:", "  type: string"]
            if op in REQUESTS:
                key = find_record(recs, REQUESTS[op], request[0] if request else None)
                if key is None:
                    sys.exit(f"{op}: no record {REQUESTS[op]}")
                wanted.setdefault(key, set()).add("request")
                body = [f"$ref: '#/components/schemas/{names[key]}'"]
            lines += ["      requestBody:", "        required: true", "        content:",
                      "          application/json:", "            schema:"] + \
                     ["              " + b for b in body]
        elif request and find_record(recs, request[1], request[0]):
            key = find_record(recs, request[1], request[0])
            wanted.setdefault(key, set()).add("request")
            lines += ["      requestBody:", "        required: true", "        content:",
                      "          application/json:", "            schema:",
                      f"              $ref: '#/components/schemas/{names[key]}'"]
        lines += ["      responses:", f"        '{status}':",
                  f"          description: {scalar(STATUS_TEXT.get(status, 'OK'))}",
                  "          content:", "            application/json:", "              schema:"]
        data = None
        if answer:
            for one in answer.split("|"):
                wanted.setdefault(by_schema[one.rstrip("[]")], set()).add("answer")
            ref = f"$ref: '#/components/schemas/{answer.rstrip('[]')}'"
            data = ["type: array", "items:", "  " + ref] if answer.endswith("[]") else [ref]
            if "|" in answer:
                data = ["oneOf:"] + [f"  - $ref: '#/components/schemas/{one}'" for one in answer.split("|")]
        if paged:
            page = ["$ref: '#/components/schemas/PaginatedData'"]
            if data:
                page = ["allOf:", "  - $ref: '#/components/schemas/PaginatedData'",
                        "  - type: object", "    properties:", "      data:"] + \
                       ["        " + d for d in data]
            data = page
        if data:
            lines += ["                allOf:", "                  - $ref: '#/components/schemas/ApiResponse'",
                      "                  - type: object", "                    properties:",
                      "                      data:"] + ["                        " + d for d in data]
        else:
            lines.append("                $ref: '#/components/schemas/ApiResponse'")
        errors = []
        if method in ("POST", "PUT", "PATCH") or params:
            errors.append(("400", "BadRequest"))
        if chain not in PUBLIC_CHAINS:
            errors.append(("401", "Unauthorized"))
            if chain != "kUser":
                errors.append(("403", "Forbidden"))
        if "{" in path:
            errors.append(("404", "NotFound"))
        errors.append(("500", "InternalError"))
        for code, ref in errors:
            lines += [f"        '{code}':", f"          $ref: '#/components/responses/{ref}'"]
        groups.setdefault(tag, {}).setdefault(path, []).append(lines)

    # Records reached through other records take the use of the one that
    # holds them.
    drafted = {}
    pending = list(wanted)
    while pending:
        key = pending.pop()
        use = wanted[key]
        inner = set()
        drafted[key] = record_schema(key, recs, names, inner, None if len(use) > 1 else "answer" in use)
        for k in inner:
            if not use <= wanted.get(k, set()):
                wanted[k] = wanted.get(k, set()) | use
                pending.append(k)
    doc = DOC.read_text()
    frame, _ = doc.split("\npaths:\n", 1)
    hand_written = set(re.findall(r"^    (\w+):$", re.sub(
        re.escape(SCHEMA_BEGIN) + ".*?" + re.escape(SCHEMA_END), "", frame, flags=re.S), re.M))
    schema_lines = [SCHEMA_BEGIN]
    for key in sorted(drafted, key=lambda k: names[k]):
        if names[key] not in hand_written:
            schema_lines += drafted[key]
    schema_lines.append(SCHEMA_END)

    if SCHEMA_BEGIN in frame:
        before, rest = frame.split(SCHEMA_BEGIN + "\n", 1)
        after = rest.split(SCHEMA_END + "\n", 1)[1]
    else:
        before, after = frame.split("  responses:\n", 1)
        after = "  responses:\n" + after
    out = [before + "\n".join(schema_lines) + "\n" + after, "paths:"]
    tag_order = re.findall(r"^  - name: (.+)$", frame.split("\ntags:\n", 1)[1], re.M)
    for tag in tag_order:
        if tag not in groups:
            continue
        out.append(f"  # ---- {tag} " + "-" * max(3, 72 - len(tag)))
        for path, op_lines in groups[tag].items():
            out.append(f"  {path}:")
            if path == "/health":
                out += ["    servers:", "      - url: /"]
            for lines in op_lines:
                out += lines
    text = "\n".join(out) + "\n"
    if "--unknown" in sys.argv:
        print("\n".join(sorted(UNKNOWN_TYPES)))
    if check:
        sys.exit(0 if text == doc else "openapi.yaml differs from the draft")
    DOC.write_text(text)


if __name__ == "__main__":
    main()
