// Updates of one installation (core, plugins, themes, a core rollback),
// its update and mail settings, and the administrators' update of every
// installation at once.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/endpoint.h"
#include "agent/wordpress_endpoints.h"
#include "base/call_context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using models::WordPressInstallation;
using namespace std::chrono_literals;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";

// The list may be missing or empty: the record has no field rules, and updateExtensions treats
// both cases alike.
struct wpUpdateExtensionsRequest {
  std::vector<std::string> slugs;
};
BOOST_DESCRIBE_STRUCT(wpUpdateExtensionsRequest, (), (slugs))

struct wpRollbackRequest {
  // The version to go back to. It is the one key of this file's requests that is marked as
  // required, since a rollback has no sensible default.
  std::string version;
};
BOOST_DESCRIBE_STRUCT(wpRollbackRequest, (), (version))
constexpr json::Field kRollbackFields[] = {{"version", "", json::kRequired}};

// handleUpdateAutoUpdate writes all three values each time. A key that the body leaves out
// therefore stores false; it does not keep the earlier setting.
struct wpAutoUpdateRequest {
  bool auto_update_core = false;
  bool auto_update_plugins = false;
  bool auto_update_themes = false;
};
BOOST_DESCRIBE_STRUCT(wpAutoUpdateRequest, (),
                      (auto_update_core, auto_update_plugins, auto_update_themes))

struct wpNotifyPrefsRequest {
  // Both values are written on each save, so a missing key switches that mail off.
  bool notify_updates = false;
  bool notify_vulnerabilities = false;
};
BOOST_DESCRIBE_STRUCT(wpNotifyPrefsRequest, (), (notify_updates, notify_vulnerabilities))

struct massUpdateError {
  // One failed installation of a mass update. The domain is always written, the error text is left
  // out of the answer when it is empty.
  std::string domain;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(massUpdateError, (), (domain, error))
constexpr json::Field kMassErrorFields[] = {{"error", "", json::kOmitEmpty}};

// The two counts add up to the number of installations that were tried, and errors, once set,
// holds exactly failed entries. The function deliver in AdminMassUpdate keeps both true by
// changing them under one lock.
struct massUpdateResult {
  int64_t updated = 0;
  int64_t failed = 0;
  std::optional<std::vector<massUpdateError>> errors;  // null when nothing failed
};
BOOST_DESCRIBE_STRUCT(massUpdateResult, (), (updated, failed, errors))

// Installations that an install or a migration is still writing are left
// alone; a copy, an active and a failed installation are updated alike.
constexpr db::Sql kMassAll =
    "SELECT w.id, w.wp_path, w.staging_of_id, w.staging_path, s.id AS site_id, "
    "s.linux_username, s.document_root, s.server_id, s.domain "
    "FROM wordpress_installations w LEFT JOIN sites s ON s.id = w.site_id "
    "WHERE w.status NOT IN ('installing', 'migrating')";
// The parameter goes to the database as the text it is: one that is no
// number fails there.
constexpr db::Sql kMassOnServer =
    "SELECT w.id, w.wp_path, w.staging_of_id, w.staging_path, s.id AS site_id, "
    "s.linux_username, s.document_root, s.server_id, s.domain "
    "FROM wordpress_installations w LEFT JOIN sites s ON s.id = w.site_id "
    "WHERE w.status NOT IN ('installing', 'migrating') AND s.server_id = $1::text::bigint";

// Bounds the threads of one request, not of the whole program: two mass updates at the same time
// have four slots each.
constexpr size_t kMassSlots = 4;
// The time for the whole run, not for one installation: it is put on the context once, before the
// workers start, and all agent calls share it.
constexpr auto kMassDeadline = 10min;

// Holds copies of the columns an update needs, so the workers do not read the result set. Of site
// only id, linux_username, document_root, server_id and domain are filled; the rest keeps its
// defaults. If effectiveDocRoot or the agent lookup comes to need another member, both queries
// must select it and the loop must copy it.
struct MassItem {
  std::string wp_path;
  std::optional<uint64_t> staging_of_id;
  std::string staging_path;
  models::Site site;
};

// Overloads picked by the type of the pointer, which is never read. They give the field rules of
// the rollback body and of one mass update error.
std::span<const json::Field> zorvik_json_fields(const wpRollbackRequest*) { return kRollbackFields; }
std::span<const json::Field> zorvik_json_fields(const massUpdateError*) { return kMassErrorFields; }

}  // namespace

// Updates the core first and reads the version afterwards, so the stored version is what the site
// then runs. A handler here leaves without answering when target returns nothing, which relies on
// target having answered the request itself.
void WordPressHandler::handleUpdateCore(http::Context& c, uint64_t customer_id) {
  auto t = target(c, customer_id);
  if (!t) return;
  const auto& site = t->in.site;
  if (auto st = agent::WPUpdateCore(*t->agent, c.call_context(), site.linux_username,
                                    t->document_root, t->in.row.wp_path, "");
      !st)
    return answer_error(c, st.error(),
                        {.log = "wordpress: core update failed",
                         .internal = {502, shown(st.error()), "Core-Update fehlgeschlagen"}},
                        {{"install_id", t->in.row.id}});
  // The version is the agent's word after the update; a failed read keeps
  // the stored one until the next refresh.
  if (auto details = agent::WPGetDetails(*t->agent, c.call_context(), site.linux_username,
                                         t->document_root, t->in.row.wp_path, "")) {
    // The site is already updated at this point, so failing to store the version must not turn the
    // answer into an error: it is logged and the request still ends with 200.
    best_effort(c,
                db::update_id<WordPressInstallation>(
                    *db_, t->in.row.id, {{&WordPressInstallation::wp_version, details->wp_version}}),
                "wordpress: store version after core update", {{"install_id", t->in.row.id}});
  }
  c.respond(200, nullptr, "Core aktualisiert");
}

// Common path of the plugin and theme updates; themes selects the agent function and the messages.
// The installation is looked up with customer_id before the body or the agent is touched, so a
// request that finds none ends there.
void WordPressHandler::updateExtensions(http::Context& c, uint64_t customer_id, bool themes) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  // What decodes is used; anything else sends no slugs, and the agent
  // decides what an empty list updates.
  agent::List<std::string> slugs;
  auto r = bodyAs<wpUpdateExtensionsRequest>(c, {.defaults = true});
  if (!r) return;
  // An empty list from the body is not moved over, so {"slugs": []} and a body without the key
  // lead to the same call, with slugs at its default.
  if (!r->slugs.empty()) slugs = std::move(r->slugs);
  auto agent = agentForServerID(c, in->site.server_id);
  if (!agent) return;
  // The root is worked out from the staging fields of the installation as well as the site.
  // Passing the site's own document_root would ignore those fields for a staging copy.
  const std::string root = effectiveDocRoot(in->row.staging_of_id, in->row.staging_path, in->site);
  // The conditional compiles only while both agent functions have the same signature; a parameter
  // added to one needs the other to follow.
  const auto call = themes ? agent::WPUpdateThemes : agent::WPUpdatePlugins;
  if (auto st = call(*agent, c.call_context(), in->site.linux_username, root, in->row.wp_path,
                     std::move(slugs));
      !st)
    return answer_error(
        c, st.error(),
        {.log = "wordpress: extension update failed",
         .internal = {502, shown(st.error()),
                      themes ? "Theme-Update fehlgeschlagen" : "Plugin-Update fehlgeschlagen"}},
        {{"install_id", in->row.id}, {"themes", themes}});
  c.respond(200, nullptr, themes ? "Themes aktualisiert" : "Plugins aktualisiert");
}

void WordPressHandler::handleUpdatePlugins(http::Context& c, uint64_t customer_id) {
  updateExtensions(c, customer_id, false);
}

void WordPressHandler::handleUpdateThemes(http::Context& c, uint64_t customer_id) {
  updateExtensions(c, customer_id, true);
}

// Relays the rollback and stores nothing: unlike handleUpdateCore it does not write a version to
// the installation's row.
void WordPressHandler::handleRollbackCore(http::Context& c, uint64_t customer_id) {
  auto t = target(c, customer_id);
  if (!t) return;
  wpRollbackRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  // This endpoint takes a map of raw JSON, so each value is encoded before it goes in.
  // json::encode adds the quotes and escapes, which turns the version 6.4 into "6.4" with its
  // quotes; the plain text would be read as a number or break the document.
  agent::JSONMap body;
  body["linux_username"] = json::Raw{json::encode(t->in.site.linux_username)};
  body["document_root"] = json::Raw{json::encode(t->document_root)};
  body["wp_path"] = json::Raw{json::encode(t->in.row.wp_path)};
  body["version"] = json::Raw{json::encode(req.version)};
  auto result = agent::WPRollbackCore(*t->agent, c.call_context(), body);
  if (!result)
    return answer_error(c, result.error(),
                        {.log = "wordpress: core rollback failed",
                         .internal = {502, shown(result.error()), "Rollback fehlgeschlagen"}},
                        {{"install_id", t->in.row.id}});
  // With nothing to report from the agent the answer has null as its data instead of an empty
  // object.
  if (result->empty()) return c.respond(200, nullptr, "WordPress zurückgesetzt");
  c.respond(200, *result, "WordPress zurückgesetzt");
}

// Only stores the settings; no agent is called, so saving works while the server is out of reach.
void WordPressHandler::handleUpdateAutoUpdate(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  wpAutoUpdateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  using W = WordPressInstallation;
  // The three columns go into one update, so a failure does not leave some of them changed and
  // others not.
  if (auto st = db::update_id<W>(*db_, in->row.id,
                                 {{&W::auto_update_core, req.auto_update_core},
                                  {&W::auto_update_plugins, req.auto_update_plugins},
                                  {&W::auto_update_themes, req.auto_update_themes}});
      !st)
    return answer_error(c, st.error(),
                        {.log = "wordpress: auto-update settings not saved",
                         .internal = {500, shown(st.error()), kDatabaseError}},
                        {{"install_id", in->row.id}});
  log::info("wordpress auto-update settings saved", {{"install_id", in->row.id},
                                                     {"core", req.auto_update_core},
                                                     {"plugins", req.auto_update_plugins},
                                                     {"themes", req.auto_update_themes}});
  c.respond(200, nullptr, "Auto-Update-Einstellungen gespeichert");
}

// Stores both mail switches and, where a mail is newly switched on, resets the count of what was
// already reported.
void WordPressHandler::handleUpdateNotifyPrefs(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  wpNotifyPrefsRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  using W = WordPressInstallation;
  // A vector, since the number of columns varies: two for a plain save, up to four when both mails
  // are switched on at once.
  std::vector<db::Set<W>> sets = {{&W::notify_updates, req.notify_updates},
                                  {&W::notify_vulnerabilities, req.notify_vulnerabilities}};
  // Switching a mail on reports every current item on the scan's next run.
  if (req.notify_updates && !in->row.notify_updates)
    sets.push_back({&W::notified_update_count, int64_t{0}});
  // The counter is reset only on the step from off to on. Sending true while the stored value is
  // already true adds nothing here, so saving the form again does not cause old items to be
  // reported twice.
  if (req.notify_vulnerabilities && !in->row.notify_vulnerabilities)
    sets.push_back({&W::notified_vuln_count, int64_t{0}});
  // The counters travel in the same update as the switches, so a mail cannot end up switched on
  // with its old count.
  if (auto st = db::update<W>(*db_, db::Query<W>().where_key(in->row.id),
                              std::span<const db::Set<W>>(sets));
      !st)
    return answer_error(c, st.error(),
                        {.log = "wordpress: notify prefs not saved",
                         .internal = {500, shown(st.error()), kDatabaseError}},
                        {{"install_id", in->row.id}});
  log::info("wordpress notify prefs saved", {{"install_id", in->row.id},
                                             {"updates", req.notify_updates},
                                             {"vulnerabilities", req.notify_vulnerabilities}});
  c.respond(200, nullptr, "Benachrichtigungen gespeichert");
}

// Reads the list, spreads it over worker threads and answers only when all of them are done, so
// the request can stay open for about as long as kMassDeadline. A failed installation does not
// fail the request: the answer is 200 and carries the counts and error texts. Only a failed list
// query ends in an error.
void WordPressHandler::AdminMassUpdate(http::Context& c) {
  const std::string server_id(c.query("server_id"));
  // The server is passed as a bound parameter, never joined into the SQL text. An absent parameter
  // and an empty one both select all servers.
  auto rows = server_id.empty() ? db_->exec(kMassAll) : db_->exec(kMassOnServer, {server_id});
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = "wordpress: mass update list failed",
                         .internal = {500, shown(rows.error()), "DB error"}});

  // An installation whose site is gone is skipped: neither updated nor failed.
  std::vector<MassItem> items;
  items.reserve(size_t(rows->size()));
  // Columns are read by position, and both queries list them in the same order: 1 is wp_path, 4
  // the site's id, 8 the domain. A column inserted in the middle of one query shifts these numbers
  // and has to be added to the other as well.
  for (int r = 0; r < rows->size(); ++r) {
    // Column 4 is null when the LEFT JOIN found no site. The test has to come first because the
    // site columns after it are null in that case too.
    if (rows->is_null(r, 4)) continue;
    MassItem it;
    it.wp_path = std::string(rows->text(r, 1));
    // Stays unset for an installation that is no copy, so that case remains distinct from an id of
    // 0.
    if (!rows->is_null(r, 2)) it.staging_of_id = rows->get<uint64_t>(r, 2);
    it.staging_path = std::string(rows->text(r, 3));
    it.site.id = rows->get<uint64_t>(r, 4);
    it.site.linux_username = std::string(rows->text(r, 5));
    it.site.document_root = std::string(rows->text(r, 6));
    it.site.server_id = rows->get<uint64_t>(r, 7);
    it.site.domain = std::string(rows->text(r, 8));
    items.push_back(std::move(it));
  }

  const CallContext ctx = c.call_context().limited(kMassDeadline);
  std::mutex mu;
  massUpdateResult out;
  // Called once per installation, from whichever worker handled it; the lock covers the counts and
  // the list. The list is created on the first failure and thus stays null after a clean run. Its
  // order is the order of finishing, not that of the query.
  auto deliver = [&](const std::string& domain, const std::optional<Error>& err) {
    std::lock_guard lock(mu);
    if (!err) {
      ++out.updated;
      return;
    }
    ++out.failed;
    if (!out.errors) out.errors.emplace();
    out.errors->push_back({domain, err->message()});
    log::warn("mass-update: install failed", {{"domain", domain}, {"err", *err}});
  };
  // Uses the agent lookup that takes no http::Context: a worker must not answer the request, and a
  // server without an agent is to count as one failed installation while the others go on.
  auto run = [&](const MassItem& it) {
    auto agent = agentForServerIDBackground(it.site.server_id);
    if (!agent) return deliver(it.site.domain, Error("no agent"));
    const std::string root = effectiveDocRoot(it.staging_of_id, it.staging_path, it.site);
    const std::string& user = it.site.linux_username;
    // Each step runs whatever the one before did; the first failure counts.
    auto core = agent::WPUpdateCore(*agent, ctx, user, root, it.wp_path, "");
    // std::nullopt names no particular plugins or themes, so the choice is left to the agent.
    auto plugins = agent::WPUpdatePlugins(*agent, ctx, user, root, it.wp_path, std::nullopt);
    auto themes = agent::WPUpdateThemes(*agent, ctx, user, root, it.wp_path, std::nullopt);
    // An installation counts once however many steps fail. If the core update works and both
    // plugins and themes fail, it is one failure with the plugin error as its text; the theme
    // error is dropped.
    std::optional<Error> first;
    for (const Status* st : {&core, &plugins, &themes})
      if (!*st && !first) first = st->error();
    deliver(it.site.domain, first);
  };
  // Four slots: each worker takes the next installation when its last one
  // is done, so no more than four updates run at once.
  std::atomic<size_t> next{0};
  {
    // Leaving this block destroys the jthreads, which waits for each of them. That is what allows
    // out to be read further down without the lock, so the braces must stay. The variables the
    // workers use by reference are declared before the block and outlive them.
    std::vector<std::jthread> workers;
    // Three installations start three threads, fifty start four. With none, no thread starts and
    // the message reads "0 updated, 0 failed".
    const size_t n = std::min(kMassSlots, items.size());
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w)
      workers.emplace_back([&] {
        // next++ hands out each index once, so no installation is updated twice. With 6 items and
        // 4 workers the values 0 to 5 are each run by one worker, and 6 to 9 each end one.
        for (size_t i = next++; i < items.size(); i = next++) run(items[i]);
      });
  }
  const std::string message =
      std::to_string(out.updated) + " updated, " + std::to_string(out.failed) + " failed";
  c.respond(200, out, message);
}

}  // namespace zorvik::handlers
