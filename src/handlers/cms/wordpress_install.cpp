// Installing WordPress into a site and removing it: the registry row, the
// automatic database, the agent's install and, when asked, a certificate.

#include <string>
#include <string_view>

#include "agent/database_endpoints.h"
#include "agent/wordpress_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/staging.h"
#include "handlers/cms/wordpress_staging.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/secure_password.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using models::WordPressInstallation;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kSiteNotFound{404, "not found", "Site nicht gefunden"};
constexpr Answer kAlreadyInstalled{409, "already installed",
                                   "An diesem Pfad ist bereits eine WordPress-Installation vorhanden"};
constexpr Answer kMissingDB{400, "missing db credentials",
                            "Datenbankname, Benutzer und Passwort sind erforderlich (oder "
                            "'Datenbank automatisch anlegen' aktivieren)"};
constexpr std::string_view kAdminUser = "wpadmin";

constexpr AutoDBLogs kWordPressDBLogs{
    .lookup_failed = "provisionWordPressDB: DB uniqueness check failed",
    .password_failed = "provisionWordPressDB: failed to generate password",
    .agent_failed = "provisionWordPressDB: agent CreateDatabase failed",
    .encrypt_failed = "provisionWordPressDB: failed to encrypt DB password",
    .provisioned = "wordpress auto-db provisioned",
    .insert_failed = "provisionWordPressDB: panel DB insert failed",
    .rollback_failed = "provisionWordPressDB: agent rollback failed",
};

constexpr db::Sql kSubscriptionCustomer = "SELECT customer_id FROM subscriptions WHERE id = $1";
// Staging copies all stand at "/" of their live one's site: they take no
// path of the site.
constexpr db::Sql kSamePath =
    "SELECT count(*) FROM wordpress_installations WHERE site_id = $1 AND wp_path = $2 "
    "AND staging_of_id IS NULL";
constexpr db::Sql kOthersOnSite =
    "SELECT count(*) FROM wordpress_installations WHERE site_id = $1 AND id <> $2";

// A WordPress locale: "de", "de_DE", "de_DE_formal", "pt_BR".
bool validLocale(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() > 20) return false;
  size_t letters = 0;
  while (letters < s.size() && ((s[letters] >= 'a' && s[letters] <= 'z') ||
                                (s[letters] >= 'A' && s[letters] <= 'Z')))
    ++letters;
  if (letters < 2 || letters > 3) return false;
  for (size_t i = letters; i < s.size(); ++i) {
    const char ch = s[i];
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok || (ch == '_' && (i + 1 == s.size() || s[i + 1] == '_'))) return false;
  }
  return true;
}

// The error text of a refused field; nullopt when every field may reach
// the agent, which writes them into the installation's configuration.
std::optional<std::string_view> refusedField(const wpCreateRequest& r) {
  if (!r.wp_path.empty() && !validAppPath(r.wp_path)) return "invalid wp_path";
  if (!validLocale(r.locale)) return "invalid locale";
  if (text::has_control(r.site_title) || text::count_chars(r.site_title) > 255)
    return "invalid site_title";
  if (!r.db_name.empty() && !plainDBName(r.db_name)) return "invalid db_name";
  if (!r.db_user.empty() && !plainDBName(r.db_user)) return "invalid db_user";
  if (text::has_control(r.db_password) || r.db_password.size() > 255)
    return "invalid db_password";
  return std::nullopt;
}

}  // namespace

std::optional<WordPressHandler::DBCredentials> WordPressHandler::provisionWordPressDB(
    http::Context& c, const agent::Client& agent, const models::Site& site) {
  auto made = provisionAutoDB(*db_, agent, c.call_context(), site, kWordPressKind.db_infix,
                              enc_key_, kWordPressDBLogs);
  if (made) return DBCredentials{made->name, made->name, std::move(made->password)};
  answerAutoDBFailure(c, made.error());
  return std::nullopt;
}

void WordPressHandler::handleCreate(http::Context& c, uint64_t customer_id) {
  wpCreateRequest req;
  if (!c.bind(req, kBadRequest)) return;
  if (auto refused = refusedField(req)) return answer(c, {400, *refused, kBadRequest});
  if (req.wp_path.empty()) req.wp_path = "/";
  if (req.site_title.empty()) req.site_title = "WordPress";

  auto q = db::Query<models::Site>().where_key(req.site_id);
  if (customer_id != 0) q.where_eq(&models::Site::customer_id, customer_id);
  auto site = db::first(*db_, std::move(q));
  if (!site) {
    if (!db::is_not_found(site.error()))
      log::error("wordpress: site lookup failed",
                 {{"error", site.error()}, {"site_id", req.site_id}});
    return answer(c, kSiteNotFound);
  }

  if (customer_id != 0 && !siteToolkitGate(c, *db_, kWordPressKind, customer_id, *site)) return;
  // A site without a subscription is not held against a limit; one whose
  // subscription cannot be read is not let past it either.
  auto owner = db_->exec(kSubscriptionCustomer, {site->subscription_id});
  if (!owner) {
    log::error("wordpress: subscription lookup failed",
               {{"error", owner.error()}, {"site_id", site->id}});
    return answer(c, {500, owner.error().message(), kDatabaseError});
  }
  if (!owner->empty() && !quotaCheckSub(c, *db_, owner->get<uint64_t>(0, 0),
                                        site->subscription_id, "", "wordpress"))
    return;

  auto same = db_->exec(kSamePath, {site->id, req.wp_path});
  if (!same) return answer(c, {500, same.error().message(), kDatabaseError});
  if (same->get<int64_t>(0, 0) > 0) return answer(c, kAlreadyInstalled);

  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  const std::string site_url = wpSiteURL(req.enable_ssl, site->domain, req.wp_path);

  std::string admin_email;
  if (auto cust = db::find<models::Customer>(*db_, site->customer_id)) {
    admin_email = cust->email;
  } else {
    log::warn("could not load customer for WP install, using empty email",
              {{"customer_id", site->customer_id}, {"error", cust.error()}});
  }

  auto admin_pass = generateDBPassword();
  if (!admin_pass) {
    log::error("failed to generate WP admin password", {{"error", admin_pass.error()}});
    return answer(c, {500, admin_pass.error().message(), "Passwortgenerierung fehlgeschlagen"});
  }

  DBCredentials creds{req.db_name, req.db_user, req.db_password};
  if (req.auto_create_db) {
    auto made = provisionWordPressDB(c, *agent, *site);
    if (!made) return;
    creds = std::move(*made);
  } else if (creds.name.empty() || creds.user.empty() || creds.password.empty()) {
    return answer(c, kMissingDB);
  } else if (!customerOwnsDatabase(c, *db_, site->customer_id, creds.name)) {
    // A database named by the request must be the site customer's own.
    return;
  }

  WordPressInstallation row{.site_id = site->id,
                            .subscription_id = site->subscription_id,
                            .customer_id = site->customer_id,
                            .wp_path = req.wp_path,
                            .site_title = req.site_title,
                            .site_url = site_url,
                            .admin_user = std::string(kAdminUser),
                            .admin_email = admin_email,
                            .status = "installing",
                            .db_name = creds.name};
  if (!enc_key_.empty()) {
    // Without the sealed password the install's reply could not show it,
    // and nothing else ever does: stop before anything is installed.
    auto sealed = crypto::Encrypt(enc_key_, *admin_pass);
    if (!sealed) {
      log::error("wordpress: failed to encrypt admin password", {{"error", sealed.error()}});
      return answer(c, {500, sealed.error().message(), kDatabaseError});
    }
    row.admin_password_enc = std::move(*sealed);
  }
  if (auto st = db::insert(*db_, row); !st) {
    log::error("wordpress: registry insert failed", {{"error", st.error()}});
    return answer(c, {500, st.error().message(), kDatabaseError});
  }

  auto version = agent::WPInstall(*agent, c.call_context(),
                                  {.linux_username = site->linux_username,
                                   .document_root = absDocRoot(site->linux_username,
                                                               site->document_root),
                                   .wp_path = req.wp_path,
                                   .db_name = creds.name,
                                   .db_user = creds.user,
                                   .db_password = creds.password,
                                   .site_url = site_url,
                                   .site_title = req.site_title,
                                   .admin_user = std::string(kAdminUser),
                                   .admin_email = admin_email,
                                   .admin_pass = *admin_pass,
                                   .locale = req.locale});
  if (!version) {
    best_effort(c,
                db::update_id<WordPressInstallation>(*db_, row.id,
                                                     {{&WordPressInstallation::status, "error"}}),
                "wordpress: mark failed install", {{"install_id", row.id}});
    log::error("wordpress installation failed",
               {{"install_id", row.id}, {"error", version.error()}});
    return answer(c, {502, version.error().message(), "WordPress-Installation fehlgeschlagen"});
  }
  best_effort(c,
              db::update_id<WordPressInstallation>(*db_, row.id,
                                                   {{&WordPressInstallation::status, "active"},
                                                    {&WordPressInstallation::wp_version, *version}}),
              "wordpress: mark install active", {{"install_id", row.id}});
  row.status = "active";
  row.wp_version = *version;
  log::info("wordpress installed via panel",
            {{"install_id", row.id}, {"site", site->domain}, {"version", *version}});

  if (req.enable_ssl)
    obtainCertificateAfterInstall(*agent, c.call_context(), site->domain, admin_email,
                                  "wordpress: SSL certificate could not be obtained after install",
                                  "wordpress: SSL obtained after install");
  c.respond(200, toDTO(row, &*site, nullptr, true), "WordPress erfolgreich installiert");
}

void WordPressHandler::handleDelete(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  // Its copies would be left pointing at nothing, their files and
  // databases on the server with no way to remove them.
  auto copies = hasStagingCopies<models::WordPressInstallation>(*db_, in->row.id);
  if (!copies) return answer(c, {500, copies.error().message(), kDatabaseError});
  if (*copies) return answer(c, kHasStaging);
  auto agent = agentForServerID(c, in->site.server_id);
  if (!agent) return;
  const auto& w = in->row;
  const std::string dir = effectiveDocRoot(w.staging_of_id, w.staging_path, in->site);

  if (auto st = agent::WPUninstall(*agent, c.call_context(), in->site.linux_username, dir,
                                   w.wp_path, "");
      !st)
    log::warn("wordpress uninstall on agent failed", {{"install_id", w.id}, {"error", st.error()}});

  // The automatic databases go with the site's last installation only; when
  // the others cannot be counted they stay, as for a remaining one.
  auto others = db_->exec(kOthersOnSite, {w.site_id, w.id});
  const int64_t remaining = others ? others->get<int64_t>(0, 0) : -1;
  if (!others) {
    log::warn("wordpress delete: counting other installations failed",
              {{"install_id", w.id}, {"error", others.error()}});
  } else if (remaining > 0) {
    log::info("wordpress delete: keeping databases", {{"remaining_installs", remaining}});
  } else {
    removeAutoDatabases(*db_, *agent, c.call_context(), w.customer_id, kWordPressKind.db_infix,
                        w.site_id, w.id,
                        {.read_failed = "wordpress delete: reading automatic databases failed",
                         .agent_failed = "wordpress delete: agent db removal failed",
                         .record_failed = "wordpress delete: panel db record removal failed",
                         .removed = "wordpress delete: database removed"});
  }

  if (auto st = db::remove_id<WordPressInstallation>(*db_, w.id); !st)
    return answer(c, {500, st.error().message(), kDatabaseError});
  log::info("wordpress removed", {{"install_id", w.id}});
  c.respond(200, nullptr, "WordPress entfernt");
}

}  // namespace zorvik::handlers
