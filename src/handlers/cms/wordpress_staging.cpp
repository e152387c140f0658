// Staging copies of a WordPress installation (clone, list, delete) and
// push to live on the shared flows (toolkit_flows.h), and the migration of
// a site from an uploaded archive, which is passed on to the agent while it
// arrives.

#include "handlers/cms/wordpress_staging.h"

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cert_endpoints.h"
#include "agent/source_on_loop.h"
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

using models::WordPressInstallation;

constexpr Answer kMissingFields{400, "missing fields", "Pflichtfelder: old_url, new_url"};
// Sent together with the reason from MigrateForm::file_error, hence a text and not a complete
// Answer.
constexpr std::string_view kMissingFile = "Backup-Datei fehlt";
constexpr Answer kInvalidFileName{400, "invalid filename", "Ungültiger Dateiname"};

struct wpMigrateReply {
  std::string wp_version, site_title;
};
// Lists the members for reflection. A member added to the struct must be added here too, or code
// that walks the description will not see it.
BOOST_DESCRIBE_STRUCT(wpMigrateReply, (), (wp_version, site_title))

// The fields that come before the archive, and the archive's head.
struct MigrateForm {
  // Stay empty when the field is missing or comes after the archive; handleMigrate refuses both
  // cases alike.
  std::string old_url, new_url;
  // Just the part's head. The content is still unread and is taken from the form later.
  std::optional<http::PassThroughForm::Part> file;
  std::string file_error;  // why there is none
};

// Reads the form up to the part "file": the text fields the migration
// needs must come first, since the archive is passed on as it arrives.
// nullopt when the body could not be read (answered).
std::optional<MigrateForm> readMigrateForm(http::Context& c,
                                           std::optional<http::PassThroughForm>& form) {
  MigrateForm out;
  // The form pulls the body piece by piece through this callback, which holds c by reference, so
  // the form must not outlive the request's context.
  auto opened = http::PassThroughForm::Open(
      c.header("Content-Type"), [&c](std::string& piece) { return c.read_body_piece(piece); });
  if (!opened) {
    // A body that is no readable form is not answered here. The reason is kept and the caller
    // decides, as with the other form errors below.
    out.file_error = opened.error().message();
    return out;
  }
  // Handed to the caller's variable because the archive is read from the form after this function
  // has returned.
  form = std::move(*opened);
  for (;;) {
    auto part = form->next();
    if (!part) {
      // Tells two failures apart: if reading the body failed, an answer is already written;
      // otherwise the form is malformed and the reason is passed on.
      if (c.written()) return std::nullopt;
      out.file_error = part.error().message();
      return out;
    }
    if (!*part) {
      out.file_error = "multipart: no file part \"file\"";
      return out;
    }
    // A part named "file" without a filename is a plain text field and is skipped below.
    if ((*part)->name == "file" && !(*part)->filename.empty()) {
      // Returns with the archive's content unread. With the order old_url, file, new_url the
      // second address is never seen and the form counts as incomplete.
      out.file = std::move(**part);
      return out;
    }
    // Other uploads and unknown text fields are passed over without reading their value into
    // memory.
    if (!(*part)->filename.empty() || ((*part)->name != "old_url" && (*part)->name != "new_url"))
      continue;
    // Reads the current part, so it must come before the next call of next(). If a field is
    // repeated, the later value replaces the earlier one.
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

// The wording the shared staging flows use for this toolkit. The handlers below choose it by
// naming WordPressToolkit as the template argument.
const StagingTexts WordPressToolkit::staging{
    .bad_body = "",
    .clone_failed = "staging clone failed",
    .record_failed = "failed to create staging install record",
    .created = "staging environment created and registered",
    .certificate_job = "wordpress staging certificate ",
    .certificate_failed = "wordpress staging: SSL obtain failed (non-fatal)",
    .certificate_ok = "wordpress staging: SSL obtained",
    .agent_delete_failed = "agent WPDeleteStaging failed",
    .row_delete_failed = "failed to delete staging install record",
    .deleted = "staging environment deleted",
    .no_production_db = "could not find production DB record for push-to-live",
    .push_failed = "push-to-live failed",
    .pushed = "push-to-live completed",
};

// This and the next three handlers add nothing to the shared flows but the toolkit and the
// environment. A customer_id of 0 is the admin's call, as the table at the end shows.
void WordPressHandler::handleClone(http::Context& c, uint64_t customer_id) {
  cloneInstall<WordPressToolkit>(env(), c, customer_id);
}

void WordPressHandler::handleGetStaging(http::Context& c, uint64_t customer_id) {
  listStaging<WordPressToolkit>(env(), c, customer_id);
}

void WordPressHandler::handleDeleteStaging(http::Context& c, uint64_t customer_id) {
  deleteStaging<WordPressToolkit>(env(), c, customer_id);
}

void WordPressHandler::handlePushToLive(http::Context& c, uint64_t customer_id) {
  pushToLive<WordPressToolkit>(env(), c, customer_id);
}

// Checks the form, provisions a database, marks the row and streams the archive to the agent, then
// records the outcome. The status goes from "migrating" to "active" or "error".
void WordPressHandler::handleMigrate(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  const WordPressInstallation& w = in->row;

  // The archive is never held: it goes to the agent while it arrives.
  c.set_body_limit(std::numeric_limits<uint64_t>::max());
  // Declared here and not in the reader, since the agent call below still draws the archive from
  // it.
  std::optional<http::PassThroughForm> form;
  auto fields = readMigrateForm(c, form);
  if (!fields) return;
  // Checked before the file, so a form that sends the archive first is told about missing fields.
  if (fields->old_url.empty() || fields->new_url.empty()) return answer(c, kMissingFields);
  // Both reach the agent's search and replace in the database.
  if (!plainURL(fields->old_url, true)) return answer(c, {400, "invalid old_url", "Ungültige URL"});
  if (!plainURL(fields->new_url, true)) return answer(c, {400, "invalid new_url", "Ungültige URL"});
  if (fields->file && (text::has_control(fields->file->filename) ||
                       fields->file->filename.size() > 255))
    return answer(c, kInvalidFileName);

  // The agent calls before the archive run on a handler thread; the archive
  // then goes to the agent from here as it arrives (SourceOnLoop), so that
  // no thread waits for the client.
  std::shared_ptr<agent::Client> agent;
  // Filled on the handler thread through the reference capture and read here once run_blocking has
  // returned.
  std::optional<DBCredentials> database;
  if (!c.run_blocking([&] {
        agent = agentForServerID(c, in->site.server_id);
        if (agent) database = provisionWordPressDB(c, *agent, in->site);
      }))
    return;
  // Without an agent the database step is not tried, so this covers a failure of either.
  if (!agent || !database) return;
  if (!fields->file) return answer(c, {400, fields->file_error, kMissingFile});

  // Must be set before the transfer starts: scanSites leaves a row with this status alone, so a
  // scan in the meantime cannot turn it back to "active".
  best_effort(c,
              db::update_id<WordPressInstallation>(*db_, w.id,
                                                   {{&WordPressInstallation::status, "migrating"}}),
              "wordpress: mark migrating", {{"install_id", w.id}});
  // Works by being in scope and is not named again. It has to live until the agent call below has
  // returned.
  agent::SourceOnLoop on_loop(
      [&c](std::move_only_function<void()> work) { return c.run_blocking(std::move(work)); });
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
  // The row must leave "migrating" on this path too, or later scans would keep treating the
  // installation as busy.
  if (!migrated) {
    best_effort(c,
                db::update_id<WordPressInstallation>(*db_, w.id,
                                                     {{&WordPressInstallation::status, "error"}}),
                "wordpress: mark migration failed", {{"install_id", w.id}});
    // A body that could not be read is answered already.
    if (c.written()) {
      log::error("wordpress migration failed", {{"install_id", w.id}, {"error", migrated.error()}});
      // A second answer must not follow the one already written, so this path just logs.
      return;
    }
    return answer_error(c, migrated.error(),
                        {.log = "wordpress migration failed",
                         .internal = {502, shown(migrated.error()), "Migration fehlgeschlagen"}},
                        {{"install_id", w.id}});
  }
  // The new address becomes the site's URL and the old one is kept as its origin. The database's
  // name is stored for later use by push to live; its user and password are not written here.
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

// The 0 is the customer_id each handler receives, meaning no restriction to one customer.
constexpr Thin<WordPressHandler, uint64_t> kStagingAdmin[] = {
    {"AdminClone", &WordPressHandler::handleClone, 0},
    {"AdminGetStaging", &WordPressHandler::handleGetStaging, 0},
    {"AdminDeleteStaging", &WordPressHandler::handleDeleteStaging, 0},
    {"AdminPushToLive", &WordPressHandler::handlePushToLive, 0},
    {"AdminMigrate", &WordPressHandler::handleMigrate, 0},
};

// The same methods as for admins, without a fixed id: the customer's own has to be supplied per
// request. Each entry is marked as gated.
constexpr CustomerEntry<WordPressHandler> kStagingCustomer[] = {
    {"CustomerClone", Gate::kGated, &WordPressHandler::handleClone},
    {"CustomerGetStaging", Gate::kGated, &WordPressHandler::handleGetStaging},
    {"CustomerDeleteStaging", Gate::kGated, &WordPressHandler::handleDeleteStaging},
    {"CustomerPushToLive", Gate::kGated, &WordPressHandler::handlePushToLive},
    {"CustomerMigrate", Gate::kGated, &WordPressHandler::handleMigrate},
};

}  // namespace

// Registers the admin entries first. If that fails, its status is returned and the customer
// entries are not bound.
Status bindWordPressStaging(Bindings& bindings, std::shared_ptr<WordPressHandler> wp) {
  if (auto st = bindings.bind("WordPressHandler", wp, kStagingAdmin); !st) return st;
  // Fetched before the call below because wp is moved there, and the order in which arguments are
  // evaluated is not fixed.
  auto db = wp->pool();
  return bindCustomerEntries(bindings, "WordPressHandler", std::move(wp), std::move(db),
                             kWordPressKind, kStagingCustomer);
}

}  // namespace zorvik::handlers
