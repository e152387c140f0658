#include "app/router.h"

#include <cstdio>
#include <cstdlib>

#include "agent/exposure.h"
#include "app/route_table.h"
#include "base/text.h"
#include "cache/cache.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "handlers/auth/cors_origins.h"
#include "handlers/auth/register.h"
#include "handlers/auth/setup_guard.h"
#include "handlers/common/area.h"
#include "handlers/common/docs.h"
#include "handlers/common/embedded.h"
#include "handlers/common/health.h"
#include "handlers/common/outbound.h"
#include "handlers/common/panel_mailer.h"
#include "handlers/cms/register.h"
#include "handlers/customers/register.h"
#include "handlers/databases/register.h"
#include "handlers/domains/domain_handler.h"
#include "handlers/domains/register.h"
#include "handlers/extensions/register.h"
#include "handlers/files/register.h"
#include "handlers/imports/register.h"
#include "handlers/backup/register.h"
#include "handlers/mail/register.h"
#include "handlers/monitoring/register.h"
#include "handlers/monitoring/report_handler.h"
#include "handlers/sites/register.h"
#include "handlers/sites/site_handler.h"
#include "handlers/plans/register.h"
#include "handlers/repair/register.h"
#include "handlers/security/register.h"
#include "handlers/security/security_handler.h"
#include "handlers/notify/register.h"
#include "handlers/servers/register.h"
#include "handlers/settings/register.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "log/log.h"
#include "repair/redirects.h"
#include "middleware/auth.h"
#include "middleware/demo.h"
#include "middleware/engine.h"
#include "middleware/ipwhitelist.h"
#include "middleware/maintenance.h"
#include "middleware/ratelimit.h"
#include "services/cms/auto_updates.h"
#include "services/cms/wp_vuln_feed.h"
#include "services/cms/wp_vuln_scan.h"
#include "services/mail/dmarc_reports.h"
#include "services/fleet/fleet_workers.h"
#include "services/mail/mail_abuse.h"
#include "services/monitoring/traffic.h"
#include "services/monitoring/uptime.h"
#include "services/notify/subscription_workers.h"
#include "services/provisioning/package_sync.h"
#include "services/fleet/log_forwarding.h"
#include "services/services.h"
#include "services/security/malware_scheduler.h"
#include "services/tls/ssl_renewal.h"
#include "services/tls/tls_registry.h"
#include "worker/lifecycle.h"

namespace zorvik::app {

namespace {

bool docs_enabled(const config::Getenv& getenv) {
  auto v = getenv("ENABLE_API_DOCS");
  return v && text::iequals_ascii(*v, "true");
}

// A bad route table or binding is a programming error: stop start-up, as
// the engine does for a route registered twice.
void must(const Status& st) {
  if (st) return;
  log::error("route table", {{"error", st.error()}});
  std::fprintf(stderr, "zorvik: %s\n", st.error().message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::unique_ptr<http::Engine> buildRouter(const config::Config& cfg,
                                          std::shared_ptr<const services::Services> held,
                                          const config::Getenv& getenv, std::string* route_dump,
                                          std::string* route_list,
                                          std::string* gated_routes) {
  const services::Services& svc = *held;
  const std::shared_ptr<db::Pool>& db = svc.db;
  auto engine = std::make_unique<http::Engine>();

  // 1. Engine middleware.
  engine->use(http::Recovery(), http::RequestLog(), middleware::SecurityHeaders());

  // 2. CORS origins, then CORS.
  auto cors = std::make_shared<handlers::CORSOrigins>(svc.settings);
  log::info("CORS allowed origins", {{"origins", cors->InitCORSOrigins(cfg.PanelBaseURL)}});
  engine->use(middleware::CORS([cors](const http::Context& c, std::string_view origin) {
    return cors->IsCORSOriginAllowedCtx(c, origin);
  }));

  // 3. API documentation.
  if (docs_enabled(getenv)) {
    handlers::RegisterSwaggerRoutes(*engine, handlers::OpenAPIYAML());
    log::info("API docs enabled at /api/docs (ENABLE_API_DOCS=true)");
  }

  // Handlers are bound to their table entries as they are created; an
  // entry left unbound answers 501 behind its whole chain.
  Bindings bindings;

  // 4. The logo route and /health, on the engine outside the API chain.
  must(handlers::customers::RegisterLogos(svc, getenv, bindings));
  must(bindings.bind("", "Health", handlers::Health));
  must(RegisterEngineRoutes(*engine, bindings));

  // 5.-17. Each area builds its handlers once and binds them at the step of
  // its first handler; workers and start-up tasks join at their steps.
  // 5. The key for stored secrets and the plain mailer; identity and access (AuthHandler, and
  // SetupHandler and AuditLogHandler, whose constructors only store).
  const crypto::Key enc_key = crypto::DeriveKey(cfg.JWTSecret);
  auto mailer = handlers::NewPanelMailer(cfg, svc.settings);
  const handlers::Area area{
      .cfg = cfg, .services = held, .getenv = getenv, .enc_key = enc_key, .mailer = mailer};
  must(handlers::auth::Register(area, cors, bindings));

  // 6. The agent client pool and the one resolver are part of the services.

  // 7. The PHP-FPM pools: worker counts clamped to their packages, then the
  // pools that differ from the database rebuilt; in every mode.
  svc.lifecycle->start(services::PHPPoolDriftTask(db, svc.resolver));

  // 8. The package cache, only PackageHandler's, and its evictor.
  auto package_cache = cache::New({.clock = svc.clock.steady});
  svc.lifecycle->start(std::make_unique<worker::Routine>(
      "package cache evictor",
      worker::Schedule::every(std::chrono::minutes(5), std::chrono::minutes(5)),
      [package_cache](const CallContext&) { package_cache->Evict(); }));

  // The WordPress vulnerability feed, one for the live details and the
  // vulnerability scan worker.
  auto wp_vuln_feed = std::make_shared<const services::WPVulnFeed>(
      db, handlers::wpVulnFeedEndpoint(getenv), svc.clock);

  // 10. The services workers, not in demo mode; the notifier they raise
  // events through is looked up when they raise one.
  if (!cfg.DemoMode) {
    services::StartExpiryWorker(held);
    services::StartTrafficWorker(held);
    services::StartNotificationWorker(held);
    services::StartLoginAnomalyWorker(held);
    services::StartServerMonitorWorker(held);
    services::StartFailedUnitMonitorWorker(held);
    services::StartMetricsWorker(held);
    services::StartResourceThrottleWorker(held);
    // The renewal chooses a certificate's names as issuance does; that
    // rule needs no DNS handler. The handler holds the services, and so
    // the lifecycle that holds the renewal: the stop breaks that circle.
    services::StartSSLRenewalWorker(
        held, enc_key,
        handlers::renewalCertNames(std::make_shared<handlers::DomainHandler>(held, nullptr)),
        {.panel_base_url = getenv("PANEL_BASE_URL").value_or("")});
    services::StartMalwareScheduler(held, {.panel_base_url = cfg.PanelBaseURL});
    services::StartUptimeWorker(held);
    services::StartDMARCDrainWorker(svc);
    services::StartMailAbuseWorker(held);
    services::StartWordPressAutoUpdateWorker(held);
    services::StartWordPressVulnScanWorker(held, wp_vuln_feed);
    services::StartJoomlaAutoUpdateWorker(held);
  }

  // 11. One-shot start-up tasks, in demo mode too; nothing waits for them.
  svc.lifecycle->start(agent::AgentBindLocalTask(db, svc.resolver));
  svc.lifecycle->start(services::LogForwardingReconcileTask(db, svc.resolver));
  svc.lifecycle->start(agent::AgentTrustedSourceTask(db, svc.resolver));
  // LETSENCRYPT_LIVE_DIR moves the panel host's certificate folder (tests).
  svc.lifecycle->start(services::TLSRegistryBackfillTask(
      db, svc.resolver,
      config::env_or(getenv, "LETSENCRYPT_LIVE_DIR", services::kLetsEncryptLive)));

  // 12. Handlers of the handler table.
  must(handlers::settings::Register(area, [cors] { return cors->RefreshCORSOrigins(); },
                                    bindings));
  must(handlers::servers::Register(area, bindings));
  must(handlers::customers::Register(area, bindings));
  must(handlers::plans::Register(area, package_cache, bindings));
  must(handlers::notify::Register(area, bindings));
  // DNSHandler before DomainHandler, which holds it.
  std::shared_ptr<handlers::DomainHandler> domains;
  must(handlers::domains::Register(area, bindings, nullptr, &domains));
  std::shared_ptr<handlers::SiteHandler> sites;
  must(handlers::sites::Register(area, bindings, &sites));
  std::shared_ptr<handlers::ReportHandler> reports;
  must(handlers::monitoring::Register(area, bindings, sites, &reports));
  must(handlers::mail::Register(area, bindings));
  // With the sign-on handler and its three token clean-ups, in every mode.
  must(handlers::databases::Register(area, bindings));
  must(handlers::files::Register(area, bindings));
  must(handlers::backup::Register(area, bindings));
  must(handlers::cms::Register(area, bindings, wp_vuln_feed));
  std::shared_ptr<handlers::SecurityHandler> security;
  must(handlers::security::Register(area, bindings, &security));

  // 15. The security centre's workers, not in demo mode.
  if (!cfg.DemoMode) security->StartCRASnapshotWorker(*svc.lifecycle);
  // 15. The feed reports' workers, after the CRA snapshot worker; not in demo mode.
  if (!cfg.DemoMode) security->StartCVEFeedWorker(*svc.lifecycle);
  if (!cfg.DemoMode) security->StartSBOMOSVFeedWorker(*svc.lifecycle);
  if (!cfg.DemoMode) security->StartPHPSupportWorker(*svc.lifecycle);
  if (!cfg.DemoMode) security->StartContainerCVEFeedWorker(*svc.lifecycle);
  // 15. The deliverability dashboard's worker, not in demo mode.
  if (!cfg.DemoMode) domains->StartDeliverabilityWorker(*svc.lifecycle);
  // 15. The security posture sweep, not in demo mode.
  if (!cfg.DemoMode) sites->StartSecurityPostureWorker(*svc.lifecycle);
  // 15. The site doctor sweep, after the deliverability worker; not in demo mode.
  if (!cfg.DemoMode) sites->StartSiteDoctorWorker(*svc.lifecycle);
  // 15. The monthly report mail, not in demo mode.
  if (!cfg.DemoMode) reports->StartMonthlyReportWorker(*svc.lifecycle);

  // 16. The extension routes over the published registry, the proxy and
  // the git-deploy endpoint; the repair registry and its routes, built once.
  must(handlers::extensions::Register(area, bindings));
  must(handlers::repair::Register(area, bindings));
  // The imports from other hosting panels.
  must(handlers::imports::Register(area, bindings));
  // 17. The redirect vhosts, re-rendered on their own, in every mode.
  svc.lifecycle->start(repair::RedirectRepairTask(db, svc.resolver, svc.outbound));

  // 18. The API group with RateLimit, DemoGuard and DemoAnalytics, the
  // demo analytics report right behind them, then the sub-groups and the
  // route table.
  auto demo_store = middleware::StartDemoAnalytics(*svc.lifecycle, cfg.DemoMode);
  must(bindings.bind("", "DemoAnalyticsReport",
                     middleware::DemoAnalyticsReport(cfg.DemoMode, cfg.DemoStatsToken, demo_store)));
  // The limiter's clean-up is a component of the lifecycle; limiter and
  // allow-list cache live as long as the routes that hold them.
  auto rate_limiter = std::make_shared<middleware::RateLimiter>(middleware::RateLimiterOptions{
      .clock = svc.clock.steady, .wall_clock = svc.clock.wall});
  svc.lifecycle->start(middleware::RateLimitCleanupTask(rate_limiter));
  Guards guards{
      .rate_limit = middleware::RateLimit(svc.settings, rate_limiter),
      .demo_guard = middleware::DemoGuard(cfg.DemoMode),
      .demo_analytics = middleware::DemoAnalytics(cfg.DemoMode, demo_store),
      .auth = middleware::Auth(cfg.JWTSecret, svc.api_key_db, svc.failed_logins_alert,
                               svc.last_used, {}, svc.settings),
      .maintenance = middleware::MaintenanceMode(svc.settings),
      .ip_whitelist = middleware::IPWhitelist(
          svc.settings, std::make_shared<middleware::IPWhitelistCache>(svc.clock.steady)),
      .require_admin = middleware::RequireRole({"admin"}),
      .require_reseller = middleware::RequireRole({"reseller"}),
      .require_admin_or_reseller = middleware::RequireRole({"admin", "reseller"}),
      .setup_guard = handlers::SetupGuard(db),
  };
  must(RegisterRouteTable(*engine, guards, bindings));
  if (route_dump) *route_dump = DumpRoutes(bindings);
  if (route_list) *route_list = ListRoutes(bindings);
  if (gated_routes) *gated_routes = GatedUserRoutes(bindings);
  return engine;
}

}  // namespace zorvik::app
