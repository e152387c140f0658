// Installing Joomla into a site and removing it, on the shared flows
// (toolkit_flows.h): the texts and the agent's install and uninstall.

#include <string>
#include <string_view>

#include "agent/joomla_endpoints.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/joomla_handler.h"
#include "handlers/cms/toolkit_flows.h"

namespace zorvik::handlers {

namespace {
// The Joomla side of the shared install and removal flows. The two handlers only hand over to
// createInstall and deleteInstall with JoomlaToolkit as the template argument. Those flows take
// from the toolkit the texts and log lines defined here, and the functions that call the agent or
// build the reply. What JoomlaToolkit declares in the header gets its definition here, so a new
// text or hook needs both places.
constexpr json::Field kCreateFields[] = {{"site_id", "", json::kRequired}};
}  // namespace

// The pointer argument only selects the overload by type and is not read, so a null one will do.
// Of the request's fields just site_id is marked required.
std::span<const json::Field> zorvik_json_fields(const joomlaCreateRequest*) { return kCreateFields; }

// Designated initializers have to follow the order in which InstallTexts declares its members, so
// a new text goes in at its declared place. already_installed is a whole answer with status 409
// and a German message, while most of the others are single strings.
const InstallTexts JoomlaToolkit::install{
    .invalid_path = "invalid joomla_path",
    .already_installed = {409, "already installed",
                          "An diesem Pfad ist bereits eine Joomla-Installation vorhanden"},
    .site_lookup_failed = "joomla: site lookup failed",
    .subscription_lookup_failed = "",
    .no_customer_email = "could not load customer for Joomla install, using empty email",
    .password_failed = "failed to generate Joomla admin password",
    .encrypt_failed = "joomla: failed to encrypt admin password",
    .insert_failed = "joomla: registry insert failed",
    .mark_failed = "joomla: mark failed install",
    .install_failed_log = "joomla installation failed",
    .install_failed = "Joomla-Installation fehlgeschlagen",
    .mark_active = "joomla: mark install active",
    .installed_log = "joomla installed via panel",
    .ssl_failed = "joomla: SSL certificate could not be obtained after install",
    .ssl_ok = "joomla: SSL obtained after install",
    .installed = "Joomla erfolgreich installiert",
    .uninstall_failed = "joomla uninstall on agent failed",
    .count_failed = "joomla delete: counting other installations failed",
    .keeping = "joomla delete: keeping databases",
    .removed_log = "joomla removed",
    .removed = "Joomla entfernt",
};

const AutoDBLogs JoomlaToolkit::db_logs{
    .lookup_failed = "provisionJoomlaDB: DB uniqueness check failed",
    .password_failed = "provisionJoomlaDB: failed to generate password",
    .agent_failed = "provisionJoomlaDB: agent CreateDatabase failed",
    .encrypt_failed = "provisionJoomlaDB: failed to encrypt DB password",
    .provisioned = "joomla auto-db provisioned",
    .insert_failed = "provisionJoomlaDB: panel DB insert failed",
    .rollback_failed = "provisionJoomlaDB: agent rollback failed",
};

const AutoDBRemovalLogs JoomlaToolkit::db_removal{
    .read_failed = "joomla delete: reading automatic databases failed",
    .agent_failed = "joomla delete: agent db removal failed",
    .record_failed = "joomla delete: panel db record removal failed",
    .removed = "joomla delete: database removed"};

// Turns the flow's InstallCall into the agent's request: site title and path come from the
// client's request, the Linux user from the site row.
Result<std::string> JoomlaToolkit::agentInstall(const agent::Client& a, const CallContext& ctx,
                                                const InstallCall<JoomlaToolkit>& in) {
  // The same "jadmin" fills both admin_user and admin_username. It is a string_view, which does
  // not convert to std::string implicitly, hence the explicit copies.
  return agent::JoomlaInstall(a, ctx,
                              {.linux_username = in.site.linux_username,
                               .document_root = std::string(in.document_root),
                               .joomla_path = in.req.joomla_path,
                               .db_name = std::string(in.db_name),
                               .db_user = std::string(in.db_user),
                               .db_password = std::string(in.db_password),
                               .site_url = std::string(in.site_url),
                               .site_name = in.req.site_title,
                               .admin_user = std::string(admin_user),
                               .admin_username = std::string(admin_user),
                               .admin_email = std::string(in.admin_email),
                               .admin_pass = std::string(in.admin_pass)});
}

Status JoomlaToolkit::agentUninstall(const agent::Client& a, const CallContext& ctx,
                                     std::string_view linux_username, std::string_view dir,
                                     std::string_view path) {
  return agent::JoomlaUninstall(a, ctx, linux_username, dir, path);
}

// Passing true puts the admin password into this DTO, unlike the list and detail replies, which
// pass false. No customer record is at hand here, so null is passed for it.
joomlaInstallDTO JoomlaToolkit::dto(const Handler& h, const Row& row, const models::Site& site) {
  return h.toJoomlaDTO(row, &site, nullptr, true);
}

// The handler goes along with env() because dto needs it to call toJoomlaDTO; the removal below
// passes none.
void JoomlaHandler::handleJoomlaCreate(http::Context& c, uint64_t customer_id) {
  createInstall<JoomlaToolkit>(env(), *this, c, customer_id);
}

void JoomlaHandler::handleJoomlaDelete(http::Context& c, uint64_t customer_id) {
  deleteInstall<JoomlaToolkit>(env(), c, customer_id);
}

}  // namespace zorvik::handlers
