#include "models/migrate.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/record.h"
#include "db/schema.h"
#include "log/log.h"
#include "models/accounts.h"
#include "models/constraints.h"
#include "models/registry.h"
#include "models/sites.h"

namespace zorvik::models {
namespace {

constexpr std::string_view kColumnExistsSQL =
    "SELECT EXISTS(SELECT 1 FROM information_schema.columns "
    "WHERE table_schema = current_schema() AND table_name = $1 AND column_name = $2)";
constexpr std::string_view kTableExistsSQL =
    "SELECT EXISTS (SELECT 1 FROM information_schema.tables "
    "WHERE table_schema = current_schema() AND table_name = $1)";

Result<bool> column_exists(db::Executor& db, std::string_view table, std::string_view column) {
  auto r = db.exec(kColumnExistsSQL, {table, column});
  if (!r) return fail(r.error());
  return r->get<bool>(0, 0);
}

// A failed question counts as "no such table".
bool table_exists(db::Executor& db, std::string_view table) {
  auto r = db.exec(kTableExistsSQL, {table});
  return r && r->get<bool>(0, 0);
}

// --- steps that ask first ----------------------------------------------------

// A catalogue question that answers true when its step has nothing left to
// do, so that a start over a settled database reads the catalogue instead
// of repeating DDL (each ALTER TABLE takes its table's strongest lock). A
// failed question counts as "not done": the step runs as on a new database.
bool already_done(db::Executor& db, db::Sql question) {
  if (question.text.empty()) return false;
  auto r = db.exec(question);
  return r && r->try_get<bool>(0, 0).value_or(false);
}

struct AskedStep {
  db::Sql done;  // "": always run
  db::Sql step;
};

// Fixed DDL steps with the question that finds them done.
#define ZORVIK_DROP_COLUMN(t, c, extra)                                                    \
  {"ALTER TABLE " t " DROP COLUMN IF EXISTS " c extra, {}, {},                              \
   "SELECT NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = "      \
   "current_schema() AND table_name = '" t "' AND column_name = '" c "')"}
#define ZORVIK_DROP_NOT_NULL(t, c)                                                         \
  {"ALTER TABLE " t " ALTER COLUMN " c " DROP NOT NULL", {}, {},                            \
   "SELECT NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = "      \
   "current_schema() AND table_name = '" t "' AND column_name = '" c "' AND is_nullable = 'NO')"}
#define ZORVIK_DROP_INDEX(i) {"DROP INDEX IF EXISTS " i, {}, {}, "SELECT to_regclass('" i "') IS NULL"}
#define ZORVIK_HAS_INDEX(i) "SELECT to_regclass('" i "') IS NOT NULL"

// --- marker settings -------------------------------------------------------

// true: the marker row exists; false: it is missing; an error: the read
// itself failed, which says nothing about the marker.
Result<bool> marker_present(db::Executor& db, std::string_view key) {
  auto s = db::first(db, db::Query<PanelSetting>().where_eq(&PanelSetting::key, key));
  if (s) return true;
  if (db::is_not_found(s.error())) return false;
  return fail(s.error());
}

Status set_marker(db::Executor& db, std::string_view key) {
  PanelSetting s{.key = std::string(key), .value = "1"};
  return db::insert(db, s);
}

constexpr std::string_view kPgCreatePermMarker = "pg_create_perm_backfilled";
constexpr std::string_view kLegacyPackagePermsMarker = "legacy_package_perms_fixed";

// --- step 1: legacy column names ------------------------------------------

struct LegacyColumn {
  std::string_view table;
  std::string_view legacy;
  std::string_view column;
};

// Columns that older versions created under the ORM's default naming.
constexpr LegacyColumn kLegacyColumns[] = {
    {"sites", "redirect_http_to_http_s", "redirect_http_to_https"},
    {"packages", "redirect_http_to_http_s", "redirect_http_to_https"},
    {"packages", "slice_io_read_m_bps", "slice_io_read_mbps"},
    {"packages", "slice_io_write_m_bps", "slice_io_write_mbps"},
    {"cert_registry", "attempt_count24h", "attempt_count_24h"},
    {"packages", "max_word_press_installs", "max_wordpress_installs"},
    {"packages", "max_presta_shop_installs", "max_prestashop_installs"},
};

void renameLegacyColumns(db::Executor& db) {
  for (const auto& lc : kLegacyColumns) {
    auto has_legacy = column_exists(db, lc.table, lc.legacy);
    if (!has_legacy || !*has_legacy) continue;
    auto has_new = column_exists(db, lc.table, lc.column);
    if (!has_new) continue;
    if (!*has_new) {
      db::DynamicSql rename("ALTER TABLE ");
      rename.ident(lc.table).add(" RENAME COLUMN ").ident(lc.legacy).add(" TO ").ident(lc.column);
      if (auto r = db.exec(rename); !r)
        log::warn("migrate: rename legacy column failed",
                  {{"table", lc.table}, {"old", lc.legacy}, {"new", lc.column}, {"error", r.error()}});
      continue;
    }
    // Both exist: the legacy column holds the data that older versions
    // wrote; the new one was added empty beside it. A NULL legacy value
    // does not wipe the new column, and the legacy column is only dropped
    // once its values were copied.
    db::DynamicSql copy("UPDATE ");
    copy.ident(lc.table).add(" SET ").ident(lc.column).add(" = COALESCE(").ident(lc.legacy);
    copy.add(", ").ident(lc.column).add(")");
    if (!db.exec(copy)) continue;
    db::DynamicSql drop("ALTER TABLE ");
    (void)db.exec(drop.ident(lc.table).add(" DROP COLUMN IF EXISTS ").ident(lc.legacy));
  }
}

// --- step 3: packages without permissions ----------------------------------

constexpr db::Sql kLegacyPackageCondition =
    "perm_create_domains = false AND perm_create_subdomains = false AND "
    "perm_create_databases = false AND perm_create_ftp = false AND "
    "perm_access_filemanager = false AND perm_manage_dns = false";

// Older versions created packages with every permission off. Repaired once,
// behind a marker: afterwards six false flags are an administrator's choice.
void fixLegacyPackagePermissions(db::Executor& db) {
  auto done = marker_present(db, kLegacyPackagePermsMarker);
  if (!done || *done) return;
  auto n =
      db.exec(db::DynamicSql("SELECT COUNT(*) FROM packages WHERE ").add(kLegacyPackageCondition));
  if (!n) return;  // the marker stays missing: tried again at the next start
  const int64_t count = n->get<int64_t>(0, 0);
  if (count > 0) {
    auto up = db.exec(
        db::DynamicSql(
            "UPDATE packages SET perm_create_domains = true, perm_create_subdomains = true, "
            "perm_create_databases = true, perm_create_mailboxes = true, "
            "perm_create_forwarders = true, perm_create_ftp = true, perm_create_cronjobs = true, "
            "perm_manage_dns = true, perm_manage_backup = true, perm_manage_ssl = true, "
            "perm_manage_php_settings = true, perm_manage_php_version = true, "
            "perm_access_filemanager = true, perm_access_php_my_admin = true, "
            "perm_access_webmail = true, perm_access_logs = true, "
            "perm_create_domain_aliases = true, perm_manage_htpasswd = true WHERE ")
            .add(kLegacyPackageCondition));
    if (!up) return;
    log::info("migrate: fixed legacy packages with missing permissions", {{"count", count}});
  }
  (void)set_marker(db, kLegacyPackagePermsMarker);
}

// --- step 4: legacy extension permission columns ---------------------------

struct LegacyExtensionPerm {
  std::string_view column;
  std::string_view key;
};

// Order matters: both toolkit spellings map to one key, the later wins.
constexpr LegacyExtensionPerm kLegacyExtensionPerms[] = {
    {"perm_ai_assistant", "perm_ai_assistant"},
    {"perm_presta_shop_toolkit", "perm_prestashop_toolkit"},
    {"perm_prestashop_toolkit", "perm_prestashop_toolkit"},
    {"perm_malware_scan", "perm_malware_scan"},
};

void moveLegacyExtensionPermissions(db::Executor& db) {
  for (const auto& p : kLegacyExtensionPerms) {
    auto exists = column_exists(db, "packages", p.column);
    if (!exists || !*exists) continue;
    // A map that is absent or no object counts as the empty object.
    db::DynamicSql copy(
        "UPDATE packages SET extension_permissions = "
        "(CASE WHEN jsonb_typeof(extension_permissions) = 'object' THEN extension_permissions "
        "ELSE '{}'::jsonb END) || jsonb_build_object($1::text, ");
    copy.ident(p.column).add("::boolean) WHERE ").ident(p.column).add(" IS NOT NULL");
    auto up = db.exec(copy, {p.key});
    if (!up) {
      log::warn("migrate: failed to copy legacy extension perm", {{"column", p.column}, {"error", up.error()}});
      continue;
    }
    if (auto d =
            db.exec(db::DynamicSql("ALTER TABLE packages DROP COLUMN IF EXISTS ").ident(p.column));
        !d) {
      log::warn("migrate: failed to drop legacy extension perm column",
                {{"column", p.column}, {"error", d.error()}});
      continue;
    }
    log::info("migrate: moved legacy extension permission into JSONB", {{"column", p.column}, {"key", p.key}});
  }
}

// --- step 5: fixed statements ----------------------------------------------

struct FixedStatement {
  db::Sql sql;
  std::string_view param;   // empty: no parameter
  std::string_view marker;  // not empty: run until it succeeded once
  db::Sql done = "";        // a question whose true means nothing to do
};

constexpr std::string_view kAliasRowsMarker = "alias_domain_rows_marked";
constexpr std::string_view kCatchAllSubscriptionsMarker = "catch_all_subscriptions_healed";

constexpr FixedStatement kFixedStatements[] = {
    ZORVIK_DROP_COLUMN("reseller_plans", "allow_malware_scan", ""),
    ZORVIK_DROP_NOT_NULL("backup_schedules", "customer_id"),
    ZORVIK_DROP_NOT_NULL("backup_jobs", "customer_id"),
    ZORVIK_DROP_COLUMN("subscriptions", "linux_username", " CASCADE"),
    ZORVIK_DROP_COLUMN("packages", "perm_git_deploy", ""),
    ZORVIK_DROP_NOT_NULL("impersonation_logs", "actor_user_id"),
    ZORVIK_DROP_NOT_NULL("impersonation_logs", "target_user_id"),
    // Older versions wrote an alias's domain row unmarked. A domain row of
    // today is marked when it is written, and no other domain row may take
    // an alias's name: once done, the join of both tables is not repeated.
    {"UPDATE domains SET is_alias = true WHERE is_alias = false "
     "AND name IN (SELECT name FROM domain_aliases)",
     {}, kAliasRowsMarker},
    // A domain row that mirrors an alias is served by the alias's parent site.
    {"UPDATE domains d SET site_id = p.site_id FROM domain_aliases a JOIN domains p ON p.id = a.domain_id "
     "WHERE d.name = a.name AND d.site_id IS NULL AND p.site_id IS NOT NULL",
     {}},
    // A catch-all belongs to its domain's subscription (older versions
    // stored the customer's first), found as the create finds it. Today's
    // create stores it so: once done, the heal is not repeated.
    {"UPDATE catch_alls c SET subscription_id = x.sub FROM (SELECT a.id, COALESCE("
     "(SELECT s.id FROM subscriptions s WHERE s.customer_id = a.customer_id AND "
     "s.main_domain = a.domain AND s.status = 'active' ORDER BY s.id LIMIT 1), "
     "(SELECT d.subscription_id FROM domains d WHERE d.customer_id = a.customer_id AND "
     "d.name = a.domain ORDER BY d.id LIMIT 1)) AS sub FROM catch_alls a) x "
     "WHERE x.id = c.id AND x.sub IS NOT NULL AND x.sub <> 0 AND c.subscription_id <> x.sub",
     {}, kCatchAllSubscriptionsMarker},
    {"UPDATE backup_schedules SET backup_type = $1 WHERE backup_type IS NULL OR backup_type = ''", "customer"},
    {"UPDATE backup_jobs SET backup_type = $1 WHERE backup_type IS NULL OR backup_type = ''", "customer"},
    {"UPDATE ip_addresses SET pending_ip_migration = true WHERE pending_ip_migration = false "
     "AND active = false AND starts_with(comment, $1)",
     "Migriert von "},
    // The address's failures have an index of their own; with these beside
    // it the planner took them and read every success row of the address.
    ZORVIK_DROP_INDEX("idx_login_attempts_ip"),
    ZORVIK_DROP_INDEX("idx_login_attempts_failures"),
    // It held the rows in flight too, which are no failures.
    ZORVIK_DROP_INDEX("idx_login_attempts_failures_only"),
    // Replaced by indexes of (created_at, id), which give a page its ids.
    ZORVIK_DROP_INDEX("idx_ftp_accounts_created_at"),
    ZORVIK_DROP_INDEX("idx_cron_jobs_created_at"),
    ZORVIK_DROP_INDEX("idx_mailboxes_created_at"),
    ZORVIK_DROP_INDEX("idx_forwarders_created_at"),
    // Replaced by indexes of (sort key, id): the record lists break ties
    // by the id.
    ZORVIK_DROP_INDEX("idx_audit_logs_created_at"),
    ZORVIK_DROP_INDEX("idx_audit_logs_action"),
    ZORVIK_DROP_INDEX("idx_audit_logs_resource_type"),
    ZORVIK_DROP_INDEX("idx_audit_logs_user_email"),
    ZORVIK_DROP_INDEX("idx_notification_logs_created_at"),
    ZORVIK_DROP_INDEX("idx_notification_logs_recipient"),
    ZORVIK_DROP_INDEX("idx_notification_logs_event_key"),
    ZORVIK_DROP_INDEX("idx_notification_logs_status"),
    ZORVIK_DROP_INDEX("idx_sites_created_at"),
    ZORVIK_DROP_INDEX("idx_sites_php_version"),
    ZORVIK_DROP_INDEX("idx_sites_active"),
    ZORVIK_DROP_INDEX("idx_error_documents_created_at"),
    ZORVIK_DROP_INDEX("idx_error_documents_status_code"),
    ZORVIK_DROP_INDEX("idx_protected_dirs_created_at"),
    ZORVIK_DROP_INDEX("idx_protected_dirs_path"),
    ZORVIK_DROP_INDEX("idx_protected_dirs_realm"),
    ZORVIK_DROP_INDEX("idx_domains_created_at"),
    ZORVIK_DROP_INDEX("idx_domains_status"),
    ZORVIK_DROP_INDEX("idx_domains_ssl_enabled"),
    ZORVIK_DROP_INDEX("idx_domains_ssl_expiry"),
};

#undef ZORVIK_DROP_COLUMN
#undef ZORVIK_DROP_NOT_NULL
#undef ZORVIK_DROP_INDEX

void runFixedStatements(db::Executor& db) {
  for (const auto& st : kFixedStatements) {
    if (already_done(db, st.done)) continue;
    if (!st.marker.empty()) {
      auto done = marker_present(db, st.marker);
      if (!done || *done) continue;
      if (db.exec(st.sql)) (void)set_marker(db, st.marker);
      continue;
    }
    if (st.param.empty())
      (void)db.exec(st.sql);
    else
      (void)db.exec(st.sql, {st.param});
  }
}

// --- step 6: PostgreSQL permission backfill --------------------------------

void backfillPostgresPermission(db::Executor& db) {
  auto done = marker_present(db, kPgCreatePermMarker);
  // Only a missing marker runs the backfill; a failed read must not hand
  // out PostgreSQL rights again to packages an administrator restricted.
  if (!done || *done) return;
  if (!db.exec("UPDATE packages SET perm_create_postgres = perm_create_databases "
               "WHERE perm_create_postgres = false"))
    return;
  (void)set_marker(db, kPgCreatePermMarker);
}

// --- the site foreign keys (step 9), read by steps 7 and 9 --------------------

struct SiteForeignKey {
  std::string_view table;
  std::string_view name;
  db::Sql on_delete;
};

constexpr SiteForeignKey kSiteForeignKeys[] = {
    {"wordpress_installations", "fk_sites_wordpress_cascade", "CASCADE"},
    {"joomla_installations", "fk_sites_joomla_cascade", "CASCADE"},
    {"cron_jobs", "fk_sites_cron_cascade", "CASCADE"},
    {"protected_dirs", "fk_sites_protected_dir_cascade", "CASCADE"},
    {"error_documents", "fk_sites_error_document_cascade", "CASCADE"},
    {"subdomains", "fk_sites_subdomain_cascade", "CASCADE"},
    {"domains", "fk_sites_domain_setnull", "SET NULL"},
};

// Whether the table's only key on site_id is the one step 9 makes: its
// name, its deletion rule, validated. Then no row names a missing site.
constexpr std::string_view kSiteForeignKeyStandsSQL =
    "SELECT count(*) = 1 AND bool_and(c.conname = $2 AND c.convalidated AND "
    "pg_get_constraintdef(c.oid) = format('FOREIGN KEY (site_id) REFERENCES %s(id) ON DELETE %s', "
    "'sites'::regclass, $3::text)) FROM pg_constraint c WHERE c.contype = 'f' "
    "AND c.conrelid = to_regclass(quote_ident($1)) AND EXISTS (SELECT 1 FROM pg_attribute a "
    "WHERE a.attrelid = c.conrelid AND a.attname = 'site_id' AND a.attnum = ANY (c.conkey))";

// A failed question counts as "no": the step then does its whole work.
bool site_key_stands(db::Executor& db, std::string_view table) {
  for (const auto& fk : kSiteForeignKeys)
    if (fk.table == table) {
      auto r = db.exec(kSiteForeignKeyStandsSQL, {fk.table, fk.name, fk.on_delete.text});
      return r && r->try_get<bool>(0, 0).value_or(false);
    }
  return false;
}

// --- step 7: orphaned site references --------------------------------------

struct orphan {
  uint64_t SiteID = 0;
  uint64_t SubscriptionID = 0;
  uint64_t CustomerID = 0;
};

struct subRow {
  uint64_t ID = 0;
  uint64_t CustomerID = 0;
  std::string domain;  // the subscription's first domain, if any
};

// Tables whose rows name a site.
constexpr std::string_view kSiteChildTables[] = {
    "wordpress_installations", "joomla_installations", "cron_jobs",
    "protected_dirs",          "error_documents",      "subdomains",
};

std::string document_root_for(std::string_view user) {
  return "/var/www/customers/" + std::string(user) + "/public_html";
}

// The host of a stored site URL: after the scheme, up to the first '/'.
std::string url_host(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"})
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  return std::string(url.substr(0, url.find('/')));
}

std::optional<std::string> first_text(db::Executor& db, db::Sql sql, db::Param p) {
  auto r = db.exec(sql, {std::move(p)});
  if (!r || r->empty()) return std::nullopt;
  auto v = r->get<std::string>(0, 0);
  if (v.empty()) return std::nullopt;
  return v;
}

std::string placeholder_domain(db::Executor& db, const orphan& o) {
  if (auto d = first_text(db, "SELECT name FROM domains WHERE site_id = $1 ORDER BY id LIMIT 1", o.SiteID))
    return *d;
  if (o.SubscriptionID != 0)
    if (auto d = first_text(db,
                            "SELECT name FROM domains WHERE subscription_id = $1 AND site_id IS NULL "
                            "ORDER BY id LIMIT 1",
                            o.SubscriptionID))
      return *d;
  if (auto u = first_text(db,
                          "SELECT site_url FROM wordpress_installations WHERE site_id = $1 "
                          "AND site_url IS NOT NULL AND site_url <> '' ORDER BY id LIMIT 1",
                          o.SiteID)) {
    if (auto host = url_host(*u); !host.empty()) return host;
  }
  return "recovered-" + std::to_string(o.SiteID) + ".local";
}

// Inactive, on the panel host, every other column at its default: a
// placeholder that an administrator re-provisions or removes.
Status insert_placeholder_site(db::Executor& db, uint64_t id, uint64_t subscription_id,
                               uint64_t customer_id, std::string user, std::string domain,
                               std::string document_root, uint64_t* new_id = nullptr) {
  Site s;
  s.id = id;
  s.subscription_id = subscription_id;
  s.customer_id = customer_id;
  s.server_id = 1;
  s.linux_username = std::move(user);
  s.domain = std::move(domain);
  s.document_root = std::move(document_root);
  s.php_version = "8.3";
  s.php_handler = "fpm";
  s.active = false;
  auto st = db::insert(db, s, {.as_given = {&Site::active}});
  if (st && new_id) *new_id = s.id;
  return st;
}

std::vector<orphan> find_site_orphans(db::Executor& db) {
  std::vector<orphan> out;
  std::unordered_set<uint64_t> seen;
  for (std::string_view table : kSiteChildTables) {
    if (!table_exists(db, table) || site_key_stands(db, table)) continue;
    db::DynamicSql sql(
        "SELECT c.site_id, COALESCE(c.subscription_id, 0), COALESCE(c.customer_id, 0) FROM ");
    sql.ident(table).add(
        " c WHERE c.site_id > 0 AND NOT EXISTS (SELECT 1 FROM sites s WHERE s.id = c.site_id) "
        "GROUP BY 1, 2, 3 ORDER BY MIN(c.id)");
    auto r = db.exec(sql);
    if (!r) continue;
    for (int i = 0; i < r->size(); ++i) {
      orphan o{r->get<uint64_t>(i, 0), r->get<uint64_t>(i, 1), r->get<uint64_t>(i, 2)};
      if (seen.insert(o.SiteID).second) out.push_back(o);
    }
  }
  return out;
}

void healSubsWithoutSite(db::Executor& db) {
  // The subscriptions without a site first, through the sites' index: the
  // resources are looked up for those few only. Asked of every
  // subscription, the planner read all four tables whole (and compiled
  // the plan, which alone cost more than the answer).
  auto r = db.exec(
      "WITH lone AS MATERIALIZED (SELECT s.id, s.customer_id FROM subscriptions s "
      "WHERE NOT EXISTS (SELECT 1 FROM sites x WHERE x.subscription_id = s.id)) "
      "SELECT l.id, COALESCE(l.customer_id, 0), "
      "(SELECT d.name FROM domains d WHERE d.subscription_id = l.id ORDER BY d.id LIMIT 1) "
      "FROM lone l WHERE "
      "EXISTS (SELECT 1 FROM domains d WHERE d.subscription_id = l.id) OR "
      "EXISTS (SELECT 1 FROM databases b WHERE b.subscription_id = l.id) OR "
      "EXISTS (SELECT 1 FROM mailboxes m WHERE m.subscription_id = l.id) OR "
      "EXISTS (SELECT 1 FROM ftp_accounts f WHERE f.subscription_id = l.id) "
      "ORDER BY l.id");
  if (!r) return;
  std::vector<subRow> subs;
  for (int i = 0; i < r->size(); ++i)
    subs.push_back({r->get<uint64_t>(i, 0), r->get<uint64_t>(i, 1), r->get<std::string>(i, 2)});

  for (const subRow& sub : subs) {
    const std::string id = std::to_string(sub.ID);
    const std::string domain = sub.domain.empty() ? "recovered-sub" + id + ".local" : sub.domain;
    const std::string user = "recsub" + id;
    const std::string root = document_root_for(user);
    uint64_t site_id = 0;
    auto st = insert_placeholder_site(db, 0, sub.ID, sub.CustomerID, user, domain, root, &site_id);
    if (!st) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      st = insert_placeholder_site(db, 0, sub.ID, sub.CustomerID, user + "-" + std::to_string(ns % 1000),
                                   "recovered-sub" + id + ".local", root, &site_id);
    }
    if (!st) {
      log::warn("migrate: failed to synthesize site for resource-bearing sub",
                {{"subscription_id", sub.ID}, {"error", st.error()}});
      continue;
    }
    (void)db.exec("UPDATE domains SET site_id = $1 WHERE subscription_id = $2 AND name = $3 AND site_id IS NULL",
                  {site_id, sub.ID, domain});
    log::warn("migrate: synthesized site for subscription with hosting resources but no site",
              {{"subscription_id", sub.ID},
               {"customer_id", sub.CustomerID},
               {"domain", domain},
               {"note", "site is inactive — admin should re-provision"}});
  }
}

void healSiteOrphans(db::Executor& db) {
  for (const orphan& o : find_site_orphans(db)) {
    const std::string domain = placeholder_domain(db, o);
    char hex[20];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(o.SiteID));
    std::string user = "rec" + std::to_string(o.CustomerID) + hex;
    if (user.size() > 30) user.resize(30);
    const std::string root = document_root_for(user);
    auto st = insert_placeholder_site(db, o.SiteID, o.SubscriptionID, o.CustomerID, user, domain, root);
    if (!st) {
      const std::string id = std::to_string(o.SiteID);
      st = insert_placeholder_site(db, o.SiteID, o.SubscriptionID, o.CustomerID, "rec" + id,
                                   "recovered-" + id + ".local", root);
    }
    if (!st) {
      log::warn("migrate: failed to synthesize placeholder site", {{"site_id", o.SiteID}, {"error", st.error()}});
      continue;
    }
    log::warn("migrate: synthesized placeholder site for orphan children",
              {{"site_id", o.SiteID},
               {"subscription_id", o.SubscriptionID},
               {"customer_id", o.CustomerID},
               {"domain", domain},
               {"note", "site is inactive — admin should re-provision or remove"}});
    if (o.SubscriptionID != 0)
      (void)db.exec(
          "UPDATE domains SET site_id = $1 WHERE name = $2 AND subscription_id = $3 "
          "AND (site_id IS NULL OR site_id = $1)",
          {o.SiteID, domain, o.SubscriptionID});
  }

  // Sites inserted with their own ids leave the sequence behind. It is only
  // ever moved forward: ids of deleted sites are not handed out again.
  (void)db.exec(
      "SELECT setval(q.seq, GREATEST(m.max_id, COALESCE(pg_sequence_last_value(q.seq), 0))) "
      "FROM (SELECT pg_get_serial_sequence('sites', 'id')::regclass AS seq) q, "
      "(SELECT MAX(id) AS max_id FROM sites) m WHERE m.max_id IS NOT NULL");
  if (!site_key_stands(db, "domains"))
    (void)db.exec(
        "UPDATE domains SET site_id = NULL WHERE site_id IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM sites s WHERE s.id = domains.site_id)");

  healSubsWithoutSite(db);
}

// --- step 9: site foreign keys ---------------------------------------------

constexpr std::string_view kSiteForeignKeyNamesSQL =
    "SELECT DISTINCT tc.constraint_name FROM information_schema.table_constraints tc "
    "JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = tc.constraint_name "
    "AND kcu.constraint_schema = tc.constraint_schema AND kcu.table_name = tc.table_name "
    "WHERE tc.table_schema = current_schema() AND tc.table_name = $1 "
    "AND tc.constraint_type = 'FOREIGN KEY' AND kcu.column_name = 'site_id'";

// A key that already stands as it would be made is left alone: dropping
// and adding it would check every row of the table against the sites
// again.
void enforceSiteFKConstraints(db::Executor& db) {
  for (const auto& fk : kSiteForeignKeys) {
    if (!table_exists(db, fk.table) || site_key_stands(db, fk.table)) continue;
    if (auto names = db.exec(kSiteForeignKeyNamesSQL, {fk.table})) {
      for (int i = 0; i < names->size(); ++i) {
        db::DynamicSql drop("ALTER TABLE ");
        drop.ident(fk.table).add(" DROP CONSTRAINT IF EXISTS ").ident(names->text(i, 0));
        (void)db.exec(drop);
      }
    }
    db::DynamicSql add_fk("ALTER TABLE ");
    add_fk.ident(fk.table).add(" ADD CONSTRAINT ").ident(fk.name);
    add_fk.add(" FOREIGN KEY (site_id) REFERENCES sites(id) ON DELETE ").add(fk.on_delete);
    auto add = db.exec(add_fk);
    if (!add) log::warn("migrate: failed to enforce site FK", {{"table", fk.table}, {"error", add.error()}});
  }
  log::info("migrate: enforced ON DELETE behavior on site-child foreign keys");
}

// --- step 10: certificate names for index lookups ---------------------------

// san_names split the way SANList splits it (white space as TrimSpace
// knows it around each part, empty parts dropped), derived by the database
// on every write, so that "which rows name this host" is a probe of the GIN
// index whoever wrote the row. ADD COLUMN fills the rows already there.
// Escapes for the regular expression, inside E'' strings.
#define ZORVIK_SPACE \
  R"([\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000])"
constexpr AskedStep kCertNameSteps[] = {
    {"SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = "
     "current_schema() AND table_name = 'cert_registry' AND column_name = 'san_list')",
    "ALTER TABLE cert_registry ADD COLUMN IF NOT EXISTS san_list text[] GENERATED ALWAYS AS ("
    "array_remove(regexp_split_to_array(regexp_replace(san_names, E'^" ZORVIK_SPACE "+|" ZORVIK_SPACE
    "+$', '', 'g'), E'" ZORVIK_SPACE "*," ZORVIK_SPACE "*'), '')) STORED"},
    {ZORVIK_HAS_INDEX("idx_cert_registry_san_list"),
     "CREATE INDEX IF NOT EXISTS idx_cert_registry_san_list ON cert_registry USING gin (san_list)"},
    // Every read is by name and finds a few rows, but the overlap's row
    // estimate is blind: at some 100,000 rows the planner started two
    // workers for every list page, which cost more than the probes.
    {"SELECT COALESCE('parallel_workers=0' = ANY (reloptions), false) FROM pg_class "
     "WHERE oid = to_regclass('cert_registry')",
     "ALTER TABLE cert_registry SET (parallel_workers = 0)"},
};
#undef ZORVIK_SPACE

// The domain lists read the column: without it they could not start.
Status indexCertificateNames(db::Executor& db) {
  for (const AskedStep& s : kCertNameSteps)
    if (!already_done(db, s.done))
      if (auto r = db.exec(s.step); !r) return fail(r.error().wrap("certificate name index"));
  return {};
}

// --- step 11: the reseller of each domain and subscription ------------------

// A copy of the customer's reseller on each domain and subscription row,
// kept by the database on every write of either table, so that a
// reseller's lists page and count its own rows through one index instead
// of visiting its customers one by one.
constexpr db::Sql kRowResellerFunctions[] = {
    // The copy follows the row's customer; a write of the copy itself
    // cannot point it elsewhere.
    "CREATE OR REPLACE FUNCTION domain_reseller_of_customer() RETURNS trigger "
    "LANGUAGE plpgsql AS $$ "
    "BEGIN NEW.reseller_id := (SELECT reseller_id FROM customers WHERE id = NEW.customer_id); "
    "RETURN NEW; END $$",
    "CREATE OR REPLACE FUNCTION customer_reseller_to_domains() RETURNS trigger "
    "LANGUAGE plpgsql AS $$ "
    "BEGIN UPDATE domains SET reseller_id = NEW.reseller_id WHERE customer_id = NEW.id; "
    "RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION customer_reseller_to_subscriptions() RETURNS trigger "
    "LANGUAGE plpgsql AS $$ "
    "BEGIN UPDATE subscriptions SET reseller_id = NEW.reseller_id WHERE customer_id = NEW.id; "
    "RETURN NULL; END $$",
};
// One transaction a table: the lock keeps writers out from before the
// triggers exist until every row carries its reseller.
#define ZORVIK_RESELLER_COPY(t, row_trigger, index)                                            \
  "LOCK TABLE customers, " t " IN SHARE ROW EXCLUSIVE MODE; "                                 \
  "ALTER TABLE " t " ADD COLUMN IF NOT EXISTS reseller_id bigint; "                           \
  "CREATE OR REPLACE TRIGGER " row_trigger " BEFORE INSERT OR UPDATE OF customer_id, "         \
  "reseller_id ON " t " FOR EACH ROW EXECUTE FUNCTION domain_reseller_of_customer(); "         \
  "CREATE OR REPLACE TRIGGER customer_reseller_" t " AFTER UPDATE OF reseller_id ON customers " \
  "FOR EACH ROW WHEN (OLD.reseller_id IS DISTINCT FROM NEW.reseller_id) "                      \
  "EXECUTE FUNCTION customer_reseller_to_" t "(); "                                            \
  "UPDATE " t " x SET reseller_id = c.reseller_id FROM customers c "                           \
  "WHERE c.id = x.customer_id AND c.reseller_id IS NOT NULL; "                                 \
  "CREATE INDEX IF NOT EXISTS idx_" t "_reseller ON " t " " index " WHERE reseller_id IS NOT NULL; "
struct RowResellerCopy {
  std::string_view table;
  std::string_view trigger;
  db::Sql install;
};
constexpr RowResellerCopy kRowResellerCopies[] = {
    {"domains", "domain_reseller",
     ZORVIK_RESELLER_COPY("domains", "domain_reseller", "(reseller_id, is_alias, created_at)")},
    {"subscriptions", "subscription_reseller",
     ZORVIK_RESELLER_COPY("subscriptions", "subscription_reseller", "(reseller_id, id)")},
};
#undef ZORVIK_RESELLER_COPY

// The reseller's domain and subscription lists read the column: without it
// they could not answer.
Status copyRowResellers(db::Executor& db) {
  for (db::Sql step : kRowResellerFunctions)
    if (auto r = db.exec(step); !r) return fail(r.error().wrap("row reseller functions"));
  for (const auto& copy : kRowResellerCopies) {
    auto present = db.exec(
        "SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = $1 AND tgrelid = $2::regclass)",
        {std::string(copy.trigger), std::string(copy.table)});
    if (!present) return fail(present.error().wrap("row reseller trigger"));
    if (present->get<bool>(0, 0)) continue;
    if (auto st = db.exec_script(copy.install); !st)
      return fail(st.error().wrap(std::string(copy.table) + " reseller column"));
    log::info("migrate: copied customers' resellers to their rows", {{"table", copy.table}});
  }
  return {};
}

// --- step 12: row counts of the administrator's lists ----------------------

// The unfiltered totals of the large lists, kept by the database itself so
// that a page does not count the whole table. A counter is 16 rows
// (slots) whose sum is the count: a writer adds its rows' difference to
// the first slot no other transaction holds, its own backend's slot first,
// so concurrent writers do not queue behind one row lock; only when all 16
// are held does it wait for its own. Statement triggers see a bulk insert
// or a cascaded delete as one change; TRUNCATE (also through CASCADE)
// empties the counters.
constexpr AskedStep kListCountTable = {
    "SELECT to_regclass('list_counts') IS NOT NULL",
    "CREATE TABLE IF NOT EXISTS list_counts (counter text NOT NULL, slot smallint NOT NULL, "
    "n bigint NOT NULL, PRIMARY KEY (counter, slot))"};
constexpr db::Sql kListCountFunctions[] = {
    "CREATE OR REPLACE FUNCTION list_count_add(c text, d bigint) RETURNS void "
    "LANGUAGE plpgsql AS $$ "
    "DECLARE own smallint := pg_backend_pid() % 16; s smallint; "
    "BEGIN "
    "IF d = 0 THEN RETURN; END IF; "
    "SELECT slot INTO s FROM list_counts WHERE counter = c ORDER BY slot <> own, slot "
    "LIMIT 1 FOR UPDATE SKIP LOCKED; "
    "UPDATE list_counts SET n = n + d WHERE counter = c AND slot = coalesce(s, own); "
    "END $$",
    // TG_ARGV[0]: the counter of every row of the table.
    "CREATE OR REPLACE FUNCTION list_count_rows() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN "
    "IF TG_OP = 'INSERT' THEN PERFORM list_count_add(TG_ARGV[0], (SELECT count(*) FROM new_rows)); "
    "ELSIF TG_OP = 'DELETE' THEN "
    "PERFORM list_count_add(TG_ARGV[0], -(SELECT count(*) FROM old_rows)); "
    "ELSE UPDATE list_counts SET n = 0 WHERE counter = TG_ARGV[0]; "
    "END IF; "
    "RETURN NULL; "
    "END $$",
    // Every domain row, and those that are no alias (the lists' default).
    "CREATE OR REPLACE FUNCTION list_count_domains() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "DECLARE a bigint; b bigint; "
    "BEGIN "
    "IF TG_OP = 'UPDATE' THEN "
    "PERFORM list_count_add('domains.not_alias', CASE WHEN NEW.is_alias THEN -1 ELSE 1 END); "
    "RETURN NULL; "
    "ELSIF TG_OP = 'INSERT' THEN "
    "SELECT count(*), count(*) FILTER (WHERE NOT is_alias) INTO a, b FROM new_rows; "
    "ELSIF TG_OP = 'DELETE' THEN "
    "SELECT -count(*), -count(*) FILTER (WHERE NOT is_alias) INTO a, b FROM old_rows; "
    "ELSE UPDATE list_counts SET n = 0 WHERE counter IN ('domains', 'domains.not_alias'); "
    "RETURN NULL; "
    "END IF; "
    "PERFORM list_count_add('domains', a); "
    "PERFORM list_count_add('domains.not_alias', b); "
    "RETURN NULL; "
    "END $$",
};

// One script, one transaction: the lock keeps writers out from before the
// triggers exist until the counts they start from are in.
#define ZORVIK_COUNT_TRIGGERS(t, fn)                                                          \
  "LOCK TABLE " t " IN SHARE ROW EXCLUSIVE MODE; "                                            \
  "CREATE OR REPLACE TRIGGER list_count_insert AFTER INSERT ON " t                            \
  " REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION " fn "; "           \
  "CREATE OR REPLACE TRIGGER list_count_delete AFTER DELETE ON " t                            \
  " REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION " fn "; "           \
  "CREATE OR REPLACE TRIGGER list_count_truncate AFTER TRUNCATE ON " t                        \
  " FOR EACH STATEMENT EXECUTE FUNCTION " fn "; "
#define ZORVIK_COUNT_FILL(counter, count)                                                      \
  "DELETE FROM list_counts WHERE counter = '" counter "'; "                                   \
  "INSERT INTO list_counts (counter, slot, n) SELECT '" counter "', g, "                      \
  "CASE WHEN g = 0 THEN (" count ") ELSE 0 END FROM generate_series(0, 15) g; "
#define ZORVIK_COUNT_TABLE(t)                                                                  \
  {t, ZORVIK_COUNT_TRIGGERS(t, "list_count_rows('" t "')")                                    \
          ZORVIK_COUNT_FILL(t, "SELECT count(*) FROM " t)}

struct CountedTable {
  std::string_view counter;  // present once the table is counted
  db::Sql install;
};
constexpr CountedTable kCountedTables[] = {
    ZORVIK_COUNT_TABLE("customers"),
    ZORVIK_COUNT_TABLE("resellers"),
    ZORVIK_COUNT_TABLE("subscriptions"),
    ZORVIK_COUNT_TABLE("sites"),
    ZORVIK_COUNT_TABLE("mailboxes"),
    ZORVIK_COUNT_TABLE("databases"),
    ZORVIK_COUNT_TABLE("wordpress_installations"),
    ZORVIK_COUNT_TABLE("joomla_installations"),
    ZORVIK_COUNT_TABLE("ftp_accounts"),
    ZORVIK_COUNT_TABLE("cron_jobs"),
    ZORVIK_COUNT_TABLE("subdomains"),
    ZORVIK_COUNT_TABLE("domain_aliases"),
    ZORVIK_COUNT_TABLE("protected_dirs"),
    ZORVIK_COUNT_TABLE("error_documents"),
    ZORVIK_COUNT_TABLE("audit_logs"),
    ZORVIK_COUNT_TABLE("notification_logs"),
    ZORVIK_COUNT_TABLE("forwarders"),
    {"domains",
     ZORVIK_COUNT_TRIGGERS("domains", "list_count_domains()")  //
     "CREATE OR REPLACE TRIGGER list_count_alias AFTER UPDATE ON domains FOR EACH ROW "
     "WHEN (OLD.is_alias IS DISTINCT FROM NEW.is_alias) EXECUTE FUNCTION list_count_domains(); "
     ZORVIK_COUNT_FILL("domains", "SELECT count(*) FROM domains")
     ZORVIK_COUNT_FILL("domains.not_alias", "SELECT count(*) FROM domains WHERE NOT is_alias")},
};
#undef ZORVIK_COUNT_TABLE
#undef ZORVIK_COUNT_FILL
#undef ZORVIK_COUNT_TRIGGERS

// A table whose counter is missing is counted from then on; its lists
// count the table until then. Each table in a transaction of its own, so
// that the start holds one table's lock at a time.
void countListRows(db::Executor& db) {
  if (!already_done(db, kListCountTable.done))
    if (auto r = db.exec(kListCountTable.step); !r) {
      log::warn("migrate: list counters unavailable", {{"error", r.error()}});
      return;
    }
  for (db::Sql step : kListCountFunctions)
    if (auto r = db.exec(step); !r) {
      log::warn("migrate: list counters unavailable", {{"error", r.error()}});
      return;
    }
  for (const auto& t : kCountedTables) {
    auto present = db.exec("SELECT EXISTS (SELECT 1 FROM list_counts WHERE counter = $1)", {t.counter});
    if (!present || present->get<bool>(0, 0)) continue;
    if (auto st = db.exec_script(t.install); !st) {
      log::warn("migrate: failed to fill list counter", {{"table", t.counter}, {"error", st.error()}});
      continue;
    }
    log::info("migrate: filled list counter", {{"table", t.counter}});
  }
}

// --- step 13: usage of each reseller -----------------------------------------

// The customers of each reseller and their sites, domains (aliases
// included), databases and mailboxes, kept by the database in the
// transactions that change them, so that a page of resellers reads a few
// counter rows instead of counting every customer's rows. A child row
// counts for the reseller its customer names now: a write of a child
// takes its customer's row FOR SHARE, so that a move of the customer to
// another reseller (which counts the customer's rows under its row lock)
// cannot pass a child written beside it uncounted. A customer's rows leave
// with it before its delete cascades to them (a BEFORE trigger), so the
// cascaded child deletes find no customer and change nothing.
//
// Every site of a reseller's customers changes the reseller's counter, so
// a reseller is spread over up to 16 rows (slots) as list_counts is; the
// usage is their sum. A writer claims the first slot no other transaction
// holds, its backend's own first, by an advisory lock rather than the row:
// a slot's row may not exist yet, and a second writer inserting it would
// wait for the first one's uncommitted insert. Only when all 16 are held
// does it wait, for its own.
constexpr AskedStep kResellerUsageFunctions[] = {
    {"SELECT to_regclass('reseller_usage') IS NOT NULL",
    "CREATE TABLE IF NOT EXISTS reseller_usage (reseller_id bigint NOT NULL, slot smallint NOT NULL, "
    "customers bigint NOT NULL DEFAULT 0, sites bigint NOT NULL DEFAULT 0, "
    "domains bigint NOT NULL DEFAULT 0, databases bigint NOT NULL DEFAULT 0, "
    "mailboxes bigint NOT NULL DEFAULT 0, PRIMARY KEY (reseller_id, slot))"},
    // Counted since the reseller's subscription list reads it; the install
    // fills it.
    {"SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = "
     "current_schema() AND table_name = 'reseller_usage' AND column_name = 'subscriptions')",
     "ALTER TABLE reseller_usage ADD COLUMN IF NOT EXISTS subscriptions bigint NOT NULL DEFAULT 0"},
    // d: the changes of customers, sites, domains, databases, mailboxes and
    // subscriptions, in that order.
    {"", "CREATE OR REPLACE FUNCTION reseller_usage_add(r bigint, d bigint[]) RETURNS void "
    "LANGUAGE plpgsql AS $$ "
    "DECLARE own smallint := pg_backend_pid() % 16; s smallint := own; i int; "
    "BEGIN "
    "IF r IS NULL OR d = '{0,0,0,0,0,0}' THEN RETURN; END IF; "
    "FOR i IN 0..15 LOOP "
    "IF pg_try_advisory_xact_lock(1280262988, ((r % 134217728) * 16 + (own + i) % 16)::int) THEN "
    "s := (own + i) % 16; EXIT; END IF; "
    "END LOOP; "
    "INSERT INTO reseller_usage AS u (reseller_id, slot, customers, sites, domains, databases, "
    "mailboxes, subscriptions) VALUES (r, s, d[1], d[2], d[3], d[4], d[5], d[6]) "
    "ON CONFLICT (reseller_id, slot) DO UPDATE "
    "SET customers = u.customers + d[1], sites = u.sites + d[2], domains = u.domains + d[3], "
    "databases = u.databases + d[4], mailboxes = u.mailboxes + d[5], "
    "subscriptions = u.subscriptions + d[6]; "
    "END $$"},
    // n rows of the kind k, a column of reseller_usage.
    {"", "CREATE OR REPLACE FUNCTION reseller_usage_add_rows(r bigint, k text, n bigint) RETURNS void "
    "LANGUAGE sql AS $$ "
    "SELECT reseller_usage_add(r, ARRAY[0, CASE WHEN k = 'sites' THEN n ELSE 0 END, "
    "CASE WHEN k = 'domains' THEN n ELSE 0 END, CASE WHEN k = 'databases' THEN n ELSE 0 END, "
    "CASE WHEN k = 'mailboxes' THEN n ELSE 0 END, CASE WHEN k = 'subscriptions' THEN n ELSE 0 END]) $$"},
    // TG_ARGV[0]: the kind of the table's rows. Resellers in id order, so
    // that two writers take their counter rows in the same order.
    {"", "CREATE OR REPLACE FUNCTION reseller_usage_rows() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "DECLARE x record; "
    "BEGIN "
    "IF TG_OP = 'INSERT' THEN "
    "FOR x IN SELECT q.reseller_id, count(*) AS n FROM (SELECT c.reseller_id FROM new_rows w "
    "JOIN customers c ON c.id = w.customer_id WHERE c.reseller_id IS NOT NULL FOR SHARE OF c) q "
    "GROUP BY 1 ORDER BY 1 LOOP PERFORM reseller_usage_add_rows(x.reseller_id, TG_ARGV[0], x.n); "
    "END LOOP; "
    "ELSIF TG_OP = 'DELETE' THEN "
    "FOR x IN SELECT q.reseller_id, count(*) AS n FROM (SELECT c.reseller_id FROM old_rows w "
    "JOIN customers c ON c.id = w.customer_id WHERE c.reseller_id IS NOT NULL FOR SHARE OF c) q "
    "GROUP BY 1 ORDER BY 1 LOOP PERFORM reseller_usage_add_rows(x.reseller_id, TG_ARGV[0], -x.n); "
    "END LOOP; "
    "ELSE EXECUTE format('UPDATE reseller_usage SET %I = 0 WHERE %I <> 0', TG_ARGV[0], TG_ARGV[0]); "
    "END IF; "
    "RETURN NULL; "
    "END $$"},
    // A child row given to another customer.
    {"", "CREATE OR REPLACE FUNCTION reseller_usage_row_moved() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "DECLARE a bigint; b bigint; "
    "BEGIN "
    "SELECT reseller_id INTO a FROM customers WHERE id = OLD.customer_id FOR SHARE; "
    "SELECT reseller_id INTO b FROM customers WHERE id = NEW.customer_id FOR SHARE; "
    "IF a IS DISTINCT FROM b THEN "
    "PERFORM reseller_usage_add_rows(a, TG_ARGV[0], -1); "
    "PERFORM reseller_usage_add_rows(b, TG_ARGV[0], 1); "
    "END IF; "
    "RETURN NULL; "
    "END $$"},
    // The rows of customer id, as a reseller's usage counts them: 1 and
    // the customer's sites, domains, databases, mailboxes and
    // subscriptions.
    {"", "CREATE OR REPLACE FUNCTION reseller_usage_customer_rows(cust bigint) RETURNS bigint[] "
    "LANGUAGE sql STABLE AS $$ "
    "SELECT ARRAY[1, (SELECT count(*) FROM sites WHERE customer_id = cust), "
    "(SELECT count(*) FROM domains WHERE customer_id = cust), "
    "(SELECT count(*) FROM databases WHERE customer_id = cust), "
    "(SELECT count(*) FROM mailboxes WHERE customer_id = cust), "
    "(SELECT count(*) FROM subscriptions WHERE customer_id = cust)] $$"},
    {"", "CREATE OR REPLACE FUNCTION reseller_usage_customers() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "DECLARE x record; "
    "BEGIN "
    "IF TG_OP = 'INSERT' THEN "
    // Rows named a customer id before it existed count from now on.
    "FOR x IN SELECT w.reseller_id, ARRAY[count(*), sum(u[2]), sum(u[3]), sum(u[4]), sum(u[5]), "
    "sum(u[6])]::bigint[] AS d FROM new_rows w, LATERAL reseller_usage_customer_rows(w.id) u "
    "WHERE w.reseller_id IS NOT NULL GROUP BY 1 ORDER BY 1 LOOP "
    "PERFORM reseller_usage_add(x.reseller_id, x.d); END LOOP; "
    "RETURN NULL; "
    "ELSIF TG_OP = 'DELETE' THEN "
    "IF OLD.reseller_id IS NOT NULL THEN "
    "PERFORM reseller_usage_add(OLD.reseller_id, array(SELECT -v FROM "
    "unnest(reseller_usage_customer_rows(OLD.id)) v)); "
    "END IF; "
    "RETURN OLD; "
    "ELSIF TG_OP = 'UPDATE' THEN "
    "SELECT reseller_usage_customer_rows(NEW.id) AS d INTO x; "
    "PERFORM reseller_usage_add(OLD.reseller_id, array(SELECT -v FROM unnest(x.d) v)); "
    "PERFORM reseller_usage_add(NEW.reseller_id, x.d); "
    "RETURN NULL; "
    "END IF; "
    "DELETE FROM reseller_usage; "
    "RETURN NULL; "
    "END $$"},
    // A reseller's slots go with it once no customer names it.
    {"", "CREATE OR REPLACE FUNCTION reseller_usage_gone() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM customers WHERE reseller_id = OLD.id) THEN "
    "DELETE FROM reseller_usage WHERE reseller_id = OLD.id; "
    "END IF; "
    "RETURN NULL; "
    "END $$"},
    // Those of before the subscriptions were counted, called by no trigger
    // any longer.
    {"SELECT to_regprocedure('reseller_usage_add(bigint, bigint, bigint, bigint, bigint, bigint)') "
     "IS NULL",
     "DROP FUNCTION IF EXISTS reseller_usage_add(bigint, bigint, bigint, bigint, bigint, bigint)"},
    {"SELECT to_regprocedure('reseller_usage_of_customer(bigint)') IS NULL",
     "DROP FUNCTION IF EXISTS reseller_usage_of_customer(bigint)"},
};

#define ZORVIK_USAGE_TRIGGERS(t)                                                               \
  "CREATE OR REPLACE TRIGGER reseller_usage_insert AFTER INSERT ON " t                        \
  " REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "                   \
  "reseller_usage_rows('" t "'); "                                                            \
  "CREATE OR REPLACE TRIGGER reseller_usage_delete AFTER DELETE ON " t                        \
  " REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION "                   \
  "reseller_usage_rows('" t "'); "                                                            \
  "CREATE OR REPLACE TRIGGER reseller_usage_truncate AFTER TRUNCATE ON " t                    \
  " FOR EACH STATEMENT EXECUTE FUNCTION reseller_usage_rows('" t "'); "                       \
  "CREATE OR REPLACE TRIGGER reseller_usage_moved AFTER UPDATE OF customer_id ON " t          \
  " FOR EACH ROW WHEN (OLD.customer_id IS DISTINCT FROM NEW.customer_id) "                    \
  "EXECUTE FUNCTION reseller_usage_row_moved('" t "'); "
// One transaction: the lock keeps writers out from before the triggers
// exist until the counts they start from are in. The trigger on resellers
// comes last: the usage statement reads it as "counted".
constexpr db::Sql kResellerUsageInstall =
    "LOCK TABLE customers, sites, domains, databases, mailboxes, subscriptions, resellers "
    "IN SHARE ROW EXCLUSIVE MODE; "
    ZORVIK_USAGE_TRIGGERS("sites") ZORVIK_USAGE_TRIGGERS("domains")
    ZORVIK_USAGE_TRIGGERS("databases") ZORVIK_USAGE_TRIGGERS("mailboxes")
    ZORVIK_USAGE_TRIGGERS("subscriptions")
    "CREATE OR REPLACE TRIGGER reseller_usage_insert AFTER INSERT ON customers "
    "REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION reseller_usage_customers(); "
    "CREATE OR REPLACE TRIGGER reseller_usage_delete BEFORE DELETE ON customers "
    "FOR EACH ROW EXECUTE FUNCTION reseller_usage_customers(); "
    "CREATE OR REPLACE TRIGGER reseller_usage_moved AFTER UPDATE OF reseller_id ON customers "
    "FOR EACH ROW WHEN (OLD.reseller_id IS DISTINCT FROM NEW.reseller_id) "
    "EXECUTE FUNCTION reseller_usage_customers(); "
    "CREATE OR REPLACE TRIGGER reseller_usage_truncate AFTER TRUNCATE ON customers "
    "FOR EACH STATEMENT EXECUTE FUNCTION reseller_usage_customers(); "
    "DELETE FROM reseller_usage; "
    "INSERT INTO reseller_usage (reseller_id, slot, customers, sites, domains, databases, mailboxes, "
    "subscriptions) SELECT c.reseller_id, 0, count(*), coalesce(sum(s.n), 0), coalesce(sum(d.n), 0), "
    "coalesce(sum(b.n), 0), coalesce(sum(m.n), 0), coalesce(sum(u.n), 0) FROM customers c "
    "LEFT JOIN (SELECT customer_id, count(*) n FROM sites GROUP BY 1) s ON s.customer_id = c.id "
    "LEFT JOIN (SELECT customer_id, count(*) n FROM domains GROUP BY 1) d ON d.customer_id = c.id "
    "LEFT JOIN (SELECT customer_id, count(*) n FROM databases GROUP BY 1) b ON b.customer_id = c.id "
    "LEFT JOIN (SELECT customer_id, count(*) n FROM mailboxes GROUP BY 1) m ON m.customer_id = c.id "
    "LEFT JOIN (SELECT customer_id, count(*) n FROM subscriptions GROUP BY 1) u ON u.customer_id = c.id "
    "WHERE c.reseller_id IS NOT NULL GROUP BY c.reseller_id; "
    "CREATE OR REPLACE TRIGGER reseller_usage_gone AFTER DELETE ON resellers "
    "FOR EACH ROW EXECUTE FUNCTION reseller_usage_gone(); ";
#undef ZORVIK_USAGE_TRIGGERS

// Until the counters are in, the usage statement counts the customers'
// rows (handlers/common/reseller_usage.h); a failed install is tried again
// at the next start.
void countResellerUsage(db::Executor& db) {
  for (const AskedStep& step : kResellerUsageFunctions) {
    if (already_done(db, step.done)) continue;
    if (auto r = db.exec(step.step); !r) {
      log::warn("migrate: reseller usage counters unavailable", {{"error", r.error()}});
      return;
    }
  }
  // Counters of before the subscriptions were counted are filled again.
  auto present = db.exec(
      "SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'reseller_usage_gone' "
      "AND tgrelid = 'resellers'::regclass) AND EXISTS (SELECT 1 FROM pg_trigger "
      "WHERE tgname = 'reseller_usage_insert' AND tgrelid = 'subscriptions'::regclass)");
  if (!present) {
    log::warn("migrate: reseller usage counters unavailable", {{"error", present.error()}});
    return;
  }
  if (present->get<bool>(0, 0)) return;
  if (auto st = db.exec_script(kResellerUsageInstall); !st) {
    log::warn("migrate: failed to fill reseller usage counters", {{"error", st.error()}});
    return;
  }
  log::info("migrate: filled reseller usage counters");
}

// --- step 14: the ids of a deep page -----------------------------------------

// A page past the first takes its ids from the list's order alone (db::list
// of a page with an offset): an index of (default sort key, id) gives them
// without the rows, most of them without the table where the visibility map
// allows; the tables' own declare theirs. The administrator's domain list
// hides the aliases, hence their flag first. The import log is read by
// session in id order, every backup schedule by customer and name: whole
// lists, written as read.
constexpr AskedStep kPageIdIndexes[] = {
    {ZORVIK_HAS_INDEX("idx_domains_alias_created_id"),
     "CREATE INDEX IF NOT EXISTS idx_domains_alias_created_id ON domains (is_alias, created_at, id)"},
    {ZORVIK_HAS_INDEX("idx_import_logs_session_id_id"),
     "CREATE INDEX IF NOT EXISTS idx_import_logs_session_id_id ON import_logs (session_id, id)"},
    {ZORVIK_HAS_INDEX("idx_backup_schedules_customer_name"),
     "CREATE INDEX IF NOT EXISTS idx_backup_schedules_customer_name "
     "ON backup_schedules (customer_id, name)"},
};

// A missing index costs speed, not answers: the start goes on without it.
#undef ZORVIK_HAS_INDEX

void indexPageIds(db::Executor& db) {
  for (const AskedStep& step : kPageIdIndexes) {
    if (already_done(db, step.done)) continue;
    if (auto r = db.exec(step.step); !r) log::warn("migrate: page index unavailable", {{"error", r.error()}});
  }
}

}  // namespace

Status Migrate(db::Executor& db) {
  renameLegacyColumns(db);
  if (auto st = db::sync_schema(db, AllModels()); !st) return st;
  fixLegacyPackagePermissions(db);
  moveLegacyExtensionPermissions(db);
  runFixedStatements(db);
  backfillPostgresPermission(db);
  // Before the site foreign keys: a child row naming a missing site would
  // make them fail.
  healSiteOrphans(db);
  enforceSiteFKConstraints(db);
  EnforceIntegrityConstraints(db);
  if (auto st = indexCertificateNames(db); !st) return st;
  if (auto st = copyRowResellers(db); !st) return st;
  countListRows(db);
  countResellerUsage(db);
  indexPageIds(db);
  return {};
}

// --- default DNS template ----------------------------------------------------

namespace {

struct TemplateRecord {
  std::string_view name;
  std::string_view type;
  int64_t priority;
  std::string_view content;
};

constexpr std::string_view kDefaultTemplateName = "Standard";
constexpr std::string_view kDefaultTemplateDescription =
    "Standard-Records für neue Domains (A, MX, SPF, DMARC, Webmail, FTP)";
constexpr int64_t kDefaultTemplateTTL = 3600;

constexpr TemplateRecord kDefaultTemplateRecords[] = {
    {"@", "A", 0, "{ip}"},
    {"www", "A", 0, "{ip}"},
    {"mail", "A", 0, "{ip}"},
    {"webmail", "A", 0, "{ip}"},
    {"ftp", "A", 0, "{ip}"},
    {"@", "MX", 10, "mail.{domain}."},
    {"@", "TXT", 0, "v=spf1 a mx ~all"},
    {"_dmarc", "TXT", 0, "v=DMARC1; p=none; rua=mailto:postmaster@{domain}"},
    {"autoconfig", "CNAME", 0, "mail.{domain}."},
    {"autodiscover", "CNAME", 0, "mail.{domain}."},
    {"@", "CAA", 0, "0 issue \"letsencrypt.org\""},
};

// The template and its records in one statement, so that a failure leaves
// neither behind.
constexpr std::string_view kSeedTemplateSQL =
    "WITH t AS (INSERT INTO dns_templates (name, description, is_default, created_at, updated_at) "
    "VALUES ($1, $2, true, now(), now()) RETURNING id, name), "
    "r AS (INSERT INTO dns_template_records (template_id, name, type, ttl, priority, content) "
    "SELECT t.id, x.name, x.type, x.ttl, x.priority, x.content FROM t, "
    "unnest($3::text[], $4::text[], $5::bigint[], $6::bigint[], $7::text[]) "
    "WITH ORDINALITY AS x(name, type, ttl, priority, content, ord) ORDER BY x.ord) "
    "SELECT id, name FROM t";

}  // namespace

void SeedDefaultDNSTemplate(db::Executor& db) {
  if (auto n = db.exec("SELECT COUNT(*) FROM dns_templates WHERE is_default = true"); n && n->get<int64_t>(0, 0) > 0)
    return;
  std::vector<std::string> names, types, contents;
  std::vector<int64_t> ttls, priorities;
  for (const auto& r : kDefaultTemplateRecords) {
    names.emplace_back(r.name);
    types.emplace_back(r.type);
    ttls.push_back(kDefaultTemplateTTL);
    priorities.push_back(r.priority);
    contents.emplace_back(r.content);
  }
  auto r = db.exec(kSeedTemplateSQL,
                   {kDefaultTemplateName, kDefaultTemplateDescription, names, types, ttls, priorities, contents});
  if (!r) {
    log::error("failed to seed default DNS template", {{"error", r.error()}});
    return;
  }
  log::info("default DNS template seeded", {{"id", r->get<uint64_t>(0, 0)}, {"name", r->get<std::string>(0, 1)}});
}

// --- PHP workers ---------------------------------------------------------------

std::vector<PHPWorkersDrift> HealPHPWorkersDrift(db::Executor& db) {
  // A batch of sites above their package's count after an id, and one
  // statement that lowers them.
  constexpr db::Sql kAbove{
      "SELECT s.id, s.linux_username, s.php_workers, p.php_workers FROM sites s "
      "JOIN subscriptions sub ON sub.id = s.subscription_id "
      "JOIN packages p ON p.id = sub.package_id "
      "WHERE p.php_workers > 0 AND s.php_workers > p.php_workers AND s.id > $1 "
      "ORDER BY s.id LIMIT $2"};
  constexpr db::Sql kClamp{
      "UPDATE sites SET php_workers = d.new_value, updated_at = now() "
      "FROM unnest($1::bigint[], $2::bigint[]) AS d(id, new_value) WHERE sites.id = d.id "
      "RETURNING sites.id"};
  constexpr int64_t kBatch = 500;
  std::vector<PHPWorkersDrift> found;
  for (uint64_t after = 0;;) {
    auto rows = db.exec(kAbove, {int64_t(after), kBatch});
    if (!rows) {
      log::warn("heal: scan php_workers drift failed", {{"error", rows.error()}});
      return found;
    }
    if (rows->empty()) break;
    const size_t first = found.size();
    std::vector<int64_t> ids, values;
    for (int i = 0; i < rows->size(); ++i) {
      found.push_back({rows->get<uint64_t>(i, 0), rows->get<std::string>(i, 1),
                       rows->get<int64_t>(i, 2), rows->get<int64_t>(i, 3)});
      ids.push_back(int64_t(found.back().site_id));
      values.push_back(found.back().new_value);
    }
    after = found.back().site_id;
    // The sites it returns were clamped.
    auto up = db.exec(kClamp, {ids, values});
    std::set<uint64_t> clamped;
    if (up)
      for (int i = 0; i < up->size(); ++i) clamped.insert(up->get<uint64_t>(i, 0));
    for (size_t k = first; k < found.size(); ++k) {
      const auto& d = found[k];
      if (!up) {
        log::warn("heal: clamp php_workers failed", {{"site_id", d.site_id}, {"error", up.error()}});
      } else if (clamped.contains(d.site_id)) {
        log::info("heal: clamped site.php_workers to package limit", {{"site_id", d.site_id},
                                                                      {"linux_username", d.linux_username},
                                                                      {"old", d.old_value},
                                                                      {"new", d.new_value}});
      }
    }
    if (rows->size() < kBatch) break;
  }
  return found;
}

}  // namespace zorvik::models
