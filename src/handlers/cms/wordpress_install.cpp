// Installing WordPress into a site and removing it, on the shared flows
// (toolkit_flows.h): the texts, the agent's install and uninstall and the
// automatic database of a migration.

#include <string>
#include <string_view>

#include "agent/wordpress_endpoints.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/toolkit_flows.h"
#include "handlers/cms/wordpress_handler.h"

namespace zorvik::handlers {

namespace {

using models::WordPressInstallation;

// A WordPress locale: "de", "de_DE", "de_DE_formal", "pt_BR".
bool validLocale(std::string_view s) {
  // The locale is optional: an empty one passes and is handed to the agent as it is.
  if (s.empty()) return true;
  if (s.size() > 20) return false;
  size_t letters = 0;
  // Counts the leading run of letters, the language part, which must be two or three long: "de_DE"
  // counts 2 and passes, "d_DE" counts 1 and "german" counts 6, so both are refused.
  while (letters < s.size() && ((s[letters] >= 'a' && s[letters] <= 'z') ||
                                (s[letters] >= 'A' && s[letters] <= 'Z')))
    ++letters;
  if (letters < 2 || letters > 3) return false;
  // Checks what follows the language part: ASCII letters, digits and underscores only, so "de-DE"
  // is refused at its hyphen.
  for (size_t i = letters; i < s.size(); ++i) {
    const char ch = s[i];
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_';
    // An underscore must be followed by something other than another underscore: "de_" and
    // "de__DE" are refused, "de_DE_formal" passes. The end is tested first, so s[i + 1] is never
    // read past the last character.
    if (!ok || (ch == '_' && (i + 1 == s.size() || s[i + 1] == '_'))) return false;
  }
  return true;
}

}  // namespace

// Holds both log messages and the German texts meant for replies, so a change here can alter what
// users read. The entries must stay in the order InstallTexts declares them, as C++ demands of
// designated initializers.
const InstallTexts WordPressToolkit::install{
    .invalid_path = "invalid wp_path",
    .already_installed = {409, "already installed",
                          "An diesem Pfad ist bereits eine WordPress-Installation vorhanden"},
    .site_lookup_failed = "wordpress: site lookup failed",
    .subscription_lookup_failed = "wordpress: subscription lookup failed",
    .no_customer_email = "could not load customer for WP install, using empty email",
    .password_failed = "failed to generate WP admin password",
    .encrypt_failed = "wordpress: failed to encrypt admin password",
    .insert_failed = "wordpress: registry insert failed",
    .mark_failed = "wordpress: mark failed install",
    .install_failed_log = "wordpress installation failed",
    .install_failed = "WordPress-Installation fehlgeschlagen",
    .mark_active = "wordpress: mark install active",
    .installed_log = "wordpress installed via panel",
    .ssl_failed = "wordpress: SSL certificate could not be obtained after install",
    .ssl_ok = "wordpress: SSL obtained after install",
    .installed = "WordPress erfolgreich installiert",
    .uninstall_failed = "wordpress uninstall on agent failed",
    .count_failed = "wordpress delete: counting other installations failed",
    .keeping = "wordpress delete: keeping databases",
    .removed_log = "wordpress removed",
    .removed = "WordPress entfernt",
};

// provisionWordPressDB hands these to the shared provisionAutoDB. The separate messages for the
// agent, the panel's own record and the rollback let a log show at which stage provisioning
// stopped.
const AutoDBLogs WordPressToolkit::db_logs{
    .lookup_failed = "provisionWordPressDB: DB uniqueness check failed",
    .password_failed = "provisionWordPressDB: failed to generate password",
    .agent_failed = "provisionWordPressDB: agent CreateDatabase failed",
    .encrypt_failed = "provisionWordPressDB: failed to encrypt DB password",
    .provisioned = "wordpress auto-db provisioned",
    .insert_failed = "provisionWordPressDB: panel DB insert failed",
    .rollback_failed = "provisionWordPressDB: agent rollback failed",
};

// Removal touches both the agent's database and the panel's record of it; separate messages show
// which of the two failed.
const AutoDBRemovalLogs WordPressToolkit::db_removal{
    .read_failed = "wordpress delete: reading automatic databases failed",
    .agent_failed = "wordpress delete: agent db removal failed",
    .record_failed = "wordpress delete: panel db record removal failed",
    .removed = "wordpress delete: database removed"};

// nullopt means the request is accepted; otherwise the view is the refusal text. It points to a
// string literal, so it stays valid after the call.
std::optional<std::string_view> WordPressToolkit::refusedExtra(const Create& r) {
  if (!validLocale(r.locale)) return "invalid locale";
  return std::nullopt;
}

Result<std::string> WordPressToolkit::agentInstall(const agent::Client& a, const CallContext& ctx,
                                                   const InstallCall<WordPressToolkit>& in) {
  // Database name, user and password come from the install call, not from the request's fields of
  // the same names, which are not read here. The administrator's name is the toolkit's constant
  // "wpadmin", while path, title and locale are passed on from the request. The agent's result
  // goes back to the flow unchanged.
  return agent::WPInstall(a, ctx,
                          {.linux_username = in.site.linux_username,
                           .document_root = std::string(in.document_root),
                           .wp_path = in.req.wp_path,
                           .db_name = std::string(in.db_name),
                           .db_user = std::string(in.db_user),
                           .db_password = std::string(in.db_password),
                           .site_url = std::string(in.site_url),
                           .site_title = in.req.site_title,
                           .admin_user = std::string(admin_user),
                           .admin_email = std::string(in.admin_email),
                           .admin_pass = std::string(in.admin_pass),
                           .locale = in.req.locale});
}

// Passes the agent's status back untouched, leaving it to the calling flow to decide what a failed
// uninstall means.
Status WordPressToolkit::agentUninstall(const agent::Client& a, const CallContext& ctx,
                                        std::string_view linux_username, std::string_view dir,
                                        std::string_view path) {
  return agent::WPUninstall(a, ctx, linux_username, dir, path, "");
}

wpInstallDTO WordPressToolkit::dto(const Handler& h, const Row& row, const models::Site& site) {
  // Asks for the password in clear text, so this form belongs only in the install's reply; lists
  // and reads must call toDTO without it. With no customer passed, customer_name stays empty.
  return h.toDTO(row, &site, nullptr, true);
}

std::optional<WordPressHandler::DBCredentials> WordPressHandler::provisionWordPressDB(
    http::Context& c, const agent::Client& agent, const models::Site& site) {
  // The shared key locks and the "_wp" infix go to the common routine, which also gets the
  // encryption key and this toolkit's log texts.
  auto made = provisionAutoDB(*db_, *locks_, agent, c.call_context(), site,
                              kWordPressKind.db_infix, enc_key_, WordPressToolkit::db_logs);
  // The database and its user share one name, so the same value fills both fields. The password is
  // moved out because made is not used again.
  if (made) return DBCredentials{made->name, made->name, std::move(made->password)};
  // The error is answered here, before nullopt is returned, so a caller that gets nullopt must
  // simply stop and not write a second reply.
  answerAutoDBFailure(c, made.error());
  return std::nullopt;
}

void WordPressHandler::handleCreate(http::Context& c, uint64_t customer_id) {
  // The handler itself is passed along because the toolkit's dto needs it to build the reply; the
  // delete flow below returns no installation and does without it. A customer_id of 0 means the
  // administrators' scope in both.
  createInstall<WordPressToolkit>(env(), *this, c, customer_id);
}

void WordPressHandler::handleDelete(http::Context& c, uint64_t customer_id) {
  deleteInstall<WordPressToolkit>(env(), c, customer_id);
}

}  // namespace zorvik::handlers
