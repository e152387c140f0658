// A whole plan through the executor against a stand-in agent and
// PostgreSQL: resellers, customers, the fallback package, subscriptions,
// sites with their domains, redirects, aliases and subdomains, and what a
// second run of the same plan finds.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/client.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/plesk_execute.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/packages.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/smtp/mail.h"
#include "support/hosting.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::imports::append;
using handlers::imports::CustomerPlan;
using handlers::imports::ExecuteResult;
using handlers::imports::Executor;
using handlers::imports::ImportPlan;
using handlers::imports::SitePlan;

// An unset list counts as empty, so comparing with {} accepts a result that never had a warning.
std::vector<std::string> warnings(const ExecuteResult& r) {
  return r.warnings.value_or(std::vector<std::string>{});
}

// Returns "" both for a missing key and for a value that is not a string. Numbers such as
// redirect_type therefore have to be read from the body directly.
std::string str(const AgentCall& c, std::string_view key) {
  auto o = boost::json::parse(c.body).as_object();
  auto it = o.find(key);
  return it == o.end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

class ExecutorRunTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    h.clear();
    // CASCADE also empties the tables that refer to servers, and RESTART IDENTITY makes their ids
    // start over for each test.
    ASSERT_TRUE(pool().exec_script("TRUNCATE servers, ip_addresses RESTART IDENTITY CASCADE"));
    models::Server s{.name = "node", .hostname = "node.example", .active = true};
    ASSERT_TRUE(db::insert(pool(), s, {.as_given = {&models::Server::active}}));
    server_id = s.id;
  }

  // Mail goes to the local sink and every row to the fixture's one server. A test that expects
  // mail has to set SendNotifications itself.
  std::unique_ptr<Executor> executor() {
    auto mailer = std::make_shared<const services::Mailer>(services::Mailer{
        .Host = "127.0.0.1", .Port = std::to_string(sink.port()), .From = "panel@example.com"});
    auto e = std::make_unique<Executor>(database().pool_ptr(), client, mailer,
                                        "https://panel.example", crypto::DeriveKey("k"));
    e->ServerID = server_id;
    return e;
  }

  // Matches method and path exactly and keeps the order of the calls. The agent records for the
  // whole test, so a second run's calls come after those of the first.
  std::vector<AgentCall> callsTo(std::string_view method, std::string_view path) const {
    std::vector<AgentCall> out;
    for (auto& c : agent.calls())
      if (c.method == method && c.path == path) out.push_back(c);
    return out;
  }

  // Sorted by id, so tests can index the rows in the order they were made. A failed query is
  // recorded as a test failure and gives an empty list.
  template <class T>
  std::vector<T> rows() {
    auto r = db::list(pool(), db::Query<T>().order_by_name("id"));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<T>{};
  }

  Hosting h{pool()};
  StandInAgent agent;
  SmtpSink sink;
  // Has to be declared after agent, because members are initialised in declaration order and this
  // one needs the agent's URL.
  std::shared_ptr<agent::Client> client = agent::NewClient(agent.url(), "t", "");
  CallContext ctx = CallContext::background();
  uint64_t server_id = 0;
};

// Covers three positions at once: a reseller, a customer below that reseller, and a customer whose
// parent is not in the plan. Neither the reseller nor bob has an address, so both need a made-up
// one.
ImportPlan resellerPlan() {
  ImportPlan plan;
  append(plan.customers, CustomerPlan{.plesk_login = "res", .first_name = "Rita", .is_reseller = true});
  CustomerPlan anna{.plesk_login = "anna", .first_name = "Anna", .email = "anna@example.com",
                    .parent_login = "res"};
  append(anna.sites, SitePlan{.domain = "anna.example"});
  // No parent_domain is given, so this counts as a site of its own despite its name.
  append(anna.sites, SitePlan{.domain = "shop.anna.example"});
  append(anna.sites, SitePlan{.domain = "www-anna.example", .php_version = "8.3"});
  append(plan.customers, anna);
  append(plan.customers, CustomerPlan{.plesk_login = "bob", .parent_login = "nobody"});
  return plan;
}

TEST_F(ExecutorRunTest, APlanBecomesResellersCustomersSubscriptionsAndSites) {
  // Takes the address that bob would be given, which forces the executor to pick another one for
  // him.
  models::User admin{.email = "bob@import.zorvik.local", .password = "!", .role = "admin", .active = true};
  ASSERT_TRUE(db::insert(pool(), admin));
  auto e = executor();
  e->SendNotifications = true;
  ExecuteResult r = e->Execute(ctx, resellerPlan());
  // Bob's unknown parent causes no warning; he simply ends up without a reseller.
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  EXPECT_EQ(r.customers_created, 2);
  EXPECT_EQ(r.sites_created, 3);
  EXPECT_EQ(r.domains_created, 3);
  EXPECT_EQ(r.password_resets_sent, 2);  // the reseller's mail is not counted

  auto resellers = rows<models::Reseller>();
  ASSERT_EQ(resellers.size(), 1u);
  EXPECT_EQ(resellers[0].email, "res@import.zorvik.local");
  auto customers = rows<models::Customer>();
  ASSERT_EQ(customers.size(), 2u);
  EXPECT_EQ(customers[0].reseller_id, resellers[0].id);
  EXPECT_EQ(customers[1].email, "bob.import@import.zorvik.local");
  EXPECT_FALSE(customers[1].reseller_id.has_value());
  // Two customers and the reseller make three messages. The test waits for them because they may
  // still be on their way when Execute returns.
  ASSERT_TRUE(sink.wait_messages(3, 10s));

  auto packages = rows<models::Package>();
  // None of the three sites names a package, so they share one fallback package and with it one
  // subscription. Bob has no sites and gets no subscription.
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].name, "Migration-Standard");
  auto subs = rows<models::Subscription>();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].customer_id, customers[0].id);
  // The directory comes from the first site's domain, with dots turned into underscores:
  // anna.example becomes anna_example.
  EXPECT_EQ(subs[0].home_dir, "/var/www/customers/anna_example");
  EXPECT_EQ(subs[0].server_id, server_id);

  auto sites = rows<models::Site>();
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].linux_username, "anna_example");
  EXPECT_EQ(sites[0].document_root, "/var/www/customers/anna_example/public_html");
  EXPECT_EQ(sites[0].php_version, "8.2");
  EXPECT_EQ(sites[0].server_id, server_id);
  EXPECT_EQ(sites[2].php_version, "8.3");
  for (const auto& s : sites) EXPECT_EQ(s.subscription_id, subs[0].id);
  auto creates = callsTo("POST", "/api/v1/sites");
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(str(creates[0], "username"), "anna_example");
  EXPECT_EQ(str(creates[0], "document_root"), "/var/www/customers/anna_example/public_html");

  // The same plan again: everything is found, nothing is made twice.
  agent.on("POST", "/api/v1/sites", {.status = 409, .body = R"({"error":"site already exists"})"});
  // The agent now answers 409 for web spaces that exist. That counts as found, so no warning is
  // expected from it.
  ExecuteResult again = e->Execute(ctx, resellerPlan());
  EXPECT_EQ(again.customers_created, 0);
  EXPECT_EQ(again.customers_skipped, 1 + 1);  // anna by address, bob by his fallback address
  EXPECT_EQ(again.sites_skipped, 3);
  EXPECT_EQ(again.sites_created, 0);
  EXPECT_EQ(again.domains_created, 0);
  EXPECT_EQ(rows<models::Package>().size(), 1u);
  EXPECT_EQ(rows<models::Subscription>().size(), 1u);
  EXPECT_EQ(rows<models::Reseller>().size(), 2u);  // resellers are not recognised
  EXPECT_EQ(warnings(again), std::vector<std::string>{});
}

TEST_F(ExecutorRunTest, ASiteOfAnotherCustomerIsNeitherRepointedNorDeleted) {
  agent.strict();
  auto pkg = h.package();
  auto owner = h.customer();
  auto their_sub = h.subscription(owner, pkg);
  auto theirs = h.site(their_sub, server_id, "taken.example", "taken_example");
  auto me = h.customer();
  auto my_sub = h.subscription(me, pkg);

  auto e = executor();
  ExecuteResult r;
  // The domain is matched without regard to case or the trailing dot, so "Taken.Example." meets
  // taken.example. Skipping it is still a success for the caller, and the warning keeps the plan's
  // spelling.
  ASSERT_TRUE(e->executeSite(ctx, SitePlan{.domain = "Taken.Example."}, me.id, my_sub.id, r));
  EXPECT_EQ(warnings(r), std::vector<std::string>{"site Taken.Example. belongs to another customer; skipped"});
  EXPECT_TRUE(agent.calls().empty());
  agent.strict(false);
  // The other customer's row must keep both its customer and its subscription.
  auto kept = db::find<models::Site>(pool(), theirs.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->customer_id, owner.id);
  EXPECT_EQ(kept->subscription_id, their_sub.id);
}

TEST_F(ExecutorRunTest, AUserNameClashGivesTheNewSiteADistinctName) {
  auto pkg = h.package();
  auto owner = h.customer();
  auto their_sub = h.subscription(owner, pkg);
  // User names drop hyphens and turn dots into underscores, so myshop.example and my-shop.example
  // both lead to myshop_example.
  h.site(their_sub, server_id, "myshop.example", "myshop_example");
  auto me = h.customer();
  auto my_sub = h.subscription(me, pkg);
  auto e = executor();
  ExecuteResult r;
  ASSERT_TRUE(e->executeSite(ctx, SitePlan{.domain = "my-shop.example"}, me.id, my_sub.id, r));
  EXPECT_EQ(warnings(r), std::vector<std::string>{"user name myshop_example taken; using myshop_example_2"});
  auto mine = db::first(pool(), db::Query<models::Site>().where_eq(&models::Site::domain,
                                                                   std::string("my-shop.example")));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->linux_username, "myshop_example_2");
  // The agent and the row must carry the same name, otherwise later calls for the site would
  // address the other customer's user.
  EXPECT_EQ(str(callsTo("POST", "/api/v1/sites")[0], "username"), "myshop_example_2");
}

TEST_F(ExecutorRunTest, AFailedInsertTakesBackOnlyAWebSpaceItMade) {
  auto pkg = h.package();
  auto me = h.customer();
  auto e = executor();
  // Refers to no subscription, so the site record fails only after the agent has already made the
  // web space.
  const uint64_t no_subscription = 999999;
  ExecuteResult r;
  auto made = e->executeSite(ctx, SitePlan{.domain = "fresh.example"}, me.id, no_subscription, r);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("create site record: ")) << made.error().message();
  // The agent had just made this web space, so it is removed again instead of being left without a
  // record.
  EXPECT_EQ(callsTo("DELETE", "/api/v1/sites/fresh_example").size(), 1u);

  // A 409 means the web space was there before this run and may hold files, so it must not be
  // deleted.
  agent.on("POST", "/api/v1/sites", {.status = 409, .body = R"({"error":"already exists"})"});
  ExecuteResult again;
  ASSERT_FALSE(e->executeSite(ctx, SitePlan{.domain = "fresh.example"}, me.id, no_subscription, again));
  // The count covers the whole test: the one DELETE is still that of the first attempt.
  EXPECT_EQ(callsTo("DELETE", "/api/v1/sites/fresh_example").size(), 1u);
}

TEST_F(ExecutorRunTest, RedirectsAliasesAndSubdomains) {
  // The address is given to example.com alone. Its subdomains take their DNS records' content from
  // it.
  models::IPAddress ip{.server_id = server_id, .address = "203.0.113.20", .active = true};
  ASSERT_TRUE(db::insert(pool(), ip, {.as_given = {&models::IPAddress::active}}));
  ImportPlan plan;
  CustomerPlan c{.plesk_login = "carl", .email = "carl@example.com"};
  append(c.sites, SitePlan{.domain = "example.com", .ip_address_id = ip.id});
  append(c.sites, SitePlan{.domain = "go.example", .is_redirect = true,
                           .redirect_url = "https://example.com/", .redirect_type = 307});
  append(c.sites, SitePlan{.domain = "lost.example", .is_redirect = true});
  append(c.sites, SitePlan{.domain = "example.net", .is_alias = true, .alias_of = "example.com"});
  // The target is neither in the plan nor in the database, so the domain is kept as a site rather
  // than lost.
  append(c.sites, SitePlan{.domain = "orphan.example", .is_alias = true, .alias_of = "gone.example"});
  append(c.sites, SitePlan{.domain = "shop.example.com", .parent_domain = "example.com"});
  append(c.sites, SitePlan{.domain = "blog.example.com", .parent_domain = "example.com"});
  // The label is what remains once the parent is cut off: shop.example.com below example.com gives
  // "shop". This name does not end in its parent, so there is no label to take.
  append(c.sites, SitePlan{.domain = "odd.example.org", .parent_domain = "example.com"});
  append(plan.customers, c);

  auto e = executor();
  ExecuteResult r = e->Execute(ctx, plan);
  // The expected list sits in parentheses because the macro would otherwise split it at the commas
  // between its elements.
  EXPECT_EQ(warnings(r),
            (std::vector<std::string>{
                "redirect lost.example: target URL could not be determined from the source — "
                "please set the redirect target manually in the panel",
                "alias orphan.example: parent domain gone.example not found, creating as "
                "standalone site",
                "subdomain odd.example.org: label could not be derived from parent example.com — "
                "skipped"}));
  EXPECT_EQ(r.sites_created, 2);  // example.com and the orphaned alias
  EXPECT_EQ(r.subdomains_created, 2);

  auto go = db::first(pool(), db::Query<models::Domain>().where_eq(&models::Domain::name,
                                                                   std::string("go.example")));
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, "redirect");
  // The plan asked for 307, but 301 is what gets stored and sent to the agent. A 302 is kept, as
  // other tests here show.
  EXPECT_EQ(go->redirect_type, 301);
  EXPECT_FALSE(go->site_id.has_value());
  auto vhosts = callsTo("POST", "/api/v1/redirect-vhost");
  // The redirect without a target must not reach the agent, so only go.example has a call.
  ASSERT_EQ(vhosts.size(), 1u);
  EXPECT_EQ(str(vhosts[0], "domain"), "go.example");
  EXPECT_EQ(boost::json::parse(vhosts[0].body).at("redirect_type").as_int64(), 301);

  auto aliases = rows<models::DomainAlias>();
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].name, "example.net");
  // An alias leaves two rows: the alias itself and a domain row marked is_alias.
  auto shadow = db::first(pool(), db::Query<models::Domain>().where_eq(&models::Domain::name,
                                                                       std::string("example.net")));
  ASSERT_TRUE(shadow);
  EXPECT_TRUE(shadow->is_alias);

  auto subs = rows<models::Subdomain>();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].name, "shop");
  // The subdomain lives inside the web space of its parent's site, next to public_html, and has no
  // user of its own.
  EXPECT_EQ(subs[0].document_root, "/var/www/customers/example_com/subdomains/shop");
  auto records = callsTo("PATCH", "/api/v1/dns/zones/example.com./records");
  // One change for each subdomain that was made; the skipped one must not touch the zone.
  ASSERT_EQ(records.size(), 2u);
  auto set = boost::json::parse(records[0].body).at("rrsets").as_array()[0].as_object();
  // Names sent to the zone are absolute, with the trailing dot.
  EXPECT_EQ(set.at("name").as_string(), "shop.example.com.");
  EXPECT_EQ(set.at("ttl").as_int64(), 3600);
  EXPECT_EQ(set.at("records").as_array()[0].at("content").as_string(), "203.0.113.20");
  // Two subdomains were added, yet the site is reconfigured once rather than after each of them.
  EXPECT_EQ(callsTo("PUT", "/api/v1/sites/example_com/reconfigure").size(), 1u);
}

TEST_F(ExecutorRunTest, WebFilesArePulledFromTheSourceOrLeftAsACommand) {
  auto pkg = h.package();
  auto me = h.customer();
  auto sub = h.subscription(me, pkg);
  auto e = executor();
  SitePlan plan{.domain = "files.example", .web_files_ref = "ssh://other.host/srv/www/files/"};

  ExecuteResult offline;
  // SourceHost is still unset, so nothing can be pulled. The executor leaves a command for someone
  // to run, with the host taken from the reference and the user from SourceUser.
  e->SourceUser = "deploy";
  ASSERT_TRUE(e->executeSite(ctx, plan, me.id, sub.id, offline));
  EXPECT_EQ(offline.web_file_commands,
            std::vector<std::string>{
                "rsync -avz --delete deploy@other.host:/srv/www/files/ "
                "/var/www/customers/files_example/public_html/ && chown -R "
                "files_example:files_example /var/www/customers/files_example/public_html/"});
  EXPECT_TRUE(callsTo("POST", "/api/v1/system/rsync").empty());

  // Once a source host is set, the executor pulls the files through the agent. Host and path then
  // have different origins: the host is this one, not other.host, and only the path comes from the
  // reference.
  e->SourceHost = "plesk.example";
  // The first reply says that the source directory does not exist, the second fails without giving
  // such a reason.
  agent.on_sequence("POST", "/api/v1/system/rsync",
                    {{.status = 500, .body = R"({"error":"rsync: change_dir \"/srv\" failed: No such file or directory"})"},
                     {.status = 500, .body = R"({"error":"nope"})"}});
  ExecuteResult pulled;
  // The site exists since the first run, so this also shows that files are copied for a site that
  // is found rather than made.
  ASSERT_TRUE(e->executeSite(ctx, plan, me.id, sub.id, pulled));
  auto pulls = callsTo("POST", "/api/v1/system/rsync");
  ASSERT_EQ(pulls.size(), 3u);
  EXPECT_EQ(str(pulls[0], "source_host"), "plesk.example");
  EXPECT_EQ(str(pulls[0], "source_path"), "/srv/www/files/");
  EXPECT_EQ(str(pulls[0], "dest_path"), "/var/www/customers/files_example/public_html/");
  EXPECT_EQ(str(pulls[1], "source_path"), "/var/www/vhosts/files.example/private/");
  // A missing web directory means there was nothing to copy. It becomes a note and does not count
  // as a failed transfer.
  EXPECT_EQ(pulled.data_copy_failures, 0);
  EXPECT_NE(std::find(pulled.notes.begin(), pulled.notes.end(),
                      "files.example: no web hosting active in Plesk (no httpdocs) — web data skipped"),
            pulled.notes.end());

  ExecuteResult failed;
  std::vector<std::string> reports;
  // Holds reports by reference, so reports has to outlive every later call that makes the executor
  // report progress.
  e->OnProgress = [&](std::string_view type, std::string_view name, std::string_view status,
                      std::string_view detail) {
    reports.push_back(std::string(type) + "|" + std::string(name) + "|" + std::string(status) +
                      "|" + std::string(detail));
  };
  // Without a reference the path is derived from the domain, and this time the failed pull counts
  // as a data copy failure. The call itself still succeeds, because the site is set up.
  ASSERT_TRUE(e->executeSite(ctx, SitePlan{.domain = "files.example"}, me.id, sub.id, failed));
  EXPECT_EQ(failed.data_copy_failures, 1);
  // The site was reported done once set up, then failed by its data copy.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2], "site|files.example|done|");
  EXPECT_TRUE(reports.back().starts_with(
      "site|files.example|error|NO website data transferred for files.example (rsync failed): "))
      << reports.back();
  // Index 3 is the first pull of this run, as the run before accounts for the first three.
  EXPECT_EQ(str(callsTo("POST", "/api/v1/system/rsync")[3], "source_path"),
            "/var/www/vhosts/files.example/httpdocs/");
}

}  // namespace
}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

// Calls and rows follow one rule: the wanted server when it is active,
// otherwise the best web server; without any, rows only.
TEST_F(ExecutorRunTest, CallsAndRowsGoToTheSameServer) {
  // With the wanted server inactive, the rule has to fall back to the web server added below.
  ASSERT_TRUE(db::update_id<models::Server>(pool(), server_id, {{&models::Server::active, false}}));
  models::Server web{.name = "web", .hostname = "web.example", .agent_url = agent.url(),
                     .agent_token = "t", .roles = "web", .active = true};
  ASSERT_TRUE(db::insert(pool(), web, {.as_given = {&models::Server::active}}));
  auto resolver = agent::NewResolver(database().pool_ptr(), agent::NewPool());

  auto chosen = handlers::imports::ChooseImportTarget(pool(), *resolver, server_id);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->server_id, web.id);
  EXPECT_TRUE(chosen->agent);

  auto mailer = std::make_shared<const services::Mailer>();
  // Gets neither a client nor a server id, so both have to come from ChooseTarget.
  Executor e(database().pool_ptr(), nullptr, mailer, "https://panel.example", crypto::DeriveKey("k"));
  e.ChooseTarget = [&](std::optional<uint64_t> wanted) {
    return handlers::imports::ChooseImportTarget(pool(), *resolver, wanted);
  };
  ImportPlan plan;
  // The plan names the inactive server; neither the calls nor the rows may follow it.
  CustomerPlan c{.plesk_login = "dora", .email = "dora@example.com", .server_id = server_id};
  append(c.sites, SitePlan{.domain = "dora.example"});
  append(plan.customers, c);
  ExecuteResult r = e.Execute(ctx, plan);
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  EXPECT_EQ(callsTo("POST", "/api/v1/sites").size(), 1u);
  auto site = db::first(pool(), db::Query<models::Site>());
  ASSERT_TRUE(site);
  EXPECT_EQ(site->server_id, web.id);
  EXPECT_EQ(db::first(pool(), db::Query<models::Subscription>())->server_id, web.id);

  ASSERT_TRUE(db::update_id<models::Server>(pool(), web.id, {{&models::Server::active, false}}));
  // Having no usable server is not an error. The choice succeeds with neither an agent nor a
  // server id.
  auto none = handlers::imports::ChooseImportTarget(pool(), *resolver, std::nullopt);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->agent);
  EXPECT_FALSE(none->server_id);
}

}  // namespace
}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

TEST_F(ExecutorRunTest, AOneShotExecutionRunsAsAJobOnTheRulesServer) {
  // The fixture's server is switched off, leaving the web server as the only one the rule can
  // pick.
  ASSERT_TRUE(db::update_id<models::Server>(pool(), server_id, {{&models::Server::active, false}}));
  models::Server web{.name = "web", .hostname = "web.example", .agent_url = agent.url(),
                     .agent_token = "t", .roles = "web", .active = true};
  ASSERT_TRUE(db::insert(pool(), web, {.as_given = {&models::Server::active}}));
  // Shared with the services so that the test can stop it later and see how a new run is then
  // answered.
  auto life = std::make_shared<worker::Lifecycle>();
  handlers::imports::ExecuteServices services{
      .db = database().pool_ptr(),
      .resolver = agent::NewResolver(database().pool_ptr(), agent::NewPool()),
      .lifecycle = life,
      .panel_base_url = "https://panel.example",
      .enc_key = crypto::DeriveKey("k")};
  ImportPlan plan;
  CustomerPlan c{.plesk_login = "eva"};
  append(c.sites, SitePlan{.domain = "eva.example"});
  append(plan.customers, c);

  // The counters are already final here, so the call returns only once the job is done.
  auto r = handlers::imports::RunPleskExecute(services, plan, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(warnings(*r), std::vector<std::string>{});
  EXPECT_EQ(r->customers_created, 1);
  EXPECT_EQ(r->sites_created, 1);
  EXPECT_EQ(r->password_resets_sent, 0);  // no mailer
  EXPECT_EQ(callsTo("POST", "/api/v1/sites").size(), 1u);
  EXPECT_EQ(db::first(pool(), db::Query<models::Site>())->server_id, web.id);
  EXPECT_EQ(db::first(pool(), db::Query<models::Customer>())->email, "eva@import.zorvik.local");

  life->stop(std::chrono::seconds(5));
  // After the stop a run is refused with an error that names the job, instead of being started and
  // cut short.
  auto refused = handlers::imports::RunPleskExecute(services, plan, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "import run import-plesk-execute not started: the server is shutting down");
}

}  // namespace
}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

TEST_F(ExecutorRunTest, CustomersAreMappedReusedOrMade) {
  auto pkg = h.package();
  auto known = h.customer();
  auto known_user = db::find<models::User>(pool(), known.user_id);
  ASSERT_TRUE(known_user);
  auto mapped = h.customer();

  ImportPlan plan;
  CustomerPlan reused{.plesk_login = "kim", .email = text::to_lower_ascii(known_user->email)};
  // Only the first letter differs from the stored address, which shows that existing users are
  // found regardless of case.
  reused.email[0] = char(std::toupper(reused.email[0]));
  append(reused.sites, SitePlan{.domain = "kim.example", .package_id = pkg.id});
  // Names no package, so it falls to the fallback package and needs a second subscription.
  append(reused.sites, SitePlan{.domain = "kim2.example"});
  append(plan.customers, reused);
  append(plan.customers, CustomerPlan{.plesk_login = "map", .map_to_customer_id = mapped.id});
  // No customer has this id. The plan entry is not dropped but becomes a new customer, with a
  // warning.
  append(plan.customers, CustomerPlan{.plesk_login = "lost", .map_to_customer_id = 99999});

  auto e = executor();
  e->SendNotifications = true;
  ExecuteResult r = e->Execute(ctx, plan);
  EXPECT_EQ(warnings(r), std::vector<std::string>{
                             "customer lost: mapping to customer #99999 failed (not found) — "
                             "creating a new customer instead"});
  // Customers found by address and customers mapped by id both count as skipped.
  EXPECT_EQ(r.customers_skipped, 2);
  EXPECT_EQ(r.customers_created, 1);
  EXPECT_EQ(r.password_resets_sent, 1);  // only the new login is mailed
  ASSERT_TRUE(sink.wait_messages(1, 10s));
  EXPECT_EQ(sink.messages()[0].recipients, std::vector<std::string>{"lost@import.zorvik.local"});

  // Two packages, two subscriptions, both of the existing customer.
  auto subs = rows<models::Subscription>();
  ASSERT_EQ(subs.size(), 2u);
  for (const auto& s : subs) EXPECT_EQ(s.customer_id, known.id);
  EXPECT_EQ(subs[0].package_id, pkg.id);
  // The subscription's main domain is the first site that uses its package.
  EXPECT_EQ(subs[0].main_domain, "kim.example");
  EXPECT_NE(subs[1].package_id, pkg.id);
  for (const auto& s : rows<models::Site>()) EXPECT_EQ(s.customer_id, known.id);
}

TEST_F(ExecutorRunTest, ARefusedWebSpaceStillRecordsTheSiteAndEarlierRowsAreHealed) {
  auto pkg = h.package();
  auto me = h.customer();
  auto old_sub = h.subscription(me, pkg);
  // Same customer, another package: the site below has to move from the old subscription to this
  // one.
  auto new_sub = h.subscription(me, h.package());
  auto site = h.site(old_sub, server_id, "moved.example", "moved_example");
  // The domain row starts without a site, a gap that the run has to fill.
  models::Domain d{.subscription_id = old_sub.id, .customer_id = me.id, .name = "moved.example"};
  ASSERT_TRUE(db::insert(pool(), d));

  // An error other than "already exists" turns into a warning, and the database is brought up to
  // date all the same.
  agent.on("POST", "/api/v1/sites", {.status = 500, .body = R"({"error":"disk full"})"});
  auto e = executor();
  ExecuteResult r;
  // This site already has a row, so it counts as skipped, but its subscription is still changed to
  // the one passed in.
  ASSERT_TRUE(e->executeSite(ctx, SitePlan{.domain = "moved.example"}, me.id, new_sub.id, r));
  ASSERT_TRUE(e->executeSite(ctx, SitePlan{.domain = "fresh.example"}, me.id, new_sub.id, r));
  ASSERT_EQ(warnings(r).size(), 2u);
  // Index 1 belongs to the new site; the existing one left the first warning.
  EXPECT_TRUE(warnings(r)[1].starts_with("agent create site fresh.example: "));
  EXPECT_TRUE(warnings(r)[1].ends_with(" (site DB record still created)")) << warnings(r)[1];
  EXPECT_EQ(r.sites_skipped, 1);
  EXPECT_EQ(r.sites_created, 1);
  auto moved = db::find<models::Site>(pool(), site.id);
  EXPECT_EQ(moved->subscription_id, new_sub.id);
  EXPECT_EQ(moved->document_root, "/var/www/customers/moved_example/public_html");
  auto healed = db::find<models::Domain>(pool(), d.id);
  // The domain row follows the site to the new subscription and is linked to it.
  EXPECT_EQ(healed->subscription_id, new_sub.id);
  EXPECT_EQ(healed->site_id, site.id);

  // The same domain as a redirect loses its site.
  ExecuteResult redirect;
  // Works on the domain row that was just linked to a site, so the redirect has to change that row
  // instead of adding one.
  e->executeRedirect(ctx, SitePlan{.domain = "moved.example", .is_redirect = true,
                                   .redirect_url = "https://elsewhere.example/", .redirect_type = 302},
                     me.id, new_sub.id, redirect);
  EXPECT_EQ(warnings(redirect), std::vector<std::string>{});
  auto now = db::find<models::Domain>(pool(), d.id);
  EXPECT_FALSE(now->site_id.has_value());
  EXPECT_EQ(now->status, "redirect");
  EXPECT_EQ(now->redirect_type, 302);
  EXPECT_EQ(now->redirect_url, "https://elsewhere.example/");
}

}  // namespace
}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

// A forwarding domain the source lists as both: the target is what the
// session item shows and what a visitor must get.
TEST_F(ExecutorRunTest, ARedirectThatIsAlsoAnAliasStaysARedirect) {
  ImportPlan plan;
  CustomerPlan c{.plesk_login = "rita", .email = "rita@example.com"};
  // The alias target is part of the plan, so an alias could be made. Only the precedence of the
  // redirect prevents it.
  append(c.sites, SitePlan{.domain = "rita.example"});
  append(c.sites, SitePlan{.domain = "go.example",
                           .is_alias = true,
                           .alias_of = "rita.example",
                           .is_redirect = true,
                           .redirect_url = "https://target.example/",
                           .redirect_type = 302});
  append(plan.customers, c);
  // The temporary executor lives until the end of the full statement, which covers the whole run.
  const ExecuteResult r = executor()->Execute(ctx, plan);
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  auto fwd = db::first(pool(), db::Query<models::Domain>().where_eq(&models::Domain::name,
                                                                    std::string("go.example")));
  ASSERT_TRUE(fwd) << fwd.error().message();
  EXPECT_EQ(fwd->status, "redirect");
  EXPECT_EQ(fwd->redirect_url, "https://target.example/");
  EXPECT_EQ(fwd->redirect_type, 302);
  EXPECT_FALSE(fwd->site_id);
  EXPECT_FALSE(fwd->is_alias);
  EXPECT_TRUE(rows<models::DomainAlias>().empty());
  auto vhost = callsTo("POST", "/api/v1/redirect-vhost");
  ASSERT_EQ(vhost.size(), 1u);
  EXPECT_EQ(str(vhost[0], "redirect_url"), "https://target.example/");
}

// A Plesk handler id is read as its version; what is still none gets the
// default with a word, and the site is made all the same.
TEST_F(ExecutorRunTest, PHPHandlerIdsAreReadAsVersions) {
  ImportPlan plan;
  CustomerPlan c{.plesk_login = "paul", .email = "paul@example.com"};
  // The two digits after "php" are the version: php82 is read as 8.2, php74 as 7.4.
  append(c.sites, SitePlan{.domain = "fpm.example", .php_version = "plesk-php82-fpm"});
  append(c.sites, SitePlan{.domain = "cgi.example", .php_version = "plesk-php74-fastcgi"});
  append(c.sites, SitePlan{.domain = "odd.example", .php_version = "weird"});
  append(c.sites, SitePlan{.domain = "plain.example", .php_version = "8.3"});
  // The mailbox shows that the steps after the site still run when its version came from a handler
  // id.
  SitePlan with_mail{.domain = "mail.example", .php_version = "plesk-php81-fpm"};
  append(with_mail.mailboxes, handlers::imports::MailboxPlan{.address = "info@mail.example",
                                                             .password_plain = "x-Pass1"});
  append(c.sites, with_mail);
  append(plan.customers, c);
  const ExecuteResult r = executor()->Execute(ctx, plan);
  EXPECT_EQ(warnings(r),
            std::vector<std::string>{"site odd.example: PHP version weird not recognised, 8.2 used"});
  EXPECT_EQ(r.sites_created, 5);
  EXPECT_EQ(r.mailboxes_created, 1);
  // Keyed by domain, so the comparison does not depend on the order in which the sites were made.
  std::map<std::string, std::string> php;
  for (const auto& s : rows<models::Site>()) php[s.domain] = s.php_version;
  EXPECT_EQ(php, (std::map<std::string, std::string>{{"cgi.example", "7.4"},
                                                      {"fpm.example", "8.2"},
                                                      {"mail.example", "8.1"},
                                                      {"odd.example", "8.2"},
                                                      {"plain.example", "8.3"}}));
  // The agent must be sent the dotted version as well, never the handler id or the unrecognised
  // word.
  for (const auto& call : callsTo("POST", "/api/v1/sites"))
    EXPECT_NE(str(call, "php_version").find('.'), std::string::npos) << call.body;
}

}  // namespace
}  // namespace zorvik::testing
