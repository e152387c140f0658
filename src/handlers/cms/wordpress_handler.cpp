// The WordPress toolkit's shared operations: the installation in scope,
// the agent of its server, its JSON form and the one-line reads through
// the command-line tool.

#include "handlers/cms/wordpress_handler.h"

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "handlers/common/id_param.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
// An empty admin_password or live_details is left out of the JSON. toDTO leaves the password empty
// unless it could be decrypted on request, so ordinary reads have no such key at all rather than a
// blank one.
constexpr json::Field kDTOFields[] = {
    {"admin_password", "", json::kOmitEmpty},
    {"live_details", "", json::kOmitEmpty},
};
constexpr json::Field kCreateFields[] = {{"site_id", "", json::kRequired}};
}  // namespace

std::span<const json::Field> zorvik_json_fields(const wpInstallDTO*) { return kDTOFields; }
std::span<const json::Field> zorvik_json_fields(const wpCreateRequest*) { return kCreateFields; }

std::string wpCliCommand(std::string_view linux_username, std::string_view dir,
                         std::span<const std::string_view> words) {
  // User name and directory are quoted because the line goes through a shell. The two skip flags
  // keep the site's own plugins and themes from loading, so a broken one cannot spoil the read.
  std::string cmd = "sudo -u " + text::shell_quote(linux_username) +
                    " wp --path=" + text::shell_quote(dir) + " --skip-plugins --skip-themes";
  // Quoting goes word by word, so the words core and version arrive as two arguments, while the
  // single word "core version" would arrive as one and not be understood as a subcommand. Callers
  // must split their words themselves.
  for (auto w : words) cmd += " " + text::shell_quote(w);
  return cmd;
}

// The clock is copied into the lambda and the key into the handler, so neither depends on the
// caller's objects living on. lifecycle_ is held weakly, so the handler does not keep it alive.
WordPressHandler::WordPressHandler(const services::Services& s, const crypto::Key& enc_key)
    : db_(s.db),
      resolver_(s.resolver),
      lifecycle_(s.lifecycle),
      enc_key_(enc_key),
      now_([clock = s.clock] { return clock.now(); }),
      locks_(s.locks) {}

std::optional<LoadedInstall<models::WordPressInstallation>> WordPressHandler::loadInstall(
    http::Context& c, uint64_t id, uint64_t customer_id) {
  // The namespace has to be spelled out: inside the class the plain name finds this member first
  // and hides the shared function. The same holds for the two agent lookups below.
  return handlers::loadInstall<models::WordPressInstallation>(c, *db_, kWordPressKind, id,
                                                              customer_id);
}

std::shared_ptr<agent::Client> WordPressHandler::agentForServerID(http::Context& c,
                                                                  uint64_t server_id) const {
  return handlers::agentForServerID(c, resolver_.get(), server_id);
}

// Takes no request context, so work that outlives the answer can use it; agentForServerID needs a
// live request.
std::shared_ptr<agent::Client> WordPressHandler::agentForServerIDBackground(
    uint64_t server_id) const {
  return handlers::agentForServerIDBackground(resolver_.get(), server_id);
}

// site and customer may be null; site_domain or customer_name then stays empty. Every other field
// but the password and live_details is copied straight from the row.
wpInstallDTO WordPressHandler::toDTO(const models::WordPressInstallation& w,
                                     const models::Site* site, const models::Customer* customer,
                                     bool with_password) const {
  wpInstallDTO d{.id = w.id,
                 .site_id = w.site_id,
                 .subscription_id = w.subscription_id,
                 .customer_id = w.customer_id,
                 .wp_path = w.wp_path,
                 .wp_version = w.wp_version,
                 .site_title = w.site_title,
                 .site_url = w.site_url,
                 .admin_user = w.admin_user,
                 .admin_email = w.admin_email,
                 .auto_update_core = w.auto_update_core,
                 .auto_update_plugins = w.auto_update_plugins,
                 .auto_update_themes = w.auto_update_themes,
                 .notify_updates = w.notify_updates,
                 .notify_vulnerabilities = w.notify_vulnerabilities,
                 .plugin_count = w.plugin_count,
                 .theme_count = w.theme_count,
                 .plugin_updates = w.plugin_updates,
                 .theme_updates = w.theme_updates,
                 .vulnerability_count = w.vulnerability_count,
                 .status = w.status,
                 .staging_of_id = w.staging_of_id,
                 .migrated_from = w.migrated_from,
                 .created_at = w.created_at,
                 .updated_at = w.updated_at};
  if (customer) d.customer_name = customer->first_name + " " + customer->last_name;
  if (site) d.site_domain = site->domain;
  // Decryption is tried only when the caller asks and both key and ciphertext exist. If it fails,
  // the password stays empty and drops out of the reply, and the rest of the installation is still
  // returned.
  if (with_password && !enc_key_.empty() && !w.admin_password_enc.empty()) {
    if (auto clear = crypto::Decrypt(enc_key_, w.admin_password_enc)) d.admin_password = *clear;
  }
  return d;
}

std::string WordPressHandler::wpCliGet(const CallContext& ctx, const agent::Client& agent,
                                       std::string_view linux_username, std::string_view dir,
                                       std::span<const std::string_view> words) {
  // A failed call and a command that prints nothing both give an empty string, so callers cannot
  // tell them apart here.
  auto out = agent::RunCommandWithOutput(agent, ctx, wpCliCommand(linux_username, dir, words));
  if (!out) return {};
  // Trimming comes before the cut at the newline: "\n6.5\n" gives "6.5", whereas cutting first
  // would give an empty line. The view points into out, so it is copied into a string before
  // returning.
  std::string_view line = text::trim_space(out->out);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  return std::string(line);
}

// The steps depend on each other: the id finds the installation within the customer's scope, and
// its site names the server whose agent is needed. The first step that fails ends the chain with
// nullopt, so no agent is looked up for an installation outside the scope.
std::optional<WordPressHandler::Target> WordPressHandler::target(http::Context& c,
                                                                 uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return std::nullopt;
  auto agent = agentForServerID(c, in->site.server_id);
  if (!agent) return std::nullopt;
  // Must be worked out before the next line moves the installation away, since it reads the row's
  // staging fields and the site.
  std::string root = effectiveDocRoot(in->row.staging_of_id, in->row.staging_path, in->site);
  return Target{std::move(*in), std::move(agent), std::move(root)};
}

}  // namespace zorvik::handlers
