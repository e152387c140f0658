#include "models/constraints.h"

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"
#include "models/allowed_values.h"

namespace zorvik::models {

namespace {

// --- the statements -------------------------------------------------------

// Every statement here is assembled from the constant tables below, run
// once per start: DDL and repairs go through the simple protocol so that a
// few hundred one-off texts do not crowd the prepared statements of the
// pool's connections.
bool exec(db::Executor& db, std::string_view label, const db::DynamicSql& sql) {
  auto st = db.exec_script(sql);
  if (!st) log::warn("constraint migration failed", {{"constraint", label}, {"err", st.error()}});
  return bool(st);
}
bool exec(db::Executor& db, std::string_view label, db::Sql sql) {
  return exec(db, label, db::DynamicSql(sql));
}

// --- what the catalogue already holds -------------------------------------

// The constraints on the tables of the schema, read once per run: a step
// whose constraint already stands as it would make it does nothing, so a
// start over a large database reads the catalogue, not the tables.
struct Standing {
  char type = 0;
  bool validated = false;
  std::string note;  // the constraint's comment: the condition it was made from
};

class Catalogue {
 public:
  void load(db::Executor& db) {
    auto r = db.exec(
        "SELECT t.relname, c.conname, c.contype::text, c.convalidated, "
        "COALESCE(obj_description(c.oid, 'pg_constraint'), '') FROM pg_constraint c "
        "JOIN pg_class t ON t.oid = c.conrelid WHERE t.relnamespace = current_schema()::regnamespace");
    // Unread, every step does its whole work, as on a new database.
    if (!r) {
      log::warn("constraint migration failed", {{"constraint", "catalogue"}, {"err", r.error()}});
      return;
    }
    auto ix = db.exec("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()");
    if (!ix) {
      log::warn("constraint migration failed", {{"constraint", "catalogue"}, {"err", ix.error()}});
      return;
    }
    for (int i = 0; i < ix->size(); ++i) indexes_.emplace(ix->text(i, 0));
    for (int i = 0; i < r->size(); ++i)
      on_.insert_or_assign(std::string(r->text(i, 0)) + '.' + std::string(r->text(i, 1)),
                           Standing{r->text(i, 2).empty() ? char(0) : r->text(i, 2)[0],
                                    r->get<bool>(i, 3), std::string(r->text(i, 4))});
  }
  // The constraint of this name on this table, if there is one.
  const Standing* find(std::string_view table, std::string_view name) const {
    auto it = on_.find(std::string(table) + '.' + std::string(name));
    return it == on_.end() ? nullptr : &it->second;
  }
  // A validated key of this name on the table: no row breaks it, so the
  // repair that prepares its addition has nothing to find.
  bool holds(std::string_view table, std::string_view name) const {
    const Standing* s = find(table, name);
    return s && s->validated && s->type == 'f';
  }
  // An index of this name in the schema.
  bool has_index(std::string_view name) const { return indexes_.contains(name); }

 private:
  std::map<std::string, Standing, std::less<>> on_;
  std::set<std::string, std::less<>> indexes_;
};

std::string label(std::string_view prefix, std::string_view name) {
  return std::string(prefix).append(name);
}

// By name anywhere in the database: a constraint that an administrator made
// under one of our names is left alone, whatever table it sits on.
constexpr db::Sql kFreeNameWithColumnSql =
    "SELECT NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = $1) AND EXISTS (SELECT 1 FROM "
    "information_schema.columns WHERE table_schema = current_schema() AND table_name = $2 AND "
    "column_name = $3)";
constexpr db::Sql kFreeNameWithTableSql =
    "SELECT NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = $1) AND EXISTS (SELECT 1 FROM "
    "information_schema.tables WHERE table_schema = current_schema() AND table_name = $2)";

// Whether the catalogue lets a key or unique constraint be added; a failed
// question is logged under the constraint's label and counts as "no".
bool may_add(db::Executor& db, std::string_view label, db::Sql question,
             std::initializer_list<db::Param> params) {
  auto r = db.exec(question, params);
  if (!r) {
    log::warn("constraint migration failed", {{"constraint", label}, {"err", r.error()}});
    return false;
  }
  auto yes = r->try_get<bool>(0, 0);
  return yes && *yes;
}

void addFK(db::Executor& db, std::string_view name, std::string_view table, std::string_view column,
           std::string_view ref_table, std::string_view ref_column, db::Sql on_delete) {
  const std::string l = label("fk:", name);
  if (!may_add(db, l, kFreeNameWithColumnSql, {name, table, column})) return;
  db::DynamicSql ddl("ALTER TABLE ");
  ddl.ident(table).add(" ADD CONSTRAINT ").ident(name).add(" FOREIGN KEY (").ident(column);
  ddl.add(") REFERENCES ").ident(ref_table).add("(").ident(ref_column).add(") ON DELETE ");
  exec(db, l, ddl.add(on_delete));
}

// A check's repair of stored values: rows it rewrote are told, once, with
// how many, so that a value the rule replaced can be found again.
bool heal(db::Executor& db, std::string_view name, std::string_view table,
          const db::DynamicSql& sql) {
  auto r = db.exec_once(sql);
  if (!r) {
    log::warn("constraint migration failed", {{"constraint", label("heal:", name)}, {"err", r.error()}});
    return false;
  }
  if (r->affected() > 0)
    log::warn("schema repair rewrote rows",
              {{"constraint", name}, {"table", table}, {"rows", r->affected()}});
  return true;
}

// Drop and add are one ALTER TABLE, so a failed add keeps the old check.
// The check carries the condition it was made from as its comment, written
// only when the repair before it succeeded: a check with its own condition
// there was added over repaired rows, and every row written since passed
// it, so neither the repair nor the check is done again. Any other (an
// older condition, one added by hand, a failed repair) is repaired and
// made again.
void addCheck(db::Executor& db, const Catalogue& cat, std::string_view name, std::string_view table,
              const db::DynamicSql& condition, const db::DynamicSql& repair) {
  if (const Standing* s = cat.find(table, name); s && s->type == 'c' && s->note == condition.text())
    return;
  const bool healed = repair.empty() || heal(db, name, table, repair);
  db::DynamicSql ddl("ALTER TABLE IF EXISTS ");
  ddl.ident(table).add(" DROP CONSTRAINT IF EXISTS ").ident(name);
  ddl.add(", ADD CONSTRAINT ").ident(name).add(" CHECK (").add(condition).add(") NOT VALID");
  // A repair that ran means the table is there.
  if (healed && !repair.empty()) {
    ddl.add("; COMMENT ON CONSTRAINT ").ident(name).add(" ON ").ident(table).add(" IS ");
    ddl.quoted(condition);
  }
  exec(db, label("check:", name), ddl);
}

// `unique` is what follows UNIQUE: the column list in parentheses, with
// NULLS NOT DISTINCT in front where NULL counts as a value of its own.
// A table that holds the constraint has no duplicates to remove.
void addUnique(db::Executor& db, const Catalogue& cat, std::string_view name, std::string_view table,
               const db::DynamicSql& unique, const db::DynamicSql& dedup) {
  if (cat.find(table, name)) return;
  if (!dedup.empty()) exec(db, label("dedup:", name), dedup);
  const std::string l = label("unique:", name);
  if (!may_add(db, l, kFreeNameWithTableSql, {name, table})) return;
  db::DynamicSql ddl("ALTER TABLE ");
  ddl.ident(table).add(" ADD CONSTRAINT ").ident(name).add(" UNIQUE ").add(unique);
  exec(db, l, ddl);
}

// --- foreign keys ---------------------------------------------------------

// Each repair makes its key's addition possible; once the key stands
// validated on its table it has nothing left to find.
struct OrphanHeal {
  std::string_view label;
  db::Sql sql;
  std::string_view table;
  std::string_view key;
};

// Nullable references hold 0 for "none" in rows written before the keys
// existed; such a row is no orphan. Only a number that names no row is.
constexpr OrphanHeal kOrphanHeals[] = {
    {"heal:fk_ftp_accounts_customer",
     "DELETE FROM ftp_accounts f WHERE NOT EXISTS "
     "(SELECT 1 FROM customers c WHERE c.id = f.customer_id)",
     "ftp_accounts", "fk_ftp_accounts_customer_cascade"},
    {"heal:fk_ftp_accounts_subscription",
     "UPDATE ftp_accounts SET subscription_id = NULL WHERE subscription_id = 0;\n"
     "DELETE FROM ftp_accounts f WHERE f.subscription_id IS NOT NULL AND NOT EXISTS "
     "(SELECT 1 FROM subscriptions s WHERE s.id = f.subscription_id)",
     "ftp_accounts", "fk_ftp_accounts_subscription_cascade"},
    {"heal:fk_traffic_subscription",
     "DELETE FROM traffic_records t WHERE NOT EXISTS "
     "(SELECT 1 FROM subscriptions s WHERE s.id = t.subscription_id)",
     "traffic_records", "fk_traffic_subscription_cascade"},
    {"heal:fk_databases_subscription",
     "UPDATE databases SET subscription_id = NULL WHERE subscription_id = 0;\n"
     "DELETE FROM databases d WHERE d.subscription_id IS NOT NULL AND NOT EXISTS "
     "(SELECT 1 FROM subscriptions s WHERE s.id = d.subscription_id)",
     "databases", "fk_databases_subscription_cascade"},
    {"heal:fk_backup_jobs_schedule",
     "DELETE FROM backup_jobs j WHERE NOT EXISTS "
     "(SELECT 1 FROM backup_schedules s WHERE s.id = j.schedule_id)",
     "backup_jobs", "fk_backup_jobs_schedule_cascade"},
    {"heal:fk_server_metrics_server",
     "DELETE FROM server_metrics m WHERE NOT EXISTS "
     "(SELECT 1 FROM servers s WHERE s.id = m.server_id)",
     "server_metrics", "fk_server_metrics_server_cascade"},
    {"heal:fk_audit_log_user",
     "UPDATE audit_logs a SET user_id = NULL WHERE a.user_id IS NOT NULL AND NOT EXISTS "
     "(SELECT 1 FROM users u WHERE u.id = a.user_id)",
     "audit_logs", "fk_audit_log_user_setnull"},
    {"heal:fk_impersonation_actor",
     "UPDATE impersonation_logs l SET actor_user_id = NULL WHERE l.actor_user_id IS NOT NULL "
     "AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = l.actor_user_id)",
     "impersonation_logs", "fk_impersonation_actor_setnull"},
    {"heal:fk_impersonation_target",
     "UPDATE impersonation_logs l SET target_user_id = NULL WHERE l.target_user_id IS NOT NULL "
     "AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = l.target_user_id)",
     "impersonation_logs", "fk_impersonation_target_setnull"},
};

struct ForeignKey {
  std::string_view name;
  std::string_view table;
  std::string_view column;
  std::string_view ref_table;
  std::string_view ref_column;
  db::Sql on_delete;
};

constexpr db::Sql kCascade = "CASCADE";
constexpr db::Sql kSetNull = "SET NULL";
constexpr db::Sql kRestrict = "RESTRICT";

constexpr ForeignKey kForeignKeys[] = {
    {"fk_subscriptions_customer_cascade", "subscriptions", "customer_id", "customers", "id", kCascade},
    {"fk_sites_customer_cascade", "sites", "customer_id", "customers", "id", kCascade},
    {"fk_domains_customer_cascade", "domains", "customer_id", "customers", "id", kCascade},
    {"fk_domain_aliases_customer_cascade", "domain_aliases", "customer_id", "customers", "id", kCascade},
    {"fk_subdomains_customer_cascade", "subdomains", "customer_id", "customers", "id", kCascade},
    {"fk_mailboxes_customer_cascade", "mailboxes", "customer_id", "customers", "id", kCascade},
    {"fk_catchalls_customer_cascade", "catch_alls", "customer_id", "customers", "id", kCascade},
    {"fk_forwarders_customer_cascade", "forwarders", "customer_id", "customers", "id", kCascade},
    {"fk_databases_customer_cascade", "databases", "customer_id", "customers", "id", kCascade},
    {"fk_ftp_accounts_customer_cascade", "ftp_accounts", "customer_id", "customers", "id", kCascade},
    {"fk_cronjobs_customer_cascade", "cron_jobs", "customer_id", "customers", "id", kCascade},
    {"fk_dns_zones_customer_cascade", "dns_zones", "customer_id", "customers", "id", kCascade},
    {"fk_protected_dirs_customer_cascade", "protected_dirs", "customer_id", "customers", "id", kCascade},
    {"fk_error_documents_customer_cascade", "error_documents", "customer_id", "customers", "id", kCascade},
    {"fk_wordpress_customer_cascade", "wordpress_installations", "customer_id", "customers", "id", kCascade},
    {"fk_joomla_customer_cascade", "joomla_installations", "customer_id", "customers", "id", kCascade},
    {"fk_customers_user_cascade", "customers", "user_id", "users", "id", kCascade},
    {"fk_sites_subscription_cascade", "sites", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_resource_limits_subscription_cascade", "resource_limits", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_traffic_subscription_cascade", "traffic_records", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_mailboxes_subscription_cascade", "mailboxes", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_databases_subscription_cascade", "databases", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_ftp_accounts_subscription_cascade", "ftp_accounts", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_cronjobs_subscription_cascade", "cron_jobs", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_wordpress_subscription_cascade", "wordpress_installations", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_joomla_subscription_cascade", "joomla_installations", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_wp_import_jobs_customer_cascade", "wp_import_jobs", "customer_id", "customers", "id", kCascade},
    {"fk_wp_import_jobs_subscription_cascade", "wp_import_jobs", "subscription_id", "subscriptions", "id", kCascade},
    {"fk_wp_import_jobs_site_setnull", "wp_import_jobs", "site_id", "sites", "id", kSetNull},
    {"fk_wp_import_jobs_install_setnull", "wp_import_jobs", "wp_installation_id", "wordpress_installations", "id", kSetNull},
    {"fk_api_keys_user_cascade", "api_keys", "user_id", "users", "id", kCascade},
    {"fk_password_reset_user_cascade", "password_reset_tokens", "user_id", "users", "id", kCascade},
    {"fk_user_sessions_user_cascade", "user_sessions", "user_id", "users", "id", kCascade},
    {"fk_webhook_endpoints_user_cascade", "webhook_endpoints", "user_id", "users", "id", kCascade},
    {"fk_webhook_deliveries_endpoint_cascade", "webhook_deliveries", "endpoint_id", "webhook_endpoints", "id", kCascade},
    {"fk_malware_scans_site_cascade", "malware_scans", "site_id", "sites", "id", kCascade},
    {"fk_malware_findings_scan_cascade", "malware_findings", "scan_id", "malware_scans", "id", kCascade},
    {"fk_backup_jobs_schedule_cascade", "backup_jobs", "schedule_id", "backup_schedules", "id", kCascade},
    {"fk_subscriptions_server_restrict", "subscriptions", "server_id", "servers", "id", kRestrict},
    {"fk_ip_addresses_server_restrict", "ip_addresses", "server_id", "servers", "id", kRestrict},
    {"fk_cert_registry_server_setnull", "cert_registry", "server_id", "servers", "id", kSetNull},
    {"fk_server_metrics_server_cascade", "server_metrics", "server_id", "servers", "id", kCascade},
    {"fk_audit_log_user_setnull", "audit_logs", "user_id", "users", "id", kSetNull},
    {"fk_impersonation_actor_setnull", "impersonation_logs", "actor_user_id", "users", "id", kSetNull},
    {"fk_impersonation_target_setnull", "impersonation_logs", "target_user_id", "users", "id", kSetNull},
    {"fk_extension_settings_extension_cascade", "extension_settings", "extension_id", "extensions", "id", kCascade},
};
static_assert(std::size(kForeignKeys) == 46);

void enforceFKBehavior(db::Executor& db, const Catalogue& cat) {
  for (const auto& h : kOrphanHeals)
    if (!cat.holds(h.table, h.key)) exec(db, h.label, h.sql);
  for (const auto& k : kForeignKeys)
    addFK(db, k.name, k.table, k.column, k.ref_table, k.ref_column, k.on_delete);
}

// --- check constraints ----------------------------------------------------

// A check and its repair: rows for which the condition is false get `heal`
// (the SET list of an update). NULL passes a check, and is left alone here.
struct Check {
  std::string_view name;
  std::string_view table;
  db::Sql condition;
  db::Sql heal;
};

db::DynamicSql heal_statement(std::string_view table, const db::DynamicSql& set,
                              const db::DynamicSql& condition) {
  db::DynamicSql sql("UPDATE ");
  sql.ident(table).add(" SET ").add(set).add(" WHERE NOT (").add(condition).add(")");
  return sql;
}

void addHealedCheck(db::Executor& db, const Catalogue& cat, const Check& c) {
  const db::DynamicSql condition(c.condition);
  addCheck(db, cat, c.name, c.table, condition,
           heal_statement(c.table, db::DynamicSql(c.heal), condition));
}

constexpr Check kEnumChecks[] = {
    {"chk_users_role", "users", "role IN ('admin','reseller','customer')", "role = 'customer'"},
    {"chk_security_incidents_severity", "security_incidents",
     "severity IN ('low','medium','high','critical')", "severity = 'medium'"},
    {"chk_security_incidents_status", "security_incidents",
     "status IN ('open','investigating','contained','resolved')", "status = 'open'"},
    {"chk_cron_jobs_notify_mode", "cron_jobs", "notify_mode IN ('none','errors','always')",
     "notify_mode = 'none'"},
    {"chk_cra_snapshots_triggered_by", "cra_snapshots", "triggered_by IN ('manual','scheduled')",
     "triggered_by = 'manual'"},
    {"chk_subscriptions_status", "subscriptions",
     "status IN ('active','suspended','expired','error')", "status = 'active'"},
    {"chk_domains_status", "domains", "status IN ('active','disabled','redirect')",
     "status = 'active'"},
    // The older redirect check is dropped before this one (see enforceEnumChecks).
    {"chk_domains_redirect_type2", "domains", "status <> 'redirect' OR redirect_type IN (301,302)",
     "redirect_type = 301"},
    {"chk_packages_owner_type", "packages", "owner_type IN ('admin','reseller')",
     "owner_type = 'admin'"},
    {"chk_ip_addresses_type", "ip_addresses", "type IN ('shared','dedicated')", "type = 'shared'"},
    {"chk_servers_panel_ssl_mode", "servers", "panel_ssl_mode IN ('letsencrypt','custom','none')",
     "panel_ssl_mode = 'letsencrypt'"},
    {"chk_servers_mail_ssl_mode", "servers",
     "mail_ssl_mode IN ('letsencrypt','custom','panel','none')", "mail_ssl_mode = 'letsencrypt'"},
    {"chk_dns_zones_kind", "dns_zones", "kind IN ('Native','Master','Slave')", "kind = 'Native'"},
    {"chk_sites_php_handler", "sites", "php_handler IN ('fpm','apache')", "php_handler = 'fpm'"},
    {"chk_sites_app_type", "sites", "app_type IN ('php','nodejs','python','static','container')",
     "app_type = 'php'"},
    {"chk_sites_perf_gzip_level", "sites", "perf_gzip_level BETWEEN 1 AND 9",
     "perf_gzip_level = 5"},
    {"chk_backup_schedules_backup_type", "backup_schedules",
     "backup_type IN ('customer','panel','node')", "backup_type = 'customer'"},
    // Customer and server-wide schedules save certificates ("ssl") and the
    // server's configuration ("config") as well.
    {"chk_backup_schedules_scope", "backup_schedules",
     "scope IN ('full','web','db','mail','ssl','config','panel','node')", "scope = 'full'"},
    {"chk_backup_schedules_frequency", "backup_schedules",
     "frequency IN ('hourly','daily','weekly','monthly')", "frequency = 'daily'"},
    {"chk_backup_schedules_target", "backup_schedules", "target IN ('local','s3','ftp')",
     "target = 'local'"},
    {"chk_backup_schedules_hour", "backup_schedules", "hour BETWEEN 0 AND 23", "hour = 2"},
    {"chk_backup_schedules_weekday", "backup_schedules", "weekday BETWEEN 0 AND 6", "weekday = 0"},
    {"chk_backup_schedules_month_day", "backup_schedules", "month_day BETWEEN 1 AND 31",
     "month_day = 1"},
    {"chk_backup_jobs_type", "backup_jobs", "type IN ('backup','restore')", "type = 'backup'"},
    {"chk_backup_jobs_status", "backup_jobs",
     "status IN ('pending','running','success','failed','prune_failed')", "status = 'failed'"},
    {"chk_malware_scans_triggered_by", "malware_scans",
     "triggered_by IN ('manual','schedule','inotify')", "triggered_by = 'manual'"},
    {"chk_malware_scans_scan_type", "malware_scans", "scan_type IN ('full','incremental')",
     "scan_type = 'full'"},
    {"chk_malware_scans_status", "malware_scans",
     "status IN ('pending','running','completed','failed')", "status = 'failed'"},
    {"chk_malware_findings_threat_type", "malware_findings",
     "threat_type IN ('webshell','backdoor','injected_code','suspicious')",
     "threat_type = 'suspicious'"},
    {"chk_malware_findings_severity", "malware_findings",
     "severity IN ('low','medium','high','critical')", "severity = 'medium'"},
    {"chk_malware_findings_status", "malware_findings",
     "status IN ('active','quarantined','ignored','resolved')", "status = 'active'"},
    {"chk_wordpress_installations_status", "wordpress_installations",
     "status IN ('active','installing','migrating','error','removed')", "status = 'active'"},
    {"chk_joomla_installations_status", "joomla_installations",
     "status IN ('active','installing','error','removed')", "status = 'active'"},
    {"chk_wp_import_jobs_status", "wp_import_jobs",
     "status IN ('pending_pairing','ready','provisioning','downloading','importing','done','error')",
     "status = 'error'"},
    {"chk_wp_import_jobs_target_mode", "wp_import_jobs", "target_mode IN ('new','existing')",
     "target_mode = 'new'"},
    {"chk_wp_import_jobs_progress", "wp_import_jobs", "progress BETWEEN 0 AND 100",
     "progress = 0"},
    {"chk_wp_import_jobs_sizes", "wp_import_jobs", "db_bytes >= 0 AND files_bytes >= 0",
     "db_bytes = GREATEST(db_bytes, 0), files_bytes = GREATEST(files_bytes, 0)"},
    {"chk_extensions_type", "extensions", "type IN ('native','http')", "type = 'http'"},
    {"chk_cert_registry_cert_type", "cert_registry",
     "cert_type IN ('letsencrypt','custom','wildcard','snakeoil')", "cert_type = 'letsencrypt'"},
    {"chk_cert_registry_expires_after_obtained", "cert_registry",
     "expires_at IS NULL OR expires_at > obtained_at",
     "expires_at = obtained_at + interval '90 days'"},
    {"chk_impersonation_action", "impersonation_logs", "action IN ('login_as','return','logout')",
     "action = 'login_as'"},
    {"chk_reseller_plans_overuse_policy", "reseller_plans",
     "overuse_policy IN ('block','notify','allow')", "overuse_policy = 'block'"},
    {"chk_import_sessions_status", "import_sessions", "status IN ('active','completed','cancelled')",
     "status = 'active'"},
    {"chk_notification_logs_status", "notification_logs", "status IN ('sent','failed')",
     "status = 'failed'"},
    {"chk_feedback_submissions_type", "feedback_submissions",
     "type IN ('bug','feature','improvement')", "type = 'improvement'"},
};
static_assert(std::size(kEnumChecks) == 45);

// The checks whose values the routes test before a write name the same
// sets as those routes.
constexpr std::string_view condition_of(std::string_view name) {
  for (const Check& c : kEnumChecks)
    if (c.name == name) return c.condition.text;
  return {};
}
static_assert(ConditionLists(condition_of("chk_packages_owner_type"), "owner_type IN ",
                             kPackageOwnerTypes));
static_assert(ConditionLists(condition_of("chk_domains_status"), "status IN ", kDomainStatuses));
static_assert(ConditionLists(condition_of("chk_domains_redirect_type2"),
                             "status <> 'redirect' OR redirect_type IN ", kDomainRedirectTypes));
static_assert(ConditionLists(condition_of("chk_ip_addresses_type"), "type IN ", kIPAddressTypes));
static_assert(ConditionLists(condition_of("chk_dns_zones_kind"), "kind IN ", kDNSZoneKinds));
static_assert(ConditionLists(condition_of("chk_servers_panel_ssl_mode"), "panel_ssl_mode IN ",
                             kServerPanelSSLModes));
static_assert(ConditionLists(condition_of("chk_servers_mail_ssl_mode"), "mail_ssl_mode IN ",
                             kServerMailSSLModes));
static_assert(ConditionLists(condition_of("chk_sites_app_type"), "app_type IN ", kSiteAppTypes));
static_assert(ConditionLists(condition_of("chk_reseller_plans_overuse_policy"), "overuse_policy IN ",
                             kResellerPlanOverusePolicies));

void enforceEnumChecks(db::Executor& db, const Catalogue& cat) {
  for (size_t i = 0; i < std::size(kEnumChecks); ++i) {
    if (i == 7 && cat.find("domains", "chk_domains_redirect_type"))
      exec(db, "drop:chk_domains_redirect_type",
           "ALTER TABLE IF EXISTS domains DROP CONSTRAINT IF EXISTS chk_domains_redirect_type");
    addHealedCheck(db, cat, kEnumChecks[i]);
  }
}

// A step of the numeric bounds: either one check, or a family of checks
// named prefix + column + suffix, "_nonneg" for 0 or more and "_range" for
// 0 to 100.
struct Bound {
  std::string_view table;
  std::string_view name;  // a family's prefix
  db::Sql condition = "";
  db::Sql heal = "";
  std::span<const std::string_view> columns = {};
  std::string_view suffix = {};
};

constexpr std::string_view kNonNeg = "_nonneg";
constexpr std::string_view kRange = "_range";

constexpr auto& kPackageColumns = kPackageNonNegativeColumns;
static_assert(std::size(kPackageColumns) == 38);

constexpr auto& kResellerPlanColumns = kResellerPlanNonNegativeColumns;
static_assert(std::size(kResellerPlanColumns) == 15);

constexpr std::string_view kResourceLimitColumns[] = {
    "cpu_quota_percent", "memory_max_mb", "io_read_bps", "io_write_bps", "tasks_max"};
constexpr std::string_view kTrafficColumns[] = {"inbound_bytes", "outbound_bytes", "requests"};
constexpr std::string_view kMetricPercentColumns[] = {"cpu_usage_pct", "memory_usage_pct",
                                                       "disk_usage_pct"};
constexpr std::string_view kMetricCountColumns[] = {"disk_total_gb", "disk_free_gb",
                                                     "account_count"};
constexpr std::string_view kServerColumns[] = {"max_accounts", "max_sites", "max_mailboxes",
                                               "max_databases", "max_disk_gb"};

constexpr Bound kBounds[] = {
    {"sites", "chk_sites_php_workers_positive", "php_workers >= 1", "php_workers = 1"},
    {.table = "packages", .name = "chk_packages_", .columns = kPackageColumns, .suffix = kNonNeg},
    {.table = "reseller_plans", .name = "chk_reseller_plans_", .columns = kResellerPlanColumns,
     .suffix = kNonNeg},
    {.table = "resource_limits", .name = "chk_resource_limits_", .columns = kResourceLimitColumns,
     .suffix = kNonNeg},
    {"mailboxes", "chk_mailboxes_quota_positive", "quota_mb >= 1", "quota_mb = 1"},
    {"mailboxes", "chk_mailboxes_used_nonneg", "used_mb >= 0", "used_mb = 0"},
    {"subscriptions", "chk_subscriptions_disk_usage_nonneg", "disk_usage_mb >= 0",
     "disk_usage_mb = 0"},
    {"backup_schedules", "chk_backup_schedules_retention_positive", "retention > 0",
     "retention = 7"},
    {.table = "traffic_records", .name = "chk_traffic_", .columns = kTrafficColumns,
     .suffix = kNonNeg},
    {.table = "server_metrics", .name = "chk_server_metrics_", .columns = kMetricPercentColumns,
     .suffix = kRange},
    {.table = "server_metrics", .name = "chk_server_metrics_", .columns = kMetricCountColumns,
     .suffix = kNonNeg},
    {.table = "servers", .name = "chk_servers_", .columns = kServerColumns, .suffix = kNonNeg},
    {"malware_scans", "chk_malware_scans_files_nonneg", "files_scanned >= 0", "files_scanned = 0"},
    {"malware_scans", "chk_malware_scans_threats_nonneg", "threats_found >= 0",
     "threats_found = 0"},
    {"dns_template_records", "chk_dns_template_records_ttl_positive", "ttl > 0", "ttl = 3600"},
    {"dns_template_records", "chk_dns_template_records_priority_nonneg", "priority >= 0",
     "priority = 0"},
    {"error_documents", "chk_error_documents_status_code", "status_code BETWEEN 400 AND 599",
     "status_code = 404"},
};

void enforceNumericBounds(db::Executor& db, const Catalogue& cat) {
  for (const Bound& b : kBounds) {
    if (b.columns.empty()) {
      addHealedCheck(db, cat, {b.name, b.table, b.condition, b.heal});
      continue;
    }
    for (std::string_view col : b.columns) {
      const std::string name = std::string(b.name).append(col).append(b.suffix);
      db::DynamicSql condition, heal;
      condition.ident(col);
      heal.ident(col);
      if (b.suffix == kRange) {
        condition.add(" BETWEEN 0 AND 100");
        heal.add(" = CASE WHEN ").ident(col).add(" < 0 THEN 0 ELSE 100 END");
      } else {
        condition.add(" >= 0");
        heal.add(" = 0");
      }
      addCheck(db, cat, name, b.table, condition, heal_statement(b.table, heal, condition));
    }
  }
}

// --- composite uniques ----------------------------------------------------

struct Unique {
  std::string_view name;
  std::string_view table;
  std::string_view columns;
  bool nulls_not_distinct = false;
  // Empty: the rows that agree on every column (compared with =, as the
  // constraint compares them) lose all but the highest id.
  db::Sql dedup = "";
};

// An administrator's packages have no owner. Their names are unique as
// well, so NULL owners count as one owner. A package that a subscription or
// a customer still names is never deleted: if such duplicates remain, the
// constraint is not added and the failure says why.
constexpr db::Sql kPackagesDedup =
    "DELETE FROM packages p WHERE EXISTS (SELECT 1 FROM packages n WHERE n.id > p.id "
    "AND n.owner_type IS NOT DISTINCT FROM p.owner_type "
    "AND n.owner_id IS NOT DISTINCT FROM p.owner_id "
    "AND n.name IS NOT DISTINCT FROM p.name) "
    "AND NOT EXISTS (SELECT 1 FROM subscriptions s WHERE s.package_id = p.id) "
    "AND NOT EXISTS (SELECT 1 FROM customers c WHERE c.package_id = p.id)";

constexpr Unique kUniques[] = {
    {"uq_packages_owner_name", "packages", "owner_type, owner_id, name", true, kPackagesDedup},
    {"uq_traffic_subscription_date", "traffic_records", "subscription_id, date"},
    {"uq_protected_dirs_site_path", "protected_dirs", "site_id, path"},
    {"uq_error_documents_site_status", "error_documents", "site_id, status_code"},
    {"uq_subdomains_site_name", "subdomains", "site_id, name"},
    {"uq_webhook_endpoints_user_url", "webhook_endpoints", "user_id, url"},
    {"uq_dns_template_records_template_name_type_content", "dns_template_records",
     "template_id, name, type, content"},
};
static_assert(std::size(kUniques) == 7);

// Calls f with each name of a comma-separated column list.
template <class F>
void each_column(std::string_view columns, F f) {
  size_t pos = 0;
  while (pos <= columns.size()) {
    size_t comma = columns.find(',', pos);
    if (comma == std::string_view::npos) comma = columns.size();
    std::string_view c = columns.substr(pos, comma - pos);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    while (!c.empty() && c.back() == ' ') c.remove_suffix(1);
    f(c);
    pos = comma + 1;
  }
}

// `only_null` names a column that both rows must have NULL, as the
// partial indexes below hold only such rows.
db::DynamicSql dedup_statement(std::string_view table, std::string_view columns,
                               std::string_view only_null = {}) {
  db::DynamicSql sql("DELETE FROM ");
  sql.ident(table).add(" a USING ").ident(table).add(" b WHERE a.id < b.id");
  each_column(columns,
              [&](std::string_view c) { sql.add(" AND a.").ident(c).add(" = b.").ident(c); });
  if (!only_null.empty()) {
    sql.add(" AND a.").ident(only_null).add(" IS NULL AND b.").ident(only_null).add(" IS NULL");
  }
  return sql;
}

// "(a, b)" of a comma-separated column list.
db::DynamicSql column_list(std::string_view columns) {
  db::DynamicSql out("(");
  bool first = true;
  each_column(columns, [&](std::string_view c) {
    if (!first) out.add(", ");
    first = false;
    out.ident(c);
  });
  return out.add(")");
}

void enforceCompositeUniques(db::Executor& db, const Catalogue& cat) {
  for (const Unique& u : kUniques) {
    const db::DynamicSql dedup =
        u.dedup.text.empty() ? dedup_statement(u.table, u.columns) : db::DynamicSql(u.dedup);
    db::DynamicSql unique(u.nulls_not_distinct ? db::Sql("NULLS NOT DISTINCT ") : db::Sql(""));
    addUnique(db, cat, u.name, u.table, unique.add(column_list(u.columns)), dedup);
  }
}

// --- partial unique indexes ------------------------------------------------

// Unique among the live installations only: every staging copy of a site
// is registered at the path "/" of its live one's site, so a site holds
// many copies at one path (the agent has built them before the row is
// written). Older databases hold these as unique constraints of the same
// name; such a constraint is dropped in the statement that makes the index,
// so the table is never without the rule.
struct PartialUnique {
  std::string_view name;
  std::string_view table;
  std::string_view columns;
  std::string_view only_null;  // the index holds the rows where this column is NULL
};

constexpr PartialUnique kPartialUniques[] = {
    {"uq_wordpress_site_path", "wordpress_installations", "site_id, wp_path", "staging_of_id"},
    {"uq_joomla_site_path", "joomla_installations", "site_id, joomla_path", "staging_of_id"},
};

// The table, whether a constraint of the name sits on it, and whether an
// index of the name exists in the schema (the constraint's own included).
constexpr db::Sql kPartialUniqueStateSql =
    "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = "
    "current_schema() AND table_name = $2), EXISTS (SELECT 1 FROM pg_constraint WHERE conname = "
    "$1 AND conrelid = to_regclass(quote_ident($2))), EXISTS (SELECT 1 FROM pg_indexes WHERE "
    "schemaname = current_schema() AND indexname = $1)";

// Removing the duplicates that the index would refuse is needed only
// where the index is yet to be made.
void addPartialUnique(db::Executor& db, const Catalogue& cat, const PartialUnique& u) {
  if (cat.has_index(u.name) && !cat.find(u.table, u.name)) return;
  exec(db, label("dedup:", u.name), dedup_statement(u.table, u.columns, u.only_null));
  const std::string l = label("unique:", u.name);
  auto state = db.exec(kPartialUniqueStateSql, {u.name, u.table});
  if (!state) {
    log::warn("constraint migration failed", {{"constraint", l}, {"err", state.error()}});
    return;
  }
  const bool table = state->try_get<bool>(0, 0).value_or(false);
  const bool constraint = state->try_get<bool>(0, 1).value_or(false);
  const bool index = state->try_get<bool>(0, 2).value_or(false);
  if (!table || (index && !constraint)) return;
  db::DynamicSql ddl("");
  if (constraint) ddl.add("ALTER TABLE ").ident(u.table).add(" DROP CONSTRAINT ").ident(u.name).add("; ");
  ddl.add("CREATE UNIQUE INDEX ").ident(u.name).add(" ON ").ident(u.table).add(" ");
  ddl.add(column_list(u.columns)).add(" WHERE ").ident(u.only_null).add(" IS NULL");
  exec(db, l, ddl);
}

void enforcePartialUniques(db::Executor& db, const Catalogue& cat) {
  for (const PartialUnique& u : kPartialUniques) addPartialUnique(db, cat, u);
}

// --- folded-name indexes ---------------------------------------------------

// Host names are stored as entered and looked up folded (lower case, no
// final dot) wherever ownership or uniqueness is decided; logins and
// database names (which hold no dot) in lower case only.
struct FoldedIndex {
  std::string_view name;
  std::string_view table;
  std::string_view column;
  bool host_name = true;
};

constexpr FoldedIndex kFoldedIndexes[] = {
    {"idx_domains_name_folded", "domains", "name"},
    {"idx_domain_aliases_name_folded", "domain_aliases", "name"},
    {"idx_subdomains_full_name_folded", "subdomains", "full_name"},
    {"idx_sites_domain_folded", "sites", "domain"},
    {"idx_wordpress_installations_staging_domain_folded", "wordpress_installations",
     "staging_domain"},
    {"idx_joomla_installations_staging_domain_folded", "joomla_installations", "staging_domain"},
    {"idx_databases_name_lower", "databases", "name", false},
    {"idx_ftp_accounts_username_lower", "ftp_accounts", "username", false},
    {"idx_sites_linux_username_lower", "sites", "linux_username", false},
    {"idx_mailboxes_email_lower", "mailboxes", "email", false},
};

void enforceFoldedIndexes(db::Executor& db, const Catalogue& cat) {
  for (const FoldedIndex& ix : kFoldedIndexes) {
    if (cat.has_index(ix.name)) continue;
    db::DynamicSql ddl("CREATE INDEX IF NOT EXISTS ");
    ddl.ident(ix.name).add(" ON ").ident(ix.table);
    if (ix.host_name)
      ddl.add(" (lower(rtrim(").ident(ix.column).add(", '.')))");
    else
      ddl.add(" (lower(").ident(ix.column).add("))");
    exec(db, label("index:", ix.name), ddl);
  }
}

}  // namespace

void EnforceIntegrityConstraints(db::Executor& db) {
  Catalogue cat;
  cat.load(db);
  enforceFKBehavior(db, cat);
  enforceEnumChecks(db, cat);
  enforceNumericBounds(db, cat);
  enforceCompositeUniques(db, cat);
  enforcePartialUniques(db, cat);
  enforceFoldedIndexes(db, cat);
}

}  // namespace zorvik::models
