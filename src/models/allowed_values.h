#pragma once
// What a column's check constraint lets through, in one place: the
// constraints are held to these sets at compile time (constraints.cpp) and
// the routes refuse anything else with a 400 before they write or call an
// agent. Values compare exactly, as the database compares them.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorvik::models {

inline constexpr std::string_view kPackageOwnerTypes[] = {"admin", "reseller"};
inline constexpr std::string_view kDomainStatuses[] = {"active", "disabled", "redirect"};
// Only while the status is "redirect".
inline constexpr int64_t kDomainRedirectTypes[] = {301, 302};
inline constexpr std::string_view kIPAddressTypes[] = {"shared", "dedicated"};
inline constexpr std::string_view kDNSZoneKinds[] = {"Native", "Master", "Slave"};
inline constexpr std::string_view kServerPanelSSLModes[] = {"letsencrypt", "custom", "none"};
// The mail host may use the panel's certificate.
inline constexpr std::string_view kServerMailSSLModes[] = {"letsencrypt", "custom", "panel",
                                                           "none"};
inline constexpr std::string_view kResellerPlanOverusePolicies[] = {"block", "notify", "allow"};
inline constexpr std::string_view kSiteAppTypes[] = {"php", "nodejs", "python", "static",
                                                     "container"};

// The package columns that must be 0 or more (one check each).
inline constexpr std::string_view kPackageNonNegativeColumns[] = {
    "disk_quota_mb",           "max_inodes",
    "max_sites",               "max_domains",
    "max_subdomains",          "max_domain_aliases",
    "max_databases",           "max_mailboxes",
    "max_forwarders",          "max_mailbox_quota_mb",
    "max_mail_quota_total_mb", "max_db_quota_mb",
    "max_db_connections",      "max_db_queries_per_hour",
    "max_db_statement_timeout_ms", "max_ftp_accounts",
    "max_cron_jobs",           "max_backup_count",
    "max_wordpress_installs",  "max_joomla_installs",
    "max_prestashop_installs", "php_workers",
    "slice_memory_max_mb",     "slice_cpu_quota_pct",
    "slice_tasks_max",         "max_php_memory_mb",
    "max_php_upload_mb",       "max_php_post_mb",
    "max_php_exec_time",       "max_php_input_vars",
    "default_php_memory_mb",   "default_php_upload_mb",
    "default_php_post_mb",     "default_php_exec_time",
    "default_php_input_vars",  "max_containers",
    "max_container_ram_mb",    "max_container_cpus",
};
// The reseller plan columns that must be 0 or more (one check each).
inline constexpr std::string_view kResellerPlanNonNegativeColumns[] = {
    "max_customers",    "max_subscriptions", "max_sites",          "max_containers",
    "max_domains",      "max_subdomains",    "max_domain_aliases", "max_databases",
    "max_mailboxes",    "max_mailbox_quota_mb", "max_ftp_accounts", "disk_quota_mb",
    "max_cron_jobs",    "max_backup_count",  "max_dedicated_ips",
};

template <class Allowed, class V>
constexpr bool IsOneOf(const Allowed& allowed, const V& v) {
  return std::ranges::find(allowed, v) != std::ranges::end(allowed);
}

// Whether condition is head followed by the IN list of these values:
// "('a','b')" or "(301,302)".
constexpr bool ConditionLists(std::string_view condition, std::string_view head,
                              std::span<const std::string_view> allowed) {
  auto eat = [&](std::string_view part) {
    if (!condition.starts_with(part)) return false;
    condition.remove_prefix(part.size());
    return true;
  };
  if (!eat(head) || !eat("(")) return false;
  for (size_t i = 0; i < allowed.size(); ++i)
    if ((i && !eat(",")) || !eat("'") || !eat(allowed[i]) || !eat("'")) return false;
  return eat(")") && condition.empty();
}
constexpr bool ConditionLists(std::string_view condition, std::string_view head,
                              std::span<const int64_t> allowed) {
  auto eat = [&](std::string_view part) {
    if (!condition.starts_with(part)) return false;
    condition.remove_prefix(part.size());
    return true;
  };
  if (!eat(head) || !eat("(")) return false;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i && !eat(",")) return false;
    char digits[20] = {};
    size_t n = 0;
    for (int64_t v = allowed[i]; v > 0 && n < sizeof digits; v /= 10) digits[n++] = char('0' + v % 10);
    if (n == 0) digits[n++] = '0';
    for (; n > 0; --n)
      if (!eat(std::string_view(&digits[n - 1], 1))) return false;
  }
  return eat(")") && condition.empty();
}

}  // namespace zorvik::models
