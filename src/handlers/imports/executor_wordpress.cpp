// After an imported site's files are in place: its WordPress database user
// gets the password of its wp-config.php again, the source's absolute path
// is rewritten in its database, and each installation is registered. All
// of it runs wp-cli and find through the agent as the site's user; nothing
// here fails the site.

#include "agent/client.h"
#include "agent/database_endpoints.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/tables.h"
#include "handlers/imports/executor.h"
#include "log/log.h"
#include "models/apps.h"
#include "models/hosting.h"

namespace zorvik::handlers::imports {

namespace {

std::string wpCommand(std::string_view user, std::string_view path) {
  return "sudo -u " + text::shell_quote(user) + " wp --path=" + text::shell_quote(path);
}

std::string firstLine(std::string_view s) {
  return std::string(text::trim_space(s.substr(0, s.find('\n'))));
}

std::string_view withoutFinalSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Executor::fixWPDatabasePassword(const CallContext& ctx, std::string_view user_name,
                                     std::string_view doc_root, std::string_view domain,
                                     uint64_t customer_id, ExecuteResult& result) {
  if (!agent_) return;
  Error failed;
  const std::string found =
      runOutput(ctx, "find " + text::shell_quote(doc_root) + " -maxdepth 1 -name wp-config.php",
                &failed);
  if (found.find("wp-config.php") == std::string::npos) {
    log::info("fixWPDatabasePassword: no wp-config.php found", {{"domain", domain}, {"path", doc_root}});
    return;
  }
  const std::string get = wpCommand(user_name, doc_root) + " config get ";
  const std::string db_name = runOutput(ctx, get + "DB_NAME");
  auto setting = [&](std::string_view key, std::string& out) {
    Error why("empty answer");
    out = runOutput(ctx, get + std::string(key), &why);
    if (!out.empty()) return true;
    log::warn("fixWPDatabasePassword: could not get " + std::string(key),
              {{"domain", domain}, {"error", why}});
    return false;
  };
  std::string db_user, db_password;
  if (!setting("DB_USER", db_user) || !setting("DB_PASSWORD", db_password)) return;
  log::info("fixWPDatabasePassword: extracted via wp-cli",
            {{"domain", domain}, {"db_name", db_name}, {"db_user", db_user}});
  if (db_name.empty()) {
    log::warn("fixWPDatabasePassword: could not get DB_NAME, skipping", {{"domain", domain}});
    return;
  }

  // The imported files name the database; only one of this customer's,
  // with its own user, may have its password set from them.
  std::optional<models::Database> row;
  if (Matches(Pattern::DatabaseName, db_name) && Matches(Pattern::DatabaseUser, db_user)) {
    auto mine = db::first(*db_, db::Query<models::Database>()
                                    .where("lower(name) = lower($1)", {db_name})
                                    .where_eq(&models::Database::customer_id, customer_id)
                                    .where_eq(&models::Database::db_user, db_user));
    if (mine) row = std::move(*mine);
  }
  if (!row) {
    result.warn("wp-config names a foreign database user; password not changed");
    return;
  }
  if (auto st = agent::ResetDBUserPassword(*agent_, ctx, row->name, db_user,
                                           {.host = "localhost", .password = db_password});
      !st) {
    result.warn("fix WP db password for " + std::string(domain) + ": " + st.error().message());
    return;
  }
  log::info("WordPress DB password synchronized",
            {{"domain", domain}, {"db_name", row->name}, {"db_user", db_user}});
  if (std::string sealed = seal(db_password, row->name); !sealed.empty()) {
    if (auto st = db::update_id<models::Database>(*db_, row->id,
                                                  {{&models::Database::db_password_enc, sealed}});
        !st)
      log::warn("import: stored database password not updated",
                {{"db_name", row->name}, {"error", st.error()}});
  }
}

void Executor::wpSearchReplace(const CallContext& ctx, std::string_view user_name,
                               std::string_view domain, std::string_view old_path,
                               std::string_view new_path) {
  if (!agent_) return;
  if (old_path.ends_with('/')) old_path.remove_suffix(1);
  if (old_path.empty() || old_path == new_path) return;
  const std::string command = wpCommand(user_name, new_path) + " search-replace " +
                              text::shell_quote(old_path) + " " + text::shell_quote(new_path) +
                              " --all-tables --quiet";
  if (auto st = agent::RunCommand(*agent_, ctx, command); !st) {
    log::info("wp search-replace skipped (not WordPress or wp-cli not available)",
              {{"domain", domain}});
    return;
  }
  log::info("wp search-replace completed",
            {{"domain", domain}, {"old_path", old_path}, {"new_path", new_path}});
}

void Executor::autoRegisterWordPress(const CallContext& ctx, std::string_view user_name,
                                     std::string_view domain, std::string_view doc_root,
                                     uint64_t site_id, uint64_t subscription_id,
                                     uint64_t customer_id, ExecuteResult& result) {
  if (!agent_) return;
  const std::string listing =
      runOutput(ctx, "find " + text::shell_quote(doc_root) + " -maxdepth 3 -name wp-config.php");
  std::vector<std::string> configs;
  for (size_t from = 0; from < listing.size();) {
    size_t end = listing.find('\n', from);
    if (end == std::string::npos) end = listing.size();
    auto line = text::trim_space(std::string_view(listing).substr(from, end - from));
    if (line.size() > 12 && line.ends_with("wp-config.php")) configs.emplace_back(line);
    from = end + 1;
  }
  const std::string site(domain);
  if (configs.empty()) {
    const std::string any =
        runOutput(ctx, "find " + text::shell_quote(doc_root) + " -maxdepth 1 -mindepth 1");
    if (!any.empty())
      result.note(site + ": no wp-config.php found — imported as a regular website (not WordPress)");
    else
      result.warn(site +
                  ": target directory empty — no web files were transferred (check the source "
                  "path on the origin server)");
    return;
  }

  const std::string_view root = withoutFinalSlashes(doc_root);
  for (const auto& file : configs) {
    std::string_view dir = withoutFinalSlashes(
        std::string_view(file).substr(0, file.size() - std::string_view("wp-config.php").size()));
    if (dir.empty()) dir = doc_root;
    dir = withoutFinalSlashes(dir);
    std::string wp_path = "/";
    if (dir != root && dir.starts_with(std::string(root) + "/"))
      wp_path = std::string(dir.substr(root.size()));

    const std::string ask_base = wpCommand(user_name, dir) + " --skip-plugins --skip-themes ";
    auto ask = [&](std::string_view question) {
      return firstLine(runOutput(ctx, ask_base + std::string(question)));
    };
    std::string version = ask("core version");
    if (version.empty() && wp_path != "/") continue;
    std::string admin = ask("user list --role=administrator --field=user_login --number=1");

    auto known = db::count(*db_, db::Query<models::WordPressInstallation>()
                                     .where_eq(&models::WordPressInstallation::site_id, site_id)
                                     .where_eq(&models::WordPressInstallation::wp_path, wp_path));
    if (known && *known > 0) continue;

    models::WordPressInstallation row{
        .site_id = site_id,
        .subscription_id = subscription_id,
        .customer_id = customer_id,
        .wp_path = wp_path,
        .wp_version = version.empty() ? "unknown" : version,
        .site_title = ask("option get blogname"),
        .site_url = ask("option get siteurl"),
        .admin_user = admin.empty() ? "admin" : admin,
        .admin_email = ask("user list --role=administrator --field=user_email --number=1"),
        .status = "active",
        .migrated_from = site};
    if (auto st = db::insert(*db_, row); !st) {
      result.warn("auto-register WordPress for " + site + wp_path + ": " + st.error().message());
      continue;
    }
    result.note(site + wp_path + ": WordPress " + row.wp_version + " detected and registered");
    log::info("auto-registered WordPress installation after migration",
              {{"domain", domain}, {"wp_path", wp_path}, {"wp_version", row.wp_version}});
  }
}

}  // namespace zorvik::handlers::imports
