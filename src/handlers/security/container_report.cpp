// The container image vulnerability report: the image of every container
// site scanned by its server's agent.

#include <chrono>
#include <map>

#include "agent/app_endpoints.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/security/report_cache.h"
#include "handlers/security/security_handler.h"
#include "log/log.h"
#include "models/sites.h"
#include "services/containers/containers.h"
#include "services/extensions/extension_settings.h"
#include "services/services.h"
#include "worker/lifecycle.h"
#include "handlers/common/object_scope.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// Fixed texts for the report. The agent's own error text is not carried into a finding.
constexpr std::string_view kUnreachable = "agent nicht erreichbar";
constexpr std::string_view kScanFailed = "Scan fehlgeschlagen";

bool containerRuntimeOn(const services::Services& s) { return services::IsEnabled(*s.db, "docker-runtime"); }

}  // namespace

// Scans one site after the other, so the time adds up over the sites. A site that cannot be
// scanned gets a finding with an error and the rest go on; the caller gets a report in any case.
containerCVEReport SecurityHandler::buildContainerCVEReport(const CallContext& ctx) const {
  // The findings start as an empty list rather than unset, because the pushes below go through it
  // without a test.
  containerCVEReport r{.enabled = true,
                       .checked_at = now().rfc3339(),
                       .findings = std::vector<containerCVEFinding>{},
                       .note = "Grype-Scan der bereitgestellten Container-Images pro Website."};
  auto rows = db::list(*services_->db, db::Query<models::Site>()
                                           .where_eq(&models::Site::app_type, std::string("container"))
                                           .order_by(&models::Site::id));
  // Returns ahead of the save at the end, so a failed read does not replace the stored report with
  // an empty one.
  if (!rows) {
    log::warn("container cve: failed to read container sites", {{"error", rows.error()}});
    return r;
  }
  // Sites without an image have nothing to scan and are not counted. The rows are moved from, so
  // only sites is used from here on.
  std::vector<models::Site> sites;
  for (auto& s : *rows)
    if (!s.app_command.empty()) sites.push_back(std::move(s));
  r.sites = int64_t(sites.size());
  if (sites.empty()) return r;

  std::map<uint64_t, std::string> names;
  // The names are only for display: if this read fails, the findings carry no server name and the
  // scans still run.
  if (auto servers = db::list<models::Server>(*services_->db))
    for (const auto& s : *servers) names[s.id] = s.name;
  std::map<uint64_t, std::shared_ptr<agent::Client>> clients;
  for (const auto& site : sites) {
    containerCVEFinding f{.site_id = site.id, .domain = site.domain, .image = site.app_command};
    if (auto it = names.find(site.server_id); it != names.end()) f.server = it->second;
    // A reference into the map, so a client found below is kept for later sites on the same
    // server. A failed lookup leaves null behind and is tried again for the next site.
    auto& client = clients[site.server_id];
    if (!client && services_->resolver) {
      auto found = serverAgent(*services_->resolver, site.server_id);
      if (found) client = *found;
    }
    if (!client) {
      f.error = kUnreachable;
      r.findings->push_back(std::move(f));
      continue;
    }
    // Only a well-formed image reference goes to the agent.
    auto scan = services::validImageReference(site.app_command)
                    ? agent::ScanContainerImage(*client, ctx.limited(240s), site.app_command)
                    : Result<agent::ContainerCVEScan>(fail("refused image reference"));
    if (!scan) {
      f.error = kScanFailed;
      r.findings->push_back(std::move(f));
      continue;
    }
    f.critical = scan->critical;
    f.high = scan->high;
    f.medium = scan->medium;
    f.fixable_critical = scan->fixable_critical;
    // With 2 and 3 critical findings in two scans and a third scan failing, the total is 5 over
    // three findings.
    r.critical_total += scan->critical;
    r.findings->push_back(std::move(f));
  }
  // Saved by the builder itself, so a run of the feed worker also renews the entry the route is
  // served from.
  saveReportCache(*services_->settings, kContainerCVECache, r);
  return r;
}

void SecurityHandler::AdminContainerCVEReport(http::Context& c) {
  serveReport<containerCVEReport>(c, *services_->settings, now(), containerRuntimeOn(*services_),
                                  kContainerCVECache, {},
                                  [this](const CallContext& ctx) -> Result<containerCVEReport> {
                                    return buildContainerCVEReport(ctx);
                                  });
}

worker::Component& SecurityHandler::StartContainerCVEFeedWorker(worker::Lifecycle& lifecycle) {
  // The callbacks capture nothing and get the handler as an argument. The 900 s cover the whole
  // run: three scans that use up their 240 s leave 180 s for a fourth.
  return startFeedWorker(
      lifecycle,
      {.name = "container CVE feed",
       .start_line = "container-cve feed worker started",
       .event = "container_vulnerability_detected",
       .message = " kritische CVE(s) in bereitgestellten Container-Images",
       .first_delay = 7min,
       .deadline = 900s,
       .on = [](SecurityHandler& h) { return containerRuntimeOn(*h.services_); },
       .build = [](SecurityHandler& h, const CallContext& ctx) -> Result<int64_t> {
         return h.buildContainerCVEReport(ctx).critical_total;
       }});
}

}  // namespace zorvik::handlers
