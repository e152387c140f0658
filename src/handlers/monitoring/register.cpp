#include "handlers/monitoring/register.h"

#include "handlers/monitoring/traffic_handler.h"
#include "handlers/monitoring/uptime_handler.h"
#include "handlers/monitoring/web_stats_handler.h"
#include "services/services.h"

namespace zorvik::handlers::monitoring {

namespace {

constexpr Method<UptimeHandler> kUptimeMethods[] = {
    {"AdminListMonitors", &UptimeHandler::AdminListMonitors},
    {"CustomerListMonitors", &UptimeHandler::CustomerListMonitors},
    {"AdminCreateMonitor", &UptimeHandler::AdminCreateMonitor},
    {"CustomerCreateMonitor", &UptimeHandler::CustomerCreateMonitor},
    {"AdminUpdateMonitor", &UptimeHandler::AdminUpdateMonitor},
    {"CustomerUpdateMonitor", &UptimeHandler::CustomerUpdateMonitor},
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

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  // The report handlers join this area.
  auto uptime = std::make_shared<UptimeHandler>(area.services);
  if (auto st = bindings.bind("UptimeHandler", uptime, kUptimeMethods); !st) return st;
  auto traffic = std::make_shared<TrafficHandler>(area.services);
  if (auto st = bindings.bind("TrafficHandler", traffic, kTrafficMethods); !st) return st;
  auto web_stats = std::make_shared<WebStatsHandler>(area.services);
  return bindings.bind("WebStatsHandler", web_stats, kWebStatsMethods);
}

}  // namespace zorvik::handlers::monitoring
