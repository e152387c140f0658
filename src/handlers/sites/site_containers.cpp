/*
 * Runs the container behind a site: deploy, control, status, logs and images, each for a site that
 * resolveScopedSite has cleared for the caller. Most operations are one call to the site's agent,
 * answered at once. A deploy takes longer, so it is checked, marked as "deploying", handed to a
 * background job and answered with 202. The job calls the agent, stores the settings in the site's
 * row and puts the outcome into the shared deploy states, where the client polls for it. Those
 * states are kept in memory, so after a restart a site reads as "idle" again.
 */
#include "handlers/sites/site_containers.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "agent/resolver.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/jobs.h"
#include "handlers/common/tables.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "services/files/ftp_homes.h"

namespace zorvik::handlers {

using models::Site;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNoAppPort{400, "no_app_port", "Der Website ist kein Container-Port zugewiesen"};
constexpr Answer kDeployNotStarted{503, "deploy_not_started",
                                   "Bereitstellung konnte nicht gestartet werden"};
// The column's size: a longer path would not be stored for the redeploy.
constexpr size_t kMaxVolumePath = 255;
constexpr size_t kMaxImage = 255;
// Limits the agent's part of the job only; the row and the state are written outside it, so a
// deploy that runs out of time can still be marked as failed.
constexpr auto kDeployDeadline = 10min;

// Like the scope of the app handlers, but with containers_only: a site of another type is refused
// before an agent is looked up.
constexpr ScopeTexts kContainerScope{
    .permission = "perm_docker",
    .no_customer = {404, "customer_not_found", "Kunden-Profil nicht gefunden"},
    .not_found = {404, "not_found", "Site nicht gefunden"},
    .containers_only = true};

struct containerControlRequest {
  std::string action;
};
BOOST_DESCRIBE_STRUCT(containerControlRequest, (), (action))
struct containerLogText {
  std::string logs;
};
BOOST_DESCRIBE_STRUCT(containerLogText, (), (logs))
struct containerPruneOutput {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(containerPruneOutput, (), (output))

bool isAdminOrReseller(std::string_view scope) { return scope == "admin" || scope == "reseller"; }

// The end of a deploy, after the answer: the agent, then the row and the
// state. Not under the request's context: a client that leaves does not
// stop it.
void runContainerDeploy(const CallContext& job, db::Pool& db, services::EventEmitter* events,
                        ContainerDeployStates& states, const agent::Client& agent,
                        const Site& site, const agent::ContainerDeploySpec& deploy) {
  auto r = agent::ContainerDeploy(agent, job.limited(kDeployDeadline), site.linux_username, deploy);
  // A failed deploy leaves the row alone, so the stored settings stay those of the last deploy
  // that went through. The state must still leave "deploying", or a polling client would wait for
  // good.
  if (!r) {
    log::warn("container deploy failed", {{"site_id", site.id}, {"error", r.error()}});
    states.set(site.id, {.state = "error", .message = r.error().message()});
    return;
  }
  // The container is already running by now, so a failed write is only logged and the deploy still
  // ends as "done".
  best_effort("container deploy",
              db::update_id<Site>(db, site.id,
                                  {{&Site::app_command, deploy.image},
                                   {&Site::app_env, text::join(deploy.env, "\n")},
                                   {&Site::app_internal_port, deploy.internal_port},
                                   {&Site::app_volume_path, deploy.volume_path}}),
              "failed to store the deployed container", {{"site_id", site.id}});
  // Both the scan and the emitter may be missing. Only critical findings send a notice, and they
  // do not undo the deploy.
  if (r->scan && r->scan->critical > 0 && events) {
    const std::string count = std::to_string(r->scan->critical);
    events->Notify("container_vulnerability_detected", std::nullopt, "de",
                   {{"link", "/ext/docker-runtime"},
                    {"count", count},
                    {"message", site.domain + ": " + count +
                                    " kritische CVE(s) im Container-Image " + deploy.image}});
  }
  // Set last, for two reasons: a client that sees "done" finds the write to the row already behind
  // it, and the scan is moved away here after its count was read above.
  states.set(site.id,
             {.state = "done", .message = "Container bereitgestellt", .scan = std::move(r->scan)});
}

}  // namespace

std::span<const json::Field> zorvik_json_fields(const containerDeployResult*) {
  // Static because the span that is returned only points into the array.
  static constexpr json::Field f[] = {{"message", {}, json::kOmitEmpty},
                                      {"scan", {}, json::kOmitEmpty}};
  return f;
}

// Requests and background jobs share the map, hence the lock. A site has one entry, and a new
// deploy replaces the result of the one before.
void ContainerDeployStates::set(uint64_t site_id, containerDeployResult r) {
  std::lock_guard lock(mu_);
  states_[site_id] = std::move(r);
}

containerDeployResult ContainerDeployStates::get(uint64_t site_id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(site_id);
  // A site without an entry reads as "idle" and gets none by being asked for. The result is a copy
  // made under the lock, so a later set cannot change it in the reader's hands.
  return it == states_.end() ? containerDeployResult{.state = "idle"} : it->second;
}

std::optional<Answer> containerDeployInput(const containerDeployRequest& in,
                                           std::string_view scope, const Site& site,
                                           services::ContainerDeployInput& out) {
  // Stored as the site's app_command for the redeploy.
  if (in.image.size() > kMaxImage) return kImageTooLong;
  // An empty optional means accepted. On a refusal, out may already hold the env or the path, so
  // it may be used only when nothing was refused.
  if (!services::validImageReference(in.image)) return kInvalidImage;
  // A reseller counts as a customer for the env and the volume path, and stands with the admin
  // only for force at the end.
  const bool admin = scope == "admin";
  out.env.clear();
  // An admin's entry has only to be free of control characters, so "DEBUG" without a value passes;
  // from anyone else it needs the KEY=value form.
  for (const auto& e : in.env) {
    // Stored one entry a line for the redeploy: a line break would split it.
    if (admin ? text::has_control(e) : !validEnvEntry(e)) return kInvalidEnv;
    out.env.push_back(e);
  }
  // An admin's path is taken as it stands, and an empty one is taken from anybody. For the others
  // the path is relative and put below the site's own directory; the user name becomes part of it
  // and so is checked as well.
  if (admin || in.volume_path.empty()) {
    if (text::has_control(in.volume_path)) return kInvalidVolumePath;
    out.volume_path = in.volume_path;
  } else {
    // Only the site's own web space may be mounted.
    if (!Matches(Pattern::WebspacePath, in.volume_path) ||
        !text::IsSiteUser(site.linux_username))
      return kInvalidVolumePath;
    out.volume_path = std::string(services::kCustomerWebRoot) + site.linux_username + "/" +
                      in.volume_path;
  }
  // Measured on the finished path, since the prefix counts too: 250 characters from the request
  // pass 255 once more than 5 are put in front.
  if (out.volume_path.size() > kMaxVolumePath) return kInvalidVolumePath;
  if (in.internal_port < 1 || in.internal_port > 65535) return kInvalidInternalPort;
  out.image = in.image;
  out.internal_port = in.internal_port;
  // A customer who sets force is not refused; the wish is dropped.
  out.force = isAdminOrReseller(scope) && in.force;
  return std::nullopt;
}

// --- deploy ------------------------------------------------------------------------------

void SiteHandler::containerDeploy(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kContainerScope);
  if (!s) return;
  const Site& site = s->site;
  containerDeployRequest in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  services::ContainerDeployInput input;
  if (auto refusal = containerDeployInput(in, scope, site, input)) return answer(c, *refusal);
  // This is the port assigned to the site, not the internal_port of the request, which the check
  // above has already covered.
  if (site.app_port == 0) return answer(c, kNoAppPort);
  const auto ext = services::dockerExtSettings(*db_, enc_key_);
  // An empty allowlist allows all registries.
  if (!ext.registry_allowlist.empty()) {
    const std::string registry = services::imageRegistry(in.image, default_registry_);
    if (!services::registryAllowed(ext.registry_allowlist, registry)) {
      const std::string message = "Registry „" + registry +
                                  "“ ist nicht erlaubt. Erlaubt: " + ext.registry_allowlist;
      return answer(c, {403, "registry_not_allowed", message});
    }
  }
  auto deploy = services::containerDeploySpec(*db_, site, ext, std::move(input));
  // Logged before the job starts, so the audit log also holds a deploy that fails later or never
  // gets going.
  LogAction(*db_, c, "deploy", "container", site.id, site.domain, in.image);
  // Has to come before StartJob: a quick job could otherwise set "done" first and have it
  // overwritten by "deploying".
  deploy_states_->set(site.id, {.state = "deploying"});
  // The job outlives the request, so the lambda holds its own copy of the site and of the handles
  // it needs; a reference to s would dangle once this method returns.
  const bool started =
      StartJob(lifecycle_, "container deploy site " + std::to_string(site.id),
               [db = db_, events = events_, states = deploy_states_, agent = s->agent, site,
                deploy = std::move(deploy)](const CallContext& job) {
                 runContainerDeploy(job, *db, events.get(), *states, *agent, site, deploy);
               });
  // Without a job nobody else would end the "deploying" set above, so it is turned into an error
  // here.
  if (!started) {
    deploy_states_->set(site.id, {.state = "error", .message = std::string(kDeployNotStarted.message)});
    return answer_failure(c, "container deploy not started, shutting down", kDeployNotStarted,
                          Envelope::kData, {{"site_id", site.id}});
  }
  // 202 and not 200, since the outcome is still open; the client gets it from
  // containerDeployState.
  c.respond(202, containerDeployResult{.state = "deploying"}, "Bereitstellung gestartet");
}

void SiteHandler::containerDeployState(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kContainerScope);
  if (!s) return;
  // Answered from memory without a call to the agent, which makes frequent polling cheap.
  c.ok(deploy_states_->get(s->site.id));
}

// --- the agent's operations ---------------------------------------------------------------

void SiteHandler::containerControl(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kContainerScope);
  if (!s) return;
  containerControlRequest in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  if (auto st =
          agent::ContainerControl(*s->agent, c.call_context(), s->site.linux_username, in.action);
      !st)
    return answer_error(c, st.error(),
                        {.log = "sites: container control failed",
                         .internal = {502, shown(st.error()), "Aktion fehlgeschlagen"}},
                        {{"site_id", s->site.id}, {"action", in.action}});
  // The accepted action is sent back as the confirmation; the new state has to be asked for with
  // containerStatus.
  c.ok(in);
}

void SiteHandler::containerStatus(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kContainerScope);
  if (!s) return;
  auto info = agent::ContainerStatus(*s->agent, c.call_context(), s->site.linux_username);
  if (!info)
    return answer_error(c, info.error(),
                        {.log = "sites: container status failed",
                         .internal = {502, shown(info.error()), "Status nicht abrufbar"}},
                        {{"site_id", s->site.id}});
  c.ok(*info);
}

void SiteHandler::containerLogs(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kContainerScope);
  if (!s) return;
  // The same rule as for the app logs: lines=0, 2001 or "abc" all give 200.
  auto lines = text::parse_int(c.query("lines")).value_or(200);
  if (lines < 1 || lines > 2000) lines = 200;
  auto logs = agent::ContainerLogs(*s->agent, c.call_context(), s->site.linux_username, lines);
  if (!logs)
    return answer_error(c, logs.error(),
                        {.log = "sites: container logs failed",
                         .internal = {502, shown(logs.error()), "Logs nicht abrufbar"}},
                        {{"site_id", s->site.id}});
  c.ok(containerLogText{std::move(*logs)});
}

void SiteHandler::containerImages(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kContainerScope);
  if (!s) return;
  auto images = agent::ContainerImages(*s->agent, c.call_context(), s->site.linux_username);
  if (!images)
    return answer_error(c, images.error(),
                        {.log = "sites: container images failed",
                         .internal = {502, shown(images.error()), "Images nicht abrufbar"}},
                        {{"site_id", s->site.id}});
  c.ok(*images);
}

void SiteHandler::containerImagePrune(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kContainerScope);
  if (!s) return;
  // The agent's own report of the prune goes back to the client as text, unread here.
  auto out = agent::ContainerImagePrune(*s->agent, c.call_context(), s->site.linux_username);
  if (!out)
    return answer_error(c, out.error(),
                        {.log = "sites: container image prune failed",
                         .internal = {502, shown(out.error()), "Prune fehlgeschlagen"}},
                        {{"site_id", s->site.id}});
  c.respond(200, containerPruneOutput{std::move(*out)}, "Nicht genutzte Images entfernt");
}

}  // namespace zorvik::handlers
