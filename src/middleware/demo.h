#pragma once
// Demo mode: the guard that keeps visitors from changing the demo, and the
// visitor analytics with their report route.

#include <string>

#include "http/handler.h"

namespace zorvik::middleware {

http::HandlerFunc DemoGuard(bool demo_mode);
http::HandlerFunc DemoAnalytics(bool demo_mode);
// GET /api/v1/demo-analytics
http::HandlerFunc DemoAnalyticsReport(bool demo_mode, std::string stats_token);

}  // namespace zorvik::middleware
