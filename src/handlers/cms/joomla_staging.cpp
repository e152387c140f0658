// Staging copies of a Joomla installation (clone, list, delete) and push
// to live, on what the WordPress copies share (staging.h).

#include <chrono>
#include <string>
#include <vector>

#include "agent/cert_endpoints.h"
#include "agent/joomla_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/joomla_handler.h"
#include "handlers/cms/staging.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/sites/site_handler.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;
using J = models::JoomlaInstallation;

constexpr auto kCloneCall = 120s;
constexpr auto kPushCall = 180s;
constexpr auto kCertificateCall = 120s;
constexpr std::string_view kBadRequest = "Ungültige Anfrage";

struct joomlaDeleteStagingRequest {
  uint64_t staging_id = 0;
};
BOOST_DESCRIBE_STRUCT(joomlaDeleteStagingRequest, (), (staging_id))
constexpr json::Field kDeleteFields[] = {{"staging_id", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const joomlaDeleteStagingRequest*) {
  return kDeleteFields;
}

}  // namespace

void JoomlaHandler::handleJoomlaClone(http::Context& c, uint64_t customer_id) {
  auto t = target(c, customer_id);
  if (!t) return;
  stagingCloneRequest req;
  if (!c.bind(req, kBadRequest)) return;
  const J& src = t->in.row;
  const models::Site& site = t->in.site;

  auto staging_host = stagingHostFor(c, *db_, req.target_url, src.customer_id);
  if (!staging_host) return;
  const std::string& host = *staging_host;

  const std::string target_path = stagingTargetPath(t->document_root, now_());
  auto made = agent::JoomlaClone(*t->agent, c.call_context().limited(kCloneCall),
                                 stagingObject({{"linux_username", stagingRaw(site.linux_username)},
                                                {"document_root", stagingRaw(t->document_root)},
                                                {"joomla_path", stagingRaw(src.joomla_path)},
                                                {"target_path", stagingRaw(target_path)},
                                                {"target_url", stagingRaw(req.target_url)},
                                                {"staging_domain", stagingRaw(host)},
                                                {"php_version", stagingRaw(site.php_version)}}));
  if (!made) {
    log::error("joomla staging clone failed", {{"install_id", src.id}, {"error", made.error()}});
    return answer(c, {502, made.error().message(), "Staging-Erstellung fehlgeschlagen"});
  }
  stagingCloneReply reply = stagingCloneReplyOf(*made, host);

  J row{.site_id = src.site_id,
        .subscription_id = src.subscription_id,
        .customer_id = src.customer_id,
        .joomla_path = "/",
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
    log::error("failed to create joomla staging install record", {{"error", st.error()}});
    return answer(c,
                  {500, st.error().message(), "Staging-Eintrag konnte nicht gespeichert werden"});
  }
  reply.staging_id = row.id;
  log::info(
      "joomla staging environment created",
      {{"parent_install_id", src.id}, {"staging_install_id", row.id}, {"staging_domain", host}});

  const std::string email = src.admin_email.empty() ? "admin@" + site.domain : src.admin_email;
  StartJob(lifecycle_, "joomla staging certificate " + host,
           [agent = t->agent, host, email](const CallContext& ctx) {
             if (auto st = agent::ObtainSSL(*agent, ctx.limited(kCertificateCall), host, email);
                 !st) {
               log::warn("joomla staging: SSL obtain failed (non-fatal)",
                         {{"domain", host}, {"error", st.error()}});
               return;
             }
             log::info("joomla staging: SSL obtained", {{"domain", host}});
           });
  c.respond(201, reply, "Staging-Kopie erstellt");
}

void JoomlaHandler::handleJoomlaGetStaging(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadJoomlaInstall(c, *id, customer_id);
  if (!in) return;
  auto copies =
      db::list(*db_, db::Query<J>().where_eq(&J::staging_of_id, in->row.id).order_by(&J::id));
  if (!copies)
    return answer(
        c, {500, copies.error().message(), "Staging-Umgebungen konnten nicht geladen werden"});
  std::vector<stagingDTO> out;
  out.reserve(copies->size());
  for (const auto& j : *copies) out.push_back(toStagingDTO(j));
  c.ok(out);
}

// The copy is named by the body's staging_id; the path's last segment is
// not read.
void JoomlaHandler::handleJoomlaDeleteStaging(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto parent = loadJoomlaInstall(c, *id, customer_id);
  if (!parent) return;
  joomlaDeleteStagingRequest req;
  if (!c.bind(req, kBadRequest)) return;
  auto copy = db::first(
      *db_, db::Query<J>().where_key(req.staging_id).where_eq(&J::staging_of_id, parent->row.id));
  if (!copy) {
    if (db::is_not_found(copy.error())) return answer(c, kStagingNotFound);
    return answer(c, {500, copy.error().message(), kDatabaseError});
  }
  // A copy that was cloned in turn goes only after its own copies.
  auto children = hasStagingCopies<J>(*db_, copy->id);
  if (!children) return answer(c, {500, children.error().message(), kDatabaseError});
  if (*children) return answer(c, kHasStaging);

  auto agent = joomlaAgentForServerID(c, parent->site.server_id);
  if (!agent) return;
  if (auto st = agent::JoomlaDeleteStaging(
          *agent, c.call_context(),
          stagingObject({{"staging_path", stagingRaw(copy->staging_path)},
                         {"staging_db_name", stagingRaw(copy->staging_db_name)},
                         {"nginx_config_path", stagingRaw(copy->staging_nginx_config)},
                         {"linux_username", stagingRaw(parent->site.linux_username)}}));
      !st) {
    log::error("agent JoomlaDeleteStaging failed",
               {{"staging_id", copy->id}, {"error", st.error()}});
    return answer(c, {502, st.error().message(), "Staging-Löschung fehlgeschlagen"});
  }
  if (auto st = db::remove_id<J>(*db_, copy->id); !st)
    log::error("failed to delete joomla staging install record",
               {{"id", copy->id}, {"error", st.error()}});
  log::info("joomla staging environment deleted",
            {{"staging_id", copy->id}, {"parent_id", parent->row.id}});
  c.respond(200, nullptr, "Staging-Umgebung gelöscht");
}

void JoomlaHandler::handleJoomlaPushToLive(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto copy = loadJoomlaInstall(c, *id, customer_id);
  if (!copy) return;
  if (!copy->row.staging_of_id) return answer(c, kNotStaging);
  auto parent = loadJoomlaInstall(c, *copy->row.staging_of_id, customer_id);
  if (!parent) return;
  stagingPushRequest req;
  if (!c.bind(req, kBadRequest)) return;
  const std::string production_db = productionDatabase(
      *db_,
      {.customer_id = parent->row.customer_id,
       .site_id = parent->row.site_id,
       .is_copy = parent->row.staging_of_id.has_value(),
       .staging_db_name = parent->row.staging_db_name},
      kJoomlaKind.db_infix, "could not find production DB record for joomla push-to-live");
  auto agent = joomlaAgentForServerID(c, parent->site.server_id);
  if (!agent) return;

  // A copy of a copy goes back into its parent copy, not into the live
  // site.
  const std::string document_root =
      effectiveDocRoot(parent->row.staging_of_id, parent->row.staging_path, parent->site);
  auto pushed = agent::JoomlaPushToLive(
      *agent, c.call_context().limited(kPushCall),
      stagingObject(
          {{"linux_username", stagingRaw(parent->site.linux_username)},
           {"document_root", stagingRaw(document_root)},
           {"joomla_path", stagingRaw(parent->row.joomla_path)},
           {"production_url", stagingRaw(parent->row.site_url)},
           {"staging_path", stagingRaw(copy->row.staging_path)},
           {"staging_url", stagingRaw(copy->row.site_url)},
           {"production_db", stagingRaw(req.sync_db ? production_db : std::string())},
           {"staging_db", stagingRaw(req.sync_db ? copy->row.staging_db_name : std::string())},
           {"sync_files", stagingRaw(req.sync_files)},
           {"sync_db", stagingRaw(req.sync_db)}}));
  if (!pushed) {
    log::error(
        "joomla push-to-live failed",
        {{"staging_id", copy->row.id}, {"parent_id", parent->row.id}, {"error", pushed.error()}});
    return answer(c, {502, pushed.error().message(), "Push to Live fehlgeschlagen"});
  }
  log::info("joomla push-to-live completed",
            {{"staging_id", copy->row.id}, {"parent_id", parent->row.id}});
  if (pushed->empty()) return c.respond(200, nullptr, "Staging erfolgreich auf Live übertragen");
  c.respond(200, *pushed, "Staging erfolgreich auf Live übertragen");
}

}  // namespace zorvik::handlers
