// A database that fails is answered as an outage, never as a fact about the
// caller: every authenticated route with the suite's own cluster stopped,
// statements failed on purpose in the gates and scopes, and a pool whose
// every connection is held.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/route_table.h"
#include "db/failure.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/quota_gate.h"
#include "models/accounts.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "support/api_fixture.h"
#include "support/eventually.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/identity.h"
#include "support/manual_clock.h"
#include "support/pg.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// The path with every parameter given as 1.
std::string concrete(std::string_view path) {
  std::string out = "/api/v1";
  size_t i = 0;
  while (i < path.size()) {
    // The search starts one past i because i itself stands on a slash; each segment therefore
    // keeps its leading slash and the pieces can be appended as they are.
    const size_t next = path.find('/', i + 1);
    // At the last segment next is npos, which substr takes as the rest of the path.
    const std::string_view seg = path.substr(i, next == std::string_view::npos ? next : next - i);
    // The size test comes first because a segment may be a lone slash, as from a trailing one, and
    // then has no second character to look at.
    if (seg.size() > 1 && (seg[1] == ':' || seg[1] == '*'))
      out += "/1";
    else
      out += seg;
    // After the last segment i becomes the path's length, which ends the loop.
    i = next == std::string_view::npos ? path.size() : next;
  }
  return out;
}

// Whether an answer tells where the database is or what the driver said.
bool leaks(const std::string& body, const PgServer& s) {
  // The port is looked for as bare digits, so a body that holds the same digits for another reason
  // counts as a leak too. The host counts only when longer than one character: an empty string is
  // found in every body, and a host of "/" would match nearly any path.
  return body.find("connection to server") != std::string::npos ||
         body.find(s.port) != std::string::npos ||
         (s.host.size() > 1 && body.find(s.host) != std::string::npos) ||
         body.find("SQLSTATE") != std::string::npos;
}

// Whether a line logged since line `from` holds text.
bool logged(const LogCapture& logs, std::string_view text, size_t from = 0) {
  // The lines are fetched once, so a line written during the search may be missed; callers look
  // after the answer has come. A from beyond the last line finds nothing.
  const auto lines = logs.lines();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return true;
  return false;
}
// The whole log as one string, for failure messages; nothing is put between the lines.
std::string joined(const LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += l;
  return out;
}

// A missing token is recorded as a test failure, but the header is still built, with an empty
// token, because an ASSERT cannot return from a function that gives a value. The caller then also
// sees its requests refused.
HeaderList bearer(Result<std::string> token) {
  EXPECT_TRUE(token) << token.error().message();
  return {{"Authorization", "Bearer " + (token ? *token : std::string())}};
}

// --- the suite's own cluster, stopped ------------------------------------------------

class StoppedClusterTest : public OnOwnCluster<ApiTest> {
 protected:
  // No test of this class moves it, so the search covers the whole log, the setup's lines
  // included.
  size_t mark = 0;  // the log's lines before the part under test
};

// Signs in one user per kind while the database runs, stops the cluster and then calls every route
// of the four authenticated chains once. Users and tokens have to exist before the stop, since
// creating them needs the database.
TEST_F(StoppedClusterTest, EveryAuthenticatedRouteAnswersTheOutage) {
  Hosting h(pool());
  Identity id(pool());
  auto admin = id.user({.role = "admin"});
  ASSERT_TRUE(admin);
  const auto customer = h.customer();
  auto customer_user = db::find<models::User>(pool(), customer.user_id);
  ASSERT_TRUE(customer_user);
  const auto reseller = h.reseller();
  auto reseller_user = db::find<models::User>(pool(), reseller.user_id);
  ASSERT_TRUE(reseller_user);
  const HeaderList as_admin = bearer(id.login_token(*admin));
  const HeaderList as_customer = bearer(id.login_token(*customer_user));
  const HeaderList as_reseller = bearer(id.login_token(*reseller_user));
  // Shows that a token works while the database is up, so the answers below come from the stop and
  // not from a bad token.
  ASSERT_EQ(call("GET", "/api/v1/auth/me", {}, as_customer).status, 200);

  // From here until start() no statement can succeed, so nothing in between may use pool().
  ASSERT_TRUE(cluster_->stop());
  std::vector<std::string> wrong;
  int called = 0;
  // The routes come from the application's own table, so a route added there on one of these
  // chains is covered without a change here.
  for (auto part : app::ApiRouteParts()) {
    for (const app::Route& r : part) {
      using app::Chain;
      // Routes on any other chain are skipped and not counted in called.
      if (r.chain != Chain::kUser && r.chain != Chain::kWebhooks && r.chain != Chain::kAdmin &&
          r.chain != Chain::kReseller)
        continue;
      // Webhook routes share the admin's token with the admin routes; only user and reseller
      // routes have an account of their own kind.
      const HeaderList& who = r.chain == Chain::kUser       ? as_customer
                              : r.chain == Chain::kReseller ? as_reseller
                                                            : as_admin;
      // A route registered for any method is tried once, as GET.
      const std::string method = r.method == "Any" ? "GET" : std::string(r.method);
      // Methods that write send an empty JSON object and the others no body. What the object lacks
      // must not matter: a 400 would land in wrong like any other status.
      const bool body = method == "POST" || method == "PUT" || method == "PATCH";
      const std::string target = concrete(r.path);
      auto answer = call(method, target, body ? "{}" : "", who);
      ++called;
      // Only 500 and 503 pass, so 401, 403 and 404 are all errors here, being statements about the
      // caller or the row. A right status still fails if the body leaks. Failures are collected,
      // not asserted one by one, so a single run shows all of them.
      if ((answer.status != 500 && answer.status != 503) || leaks(answer.body, cluster_->server()))
        wrong.push_back(method + " " + target + ": " + std::to_string(answer.status) + " " +
                        answer.body.substr(0, 200));
    }
  }
  // Guards against passing with nothing checked: were the table empty or the chain filter to match
  // too little, wrong would be empty as well.
  EXPECT_GT(called, 100);
  std::string list;
  // At most 30 routes are spelled out; the message still gives the full number.
  for (size_t i = 0; i < wrong.size() && i < 30; ++i) list += wrong[i] + "\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " routes answered otherwise:\n" << list;
  EXPECT_TRUE(logged(logs_, "database error during authentication", mark));

  // The token from before the outage must work again without a new login. The retry, every 50 ms
  // for up to 10 s, allows for the time the pool needs to find the server back.
  ASSERT_TRUE(cluster_->start());
  EXPECT_TRUE(Eventually([&] { return call("GET", "/api/v1/auth/me", {}, as_customer).status == 200; },
                         10s, 50ms));
}

// --- failures on purpose ---------------------------------------------------------------

class InjectedFaultTest : public ApiTest {
 protected:
  // A test that ends early on a failed ASSERT leaves its fault set. Clearing it before the base's
  // teardown keeps that teardown's own statements from failing.
  void TearDown() override {
    database().faults().clear();
    ApiTest::TearDown();
  }
  // Counted directly in the table, so a test can compare the number before and after a request.
  int64_t failed_attempts() {
    return scalar("SELECT count(*) FROM login_attempts WHERE success = false");
  }
  // Built together with the fixture object, before SetUp runs, so pool() must already be usable
  // once the base's constructor is done.
  Hosting h{pool()};
  size_t mark = 0;
};

// Runs each way to sign in, token and API key, against a failed read and against a row that is
// truly missing. The two must stay apart: the first is a 500, the second a 401 with its own text.
TEST_F(InjectedFaultTest, AuthenticationTellsAFailedReadFromAMissingRow) {
  Identity id(pool());
  auto user = id.user({.role = "admin"});
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key) << key.error().message();
  const HeaderList with_token = bearer(id.login_token(*user));
  const HeaderList with_key = {{"X-API-Key", key->key}};
  // Both credentials are accepted first, so a later refusal can only come from the fault or the
  // deleted row.
  ASSERT_EQ(call("GET", "/api/v1/auth/me", {}, with_token).status, 200);
  ASSERT_EQ(call("GET", "/api/v1/auth/me", {}, with_key).status, 200);

  // The user's read fails: no "user_not_found", one line.
  database().faults().fail("FROM users u LEFT JOIN user_sessions", ConnectionLost());
  auto r = call("GET", "/api/v1/auth/me", {}, with_token);
  EXPECT_EQ(r.status, 500) << r.body;
  // The whole body is compared, so any added detail about the cause would fail the test.
  EXPECT_EQ(r.body,
            R"({"data":null,"error":"internal server error","message":"An unexpected error occurred"})");
  EXPECT_TRUE(logged(logs_, "database error during authentication", mark));
  // The fault must be gone before failed_attempts() and the key's case run, or it could still
  // catch their reads.
  database().faults().clear();

  // A valid key whose read fails: 500, and no failed attempt of its address.
  const int64_t before = failed_attempts();
  database().faults().fail("FROM api_keys k", ServerError("57014"));
  r = call("GET", "/api/v1/auth/me", {}, with_key);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(error_of(r), "internal server error");
  database().faults().clear();
  // An outage must not count against the caller's address. The unknown key below raises the same
  // count by one, which shows that the count does move when it should.
  EXPECT_EQ(failed_attempts(), before);

  // Missing rows keep their answers.
  r = call("GET", "/api/v1/auth/me", {}, {{"X-API-Key", "zk_not_a_key"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "invalid api key");
  EXPECT_EQ(failed_attempts(), before + 1);
  // The keys go first, so that none still belongs to the user when the user's row is deleted.
  ASSERT_TRUE(pool().exec("DELETE FROM api_keys"));
  ASSERT_TRUE(pool().exec("DELETE FROM users WHERE id = $1", {user->id}));
  // This is the token whose user read failed above and gave 500. Now the read succeeds and finds
  // no row, and only that may be answered with "user_not_found".
  r = call("GET", "/api/v1/auth/me", {}, with_token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "user_not_found");
}

// Takes one request per lookup that stands between authentication and a route's own work, and
// fails just that lookup. The account, subscription, site and server are all valid, so any refusal
// in the answer would be a wrong reading of the failure.
TEST_F(InjectedFaultTest, GatesScopesAndResolverAnswerTheirFailure) {
  add_server("web-1", "https://127.0.0.1:1");
  const uint64_t server_id = uint64_t(scalar("SELECT id FROM servers ORDER BY id LIMIT 1"));
  const auto customer = h.customer();
  const auto sub = h.subscription(customer, h.package());
  const auto site = h.site(sub, server_id);
  auto customer_user = db::find<models::User>(pool(), customer.user_id);
  ASSERT_TRUE(customer_user);
  const auto reseller = h.reseller();
  auto reseller_user = db::find<models::User>(pool(), reseller.user_id);
  ASSERT_TRUE(reseller_user);
  Identity id(pool());
  const HeaderList as_customer = bearer(id.login_token(*customer_user));
  const HeaderList as_reseller = bearer(id.login_token(*reseller_user));

  // One request and the statement to break in it. Several cases send the same request and differ
  // only in the fragment, which moves the failure to a later lookup of the same path.
  struct Case {
    std::string name;
    std::string fragment;  // the statement that fails
    Error error;
    std::string method, target, body;
    // Points at one of the header lists above, which live until the end of the test.
    const HeaderList* who;
    std::string_view line;  // the error line logged
  };
  // Names a site that the customer owns, so the request passes the ownership check and gets as far
  // as resolving the site's server.
  const std::string error_doc = R"({"site_id":)" + std::to_string(site.id) +
                                R"(,"status_code":404,"document_path":"/errors/404.html"})";
  const Case cases[] = {
      {"quota gate, first active subscription", R"(FROM "subscriptions")", ConnectionLost(),
       "POST", "/api/v1/databases", R"({"engine":"mysql","name_suffix":"shop"})", &as_customer,
       "quota gate: lookup failed"},
      {"quota gate, checker's load", R"(FROM "packages")", ServerError(), "POST",
       "/api/v1/databases", R"({"engine":"mysql","name_suffix":"shop"})", &as_customer,
       "quota gate: lookup failed"},
      {"customer scope", R"(FROM "customers")", ConnectionLost(), "GET", "/api/v1/databases", "",
       &as_customer, "scope: lookup failed"},
      {"object scope", "FROM wordpress_installations i JOIN sites", ConnectionLost(), "GET",
       "/api/v1/wordpress/1", "", &as_customer, "scope: lookup failed"},
      {"reseller scope", "SELECT id FROM resellers WHERE user_id", ServerError(), "GET",
       "/api/v1/reseller/subscriptions", "", &as_reseller, "scope: lookup failed"},
      {"resolver", "agent_tls_fingerprint, active FROM servers WHERE id", ConnectionLost(), "POST",
       "/api/v1/error-documents", error_doc, &as_customer, "resolver: server lookup failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Moved for every case, because several expect the same log line; with an older mark the line
    // of an earlier case would satisfy this one.
    mark = logs_.lines().size();
    database().faults().fail(k.fragment, k.error);
    auto r = call(k.method, k.target, k.body, *k.who);
    // Read while the fault is still set, before clear() removes it.
    const int failed = database().faults().failed();
    database().faults().clear();
    // The fragments are copies of SQL written elsewhere. If a query is reworded, its fragment
    // matches nothing, and this check says so instead of leaving only an unexpected status.
    EXPECT_GT(failed, 0) << "the statement named never ran";
    // The route's own 500 texts.
    EXPECT_EQ(r.status, 500) << r.body;
    // The words a refusal would use, among them the German "gehört nicht". None may appear even
    // beside a 500.
    for (std::string_view word : {"forbidden", "no_subscription", "permission_denied",
                                  "not found", "gehört nicht"})
      EXPECT_EQ(r.body.find(word), std::string::npos) << r.body;
    EXPECT_TRUE(logged(logs_, k.line, mark)) << joined(logs_);
  }
}

// The gate's form for routes that write refusals of their own.
TEST_F(InjectedFaultTest, TheGateWithoutAnAnswerRefusesNothingOnAFailedLookup) {
  // The gate is called directly here, without HTTP, so its result can be compared field by field.
  const auto customer = h.customer();
  const auto sub = h.subscription(customer, h.package());
  // A fault list of this test's own, seen only by statements that go through db. The helpers above
  // and the fixture's requests do not pass through it.
  StatementFaults faults;
  FaultyExecutor db(pool(), faults);
  // With no fault set the gate lets this customer create a site, so every refusal in the loop
  // below is caused by the failed lookup.
  ASSERT_FALSE(handlers::quotaRefusal(db, customer.id, sub.id, "", "site"));
  struct Case {
    const char* name;
    Error error;
    int status;
    std::string_view error_text;
  };
  // Two kinds of failure give 500 and only the exhausted pool gives 503, the status that invites
  // the caller to try again.
  const Case cases[] = {
      {"server out of reach", ConnectionLost(), 500, "internal server error"},
      {"statement refused", ServerError("42P01"), 500, "internal server error"},
      {"no connection free", Error::of(db::kErrPoolExhausted, "waited"), 503,
       "database unavailable"},
  };
  for (const Case& k : cases) {
    // With an id the gate looks up that subscription; with 0 it looks for the customer's first
    // active one. Both paths must report a failure alike.
    for (uint64_t named : {sub.id, uint64_t{0}}) {
      SCOPED_TRACE(std::string(k.name) + (named ? ", subscription named" : ", first active"));
      mark = logs_.lines().size();
      faults.fail("subscriptions", k.error);
      auto r = handlers::quotaRefusal(db, customer.id, named, "", "site");
      faults.clear();
      // An empty result would mean that the create may go on, which a failed lookup must never
      // say. It is an ASSERT because r is dereferenced next.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->error, k.error_text);
      // Checked in both directions: the 500 cases must log the gate's line, and the exhausted pool
      // must not.
      EXPECT_EQ(logged(logs_, "quota gate: lookup failed", mark), k.status == 500);
    }
  }
}

// Uses a real broken connection where the tests above use made-up errors, because only a real one
// carries the driver's and the server's own wording that might slip into an answer.
TEST_F(InjectedFaultTest, ARouteThatShowsItsErrorShowsNoDriverText) {
  const auto sub = h.subscription(h.customer(), h.package());
  Identity id(pool());
  auto admin = id.user({.role = "admin"});
  ASSERT_TRUE(admin);
  // Connected to the "postgres" database, so its own session has another datname than the one
  // being cleared and outlives the kill.
  auto killer = db::Pool::open(database().server().dsn("postgres"), {.max_open = 1});
  ASSERT_TRUE(killer) << killer.error().message();
  // The route's own read of the subscription meets a connection the server
  // has just closed.
  database().faults().before(R"(FROM "subscriptions")", [&] {
    // Ends every session on the test's database except the caller's own, so it does not matter
    // which pooled connection the route was given.
    auto k = (*killer)->exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 "
        "AND pid <> pg_backend_pid()",
        {database().name()});
    EXPECT_TRUE(k) << k.error().message();
  });
  auto r = call("POST", "/api/v1/admin/subscriptions/" + std::to_string(sub.id) + "/suspend", "",
                bearer(id.login_token(*admin)));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(error_of(r), "database unavailable") << r.body;
  EXPECT_FALSE(leaks(r.body, database().server())) << r.body;
  // PostgreSQL tells a session ended this way that it is "terminating connection due to
  // administrator command"; none of that may reach the caller.
  EXPECT_EQ(r.body.find("terminating"), std::string::npos) << r.body;
  EXPECT_TRUE(logged(logs_, "database unavailable", mark));
}

// --- the subscription lookups of the routes --------------------------------------------

// Each lookup that finds the subscription a route charges, or the package
// flag it decides by, failed in turn: the route's 500 with the lookup's
// line, never a refusal or "not owned", no agent call and no row written.
using LookupFaultTest = ReadFaultTest;

// Builds a customer for whom every listed request would be allowed, then fails one lookup per
// case. If a lookup's failure were taken as "nothing found", the route would refuse or go on, and
// either shows up as something other than its 500.
TEST_F(LookupFaultTest, AFailedSubscriptionLookupIsTheRoutesFailure) {
  const auto web = agent_server(agent_, "web1", "web,dns");
  agent_.strict();
  // Everything allowed, room for more: past a lookup the route would go on.
  models::ResellerPlan plan;
  // A limit of 50 on the reseller's plan, and the same on the package below, leaves room at both
  // levels, so neither count can be the reason for a refusal.
  plan.max_cron_jobs = 50;
  const auto reseller = h_.reseller(h_.plan(plan).id);
  const auto cust = h_.customer(reseller.id);
  models::Package pkg;
  pkg.max_cron_jobs = 50;
  pkg.perm_create_cronjobs = true;
  pkg.perm_manage_spam_filter = true;
  pkg.perm_custom_backup_target = true;
  pkg.perm_manage_backup = true;
  pkg.perm_create_mailboxes = true;
  pkg.perm_uptime_monitor = true;
  pkg.mail_enabled = true;
  const auto sub = h_.subscription(cust, h_.package(pkg));
  const auto site = h_.site(sub, web.id, "one.example", "web_1_abcd");
  // The host that the monitor's move names as its new target; it sits on the same subscription, so
  // the customer owns both ends of the move.
  const auto other_site = h_.site(sub, web.id, "two.example", "web_1_efgh");
  const auto dom = h_.domain(site);
  // Starts on the first site, so that the PUT changing its target to two.example makes the route
  // look up the new site's subscription.
  models::UptimeMonitor monitor{.site_id = site.id,
                                .customer_id = cust.id,
                                .name = "m",
                                .target = "https://one.example/",
                                .type = "http",
                                .enabled = true};
  // The cases below put monitor.id into their path, so the insert has to come before the table is
  // built.
  ASSERT_TRUE(db::insert(pool(), monitor));
  const std::string auth = bearer_of(cust.user_id);

  const std::string sub_id = std::to_string(sub.id), site_id = std::to_string(site.id);
  const std::string cron = R"({"site_id":)" + site_id +
                           R"(,"label":"nightly","schedule":"0 3 * * *","command":"php run.php"})";
  const std::string mailbox = R"({"email":"new@one.example","password":"Gx7#kP2!wQ9zLm"})";
  const std::string move = R"({"name":"moved","target":"https://two.example/","type":"http",)"
                           R"("enabled":true})";
  // Has no opening brace on purpose. Put behind "{" it is a schedule without a subscription, and
  // behind {"subscription_id":7, the same schedule with one named, so one text serves both
  // lookups.
  const std::string custom_target =
      R"("name":"n","scope":"full","frequency":"daily","target":"ftp",)"
      R"("ftp_host":"backup.example.org","ftp_user":"u","ftp_password":"p"})";
  // Each row gives a name, the fragment of the statement to fail, the method, target and body of
  // the request, and the line the log must show. Repeated requests are intended: each row breaks a
  // different read of the same path.
  const Case cases[] = {
      {"site-gated create: the site's subscription", "SELECT subscription_id FROM sites WHERE id",
       "POST", "/api/v1/cron", cron, "failed to look up the site's subscription"},
      {"site-gated create: the subscription's count",
       "FROM cron_jobs WHERE subscription_id = ANY", "POST", "/api/v1/cron", cron,
       "quota gate: lookup failed"},
      {"site-gated create: the reseller pool's count", "customers.reseller_id = $1", "POST",
       "/api/v1/cron", cron, "quota gate: lookup failed"},
      {"mail create: the main domain's subscription", "lower(rtrim(main_domain", "POST",
       "/api/v1/email/mailboxes", mailbox, "failed to look up the domain's subscription"},
      {"mail create: the domain row's subscription", "SELECT subscription_id FROM domains WHERE",
       "POST", "/api/v1/email/mailboxes", mailbox, "failed to look up the domain's subscription"},
      {"monitor move: the new site's subscription", "SELECT subscription_id FROM sites WHERE id",
       "PUT", "/api/v1/uptime/monitors/" + std::to_string(monitor.id), move,
       "failed to look up the site's subscription"},
      {"spam settings: the first subscription", R"(FROM "subscriptions")", "GET",
       "/api/v1/email/spam-settings/" + std::to_string(dom.id), "",
       "failed to read the spam filter permission"},
      {"spam settings: the package's flag", R"(FROM "packages")", "GET",
       "/api/v1/email/spam-settings/" + std::to_string(dom.id), "",
       "failed to read the spam filter permission"},
      {"custom backup target: the first subscription", R"(FROM "subscriptions")", "POST",
       "/api/v1/backup/schedules", "{" + custom_target,
       "failed to look up the customer's subscription"},
      {"custom backup target: the named subscription",
       "SELECT id FROM subscriptions WHERE id = $1 AND customer_id", "POST",
       "/api/v1/backup/schedules", R"({"subscription_id":)" + sub_id + "," + custom_target,
       "failed to look up the named subscription"},
      {"custom backup target: the package's flag", R"(FROM "packages")", "POST",
       "/api/v1/backup/schedules", R"({"subscription_id":)" + sub_id + "," + custom_target,
       "failed to read the backup target permissions"},
  };
  // One token serves all cases, since the sites, the domain and the monitor all belong to this
  // customer.
  expect_each_fails(cases, auth);
}

// The reads a create decides by besides its subscription: a failed one is
// no free name, no free port, no server, no package defaults or limits and
// no mail flag.
TEST_F(LookupFaultTest, TheReadsACreateDecidesByFailAsTheRoute) {
  // The subscription here is sound and readable; what fails are the later reads from which a
  // create takes its values, where a wrong default would otherwise end up in a stored row.
  const auto web = agent_server(agent_, "web1", "web,dns");
  agent_.strict();
  models::Package pkg;
  pkg.perm_create_domains = true;
  pkg.perm_nodejs_python = true;
  pkg.perm_create_mailboxes = true;
  pkg.perm_create_forwarders = true;
  pkg.perm_catch_all = true;
  pkg.perm_create_databases = true;
  pkg.mail_enabled = true;
  const auto package = h_.package(pkg);
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, package);
  // Ties the subscription to the server, so a site create loads that server by its id. The second
  // customer below is left without one and so takes the other path.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web.id, sub.id}));
  const auto site = h_.site(sub, web.id, "one.example", "web_1_abcd");
  (void)h_.domain(site);
  // A customer whose subscription names no server: the first active one is read.
  const auto drifting = h_.customer();
  (void)h_.subscription(drifting, package);

  // The two bodies differ in what they make the route read: only the one with an app_type needs a
  // free port, so only it reaches the query for used ports.
  const std::string site_body = R"({"domain":"new.example","php_version":"8.3"})";
  const std::string app_body = R"({"domain":"app.example","php_version":"8.3","app_type":"nodejs"})";
  // Where a read's empty result would be a normal answer, as with no used ports or no holder of a
  // name, only the 500 and the log line tell a failure from it.
  const Case cases[] = {
      {"site create: the name's holders", "FROM sites WHERE linux_username", "POST",
       "/api/v1/sites", site_body, "failed to generate linux username"},
      {"site create: the subscription's server", R"(FROM "servers")", "POST", "/api/v1/sites",
       site_body, "failed to load the site's server"},
      {"site create: the package's defaults", R"(FROM "packages")", "POST", "/api/v1/sites",
       site_body, "failed to load the site's package", 1},
      {"site create: the used app ports", "SELECT DISTINCT app_port FROM sites", "POST",
       "/api/v1/sites", app_body, "failed to read the used app ports"},
      {"site update: the used app ports", "SELECT DISTINCT app_port FROM sites", "PUT",
       "/api/v1/sites/" + std::to_string(site.id),
       R"({"document_root":"public_html","php_version":"8.3","app_type":"nodejs"})",
       "failed to read the used app ports"},
      {"database create: the package's limits", "p.max_db_connections, p.max_db_queries_per_hour",
       "POST", "/api/v1/databases", R"({"engine":"mysql","name_suffix":"shop"})",
       "failed to read the package's database limits"},
      {"mailbox create: the domain's mail flag", "SELECT mail_enabled FROM domains", "POST",
       "/api/v1/email/mailboxes", R"({"email":"new@one.example","password":"Gx7#kP2!wQ9zLm"})",
       "failed to read the domain's mail flag"},
      {"forwarder create: the domain's mail flag", "SELECT mail_enabled FROM domains", "POST",
       "/api/v1/email/forwarders", R"({"source":"info@one.example","destination":"a@x.example"})",
       "failed to read the domain's mail flag"},
      {"catch-all create: the domain's mail flag", "SELECT mail_enabled FROM domains", "POST",
       "/api/v1/email/catchalls", R"({"domain":"one.example","destination":"all@x.example"})",
       "failed to read the domain's mail flag"},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
  // A table of its own because it needs the other customer's token: only a subscription without a
  // server leads to the search for the first active one.
  const Case first_server[] = {
      {"site create: the first active server", "FROM servers WHERE active ORDER BY id", "POST",
       "/api/v1/sites", site_body, "failed to look up an active server"},
  };
  expect_each_fails(first_server, bearer_of(drifting.user_id));
}

// A create's lost connection ends the request there: no statement after it
// reaches the database, no connection is opened, the agent hears nothing
// and no row changes.
TEST_F(LookupFaultTest, ACreateStopsAtItsFirstLostConnection) {
  // Looks at what happens after the failure and not only at the answer: statements, opened
  // connections, agent calls and rows are all measured around a single request.
  const auto web = agent_server(agent_, "web1", "web,dns");
  agent_.strict();
  models::Package pkg;
  pkg.perm_create_databases = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(pkg));
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web.id, sub.id}));
  const std::string auth = bearer_of(cust.user_id);
  // Rows, agent calls and opened connections are noted after the setup is complete, so the
  // comparisons at the end cover the request alone.
  const std::string before = snapshot();
  const size_t agent_calls = calls(agent_).size();
  const uint64_t opened = pool().stats().opened;
  // Used both to set the fault and to recognise the last statement, so the two cannot drift apart.
  constexpr std::string_view kLost = R"(FROM "subscriptions")";
  // Recording starts just before the request, which keeps the setup's statements out of the list.
  database().faults().watch_requests();
  database().faults().fail(std::string(kLost), ConnectionLost());
  auto r = call("POST", "/api/v1/databases", R"({"engine":"mysql","name_suffix":"shop"})",
                {{"Authorization", auth}});
  // Taken before clear(), while the recording is still in place.
  const auto seen = database().faults().request_statements();
  database().faults().clear();
  EXPECT_EQ(r.status, 500) << r.body;
  // An ASSERT because back() on an empty vector is undefined, and an empty list would also mean
  // that nothing was recorded.
  ASSERT_FALSE(seen.empty());
  // The lost statement must be the last one seen; whatever stands behind it ran although the
  // request should have ended.
  EXPECT_NE(seen.back().find(kLost), std::string::npos) << "ran after the loss: " << seen.back();
  // An unchanged count means that the request did not try again on a fresh connection.
  EXPECT_EQ(pool().stats().opened, opened);
  EXPECT_EQ(calls(agent_).size(), agent_calls);
  EXPECT_EQ(snapshot(), before);
}

// --- a pool with small bounds ----------------------------------------------------------

class HeldPoolTest : public ApiTest {
 protected:
  // The size of the small pool. The hold test takes exactly this many leases, and the share of
  // whole lists is worked out from it.
  static constexpr int kOpen = 4;
  // Opens the pool at the first call and returns the same one afterwards, so the application and
  // the tests, which look at small_, share it. If opening fails, the failure is recorded and null
  // is returned.
  std::shared_ptr<db::Pool> services_pool() override {
    if (!small_) {
      // PostgreSQL reads statement_timeout in milliseconds, so an ordinary statement gets 300 ms.
      // Whole lists are streamed under their own bound of 30 s, and a wait for a free connection
      // ends after 300 ms.
      auto p = db::Pool::open(database().dsn() + " statement_timeout=300",
                              {.max_open = kOpen,
                               .max_idle = kOpen,
                               .acquire_timeout = 300ms,
                               .stream_statement_timeout = 30s});
      EXPECT_TRUE(p) << p.error().message();
      if (p) small_ = *p;
    }
    return small_;
  }
  // The base is torn down while small_ still holds the pool; only then is the fixture's own
  // reference dropped.
  void TearDown() override {
    ApiTest::TearDown();
    small_.reset();
  }
  // The token of a new customer with a subscription.
  HeaderList customer() {
    // The setup uses the test's own pool(), so it takes none of the four connections and is not
    // under the 300 ms bound.
    Hosting h(pool());
    const auto c = h.customer();
    (void)h.subscription(c, h.package());
    auto u = db::find<models::User>(pool(), c.user_id);
    EXPECT_TRUE(u);
    // If the user could not be read, a default one stands in, so the function can still return;
    // the failure is already recorded.
    return bearer(Identity(pool()).login_token(u ? *u : models::User{}));
  }
  // A transaction of the test's own pool that holds an exclusive lock of
  // table until release() or the end of the test.
  struct Lock {
    // Empty when the transaction could not be started and after a release, and release() then does
    // nothing.
    std::optional<db::Tx> tx;
    Lock(db::Pool& pool, db::Sql lock) {
      auto t = pool.begin();
      EXPECT_TRUE(t) << t.error().message();
      if (!t) return;
      auto st = t->exec_script(lock);
      EXPECT_TRUE(st) << st.error().message();
      // Keeping the transaction open is what keeps the lock: PostgreSQL frees table locks only
      // when the transaction ends.
      tx.emplace(*std::move(t));
    }
    // Committing frees the lock; the reset makes a second call harmless.
    void release() {
      if (tx) (void)tx->commit();
      tx.reset();
    }
  };
  std::shared_ptr<db::Pool> small_;
  size_t mark = 0;
};

// Takes all four connections away and asks for one on each kind of execution, since a fiber and a
// thread wait in different ways but must give the same answer.
TEST_F(HeldPoolTest, AWaitForAConnectionEndsIn503OnThreadAndFiber) {
  const HeaderList who = customer();
  ASSERT_EQ(call("GET", "/api/v1/auth/me", {}, who).status, 200);
  std::vector<db::Lease> held;
  // Each lease stays in held, so the four are taken at the same time and the pool has nothing left
  // to give.
  for (int i = 0; i < kOpen; ++i) {
    // A worker may hold one for a moment.
    auto l = small_->acquire(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(l) << l.error().message();
    held.push_back(*std::move(l));
  }
  // /auth/me runs on a fiber, the monitor list on a handler thread.
  for (std::string_view target : {"/api/v1/auth/me", "/api/v1/uptime/monitors"}) {
    SCOPED_TRACE(target);
    mark = logs_.lines().size();
    auto r = call("GET", std::string(target), {}, who);
    EXPECT_EQ(r.status, 503);
    // Compared whole: the text must be the retry message and not the "internal server error" of
    // other failures.
    EXPECT_EQ(r.body,
              R"({"data":null,"error":"database unavailable","message":"Service temporarily unavailable, please try again"})");
    EXPECT_EQ(r.header("Retry-After"), "5");
    EXPECT_TRUE(logged(logs_, "database pool exhausted", mark)) << joined(logs_);
    EXPECT_TRUE(logged(logs_, "waited_ms", mark)) << joined(logs_);
  }
  // Destroying the leases gives the connections back, and the same request must succeed at once,
  // with nothing left over from the failed waits.
  held.clear();
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {}, who).status, 200);
}

// The connection is free here but the statement hangs on a lock, so the answer is a 500 and not
// the 503 of a full pool.
TEST_F(HeldPoolTest, AStatementPastItsBoundIsCancelled) {
  const HeaderList who = customer();
  ASSERT_EQ(call("GET", "/api/v1/auth/me", {}, who).status, 200);
  // ACCESS EXCLUSIVE conflicts even with plain reads, so the user's read waits on the server until
  // its 300 ms are over. The token was made before, while the table could still be read.
  Lock lock(pool(), "LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
  auto r = call("GET", "/api/v1/auth/me", {}, who);
  lock.release();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(error_of(r), "internal server error");
  // The server's wording belongs in the log; the answer checked above carries only the general
  // text.
  EXPECT_TRUE(logged(logs_, "canceling statement due to statement timeout", mark)) << joined(logs_);
}

// The counterpart of the test above: the same kind of lock, held for longer than 300 ms, must not
// end a streamed whole list.
TEST_F(HeldPoolTest, AWholeListOutlastsTheStatementBound) {
  Identity id(pool());
  auto admin = id.user({.role = "admin"});
  ASSERT_TRUE(admin);
  const HeaderList as_admin = bearer(id.login_token(*admin));
  Hosting h(pool());
  h.add("uptime", h.subscription(h.customer(), h.package()), 3);
  // Also shows that the admin may read the list, so a failure below is due to the wait.
  ASSERT_EQ(call("GET", "/api/v1/admin/uptime/monitors", {}, as_admin).status, 200);
  Lock lock(pool(), "LOCK TABLE uptime_monitors IN ACCESS EXCLUSIVE MODE");
  // Three times the request's statement bound before the rows come.
  const auto start = std::chrono::steady_clock::now();
  HttpResponse r;
  // The request needs a thread of its own, since this one has to release the lock. r is written
  // there and read only after join().
  std::jthread request([&] { r = call("GET", "/api/v1/admin/uptime/monitors", {}, as_admin); });
  std::this_thread::sleep_for(900ms);
  lock.release();
  request.join();
  // The clock starts before the request is sent, so an earlier return would mean that the list
  // never waited for the lock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = parse(r);
  ASSERT_TRUE(v.is_object() && v.at("data").is_array()) << r.body;
  // All three monitors added above must arrive, so a list cut short by the wait does not pass.
  EXPECT_EQ(v.at("data").as_array().size(), 3u);
}

// Whole lists may hold only part of the pool, so that slow ones cannot starve the short requests.
TEST_F(HeldPoolTest, StalledWholeListsLeaveRoomForPagedLists) {
  Identity id(pool());
  auto admin = id.user({.role = "admin"});
  ASSERT_TRUE(admin);
  const HeaderList as_admin = bearer(id.login_token(*admin));
  const HeaderList who = customer();
  Lock lock(pool(), "LOCK TABLE uptime_monitors IN ACCESS EXCLUSIVE MODE");
  // A quarter of four connections: the one stalled list holds the share.
  HttpResponse first;
  std::jthread stalled([&] { first = call("GET", "/api/v1/admin/uptime/monitors", {}, as_admin); });
  // Waits until the first list is counted as a stream. Without this the second could get there
  // first and take the only share.
  ASSERT_TRUE(Eventually([&] { return small_->stats().streams == 1; }, 10s, 5ms));
  // A quarter of four is one and that one is taken, so this list is turned away although three
  // connections are still free.
  auto second = call("GET", "/api/v1/admin/uptime/monitors", {}, as_admin);
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_EQ(second.header("Retry-After"), "5");
  // Reads a table that is not locked, so it needs nothing but a free connection to succeed.
  auto paged = call("GET", "/api/v1/databases", {}, who);
  EXPECT_EQ(paged.status, 200) << paged.body;
  // Released before the join, which would otherwise last until the stream's 30 s bound ended the
  // list with an error.
  lock.release();
  stalled.join();
  // The stalled list itself must not suffer from the refusal of the second.
  EXPECT_EQ(first.status, 200) << first.body;
}

// --- the suite's own cluster, frozen ------------------------------------------------

class FrozenClusterTest : public OnOwnCluster<ApiTest> {
 protected:
  static constexpr int kOpen = 4;
  std::shared_ptr<db::Pool> services_pool() override {
    if (!small_) {
      // The server's bound is 1 s, but a frozen server cannot enforce it. The two grace periods of
      // 300 ms keep the client's own waits for a reply and for a cancel short, so the test stays
      // quick.
      auto p = db::Pool::open(database().dsn() + " statement_timeout=1000",
                              {.max_open = kOpen,
                               .max_idle = kOpen,
                               .acquire_timeout = 2s,
                               .connect_timeout = std::chrono::seconds(2),
                               .reply_grace = 300ms,
                               .cancel_grace = 300ms});
      EXPECT_TRUE(p) << p.error().message();
      if (p) small_ = *p;
    }
    return small_;
  }
  // A frozen server takes connections without answering, so it has to be thawed before the base's
  // teardown talks to it. frozen_ follows freeze() and thaw(), which covers a test that stops
  // halfway.
  void TearDown() override {
    if (frozen_) (void)cluster_->thaw();
    ApiTest::TearDown();
    small_.reset();
  }
  std::shared_ptr<db::Pool> small_;
  bool frozen_ = false;
};

TEST_F(FrozenClusterTest, ARequestWaitingForAReplyEndsAtTheBoundOnThreadAndFiber) {
  Hosting h(pool());
  const auto c = h.customer();
  (void)h.subscription(c, h.package());
  auto u = db::find<models::User>(pool(), c.user_id);
  ASSERT_TRUE(u);
  const HeaderList who = bearer(Identity(pool()).login_token(*u));
  // /auth/me runs on a fiber, the monitor list on a handler thread.
  const std::string_view targets[] = {"/api/v1/auth/me", "/api/v1/uptime/monitors"};
  // Both targets answer 200 first, so the token and both routes are known to work before the
  // freeze.
  for (std::string_view target : targets)
    ASSERT_EQ(call("GET", std::string(target), {}, who).status, 200) << target;
  {
    // Idle connections that pass the pool's check when the server is frozen.
    std::vector<db::Lease> warm;
    for (int i = 0; i < kOpen; ++i) {
      auto l = small_->acquire(std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(l) << l.error().message();
      ASSERT_TRUE(l->exec("SELECT 1"));
      warm.push_back(*std::move(l));
    }
  }
  // Taken after the warm-up, so the increase checked later comes from the frozen requests.
  const uint64_t broken_before = small_->stats().closed_broken;
  ASSERT_TRUE(cluster_->freeze());
  frozen_ = true;
  for (std::string_view target : targets) {
    SCOPED_TRACE(target);
    const size_t mark = logs_.lines().size();
    const auto start = std::chrono::steady_clock::now();
    auto r = call("GET", std::string(target), {}, who);
    // The server's own bound (30 s by default, 1 s here) cannot act while
    // it is frozen; the client's ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Either status is right, depending on whether the request gave up on a reply or on getting a
    // connection.
    EXPECT_TRUE(r.status == 500 || r.status == 503) << r.status << " " << r.body;
    EXPECT_FALSE(leaks(r.body, cluster_->server())) << r.body;
    // The outage is warned of at its first reply given up on; the second
    // request's is counted towards the next warning. Each request writes
    // its own error line.
    if (target == targets[0]) {
      EXPECT_TRUE(logged(logs_, "no reply from the database within the bound", mark))
          << joined(logs_);
    }
    EXPECT_TRUE(logged(logs_, "\"level\":\"ERROR\"", mark)) << joined(logs_);
  }
  // A connection whose reply never came may still deliver it later, so it must not be handed to
  // another request.
  EXPECT_GT(small_->stats().closed_broken, broken_before) << "abandoned connections are closed";
  // While the server is frozen nothing may report it as back; the same line is expected once it
  // has been thawed and has answered.
  EXPECT_FALSE(logged(logs_, "database reachable again"));
  ASSERT_TRUE(cluster_->thaw());
  frozen_ = false;
  for (std::string_view target : targets)
    EXPECT_EQ(call("GET", std::string(target), {}, who).status, 200) << target;
  EXPECT_TRUE(logged(logs_, "database reachable again"));
}

// --- a server with few connection slots, and an outage under load ----------------------

// The panel's pool on a clock of the test's, which the back-off after a
// refused connection and the outage's warnings follow.
class FewSlotsTest : public OnOwnCluster<ApiTest> {
 protected:
  // Uses the connection bound that db names as its constant, while time for back-off and warnings
  // comes from pool_clock_ and moves only when a test advances it.
  std::shared_ptr<db::Pool> services_pool() override {
    if (!panel_) {
      auto p = db::Pool::open(database().dsn(), {.max_open = 10,
                                                 .max_idle = 10,
                                                 .acquire_timeout = db::kAcquireBound,
                                                 .connect_timeout = std::chrono::seconds(2),
                                                 .clock = pool_clock_.fn()});
      EXPECT_TRUE(p) << p.error().message();
      if (p) panel_ = *p;
    }
    return panel_;
  }
  // The order matters. The cluster must run for the base's teardown and for the ALTER SYSTEM that
  // restores the slots, and the pool must have closed its connections by then, or the admin's
  // connection might find no slot.
  void TearDown() override {
    if (!cluster_up_) (void)cluster_->start();
    ApiTest::TearDown();
    // Its connections give the slots back for the restart.
    if (panel_) panel_->close();
    panel_.reset();
    if (slots_) restart_with_slots(std::nullopt);
  }
  // Restarts the cluster with that many connection slots, every one the
  // superuser's, whom the tests connect as; nullopt: the cluster's own.
  void restart_with_slots(std::optional<int> n) {
    {
      // The inner block closes this connection before the cluster is stopped.
      auto admin = db::Pool::open(cluster_->server().dsn("postgres"), {.max_open = 1});
      ASSERT_TRUE(admin) << admin.error().message();
      auto& a = **admin;
      if (n) {
        // ALTER SYSTEM takes no bound parameters, so the number is written into the statement by a
        // builder that accepts an integer.
        ASSERT_TRUE(a.exec_script(db::DynamicSql("ALTER SYSTEM SET max_connections = ").integer(*n)));
        // PostgreSQL does not start unless the reserved slots are fewer than all slots; its
        // default reserve of three would rule out a limit of three.
        ASSERT_TRUE(a.exec_script("ALTER SYSTEM SET superuser_reserved_connections = 0"));
      } else {
        ASSERT_TRUE(a.exec_script("ALTER SYSTEM RESET max_connections"));
        ASSERT_TRUE(a.exec_script("ALTER SYSTEM RESET superuser_reserved_connections"));
      }
    }
    // max_connections is read only when the server starts, so a reload would not be enough.
    ASSERT_TRUE(cluster_->stop());
    ASSERT_TRUE(cluster_->start());
    // Remembers that the setting was changed, which tells TearDown to put it back; after a reset
    // it is empty again.
    slots_ = n;
    // The pool's connections from before are checked before they are
    // handed out again.
    pool_clock_.advance(std::chrono::seconds(1));
  }
  // The lines with message msg logged since line from.
  std::vector<boost::json::object> since(size_t from, std::string_view msg) const {
    // Compares the message field exactly, where logged() searches the raw line. Each line from
    // there on has to be a JSON object with a msg, or the parser or at() throws.
    std::vector<boost::json::object> out;
    const auto lines = logs_.lines();
    for (size_t i = from; i < lines.size(); ++i) {
      auto o = boost::json::parse(lines[i]).as_object();
      if (o.at("msg").as_string() == msg) out.push_back(std::move(o));
    }
    return out;
  }
  HeaderList admin() {
    Identity id(pool());
    auto u = id.user({.role = "admin"});
    EXPECT_TRUE(u);
    return u ? bearer(id.login_token(*u)) : HeaderList{};
  }

  // Declared before panel_ and therefore destroyed after it, since the pool reads the time through
  // this clock.
  ManualClock pool_clock_;
  std::shared_ptr<db::Pool> panel_;
  std::optional<int> slots_;
  bool cluster_up_ = true;
};

// Puts 32 clients on a pool that may open ten connections against a server that grants three.
// Requests should share the open connections or be told to retry; a refused connection alone must
// not turn into a 500.
TEST_F(FewSlotsTest, ARefusedConnectionWaitsForAnOpenOne) {
  const HeaderList who = admin();
  ASSERT_EQ(call("GET", "/api/v1/auth/me", {}, who).status, 200);
  // Three connections for the whole panel; it may open ten.
  restart_with_slots(3);
  const size_t mark = logs_.lines().size();
  std::atomic<int> ok{0}, busy{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  // Sends exactly n requests: the clients draw from one counter, and only the draws 0 to n - 1
  // lead to a call. The threads are declared after the counter, so they are joined before it goes
  // away, and burst() returns once every answer is in.
  auto burst = [&](int n) {
    std::atomic<int> next{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < 32; ++t)
      clients.emplace_back([&] {
        while (next++ < n) {
          auto r = call("GET", "/api/v1/auth/me", {}, who);
          if (r.status == 200) {
            ++ok;
          } else if (r.status == 503 && error_of(r) == "database unavailable" &&
                     r.header("Retry-After") == "5") {
            // A 503 counts as busy only with the right text and the Retry-After header; anything
            // else goes to wrong.
            ++busy;
          } else {
            std::lock_guard lock(mu);
            wrong.push_back(std::to_string(r.status) + " " + r.body);
          }
        }
      });
  };
  burst(1000);
  // The clock stood still: one back-off, one line.
  EXPECT_EQ(since(mark, "database refused a connection").size(), 1u) << joined(logs_);
  // Ends the back-off, so the second burst may try a new connection once more and, if refused, log
  // one more line.
  pool_clock_.advance(db::kRefusedBackoff);
  burst(1000);
  // Two bursts of 1000 each. With ok above zero as well, a pool that only turned requests away
  // would not pass.
  EXPECT_EQ(ok + busy, 2000);
  EXPECT_GT(ok, 0);
  std::string list;
  for (size_t i = 0; i < wrong.size() && i < 10; ++i) list += wrong[i] + "\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answered otherwise:\n" << list;
  const auto refused = since(mark, "database refused a connection");
  EXPECT_GE(refused.size(), 1u);
  EXPECT_LE(refused.size(), 2u) << "at most one line per back-off";
  // Each refusal must come while at least one connection is open, since that is what makes waiting
  // for one worthwhile.
  for (const auto& l : refused) EXPECT_GE(l.at("open").as_int64(), 1);
  EXPECT_TRUE(since(mark, "database unavailable").empty()) << "a full server is no outage";
  // The pool's own count has to agree with the server's three slots.
  EXPECT_LE(panel_->stats().open, 3);
}

// Sends many requests into one outage and checks that the pool's warning stays rare while every
// failed request still has a line of its own.
TEST_F(FewSlotsTest, AnOutageIsWarnedOfOncePerRepeatWithItsFailedCalls) {
  const HeaderList who = admin();
  ASSERT_EQ(call("GET", "/api/v1/auth/me", {}, who).status, 200);
  ASSERT_TRUE(cluster_->stop());
  // Lets TearDown start the cluster again if the test ends before it does so itself.
  cluster_up_ = false;
  // Moves past the point up to which idle connections are handed out unchecked, as after a
  // restart.
  pool_clock_.advance(std::chrono::seconds(1));
  const size_t mark = logs_.lines().size();
  int failed = 0, busy = 0;
  std::vector<std::string> wrong;
  for (int i = 0; i < 2000; ++i) {
    auto r = call("GET", "/api/v1/auth/me", {}, who);
    // A request fails with 500 when its own attempt meets the dead server, or with 503 when the
    // pool turns it away; both are fine and are counted apart because only the first logs an
    // authentication error.
    if (r.status == 500 && error_of(r) == "internal server error")
      ++failed;
    else if (r.status == 503 && error_of(r) == "database unavailable")
      ++busy;
    else if (wrong.size() < 10)
      wrong.push_back(std::to_string(r.status) + " " + r.body);
    // 25 s over the run.
    if (i % 80 == 79) pool_clock_.advance(std::chrono::seconds(1));
  }
  // front() is evaluated only when the check fails, and then the vector has an element.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_EQ(failed + busy, 2000);
  const auto warned = since(mark, "database unavailable");
  EXPECT_GE(warned.size(), 1u);
  EXPECT_LE(warned.size(), 3u) << joined(logs_);
  // Starts at the second warning: the first may come before any call was counted, while each
  // repeat must tell how many have failed.
  for (size_t i = 1; i < warned.size(); ++i) EXPECT_GT(warned[i].at("failed_calls").as_int64(), 0);
  // Each failed request has its own line.
  EXPECT_EQ(since(mark, "database error during authentication").size(), size_t(failed));
  EXPECT_TRUE(since(mark, "database reachable again").empty());

  ASSERT_TRUE(cluster_->start());
  cluster_up_ = true;
  EXPECT_TRUE(Eventually([&] { return call("GET", "/api/v1/auth/me", {}, who).status == 200; },
                         10s, 50ms));
  const auto back = since(mark, "database reachable again");
  // However many requests succeed after the restart, the return is reported once.
  ASSERT_EQ(back.size(), 1u);
  // The outage began at the first request, before the clock's 25 steps, so on the pool's clock it
  // lasted at least 25,000 ms however quickly the test ran.
  EXPECT_GE(back[0].at("down_ms").as_int64(), 25'000);
}

}  // namespace
}  // namespace zorvik::testing
