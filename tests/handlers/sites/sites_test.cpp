// Sites through the assembled API against a stand-in agent: creation with
// its agent calls, undo and refusals; the three lists; single reads; the
// thumbnail.

#include "models/sites.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "db/record.h"
#include "handlers/sites/sites_fixture.h"
#include "handlers/sites/nginx_directives.h"
#include "handlers/sites/site_handler.h"
#include "models/domains.h"
#include "services/events.h"
#include "services/services.h"
#include "support/hosting.h"
#include "support/statement_faults.h"

namespace zorvik::testing {
namespace {

using models::Site;

// Follows one create through its effects in order: the answer, the agent's request, the domain
// row, the background jobs and the raised events.
TEST_F(SitesTest, CustomerCreateReachesTheAgentThenStoresLinksAndSyncs) {
  auto o = owner();
  agent_.on("POST", "/api/v1/sites", {.status = 200});
  auto r = as(o.auth, "POST", "/sites",
              R"({"domain":"shop.example","php_version":"8.2","php_handler":"FPM",)"
              R"("customer_id":999999})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Site erfolgreich angelegt");
  // item refers into body, so body has to stay alive and unchanged for the rest of the test.
  auto& item = body["data"].as_object();
  // The caller's own customer, whatever the body said.
  EXPECT_EQ(item["customer_id"].as_int64(), static_cast<int64_t>(o.customer.id));
  EXPECT_EQ(item["subscription_id"].as_int64(), static_cast<int64_t>(o.sub.id));
  EXPECT_EQ(text(item["customer_name"]), "Erika Mustermann");
  // The request named no document root, so this is the value a customer's site gets by default.
  EXPECT_EQ(text(item["document_root"]), "public_html");
  // "FPM" was sent in upper case. The answer and the agent's request both carry the lower-case
  // form.
  EXPECT_EQ(text(item["php_handler"]), "fpm");
  EXPECT_EQ(text(item["webserver"]), "nginx");
  // The package's workers; its column default is above 0.
  auto pkg = db::find<models::Package>(pool(), o.sub.package_id);
  ASSERT_TRUE(pkg);
  // Comparing with the package row and not with a fixed number keeps the test valid when the
  // column default changes.
  EXPECT_EQ(item["php_workers"].as_int64(), pkg->php_workers);
  EXPECT_FALSE(item.contains("php_memory_limit"));
  const std::string user = text(item["linux_username"]);
  EXPECT_TRUE(user.starts_with("web_" + std::to_string(o.customer.id) + "_")) << user;
  // The name is the prefix plus four characters: customer 7 would get "web_7_" and four more, ten
  // in all. The four are not predictable here, so later checks take the name from the answer.
  EXPECT_EQ(user.size(), ("web_" + std::to_string(o.customer.id) + "_").size() + 4);

  auto create = calls("POST", "/api/v1/sites");
  // The prefix match makes this stricter than it looks: a second POST anywhere below this path
  // would raise the count as well.
  ASSERT_EQ(create.size(), 1u);
  auto sent = boost::json::parse(create[0].body).as_object();
  EXPECT_EQ(text(sent["username"]), user);
  EXPECT_EQ(text(sent["domain"]), "shop.example");
  EXPECT_EQ(text(sent["php_handler"]), "fpm");
  EXPECT_EQ(text(sent["app_type"]), "php");
  // A PHP site has no application port. The worker count is in the answer above but is not part of
  // the agent's request.
  EXPECT_FALSE(sent.contains("app_port"));
  EXPECT_FALSE(sent.contains("php_workers"));

  // The primary domain's row points at the site.
  auto d = db::first(pool(), db::Query<models::Domain>().where_eq(&models::Domain::name,
                                                                  std::string("shop.example")));
  ASSERT_TRUE(d);
  // The test stored no domain row, so the create made it. A row without a site gives 0 here and
  // fails the comparison.
  EXPECT_EQ(d->site_id.value_or(0), static_cast<uint64_t>(item["id"].as_int64()));
  EXPECT_EQ(d->customer_id, o.customer.id);

  // Slice and master FTP follow on their own.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(10)));
  // These two calls are made by background jobs, so the log is read after wait_jobs has reported
  // that they are done.
  auto slice = calls("POST", "/api/v1/customers/" + user + "/slice");
  ASSERT_EQ(slice.size(), 1u);
  auto ftp =
      calls("POST", "/api/v1/subscriptions/" + std::to_string(o.sub.id) + "/master-ftp/sync");
  ASSERT_EQ(ftp.size(), 1u);
  auto sites = boost::json::parse(ftp[0].body).as_object()["sites"].as_array();
  ASSERT_EQ(sites.size(), 1u);
  // The path ends with the Linux user; the document root is not added to it.
  EXPECT_EQ(text(sites[0].as_object()["webroot"]), "/var/www/customers/" + user);

  // The webhook goes to the acting user, the hook carries the new site.
  const std::string site_id = std::to_string(item["id"].as_int64());
  std::lock_guard lock(raised_->mu);
  // The whole vector is compared, so an extra event would fail the test as well as a missing one.
  EXPECT_EQ(raised_->webhooks,
            (std::vector<std::string>{"site.created " + std::to_string(o.customer.user_id) + " " +
                                      site_id + " shop.example"}));
  ASSERT_EQ(raised_->hooks.size(), 1u);
  // The payload is compared as text, which fixes the order of its keys.
  EXPECT_EQ(raised_->hooks[0],
            "on_site_created {\"site_id\":" + site_id +
                ",\"domain\":\"shop.example\",\"customer_id\":" + std::to_string(o.customer.id) +
                ",\"document_root\":\"public_html\",\"linux_username\":\"" + user + "\"}");
}

TEST_F(SitesTest, AdminCreateUsesPackageDefaultsAndAllocatesAppPorts) {
  auto o = owner();
  // The memory default of 512 is put above the maximum of 256 on purpose, so the result shows
  // which of the two wins.
  ASSERT_TRUE(
      pool().exec("UPDATE packages SET default_php_memory_mb = 512, max_php_memory_mb = 256, "
                  "default_php_exec_time = 60, php_workers = 9 WHERE id = $1",
                  {o.sub.package_id}));
  stored_site(o, "taken-port.example");
  // The stored site is the only one at this point, so the statement needs no WHERE.
  ASSERT_TRUE(pool().exec("UPDATE sites SET app_port = 3001"));
  const std::string cust = std::to_string(o.customer.id);
  auto r = admin("POST", "/sites",
                 R"({"customer_id":)" + cust +
                     R"(,"domain":"App.Example","php_version":"8.3","app_type":"nodejs"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto item = json_of(r)["data"].as_object();
  EXPECT_EQ(text(item["domain"]), "App.Example");  // stored as sent
  // No port was sent, and 3001 is held by the stored site, so the new site gets 3002.
  EXPECT_EQ(item["app_port"].as_int64(), 3002);
  EXPECT_EQ(item["php_workers"].as_int64(), 9);
  auto sent = boost::json::parse(calls("POST", "/api/v1/sites").back().body).as_object();
  // The default of 512 is cut to the maximum of 256 and gets the suffix "M". The execution time is
  // sent as a plain number.
  EXPECT_EQ(text(sent["php_memory_limit"]), "256M");
  EXPECT_EQ(sent["php_max_execution_time"].as_int64(), 60);
  // The upload limit is missing from the request altogether and is not sent as an empty text.
  EXPECT_FALSE(sent.contains("php_upload_max_filesize"));
  auto row = db::find<Site>(pool(), static_cast<uint64_t>(item["id"].as_int64()));
  ASSERT_TRUE(row);
  // The row holds the capped value too, so the database and the agent agree.
  EXPECT_EQ(row->php_memory_limit, "256M");
  EXPECT_EQ(row->php_upload_max_size, "64M");  // the column default
  EXPECT_EQ(row->php_max_exec_time, 60);

  // An explicit port is kept even when another site holds it.
  r = admin(
      "POST", "/sites",
      R"({"customer_id":)" + cust +
          R"(,"domain":"py.example","php_version":"8.3","app_type":"python","app_port":3001})");
  ASSERT_EQ(r.status, 201) << r.body;
  // Port allocation applies to requests that leave the port out; a port in the body is taken as it
  // is.
  EXPECT_EQ(json_of(r)["data"].as_object()["app_port"].as_int64(), 3001);

  // The entry's own refusals.
  expect_fail(admin("POST", "/sites", R"({"domain":"x.example","php_version":"8.3"})"), 400,
              "customer_id required", "Bitte einen Kunden auswählen");
  // A major version of two digits does not fit the accepted format, although 10.1 looks like a
  // version.
  expect_fail(admin("POST", "/sites",
                    R"({"customer_id":)" + cust + R"(,"domain":"x.example","php_version":"10.1"})"),
              400, "invalid php_version",
              "Ungültiges PHP-Versionsformat (erwartet z. B. 7.4, 8.2)");
  // The message is the general one for a body that does not bind, so the specific error text is
  // not compared.
  auto missing = admin("POST", "/sites", R"({"customer_id":)" + cust + R"(,"domain":"x.example"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(text(json_of(missing)["message"]), "Ungültige Anfrage");
  expect_fail(
      admin("POST", "/sites", R"({"customer_id":999999,"domain":"x.example","php_version":"8.3"})"),
      404, "customer not found", "Kunde nicht gefunden");
}

TEST_F(SitesTest, AgentFailureStoresNothingAndAFailedInsertIsUndone) {
  auto o = owner();
  agent_.on("POST", "/api/v1/sites", {.status = 500, .body = R"({"error":"disk full"})"});
  auto r = as(o.auth, "POST", "/sites", R"({"domain":"a.example","php_version":"8.3"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte die Site nicht anlegen");
  EXPECT_EQ(site_count(), 0);
  // The create itself was refused, so there is nothing on the agent to take back and no DELETE is
  // sent.
  EXPECT_TRUE(calls("DELETE", "/api/v1/sites/").empty());

  // An application type the table refuses never reaches the agent.
  agent_.on("POST", "/api/v1/sites", {.status = 200});
  r = as(o.auth, "POST", "/sites",
         R"({"domain":"b.example","php_version":"8.3","app_type":"wordpress"})");
  expect_fail(r, 400, "invalid_app_type",
              "Ungültiger App-Typ — erlaubt sind php, nodejs, python, static und container");
  // The one call belongs to the first create; the refused type has added none.
  EXPECT_EQ(calls("POST", "/api/v1/sites").size(), 1u);

  // An insert the database refuses: the agent's web space goes again.
  database().faults().fail(R"(INSERT INTO "sites")", ServerError("23505"), 1);
  // The domain is free and the request is valid, so the checks pass and the agent creates the web
  // space before the insert fails. The code 23505 is PostgreSQL's for a unique violation, and the
  // caller still gets the general 500.
  r = as(o.auth, "POST", "/sites", R"({"domain":"b.example","php_version":"8.3"})");
  // The fault is removed at once so that it cannot touch later statements.
  database().faults().clear();
  expect_fail(r, 500, "internal server error", "An unexpected error occurred");
  EXPECT_EQ(site_count(), 0);
  auto created = calls("POST", "/api/v1/sites");
  ASSERT_EQ(created.size(), 2u);
  // The user name is made up during the create and the failed answer does not show it, so it is
  // read from the second request the agent received.
  auto user = text(boost::json::parse(created[1].body).as_object()["username"]);
  auto deleted = calls("DELETE", "/api/v1/sites/");
  ASSERT_EQ(deleted.size(), 1u);
  // The undo has to name the same user as the create, or it would remove another web space.
  EXPECT_EQ(deleted[0].path, "/api/v1/sites/" + user);
}

TEST_F(SitesTest, RefusalsComeBeforeAnyAgentCall) {
  auto o = owner();
  auto other = owner();
  stored_site(o, "site.example");
  // Another customer's domain row, and a row of this customer that serves
  // another site already.
  models::Domain foreign{.subscription_id = other.sub.id,
                         .customer_id = other.customer.id,
                         .name = "theirs.example",
                         .status = "active"};
  ASSERT_TRUE(db::insert(pool(), foreign));
  auto host = stored_site(o, "host.example");
  models::Domain alias{.subscription_id = o.sub.id,
                       .customer_id = o.customer.id,
                       .site_id = host.id,
                       .name = "alias.example",
                       .status = "active"};
  ASSERT_TRUE(db::insert(pool(), alias));
  // A customer without a subscription, for the case that needs one missing.
  auto bare = h_.customer();
  const std::string bare_auth = bearer_of(bare.user_id);
  // owner() grants the runtimes, so the permission has to be taken away again for the three
  // runtime cases.
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_nodejs_python = false WHERE id = $1",
                          {o.sub.package_id}));
  // Counted after the setup, because stored_site adds rows of its own.
  const int64_t sites_before = site_count();

  struct Case {
    // auth decides who asks: the owner, the customer without a subscription, or auth_, whose user
    // has no customer profile.
    std::string name, auth, body;
    int status;
    std::string error;
  } cases[] = {
      {"site holds it", o.auth, R"({"domain":"site.example","php_version":"8.3"})", 409,
       "domain already in use"},
      {"another customer's domain", o.auth, R"({"domain":"theirs.example","php_version":"8.3"})",
       409, "domain already in use"},
      {"domain row of another site", o.auth, R"({"domain":"alias.example","php_version":"8.3"})",
       409, "domain already in use"},
      {"climbs out", o.auth, R"({"domain":"n.example","php_version":"8.3","document_root":"../x"})",
       400, "invalid document root"},
      {"inner climb", o.auth,
       R"({"domain":"n.example","php_version":"8.3","document_root":"a/../../b"})", 400,
       "invalid document root"},
      {"absolute", o.auth, R"({"domain":"n.example","php_version":"8.3","document_root":"/etc"})",
       400, "invalid document root"},
      {"configuration syntax", o.auth,
       R"({"domain":"n.example","php_version":"8.3","document_root":"public_html;\n\troot /etc;\n#"})",
       400, "invalid document root"},
      {"braces", o.auth,
       R"({"domain":"n.example","php_version":"8.3","document_root":"web/{x}"})", 400,
       "invalid document root"},
      {"dot segment", o.auth,
       R"({"domain":"n.example","php_version":"8.3","document_root":"web/./x"})", 400,
       "invalid document root"},
      {"nodejs without the package's leave", o.auth,
       R"({"domain":"n.example","php_version":"8.3","app_type":"nodejs","app_command":"sh -c \"id\""})",
       403, "permission_denied"},
      {"python without the package's leave", o.auth,
       R"({"domain":"n.example","php_version":"8.3","app_type":"python"})", 403,
       "permission_denied"},
      {"another runtime passed through", o.auth,
       R"({"domain":"n.example","php_version":"8.3","app_type":"ruby"})", 403,
       "permission_denied"},
      {"domain syntax", o.auth, R"({"domain":"bad_name.example","php_version":"8.3"})", 400,
       "invalid_domain_name"},
      {"no subscription", bare_auth, R"({"domain":"n.example","php_version":"8.3"})", 403,
       "no_subscription"},
      {"foreign subscription", o.auth,
       R"({"domain":"n.example","php_version":"8.3","subscription_id":)" +
           std::to_string(other.sub.id) + "}",
       403, "forbidden"},
      {"no customer profile", auth_, R"({"domain":"n.example","php_version":"8.3"})", 404,
       "customer profile not found"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  // The runtime "ruby" gets 403 and not the 400 for an unknown type, so the package's permission
  // is checked ahead of the list of types. With the permission granted, an unknown type gets that
  // 400, as the test of failed creates shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = as(c.auth, "POST", "/sites", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(text(json_of(r)["error"]), c.error) << r.body;
  }
  // The administrator's absolute root is a path, not syntax.
  auto bad_admin = admin("POST", "/sites",
                         R"({"customer_id":)" + std::to_string(o.customer.id) +
                             R"(,"domain":"n.example","php_version":"8.3","document_root":"/srv/x;\n\troot /etc;"})");
  // In the raw string "\n\t" is still JSON text, which becomes a real line break and tab when the
  // body is parsed.
  EXPECT_EQ(bad_admin.status, 400) << bad_admin.body;
  EXPECT_EQ(text(json_of(bad_admin)["error"]), "invalid document root");
  // One check at the end covers the table and the administrator's request together.
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // Together with the empty call log this shows that a refusal leaves neither a site row nor a
  // trace on the agent.
  EXPECT_EQ(site_count(), sites_before);
  // The foreign row keeps its owner and stays without a site.
  auto row = db::find<models::Domain>(pool(), foreign.id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->site_id.has_value());

  // A relative root of plain segments is taken.
  auto r = as(o.auth, "POST", "/sites",
              R"({"domain":"n.example","php_version":"8.3","document_root":"web/public"})");
  // The same domain is accepted now, so the refusals above were not caused by the name or by the
  // setup.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["document_root"]), "web/public");
}

TEST_F(SitesTest, ServerChoiceFollowsTheSubscription) {
  agent_.strict();
  auto o = owner();
  // The inactive server has the address of the same agent, so a call sent to it by mistake would
  // show up in agent_.
  auto off = server({.name = "off",
                     .hostname = "off.example",
                     .agent_url = agent_.url(),
                     .agent_token = "tok",
                     .active = false});
  ASSERT_TRUE(
      pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {off.id, o.sub.id}));
  auto r = as(o.auth, "POST", "/sites", R"({"domain":"n.example","php_version":"8.3"})");
  // An inactive server on the subscription is not replaced by the active one. The create stops
  // with 502 instead.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);

  // Without a server on the subscription the lowest active server takes it.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = NULL WHERE id = $1", {o.sub.id}));
  r = as(o.auth, "POST", "/sites", R"({"domain":"n.example","php_version":"8.3"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["server_id"].as_int64(), static_cast<int64_t>(web_.id));
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(10)));
  // A site with a subscription and a server gets the master FTP sync.
  EXPECT_EQ(calls("POST", "/api/v1/subscriptions/").size(), 1u);

  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  // The subscription still has no server, and now none is active to take its place. That is a 503,
  // unlike the 502 for a server that is set but inactive.
  expect_fail(as(o.auth, "POST", "/sites", R"({"domain":"m.example","php_version":"8.3"})"), 503,
              "no_active_server",
              "Kein aktiver Server verfügbar — die Website kann nicht angelegt werden.");
}

TEST_F(SitesTest, ListsScopeSearchSortAndPage) {
  // The first customer belongs to the reseller and the second to nobody, which the reseller's list
  // is checked against later.
  auto res = h_.reseller();
  auto mine = owner(res.id, "Anna", "Kowalski");
  auto other = owner(std::nullopt, "Bert", "Meier");
  stored_site(mine, "b-one.example");
  stored_site(mine, "a-two.example");
  stored_site(other, "c-three.example");
  // The empty column is there to show that the answers fall back to "nginx".
  ASSERT_TRUE(pool().exec("UPDATE servers SET webserver = '' WHERE id = $1", {web_.id}));

  // Administrator: everything, names joined, search over customer names in
  // any case, the whitelist's sort.
  auto r = admin("GET", "/sites?sort=domain&order=desc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(domains_of(r),
            (std::vector<std::string>{"c-three.example", "b-one.example", "a-two.example"}));
  auto page = json_of(r)["data"].as_object();
  EXPECT_EQ(page["total"].as_int64(), 3);
  auto first = page["data"].as_array()[0].as_object();
  EXPECT_EQ(text(first["customer_name"]), "Bert Meier");
  // stored_site wrote both a subscription and a preview key, yet the administrator's list blanks
  // them. The customer's list further down shows them.
  EXPECT_EQ(first["subscription_id"].as_int64(), 0);
  EXPECT_EQ(text(first["preview_hash"]), "");
  EXPECT_EQ(text(first["webserver"]), "nginx");
  // The search text is in neither domain; it matches the customer's last name in mixed case.
  EXPECT_EQ(domains_of(admin("GET", "/sites?search=kowAL&sort=domain")),
            (std::vector<std::string>{"a-two.example", "b-one.example"}));
  // Upper-case DESC is not "desc"; an unknown column sorts by creation.
  EXPECT_EQ(domains_of(admin("GET", "/sites?sort=domain&order=DESC")),
            (std::vector<std::string>{"a-two.example", "b-one.example", "c-three.example"}));
  EXPECT_EQ(domains_of(admin("GET", "/sites?sort=linux_username")),
            (std::vector<std::string>{"b-one.example", "a-two.example", "c-three.example"}));
  r = admin("GET", "/sites?per_page=2&page=2&sort=id");
  page = json_of(r)["data"].as_object();
  // Three sites at two a page leave one for the second page, and the page count is rounded up to
  // 2.
  EXPECT_EQ(domains_of(r), (std::vector<std::string>{"c-three.example"}));
  EXPECT_EQ(page["total_pages"].as_int64(), 2);
  // A page size above the limit is cut to 200 and not refused.
  EXPECT_EQ(json_of(admin("GET", "/sites?per_page=500"))["data"].as_object()["per_page"].as_int64(),
            200);

  // Reseller: only its customers' sites.
  const std::string res_auth = bearer_of(res.user_id);
  r = as(res_auth, "GET", "/reseller/sites?sort=domain");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(domains_of(r), (std::vector<std::string>{"a-two.example", "b-one.example"}));
  // The name exists, but it belongs to a customer outside the reseller's scope, so the search
  // cannot reach it.
  EXPECT_EQ(domains_of(as(res_auth, "GET", "/reseller/sites?search=meier")).size(), 0u);

  // Customer: own sites, stored subscription and preview key, domain-only
  // search, the subscription filter.
  r = as(mine.auth, "GET", "/sites?sort=domain");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(domains_of(r), (std::vector<std::string>{"a-two.example", "b-one.example"}));
  auto item = json_of(r)["data"].as_object()["data"].as_array()[0].as_object();
  EXPECT_EQ(item["subscription_id"].as_int64(), static_cast<int64_t>(mine.sub.id));
  EXPECT_EQ(text(item["preview_hash"]), "abc123");
  EXPECT_EQ(text(item["customer_name"]), "Anna Kowalski");
  // "anna" is this customer's own first name, which the administrator's search would match.
  EXPECT_TRUE(domains_of(as(mine.auth, "GET", "/sites?search=anna")).empty());
  // An empty filter is treated as no filter, and another customer's subscription gives an empty
  // list without an error. A value that is no number is refused with 400.
  EXPECT_EQ(domains_of(as(mine.auth, "GET", "/sites?subscription_id=")).size(), 2u);
  EXPECT_TRUE(
      domains_of(as(mine.auth, "GET", "/sites?subscription_id=" + std::to_string(other.sub.id)))
          .empty());
  expect_fail(as(mine.auth, "GET", "/sites?subscription_id=x"), 400, "invalid subscription_id",
              "Ungültige Anfrage");
  expect_fail(as(auth_, "GET", "/sites"), 404, "customer profile not found",
              "Kein Kundenprofil gefunden");
}

TEST_F(SitesTest, SingleReadsAndThumbnailKeepToTheirScope) {
  agent_.strict();
  auto o = owner();
  auto other = owner();
  auto site = stored_site(o, "s.example", "web_s");
  const std::string id = std::to_string(site.id);
  // The length is given because the content holds a zero byte, where a plain literal would end.
  // Three bytes, the zero and four letters make 8.
  agent_.on("GET", "/api/v1/sites/web_s/screenshot",
            {.body = std::string("\xff\xd8\xff\x00jpeg", 8), .content_type = "image/jpeg"});

  auto r = admin("GET", "/sites/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["customer_name"]), "Erika Mustermann");
  // 0 is read as a number and finds no row, hence 404, while text that is no number is refused
  // with 400.
  expect_fail(admin("GET", "/sites/0"), 404, "site not found", "Site nicht gefunden");
  expect_fail(admin("GET", "/sites/abc"), 400, "invalid id", "ID must be a positive integer");
  ASSERT_EQ(as(o.auth, "GET", "/sites/" + id).status, 200);
  // The answer is the same as for an id that does not exist, so it does not tell that the site is
  // there.
  expect_fail(as(other.auth, "GET", "/sites/" + id), 404, "site not found", "Site nicht gefunden");

  // Another customer's thumbnail is a missing one, and no agent is asked.
  expect_fail(as(other.auth, "GET", "/sites/" + id + "/thumbnail"), 404, "not found", "");
  // Checked before strict mode ends, and it covers the refused thumbnail as well as the plain
  // reads above.
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  r = as(o.auth, "GET", "/sites/" + id + "/thumbnail?path=/shop&refresh=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared with its length, so an image cut off at the zero byte would fail.
  EXPECT_EQ(r.body, std::string("\xff\xd8\xff\x00jpeg", 8));
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  auto shot = calls("GET", "/api/v1/sites/web_s/screenshot");
  ASSERT_EQ(shot.size(), 1u);
  // The slash of the path arrives percent-encoded, and the domain comes from the stored site and
  // not from the request.
  EXPECT_EQ(shot[0].query, "domain=s.example&path=%2Fshop&refresh=1");
  ASSERT_EQ(admin("GET", "/sites/" + id + "/thumbnail?refresh=true").status, 200);
  // A refresh value of "true" is not passed on, though "1" was above, and a missing path is left
  // out instead of being sent empty.
  EXPECT_EQ(calls("GET", "/api/v1/sites/web_s/screenshot").back().query, "domain=s.example");

  agent_.on("GET", "/api/v1/sites/web_s/screenshot", {.status = 503, .body = "busy"});
  r = admin("GET", "/sites/" + id + "/thumbnail");
  // The agent's 503 is not handed through; the caller sees 502 as for its other failures.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Screenshot nicht verfügbar");
}

TEST(SiteRules, DomainSyntax) {
  struct Case {
    std::string domain;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"a.b.cd", true},
      {"Shop.Example.COM", true},
      {"x-y.example", true},
      {"example.c0m", false},
      {"example.x-y", false},
      {"example.xn--p1ai", false},
      {"example.com.", false},
      {"-a.example", false},
      {"münchen.de", false},
      {"example", false},
      {std::string(250, 'a') + ".com", false},  // 254 bytes
      {std::string(249, 'a') + ".com", true},   // 253 bytes
  };
  // The last label must be letters alone, which refuses "c0m", "x-y" and the "xn--" form. Upper
  // case passes, and a trailing dot, a leading hyphen, a letter outside ASCII or a single label
  // does not. The length limit is on the whole name: 249 letters plus ".com" make 253 and pass,
  // and one more letter is refused.
  for (const auto& c : cases) EXPECT_EQ(handlers::isDomainValid(c.domain), c.valid) << c.domain;
}

TEST(SiteRules, PackagePHPDefaults) {
  // Each field pair shows a different case: a default above its maximum, a default with a maximum
  // of 0, a default below its maximum, and defaults of 0.
  models::Package p{.max_php_memory_mb = 256,
                    .max_php_upload_mb = 0,
                    .max_php_exec_time = 30,
                    .default_php_memory_mb = 512,
                    .default_php_upload_mb = 32,
                    .default_php_post_mb = 0,
                    .default_php_exec_time = 10,
                    .default_php_input_vars = 0};
  // Memory is cut from 512 to 256. Upload stays at 32, because a maximum of 0 sets no limit. The
  // time of 10 stays below its 30. A default of 0 gives an empty text for a size and 0 for a
  // number.
  auto d = handlers::resolvePackagePHPDefaults(&p);
  EXPECT_EQ(d.memory_limit, "256M");
  EXPECT_EQ(d.upload_max_filesize, "32M");
  EXPECT_EQ(d.post_max_size, "");
  EXPECT_EQ(d.max_execution_time, 10);
  EXPECT_EQ(d.max_input_vars, 0);
  // A null package is allowed and gives the same result as having no defaults.
  auto none = handlers::resolvePackagePHPDefaults(nullptr);
  EXPECT_EQ(none.memory_limit, "");
  EXPECT_EQ(none.max_execution_time, 0);
}

TEST(SiteRules, CustomerDirectiveDenylist) {
  struct Case {
    std::string text;
    std::string forbidden;  // "" passes
    // Set to false for text that cannot be split into nginx directives and blocks.
    bool readable = true;
  } cases[] = {
      {"Proxy_Pass http://10.0.0.1;", "proxy_pass"},
      {"location /api {\n  proxy_pass http://x;\n}", "proxy_pass"},
      {"location /img {\n  expires 30d;\n}", ""},
      {"add_header X-Frame-Options DENY; # root is set by the panel", ""},
      {"perl_modules lib;", "perl_modules"},
      {"js_import main.js;", "js_import"},
      {"perl Foo::handler;", "perl"},
      {"LUA_code_cache off;", "lua_code_cache"},
      {"error_page 404 /404.html;", ""},
      {"", ""},
      {"include\n/etc/nginx/secrets.conf;", "include"},
      // A "#" inside quotes or inside a word starts no comment.
      {"add_header X \"#\"; alias /etc/;", "alias"},
      {"add_header X a#b; root /;", "root"},
      {"add_header X \"a;b\"; root /;", "root"},
      // A quoted directive name is still that directive.
      {"\"root\" /;", "root"},
      {"'alias' /etc/;", "alias"},
      {"\"ssl_certificate_key\" /k.pem;", "ssl_certificate_key"},
      {"set $x \"${host}\"; expires 1d;", ""},
      // Script modules, temp paths, symlinks and PHP ini parameters.
      {"location /x { content_by_lua_block { ngx.say(io.popen(\"id\"):read(\"*a\")); } }",
       "content_by_lua_block"},
      {"access_by_lua_file /tmp/a.lua;", "access_by_lua_file"},
      {"set_by_lua $x 'return 1';", "set_by_lua"},
      {"rewrite_by_lua 'x';", "rewrite_by_lua"},
      {"init_worker_by_lua_block { }", "init_worker_by_lua_block"},
      {"mruby_content_handler_code 'x';", "mruby_content_handler_code"},
      {"js_content main.x;", "js_content"},
      {"perl_set $x 'sub {}';", "perl_set"},
      {"client_body_temp_path /etc/ssl/private;", "client_body_temp_path"},
      {"fastcgi_temp_path /tmp;", "fastcgi_temp_path"},
      {"proxy_temp_path /tmp;", "proxy_temp_path"},
      {"disable_symlinks off;", "disable_symlinks"},
      {"fastcgi_param PHP_ADMIN_VALUE \"open_basedir=/\";", "fastcgi_param"},
      {"fastcgi_param PHP_VALUE \"auto_prepend_file=/etc/passwd\";", "fastcgi_param"},
      {"uwsgi_param \"php_value\" x;", "uwsgi_param"},
      {"scgi_param PHP_ADMIN_VALUE x;", "scgi_param"},
      {"fastcgi_param HTTPS on;", ""},
      {"gzip_types text/css; add_header X-Lua by_lua;", ""},
      // What nginx itself could not read is refused.
      {"add_header X \"open; root /;", "", false},
      {"expires 1d }", "", false},
      {"add_header X \"a\"b;", "", false},
      {"{ root /; }", "", false},
  };
  // The text is read as nginx would read it and is not searched for words. Names count where a
  // directive can stand, also inside blocks, so "root" in a comment or "by_lua" as a value passes.
  // The name is reported in lower case. For the param directives the first argument decides: HTTPS
  // passes, while PHP_VALUE and PHP_ADMIN_VALUE are refused.
  for (const auto& c : cases) {
    auto got = handlers::checkCustomerNginxDirectives(c.text);
    EXPECT_EQ(got.readable, c.readable) << c.text << " " << got.problem;
    EXPECT_EQ(got.forbidden, c.forbidden) << c.text;
    // An empty forbidden is not enough to accept the text: "{ root /; }" has none reported but is
    // unreadable. Callers need passed(), which combines both.
    EXPECT_EQ(got.passed(), c.readable && c.forbidden.empty()) << c.text;
  }
}

TEST_F(SitesTest, DirectivesGoAgentFirstAndTheDenylistBindsCustomersOnly) {
  agent_.strict();
  auto o = owner();
  auto other = owner();
  auto site = stored_site(o, "d.example", "web_d");
  const std::string path = "/sites/" + std::to_string(site.id) + "/nginx-directives";
  // Reads the row again at each call, so a check sees the state after the latest request.
  auto stored = [&] { return db::find<Site>(pool(), site.id)->nginx_directives; };

  // Refusals of the panel reach no agent.
  expect_fail(as(o.auth, "PUT", path, R"({"directives":"\"root\" /;"})"), 400,
              "forbidden directive: root",
              "Die Direktive 'root' ist aus Sicherheitsgründen nicht erlaubt.");
  // The unclosed quote makes the text unreadable, which has its own error because no directive can
  // be named.
  expect_fail(as(o.auth, "PUT", path, R"({"directives":"add_header X \"open;"})"), 400,
              "invalid directives", "Nginx-Configuration ungültig");
  expect_fail(as(other.auth, "PUT", path, R"({"directives":"expires 1d;"})"), 404, "not found", "");
  // The first text of each pair is already escaped for JSON, since it is pasted into the body
  // below.
  const std::pair<std::string, std::string> hostile[] = {
      {R"(location /x { content_by_lua_block { ngx.say(io.popen(\"id\"):read(\"*a\")); } })",
       "content_by_lua_block"},
      {R"(client_body_temp_path /etc/ssl/private;)", "client_body_temp_path"},
      {R"(fastcgi_param PHP_ADMIN_VALUE \"open_basedir=/\";)", "fastcgi_param"},
      {R"(disable_symlinks off;)", "disable_symlinks"},
  };
  for (const auto& [directives, name] : hostile)
    expect_fail(as(o.auth, "PUT", path, R"({"directives":")" + directives + "\"}"), 400,
                "forbidden directive: " + name,
                "Die Direktive '" + name + "' ist aus Sicherheitsgründen nicht erlaubt.");
  // A NUL never reaches the agent: the body does not bind.
  auto nul = as(o.auth, "PUT", path, R"({"directives":"add_header X-A a;\u0000"})");
  EXPECT_EQ(nul.status, 400) << nul.body;
  // The refusal comes from binding the body, ahead of the directive check, and names the field.
  EXPECT_EQ(text(json_of(nul)["error"]),
            "json: cannot unmarshal string containing U+0000 into field directives of type string");
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  EXPECT_EQ(stored(), "");

  // No reply is scripted for this path yet, so the default answer of agent_ counts as success.
  ASSERT_EQ(as(o.auth, "PUT", path, R"({"directives":"expires 1d;"})").status, 200);
  auto put = calls("PUT", "/api/v1/sites/web_d/nginx-directives");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, R"({"directives":"expires 1d;"})");
  EXPECT_EQ(stored(), "expires 1d;");

  // The agent's refusal keeps the stored copy.
  agent_.on("PUT", "/api/v1/sites/web_d/nginx-directives",
            {.status = 400, .body = R"({"error":"nginx: [emerg] unknown directive"})"});
  auto r = admin("PUT", path, R"({"directives":"include /etc/x;"})");
  // "include" is forbidden to customers, yet the administrator's text goes on to the agent. The
  // 400 therefore comes from the agent, and it stays a 400 where a 500 would count as a failed
  // call.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Nginx-Configuration ungültig");
  // The second call shows that the text really reached the agent.
  EXPECT_EQ(calls("PUT", "/api/v1/sites/web_d/nginx-directives").size(), 2u);
  EXPECT_EQ(stored(), "expires 1d;");

  // Reads: the customer's copy, the administrator's from the agent or, when
  // that fails, the copy.
  r = as(o.auth, "GET", path);
  EXPECT_EQ(text(json_of(r)["data"].as_object()["directives"]), "expires 1d;");
  agent_.on("GET", "/api/v1/sites/web_d/nginx-directives",
            {.body = R"({"data":{"directives":"gzip on;"}})"});
  // The agent's text differs from the stored copy, so the answer shows which of the two was read.
  EXPECT_EQ(text(json_of(admin("GET", path))["data"].as_object()["directives"]), "gzip on;");
  agent_.on("GET", "/api/v1/sites/web_d/nginx-directives", {.status = 500, .body = "down"});
  EXPECT_EQ(text(json_of(admin("GET", path))["data"].as_object()["directives"]), "expires 1d;");

  // Validation: a customer's forbidden text is refused before the site is
  // looked at, even someone else's; the agent judges the rest.
  r = as(other.auth, "POST", path + "/validate", R"({"directives":"server_name x;"})");
  // A forbidden directive is a result of the validation and not a failed request, so the status is
  // 200 and valid is false.
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json_of(r)["data"].as_object();
  EXPECT_FALSE(v["valid"].as_bool());
  EXPECT_EQ(text(v["error"]),
            "Die Direktive 'server_name' ist aus Sicherheitsgründen nicht erlaubt.");
  // An empty text is refused as a request, with no verdict on it.
  EXPECT_EQ(as(o.auth, "POST", path + "/validate", R"({"directives":""})").status, 400);
  agent_.on("POST", "/api/v1/nginx/validate-directives",
            {.body = R"({"data":{"valid":true,"error":""}})"});
  r = admin("POST", path + "/validate", R"({"directives":"include /x;"})");
  EXPECT_TRUE(json_of(r)["data"].as_object()["valid"].as_bool()) << r.body;
  // One call in total, so the customer's forbidden text and the empty one were not passed on to
  // the agent.
  EXPECT_EQ(calls("POST", "/api/v1/nginx/validate-directives").size(), 1u);
}

TEST(SiteRules, IPListsBecomeNetworks) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"", "", ""},
      {" 203.0.113.7 ", "203.0.113.7/32", ""},
      {"2001:db8::1", "2001:db8::1/128", ""},
      {"10.0.0.5/8, 192.0.2.0/24,,", "10.0.0.5/8,192.0.2.0/24", ""},
      {"1.2.3.4, nope, 5.6.7.8/33, ::1", "", "invalid IP/CIDR entries: nope, 5.6.7.8/33"},
      {"1.2.3.4/-1", "", "invalid IP/CIDR entries: 1.2.3.4/-1"},
  };
  for (const auto& c : cases) {
    // A bare address gets the full prefix, /32 for IPv4 and /128 for IPv6, and an address with a
    // prefix stays as written even with host bits set. Empty entries are skipped. One bad entry,
    // such as a prefix of 33 or -1 on IPv4, refuses the whole list, and the error names the bad
    // ones in their order.
    auto got = handlers::validateIPList(c.in);
    if (c.error.empty()) {
      // ASSERT and not EXPECT, because the next line reads the value, which a failed result does
      // not have.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(SitesTest, PreviewAndAccessRulesPushTheWholeVhost) {
  auto o = owner();
  auto site = stored_site(o, "p.example", "web_p");
  // stored_site sets a preview key, so it is cleared to begin with the preview off.
  ASSERT_TRUE(pool().exec("UPDATE sites SET preview_hash = '' WHERE id = $1", {site.id}));
  // Scheme, port and trailing slash are there to show that the host name alone ends up in the
  // preview domain.
  ASSERT_TRUE(services_->settings->set("panel_url", "https://panel.example:8443/"));
  const std::string base = "/sites/" + std::to_string(site.id);
  // Reads the agent's log again at each call, so the counts below keep up with the requests.
  auto pushes = [&] { return calls("PUT", "/api/v1/sites/web_p/reconfigure"); };

  // Disabling what is off changes nothing and pushes nothing.
  auto r = as(o.auth, "DELETE", base + "/preview");
  EXPECT_EQ(text(json_of(r)["message"]), "Preview war nicht aktiv");
  r = as(o.auth, "POST", base + "/preview");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  const std::string hash = text(data["preview_hash"]);
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_EQ(text(data["preview_domain"]), "preview-" + hash + ".panel.example");
  // The count of 1 also shows that the DELETE above, with the preview already off, pushed nothing.
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(text(boost::json::parse(pushes()[0].body).as_object()["preview_domain"]),
            "preview-" + hash + ".panel.example");
  r = admin("POST", "/sites/" + std::to_string(site.id) + "/preview");
  EXPECT_EQ(text(json_of(r)["message"]), "Preview ist bereits aktiv");
  // Switching on twice keeps the key, so a preview address already handed out stays valid.
  EXPECT_EQ(text(json_of(r)["data"].as_object()["preview_hash"]), hash);
  EXPECT_EQ(pushes().size(), 1u);

  // Access rules: normalised, refused as a whole, pushed with the preview.
  r = as(o.auth, "PUT", base + "/access-rules",
         R"({"ip_allow_list":"1.2.3.4, bad, 2001:db8::/32, worse"})");
  // Two entries of this list are valid, but none is taken as long as others are bad.
  expect_fail(r, 400, "invalid IP/CIDR entries: bad, worse", "Invalid IP allow list");
  r = as(o.auth, "PUT", base + "/access-rules",
         R"({"ip_allow_list":" 198.51.100.4 ,2001:db8::9","ip_deny_list":"10.0.0.0/8"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = db::find<Site>(pool(), site.id);
  // The stored form is the normalised one, with blanks removed and prefixes added.
  EXPECT_EQ(stored->ip_allow_list, "198.51.100.4/32,2001:db8::9/128");
  EXPECT_EQ(stored->ip_deny_list, "10.0.0.0/8");
  // Two pushes: one for the preview and one for the accepted rules. The refused list added none.
  ASSERT_EQ(pushes().size(), 2u);
  auto sent = boost::json::parse(pushes()[1].body).as_object();
  // The rules were what changed, but a push describes the whole vhost, so the preview host has to
  // be in it again.
  EXPECT_EQ(text(sent["preview_domain"]), "preview-" + hash + ".panel.example");
  r = as(o.auth, "GET", base + "/access-rules");
  EXPECT_EQ(text(json_of(r)["data"].as_object()["ip_deny_list"]), "10.0.0.0/8");
  auto other = owner();
  EXPECT_EQ(as(other.auth, "GET", base + "/access-rules").status, 404);
  // The scope is checked before the empty body could clear the owner's lists.
  EXPECT_EQ(as(other.auth, "PUT", base + "/access-rules", "{}").status, 404);
  // Only the deny list given: the allow list is cleared.
  ASSERT_EQ(admin("PUT", "/sites/" + std::to_string(site.id) + "/access-rules",
                  R"({"ip_deny_list":"192.0.2.1"})")
                .status,
            200);
  // A list missing from the body is read as empty, so a caller who wants to keep the other list
  // has to send both.
  EXPECT_EQ(db::find<Site>(pool(), site.id)->ip_allow_list, "");

  // A refused push still answers 200; disabling clears and pushes no host.
  agent_.on("PUT", "/api/v1/sites/web_p/reconfigure", {.status = 500, .body = "down"});
  r = as(o.auth, "DELETE", base + "/preview");
  EXPECT_EQ(text(json_of(r)["message"]), "Preview deaktiviert");
  // The key is gone although the agent answered 500, so here the row does not wait for the agent,
  // unlike with directives.
  EXPECT_EQ(db::find<Site>(pool(), site.id)->preview_hash, "");
  // Leaving the key out and sending it empty both count as no preview host.
  EXPECT_FALSE(boost::json::parse(pushes().back().body).as_object().contains("preview_domain") &&
               text(boost::json::parse(pushes().back().body).as_object()["preview_domain"]) != "");

  // Without the package's permission a customer cannot turn it on.
  ASSERT_TRUE(db::update_id<models::Package>(pool(), o.sub.package_id,
                                             {{&models::Package::perm_preview_url, false}}));
  // The preview is off at this point, so the request would have to switch it on, and the package
  // no longer allows that.
  r = as(o.auth, "POST", base + "/preview");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "permission_denied");
}

// Agent calls that end at a short limit.
class SitesLateAgentTest : public SitesTest {
 protected:
  void configure(config::Config& cfg) override {
    // The base has to run too, since it publishes the recorder for events and hooks.
    SitesTest::configure(cfg);
    agent_call_limit(std::chrono::milliseconds(300));
  }
};

TEST_F(SitesLateAgentTest, ACreateAnsweredAfterTheLimitNamesItsLinuxUserAndIsNeverUndone) {
  auto o = owner();
  // The reply takes 3 s against a limit of 300 ms, so the API gives up while the agent may still
  // finish the work.
  agent_.on("POST", "/api/v1/sites", {.delay = std::chrono::seconds(3)});
  auto r = as(o.auth, "POST", "/sites", R"({"domain":"late.example","php_version":"8.3"})");
  // The caller sees the same 502 and message as for a refused create; the difference shows in the
  // log.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte die Site nicht anlegen");
  auto created = calls("POST", "/api/v1/sites");
  // The request is logged by agent_ even though its answer came too late, which gives the test the
  // user name.
  ASSERT_EQ(created.size(), 1u);
  const std::string user = text(boost::json::parse(created[0].body).as_object()["username"]);
  ASSERT_FALSE(user.empty());
  auto warned = logs_.with_msg("agent outcome unknown");
  // Exactly one warning, so that a single lost answer is not reported twice.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"].as_string(), "WARN");
  EXPECT_EQ(warned[0]["kind"].as_string(), "site");
  // The user and the server id are what is needed to find a web space the agent may have made,
  // because no row records it.
  EXPECT_EQ(warned[0]["name"].as_string(), user);
  EXPECT_EQ(warned[0]["server_id"].as_int64(), static_cast<int64_t>(web_.id));
  EXPECT_EQ(warned[0]["call"].as_string(), "POST /api/v1/sites");
  EXPECT_EQ(site_count(), 0);
  // No undo is sent, since a call with an unknown outcome is not treated as a create that
  // succeeded.
  EXPECT_TRUE(calls("DELETE", "/api/v1/sites/").empty());
}

}  // namespace
}  // namespace zorvik::testing
