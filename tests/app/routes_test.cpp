// The route table: its size and shape, the chain in front of every entry,
// which entry a request reaches, the bindings and the placeholder answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/route_table.h"
#include "app/router.h"
#include "config/config.h"
#include "handlers/auth/setup_guard.h"
#include "handlers/servers/whats_new.h"
#include "http/context.h"
#include "http/engine.h"
#include "middleware/auth.h"
#include "middleware/maintenance.h"
#include "models/migrate.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "support/http_client.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/test_server.h"
#include "worker/lifecycle.h"

namespace zorvik::app {
namespace {

// Flattens the table's parts into one list, in part order. The entries of EngineRoutes() are not
// in it, so tests that need /health or the logo route loop over those separately.
std::vector<Route> whole_table() {
  std::vector<Route> all;
  for (auto part : ApiRouteParts()) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Middleware that only note their name in the answer, in the order they run.
http::HandlerFunc probe(std::string name) {
  // add_header appends where set_header would replace, so each middleware leaves its own X-Trace
  // value. Without the call to next() the chain would stop here and no later probe or handler
  // would run.
  return [name = std::move(name)](http::Context& c) {
    c.add_header("X-Trace", name);
    c.next();
  };
}

// The strings are the vocabulary of expected_chain(), which compares them literally. Renaming one
// here means renaming it there too.
Guards probe_guards() {
  return Guards{
      .rate_limit = probe("RateLimit"),
      .demo_guard = probe("DemoGuard"),
      .demo_analytics = probe("DemoAnalytics"),
      .auth = probe("Auth"),
      .maintenance = probe("MaintenanceMode"),
      .ip_whitelist = probe("IPWhitelist"),
      .require_admin = probe("RequireRole(admin)"),
      .require_reseller = probe("RequireRole(reseller)"),
      .require_admin_or_reseller = probe("RequireRole(admin,reseller)"),
      .setup_guard = probe("SetupGuard"),
  };
}

// Joins the two halves of a binding into the label used in X-Handler. An empty type stands for a
// free function, so ("SiteHandler", "List") gives "SiteHandler.List" while ("", "ProxyHandler")
// gives just "ProxyHandler".
std::string target_name(std::string_view type, std::string_view name) {
  return type.empty() ? std::string(name) : std::string(type) + "." + std::string(name);
}

// Every pair of the table bound to a handler that names itself.
Bindings naming_bindings() {
  // Only pairs from whole_table() are bound. The engine routes' handlers stay out, because
  // RegisterRouteTable refuses a bound logo handler when RegisterEngineRoutes has not put it into
  // the same engine.
  Bindings b;
  auto bind = [&](std::string_view type, std::string_view name) {
    // One handler may serve several entries, as ProxyHandler does for both extension areas.
    // Bindings refuses a second bind of the same pair, so a pair already present is skipped.
    if (b.find(type, name)) return;
    std::string who = target_name(type, name);
    // The handler outlives this call, so it captures its label by value. A failed bind is reported
    // here and not later as a puzzling 501.
    EXPECT_TRUE(b.bind(type, name, [who](http::Context& c) {
      c.set_header("X-Handler", who);
      c.string(200, who);
    }));
  };
  // An entry with an alternative target needs both pairs bound, otherwise some of its requests
  // would end at the placeholder.
  for (const Route& r : whole_table()) {
    bind(r.type, r.name);
    if (!r.alt_name.empty()) bind(r.alt_type, r.alt_name);
  }
  return b;
}

// The order of middleware per chain, written out by hand so that it checks the registration code
// independently. All chains but kEngine start with the same three names; kAdmin, for example,
// gives seven: RateLimit, DemoGuard, DemoAnalytics, IPWhitelist, Auth, MaintenanceMode,
// RequireRole(admin). The two setup chains differ only in whether the guard or maintenance comes
// first.
std::vector<std::string> expected_chain(Chain chain) {
  std::vector<std::string> api = {"RateLimit", "DemoGuard", "DemoAnalytics"};
  // Works on a copy of the common prefix, leaving api itself unchanged.
  auto plus = [&](std::vector<std::string> rest) {
    auto out = api;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  switch (chain) {
    case Chain::kPublic:
      return plus({"MaintenanceMode"});
    case Chain::kSetupGuarded:
      return plus({"MaintenanceMode", "SetupGuard"});
    case Chain::kSetupRecovery:
      return plus({"SetupGuard", "MaintenanceMode"});
    case Chain::kUser:
      return plus({"Auth", "MaintenanceMode"});
    case Chain::kWebhooks:
      return plus({"Auth", "MaintenanceMode", "RequireRole(admin,reseller)"});
    case Chain::kAdmin:
      return plus({"IPWhitelist", "Auth", "MaintenanceMode", "RequireRole(admin)"});
    case Chain::kReseller:
      return plus({"Auth", "MaintenanceMode", "RequireRole(reseller)"});
    case Chain::kEngine:
      return {};
  }
  // Reached only for a value outside the cases above. No probe is called "?", so the comparison in
  // the test then fails instead of matching an empty trace.
  return {"?"};
}

// A request path for a pattern: parameters filled with a number, the
// catch-all with two segments.
std::string concrete(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    // The search starts one past i, since i itself is the slash that opens the current segment.
    // That also makes j larger than i on each round, so the loop ends.
    size_t j = pattern.find('/', i + 1);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i, j - i);  // with its leading "/"
    // The size check keeps a lone "/" from being indexed past its end; such a segment is copied
    // unchanged.
    if (seg.size() > 1 && seg[1] == ':')
      out += "/7";
    else if (seg.size() > 1 && seg[1] == '*')
      out += "/a/b";
    else
      out += seg;
    i = j;
  }
  return out;
}

// The parts of a response that the tests compare, held as copies so that they outlive the
// Response. With a handler that sets no X-Handler, such as the placeholder, handler stays empty.
struct Answer {
  int status = 0;
  std::string handler;
  std::vector<std::string> trace;
  std::string body;
};

// Runs one request straight through the engine in memory, with no socket or HTTP parsing involved.
// The peer address comes from a range reserved for documentation and matters to no probe.
Answer call(const http::Engine& e, std::string method, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.peer_ip = "203.0.113.9";
  http::Response res = e.dispatch(req);
  Answer a;
  a.status = res.status;
  a.handler = std::string(res.headers.get("X-Handler"));
  // The values are taken in response order, which is the order the probes ran in. The tests
  // compare the whole vector, so a missing, extra or swapped middleware shows up.
  for (auto v : res.headers.values("X-Trace")) a.trace.emplace_back(v);
  a.body = res.body;
  return a;
}

// Gives each test a fresh engine holding the complete table, with naming handlers behind probe
// guards. Since every target is bound, a 200 carrying a handler name is the normal answer.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_ = naming_bindings();
    // ASSERT stops the test here: with a half-registered table each later request would only add
    // noise to the real message.
    auto st = RegisterRouteTable(engine_, probe_guards(), bindings_);
    ASSERT_TRUE(st) << st.error().message();
  }
  http::Engine engine_;
  Bindings bindings_;
};

// Counts over the API table and the engine routes together, 922 + 2 = 924 entries. Adding or
// removing a route means changing the method count, the chain count and the table size, and also
// the totals in the dump tests.
TEST(RouteTableShape, CountsByGroupAndMethod) {
  auto table = whole_table();
  std::map<std::string, int> by_method;
  std::map<Chain, int> by_chain;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const Route& r : table) {
    ++by_method[std::string(r.method)];
    ++by_chain[r.chain];
    // emplace reports false when the pair is already in the set, so two entries with the same
    // method and path fail with their name printed.
    EXPECT_TRUE(pairs.emplace(r.method, r.path).second) << r.method << " " << r.path;
  }
  for (const Route& r : EngineRoutes()) {
    ++by_method[std::string(r.method)];
    ++by_chain[r.chain];
    EXPECT_EQ(r.chain, Chain::kEngine);
  }
  EXPECT_EQ(table.size(), 922u);  // plus the logo route: 923 under /api/v1
  EXPECT_EQ(EngineRoutes().size(), 2u);

  // The numbers add up to 924 and so include the two engine routes. Comparing whole maps also
  // catches a method that is not listed here at all.
  std::map<std::string, int> want_methods = {{"GET", 333},   {"POST", 408}, {"PUT", 88},
                                             {"DELETE", 81}, {"PATCH", 12}, {"Any", 2}};
  EXPECT_EQ(by_method, want_methods);

  // Three chains share the group of 30 routes that need no login. Five of them are setup routes
  // behind the guard, which leaves 25 on kPublic.
  EXPECT_EQ(
      by_chain[Chain::kPublic] + by_chain[Chain::kSetupGuarded] + by_chain[Chain::kSetupRecovery],
      30);
  EXPECT_EQ(by_chain[Chain::kSetupGuarded] + by_chain[Chain::kSetupRecovery], 5);
  EXPECT_EQ(by_chain[Chain::kUser], 312);
  EXPECT_EQ(by_chain[Chain::kAdmin], 519);
  EXPECT_EQ(by_chain[Chain::kReseller], 54);
  EXPECT_EQ(by_chain[Chain::kWebhooks], 7);
  EXPECT_EQ(by_chain[Chain::kEngine], 2);
  // The two administrator parts together hold 320 + 199 = 519 entries, the same number as the
  // kAdmin count above.
  EXPECT_EQ(AdminAccountRoutes().size(), 320u);
  EXPECT_EQ(AdminPanelRoutes().size(), 199u);
}

// Path parameters are read by name, so the names are part of the table.
TEST(RouteTableShape, ParameterNamesAreTheKnownOnes) {
  // A handler asking for a name that the pattern does not use would not get its value. A new name
  // therefore has to be added here deliberately, and a misspelt one fails.
  const std::set<std::string> known = {
      "id",      "site_id",     "scan_id",     "uid",         "domain_id", "fid",
      "version", "snapshot_id", "stagingId",   "jobId",       "domain",    "name",
      "item_id", "token",       "customer_id", "extensionId", "path",      "filename",
      "ip",      "user_id",     "login",       "job_id"};
  int with_id = 0;
  auto check = [&](const Route& r) {
    bool has_id = false;
    for (size_t i = 0; i < r.path.size(); ++i) {
      if (r.path[i] != ':' && r.path[i] != '*') continue;
      size_t j = r.path.find('/', i);
      // Cuts the name between the marker and the next slash. In "/sites/:id/x" the marker is at 7
      // and the slash at 10, so the length is 10 - 7 - 1 = 2, giving "id". With no further slash,
      // npos takes the rest of the pattern.
      std::string name(r.path.substr(i + 1, j == std::string_view::npos ? j : j - i - 1));
      EXPECT_TRUE(known.contains(name)) << r.method << " " << r.path << ": " << name;
      if (name == "id") has_id = true;
    }
    // Adds one per route, not one per parameter, and only for the exact name "id"; "site_id" or
    // "job_id" do not count.
    with_id += has_id;
  };
  for (const Route& r : whole_table()) check(r);
  for (const Route& r : EngineRoutes()) check(r);
  EXPECT_EQ(with_id, 530);
}

// Every entry, reached through a request built from its own pattern, runs
// exactly its chain and ends at its own handler. This also shows that no
// literal path is shadowed by a parameter route.
TEST_F(RouteTableTest, EveryEntryRunsItsChainAndReachesItsHandler) {
  // The methods that an "Any" entry is expected to answer, each sent as a request of its own.
  static constexpr const char* kAny[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                         "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  for (const Route& r : whole_table()) {
    // The table's patterns are relative, so the API prefix is put in front before dispatching.
    std::string target = "/api/v1" + concrete(r.path);
    std::vector<std::string> methods;
    if (r.method == "Any")
      methods.assign(std::begin(kAny), std::end(kAny));
    else
      methods.emplace_back(r.method);
    for (auto& m : methods) {
      SCOPED_TRACE(m + " " + target + " for " + std::string(r.path));
      Answer a = call(engine_, m, target);
      EXPECT_EQ(a.status, 200);
      // Where an entry has an alternative, the generated request goes to that one: the catch-all
      // is filled with "/a/b", and only a GET on "/status" would go to the first target.
      std::string want =
          r.alt_name.empty() ? target_name(r.type, r.name) : target_name(r.alt_type, r.alt_name);
      EXPECT_EQ(a.handler, want);
      // Equality of the whole trace proves the order as well as the members of the chain.
      EXPECT_EQ(a.trace, expected_chain(r.chain));
    }
  }
}

// Picks out neighbours where a fixed word and a parameter compete for the same segment, and checks
// the handler that wins.
TEST_F(RouteTableTest, LiteralSegmentsWinOverParameters) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
  };
  // The php-versions rows are the subtle ones. "available" is a literal for GET, yet GET on
  // "available/modules" has to fall back to the parameter route, and DELETE on "available" has to
  // treat the word as a version. A match on the literal must therefore not end the search when the
  // rest of the path or the method does not fit.
  const Case cases[] = {
      {"GET", "/api/v1/sites/doctor-summary", "SiteHandler.CustomerDoctorSummary"},
      {"GET", "/api/v1/sites/runtime-versions", "SiteHandler.CustomerRuntimeVersions"},
      {"GET", "/api/v1/sites/12", "SiteHandler.CustomerGet"},
      {"GET", "/api/v1/admin/php-versions/available",
       "ServerSettingsHandler.GetAvailablePHPVersions"},
      {"GET", "/api/v1/admin/php-versions/8.3/modules", "ServerSettingsHandler.GetPHPModules"},
      {"GET", "/api/v1/admin/php-versions/available/modules",
       "ServerSettingsHandler.GetPHPModules"},
      {"DELETE", "/api/v1/admin/php-versions/available", "ServerSettingsHandler.RemovePHPVersion"},
      {"GET", "/api/v1/databases/phpmyadmin-redirect", "PhpMyAdminHandler.PhpMyAdminRedirect"},
      {"GET", "/api/v1/databases/adminer-redirect", "PhpMyAdminHandler.AdminerRedirect"},
      {"GET", "/api/v1/databases/phpmyadmin-sso-cleanup", "PhpMyAdminHandler.PhpMyAdminSSOCleanup"},
      {"GET", "/api/v1/databases/3", "DatabaseHandler.CustomerGet"},
      {"GET", "/api/v1/wp-import/plugin.zip", "WPImportHandler.DownloadPlugin"},
      {"POST", "/api/v1/wp-import/source-ready", "WPImportHandler.SourceReady"},
      {"GET", "/api/v1/wp-import/4", "WPImportHandler.Get"},
      {"POST", "/api/v1/wordpress/scan", "WordPressHandler.CustomerScanWordPress"},
      {"POST", "/api/v1/joomla/scan", "JoomlaHandler.CustomerScanJoomla"},
      {"GET", "/api/v1/auth/webhooks/events", "WebhookHandler.ListEvents"},
      {"PUT", "/api/v1/auth/webhooks/9", "WebhookHandler.Update"},
      {"DELETE", "/api/v1/filemanager/sites/5", "FileManagerHandler.DeleteFile"},
      {"GET", "/api/v1/backup/restore-jobs/8", "BackupHandler.GetRestoreJob"},
      {"POST", "/api/v1/reseller/customers/3/suspend", "ResellerHandler.ResellerSuspendCustomer"},
      {"POST", "/api/v1/setup/recovery/start-panel", "SetupHandler.RecoveryStartPanel"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    Answer a = call(engine_, k.method, k.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.handler, k.handler);
  }
}

TEST_F(RouteTableTest, PublicPathsUnderUserAreasNeedNoLogin) {
  // Both expectations are computed once, since the requests below alternate between open and
  // logged-in paths in the same area. A chain applied to a whole prefix instead of to single
  // entries would fail here.
  const std::vector<std::string> public_chain = expected_chain(Chain::kPublic);
  const std::vector<std::string> user_chain = expected_chain(Chain::kUser);
  EXPECT_EQ(call(engine_, "GET", "/api/v1/databases/phpmyadmin-redirect").trace, public_chain);
  EXPECT_EQ(call(engine_, "GET", "/api/v1/email/webmail-redirect").trace, public_chain);
  EXPECT_EQ(call(engine_, "POST", "/api/v1/wp-import/source-ready").trace, public_chain);
  EXPECT_EQ(call(engine_, "GET", "/api/v1/databases").trace, user_chain);
  EXPECT_EQ(call(engine_, "GET", "/api/v1/wp-import").trace, user_chain);
  // The setup status stays open; completion and recovery are guarded.
  EXPECT_EQ(call(engine_, "GET", "/api/v1/setup/status").trace, public_chain);
  // Completion meets maintenance before the guard, whereas recovery meets the guard first, so the
  // two need different expected chains.
  EXPECT_EQ(call(engine_, "POST", "/api/v1/setup/complete").trace,
            expected_chain(Chain::kSetupGuarded));
  EXPECT_EQ(call(engine_, "GET", "/api/v1/setup/recovery/state").trace,
            expected_chain(Chain::kSetupRecovery));
}

// One "Any" entry has two targets, and the choice depends on both method and the remaining path.
// This pins down the exact condition for the first of them.
TEST_F(RouteTableTest, ExtensionRouteSendsOnlyGetStatusToTheStatusHandler) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
  };
  // HEAD is not treated as GET, and "status" has to be the entire remainder: "status/more" and
  // "statuses" go to the proxy. The row ending in a slash shows that the catch-all also accepts an
  // empty remainder. The ext-webhook area makes no exception for "status".
  const Case cases[] = {
      {"GET", "/api/v1/ext/demo-ext/status", "ExtensionHandler.GetExtensionStatus"},
      {"POST", "/api/v1/ext/demo-ext/status", "ProxyHandler"},
      {"HEAD", "/api/v1/ext/demo-ext/status", "ProxyHandler"},
      {"GET", "/api/v1/ext/demo-ext/status/more", "ProxyHandler"},
      {"GET", "/api/v1/ext/demo-ext/statuses", "ProxyHandler"},
      {"GET", "/api/v1/ext/demo-ext/", "ProxyHandler"},
      {"DELETE", "/api/v1/ext/demo-ext/a/b", "ProxyHandler"},
      {"GET", "/api/v1/ext-webhook/demo-ext/status", "ProxyHandler"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    Answer a = call(engine_, k.method, k.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.handler, k.handler);
  }
  // The two areas differ in access as well: the ext route demands a login, the webhook route does
  // not.
  EXPECT_EQ(call(engine_, "GET", "/api/v1/ext/x/status").trace, expected_chain(Chain::kUser));
  EXPECT_EQ(call(engine_, "POST", "/api/v1/ext-webhook/x/hook").trace,
            expected_chain(Chain::kPublic));
}

TEST(RouteTableRegistration, UnboundEntriesAnswerNotImplementedAfterTheirChain) {
  http::Engine engine;
  // Registration succeeds with nothing bound, so routes can exist before their handlers do.
  Bindings none;
  ASSERT_TRUE(RegisterRouteTable(engine, probe_guards(), none));
  // One entry from several chains, plus both branches of the extension route, which has to answer
  // 501 for the status target as well as for the proxy.
  for (auto [method, target, chain] :
       {std::tuple{"GET", "/api/v1/sites/1", Chain::kUser},
        std::tuple{"DELETE", "/api/v1/admin/customers/2", Chain::kAdmin},
        std::tuple{"GET", "/api/v1/reseller/me", Chain::kReseller},
        std::tuple{"POST", "/api/v1/setup/complete", Chain::kSetupGuarded},
        std::tuple{"GET", "/api/v1/ext/x/status", Chain::kUser},
        std::tuple{"PATCH", "/api/v1/ext/x/y", Chain::kUser}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Answer a = call(engine, method, target);
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(a.body,
              R"({"data":null,"error":"not_implemented","message":"Noch nicht verfügbar"})");
    // The full trace next to a 501 shows that an unbound entry still goes through its middleware,
    // including login and role checks, before the placeholder answers.
    EXPECT_EQ(a.trace, expected_chain(chain));
  }
  // Unknown paths stay unknown.
  EXPECT_EQ(call(engine, "GET", "/api/v1/no-such-area").status, 404);
}

TEST(RouteTableRegistration, ExtensionDispatcherWithOneTargetBound) {
  http::Engine engine;
  // Only the first of the extension route's two targets is bound. Each target falls back to the
  // placeholder by itself, so status answers 200 while other paths under the same entry answer
  // 501.
  Bindings b;
  ASSERT_TRUE(b.bind("ExtensionHandler", "GetExtensionStatus",
                     [](http::Context& c) { c.string(200, "status"); }));
  ASSERT_TRUE(RegisterRouteTable(engine, probe_guards(), b));
  EXPECT_EQ(call(engine, "GET", "/api/v1/ext/x/status").status, 200);
  EXPECT_EQ(call(engine, "GET", "/api/v1/ext/x/other").status, 501);
}

TEST(RouteTableRegistration, UnboundEngineRoutesAnswer501WithoutApiMiddleware) {
  http::Engine engine;
  Bindings b;
  // The engine routes go in first. The logo path lies under the API prefix but belongs to them,
  // and its empty trace proves that registering the table afterwards does not wrap it in the API
  // chain.
  ASSERT_TRUE(RegisterEngineRoutes(engine, b));
  ASSERT_TRUE(RegisterRouteTable(engine, probe_guards(), b));
  for (const char* target : {"/health", "/api/v1/logos/a.png"}) {
    Answer a = call(engine, "GET", target);
    EXPECT_EQ(a.status, 501) << target;
    EXPECT_TRUE(a.trace.empty()) << target;
  }
}

TEST(RouteTableRegistration, EngineRoutesRunNoApiMiddleware) {
  http::Engine engine;
  Bindings b;
  // Health is a free function, hence the empty type. The logo handler returns its path parameter,
  // so the body check below proves that "filename" reaches it.
  ASSERT_TRUE(b.bind("", "Health", [](http::Context& c) { c.string(200, "health"); }));
  ASSERT_TRUE(b.bind("LogoUploadHandler", "ServeLogo",
                     [](http::Context& c) { c.string(200, std::string(c.param("filename"))); }));
  ASSERT_TRUE(RegisterEngineRoutes(engine, b));
  ASSERT_TRUE(RegisterRouteTable(engine, probe_guards(), b));
  Answer logo = call(engine, "GET", "/api/v1/logos/r1.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, "r1.png");
  EXPECT_TRUE(logo.trace.empty());
  EXPECT_EQ(call(engine, "GET", "/health").body, "health");
}

// Mistakes in wiring handlers to routes should surface at start-up as an error, not as a wrong
// answer later. Each block has its own Bindings, so no case affects the next.
TEST(RouteTableRegistration, BindingErrors) {
  auto ok = [](http::Context& c) { c.string(200, "x"); };
  {
    Bindings b;
    ASSERT_TRUE(b.bind("SiteHandler", "CustomerGet", ok));
    // The first binding stays; a second for the same pair is refused rather than silently
    // replacing it. An empty method name and an empty function are refused below in the same way.
    auto again = b.bind("SiteHandler", "CustomerGet", ok);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("bound twice"), std::string::npos);
    EXPECT_FALSE(b.bind("SiteHandler", "", ok));
    EXPECT_FALSE(b.bind("SiteHandler", "CustomerList", http::HandlerFunc{}));
    // Same method name on another type is another binding.
    EXPECT_TRUE(b.bind("DomainHandler", "CustomerGet", ok));
  }
  {
    http::Engine engine;
    Bindings b;
    // The misspelt name binds without complaint, because Bindings does not know the table. Only
    // registration can see that no entry uses the pair, and its message has to name it.
    ASSERT_TRUE(b.bind("SiteHandler", "CustomerGett", ok));
    auto st = RegisterRouteTable(engine, probe_guards(), b);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("SiteHandler.CustomerGett"), std::string::npos);
  }
  {
    // A method name that exists, but on another type.
    http::Engine engine;
    Bindings b;
    // Type and name are looked up together. ListEvents belongs to WebhookHandler, so under
    // SiteHandler it matches no entry.
    ASSERT_TRUE(b.bind("SiteHandler", "ListEvents", ok));
    EXPECT_FALSE(RegisterRouteTable(engine, probe_guards(), b));
  }
  {
    // The logo handler bound after the engine routes were registered.
    http::Engine engine;
    Bindings b;
    // The order of calls is the point here: bind first, then register the engine routes, then the
    // table. A logo handler bound after the second step has missed its route, and registering the
    // table reports that.
    ASSERT_TRUE(RegisterEngineRoutes(engine, b));
    ASSERT_TRUE(b.bind("LogoUploadHandler", "ServeLogo", ok));
    auto st = RegisterRouteTable(engine, probe_guards(), b);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("not registered"), std::string::npos);
  }
  {
    http::Engine engine;
    Bindings b;
    Guards g = probe_guards();
    // A single missing middleware is enough to refuse the whole registration, so no chain can be
    // built with a gap in it.
    g.maintenance = nullptr;
    EXPECT_FALSE(RegisterRouteTable(engine, g, b));
  }
}

TEST(RouteTableRegistration, EntriesThatDoNotFitTheirChainAreRefused) {
  // In the first two rows the second entry clashes with the first. From the third row on, the
  // first entry is the faulty one and the second only fills the array. The rows without a note
  // are, in order: a reseller path on the public chain, an ordinary path on the administrator
  // chain, a login path on the setup chain, a recovery path without its guard, an engine entry in
  // the API table, an unknown method and a path without a leading slash.
  const Route bad_tables[][2] = {
      // Same method and path twice.
      {{"GET", "/sites/:id", Chain::kUser, "SiteHandler", "CustomerGet"},
       {"GET", "/sites/:id", Chain::kUser, "SiteHandler", "CustomerGet2"}},
      // Another parameter name at the same place.
      {{"GET", "/sites/:id", Chain::kUser, "SiteHandler", "CustomerGet"},
       {"GET", "/sites/:site_id/x", Chain::kUser, "SiteHandler", "CustomerX"}},
      // An administrator path outside the administrator chain.
      {{"GET", "/admin/customers", Chain::kUser, "CustomerHandler", "List"},
       {"GET", "/x", Chain::kPublic, "X", "Y"}},
      {{"GET", "/reseller/me", Chain::kPublic, "ResellerHandler", "ResellerMe"},
       {"GET", "/x", Chain::kPublic, "X", "Y"}},
      {{"GET", "/sites", Chain::kAdmin, "SiteHandler", "List"},
       {"GET", "/x", Chain::kPublic, "X", "Y"}},
      {{"POST", "/auth/login", Chain::kSetupGuarded, "AuthHandler", "Login"},
       {"GET", "/x", Chain::kPublic, "X", "Y"}},
      {{"GET", "/setup/recovery/state", Chain::kPublic, "SetupHandler", "RecoveryState"},
       {"GET", "/x", Chain::kPublic, "X", "Y"}},
      {{"GET", "/health", Chain::kEngine, "", "Health"}, {"GET", "/x", Chain::kPublic, "X", "Y"}},
      {{"FETCH", "/x", Chain::kPublic, "X", "Y"}, {"GET", "/y", Chain::kPublic, "X", "Z"}},
      {{"GET", "x", Chain::kPublic, "X", "Y"}, {"GET", "/y", Chain::kPublic, "X", "Z"}},
  };
  for (const auto& table : bad_tables) {
    SCOPED_TRACE(std::string(table[0].method) + " " + std::string(table[0].path));
    // A fresh engine per row, so that routes left over from one attempt cannot cause the refusal
    // of the next.
    http::Engine engine;
    std::span<const Route> part(table, 2);
    std::span<const Route> parts[] = {part};
    // With empty Bindings no unused binding can be the reason for the refusal; it has to come from
    // the entries themselves.
    EXPECT_FALSE(RegisterRouteTable(engine, probe_guards(), Bindings{}, parts));
  }
  // The same pair of entries in their right chains is accepted.
  const Route fine[] = {{"GET", "/sites/:id", Chain::kUser, "SiteHandler", "CustomerGet"},
                        {"GET", "/admin/customers", Chain::kAdmin, "CustomerHandler", "List"}};
  http::Engine engine;
  std::span<const Route> parts[] = {std::span<const Route>(fine)};
  auto st = RegisterRouteTable(engine, probe_guards(), Bindings{}, parts);
  EXPECT_TRUE(st) << st.error().message();
}

TEST(RouteDump, ListsUnboundRoutesByHandlerType) {
  Bindings b;
  // Empty handlers are enough, because the dump only asks whether a pair is bound and never calls
  // it.
  ASSERT_TRUE(b.bind("", "Health", [](http::Context&) {}));
  ASSERT_TRUE(b.bind("WebhookHandler", "List", [](http::Context&) {}));
  ASSERT_TRUE(b.bind("WebhookHandler", "Create", [](http::Context&) {}));
  std::string dump = DumpRoutes(b);
  // The total is the 922 table entries plus the two engine routes. Three are bound here, leaving
  // 924 - 3 = 921. On failure only the start of the long dump is printed.
  EXPECT_TRUE(dump.starts_with("routes: 924, bound 3, unbound 921\n")) << dump.substr(0, 80);
  // The heading counts bound against all entries of a type, while the lines below it list only
  // those still unbound. That is why Update appears and the bound List does not.
  EXPECT_NE(dump.find("WebhookHandler: 2 of 7 bound\n"), std::string::npos);
  EXPECT_NE(dump.find("  PUT /api/v1/auth/webhooks/:id  Update\n"), std::string::npos);
  EXPECT_EQ(dump.find("  GET /api/v1/auth/webhooks  List\n"), std::string::npos);
  EXPECT_NE(dump.find("  GET /api/v1/logos/:filename  ServeLogo\n"), std::string::npos);
  // The extension route is unbound until both its targets are.
  EXPECT_NE(dump.find("  Any /api/v1/ext/:extensionId/*path  GetExtensionStatus\n"),
            std::string::npos);
  // The entry counts once in the total but gets one line for each target, so both names have to be
  // found.
  EXPECT_NE(dump.find("  Any /api/v1/ext/:extensionId/*path  ProxyHandler\n"), std::string::npos);
}

TEST(ReleaseNotes, TenEntriesNewestFirstInBothLanguages) {
  // Checks the notes that ship with the program, so an entry with a missing field or in the wrong
  // place fails here before anybody sees it.
  boost::json::value doc = handlers::ParseReleaseNotes(handlers::ReleaseNotesJSON());
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc.as_object().size(), 1u);
  const auto& items = doc.at("items").as_array();
  ASSERT_EQ(items.size(), 10u);
  // Sorts after any real date, so the first entry passes the comparison below without a special
  // case.
  std::string previous_date = "9999-99-99";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& e = items[i].as_object();
    SCOPED_TRACE(i);
    // Versions count down without gaps: index 0 is 2.8.30 and index 9 is 2.8.21. The size check
    // above keeps 30 - i from wrapping around. A new release means changing these numbers.
    EXPECT_EQ(e.at("version").as_string(), "2.8." + std::to_string(30 - i));
    std::string date(e.at("date").as_string());
    // Has to be an ASSERT, as the next line reads positions 4 and 7 of the string.
    ASSERT_EQ(date.size(), 10u);
    EXPECT_TRUE(date[4] == '-' && date[7] == '-');
    // Dates written year first compare as text in calendar order. The comparison is strict, so two
    // entries may not share a date.
    EXPECT_LT(date, previous_date);
    previous_date = date;
    // The field is optional, but when present it has to be a real boolean and not a string or
    // number.
    if (auto* s = e.if_contains("security")) {
      EXPECT_TRUE(s->is_bool());
    }
    for (const char* lang : {"de", "en"}) {
      const auto& t = e.at(lang).as_object();
      EXPECT_FALSE(t.at("title").as_string().empty());
      EXPECT_FALSE(t.at("desc").as_string().empty());
    }
    // Equal titles would mean that one language was copied and never translated.
    EXPECT_NE(e.at("de").at("title"), e.at("en").at("title"));
  }
}

TEST(ReleaseNotes, UnreadableDocumentGivesNoItems) {
  // Text that is cut off and text that is no JSON both have to give a valid document with an empty
  // list, so callers can read "items" without checking for an error.
  for (std::string_view text : {"", "{\"items\": [", "not json"}) {
    boost::json::value doc = handlers::ParseReleaseNotes(text);
    EXPECT_EQ(boost::json::serialize(doc), R"({"items":[]})") << text;
  }
}

// --- SetupGuard against the real users table ---------------------------------

class SetupGuardTest : public testing::DbTest {};

TEST_F(SetupGuardTest, OpenUntilTheFirstAdministratorExists) {
  // Creates the users table that the guard counts in. The next test leaves this step out on
  // purpose.
  ASSERT_TRUE(models::Migrate(pool()));
  http::Engine engine;
  // The guard is the only middleware in front of the handler, so a body of "passed" means that it
  // alone let the request through.
  engine.POST("/complete", handlers::SetupGuard(database().pool_ptr()),
              [](http::Context& c) { c.string(200, "passed"); });
  testing::Identity id(pool());

  Answer empty = call(engine, "POST", "/complete");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "passed");

  // Other roles do not close the setup.
  ASSERT_TRUE(id.user({.role = "customer"}));
  ASSERT_TRUE(id.user({.role = "reseller"}));
  EXPECT_EQ(call(engine, "POST", "/complete").status, 200);

  // An inactive administrator still counts.
  ASSERT_TRUE(id.user({.role = "admin", .active = false}));
  // The same engine and guard that answered 200 a moment ago now refuse. The guard thus looks at
  // the table on each request and does not keep its first result.
  Answer closed = call(engine, "POST", "/complete");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(
      closed.body,
      R"({"data":null,"error":"already configured","message":"Das Panel ist bereits eingerichtet"})");
}

TEST_F(SetupGuardTest, FailedCheckRefusesInsteadOfOpening) {
  // No users table: the check cannot be made, and setup must not open.
  auto db = testing::TestDatabase::create();
  // This database is separate from the fixture's and is never migrated, so the guard's query is
  // bound to fail.
  ASSERT_TRUE(db) << db.error().message();
  http::Engine engine;
  engine.POST("/complete", handlers::SetupGuard((*db)->pool_ptr()),
              [](http::Context& c) { c.string(200, "passed"); });
  // A count that fails means setup is not needed: the configured answer.
  Answer a = call(engine, "POST", "/complete");
  // Failing closed matters here: if an error counted as "no administrator", a database fault would
  // open the setup of a configured panel to everyone.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(
      a.body,
      R"({"data":null,"error":"already configured","message":"Das Panel ist bereits eingerichtet"})");
}

// --- Maintenance mode at its places in the real chains --------------------------

http::HandlerFunc pass() {
  // Stands in for guards that play no part in a test; it continues the chain without leaving a
  // trace.
  return [](http::Context& c) { c.next(); };
}

// Builds the table with real authentication, maintenance and role checks but no handlers. A 501
// then means that a request got through its whole chain, and any other status tells which step
// stopped it.
class MaintenanceChainTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // The base class has to set up first, because the lines below use its pool.
    DbTest::SetUp();
    ASSERT_TRUE(models::Migrate(pool()));
    auto st = pool().exec(
        "INSERT INTO panel_settings (key, value, created_at, updated_at) "
        "VALUES ('maintenance_mode', 'true', now(), now())");
    ASSERT_TRUE(st) << st.error().message();
    testing::Identity id(pool());
    // Pairs each role with the field that receives its token. The stored text is a complete
    // Authorization value including "Bearer ", ready to be sent unchanged.
    for (auto [role, out] : {std::pair{"admin", &admin_}, std::pair{"reseller", &reseller_},
                             std::pair{"customer", &customer_}}) {
      auto u = id.user({.role = role});
      ASSERT_TRUE(u) << u.error().message();
      auto t = id.login_token(*u);
      ASSERT_TRUE(t) << t.error().message();
      *out = "Bearer " + *t;
    }
    Guards g{
        .rate_limit = pass(),
        .demo_guard = pass(),
        .demo_analytics = pass(),
        .auth = middleware::Auth(std::string(testing::kTestJwtSecret), database().pool_ptr()),
        .maintenance = middleware::MaintenanceMode(
            std::make_shared<services::Settings>(database().pool_ptr())),
        .ip_whitelist = pass(),
        .require_admin = middleware::RequireRole({"admin"}),
        .require_reseller = middleware::RequireRole({"reseller"}),
        .require_admin_or_reseller = middleware::RequireRole({"admin", "reseller"}),
        .setup_guard = pass(),
    };
    auto reg = RegisterRouteTable(engine_, g, Bindings{});
    ASSERT_TRUE(reg) << reg.error().message();
  }

  // Returns only the status. With an empty token the header is left out altogether, which is the
  // case of a visitor who is not logged in.
  int status(std::string method, std::string target, const std::string& token) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.peer_ip = "127.0.0.1";
    if (!token.empty()) req.headers.set("Authorization", token);
    return engine_.dispatch(req).status;
  }

  http::Engine engine_;
  std::string admin_, reseller_, customer_;
};

TEST_F(MaintenanceChainTest, BehindAuthAndBeforeTheRoleGate) {
  // Case keeps its token by reference, so the empty one needs a named string that lives as long as
  // the array.
  const std::string none;
  struct Case {
    const char* method;
    const char* target;
    const std::string& token;
    int want;
  };
  // How to read the numbers: 401 comes from authentication, 503 from maintenance, 403 from the
  // role gate, and 501 from the placeholder behind them all. Each row therefore fixes the first
  // step that objects. An administrator on /reseller/me passes the first two and gets 403, while a
  // customer on an administrator path is already stopped with 503.
  const Case cases[] = {
      // Authentication runs first on authenticated routes.
      {"GET", "/api/v1/sites", none, 401},
      {"GET", "/api/v1/sites", customer_, 503},
      {"GET", "/api/v1/sites", admin_, 501},
      {"GET", "/api/v1/quota-status", customer_, 503},
      // Public routes meet it first; login and setup stay open.
      {"GET", "/api/v1/agent-install/abc", none, 503},
      {"POST", "/api/v1/auth/login", none, 501},
      {"GET", "/api/v1/setup/status", none, 501},
      {"GET", "/api/v1/auth/me", customer_, 501},
      // Before the role gate: the reseller is stopped by maintenance, the
      // administrator passes it and is then refused by the gate.
      {"GET", "/api/v1/reseller/me", reseller_, 503},
      {"GET", "/api/v1/reseller/me", admin_, 403},
      {"GET", "/api/v1/admin/customers", admin_, 501},
      {"GET", "/api/v1/admin/customers", customer_, 503},
      // Under /api/v1/auth/ the webhook routes skip maintenance, not the gate.
      {"GET", "/api/v1/auth/webhooks", customer_, 403},
      {"GET", "/api/v1/auth/webhooks", reseller_, 501},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target + (k.token.empty() ? "" : " with token"));
    EXPECT_EQ(status(k.method, k.target, k.token), k.want);
  }
}

// --- The assembled router over HTTP, with the real guards -----------------------

constexpr std::string_view kForeignAddress = "203.0.113.5";

// Runs the router from buildRouter behind a real server. Database, services, engine and server are
// built once and shared by all tests of the suite, so tests should not leave behind changes that
// others depend on.
class AssembledRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testing::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    // Takes ownership from the result, since the database has to live until TearDownTestSuite.
    db_ = std::move(*db);
    auto& pool = db_->pool();
    ASSERT_TRUE(models::Migrate(pool));
    // The allow-list is on and admits one address that the tests never use;
    // loopback always passes.
    for (auto [k, v] : {std::pair{"panel_ip_whitelist_enabled", "true"},
                        std::pair{"panel_ip_whitelist", "192.0.2.10"}}) {
      auto st = pool.exec(
          "INSERT INTO panel_settings (key, value, created_at, updated_at) "
          "VALUES ($1, $2, now(), now())",
          {std::string(k), std::string(v)});
      ASSERT_TRUE(st) << st.error().message();
    }
    svc_ = services::make_services(db_->pool_ptr());
    services::SetAPIKeyDB(*svc_, db_->pool_ptr());

    testing::Identity id(pool);
    // Uses EXPECT because the lambda returns a value, and gtest's ASSERT macros only work in
    // functions returning void.
    auto token_for = [&](const char* role) {
      auto u = id.user({.role = role});
      EXPECT_TRUE(u) << u.error().message();
      auto t = id.login_token(*u);
      EXPECT_TRUE(t) << t.error().message();
      return "Bearer " + *t;
    };
    admin_ = token_for("admin");
    reseller_ = token_for("reseller");
    customer_ = token_for("customer");

    config::Config cfg;
    // Has to be the key that the login tokens above are signed with; with another one each
    // authenticated request would end in 401.
    cfg.JWTSecret = std::string(testing::kTestJwtSecret);
    cfg.PanelBaseURL = "https://panel.example";
    // The lookup function finds nothing for any name, so settings from the machine running the
    // tests cannot leak in. The router also writes its route dump into dump_, which unbound()
    // searches later.
    engine_ = buildRouter(
        cfg, svc_, [](std::string_view) -> std::optional<std::string> { return {}; },
        &dump_);
    server_ = std::make_unique<testing::TestServer>(*engine_);
  }
  static void TearDownTestSuite() {
    // Takes things down in reverse order of use: the server first, as it refers to the engine,
    // then the engine, then the background work, which gets up to ten seconds to stop, and only
    // then the services and the database below them.
    server_.reset();
    engine_.reset();
    (void)svc_->lifecycle->stop(std::chrono::seconds(10));
    svc_.reset();
    db_.reset();
  }

  static testing::HttpResponse send(testing::HttpClient& client, std::string_view method,
                                    std::string target, testing::HeaderList headers = {}) {
    // A transport error is recorded as a failure and an empty response returned, so a loop over
    // the table goes on to the next route.
    auto r = client.send({.method = std::string(method),
                          .target = std::move(target),
                          .headers = std::move(headers)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : testing::HttpResponse{};
  }

  static std::string error_of(const testing::HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    // A body that is not an envelope comes back in angle brackets. It cannot equal an expected
    // error text, yet still shows up in the failure message. In a successful envelope the error is
    // null, which gives "null".
    if (ec || !v.is_object() || !v.as_object().contains("error")) return "<" + r.body + ">";
    const auto& e = v.at("error");
    return e.is_string() ? std::string(e.as_string()) : boost::json::serialize(e);
  }

  // Whether the route dump lists the target that this test's requests reach
  // as unbound (for the extension route: the proxy, as the paths are not
  // "/status").
  static bool unbound(const Route& r) {
    // Rebuilds the exact line that DumpRoutes prints, for example "  PUT /api/v1/auth/webhooks/:id
    // Update". The closing newline is part of the search, so "List" does not match a line ending
    // in "ListEvents". A change to the dump's format has to be made here too.
    std::string_view name = r.alt_name.empty() ? r.name : r.alt_name;
    std::string line = "  " + std::string(r.method) + " /api/v1" + std::string(r.path) + "  " +
                       std::string(name) + "\n";
    return dump_.find(line) != std::string::npos;
  }

  // Compares the full body, since a handler of its own could also answer 501 but not with this
  // text.
  static void expect_placeholder(const testing::HttpResponse& res) {
    EXPECT_EQ(res.status, 501);
    EXPECT_EQ(res.body,
              R"({"data":null,"error":"not_implemented","message":"Noch nicht verfügbar"})");
  }

  // Each entry once per method it serves (GET, POST and DELETE for Any).
  template <class F>
  static void for_each_request(F f) {
    // The two "Any" entries are sent three times each, so f runs 920 + 6 = 926 times in all.
    for (const Route& r : whole_table()) {
      std::vector<std::string> methods;
      if (r.method == "Any")
        methods = {"GET", "POST", "DELETE"};
      else
        methods = {std::string(r.method)};
      for (auto& m : methods) f(r, m, "/api/v1" + concrete(r.path));
    }
  }

  testing::LogCapture logs_;  // keeps the request log out of the output

  // Static because the suite's set-up fills them before any test object exists, and released
  // explicitly in TearDownTestSuite to control the order.
  static inline std::unique_ptr<testing::TestDatabase> db_;
  static inline std::shared_ptr<services::Services> svc_;
  static inline std::unique_ptr<http::Engine> engine_;
  static inline std::unique_ptr<testing::TestServer> server_;
  static inline std::string dump_;
  static inline std::string admin_, reseller_, customer_;
};

TEST_F(AssembledRoutesTest, RouteDump) {
  // The list of what is still to be built, by handler type.
  std::cout << dump_;
  size_t bound = 0, unbound = 0;
  // The total is part of the format, so another number stops the scan before the first conversion
  // and the result is not 2.
  ASSERT_EQ(std::sscanf(dump_.c_str(), "routes: 924, bound %zu, unbound %zu", &bound, &unbound), 2)
      << dump_.substr(0, 60);
  EXPECT_EQ(bound + unbound, 924u);
  EXPECT_GE(bound, 3u);  // /health, the release notes, the demo analytics report
  // The dump lists only what is unbound, so a missing line means that the handler is in place.
  EXPECT_EQ(dump_.find("  GetWhatsNew\n"), std::string::npos);
  EXPECT_EQ(dump_.find("  DemoAnalyticsReport\n"), std::string::npos);
}

TEST_F(AssembledRoutesTest, WithoutTokenEveryRouteIsKnown) {
  testing::HttpClient client(server_->port());
  int seen = 0;
  for_each_request([&](const Route& r, const std::string& m, const std::string& target) {
    SCOPED_TRACE(m + " " + target);
    auto res = send(client, m, target);
    ++seen;
    // Looks at the text of the router's own fallback and not at the status, because a bound
    // handler may answer 404 for a record that does not exist.
    EXPECT_NE(res.body, "404 page not found");
    switch (r.chain) {
      case Chain::kUser:
      case Chain::kAdmin:
      case Chain::kReseller:
      case Chain::kWebhooks:
        EXPECT_EQ(res.status, 401);
        break;
      case Chain::kSetupGuarded:
      case Chain::kSetupRecovery:
        // Administrators exist in this database.
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(error_of(res), "already configured");
        break;
      default:
        // Only public routes get here. What a bound one answers depends on its handler, so just
        // the placeholders are checked.
        if (unbound(r)) expect_placeholder(res);
    }
  });
  // The two "Any" entries bring two extra requests each, hence the 4. The count also proves that
  // the loop really covered the table.
  EXPECT_EQ(seen, 922 + 4);
  // Not part of whole_table(), so the loop above has not touched it.
  EXPECT_EQ(send(client, "GET", "/health").status, 200);
  // Outside demo mode the report answers 404 as an envelope.
  auto report = send(client, "GET", "/api/v1/demo-analytics");
  EXPECT_EQ(report.status, 404);
  EXPECT_EQ(error_of(report), "not_found");
  // The setup status is not behind the guard.
  EXPECT_NE(error_of(send(client, "GET", "/api/v1/setup/status")), "already configured");
}

// Every route that takes more than the default body reads it only once its
// chain let the request through: without a token the answer comes while
// the client still holds most of the body; with one, a body at the bound
// is taken and one byte more is refused by its declared length.
TEST_F(AssembledRoutesTest, BodiesAboveTheDefaultAreReadAfterTheChainWithinTheirBound) {
  int seen = 0;
  for (const Route& r : whole_table()) {
    // Entries that stream their body, and those content with the default bound, work differently
    // and are left out.
    if (r.streams_body || r.body_limit <= http::Request::kDefaultBodyLimit) continue;
    ++seen;
    const std::string target = "/api/v1" + concrete(r.path);
    SCOPED_TRACE(std::string(r.method) + " " + target);
    // The token has to match the chain's role gate. Otherwise a 403 would arrive before the body
    // is read and the size would never be tested.
    const std::string& token = r.chain == Chain::kAdmin      ? admin_
                               : r.chain == Chain::kReseller ? reseller_
                                                             : customer_;
    // Writes the request head by hand, so that the declared length can differ from what is really
    // sent.
    auto head = [&](uint64_t length, bool with_token) {
      return std::string(r.method) + " " + target +
             " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
             (with_token ? "Authorization: " + token + "\r\n" : std::string()) +
             "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The body: a JSON object of exactly the bound.
    std::string body = R"({"x":")";
    // The opening has 6 characters and the closing 2. With a bound of 100 the text is filled to 98
    // and then closed at exactly 100, which leaves 92 times "a" as the value.
    body.resize(r.body_limit - 2, 'a');
    body += "\"}";

    testing::HttpClient anonymous(server_->port());
    // Declares the full length but sends only the first 64 KiB. A server that waited for the rest
    // before checking the login would never answer.
    ASSERT_TRUE(anonymous.send_raw(head(body.size(), false) + body.substr(0, 65536)));
    auto refused = anonymous.read_response();
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 401);
    // The unread remainder would be taken for the next request, so the connection cannot be used
    // again and has to be closed. Each of the three cases therefore has its own client.
    EXPECT_TRUE(anonymous.wait_closed());

    testing::HttpClient over(server_->port());
    // Sends no body at all, only a length one byte over the bound. The 413 can then only come from
    // the header.
    ASSERT_TRUE(over.send_raw(head(body.size() + 1, true)));
    auto too_large = over.read_response();
    ASSERT_TRUE(too_large) << too_large.error().message();
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->body, "413 Request Entity Too Large");

    testing::HttpClient at_bound(server_->port());
    ASSERT_TRUE(at_bound.send_raw(head(body.size(), true) + body));
    auto taken = at_bound.read_response();
    ASSERT_TRUE(taken) << taken.error().message();
    // Read whole and handed on: what the handler makes of it is its own.
    EXPECT_NE(taken->status, 413) << taken->body;
    // Excluding 401 as well shows that the token was accepted, so the request got past the login
    // and was not turned away early.
    EXPECT_NE(taken->status, 401) << taken->body;
  }
  // Guards against a loop that skips everything and passes without having tested a single route.
  EXPECT_GE(seen, 8);
}

TEST_F(AssembledRoutesTest, AllowListRefusesAdministratorRoutesFirst) {
  testing::HttpClient client(server_->port());
  for_each_request([&](const Route& r, const std::string& m, const std::string& target) {
    if (r.chain != Chain::kAdmin) return;
    SCOPED_TRACE(m + " " + target);
    // No token is sent. The 403 with the allow-list's message, where a 401 would otherwise come,
    // proves that the address is checked before the login. The header is needed because the test's
    // own loopback connection would pass.
    auto res = send(client, m, target, {{"X-Forwarded-For", std::string(kForeignAddress)}});
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(error_of(res), "IP-Zugriff verweigert");
  });
  // The allow-list does not reach the reseller and webhook chains.
  auto from_afar = testing::HeaderList{{"X-Forwarded-For", std::string(kForeignAddress)},
                                       {"Authorization", reseller_}};
  // These two chains have no address check, so the same foreign address gets past. Excluding 401
  // makes sure that the token was accepted and the request came far enough to tell.
  for (const char* path : {"/api/v1/reseller/sites", "/api/v1/auth/webhooks"}) {
    SCOPED_TRACE(path);
    auto res = send(client, "GET", path, from_afar);
    EXPECT_NE(error_of(res), "IP-Zugriff verweigert");
    EXPECT_NE(res.status, 401);
  }
}

TEST_F(AssembledRoutesTest, AdministratorTokenAcrossTheTable) {
  testing::HttpClient client(server_->port());
  for_each_request([&](const Route& r, const std::string& m, const std::string& target) {
    // Chains without a login have nothing to show for a token and are skipped.
    if (r.chain == Chain::kPublic || r.chain == Chain::kSetupGuarded ||
        r.chain == Chain::kSetupRecovery)
      return;
    // A bound handler is reached only when the gates let the request through;
    // those are left to their own tests (one of them is the logout).
    if (r.chain != Chain::kReseller && !unbound(r)) return;
    SCOPED_TRACE(m + " " + target);
    auto res = send(client, m, target, {{"Authorization", admin_}});
    // The reseller gate admits resellers only, so even an administrator is refused. That happens
    // before the handler, which is why bound reseller routes can be included here.
    if (r.chain == Chain::kReseller)
      EXPECT_EQ(res.status, 403);
    else
      expect_placeholder(res);
  });
}

TEST_F(AssembledRoutesTest, RoleGatesOfResellerAndWebhookRoutes) {
  testing::HttpClient client(server_->port());
  for_each_request([&](const Route& r, const std::string& m, const std::string& target) {
    if (r.chain != Chain::kReseller && r.chain != Chain::kWebhooks && r.chain != Chain::kAdmin)
      return;
    SCOPED_TRACE(m + " " + target);
    // A customer fails all three role gates, whether or not the route has a handler.
    auto as_customer = send(client, m, target, {{"Authorization", customer_}});
    EXPECT_EQ(as_customer.status, 403);
    // A reseller passes the gates of the reseller and webhook chains and would run a bound
    // handler, so those are left out. Administrator routes go on, as the gate stops the reseller
    // there in any case.
    if (r.chain != Chain::kAdmin && !unbound(r)) return;
    auto as_reseller = send(client, m, target, {{"Authorization", reseller_}});
    if (r.chain == Chain::kAdmin)
      EXPECT_EQ(as_reseller.status, 403);
    else
      expect_placeholder(as_reseller);
  });
}

TEST_F(AssembledRoutesTest, WhatsNewForAdministratorsOnly) {
  testing::HttpClient client(server_->port());
  const std::string path = "/api/v1/admin/system/whats-new";
  auto res = send(client, "GET", path, {{"Authorization", admin_}});
  // Stops here on any other status, since the checks below read fields that only the successful
  // answer has.
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  auto v = boost::json::parse(res.body);
  EXPECT_TRUE(v.at("error").is_null());
  EXPECT_EQ(v.at("message").as_string(), "OK");
  const auto& items = v.at("data").at("items").as_array();
  // Follows the notes through handler and envelope: ten entries, from 2.8.30 down to 2.8.21, in
  // the order the document has them.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().at("version").as_string(), "2.8.30");
  EXPECT_EQ(items.back().at("version").as_string(), "2.8.21");
  EXPECT_TRUE(items.front().at("de").at("title").is_string());
  EXPECT_TRUE(items.front().at("en").at("desc").is_string());

  // A valid login with the wrong role gives 403, no login at all gives 401: the route is bound,
  // but its chain still decides first.
  EXPECT_EQ(send(client, "GET", path, {{"Authorization", reseller_}}).status, 403);
  EXPECT_EQ(send(client, "GET", path, {{"Authorization", customer_}}).status, 403);
  EXPECT_EQ(send(client, "GET", path).status, 401);
}

}  // namespace
}  // namespace zorvik::app
