/*
 * Creates the four monitoring handlers and binds their methods to the names by which they can be
 * called. Each handler has a constant table pairing a name with a member function, and Register
 * passes each table to the bindings together with the handler it belongs to. The order is uptime,
 * traffic, web statistics, reports, and the first bind that fails ends the sequence with its
 * status. The handlers share the area's services; the report handler also gets the site handler
 * and the mailer.
 */
#include "handlers/monitoring/register.h"

#include "handlers/monitoring/report_handler.h"
#include "handlers/monitoring/traffic_handler.h"
#include "handlers/monitoring/uptime_handler.h"
#include "handlers/monitoring/web_stats_handler.h"
#include "services/services.h"

namespace zorvik::handlers::monitoring {

namespace {

// The third string is given for just two entries, the customer's create and update. Customer
// deletes, lists and reads carry none, and neither does an admin entry. A new customer method that
// needs the permission must name it here.
constexpr Method<UptimeHandler> kUptimeMethods[] = {
    {"AdminListMonitors", &UptimeHandler::AdminListMonitors},
    {"CustomerListMonitors", &UptimeHandler::CustomerListMonitors},
    {"AdminCreateMonitor", &UptimeHandler::AdminCreateMonitor},
    {"CustomerCreateMonitor", &UptimeHandler::CustomerCreateMonitor, "perm_uptime_monitor"},
    {"AdminUpdateMonitor", &UptimeHandler::AdminUpdateMonitor},
    // A move to another site: that site's subscription.
    {"CustomerUpdateMonitor", &UptimeHandler::CustomerUpdateMonitor, "perm_uptime_monitor"},
    {"AdminDeleteMonitor", &UptimeHandler::AdminDeleteMonitor},
    {"CustomerDeleteMonitor", &UptimeHandler::CustomerDeleteMonitor},
    {"AdminGetMonitorHistory", &UptimeHandler::AdminGetMonitorHistory},
    {"CustomerGetMonitorHistory", &UptimeHandler::CustomerGetMonitorHistory},
    {"AdminGetUptimeSummary", &UptimeHandler::AdminGetUptimeSummary},
    {"CustomerGetUptimeSummary", &UptimeHandler::CustomerGetUptimeSummary},
    {"AdminGetSiteUptime", &UptimeHandler::AdminGetSiteUptime},
    {"CustomerGetSiteUptime", &UptimeHandler::CustomerGetSiteUptime},
    {"CustomerListHostnames", &UptimeHandler::CustomerListHostnames},
};

constexpr Method<TrafficHandler> kTrafficMethods[] = {
    {"AdminGetTraffic", &TrafficHandler::AdminGetTraffic},
    {"ResellerGetTraffic", &TrafficHandler::ResellerGetTraffic},
    {"CustomerGetTraffic", &TrafficHandler::CustomerGetTraffic},
};

constexpr Method<WebStatsHandler> kWebStatsMethods[] = {
    {"AdminEnable", &WebStatsHandler::AdminEnable},
    {"CustomerEnable", &WebStatsHandler::CustomerEnable},
    {"AdminDisable", &WebStatsHandler::AdminDisable},
    {"CustomerDisable", &WebStatsHandler::CustomerDisable},
    {"AdminGetConfig", &WebStatsHandler::AdminGetConfig},
    {"CustomerGetConfig", &WebStatsHandler::CustomerGetConfig},
    {"AdminGetDomains", &WebStatsHandler::AdminGetDomains},
    {"CustomerGetDomains", &WebStatsHandler::CustomerGetDomains},
    {"AdminGetReport", &WebStatsHandler::AdminGetReport},
    {"CustomerGetReport", &WebStatsHandler::CustomerGetReport},
};

// The reseller's method checks ownership before it builds the report, while GetClientReport goes
// straight to it, so the two pointers must not be swapped.
constexpr Method<ReportHandler> kReportMethods[] = {
    {"GetClientReport", &ReportHandler::GetClientReport},
    {"ResellerGetClientReport", &ReportHandler::ResellerGetClientReport},
    {"GetReportSettings", &ReportHandler::GetReportSettings},
    {"UpdateReportSettings", &ReportHandler::UpdateReportSettings},
};

}  // namespace

// Without a site handler the reports still work but show no live resource figures.
Status Register(const Area& area, Bindings& bindings, std::shared_ptr<SiteHandler> sites,
                std::shared_ptr<ReportHandler>* reports_out) {
  auto uptime = std::make_shared<UptimeHandler>(area.services);
  if (auto st = bindings.bind("UptimeHandler", uptime, kUptimeMethods); !st) return st;
  auto traffic = std::make_shared<TrafficHandler>(area.services);
  if (auto st = bindings.bind("TrafficHandler", traffic, kTrafficMethods); !st) return st;
  auto web_stats = std::make_shared<WebStatsHandler>(area.services);
  if (auto st = bindings.bind("WebStatsHandler", web_stats, kWebStatsMethods); !st) return st;
  auto reports = std::make_shared<ReportHandler>(area.services, std::move(sites), area.mailer);
  // Set before the last bind, so the caller holds the handler even if that bind fails. After an
  // earlier failure the pointer is left untouched. The caller shares ownership with the bindings'
  // argument.
  if (reports_out) *reports_out = reports;
  return bindings.bind("ReportHandler", reports, kReportMethods);
}

}  // namespace zorvik::handlers::monitoring
