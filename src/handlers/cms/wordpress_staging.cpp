// Staging copies of a WordPress installation (clone, list, delete), push
// to live, and the migration of a site from an uploaded archive, which is
// passed on to the agent while it arrives.

#include "handlers/cms/wordpress_staging.h"

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cert_endpoints.h"
#include "agent/wordpress_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/staging.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/sites/site_handler.h"
#include "http/multipart.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;
using models::WordPressInstallation;

constexpr auto kCloneCall = 120s;
constexpr auto kPushCall = 180s;
constexpr auto kCertificateCall = 120s;

constexpr Answer kMissingStagingID{400, "missing stagingId", "Staging-ID fehlt"};
constexpr Answer kInvalidStagingID{400, "invalid stagingId", "Ungültige Staging-ID"};
constexpr Answer kMissingFields{400, "missing fields", "Pflichtfelder: old_url, new_url"};
constexpr std::string_view kMissingFile = "Backup-Datei fehlt";
constexpr Answer kInvalidFileName{400, "invalid filename", "Ungültiger Dateiname"};

struct wpMigrateReply {
  std::string wp_version, site_title;
};
BOOST_DESCRIBE_STRUCT(wpMigrateReply, (), (wp_version, site_title))

// The fields that come before the archive, and the archive's head.
struct MigrateForm {
  std::string old_url, new_url;
  std::optional<http::PassThroughForm::Part> file;
  std::string file_error;  // why there is none
};

// Reads the form up to the part "file": the text fields the migration
// needs must come first, since the archive is passed on as it arrives.
// nullopt when the body could not be read (answered).
std::optional<MigrateForm> readMigrateForm(http::Context& c,
                                           std::optional<http::PassThroughForm>& form) {
  MigrateForm out;
  auto opened = http::PassThroughForm::Open(
      c.header("Content-Type"), [&c](std::string& piece) { return c.read_body_piece(piece); });
  if (!opened) {
    out.file_error = opened.error().message();
    return out;
  }
  form = std::move(*opened);
  for (;;) {
    auto part = form->next();
    if (!part) {
      if (c.written()) return std::nullopt;
      out.file_error = part.error().message();
      return out;
    }
    if (!*part) {
      out.file_error = "multipart: no file part \"file\"";
      return out;
    }
    if ((*part)->name == "file" && !(*part)->filename.empty()) {
      out.file = std::move(**part);
      return out;
    }
    if (!(*part)->filename.empty() || ((*part)->name != "old_url" && (*part)->name != "new_url"))
      continue;
    auto value = form->value();
    if (!value) {
      if (c.written()) return std::nullopt;
      out.file_error = value.error().message();
      return out;
    }
    ((*part)->name == "old_url" ? out.old_url : out.new_url) = std::move(*value);
  }
}

}  // namespace

void WordPressHandler::handleClone(http::Context& c, uint64_t customer_id) {
  auto t = target(c, customer_id);
  if (!t) return;
  stagingCloneRequest req;
  if (!c.bind(req, "")) return;
  const WordPressInstallation& src = t->in.row;
  const models::Site& site = t->in.site;

  auto staging_host = stagingHostFor(c, *db_, req.target_url, src.customer_id);
  if (!staging_host) return;
  const std::string& host = *staging_host;

  const std::string target_path = stagingTargetPath(t->document_root, now_());
  auto made = agent::WPClone(*t->agent, c.call_context().limited(kCloneCall),
                             stagingObject({{"linux_username", stagingRaw(site.linux_username)},
                                            {"document_root", stagingRaw(t->document_root)},
                                            {"wp_path", stagingRaw(src.wp_path)},
                                            {"target_path", stagingRaw(target_path)},
                                            {"target_url", stagingRaw(req.target_url)},
                                            {"staging_domain", stagingRaw(host)},
                                            {"php_version", stagingRaw(site.php_version)}}));
  if (!made) {
    log::error("staging clone failed", {{"install_id", src.id}, {"error", made.error()}});
    return answer(c, {502, made.error().message(), "Staging-Erstellung fehlgeschlagen"});
  }
  stagingCloneReply reply = stagingCloneReplyOf(*made, host);

  WordPressInstallation row{.site_id = src.site_id,
                            .subscription_id = src.subscription_id,
                            .customer_id = src.customer_id,
                            .wp_path = "/",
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
  if (auto st = db::insert(*db_, row); !st) {
    log::error("failed to create staging install record", {{"error", st.error()}});
    return answer(
        c, {500, st.error().message(), "Staging-Eintrag konnte nicht gespeichert werden"});
  }
  reply.staging_id = row.id;
  log::info("staging environment created and registered",
            {{"parent_install_id", src.id},
             {"staging_install_id", row.id},
             {"staging_domain", host}});

  const std::string email = src.admin_email.empty() ? "admin@" + site.domain : src.admin_email;
  StartJob(lifecycle_, "wordpress staging certificate " + host,
           [agent = t->agent, host, email](const CallContext& ctx) {
             if (auto st = agent::ObtainSSL(*agent, ctx.limited(kCertificateCall), host, email);
                 !st) {
               log::warn("wordpress staging: SSL obtain failed (non-fatal)",
                         {{"domain", host}, {"error", st.error()}});
               return;
             }
             log::info("wordpress staging: SSL obtained", {{"domain", host}});
           });
  c.respond(201, reply, "Staging-Kopie erstellt");
}

void WordPressHandler::handleGetStaging(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  auto copies = db::list(*db_, db::Query<WordPressInstallation>()
                                   .where_eq(&WordPressInstallation::staging_of_id, in->row.id)
                                   .order_by(&WordPressInstallation::id));
  if (!copies)
    return answer(
        c, {500, copies.error().message(), "Staging-Umgebungen konnten nicht geladen werden"});
  std::vector<stagingDTO> out;
  out.reserve(copies->size());
  for (const auto& w : *copies) out.push_back(toStagingDTO(w));
  c.ok(out);
}

void WordPressHandler::handleDeleteStaging(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  const std::string_view raw_id = c.param("stagingId");
  if (raw_id.empty()) return answer(c, kMissingStagingID);
  auto staging_id = leadingUnsigned(raw_id);
  if (!staging_id) return answer(c, kInvalidStagingID);
  auto parent = loadInstall(c, *id, customer_id);
  if (!parent) return;
  auto copy = db::first(*db_, db::Query<WordPressInstallation>()
                                  .where_key(*staging_id)
                                  .where_eq(&WordPressInstallation::staging_of_id, parent->row.id));
  if (!copy) {
    if (db::is_not_found(copy.error())) return answer(c, kStagingNotFound);
    return answer(c, {500, copy.error().message(), kDatabaseError});
  }
  // A copy that was cloned in turn goes only after its own copies.
  auto children = hasStagingCopies<WordPressInstallation>(*db_, copy->id);
  if (!children) return answer(c, {500, children.error().message(), kDatabaseError});
  if (*children) return answer(c, kHasStaging);

  auto agent = agentForServerID(c, parent->site.server_id);
  if (!agent) return;
  if (auto st = agent::WPDeleteStaging(
          *agent, c.call_context(),
          stagingObject({{"staging_path", stagingRaw(copy->staging_path)},
                         {"staging_db_name", stagingRaw(copy->staging_db_name)},
                         {"nginx_config_path", stagingRaw(copy->staging_nginx_config)},
                         {"linux_username", stagingRaw(parent->site.linux_username)}}));
      !st) {
    log::error("agent WPDeleteStaging failed", {{"staging_id", copy->id}, {"error", st.error()}});
    return answer(c, {502, st.error().message(), "Staging-Löschung fehlgeschlagen"});
  }
  if (auto st = db::remove_id<WordPressInstallation>(*db_, copy->id); !st)
    log::error("failed to delete staging install record", {{"id", copy->id}, {"error", st.error()}});
  log::info("staging environment deleted", {{"staging_id", copy->id}, {"parent_id", parent->row.id}});
  c.respond(200, nullptr, "Staging-Umgebung gelöscht");
}

void WordPressHandler::handlePushToLive(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto copy = loadInstall(c, *id, customer_id);
  if (!copy) return;
  if (!copy->row.staging_of_id) return answer(c, kNotStaging);
  auto parent = loadInstall(c, *copy->row.staging_of_id, customer_id);
  if (!parent) return;
  stagingPushRequest req;
  if (!c.bind(req, "")) return;
  const std::string production_db = productionDatabase(
      *db_,
      {.customer_id = parent->row.customer_id,
       .site_id = parent->row.site_id,
       .is_copy = parent->row.staging_of_id.has_value(),
       .staging_db_name = parent->row.staging_db_name},
      kWordPressKind.db_infix, "could not find production DB record for push-to-live");
  auto agent = agentForServerID(c, parent->site.server_id);
  if (!agent) return;

  // A copy of a copy goes back into its parent copy, not into the live
  // site.
  const std::string document_root =
      effectiveDocRoot(parent->row.staging_of_id, parent->row.staging_path, parent->site);
  auto pushed = agent::WPPushToLive(
      *agent, c.call_context().limited(kPushCall),
      stagingObject(
          {{"linux_username", stagingRaw(parent->site.linux_username)},
           {"document_root", stagingRaw(document_root)},
           {"wp_path", stagingRaw(parent->row.wp_path)},
           {"production_url", stagingRaw(parent->row.site_url)},
           {"staging_path", stagingRaw(copy->row.staging_path)},
           {"staging_url", stagingRaw(copy->row.site_url)},
           {"production_db", stagingRaw(req.sync_db ? production_db : std::string())},
           {"staging_db", stagingRaw(req.sync_db ? copy->row.staging_db_name : std::string())},
           {"sync_files", stagingRaw(req.sync_files)},
           {"sync_db", stagingRaw(req.sync_db)}}));
  if (!pushed) {
    log::error("push-to-live failed", {{"staging_id", copy->row.id},
                                       {"parent_id", parent->row.id},
                                       {"error", pushed.error()}});
    return answer(c, {502, pushed.error().message(), "Push to Live fehlgeschlagen"});
  }
  log::info("push-to-live completed", {{"staging_id", copy->row.id}, {"parent_id", parent->row.id}});
  if (pushed->empty()) return c.respond(200, nullptr, "Staging erfolgreich auf Live übertragen");
  c.respond(200, *pushed, "Staging erfolgreich auf Live übertragen");
}

void WordPressHandler::handleMigrate(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  const WordPressInstallation& w = in->row;

  // The archive is never held: it goes to the agent while it arrives.
  c.set_body_limit(std::numeric_limits<uint64_t>::max());
  std::optional<http::PassThroughForm> form;
  auto fields = readMigrateForm(c, form);
  if (!fields) return;
  if (fields->old_url.empty() || fields->new_url.empty()) return answer(c, kMissingFields);
  // Both reach the agent's search and replace in the database.
  if (!plainURL(fields->old_url, true)) return answer(c, {400, "invalid old_url", "Ungültige URL"});
  if (!plainURL(fields->new_url, true)) return answer(c, {400, "invalid new_url", "Ungültige URL"});
  if (fields->file && (text::has_control(fields->file->filename) ||
                       fields->file->filename.size() > 255))
    return answer(c, kInvalidFileName);

  auto agent = agentForServerID(c, in->site.server_id);
  if (!agent) return;
  auto database = provisionWordPressDB(c, *agent, in->site);
  if (!database) return;
  if (!fields->file) return answer(c, {400, fields->file_error, kMissingFile});

  best_effort(c,
              db::update_id<WordPressInstallation>(*db_, w.id,
                                                   {{&WordPressInstallation::status, "migrating"}}),
              "wordpress: mark migrating", {{"install_id", w.id}});
  auto migrated = agent::WPMigrateFromBackup(
      *agent, c.call_context(),
      {.linux_username = in->site.linux_username,
       .document_root = effectiveDocRoot(w.staging_of_id, w.staging_path, in->site),
       .wp_path = w.wp_path,
       .old_url = fields->old_url,
       .new_url = fields->new_url,
       .db_name = database->name,
       .db_user = database->user,
       .db_password = database->password,
       .archive = form->content(),
       .filename = fields->file->filename});
  if (!migrated) {
    best_effort(c,
                db::update_id<WordPressInstallation>(*db_, w.id,
                                                     {{&WordPressInstallation::status, "error"}}),
                "wordpress: mark migration failed", {{"install_id", w.id}});
    log::error("wordpress migration failed", {{"install_id", w.id}, {"error", migrated.error()}});
    // A body that could not be read is answered already.
    if (c.written()) return;
    return answer(c, {502, migrated.error().message(), "Migration fehlgeschlagen"});
  }
  best_effort(c,
              db::update_id<WordPressInstallation>(
                  *db_, w.id,
                  {{&WordPressInstallation::status, "active"},
                   {&WordPressInstallation::wp_version, migrated->wp_version},
                   {&WordPressInstallation::site_title, migrated->site_title},
                   {&WordPressInstallation::site_url, fields->new_url},
                   {&WordPressInstallation::migrated_from, fields->old_url},
                   {&WordPressInstallation::db_name, database->name}}),
              "wordpress: mark migration done", {{"install_id", w.id}});
  log::info("wordpress migration completed via panel",
            {{"install_id", w.id}, {"old_url", fields->old_url}, {"new_url", fields->new_url}});
  c.respond(200, wpMigrateReply{migrated->wp_version, migrated->site_title},
            "Migration erfolgreich abgeschlossen");
}

namespace {

constexpr Thin<WordPressHandler, uint64_t> kStagingAdmin[] = {
    {"AdminClone", &WordPressHandler::handleClone, 0},
    {"AdminGetStaging", &WordPressHandler::handleGetStaging, 0},
    {"AdminDeleteStaging", &WordPressHandler::handleDeleteStaging, 0},
    {"AdminPushToLive", &WordPressHandler::handlePushToLive, 0},
    {"AdminMigrate", &WordPressHandler::handleMigrate, 0},
};

constexpr CustomerEntry<WordPressHandler> kStagingCustomer[] = {
    {"CustomerClone", Gate::kGated, &WordPressHandler::handleClone},
    {"CustomerGetStaging", Gate::kGated, &WordPressHandler::handleGetStaging},
    {"CustomerDeleteStaging", Gate::kGated, &WordPressHandler::handleDeleteStaging},
    {"CustomerPushToLive", Gate::kGated, &WordPressHandler::handlePushToLive},
    {"CustomerMigrate", Gate::kGated, &WordPressHandler::handleMigrate},
};

}  // namespace

Status bindWordPressStaging(Bindings& bindings, std::shared_ptr<WordPressHandler> wp) {
  if (auto st = bindings.bind("WordPressHandler", wp, kStagingAdmin); !st) return st;
  auto db = wp->pool();
  return bindCustomerEntries(bindings, "WordPressHandler", std::move(wp), std::move(db),
                             kWordPressKind, kStagingCustomer);
}

}  // namespace zorvik::handlers
