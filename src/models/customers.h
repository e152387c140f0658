/*
 * Holds the in-memory form of customers, resellers and reseller plans, one struct per table row. A
 * customer points to its reseller and a reseller to its plan through optional ids, so either link
 * may be absent; the structs hold ids only and never load the other record. Each struct is
 * followed by a description of its members and a record macro, and both must come after the
 * complete type. Column attributes and indexes are kept apart from the structs, so a change to a
 * field often touches both places.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

// The account of a customer login, owned by the administrator or by one
// reseller (reseller_id is the resellers row, not its user).
struct Customer {
  uint64_t id = 0;
  uint64_t user_id = 0;
  // Empty when the administrator owns the customer. Test for a value before comparing it with a
  // reseller's id; the per-reseller indexes do not contain such rows.
  std::optional<uint64_t> reseller_id;
  std::string first_name;
  std::string last_name;
  std::string company;
  std::string email;
  std::string phone;
  std::string street;
  std::string city;
  std::string zip;
  std::string country;
  std::string notes;
  // Starts as false here although the column default is true, so a customer built in code is
  // inactive until this is set.
  bool active = false;
  std::optional<uint64_t> package_id;
  Time created_at;
  Time updated_at;
};
// The empty parentheses say that there are no base classes. A member missing from this list still
// compiles but is invisible to code that walks the described members, so extend the list together
// with the struct. A name that is not a member fails to compile.
BOOST_DESCRIBE_STRUCT(Customer, (), (id, user_id, reseller_id, first_name, last_name, company,
                                     email, phone, street, city, zip, country, notes, active,
                                     package_id, created_at, updated_at))
ZORVIK_DB_RECORD(Customer)

// The account of a reseller login; its limits of 0 mean unlimited.
struct Reseller {
  uint64_t id = 0;
  uint64_t user_id = 0;
  // Empty for a reseller without a plan.
  std::optional<uint64_t> reseller_plan_id;
  std::string first_name;
  std::string last_name;
  std::string company;
  std::string email;
  bool active = false;
  // This limit and the four after it also exist under the same names in ResellerPlan. They are
  // separate values: changing the plan's field does not change the reseller's. Code that tests a
  // limit must treat 0 as no limit first, since a plain count >= limit would refuse even the first
  // customer.
  int64_t max_customers = 0;
  int64_t max_sites = 0;
  int64_t max_domains = 0;
  int64_t max_databases = 0;
  int64_t max_mailboxes = 0;
  std::string branding_logo_url;
  std::string branding_panel_title;
  std::string branding_support_email;
  std::string branding_support_url;
  // At most 7 characters in the table, such as #1a2b3c.
  std::string branding_primary_color;
  std::string branding_custom_domain;
  Time created_at;
  Time updated_at;
};
// Keep this in step with the struct when a branding field or a limit is added.
BOOST_DESCRIBE_STRUCT(Reseller, (), (id, user_id, reseller_plan_id, first_name, last_name,
                                     company, email, active, max_customers, max_sites,
                                     max_domains, max_databases, max_mailboxes,
                                     branding_logo_url, branding_panel_title,
                                     branding_support_email, branding_support_url,
                                     branding_primary_color, branding_custom_domain, created_at,
                                     updated_at))
ZORVIK_DB_RECORD(Reseller)

// The bounds of a reseller; limits of 0 mean unlimited.
struct ResellerPlan {
  uint64_t id = 0;
  std::string name;
  int64_t max_customers = 0;
  int64_t max_subscriptions = 0;
  int64_t max_sites = 0;
  int64_t max_containers = 0;
  int64_t max_domains = 0;
  int64_t max_subdomains = 0;
  int64_t max_domain_aliases = 0;
  int64_t max_databases = 0;
  int64_t max_postgres_databases = 0;
  int64_t max_mailboxes = 0;
  int64_t max_mailbox_quota_mb = 0;
  int64_t max_ftp_accounts = 0;
  int64_t disk_quota_mb = 0;
  int64_t max_cron_jobs = 0;
  int64_t max_backup_count = 0;
  int64_t max_dedicated_ips = 0;
  // This and the allow_ flags start as false in memory, while the table defaults set several of
  // them to true. A default-built ResellerPlan therefore differs from a row filled by SQL
  // defaults, so set the flags explicitly.
  bool can_create_plans = false;
  bool allow_overselling = false;
  // Empty in a new struct, whereas the column default is 'block'.
  std::string overuse_policy;
  bool allow_dns = false;
  bool allow_backup = false;
  bool allow_ssl = false;
  bool allow_ssh = false;
  bool allow_cgi = false;
  bool allow_mail = false;
  bool allow_cronjobs = false;
  bool allow_filemanager = false;
  // Carries the JSON name allow_phpmyadmin, set in the column list; the member and the column keep
  // this spelling.
  bool allow_php_my_admin = false;
  bool allow_webmail = false;
  bool allow_php_settings = false;
  bool allow_php_version = false;
  bool allow_logs = false;
  bool allow_spam_filter = false;
  bool allow_htpasswd = false;
  bool allow_web_stats = false;
  std::string allowed_php_versions;
  int64_t max_outgoing_per_hour_limit = 0;
  int64_t max_outgoing_per_domain_per_hour_limit = 0;
  Time created_at;
  Time updated_at;
};
// With this many similar flags a forgotten entry is easy to miss, because nothing in the struct
// itself reports it. Compare both lists after adding a field.
BOOST_DESCRIBE_STRUCT(ResellerPlan, (), (id, name, max_customers, max_subscriptions, max_sites,
                                         max_containers, max_domains, max_subdomains,
                                         max_domain_aliases, max_databases,
                                         max_postgres_databases, max_mailboxes,
                                         max_mailbox_quota_mb, max_ftp_accounts, disk_quota_mb,
                                         max_cron_jobs, max_backup_count, max_dedicated_ips,
                                         can_create_plans, allow_overselling, overuse_policy,
                                         allow_dns, allow_backup, allow_ssl, allow_ssh,
                                         allow_cgi, allow_mail, allow_cronjobs,
                                         allow_filemanager, allow_php_my_admin, allow_webmail,
                                         allow_php_settings, allow_php_version, allow_logs,
                                         allow_spam_filter, allow_htpasswd, allow_web_stats,
                                         allowed_php_versions, max_outgoing_per_hour_limit,
                                         max_outgoing_per_domain_per_hour_limit, created_at,
                                         updated_at))
ZORVIK_DB_RECORD(ResellerPlan)

}  // namespace zorvik::models
