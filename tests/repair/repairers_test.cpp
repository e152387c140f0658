// The redirect repairer and its background task against a stand-in agent
// and a stand-in public resolver; the Apache-mode site repairer.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "repair/includes.h"
#include "repair/redirects.h"
#include "repair/staging.h"
#include "repair/vhosts.h"
#include "support/dns_resolver.h"
#include "support/fleet_fixture.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

class RepairersTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The companion-name check asks public DNS, so the resolver must be replaced before a redirect
    // repairer runs.
    services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
    web_ = agent_server(agent_, "web1", "web");
    sub_ = subscription(web_.id);
  }
  // Writes a row with status "redirect", the value the repairer selects by, and with type 302,
  // which must come back in the request. Without a site_id the domain belongs to no site.
  void redirect_domain(std::string name, std::string url, std::optional<uint64_t> site_id = {}) {
    auto st = pool().exec(
        "INSERT INTO domains (subscription_id, customer_id, site_id, name, status, redirect_url, "
        "redirect_type, ssl_enabled) VALUES ($1, $2, $3, $4, 'redirect', $5, 302, true)",
        {sub_, customer_id_, site_id ? db::Param(*site_id) : db::Param(std::nullopt), name, url});
    ASSERT_TRUE(st) << st.error().message();
  }
  repair::RepairNginxRedirects redirects() const {
    return repair::RepairNginxRedirects(services_->db, services_->resolver, services_->outbound);
  }
  // Parses the recorded bodies in the order they arrived. A body that is not valid JSON throws and
  // so fails the test.
  std::vector<boost::json::object> redirect_bodies() const {
    std::vector<boost::json::object> out;
    for (auto& c : agent_.calls())
      if (c.method == "POST" && c.path == "/api/v1/redirect-vhost")
        out.push_back(boost::json::parse(c.body).as_object());
    return out;
  }
  // A missing or duplicate user name is recorded as a failure and the test goes on, since ASSERT
  // cannot be used in a function that returns a value.
  uint64_t site_id_of(std::string_view user) {
    auto rows = pool().exec("SELECT id FROM sites WHERE linux_username = $1", {std::string(user)});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }

  StandInResolver dns_;
  StandInAgent agent_;
  models::Server web_;
  uint64_t sub_ = 0;
};

// Needs no database: it calls the name rule directly with the resolver's address.
TEST(RedirectWWWNames, CompanionKeptWhenBothPointAlikeOrTheNameDoesNotResolve) {
  StandInResolver dns;
  dns.addresses("same.example", {"192.0.2.1"});
  dns.addresses("www.same.example", {"192.0.2.1"});
  dns.addresses("split.example", {"192.0.2.1"});
  dns.addresses("www.split.example", {"192.0.2.2"});
  dns.addresses("www.bare.example", {"192.0.2.3"});
  dns.addresses("bare.example", {"192.0.2.3"});
  dns.addresses("www.lone.example", {"192.0.2.4"});
  const acme::Resolvers resolvers{{dns.address(), dns.port()}};
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same.example", {"www.same.example"}},
      {"Same.Example.", {"www.same.example"}},
      {"split.example", {}},
      {"www.bare.example", {"bare.example"}},
      {"www.lone.example", {}},
      {"nowhere.example", {"www.nowhere.example"}},
      {"www.nowhere.example", {"nowhere.example"}},
  };
  for (const auto& c : cases) {
    models::Domain d;
    d.name = c.name;
    EXPECT_EQ(repair::redirectWWWNames(resolvers, d), c.want) << c.name;
  }
}

// One good row, one without a target and one whose target holds a semicolon and a space. The two
// bad rows become errors and must not keep the good one from being rendered.
TEST_F(RepairersTest, RedirectsAreRenderedWithTheirRowsAndCompanionNames) {
  dns_.addresses("old.example", {"192.0.2.1"});
  dns_.addresses("www.old.example", {"192.0.2.1"});
  redirect_domain("old.example", "https://new.example/");
  redirect_domain("empty.example", "");
  redirect_domain("inject.example", "https://new.example/;return 200");

  auto dry = redirects().Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  // All three rows are planned. The refusals already show in the dry run, so a preview tells the
  // operator the same errors as an apply.
  EXPECT_EQ(dry->planned, 3);
  ASSERT_EQ(dry->diffs.size(), 1u);
  EXPECT_EQ(dry->diffs[0].entity, "old.example");
  EXPECT_EQ(dry->diffs[0].reason, "redirect-vhost would be re-rendered → https://new.example/");
  ASSERT_EQ(dry->error_count(), 2u);
  EXPECT_EQ((*dry->errors)[0].entity, "empty.example");
  EXPECT_EQ((*dry->errors)[0].message, "redirect domain has no redirect_url — fix via Domains UI");
  EXPECT_EQ((*dry->errors)[1].entity, "inject.example");
  EXPECT_TRUE(agent_.calls().empty());

  auto applied = redirects().Run(CallContext::background(), false);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->written, 1);
  // Three planned less one written less two errors leaves 0.
  EXPECT_EQ(applied->unchanged, 0);
  auto bodies = redirect_bodies();
  // Just one request is sent, as the refused rows are stopped before the agent is contacted.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(boost::json::serialize(bodies[0]),
            R"j({"domain":"old.example","aliases":["www.old.example"],)j"
            R"j("redirect_url":"https://new.example/","redirect_type":302,"ssl_enabled":true})j");
}

// Three batches of redirect domains: the domains are read once a batch, the
// web server looked up once a batch, and each domain gets its own diff in
// the order of its id.
TEST_F(RepairersTest, RedirectsWorkInBatches) {
  // Chosen to need exactly three reads. Another batch size in the repairer may change the two
  // expected counts of 3 below.
  constexpr int kDomains = 450;
  for (int i = 0; i < kDomains; ++i)
    redirect_domain("r" + std::to_string(i) + ".example", "https://new.example/" + std::to_string(i));
  // The counters add up over the life of the database server, so the values before the run are
  // subtracted from those after it. The pieces of SQL must match the repairer's statements, so
  // rewording a query there means changing them here too.
  const auto reads = StatementCalls(pool(), "status = $1 AND id > $2");
  const auto roles = StatementCalls(pool(), "(roles LIKE $2 OR roles LIKE $3) ORDER BY id LIMIT");
  ASSERT_TRUE(reads && roles)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  auto dry = redirects().Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  // A look-up per domain would show up as 450 here and not as 3.
  EXPECT_EQ(*StatementCalls(pool(), "status = $1 AND id > $2") - *reads, 3);
  EXPECT_EQ(*StatementCalls(pool(), "(roles LIKE $2 OR roles LIKE $3) ORDER BY id LIMIT") - *roles,
            3);
  EXPECT_EQ(dry->planned, kDomains);
  EXPECT_EQ(dry->error_count(), 0u);
  ASSERT_EQ(dry->diffs.size(), size_t(kDomains));
  // The rows were inserted in the order of i, so comparing by index also shows that no domain is
  // skipped or repeated where two batches meet.
  for (int i = 0; i < kDomains; ++i) {
    EXPECT_EQ(dry->diffs[i].entity, "r" + std::to_string(i) + ".example");
    EXPECT_EQ(dry->diffs[i].reason,
              "redirect-vhost would be re-rendered → https://new.example/" + std::to_string(i));
  }
  EXPECT_TRUE(agent_.calls().empty());
}

TEST_F(RepairersTest, ARedirectWhoseSiteServerIsGoneGoesToTheWebServer) {
  // An inactive server. The domain below is tied to a site on it, so the repairer cannot use the
  // site's server and has to fall back to an active web server.
  auto dead = server({.name = "off", .hostname = "off.example", .agent_url = agent_.url(),
                      .agent_token = "tok", .active = false});
  site(sub_, dead.id, "u1");
  redirect_domain("moved.example", "https://new.example/", site_id_of("u1"));
  // The agent refuses the request, so the test also covers how a failed push is reported.
  agent_.on("POST", "/api/v1/redirect-vhost", {.status = 500, .body = R"j({"error":"boom"})j"});
  auto r = redirects().Run(CallContext::background(), false);
  ASSERT_TRUE(r) << r.error().message();
  // The request was made once and was not repeated after the 500.
  ASSERT_EQ(redirect_bodies().size(), 1u);
  EXPECT_EQ(redirect_bodies()[0]["domain"], "moved.example");
  ASSERT_EQ(r->error_count(), 1u);
  // Only the prefix is fixed, since the rest comes from the agent client.
  EXPECT_TRUE((*r->errors)[0].message.starts_with("agent CreateRedirectVhost: "));
}

// The task has no caller to return a report to, so its results show in the agent's calls and, when
// the load fails, in the log.
TEST_F(RepairersTest, TheBackgroundTaskAppliesAndLogsAFailure) {
  redirect_domain("nodns.example", "https://new.example/");
  auto task = repair::RedirectRepairTask(services_->db, services_->resolver, services_->outbound);
  EXPECT_EQ(task->name(), "redirect-vhost repair");
  EXPECT_EQ(repair::kRedirectRepairPeriod, std::chrono::hours(6));
  EXPECT_EQ(repair::kRedirectRepairFirstDelay, std::chrono::seconds(20));
  task->run_once(CallContext::background());
  auto bodies = redirect_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // nodns.example does not resolve, so its www name is kept, as in the rule tested above.
  EXPECT_EQ(boost::json::serialize(bodies[0]["aliases"]), R"j(["www.nodns.example"])j");
  EXPECT_TRUE(logs_.with_msg("redirect-vhost auto-repair failed").empty());

  // With the column renamed, the query that loads the domains fails, which is a failure of the
  // whole run and not of one domain.
  ASSERT_TRUE(pool().exec("ALTER TABLE domains RENAME COLUMN status TO status_gone"));
  task->run_once(CallContext::background());
  // Renamed back before the results are checked, so that a failing assertion below cannot leave
  // the changed table to later tests.
  ASSERT_TRUE(pool().exec("ALTER TABLE domains RENAME COLUMN status_gone TO status"));
  auto failed = logs_.with_msg("redirect-vhost auto-repair failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(std::string(failed[0]["error"].as_string()).starts_with("load redirect domains: "));
  // Still the one request of the first run: the failed one sent nothing.
  EXPECT_EQ(redirect_bodies().size(), 1u);
}

TEST_F(RepairersTest, ApacheSitesOnlyAreRenderedByTheApacheRepairer) {
  site(sub_, web_.id, "u1");
  site(sub_, web_.id, "u2");
  // Only u2 is switched to Apache. u1 keeps its handler and must not even be counted as planned.
  ASSERT_TRUE(pool().exec("UPDATE sites SET php_handler = 'apache' WHERE linux_username = 'u2'"));
  auto apache = repair::SiteVhostRepairer::Apache(services_->db, services_->resolver);
  EXPECT_EQ(apache->Name(), "RepairApacheVhosts");
  auto dry = apache->Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->planned, 1);
  ASSERT_EQ(dry->diffs.size(), 1u);
  EXPECT_EQ(dry->diffs[0].entity, "u2 (u2.example)");
  EXPECT_EQ(dry->diffs[0].reason, "apache vhost would be re-rendered from DB state");
  auto applied = apache->Run(CallContext::background(), false);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->written, 1);
  auto calls = agent_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The Apache repairer goes through the general reconfigure request, and the php_handler in the
  // body is what marks the site as an Apache one.
  EXPECT_EQ(calls[0].path, "/api/v1/sites/u2/reconfigure");
  EXPECT_EQ(boost::json::parse(calls[0].body).as_object()["php_handler"], "apache");
}

// Covers three kinds of work in one pass: error documents, custom snippets, and protected
// directories, which can be listed but not restored.
TEST_F(RepairersTest, IncludesPushErrorDocsAndSnippetsAndListProtectedDirs) {
  site(sub_, web_.id, "u1");
  site(sub_, web_.id, "u2");
  site(sub_, web_.id, "u3");
  ASSERT_TRUE(pool().exec("UPDATE sites SET nginx_directives = 'gzip on;' WHERE linux_username = 'u2'"));
  const uint64_t s1 = site_id_of("u1");
  // The 503 row is inactive and is not planned. The 500 row has a path that climbs out of its
  // directory, which the dry run still lists and the apply run refuses.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO error_documents (subscription_id, customer_id, site_id, status_code, "
      "document_path, active) VALUES ($1, $2, $3, 404, '/errors/404.html', true), "
      "($1, $2, $3, 500, '/errors/../../x', true), ($1, $2, $3, 503, '/off.html', false)",
      {sub_, customer_id_, s1}));
  // Only the active /admin row is planned.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO protected_dirs (subscription_id, customer_id, site_id, path, realm, active) "
      "VALUES ($1, $2, $3, '/admin', 'r', true), ($1, $2, $3, '/old', 'r', false)",
      {sub_, customer_id_, s1}));
  repair::RepairNginxIncludes includes(services_->db, services_->resolver);

  auto dry = includes.Run(CallContext::background(), true);
  ASSERT_TRUE(dry);
  // two documents, three sites, one directory
  EXPECT_EQ(dry->planned, 6);
  // Diffs do not reduce the count: nothing was written and nothing failed, so all 6 are unchanged.
  // Sites u1 and u3 are planned without a diff because they have no snippet.
  EXPECT_EQ(dry->unchanged, 6);
  EXPECT_EQ(dry->error_count(), 0u);
  std::vector<std::string> diffs;
  for (auto& d : dry->diffs) diffs.push_back(d.entity + " | " + d.reason);
  // Sorting a copy frees the comparison from the order in which the sites were handled.
  std::sort(diffs.begin(), diffs.end());
  EXPECT_EQ(diffs, (std::vector<std::string>{
                       "site_id=" + std::to_string(s1) +
                           " path=/admin | htpasswd file cannot be reconciled — password data "
                           "lives only on disk",
                       "u1:404→/errors/404.html | error doc include would be re-applied",
                       "u1:500→/errors/../../x | error doc include would be re-applied",
                       "u2 (custom snippet) | custom.d/u2.conf would be re-rendered (8 bytes)"}));
  // Uses the report's own order, not the sorted copy: the protected directories come last, and
  // only there is an action attached.
  EXPECT_EQ(json::encode(dry->diffs.back().action),
            R"j({"label_key":"settings.repair.htpasswd_recreate","method":"GET","url":"/admin/sites/)j" +
                std::to_string(s1) + R"j(/protected-dirs"})j");
  EXPECT_TRUE(agent_.calls().empty());

  auto applied = includes.Run(CallContext::background(), false);
  ASSERT_TRUE(applied);
  // one document and three snippets pushed; the climbing path refused
  EXPECT_EQ(applied->written, 4);
  ASSERT_EQ(applied->error_count(), 1u);
  EXPECT_EQ((*applied->errors)[0].entity, "u1:500→/errors/../../x");
  // Six planned less four written less one error leaves the protected directory, whose passwords
  // exist only on disk.
  EXPECT_EQ(applied->unchanged, 1);
  size_t docs = 0;
  std::vector<std::string> snippets;
  for (auto& c : agent_.calls()) {
    if (c.path.ends_with("/nginx-directives")) {
      EXPECT_EQ(c.method, "PUT");
      snippets.push_back(c.path + " " + c.body);
    } else {
      // Whatever is not a snippet request is taken for an error document, so an unexpected call
      // would raise the count or fail the path check.
      ++docs;
      EXPECT_NE(c.body.find("\"/errors/404.html\""), std::string::npos) << c.body;
    }
  }
  EXPECT_EQ(docs, 1u);
  std::sort(snippets.begin(), snippets.end());
  // Empty snippets are pushed as well, which replaces whatever an agent still holds for a site
  // whose directives are now empty.
  EXPECT_EQ(snippets, (std::vector<std::string>{
                          R"j(/api/v1/sites/u1/nginx-directives {"directives":""})j",
                          R"j(/api/v1/sites/u2/nginx-directives {"directives":"gzip on;"})j",
                          R"j(/api/v1/sites/u3/nginx-directives {"directives":""})j"}));
}

TEST_F(RepairersTest, StagingCopiesAreRenderedFromTheirRowsWordPressFirst) {
  site(sub_, web_.id, "u1");
  // The third argument makes this site inactive, so a staging copy on it must be left out.
  site(sub_, web_.id, "off", false);
  ASSERT_TRUE(pool().exec("UPDATE sites SET php_version = '8.3'"));
  const uint64_t s1 = site_id_of("u1");
  const uint64_t off = site_id_of("off");
  int rows = 0;
  // Inserts an installation in either toolkit's table and returns its id. A row with no
  // staging_of_id is a live site, and a row with one is a staging copy. The path column is called
  // wp_path or joomla_path, so it is chosen from the table name.
  auto install = [&](std::string_view table, uint64_t site, std::optional<uint64_t> of,
                     std::string path, std::string domain) {
    // Each row in a directory of its own: (site, path) is unique.
    db::DynamicSql q("INSERT INTO ");
    q.ident(table).add(" (").ident(table.starts_with("wordpress") ? "wp_path" : "joomla_path").add(
        ", site_id, subscription_id, customer_id, admin_user, admin_email, staging_of_id, "
        "staging_path, staging_domain) VALUES ($1, $2, $3, $4, 'a', 'a@x.example', $5, $6, $7) "
        "RETURNING id");
    auto r = pool().exec(q, {"/" + std::to_string(++rows), site, sub_, customer_id_,
                             of ? db::Param(*of) : db::Param(std::nullopt), path, domain});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->get<uint64_t>(0, 0) : 0;
  };
  const uint64_t live = install("wordpress_installations", s1, {}, "", "");
  const uint64_t wp = install("wordpress_installations", s1, live,
                              "/var/www/customers/u1/staging", "staging.u1.example");
  const uint64_t blank = install("wordpress_installations", s1, live, "", "blank.u1.example");
  // The semicolon makes the path unfit for a vhost. The row is complete, so the dry run lists it
  // as a diff and the refusal comes only on apply.
  const uint64_t bad = install("wordpress_installations", s1, live, "/x;y", "bad.u1.example");
  install("wordpress_installations", off, live, "/var/www/off", "off.example");  // site inactive
  const uint64_t jl = install("joomla_installations", s1, std::nullopt, "", "");
  const uint64_t joomla = install("joomla_installations", s1, jl, "/var/www/customers/u1/j-stage",
                                  "j.u1.example");
  repair::RepairNginxStaging staging(services_->db, services_->resolver);
  auto label = [](std::string toolkit, std::string domain, uint64_t id) {
    return toolkit + "/" + domain + " (install_id=" + std::to_string(id) + ")";
  };

  auto dry = staging.Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  // Staging, blank, bad and the Joomla copy are counted. The two live installations and the copy
  // on the inactive site are not.
  EXPECT_EQ(dry->planned, 4);
  ASSERT_EQ(dry->error_count(), 1u);
  EXPECT_EQ((*dry->errors)[0].entity, label("wordpress", "blank.u1.example", blank));
  EXPECT_EQ((*dry->errors)[0].message, "row missing staging_path or staging_domain — fix in DB");
  std::vector<std::string> diffs;
  for (auto& d : dry->diffs) diffs.push_back(d.entity + " | " + d.reason);
  // Compared without sorting, because the order is part of the contract: WordPress copies by id,
  // then Joomla.
  EXPECT_EQ(diffs, (std::vector<std::string>{
                       label("wordpress", "staging.u1.example", wp) +
                           " | staging vhost would be re-rendered from DB",
                       label("wordpress", "bad.u1.example", bad) +
                           " | staging vhost would be re-rendered from DB",
                       label("joomla", "j.u1.example", joomla) +
                           " | staging vhost would be re-rendered from DB"}));
  EXPECT_TRUE(agent_.calls().empty());

  auto applied = staging.Run(CallContext::background(), false);
  ASSERT_TRUE(applied) << applied.error().message();
  // Four planned split into two written and two errors, the blank row first and the refused path
  // second.
  EXPECT_EQ(applied->written, 2);
  ASSERT_EQ(applied->error_count(), 2u);
  EXPECT_EQ((*applied->errors)[1].entity, label("wordpress", "bad.u1.example", bad));
  std::vector<std::string> sent;
  for (auto& c : agent_.calls()) sent.push_back(c.method + " " + c.path + " " + c.body);
  // Joomla copies use the same request as WordPress ones, and php_version comes from the site
  // because the installation rows here do not set one.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"j(POST /api/v1/sites/u1/staging-vhost {"php_version":"8.3","staging_path":"/var/www/customers/u1/staging","staging_domain":"staging.u1.example"})j",
                      R"j(POST /api/v1/sites/u1/staging-vhost {"php_version":"8.3","staging_path":"/var/www/customers/u1/j-stage","staging_domain":"j.u1.example"})j"}));
}

}  // namespace
}  // namespace zorvik::testing
