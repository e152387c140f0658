#pragma once
// Site monitoring and reports: UptimeHandler, TrafficHandler, WebStatsHandler,
// ReportHandler.

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {
class ReportHandler;
class SiteHandler;
}  // namespace zorvik::handlers

namespace zorvik::handlers::monitoring {

// The report handler takes the site handler (for live resource figures)
// and is given back to callers that ask (the router starts its monthly
// mail worker at its step).
Status Register(const Area& area, Bindings& bindings, std::shared_ptr<SiteHandler> sites = nullptr,
                std::shared_ptr<ReportHandler>* reports_out = nullptr);

}  // namespace zorvik::handlers::monitoring
