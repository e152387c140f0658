/*
 * Rebuilds the nginx includes from the database in three steps that fill one shared report. Two
 * steps push data to the agent of the row's server; the third only adds diffs that point to an
 * admin page. In a pushing step a row passes the client lookup, the value checks and the agent
 * call in that order, and a failure at one of them becomes an error entry before the loop goes on.
 * A dry run leaves before the lookup, so it does not show which values apply mode would refuse.
 */
#include "repair/includes.h"

#include "agent/site_endpoints.h"
#include "agent/tool_endpoints.h"
#include "base/site_user.h"
#include "db/record.h"
#include "models/sites.h"
#include "repair/checks.h"

namespace zorvik::repair {

namespace {

const std::string kName = "RepairNginxIncludes";

// The left join keeps an error document whose site row is gone, with an empty user name and server
// 0 in place of nulls. The loop reads the columns by position, so their order must match the
// indexes 0 to 3 there.
constexpr db::Sql kErrorDocs =
    "SELECT d.status_code, d.document_path, COALESCE(s.linux_username, ''), "
    "COALESCE(s.server_id, 0) FROM error_documents d LEFT JOIN sites s ON s.id = d.site_id "
    "WHERE d.active = true";

}  // namespace

RepairNginxIncludes::RepairNginxIncludes(std::shared_ptr<db::Pool> db,
                                         std::shared_ptr<agent::Resolver> resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)) {}

const std::string& RepairNginxIncludes::Name() const { return kName; }

Result<Report> RepairNginxIncludes::Run(const CallContext& ctx, bool dry_run) const {
  Pass pass(kName, dry_run);
  repairErrorDocs(ctx, pass.report());
  repairCustomSnippets(ctx, pass.report());
  detectMissingHtpasswd(pass.report());
  return pass.Finish();
}

void RepairNginxIncludes::repairErrorDocs(const CallContext& ctx, Report& report) const {
  auto rows = db_->exec(kErrorDocs);
  if (!rows) {
    report.add_error("error_documents", rows.error().message());
    return;
  }
  report.planned += rows->size();
  for (int i = 0; i < rows->size(); ++i) {
    agent::CreateErrorDocRequest req{.username = rows->get<std::string>(i, 2),
                                     .status_code = rows->get<int64_t>(i, 0),
                                     .document_path = rows->get<std::string>(i, 1)};
    const auto server_id = rows->get<uint64_t>(i, 3);
    // One user can have several documents, so code and path are part of the label: user site1, 404
    // and /errors/404.html give site1:404→/errors/404.html.
    const std::string label =
        req.username + ":" + std::to_string(req.status_code) + "→" + req.document_path;
    if (report.dry_run) {
      report.add_diff(label, "error doc include would be re-applied");
      continue;
    }
    auto client = resolver_->ForServer(server_id);
    if (!client || !*client) {
      report.add_error(label, "no agent for server " + std::to_string(server_id));
      continue;
    }
    // Both ends of the range are allowed: 400 and 599 pass, 399 and 600 are refused.
    if (!text::IsSiteUser(req.username) || req.status_code < 400 || req.status_code > 599 ||
        !IsConfigPath(req.document_path)) {
      report.add_error(label, "refused error document: not a safe value");
      continue;
    }
    if (auto st = agent::CreateErrorDoc(**client, ctx, req); !st) {
      report.add_error(label, st.error().message());
      continue;
    }
    ++report.written;
  }
}

void RepairNginxIncludes::repairCustomSnippets(const CallContext& ctx, Report& report) const {
  auto sites =
      db::list<models::Site>(*db_, db::Query<models::Site>().where("active = true"));
  if (!sites) {
    report.add_error("custom_snippets", sites.error().message());
    return;
  }
  report.planned += sites->size();
  for (const auto& site : *sites) {
    const std::string label = site.linux_username + " (custom snippet)";
    if (report.dry_run) {
      // Only sites with a snippet are listed, while planned counts the empty ones too and apply
      // mode also sends empty text. With 10 active sites and 3 snippets, a dry run adds 10 to
      // planned but shows 3 diffs.
      if (!site.nginx_directives.empty())
        report.add_diff(label, "custom.d/" + site.linux_username + ".conf would be re-rendered (" +
                                   std::to_string(site.nginx_directives.size()) + " bytes)");
      continue;
    }
    auto client = resolver_->ForServer(site.server_id);
    if (!client || !*client) {
      report.add_error(label, "no agent for server " + std::to_string(site.server_id));
      continue;
    }
    if (!text::IsSiteUser(site.linux_username) || !IsDirectiveText(site.nginx_directives)) {
      report.add_error(label, "refused custom snippet: not a safe value");
      continue;
    }
    if (auto st = agent::SetNginxDirectives(**client, ctx, site.linux_username,
                                            site.nginx_directives);
        !st) {
      report.add_error(label, st.error().message());
      continue;
    }
    ++report.written;
  }
}

// Does the same in both modes. Its rows raise planned but neither written nor the errors, so
// Finish counts them as unchanged although each has a diff.
void RepairNginxIncludes::detectMissingHtpasswd(Report& report) const {
  auto dirs = db::list<models::ProtectedDir>(
      *db_, db::Query<models::ProtectedDir>().where("active = true"));
  if (!dirs) {
    report.add_error("protected_dirs", dirs.error().message());
    return;
  }
  report.planned += dirs->size();
  for (const auto& d : *dirs) {
    const std::string site = std::to_string(d.site_id);
    report.add_diff("site_id=" + site + " path=" + d.path,
                    "htpasswd file cannot be reconciled — password data lives only on disk",
                    Action{.label_key = "settings.repair.htpasswd_recreate",
                           .method = "GET",
                           .url = "/admin/sites/" + site + "/protected-dirs"});
  }
}

}  // namespace zorvik::repair
