#include "handlers/monitoring/register.h"

#include "handlers/monitoring/uptime_handler.h"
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

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  // The traffic, web-statistics and report handlers join this area.
  auto uptime = std::make_shared<UptimeHandler>(area.services);
  return bindings.bind("UptimeHandler", uptime, kUptimeMethods);
}

}  // namespace zorvik::handlers::monitoring
