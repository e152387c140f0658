/*
 * Ties the Customer, Reseller and ResellerPlan records to their tables, giving column attributes
 * and indexes as constexpr arrays that the macro after each group joins to the struct. Columns are
 * matched by name, so an entry here must keep the spelling of the struct's member. A member
 * without special needs has no entry: company and created_at are absent from the customer list,
 * though its indexes use them. Defaults are SQL text, which applies when an insert leaves the
 * column out and not when a struct is built in memory.
 */
#include "models/customers.h"

namespace zorvik::models {

using db::col;

// The unique index on user_id allows at most one customer row per user, and ref() makes that
// column a foreign key. reseller_id and package_id have no ref() in this list and may be NULL,
// matching their optional members. email is indexed but not unique, so two customers may share an
// address. The SQL default for active is true while a new Customer starts with false, so code that
// builds one sets it explicitly.
constexpr db::Column kCustomerColumns[] = {
    col("id").primary_key(),
    col("user_id").not_null().unique_index().ref(),
    col("reseller_id").index().omit_empty(),
    col("first_name").not_null(),
    col("last_name").not_null(),
    col("email").not_null(),
    col("active").not_null().default_sql("true"),
    col("package_id").index().omit_empty(),
};
// Condition of the partial indexes below, which leaves out customers without a reseller. A query
// on reseller_id = 7 implies it and can use them; one that does not restrict reseller_id cannot.
// With last_name as the sort key, the entries of reseller 7 lie side by side in last_name, id
// order, so a page is read without sorting that reseller's other customers.
constexpr db::Sql kWithReseller = "reseller_id IS NOT NULL";
// The administrator's list's sort keys, each with the id that breaks its ties.
constexpr db::Index kCustomerIndexes[] = {
    {"idx_customers_first_name_id", "first_name, id"},
    {"idx_customers_last_name_id", "last_name, id"},
    {"idx_customers_company_id", "company, id"},
    {"idx_customers_email_id", "email, id"},
    {"idx_customers_active_id", "active, id"},
    {"idx_customers_created_id", "created_at, id"},
    // A reseller's own list: its page is 25 entries of one of these.
    {"idx_customers_reseller_id_id", "reseller_id, id", false, kWithReseller},
    {"idx_customers_reseller_first_name_id", "reseller_id, first_name, id", false, kWithReseller},
    {"idx_customers_reseller_last_name_id", "reseller_id, last_name, id", false, kWithReseller},
    {"idx_customers_reseller_email_id", "reseller_id, email, id", false, kWithReseller},
    {"idx_customers_reseller_active_id", "reseller_id, active, id", false, kWithReseller},
    {"idx_customers_reseller_created_id", "reseller_id, created_at, id", false, kWithReseller},
};
// The id at the end of each sort index makes the order total: two customers named Meyer with ids 4
// and 9 come out as 4, 9 on every read, so neither is repeated or skipped at a page border. A new
// sort key for the list needs its own index in the same form.
ZORVIK_DB_TABLE_INDEXED(Customer, "customers", kCustomerColumns, kCustomerIndexes)

// user_id carries no foreign key: deleting the user leaves the reseller.
constexpr db::Column kResellerColumns[] = {
    col("id").primary_key(),
    col("user_id").not_null().unique_index(),
    col("reseller_plan_id").index().omit_empty(),
    col("first_name").not_null(),
    col("last_name").not_null(),
    col("email").not_null(),
    col("active").not_null().default_sql("true"),
    col("max_customers").not_null().default_sql("0"),
    col("max_sites").not_null().default_sql("0"),
    col("max_domains").not_null().default_sql("0"),
    col("max_databases").not_null().default_sql("0"),
    col("max_mailboxes").not_null().default_sql("0"),
    col("branding_logo_url").varchar(512),
    col("branding_panel_title").varchar(128),
    col("branding_support_email").varchar(255),
    col("branding_support_url").varchar(512),
    col("branding_primary_color").varchar(7),
    col("branding_custom_domain").varchar(255),
};
// The administrator's list's sort keys, each with the id that breaks its ties.
constexpr db::Index kResellerIndexes[] = {
    {"idx_resellers_first_name_id", "first_name, id"}, {"idx_resellers_last_name_id", "last_name, id"},
    {"idx_resellers_company_id", "company, id"},       {"idx_resellers_email_id", "email, id"},
    {"idx_resellers_active_id", "active, id"},         {"idx_resellers_created_id", "created_at, id"},
};
// branding_primary_color holds 7 characters, enough for #1a2b3c but not for #1a2b3cff, which has
// 9; check the lengths of the branding fields before a write. Resellers have no owner column, so
// one set of sort indexes serves their list, without the second set that customers need.
ZORVIK_DB_TABLE_INDEXED(Reseller, "resellers", kResellerColumns, kResellerIndexes)

constexpr db::Column kResellerPlanColumns[] = {
    col("id").primary_key(),
    col("name").not_null().unique_index(),
    col("max_customers").not_null().default_sql("0"),
    col("max_subscriptions").not_null().default_sql("0"),
    col("max_sites").not_null().default_sql("0"),
    col("max_containers").not_null().default_sql("0"),
    col("max_domains").not_null().default_sql("0"),
    col("max_subdomains").not_null().default_sql("0"),
    col("max_domain_aliases").not_null().default_sql("0"),
    col("max_databases").not_null().default_sql("0"),
    col("max_postgres_databases").not_null().default_sql("0"),
    col("max_mailboxes").not_null().default_sql("0"),
    col("max_mailbox_quota_mb").not_null().default_sql("0"),
    col("max_ftp_accounts").not_null().default_sql("0"),
    col("disk_quota_mb").not_null().default_sql("0"),
    col("max_cron_jobs").not_null().default_sql("0"),
    col("max_backup_count").not_null().default_sql("0"),
    col("max_dedicated_ips").not_null().default_sql("0"),
    col("can_create_plans").not_null().default_sql("true"),
    col("allow_overselling").not_null().default_sql("false"),
    col("overuse_policy").not_null().default_sql("'block'"),
    col("allow_dns").not_null().default_sql("true"),
    col("allow_backup").not_null().default_sql("true"),
    col("allow_ssl").not_null().default_sql("true"),
    col("allow_ssh").not_null().default_sql("false"),
    col("allow_cgi").not_null().default_sql("false"),
    col("allow_mail").not_null().default_sql("true"),
    col("allow_cronjobs").not_null().default_sql("true"),
    col("allow_filemanager").not_null().default_sql("true"),
    col("allow_php_my_admin").not_null().default_sql("true").json("allow_phpmyadmin"),
    col("allow_webmail").not_null().default_sql("true"),
    col("allow_php_settings").not_null().default_sql("true"),
    col("allow_php_version").not_null().default_sql("true"),
    col("allow_logs").not_null().default_sql("true"),
    col("allow_spam_filter").not_null().default_sql("false"),
    col("allow_htpasswd").not_null().default_sql("true"),
    col("allow_web_stats").not_null().default_sql("false"),
    col("allowed_php_versions").not_null().default_sql("''"),
    col("max_outgoing_per_hour_limit").not_null().default_sql("0"),
    col("max_outgoing_per_domain_per_hour_limit").not_null().default_sql("0"),
};
// Default text goes into the SQL as written, hence the inner quotes in 'block', which would
// otherwise read as an identifier. Since a limit of 0 means unlimited, limits left out of an
// insert do not restrict the plan, while SSH, CGI, the spam filter, web statistics and overselling
// stay off until enabled.
ZORVIK_DB_TABLE(ResellerPlan, "reseller_plans", kResellerPlanColumns)

}  // namespace zorvik::models
