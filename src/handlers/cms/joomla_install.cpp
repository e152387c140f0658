// Installing Joomla into a site and removing it: the registry row, the
// automatic database, the agent's install and, when asked, a certificate.

#include <string>
#include <string_view>

#include "agent/joomla_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/joomla_handler.h"
#include "handlers/cms/staging.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/secure_password.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using J = models::JoomlaInstallation;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kSiteNotFound{404, "not found", "Site nicht gefunden"};
constexpr Answer kAlreadyInstalled{409, "already installed",
                                   "An diesem Pfad ist bereits eine Joomla-Installation vorhanden"};
constexpr Answer kMissingDB{400, "missing db credentials",
                            "Datenbankname, Benutzer und Passwort sind erforderlich (oder "
                            "'Datenbank automatisch anlegen' aktivieren)"};
constexpr std::string_view kAdminUser = "jadmin";

constexpr AutoDBLogs kJoomlaDBLogs{
    .lookup_failed = "provisionJoomlaDB: DB uniqueness check failed",
    .password_failed = "provisionJoomlaDB: failed to generate password",
    .agent_failed = "provisionJoomlaDB: agent CreateDatabase failed",
    .encrypt_failed = "provisionJoomlaDB: failed to encrypt DB password",
    .provisioned = "joomla auto-db provisioned",
    .insert_failed = "provisionJoomlaDB: panel DB insert failed",
    .rollback_failed = "provisionJoomlaDB: agent rollback failed",
};

constexpr db::Sql kSamePath =
    "SELECT count(*) FROM joomla_installations WHERE site_id = $1 AND joomla_path = $2";
constexpr db::Sql kOthersOnSite =
    "SELECT count(*) FROM joomla_installations WHERE site_id = $1 AND id <> $2";

struct joomlaCreateRequest {
  uint64_t site_id = 0;
  std::string joomla_path;
  bool auto_create_db = false;
  std::string db_name;
  std::string db_user;
  std::string db_password;
  std::string site_title;
  bool enable_ssl = false;
};
BOOST_DESCRIBE_STRUCT(joomlaCreateRequest, (),
                      (site_id, joomla_path, auto_create_db, db_name, db_user, db_password,
                       site_title, enable_ssl))
constexpr json::Field kCreateFields[] = {{"site_id", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const joomlaCreateRequest*) { return kCreateFields; }

// The error text of a refused field; nullopt when every field may reach
// the agent, which writes them into the installation's configuration.
std::optional<std::string_view> refusedField(const joomlaCreateRequest& r) {
  if (!r.joomla_path.empty() && !validAppPath(r.joomla_path)) return "invalid joomla_path";
  if (text::has_control(r.site_title) || text::count_chars(r.site_title) > 255)
    return "invalid site_title";
  if (!r.db_name.empty() && !plainDBName(r.db_name)) return "invalid db_name";
  if (!r.db_user.empty() && !plainDBName(r.db_user)) return "invalid db_user";
  if (text::has_control(r.db_password) || r.db_password.size() > 255)
    return "invalid db_password";
  return std::nullopt;
}

}  // namespace

void JoomlaHandler::handleJoomlaCreate(http::Context& c, uint64_t customer_id) {
  joomlaCreateRequest req;
  if (!c.bind(req, kBadRequest)) return;
  if (auto refused = refusedField(req)) return answer(c, {400, *refused, kBadRequest});
  if (req.joomla_path.empty()) req.joomla_path = "/";
  if (req.site_title.empty()) req.site_title = "Joomla";

  auto q = db::Query<models::Site>().where_key(req.site_id);
  if (customer_id != 0) q.where_eq(&models::Site::customer_id, customer_id);
  auto site = db::first(*db_, std::move(q));
  if (!site) {
    if (!db::is_not_found(site.error()))
      log::error("joomla: site lookup failed", {{"error", site.error()}, {"site_id", req.site_id}});
    return answer(c, kSiteNotFound);
  }
  // A customer's install is held against the site's own subscription,
  // which must be usable and allow the toolkit; administrators are held
  // against nothing.
  if (customer_id != 0 && !objectGate(c, *db_, customer_id, site->subscription_id,
                                      kJoomlaKind.perm, "joomla"))
    return;

  auto same = db_->exec(kSamePath, {site->id, req.joomla_path});
  if (!same) return answer(c, {500, same.error().message(), kDatabaseError});
  if (same->get<int64_t>(0, 0) > 0) return answer(c, kAlreadyInstalled);

  auto agent = joomlaAgentForServerID(c, site->server_id);
  if (!agent) return;
  const std::string site_url = wpSiteURL(req.enable_ssl, site->domain, req.joomla_path);

  std::string admin_email;
  if (auto cust = db::find<models::Customer>(*db_, site->customer_id)) {
    admin_email = cust->email;
  } else {
    log::warn("could not load customer for Joomla install, using empty email",
              {{"customer_id", site->customer_id}, {"error", cust.error()}});
  }

  auto admin_pass = generateDBPassword();
  if (!admin_pass) {
    log::error("failed to generate Joomla admin password", {{"error", admin_pass.error()}});
    return answer(c, {500, admin_pass.error().message(), "Passwortgenerierung fehlgeschlagen"});
  }

  std::string db_name = req.db_name, db_user = req.db_user, db_password = req.db_password;
  if (req.auto_create_db) {
    auto made = provisionAutoDB(*db_, *agent, c.call_context(), *site, kJoomlaKind.db_infix,
                                enc_key_, kJoomlaDBLogs);
    if (!made) return answerAutoDBFailure(c, made.error());
    db_name = db_user = made->name;
    db_password = std::move(made->password);
  } else if (db_name.empty() || db_user.empty() || db_password.empty()) {
    return answer(c, kMissingDB);
  } else if (!customerOwnsDatabase(c, *db_, site->customer_id, db_name)) {
    // A database named by the request must be the site customer's own.
    return;
  }

  J row{.site_id = site->id,
        .subscription_id = site->subscription_id,
        .customer_id = site->customer_id,
        .joomla_path = req.joomla_path,
        .site_title = req.site_title,
        .site_url = site_url,
        .admin_user = std::string(kAdminUser),
        .admin_email = admin_email,
        .status = "installing",
        .db_name = db_name};
  if (!enc_key_.empty()) {
    // Without the sealed password the install's reply could not show it,
    // and nothing else ever does: stop before anything is installed.
    auto sealed = crypto::Encrypt(enc_key_, *admin_pass);
    if (!sealed) {
      log::error("joomla: failed to encrypt admin password", {{"error", sealed.error()}});
      return answer(c, {500, sealed.error().message(), kDatabaseError});
    }
    row.admin_password_enc = std::move(*sealed);
  }
  if (auto st = db::insert(*db_, row); !st) {
    log::error("joomla: registry insert failed", {{"error", st.error()}});
    return answer(c, {500, st.error().message(), kDatabaseError});
  }

  auto version = agent::JoomlaInstall(
      *agent, c.call_context(),
      {.linux_username = site->linux_username,
       .document_root = absDocRoot(site->linux_username, site->document_root),
       .joomla_path = req.joomla_path,
       .db_name = db_name,
       .db_user = db_user,
       .db_password = db_password,
       .site_url = site_url,
       .site_name = req.site_title,
       .admin_user = std::string(kAdminUser),
       .admin_username = std::string(kAdminUser),
       .admin_email = admin_email,
       .admin_pass = *admin_pass});
  if (!version) {
    best_effort(c, db::update_id<J>(*db_, row.id, {{&J::status, "error"}}),
                "joomla: mark failed install", {{"install_id", row.id}});
    log::error("joomla installation failed", {{"install_id", row.id}, {"error", version.error()}});
    return answer(c, {502, version.error().message(), "Joomla-Installation fehlgeschlagen"});
  }
  best_effort(c,
              db::update_id<J>(*db_, row.id,
                               {{&J::status, "active"}, {&J::joomla_version, *version}}),
              "joomla: mark install active", {{"install_id", row.id}});
  row.status = "active";
  row.joomla_version = *version;
  log::info("joomla installed via panel",
            {{"install_id", row.id}, {"site", site->domain}, {"version", *version}});

  if (req.enable_ssl)
    obtainCertificateAfterInstall(*agent, c.call_context(), site->domain, admin_email,
                                  "joomla: SSL certificate could not be obtained after install",
                                  "joomla: SSL obtained after install");
  c.respond(200, toJoomlaDTO(row, &*site, nullptr, true), "Joomla erfolgreich installiert");
}

void JoomlaHandler::handleJoomlaDelete(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto loaded = loadJoomlaInstall(c, *id, customer_id);
  if (!loaded) return;
  const auto& in = *loaded;
  const auto& j = in.row;
  // Its copies would be left pointing at nothing, their files and
  // databases on the server with no way to remove them.
  auto copies = hasStagingCopies<J>(*db_, j.id);
  if (!copies) return answer(c, {500, copies.error().message(), kDatabaseError});
  if (*copies) return answer(c, kHasStaging);
  auto agent = joomlaAgentForServerID(c, in.site.server_id);
  if (!agent) return;
  const std::string dir = effectiveDocRoot(j.staging_of_id, j.staging_path, in.site);

  if (auto st = agent::JoomlaUninstall(*agent, c.call_context(), in.site.linux_username, dir,
                                       j.joomla_path);
      !st)
    log::warn("joomla uninstall on agent failed", {{"install_id", j.id}, {"error", st.error()}});

  // The automatic databases go with the site's last Joomla installation
  // only; when the others cannot be counted they stay.
  auto others = db_->exec(kOthersOnSite, {j.site_id, j.id});
  if (!others) {
    log::warn("joomla delete: counting other installations failed",
              {{"install_id", j.id}, {"error", others.error()}});
  } else if (const int64_t remaining = others->get<int64_t>(0, 0); remaining > 0) {
    log::info("joomla delete: keeping databases", {{"remaining_installs", remaining}});
  } else {
    removeAutoDatabases(*db_, *agent, c.call_context(), j.customer_id, kJoomlaKind.db_infix,
                        j.site_id, j.id,
                        {.read_failed = "joomla delete: reading automatic databases failed",
                         .agent_failed = "joomla delete: agent db removal failed",
                         .record_failed = "joomla delete: panel db record removal failed",
                         .removed = "joomla delete: database removed"});
  }

  if (auto st = db::remove_id<J>(*db_, j.id); !st)
    return answer(c, {500, st.error().message(), kDatabaseError});
  log::info("joomla removed", {{"install_id", j.id}});
  c.respond(200, nullptr, "Joomla entfernt");
}

}  // namespace zorvik::handlers
