// The Joomla toolkit's shared operations: the installation in scope, the
// agent of its server, its JSON form and the runs of its command-line
// script.

#include "handlers/cms/joomla_handler.h"

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
// Both keys are left out of the JSON when their value is empty, so a client sees no
// "admin_password" at all instead of an empty one.
constexpr json::Field kDTOFields[] = {
    {"admin_password", "", json::kOmitEmpty},
    {"live_details", "", json::kOmitEmpty},
};
}  // namespace

// The pointer is unnamed and never read; its type alone selects this overload, so a null pointer
// will do.
std::span<const json::Field> zorvik_json_fields(const joomlaInstallDTO*) { return kDTOFields; }

// Builds one shell line that runs the site's own cli/joomla.php as the site's Linux user, so files
// the script creates belong to that user and not to the agent's. For the directory "/srv/s" the
// script is "/srv/s/cli/joomla.php", with or without a trailing "/" on the directory.
std::string joomlaCliCommand(std::string_view linux_username, std::string_view dir,
                             std::span<const std::string_view> words) {
  std::string script(dir);
  if (!script.ends_with('/')) script += '/';
  script += "cli/joomla.php";
  std::string cmd = "sudo -u " + text::shell_quote(linux_username) + " php " +
                    text::shell_quote(script);
  // Each word is quoted by itself, so a space or shell character inside it stays part of one
  // argument. Pass arguments as separate words, not joined in one string.
  for (auto w : words) cmd += " " + text::shell_quote(w);
  // Error output is dropped so that PHP notices do not mix with the value joomlaCliGet returns;
  // the reason for a failed run is lost with it.
  return cmd + " 2>/dev/null";
}

JoomlaHandler::JoomlaHandler(const services::Services& s, const crypto::Key& enc_key)
    : db_(s.db),
      resolver_(s.resolver),
      lifecycle_(s.lifecycle),
      enc_key_(enc_key),
      now_([clock = s.clock] { return clock.now(); }),
      locks_(s.locks) {}

std::optional<LoadedInstall<models::JoomlaInstallation>> JoomlaHandler::loadJoomlaInstall(
    http::Context& c, uint64_t id, uint64_t customer_id) {
  return handlers::loadInstall<models::JoomlaInstallation>(c, *db_, kJoomlaKind, id, customer_id);
}

std::shared_ptr<agent::Client> JoomlaHandler::joomlaAgentForServerID(http::Context& c,
                                                                     uint64_t server_id) const {
  return handlers::agentForServerID(c, resolver_.get(), server_id);
}

// Takes no http::Context, so it can be used where no request is left to answer, such as work that
// goes on after the response.
std::shared_ptr<agent::Client> JoomlaHandler::joomlaAgentForServerIDBackground(
    uint64_t server_id) const {
  return handlers::agentForServerIDBackground(resolver_.get(), server_id);
}

// site and customer may be null, as when a list row's site is gone; their fields then keep their
// defaults. live_details is not filled here.
joomlaInstallDTO JoomlaHandler::toJoomlaDTO(const models::JoomlaInstallation& j,
                                            const models::Site* site,
                                            const models::Customer* customer,
                                            bool with_password) const {
  joomlaInstallDTO d{.id = j.id,
                     .site_id = j.site_id,
                     .subscription_id = j.subscription_id,
                     .customer_id = j.customer_id,
                     .joomla_path = j.joomla_path,
                     .joomla_version = j.joomla_version,
                     .site_title = j.site_title,
                     .site_url = j.site_url,
                     .admin_user = j.admin_user,
                     .admin_email = j.admin_email,
                     .auto_update_core = j.auto_update_core,
                     .auto_update_extensions = j.auto_update_extensions,
                     .extension_count = j.extension_count,
                     .template_count = j.template_count,
                     .extension_updates = j.extension_updates,
                     .status = j.status,
                     .staging_of_id = j.staging_of_id,
                     .created_at = j.created_at,
                     .updated_at = j.updated_at};
  if (customer) d.customer_name = customer->first_name + " " + customer->last_name;
  if (site) d.site_domain = site->domain;
  // The password is decrypted only when the caller asks for it and both a key and a stored value
  // exist. A failed decryption is not reported: the field stays empty and so drops out of the
  // JSON.
  if (with_password && !enc_key_.empty() && !j.admin_password_enc.empty()) {
    if (auto clear = crypto::Decrypt(enc_key_, j.admin_password_enc)) d.admin_password = *clear;
  }
  return d;
}

// A failed call and a script that prints nothing both come back as an empty string, so callers
// cannot tell them apart and must treat empty as unknown. Trimming removes the newline that
// command-line output usually ends with.
std::string JoomlaHandler::joomlaCliGet(const CallContext& ctx, const agent::Client& agent,
                                        std::string_view linux_username, std::string_view dir,
                                        std::span<const std::string_view> words) {
  auto out =
      agent::RunCommandWithOutput(agent, ctx, joomlaCliCommand(linux_username, dir, words));
  if (!out) return {};
  return std::string(text::trim_space(out->out));
}

}  // namespace zorvik::handlers
