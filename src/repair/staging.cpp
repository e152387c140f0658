/*
 * Renders the vhosts of staging copies again through the agents, from their installation rows. The
 * rows of both toolkits are collected into one list, and Run takes each row through its checks
 * until it ends as one error, one diff or one written vhost. A row that fails does not stop those
 * after it. A dry run ends before an agent is resolved.
 */
#include "repair/staging.h"

#include <vector>

#include "agent/site_endpoints.h"
#include "base/site_user.h"
#include "log/log.h"
#include "repair/checks.h"

namespace zorvik::repair {

namespace {

const std::string kName = "RepairNginxStaging";

// The same columns of either toolkit's installations.
#define ZORVIK_STAGING_ROWS(table)                                                             \
  "SELECT i.id, COALESCE(i.staging_path, ''), COALESCE(i.staging_domain, ''), "                \
  "COALESCE(s.linux_username, ''), COALESCE(s.php_version, ''), COALESCE(s.server_id, 0) "     \
  "FROM " table " i LEFT JOIN sites s ON s.id = i.site_id "                                    \
  "WHERE i.staging_of_id IS NOT NULL AND s.active = true ORDER BY i.id"
// The table name is joined in as a string literal when compiling, so it cannot be a variable. The
// six columns are read by position in appendRows, so both places must change together. COALESCE
// replaces NULL with an empty text or 0, and the test on s.active also drops installations without
// a site.
constexpr db::Sql kWordPressRows = ZORVIK_STAGING_ROWS("wordpress_installations");
constexpr db::Sql kJoomlaRows = ZORVIK_STAGING_ROWS("joomla_installations");
#undef ZORVIK_STAGING_ROWS

struct StagingRow {
  std::string toolkit;
  uint64_t install_id = 0;
  std::string staging_path;
  std::string staging_domain;
  std::string linux_username;
  std::string php_version;
  uint64_t server_id = 0;
};

// Appends and does not clear, so a second call adds its rows behind those of the first.
void appendRows(const db::Rows& rows, std::string_view toolkit, std::vector<StagingRow>& out) {
  for (int i = 0; i < rows.size(); ++i)
    out.push_back({.toolkit = std::string(toolkit),
                   .install_id = rows.get<uint64_t>(i, 0),
                   .staging_path = rows.get<std::string>(i, 1),
                   .staging_domain = rows.get<std::string>(i, 2),
                   .linux_username = rows.get<std::string>(i, 3),
                   .php_version = rows.get<std::string>(i, 4),
                   .server_id = rows.get<uint64_t>(i, 5)});
}

// The two queries are weighed differently: without the WordPress rows the collection fails, while
// a failed Joomla query leaves a log line and the rows gathered so far.
Result<std::vector<StagingRow>> collectStagingRows(db::Executor& db) {
  std::vector<StagingRow> out;
  auto wp = db.exec(kWordPressRows);
  if (!wp) return fail(wp.error().wrap("query wordpress staging"));
  appendRows(*wp, "wordpress", out);
  if (auto joomla = db.exec(kJoomlaRows))
    appendRows(*joomla, "joomla", out);
  else
    log::debug("joomla staging query failed (table may be absent)", {{"error", joomla.error()}});
  return out;
}

// Accepts 1 to 16 characters, digits and dots only: "8.3" passes, "8.3-fpm" and an empty version
// do not. It checks the characters, not whether such a version exists.
bool phpVersionToken(std::string_view v) {
  if (v.empty() || v.size() > 16) return false;
  for (char ch : v)
    if (!((ch >= '0' && ch <= '9') || ch == '.')) return false;
  return true;
}

}  // namespace

RepairNginxStaging::RepairNginxStaging(std::shared_ptr<db::Pool> db,
                                       std::shared_ptr<agent::Resolver> resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)) {}

const std::string& RepairNginxStaging::Name() const { return kName; }

Result<Report> RepairNginxStaging::Run(const CallContext& ctx, bool dry_run) const {
  // Collected before the Pass is made, so a failed read returns without having opened one.
  auto rows = collectStagingRows(*db_);
  if (!rows) return fail(rows.error().wrap("collect staging rows"));
  Pass pass(kName, dry_run);
  Report& report = pass.report();
  report.planned = static_cast<int64_t>(rows->size());
  for (const StagingRow& r : *rows) {
    const std::string label = r.toolkit + "/" + r.staging_domain +
                              " (install_id=" + std::to_string(r.install_id) + ")";
    if (r.staging_path.empty() || r.staging_domain.empty()) {
      report.add_error(label, "row missing staging_path or staging_domain — fix in DB");
      continue;
    }
    // Placed after the check for missing fields, so those errors show in both modes, and before
    // the resolver, so a dry run needs no reachable agent.
    if (dry_run) {
      report.add_diff(label, "staging vhost would be re-rendered from DB");
      continue;
    }
    auto client = resolver_->ForServer(r.server_id);
    if (!client || !*client) {
      report.add_error(label, "no agent for server " + std::to_string(r.server_id));
      continue;
    }
    // These values come from the database and go into a server's configuration, so each must have
    // its strict form before the request is built.
    if (!text::IsSiteUser(r.linux_username) || !phpVersionToken(r.php_version) ||
        !IsConfigPath(r.staging_path) || !IsConfigHostName(r.staging_domain)) {
      report.add_error(label, "refused staging vhost: not a safe value");
      continue;
    }
    const agent::RenderStagingVhostRequest req{.php_version = r.php_version,
                                               .staging_path = r.staging_path,
                                               .staging_domain = r.staging_domain};
    if (auto st = agent::RenderStagingVhost(**client, ctx, r.linux_username, req); !st) {
      report.add_error(label, st.error().message());
      continue;
    }
    // Reached only after the agent reported success, as the failure branch above continues with
    // the next row.
    ++report.written;
  }
  return pass.Finish();
}

}  // namespace zorvik::repair
