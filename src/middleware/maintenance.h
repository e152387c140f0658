#pragma once
// Maintenance mode: while it is on, only administrators, login and setup get
// through.
//
// The switch is the panel setting maintenance_mode ("true" exactly means
// on), read through the settings service at most every 30 seconds. A failed or
// missing read means off, so a database outage never locks the panel. The
// decision needs the caller's claims: the middleware stands directly behind
// Auth on authenticated routes and first on public ones.

#include <memory>
#include <string_view>

#include "http/handler.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::http {
class Context;
}

namespace zorvik::middleware {

inline constexpr std::string_view kMaintenanceMessage =
    "Das Panel befindet sich im Wartungsmodus. Bitte versuchen Sie es später erneut.";

// Whether a request passes while the mode is on: the login and setup
// routes, and authenticated administrators.
bool MaintenanceExempt(const http::Context& c);

// The switch comes from the settings service (maintenance_mode, 30 s).
http::HandlerFunc MaintenanceMode(std::shared_ptr<services::Settings> settings);

}  // namespace zorvik::middleware
