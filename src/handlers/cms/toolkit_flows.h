/*
 * Installs and removes an application on a site and makes, lists, deletes and pushes its staging
 * copies, with the differences between toolkits taken from the traits type T. A flow on an
 * existing installation loads it through loadInstall in the caller's scope, and those that change
 * the server then call its agent. A customer_id of 0 lifts the ownership filter and the customer's
 * package gate. No transaction spans the agent and the database, so the order of the steps decides
 * what a failure leaves behind: create inserts its row before the agent's install, clone after the
 * agent's copy, and both deletions remove the row last.
 */
#pragma once
// The flows the WordPress and Joomla toolkits share, written once over a
// toolkit's traits: install and removal, and the staging copies (clone,
// list, delete, push to live). The traits name the row type, its path and
// version fields, the agent calls and every text; the answers and routes
// stay each toolkit's own.
//
// A traits type T names:
//   Row, Create (the install body), Handler
//   kind, path, version (fields of Row), create_path (field of Create)
//   path_key ("wp_path"), default_title, admin_user
//   customer_limit: the resource a customer's install is held against
//     through the site's subscription ("" none); every_limit: the one every
//     install is held against through the subscription's customer ("" none)
//   same_path, others_on_site: the two counting statements
//   install (InstallTexts), staging (StagingTexts), db_logs, db_removal
//   refusedExtra(const Create&): a refused field beyond the shared ones
//   agentInstall(agent, ctx, InstallCall<T>), agentUninstall(agent, ctx,
//     user, dir, path), clone, push, delete_staging (agent calls)
//   staging_id_in_body: the delete names the copy in the body, not the path
//   dto(const Handler&, const Row&, const models::Site&): the install's reply

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cert_endpoints.h"
#include "base/keyed_lock.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/staging.h"
#include "handlers/cms/toolkit.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/secure_password.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/sites.h"

namespace zorvik::agent {
class Resolver;
}
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers {

// What a flow takes from its handler.
struct ToolkitEnv {
  // References into the handler: an env must not outlive it, and work that runs on after the
  // request has to copy what it needs, as the certificate job of cloneInstall does.
  db::Pool& db;
  // May be null; agentForServerID then answers 503.
  const agent::Resolver* resolver;
  const std::weak_ptr<worker::Lifecycle>& lifecycle;
  // May be empty; createInstall then stores no administrator password.
  const crypto::Key& enc_key;
  const std::function<Time()>& now;
  KeyedLocks& locks;  // the automatic database's name
};

// Replies and log lines are mixed here. invalid_path, already_installed, install_failed, installed
// and removed reach the user; the others go to the log.
struct InstallTexts {
  std::string_view invalid_path;  // error of a refused path
  Answer already_installed;
  std::string_view site_lookup_failed, subscription_lookup_failed;
  std::string_view no_customer_email, password_failed, encrypt_failed, insert_failed;
  std::string_view mark_failed, install_failed_log, install_failed, mark_active, installed_log;
  std::string_view ssl_failed, ssl_ok, installed;
  std::string_view uninstall_failed, count_failed, keeping, removed_log, removed;
};

// bad_body goes into the reply and certificate_job is the start of a job name that the host
// completes. The rest are log lines, created, deleted and pushed included: the replies for those
// are written in the flows.
struct StagingTexts {
  std::string_view bad_body;  // message of a body that does not bind
  std::string_view clone_failed, record_failed, created;
  std::string_view certificate_job, certificate_failed, certificate_ok;
  std::string_view agent_delete_failed, row_delete_failed, deleted;
  std::string_view no_production_db, push_failed, pushed;
};

inline constexpr std::string_view kToolkitBadRequest = "Ungültige Anfrage";
inline constexpr Answer kToolkitSiteNotFound{404, "not found", "Site nicht gefunden"};
inline constexpr Answer kToolkitMissingDB{
    400, "missing db credentials",
    "Datenbankname, Benutzer und Passwort sind erforderlich (oder 'Datenbank automatisch "
    "anlegen' aktivieren)"};
inline constexpr Answer kMissingStagingID{400, "missing stagingId", "Staging-ID fehlt"};
inline constexpr Answer kInvalidStagingID{400, "invalid stagingId", "Ungültige Staging-ID"};
inline constexpr std::string_view kStagingRowNotRemoved =
    "Staging-Eintrag konnte nicht entfernt werden";

// What the agent's install is made of.
template <class T>
struct InstallCall {
  // References and views into the locals of createInstall, valid for the one agent call. An
  // agentInstall must copy what it wants to keep.
  const models::Site& site;
  const typename T::Create& req;
  std::string_view document_root;
  // These are the credentials to use, not those in req: with auto_create_db the request still
  // holds what was sent, which may be empty.
  std::string_view db_name, db_user, db_password;
  std::string_view site_url, admin_email, admin_pass;
};

namespace flows {

using namespace std::chrono_literals;
// Upper limits for single agent calls. The certificate limit belongs to the background job of a
// clone; the certificate of an install runs under the request's own context.
inline constexpr auto kCloneCall = 120s;
inline constexpr auto kPushCall = 180s;
inline constexpr auto kCertificateCall = 120s;

// The error text of a refused field; nullopt when every field may reach
// the agent, which writes them into the installation's configuration.
template <class T>
std::optional<std::string_view> refusedField(const typename T::Create& r) {
  const std::string& path = r.*T::create_path;
  // An empty path passes because createInstall turns it into "/" afterwards.
  if (!path.empty() && !validAppPath(path)) return T::install.invalid_path;
  if (auto extra = T::refusedExtra(r)) return extra;
  if (text::has_control(r.site_title) || text::count_chars(r.site_title) > 255)
    return "invalid site_title";
  // Empty credentials pass here, since auto_create_db may supply them. Without it createInstall
  // refuses them later with kToolkitMissingDB.
  if (!r.db_name.empty() && !plainDBName(r.db_name)) return "invalid db_name";
  if (!r.db_user.empty() && !plainDBName(r.db_user)) return "invalid db_user";
  // The password is measured in bytes: 128 letters of two bytes each make 256 and are refused.
  if (text::has_control(r.db_password) || r.db_password.size() > 255)
    return "invalid db_password";
  return std::nullopt;
}

// The install's holds on the site: the package gate and the customer's
// limit for a customer, the subscription customer's limit for everyone
// where the toolkit counts so. A site without a subscription is held
// against nothing; one whose subscription cannot be read is not let past.
template <class T>
bool installGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                 const models::Site& site) {
  // This part is skipped for a customer_id of 0, while the limit below holds for those callers
  // too.
  if (customer_id != 0 && !objectGate(c, db, customer_id, site.subscription_id, T::kind.perm,
                                      T::customer_limit))
    return false;
  // Decided at compile time: a toolkit with an empty every_limit runs no subscription query at
  // all.
  if constexpr (!T::every_limit.empty()) {
    static constexpr db::Sql kSubscriptionCustomer =
        "SELECT customer_id FROM subscriptions WHERE id = $1";
    auto owner = db.exec(kSubscriptionCustomer, {site.subscription_id});
    if (!owner) {
      answer_error(c, owner.error(),
                   {.log = T::install.subscription_lookup_failed,
                    .internal = {500, shown(owner.error()), kDatabaseError}},
                   {{"site_id", site.id}});
      return false;
    }
    // The limit counts against the customer named in the subscription row, as customer_id may be 0
    // here. Without a matching row owner is empty and the check is left out.
    if (!owner->empty() && !quotaCheckSub(c, db, owner->template get<uint64_t>(0, 0),
                                          site.subscription_id, "", T::every_limit))
      return false;
  }
  return true;
}

}  // namespace flows

// Takes an install from the request body to a running application. The row is written as
// "installing" before the agent starts and ends as "active" or "error", so an install that breaks
// off still has a record that can be found and deleted.
template <class T>
void createInstall(const ToolkitEnv& env, const typename T::Handler& h, http::Context& c,
                   uint64_t customer_id) {
  using Row = typename T::Row;
  const InstallTexts& tx = T::install;
  typename T::Create req;
  if (!bindInto(c, req, {.message = kToolkitBadRequest})) return;
  if (auto refused = flows::refusedField<T>(req))
    return answer(c, {400, *refused, kToolkitBadRequest});
  // path refers into req, so the default set here also reaches the agent through InstallCall::req.
  // Defaults are filled in after the checks, which see only what was sent.
  std::string& path = req.*T::create_path;
  if (path.empty()) path = "/";
  if (req.site_title.empty()) req.site_title = std::string(T::default_title);

  auto q = db::Query<models::Site>().where_key(req.site_id);
  // For a customer the owner is part of the query, so another customer's site reads as missing and
  // answers 404.
  if (customer_id != 0) q.where_eq(&models::Site::customer_id, customer_id);
  auto site = found(c, db::first(env.db, std::move(q)),
                    {.log = tx.site_lookup_failed, .not_found = kToolkitSiteNotFound},
                    {{"site_id", req.site_id}});
  if (!site) return;
  if (!flows::installGate<T>(c, env.db, customer_id, *site)) return;

  // Staging copies all stand at "/" of their live one's site: they take no
  // path of the site.
  auto same = env.db.exec(T::same_path, {site->id, path});
  if (!same)
    return answer_error(c, same.error(),
                        {.log = "toolkit: install path check failed",
                         .internal = {500, shown(same.error()), kDatabaseError}},
                        {{"site_id", site->id}});
  // A count gives a row even when it is zero, so the first field is read without testing for an
  // empty result.
  if (same->template get<int64_t>(0, 0) > 0) return answer(c, tx.already_installed);

  // The agent is fetched before a database or a row is made, so a server that cannot be resolved
  // leaves neither behind.
  auto agent = agentForServerID(c, env.resolver, site->server_id);
  if (!agent) return;
  // With enable_ssl the agent gets an https address right away, although the certificate is asked
  // for only after the install.
  const std::string site_url = wpSiteURL(req.enable_ssl, site->domain, path);

  // Stays empty when the customer cannot be read: the install goes on with a warning, and the
  // agent and the certificate request get the empty address.
  std::string admin_email;
  if (auto cust = db::find<models::Customer>(env.db, site->customer_id)) {
    admin_email = cust->email;
  } else {
    log::warn(tx.no_customer_email,
              {{"customer_id", site->customer_id}, {"error", cust.error()}});
  }

  // This is the password of the application's administrator, in spite of the generator's name. The
  // database password comes from provisionAutoDB or from the request.
  auto admin_pass = generateDBPassword();
  if (!admin_pass) {
    return answer_error(
        c, admin_pass.error(),
        {.log = tx.password_failed,
         .internal = {500, shown(admin_pass.error()), "Passwortgenerierung fehlgeschlagen"}});
  }

  // Copies, because the automatic database replaces all three values while req keeps what was
  // sent.
  std::string db_name = req.db_name, db_user = req.db_user, db_password = req.db_password;
  if (req.auto_create_db) {
    auto made = provisionAutoDB(env.db, env.locks, *agent, c.call_context(), *site,
                                T::kind.db_infix, env.enc_key, T::db_logs);
    if (!made) return answerAutoDBFailure(c, made.error());
    // The automatic database and its user share one name.
    db_name = db_user = made->name;
    db_password = std::move(made->password);
  } else if (db_name.empty() || db_user.empty() || db_password.empty()) {
    // Without the automatic database all three values are required. The ownership check that
    // follows asks for site->customer_id, because customer_id is 0 for a caller without a customer
    // scope.
    return answer(c, kToolkitMissingDB);
  } else if (!customerOwnsDatabase(c, env.db, site->customer_id, db_name)) {
    // A database named by the request must be the site customer's own.
    return;
  }

  // The owner and subscription come from the site, not from the caller. The database password goes
  // to the agent but is not put into the row, and staging_of_id stays unset, which is what marks a
  // live installation.
  Row row{.site_id = site->id,
          .subscription_id = site->subscription_id,
          .customer_id = site->customer_id,
          .site_title = req.site_title,
          .site_url = site_url,
          .admin_user = std::string(T::admin_user),
          .admin_email = admin_email,
          .status = "installing",
          .db_name = db_name};
  // Set apart from the initializer because the field is known only through a member pointer, which
  // a designated initializer cannot name.
  row.*T::path = path;
  // An empty key skips the sealing and the install continues with admin_password_enc unset. With a
  // key, a failure to seal ends the request.
  if (!env.enc_key.empty()) {
    // Without the sealed password the install's reply could not show it,
    // and nothing else ever does: stop before anything is installed.
    auto sealed = crypto::Encrypt(env.enc_key, *admin_pass);
    if (!sealed) {
      return answer_error(
          c, sealed.error(),
          {.log = tx.encrypt_failed, .internal = {500, shown(sealed.error()), kDatabaseError}});
    }
    row.admin_password_enc = std::move(*sealed);
  }
  // The insert also fills row.id, which the updates, log lines and reply below rely on.
  if (auto st = db::insert(env.db, row); !st) {
    return answer_error(
        c, st.error(),
        {.log = tx.insert_failed, .internal = {500, shown(st.error()), kDatabaseError}});
  }

  // document_root views the temporary string absDocRoot returns, which lives until the end of this
  // full expression. Building the InstallCall in a statement of its own would leave that view
  // dangling.
  auto version = T::agentInstall(
      *agent, c.call_context(),
      InstallCall<T>{.site = *site,
                     .req = req,
                     .document_root = absDocRoot(site->linux_username, site->document_root),
                     .db_name = db_name,
                     .db_user = db_user,
                     .db_password = db_password,
                     .site_url = site_url,
                     .admin_email = admin_email,
                     .admin_pass = *admin_pass});
  if (!version) {
    // Best effort, so that a failed update does not hide the agent's error, which is the one to be
    // answered. The row stays behind with status "error".
    best_effort(c, db::update_id<Row>(env.db, row.id, {{&Row::status, "error"}}), tx.mark_failed,
                {{"install_id", row.id}});
    return answer_error(c, version.error(),
                        {.log = tx.install_failed_log,
                         .internal = {502, shown(version.error()), tx.install_failed}},
                        {{"install_id", row.id}});
  }
  // The application already runs on the server, so a failed update is logged and the request still
  // succeeds.
  best_effort(c,
              db::update_id<Row>(env.db, row.id, {{&Row::status, "active"}, {T::version, *version}}),
              tx.mark_active, {{"install_id", row.id}});
  // The update went to the database only; the reply is built from this copy and needs the same
  // values.
  row.status = "active";
  row.*T::version = *version;
  log::info(tx.installed_log,
            {{"install_id", row.id}, {"site", site->domain}, {"version", *version}});

  // Comes last because its outcome changes neither the row nor the reply. It runs inside the
  // request, so the answer waits for it.
  if (req.enable_ssl)
    obtainCertificateAfterInstall(*agent, c.call_context(), site->domain, admin_email,
                                  tx.ssl_failed, tx.ssl_ok);
  c.respond(200, T::dto(h, row, *site), tx.installed);
}

// Removes files, then databases, then the row. The row goes last because the steps before it take
// the path, site and customer from it.
template <class T>
void deleteInstall(const ToolkitEnv& env, http::Context& c, uint64_t customer_id) {
  using Row = typename T::Row;
  const InstallTexts& tx = T::install;
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall<Row>(c, env.db, T::kind, *id, customer_id);
  if (!in) return;
  const Row& row = in->row;
  // Its copies would be left pointing at nothing, their files and
  // databases on the server with no way to remove them.
  auto copies = hasStagingCopies<Row>(env.db, row.id);
  if (!copies)
    return answer_error(c, copies.error(),
                        {.log = "toolkit: staging copies check failed",
                         .internal = {500, shown(copies.error()), kDatabaseError}},
                        {{"install_id", row.id}});
  // Refused before anything on the server is touched.
  if (*copies) return answer(c, kHasStaging);
  auto agent = agentForServerID(c, env.resolver, in->site.server_id);
  if (!agent) return;
  // For a staging copy this is the copy's own directory, so deleting a copy by this route does not
  // aim at the live site's root.
  const std::string dir = effectiveDocRoot(row.staging_of_id, row.staging_path, in->site);

  // A refusal is only logged, so an installation the agent can no longer remove can still be taken
  // off the list.
  if (auto st = T::agentUninstall(*agent, c.call_context(), in->site.linux_username, dir,
                                  row.*T::path);
      !st)
    log::warn(tx.uninstall_failed, {{"install_id", row.id}, {"error", st.error()}});

  // The automatic databases go with the site's last installation of the
  // toolkit only; when the others cannot be counted they stay.
  auto others = env.db.exec(T::others_on_site, {row.site_id, row.id});
  if (!others) {
    log::warn(tx.count_failed, {{"install_id", row.id}, {"error", others.error()}});
  } else if (const int64_t remaining = others->template get<int64_t>(0, 0); remaining > 0) {
    log::info(tx.keeping, {{"remaining_installs", remaining}});
  } else {
    removeAutoDatabases(env.db, *agent, c.call_context(), row.customer_id, T::kind.db_infix,
                        row.site_id, row.id, T::db_removal);
  }

  // If this fails the row remains and the deletion can be sent again, since an uninstall that then
  // finds nothing ends in a warning at most.
  if (auto st = db::remove_id<Row>(env.db, row.id); !st)
    return answer_error(c, st.error(),
                        {.log = "toolkit: install record not removed",
                         .internal = {500, shown(st.error()), kDatabaseError}},
                        {{"install_id", row.id}});
  log::info(tx.removed_log, {{"install_id", row.id}});
  c.respond(200, nullptr, tx.removed);
}

// Lets the agent copy the installation first and records the copy afterwards, so a failed clone
// leaves no row. The source may itself be a staging copy.
template <class T>
void cloneInstall(const ToolkitEnv& env, http::Context& c, uint64_t customer_id) {
  using Row = typename T::Row;
  const StagingTexts& tx = T::staging;
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall<Row>(c, env.db, T::kind, *id, customer_id);
  if (!in) return;
  auto agent = agentForServerID(c, env.resolver, in->site.server_id);
  if (!agent) return;
  // For a source that is a copy, this is its staging directory and not the live site's root.
  const std::string document_root =
      effectiveDocRoot(in->row.staging_of_id, in->row.staging_path, in->site);
  stagingCloneRequest req;
  if (!bindInto(c, req, {.message = tx.bad_body})) return;
  const Row& src = in->row;
  const models::Site& site = in->site;

  // The host is checked for the customer who owns the source, as customer_id may be 0. A refusal
  // has been answered when nothing comes back.
  auto staging_host = stagingHostFor(c, env.db, req.target_url, src.customer_id);
  if (!staging_host) return;
  const std::string& host = *staging_host;

  // The name of the new directory depends on the time, taken from the handler's clock and not from
  // the system directly.
  const std::string target_path = stagingTargetPath(document_root, env.now());
  auto made = T::clone(*agent, c.call_context().limited(flows::kCloneCall),
                       stagingObject({{"linux_username", stagingRaw(site.linux_username)},
                                      {"document_root", stagingRaw(document_root)},
                                      {T::path_key, stagingRaw(src.*T::path)},
                                      {"target_path", stagingRaw(target_path)},
                                      {"target_url", stagingRaw(req.target_url)},
                                      {"staging_domain", stagingRaw(host)},
                                      {"php_version", stagingRaw(site.php_version)}}));
  if (!made) {
    return answer_error(
        c, made.error(),
        {.log = tx.clone_failed,
         .internal = {502, shown(made.error()), "Staging-Erstellung fehlgeschlagen"}},
        {{"install_id", src.id}});
  }
  stagingCloneReply reply = stagingCloneReplyOf(*made, host);

  // Path, database and nginx file are those the agent reported, not the ones asked for, because
  // deleteStaging and pushToLive send them back to it. Site, subscription and customer are the
  // source's, so the copy falls under the same ownership and package gate.
  Row row{.site_id = src.site_id,
          .subscription_id = src.subscription_id,
          .customer_id = src.customer_id,
          .site_title = src.site_title + " (Staging)",
          .site_url = reply.staging_url,
          .admin_user = src.admin_user,
          .admin_email = src.admin_email,
          .status = "active",
          .staging_of_id = src.id,
          .staging_path = reply.staging_path,
          .staging_domain = host,
          .staging_nginx_config = reply.nginx_config_path,
          .staging_db_name = reply.staging_db_name,
          .db_name = reply.staging_db_name};
  // The source's path is not carried over: a copy of "/blog" is recorded at "/", with staging_path
  // as its directory.
  row.*T::path = "/";
  if (auto st = db::insert(env.db, row); !st) {
    return answer_error(c, st.error(),
                        {.log = tx.record_failed,
                         .internal = {500, shown(st.error()),
                                      "Staging-Eintrag konnte nicht gespeichert werden"}});
  }
  // The id exists only after the insert; the reply was built before it.
  reply.staging_id = row.id;
  log::info(tx.created,
            {{"parent_install_id", src.id}, {"staging_install_id", row.id}, {"staging_domain", host}});

  // A source without an address, as after a failed customer lookup at install, falls back to
  // admin@ and the site's domain.
  const std::string email = src.admin_email.empty() ? "admin@" + site.domain : src.admin_email;
  // The job may outlive the request, so it owns what it uses: the shared agent and copies of both
  // strings, host included although it is a reference here. It takes the context handed to it, not
  // the request's. A refused certificate is logged and leaves the copy as it is.
  StartJob(env.lifecycle, std::string(tx.certificate_job) + host,
           [agent, host, email](const CallContext& ctx) {
             if (auto st =
                     agent::ObtainSSL(*agent, ctx.limited(flows::kCertificateCall), host, email);
                 !st) {
               log::warn(T::staging.certificate_failed, {{"domain", host}, {"error", st.error()}});
               return;
             }
             log::info(T::staging.certificate_ok, {{"domain", host}});
           });
  c.respond(201, reply, "Staging-Kopie erstellt");
}

// Reads the database only, so the list works while the server's agent is down.
template <class T>
void listStaging(const ToolkitEnv& env, http::Context& c, uint64_t customer_id) {
  using Row = typename T::Row;
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall<Row>(c, env.db, T::kind, *id, customer_id);
  if (!in) return;
  // Needs no customer filter because loadInstall has already placed the parent in the caller's
  // scope. Only direct copies match: a copy of a copy is listed under that copy, not under the
  // live installation.
  auto copies = db::list(
      env.db, db::Query<Row>().where_eq(&Row::staging_of_id, in->row.id).order_by(&Row::id));
  if (!copies)
    return answer_error(c, copies.error(),
                        {.log = "toolkit: staging list failed",
                         .internal = {500, shown(copies.error()),
                                      "Staging-Umgebungen konnten nicht geladen werden"}},
                        {{"install_id", in->row.id}});
  std::vector<stagingDTO> out;
  out.reserve(copies->size());
  for (const auto& r : *copies) out.push_back(toStagingDTO(r));
  c.ok(out);
}

namespace flows {
// The body for toolkits that set staging_id_in_body.
struct stagingIDBody {
  uint64_t staging_id = 0;
};
// Both declarations stand in the struct's own namespace, where argument-dependent lookup can find
// them.
BOOST_DESCRIBE_STRUCT(stagingIDBody, (), (staging_id))
std::span<const json::Field> zorvik_json_fields(const stagingIDBody*);
}  // namespace flows

// Deletes one copy of the installation the path names. The copy has to belong to that parent, must
// have no copies of its own, and leaves the server before its row is removed.
template <class T>
void deleteStaging(const ToolkitEnv& env, http::Context& c, uint64_t customer_id) {
  using Row = typename T::Row;
  const StagingTexts& tx = T::staging;
  auto id = parseIDParam(c);
  if (!id) return;
  uint64_t staging_id = 0;
  // Where the id stands in the path it is checked before any database read; the body variant is
  // read only after the parent has been found.
  if constexpr (!T::staging_id_in_body) {
    const std::string_view raw_id = c.param("stagingId");
    if (raw_id.empty()) return answer(c, kMissingStagingID);
    auto parsed = leadingUnsigned(raw_id);
    if (!parsed) return answer(c, kInvalidStagingID);
    staging_id = *parsed;
  }
  auto parent = loadInstall<Row>(c, env.db, T::kind, *id, customer_id);
  if (!parent) return;
  if constexpr (T::staging_id_in_body) {
    // The path's last segment is not read.
    flows::stagingIDBody req;
    if (!bindInto(c, req, {.message = tx.bad_body})) return;
    staging_id = req.staging_id;
  }
  // Matching the parent as well as the key keeps the deletion in scope: the parent is the
  // caller's, so its copy is too. The id of a live installation finds nothing, having no
  // staging_of_id.
  auto copy = db::first(
      env.db, db::Query<Row>().where_key(staging_id).where_eq(&Row::staging_of_id, parent->row.id));
  if (!copy)
    return answer_error(c, copy.error(),
                        {.log = "toolkit: staging copy lookup failed",
                         .internal = {500, shown(copy.error()), kDatabaseError},
                         .not_found = kStagingNotFound},
                        {{"staging_id", staging_id}});
  // A copy that was cloned in turn goes only after its own copies.
  auto children = hasStagingCopies<Row>(env.db, copy->id);
  if (!children)
    return answer_error(c, children.error(),
                        {.log = "toolkit: staging copies check failed",
                         .internal = {500, shown(children.error()), kDatabaseError}},
                        {{"install_id", copy->id}});
  if (*children) return answer(c, kHasStaging);

  // A copy shares its parent's site, so the parent's server is the right one.
  auto agent = agentForServerID(c, env.resolver, parent->site.server_id);
  if (!agent) return;
  // Unlike in deleteInstall, a refusal by the agent ends the request and keeps the row, which
  // holds the path, database and nginx file a second attempt needs.
  if (auto st = T::delete_staging(
          *agent, c.call_context(),
          stagingObject({{"staging_path", stagingRaw(copy->staging_path)},
                         {"staging_db_name", stagingRaw(copy->staging_db_name)},
                         {"nginx_config_path", stagingRaw(copy->staging_nginx_config)},
                         {"linux_username", stagingRaw(parent->site.linux_username)}}));
      !st) {
    return answer_error(
        c, st.error(),
        {.log = tx.agent_delete_failed,
         .internal = {502, shown(st.error()), "Staging-Löschung fehlgeschlagen"}},
        {{"staging_id", copy->id}});
  }
  // The copy is gone from the server; a row that stays would list it on.
  if (auto st = db::remove_id<Row>(env.db, copy->id); !st) {
    return answer_error(c, st.error(),
                        {.log = tx.row_delete_failed,
                         .internal = {500, shown(st.error()), kStagingRowNotRemoved}},
                        {{"id", copy->id}});
  }
  log::info(tx.deleted, {{"staging_id", copy->id}, {"parent_id", parent->row.id}});
  c.respond(200, nullptr, "Staging-Umgebung gelöscht");
}

// Brings a staging copy back into the installation it was cloned from. The id in the path is the
// copy's; the target follows from its staging_of_id.
template <class T>
void pushToLive(const ToolkitEnv& env, http::Context& c, uint64_t customer_id) {
  using Row = typename T::Row;
  const StagingTexts& tx = T::staging;
  auto id = parseIDParam(c);
  if (!id) return;
  auto copy = loadInstall<Row>(c, env.db, T::kind, *id, customer_id);
  if (!copy) return;
  // An installation without a parent is a live one and has nothing to be pushed into.
  if (!copy->row.staging_of_id) return answer(c, kNotStaging);
  // Loaded with the same customer_id, so the target is held to the caller's scope just as the copy
  // is.
  auto parent = loadInstall<Row>(c, env.db, T::kind, *copy->row.staging_of_id, customer_id);
  if (!parent) return;
  stagingPushRequest req;
  if (!bindInto(c, req, {.message = tx.bad_body})) return;
  // Only a push of the database names one; without a known one it is
  // refused before any agent is asked.
  std::string production_db;
  // Without sync_db the name stays empty and no database is looked up.
  if (req.sync_db) {
    // Unread, the live database is no "none": the push would sync into nothing.
    auto found_db = found(c,
                          productionDatabase(env.db,
                                             {.customer_id = parent->row.customer_id,
                                              .is_copy = parent->row.staging_of_id.has_value(),
                                              .db_name = parent->row.db_name,
                                              .staging_db_name = parent->row.staging_db_name}),
                          {.log = "staging push: failed to read the production database"},
                          {{"parent_id", parent->row.id}});
    if (!found_db) return;
    // An empty name means the read worked but no database is known, which gets an answer of its
    // own, apart from the failed read above.
    if (found_db->empty()) {
      log::warn(tx.no_production_db, {{"parent_id", parent->row.id},
                                      {"site_id", parent->row.site_id},
                                      {"db_name", parent->row.db_name}});
      return answer(c, kDBUnknown);
    }
    production_db = std::move(*found_db);
  }
  auto agent = agentForServerID(c, env.resolver, parent->site.server_id);
  if (!agent) return;

  // A copy of a copy goes back into its parent copy, not into the live
  // site.
  const std::string document_root =
      effectiveDocRoot(parent->row.staging_of_id, parent->row.staging_path, parent->site);
  // The target's values come from parent, the source's from copy; swapping them would overwrite
  // the copy with the live state. A push of files only sends both database names empty, so the
  // agent is given no database to write to.
  auto pushed = T::push(
      *agent, c.call_context().limited(flows::kPushCall),
      stagingObject(
          {{"linux_username", stagingRaw(parent->site.linux_username)},
           {"document_root", stagingRaw(document_root)},
           {T::path_key, stagingRaw(parent->row.*T::path)},
           {"production_url", stagingRaw(parent->row.site_url)},
           {"staging_path", stagingRaw(copy->row.staging_path)},
           {"staging_url", stagingRaw(copy->row.site_url)},
           {"production_db", stagingRaw(production_db)},
           {"staging_db", stagingRaw(req.sync_db ? copy->row.staging_db_name : std::string())},
           {"sync_files", stagingRaw(req.sync_files)},
           {"sync_db", stagingRaw(req.sync_db)}}));
  if (!pushed) {
    return answer_error(
        c, pushed.error(),
        {.log = tx.push_failed,
         .internal = {502, shown(pushed.error()), "Push to Live fehlgeschlagen"}},
        {{"staging_id", copy->row.id}, {"parent_id", parent->row.id}});
  }
  log::info(tx.pushed, {{"staging_id", copy->row.id}, {"parent_id", parent->row.id}});
  // An agent that returned nothing gives a reply without data; otherwise its result is passed on
  // unchanged.
  if (pushed->empty()) return c.respond(200, nullptr, "Staging erfolgreich auf Live übertragen");
  c.respond(200, *pushed, "Staging erfolgreich auf Live übertragen");
}

}  // namespace zorvik::handlers
