#pragma once
// Read-only look-up tables shared by the handlers of many areas: validation
// patterns, value sets, sort whitelists and the logo content types.
//
// Everything here is written before the server starts and only read
// afterwards, so requests read it without a lock. The patterns are compiled
// by InitTables (or at first use); the rest is constant data.

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zorvik::handlers {

struct PaginationParams;

// Compiles every pattern and checks the auto-login templates. Start-up stops
// on an error: a table that cannot be built is a defect of the program.
Status InitTables();

// --- validation patterns ------------------------------------------------------

// Named by the area whose handlers use them. A value is valid only when the
// whole pattern matches the whole text: "abc\n" is not "abc".
enum class Pattern {
  ContainerImage,     // extensions and containers: image name, one optional namespace part
  CronField,          // cron jobs: one field of a schedule
  DatabaseName,       // databases
  DatabaseUser,       // database users, grants, password reset
  DatabaseHost,       // database users: the host part of a login (name, address, wildcard, mask)
  DatabaseGrant,      // database users: one privilege ("SELECT", "ALL PRIVILEGES")
  DNSNameServerKey,   // DNS settings: "dns_ns_<n>_hostname"
  SettingNameServerKey,  // panel settings update: the same keys, its own copy
  MailAddress,        // mailboxes, forwarders, catch-all targets
  FTPUsername,        // FTP accounts
  PHPSize,            // PHP settings: 128M, 1G, 512
  PHPErrorReporting,  // PHP settings: E_ALL & ~E_NOTICE
  PHPFunctionList,    // PHP settings: extra disabled functions
  AdminEmail,         // first-run setup
  SiteDomain,         // sites
  PHPVersion,         // site creation and update: 5.6 … 9.9
  DMARCAddress,       // mail DNS records: DMARC report address
  ErrorDocumentPath,  // error documents: a path below the site (".." refused by the caller)
  SubdomainLabel,     // subdomains: one DNS label, which also names a directory
  DottedVersion,      // subdomains: a PHP version of digits and dots
  MailDomain,         // catch-all addresses: the domain
  WebspacePath,       // document roots, subdomain roots, protected directories: a relative path
  CertWord,           // server certificates: the service and mode words the agent is sent
};

bool Matches(Pattern p, std::string_view text);

// Five white-space separated fields, each a CronField.
bool ValidCronSchedule(std::string_view schedule);

// The leading "major.minor.patch" of a version text ("8.2.14-1" -> "8.2.14");
// nothing when the text does not start with one. Security centre PHP report.
std::optional<std::string> LeadingVersion(std::string_view version);

// --- value sets -------------------------------------------------------------------

template <class T>
struct ValueSet {
  std::span<const T> values;
  constexpr bool contains(const T& v) const { return std::ranges::find(values, v) != values.end(); }
};

namespace detail {
inline constexpr std::string_view kBackupFrequencies[] = {"hourly", "daily", "weekly", "monthly"};
inline constexpr std::string_view kBackupTargetTypes[] = {"local", "s3", "ftp"};
inline constexpr std::string_view kCronMailModes[] = {"none", "errors", "always"};
inline constexpr int kErrorDocumentCodes[] = {403, 404, 500, 502, 503};
inline constexpr std::string_view kProtectedFirewallComments[] = {
    "Bestehende Verbindungen",
    "Bestehende Verbindungen - Antworten auf ausgehende Anfragen erlauben",
    "Loopback",
    "Loopback - Lokale Kommunikation zwischen Diensten",
    "SSH",
    "SSH - Sichere Fernwartung des Servers",
};
inline constexpr std::string_view kIncidentSeverities[] = {"low", "medium", "high", "critical"};
inline constexpr std::string_view kIncidentStates[] = {"open", "investigating", "contained",
                                                       "resolved"};
}  // namespace detail

// Backup schedules (create for customer, server, panel and node backups; update).
inline constexpr ValueSet<std::string_view> BackupFrequencies{detail::kBackupFrequencies};
// Backup schedule creation.
inline constexpr ValueSet<std::string_view> BackupTargetTypes{detail::kBackupTargetTypes};
// Cron jobs: when the output is mailed.
inline constexpr ValueSet<std::string_view> CronMailModes{detail::kCronMailModes};
// Custom error documents: the statuses that may have one.
inline constexpr ValueSet<int> ErrorDocumentCodes{detail::kErrorDocumentCodes};
// Host firewall: rules with these comments keep the server reachable and are
// listed as protected.
inline constexpr ValueSet<std::string_view> ProtectedFirewallComments{
    detail::kProtectedFirewallComments};
// Incident register.
inline constexpr ValueSet<std::string_view> IncidentSeverities{detail::kIncidentSeverities};
inline constexpr ValueSet<std::string_view> IncidentStates{detail::kIncidentStates};

// --- logo content types ----------------------------------------------------------

// File name extension for an uploaded logo's content type; nothing for a type
// the upload refuses. The content type is compared as given.
std::optional<std::string_view> LogoExtension(std::string_view content_type);

// --- sort whitelists ---------------------------------------------------------------

// Client sort key -> column. Only these column texts ever reach a query.
struct SortWhitelist {
  std::span<const std::pair<std::string_view, std::string_view>> columns;
  std::string_view default_column;

  // The column for key, or the default column for an empty or unknown key.
  constexpr std::string_view Column(std::string_view key) const {
    for (const auto& [k, col] : columns)
      if (k == key) return col;
    return default_column;
  }
  // Column(key) without its table, for a query on that one table.
  constexpr std::string_view BareColumn(std::string_view key) const {
    const std::string_view c = Column(key);
    const size_t dot = c.find('.');
    return dot == std::string_view::npos ? c : c.substr(dot + 1);
  }
};

// "<column> asc|desc" for a list's ORDER BY: the whitelisted column of
// p.Sort and p.Order, which is "desc" only when it is exactly "desc".
std::string OrderClause(const SortWhitelist& wl, const PaginationParams& p);

namespace detail {
using SortPair = std::pair<std::string_view, std::string_view>;
inline constexpr SortPair kCustomerSort[] = {
    {"id", "customers.id"},         {"first_name", "customers.first_name"},
    {"last_name", "customers.last_name"}, {"company", "customers.company"},
    {"email", "customers.email"},   {"active", "customers.active"},
    {"created_at", "customers.created_at"}};
inline constexpr SortPair kCronJobSort[] = {
    {"created_at", "created_at"}, {"label", "label"}, {"schedule", "schedule"}, {"active", "active"}};
inline constexpr SortPair kDatabaseSort[] = {{"id", "databases.id"},
                                             {"name", "databases.name"},
                                             {"db_user", "databases.db_user"},
                                             {"customer_id", "databases.customer_id"},
                                             {"created_at", "databases.created_at"}};
inline constexpr SortPair kMailboxSort[] = {{"id", "mailboxes.id"},
                                            {"email", "mailboxes.email"},
                                            {"domain", "mailboxes.domain"},
                                            {"quota_mb", "mailboxes.quota_mb"},
                                            {"customer_id", "mailboxes.customer_id"},
                                            {"created_at", "mailboxes.created_at"}};
inline constexpr SortPair kForwarderSort[] = {{"id", "forwarders.id"},
                                              {"source", "forwarders.source"},
                                              {"destination", "forwarders.destination"},
                                              {"customer_id", "forwarders.customer_id"},
                                              {"created_at", "forwarders.created_at"}};
inline constexpr SortPair kDomainSort[] = {{"id", "domains.id"},
                                           {"name", "domains.name"},
                                           {"status", "domains.status"},
                                           {"ssl_enabled", "domains.ssl_enabled"},
                                           {"ssl_expiry", "domains.ssl_expiry"},
                                           {"created_at", "domains.created_at"},
                                           {"customer_id", "domains.customer_id"},
                                           {"site_id", "domains.site_id"}};
inline constexpr SortPair kErrorDocumentSort[] = {{"id", "error_documents.id"},
                                                  {"status_code", "error_documents.status_code"},
                                                  {"customer_id", "error_documents.customer_id"},
                                                  {"created_at", "error_documents.created_at"}};
inline constexpr SortPair kFTPAccountSort[] = {{"id", "ftp_accounts.id"},
                                               {"username", "ftp_accounts.username"},
                                               {"home_dir", "ftp_accounts.home_dir"},
                                               {"active", "ftp_accounts.active"},
                                               {"customer_id", "ftp_accounts.customer_id"},
                                               {"created_at", "ftp_accounts.created_at"}};
inline constexpr SortPair kJoomlaSort[] = {
    {"id", "joomla_installations.id"},
    {"site_id", "joomla_installations.site_id"},
    {"joomla_version", "joomla_installations.joomla_version"},
    {"status", "joomla_installations.status"},
    {"created_at", "joomla_installations.created_at"}};
inline constexpr SortPair kProtectedDirSort[] = {{"id", "protected_dirs.id"},
                                                 {"path", "protected_dirs.path"},
                                                 {"realm", "protected_dirs.realm"},
                                                 {"customer_id", "protected_dirs.customer_id"},
                                                 {"created_at", "protected_dirs.created_at"}};
inline constexpr SortPair kSiteSort[] = {{"id", "sites.id"},
                                         {"domain", "sites.domain"},
                                         {"php_version", "sites.php_version"},
                                         {"active", "sites.active"},
                                         {"created_at", "sites.created_at"},
                                         {"customer_id", "sites.customer_id"}};
inline constexpr SortPair kWordPressSort[] = {
    {"id", "wordpress_installations.id"},
    {"site_id", "wordpress_installations.site_id"},
    {"wp_version", "wordpress_installations.wp_version"},
    {"status", "wordpress_installations.status"},
    {"created_at", "wordpress_installations.created_at"}};
}  // namespace detail

inline constexpr SortWhitelist CustomerSort{detail::kCustomerSort, "customers.id"};
inline constexpr SortWhitelist CronJobSort{detail::kCronJobSort, "created_at"};
inline constexpr SortWhitelist DatabaseSort{detail::kDatabaseSort, "databases.created_at"};
inline constexpr SortWhitelist MailboxSort{detail::kMailboxSort, "mailboxes.created_at"};
inline constexpr SortWhitelist ForwarderSort{detail::kForwarderSort, "forwarders.created_at"};
inline constexpr SortWhitelist DomainSort{detail::kDomainSort, "domains.created_at"};
inline constexpr SortWhitelist ErrorDocumentSort{detail::kErrorDocumentSort,
                                                 "error_documents.created_at"};
inline constexpr SortWhitelist FTPAccountSort{detail::kFTPAccountSort, "ftp_accounts.created_at"};
inline constexpr SortWhitelist JoomlaSort{detail::kJoomlaSort, "joomla_installations.created_at"};
inline constexpr SortWhitelist ProtectedDirSort{detail::kProtectedDirSort,
                                                "protected_dirs.created_at"};
inline constexpr SortWhitelist SiteSort{detail::kSiteSort, "sites.created_at"};
inline constexpr SortWhitelist WordPressSort{detail::kWordPressSort,
                                             "wordpress_installations.created_at"};

}  // namespace zorvik::handlers
