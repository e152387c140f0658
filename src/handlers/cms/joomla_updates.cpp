// Updates of one Joomla installation (core, extensions) and its two
// auto-update flags, which the auto-update worker reads.

#include "agent/joomla_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/joomla_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using J = models::JoomlaInstallation;

// Runs the core and extension updates of an installation through the agent of its server and
// stores its auto-update flags. The handlers share one path: read the id from the request, load
// the installation in the customer's scope, then act on it. The two updates also resolve the agent
// and the document root, while the flags touch just the panel's database. A helper that comes back
// empty ends the handler at once, so it has to have answered the request already.
struct joomlaUpdateExtensionsRequest {
  std::vector<int64_t> extension_ids;
};
BOOST_DESCRIBE_STRUCT(joomlaUpdateExtensionsRequest, (), (extension_ids))

struct joomlaAutoUpdateRequest {
  // Both start as false, and handleJoomlaAutoUpdate writes both, so a caller who wants to change
  // one flag must send the current value of the other too.
  bool auto_update_core = false;
  bool auto_update_extensions = false;
};
BOOST_DESCRIBE_STRUCT(joomlaAutoUpdateRequest, (), (auto_update_core, auto_update_extensions))

}  // namespace

// Gathers what an agent call needs: the installation with its site, the client and the document
// root. On nullopt the caller returns without answering.
std::optional<JoomlaHandler::Target> JoomlaHandler::target(http::Context& c,
                                                           uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  auto in = loadJoomlaInstall(c, *id, customer_id);
  if (!in) return std::nullopt;
  auto agent = joomlaAgentForServerID(c, in->site.server_id);
  if (!agent) return std::nullopt;
  // Computed before the next line moves in away. The root depends on the row's staging fields as
  // well as on the site, so a staging copy must not be addressed through the site's root directly.
  std::string root = effectiveDocRoot(in->row.staging_of_id, in->row.staging_path, in->site);
  return Target{std::move(*in), std::move(agent), std::move(root)};
}

// An agent failure gives a 502 and leaves the stored version alone. Once the update has succeeded
// the answer is 200, whatever happens to the version read and its storing.
void JoomlaHandler::handleJoomlaUpdateCore(http::Context& c, uint64_t customer_id) {
  auto t = target(c, customer_id);
  if (!t) return;
  const auto& site = t->in.site;
  const auto& row = t->in.row;
  if (auto st = agent::JoomlaUpdateCore(*t->agent, c.call_context(), site.linux_username,
                                        t->document_root, row.joomla_path);
      !st)
    return answer_error(c, st.error(),
                        {.log = "joomla: core update failed",
                         .internal = {502, shown(st.error()), "Core-Update fehlgeschlagen"}},
                        {{"install_id", row.id}});
  // The version is the agent's word after the update; a failed read keeps
  // the stored one until the next refresh.
  if (auto details = agent::JoomlaGetDetails(*t->agent, c.call_context(), site.linux_username,
                                             t->document_root, row.joomla_path)) {
    // Writes the version column alone, leaving the rest of the row as it is.
    best_effort(c, db::update_id<J>(*db_, row.id, {{&J::joomla_version, details->joomla_version}}),
                "joomla: store version after core update", {{"install_id", row.id}});
  }
  c.respond(200, nullptr, "Core aktualisiert");
}

// Takes the same steps as target, but written out, because the body is read between loading the
// installation and resolving the agent; a request that ends at its body never asks for a client.
void JoomlaHandler::handleJoomlaUpdateExtensions(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadJoomlaInstall(c, *id, customer_id);
  if (!in) return;
  // What decodes is used; anything else sends no ids, and the agent
  // decides what an empty list updates.
  agent::List<int64_t> ids;
  auto r = bodyAs<joomlaUpdateExtensionsRequest>(c, {.defaults = true});
  if (!r) return;
  // An empty array and a missing key end up the same: ids stays as constructed. With extension_ids
  // [3, 7] the agent gets those two.
  if (!r->extension_ids.empty()) ids = std::move(r->extension_ids);
  auto agent = joomlaAgentForServerID(c, in->site.server_id);
  if (!agent) return;
  const std::string root = effectiveDocRoot(in->row.staging_of_id, in->row.staging_path, in->site);
  if (auto st = agent::JoomlaUpdateExtensions(*agent, c.call_context(), in->site.linux_username,
                                              root, in->row.joomla_path, std::move(ids));
      !st)
    return answer_error(
        c, st.error(),
        {.log = "joomla: extension update failed",
         .internal = {502, shown(st.error()), "Erweiterungsupdate fehlgeschlagen"}},
        {{"install_id", in->row.id}});
  c.respond(200, nullptr, "Erweiterungen aktualisiert");
}

// No agent is involved: the flags live in the installation's row and take effect when the worker
// reads them.
void JoomlaHandler::handleJoomlaAutoUpdate(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadJoomlaInstall(c, *id, customer_id);
  if (!in) return;
  joomlaAutoUpdateRequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;
  // Both columns go into one update, so a failure cannot leave one flag changed and the other not.
  if (auto st = db::update_id<J>(*db_, in->row.id,
                                 {{&J::auto_update_core, req.auto_update_core},
                                  {&J::auto_update_extensions, req.auto_update_extensions}});
      !st)
    return answer_error(c, st.error(),
                        {.log = "joomla: auto-update settings not saved",
                         .internal = {500, shown(st.error()), kDatabaseError}},
                        {{"install_id", in->row.id}});
  log::info("joomla auto-update settings saved", {{"install_id", in->row.id},
                                                  {"core", req.auto_update_core},
                                                  {"extensions", req.auto_update_extensions}});
  c.respond(200, nullptr, "Auto-Update-Einstellungen gespeichert");
}

}  // namespace zorvik::handlers
