// Route matching and in-process dispatch on a route table shaped like the
// API's: a few hundred routes under /api/v1 with ids, nested resources and
// catch-alls.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/engine.h"
#include "http/middleware.h"
#include "log/log.h"

namespace {

using zorvik::http::Context;
using zorvik::http::Engine;

// Measures what the HTTP layer costs without a network, at two depths: the bare route lookup, and
// a whole request passed through middleware to a handler. Both work on the same generated route
// table, but each has an engine of its own, built on first use and kept until the process ends.
// The handlers in that table answer with a fixed string, as the lookup benchmarks need only the
// routes. The dispatch benchmark adds one route with a real handler and silences the log while it
// runs.
void crud(zorvik::http::Group& g, const std::string& name) {
  auto h = [](Context& c) { c.string(200, "x"); };
  g.GET("/" + name, h);
  g.POST("/" + name, h);
  g.GET("/" + name + "/:id", h);
  g.PUT("/" + name + "/:id", h);
  g.DELETE("/" + name + "/:id", h);
}

// About 400 routes.
void build(Engine& e) {
  auto h = [](Context& c) { c.string(200, "x"); };
  auto& api = e.group("/api/v1");
  api.POST("/auth/login", h);
  api.POST("/auth/logout", h);
  api.POST("/auth/refresh", h);
  api.GET("/auth/me", h);
  api.GET("/health", h);
  api.GET("/version", h);

  auto& admin = api.group("/admin");
  // Five routes a name, so these 24 names give 120 routes, which lie side by side as literal
  // segments under /admin.
  for (const char* r : {"customers",      "resellers",       "plans",         "servers",
                        "ip-addresses",   "templates",       "users",         "api-keys",
                        "webhooks",       "backups",         "dns-templates", "mail-relays",
                        "php-versions",   "certificates",    "notifications", "audit-logs",
                        "jobs",           "licenses",        "branding",      "extensions",
                        "firewall-rules", "scheduled-tasks", "announcements", "tickets"}) {
    crud(admin, r);
  }
  // These go one level below the /customers/:id routes that crud has just added, so a lookup has
  // to carry on past the id to a further literal segment.
  for (const char* sub :
       {"subscriptions", "sites", "invoices", "notes", "contacts", "usage", "limits"}) {
    admin.GET(std::string("/customers/:id/") + sub, h);
    admin.POST(std::string("/customers/:id/") + sub, h);
    admin.GET(std::string("/customers/:id/") + sub + "/:sub_id", h);
    admin.DELETE(std::string("/customers/:id/") + sub + "/:sub_id", h);
  }
  for (const char* action :
       {"suspend", "unsuspend", "impersonate", "reset-password", "resend-welcome"}) {
    admin.POST(std::string("/customers/:id/") + action, h);
  }
  for (const char* sub : {"status", "services", "metrics", "logs", "updates", "packages"}) {
    admin.GET(std::string("/servers/:id/") + sub, h);
    admin.POST(std::string("/servers/:id/") + sub, h);
  }
  admin.GET("/settings", h);
  admin.PUT("/settings", h);
  admin.GET("/servers/:id/files/*path", h);

  auto& sites = api.group("/sites");
  sites.GET("", h);
  sites.POST("", h);
  sites.GET("/:id", h);
  sites.PUT("/:id", h);
  sites.DELETE("/:id", h);
  // Six routes for each of 18 names, 108 in all, the largest block of the table.
  for (const char* sub :
       {"domains", "databases", "ftp-accounts", "mailboxes", "mail-forwarders", "cron-jobs",
        "backups", "certificates", "redirects", "ssh-keys", "env-vars", "deployments",
        "php-settings", "error-pages", "access-rules", "git-repos", "webhooks", "aliases"}) {
    std::string base = std::string("/:id/") + sub;
    sites.GET(base, h);
    sites.POST(base, h);
    sites.GET(base + "/:item_id", h);
    sites.PUT(base + "/:item_id", h);
    sites.PATCH(base + "/:item_id", h);
    sites.DELETE(base + "/:item_id", h);
  }
  // The deepest routes here, with up to three parameters; they continue the /:id/domains/:item_id
  // path registered above and keep its parameter names.
  for (const char* rec : {"dns-records", "subdomains", "dkim"}) {
    sites.GET(std::string("/:id/domains/:item_id/") + rec, h);
    sites.POST(std::string("/:id/domains/:item_id/") + rec, h);
    sites.PUT(std::string("/:id/domains/:item_id/") + rec + "/:rec_id", h);
    sites.DELETE(std::string("/:id/domains/:item_id/") + rec + "/:rec_id", h);
  }
  for (const char* action :
       {"restart", "suspend", "unsuspend", "clone", "reconfigure", "stats", "logs"}) {
    sites.POST(std::string("/:id/") + action, h);
  }
  sites.GET("/:id/files/*path", h);
  sites.PUT("/:id/files/*path", h);
  sites.DELETE("/:id/files/*path", h);
  sites.GET("/:id/logs/*name", h);

  auto& account = api.group("/account");
  for (const char* r :
       {"profile", "password", "two-factor", "sessions", "api-tokens", "notifications"}) {
    account.GET(std::string("/") + r, h);
    account.PUT(std::string("/") + r, h);
  }
}

// The engine is allocated once and not deleted, so the router reference that BM_Find holds stays
// valid for the whole run.
const Engine& engine() {
  static Engine* e = [] {
    auto* e = new Engine();
    e->use(zorvik::http::Recovery());
    build(*e);
    return e;
  }();
  return *e;
}

void BM_Find(benchmark::State& state, const char* method, const char* path) {
  const auto& router = engine().router();
  zorvik::http::Params params;
  for (auto _ : state) {
    // The same params object serves every round, so the captures of the previous lookup are
    // dropped first.
    params.clear();
    auto* r = router.find(method, path, params);
    benchmark::DoNotOptimize(r);
  }
  // Reports the size of the table searched, because the timings mean little without it.
  state.counters["routes"] = static_cast<double>(router.routes().size());
}
// The second argument is only turned into text for the benchmark's name, which is why a keyword
// such as static can stand there.
BENCHMARK_CAPTURE(BM_Find, static, "GET", "/api/v1/admin/settings");
BENCHMARK_CAPTURE(BM_Find, one_param, "GET", "/api/v1/sites/42");
BENCHMARK_CAPTURE(BM_Find, customer_subscriptions, "GET",
                  "/api/v1/admin/customers/1234/subscriptions");
// Captures 42, 7 and 99 as id, item_id and rec_id.
BENCHMARK_CAPTURE(BM_Find, three_params, "DELETE", "/api/v1/sites/42/domains/7/dns-records/99");
BENCHMARK_CAPTURE(BM_Find, catch_all, "GET", "/api/v1/sites/42/files/var/www/html/index.php");
// %20 is an encoded space and %2F an encoded slash, which is not a separator between segments as
// the plain slashes are.
BENCHMARK_CAPTURE(BM_Find, escaped, "GET", "/api/v1/sites/42/files/my%20docs/a%2Fb.txt");
// Matches as far as /sites/:id and then finds no route for the last segment, so it times a failure
// late in the path, not at the first segment.
BENCHMARK_CAPTURE(BM_Find, miss, "GET", "/api/v1/sites/42/nothing-here");

// Drops each line it is given, so that the timing of BM_Dispatch does not include writing log
// output to a terminal or file.
class NullSink : public zorvik::log::Sink {
 public:
  void write(std::string_view) override {}
};

// Whole request through routing, a three-middleware chain and a handler
// writing the JSON envelope; no sockets.
void BM_Dispatch(benchmark::State& state) {
  // Static because the log is handed its address, not a copy.
  static NullSink sink;
  zorvik::log::set_sink(&sink);
  static Engine* e = [] {
    auto* e = new Engine();
    // The third middleware: it sets a header and then hands over with next(), which runs the rest
    // of the chain.
    e->use(zorvik::http::Recovery(), zorvik::http::RequestLog(), [](Context& c) {
      c.set_header("X-Content-Type-Options", "nosniff");
      c.next();
    });
    build(*e);
    // Added beside the /api/v1 table, so the request is still routed among all those routes.
    e->group("/api/v2").GET("/customers/:id/subscriptions", [](Context& c) {
      // For the request below the id is 1234 and the answer holds 1234 and 1235; without a usable
      // id the handler returns before writing a list.
      auto id = c.path_id();
      if (!id) return;
      c.ok(std::vector<uint64_t>{*id, *id + 1});
    });
    return e;
  }();
  for (auto _ : state) {
    // Built afresh in each round, so the time reported includes filling in the request as well as
    // dispatching it.
    zorvik::http::Request req;
    req.method = "GET";
    // The route has no query part, so ?page=2 makes the engine separate it from the path before
    // matching.
    req.target = "/api/v2/customers/1234/subscriptions?page=2";
    req.headers.add("Host", "panel.example");
    req.headers.add("Authorization", "Bearer abc");
    req.peer_ip = "127.0.0.1";
    auto res = e->dispatch(req);
    benchmark::DoNotOptimize(res);
  }
  zorvik::log::set_sink(nullptr);
}
BENCHMARK(BM_Dispatch);

}  // namespace
