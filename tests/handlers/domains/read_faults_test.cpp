// A failed read of the certificate routes is the route's 500: never a
// certificate with fewer names, another certificate dropped, a revoke at
// the default server, "no registry row" or "0 rows cleared"; nor an alias
// stored and never served, or deleted while its site keeps serving it; nor
// a mail host without its A record or its certificate's server, a bulk run
// of no domains, an empty list of subdomains or "template not found".

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "support/dns_resolver.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Each test sets up rows with which the route has something to find, then lists cases that pair a
// fragment of one SQL statement with a request and the error expected when that statement fails.
// expect_each_fails() of the base runs them with the given token. As the rows do exist, an answer
// of "none" or "not found" would be wrong, and the error text tells which read stopped the route.
class DomainsReadFaultTest : public ReadFaultTest {
 protected:
  // Names unknown to this resolver: nothing outside loopback is asked.
  StandInResolver dns_;
};

// Covers enabling, disabling, deleting, renewing and clearing the backoff, all as the admin.
TEST_F(DomainsReadFaultTest, TheReadsACertificateRouteDecidesByFailAsTheRoute) {
  // Set before the cases run, as enabling a certificate may look names up.
  services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
  const auto web = agent_server(agent_, "web", "standalone");
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package());
  const auto site = h_.site(sub, web.id, "shop.example", "shop");
  // Puts every domain on the same site, so that each has others beside it whose names the route
  // must read.
  const auto domain = [&](std::string name, bool ssl) {
    models::Domain d{.subscription_id = sub.id, .customer_id = cust.id, .site_id = site.id,
                     .name = std::move(name), .status = "active", .ssl_enabled = ssl};
    EXPECT_TRUE(db::insert(pool(), d, {.as_given = {&models::Domain::ssl_enabled}}));
    return d;
  };
  const auto shop = domain("shop.example", true);
  const auto other = domain("other.example", true);
  // The enable cases start from this domain, which has no HTTPS yet; the disable cases use
  // other.example, which has it and shares the site with shop.example.
  const auto plain = domain("plain.example", false);
  // The delete, renew and backoff routes take the name from the path, so shop.example needs a
  // registry row. With it in place, a failed read cannot pass for a missing row.
  models::CertRegistry row{.domain = "shop.example", .server_id = web.id};
  ASSERT_TRUE(db::insert(pool(), row));
  // These routes work on the registry, so its table joins the watched ones before the first case.
  watched_.push_back("cert_registry");

  // The fragments must keep the wording of the statements, quotes included. This one finds the
  // site's domains other than the one being acted on, whose names decide what becomes of the
  // certificate.
  const std::string others = "FROM domains WHERE site_id = $1 AND id <> $2";
  const std::string aliases = "FROM domain_aliases a";
  const std::string registry = R"(FROM "cert_registry")";
  // For a domain with id 7 and "enable" this gives /api/v1/admin/domains/7/ssl/enable.
  const auto ssl = [](const models::Domain& d, std::string_view op) {
    return "/api/v1/admin/domains/" + std::to_string(d.id) + "/ssl/" + std::string(op);
  };
  // Enable and disable fail on the same two reads but word the error differently, so the text also
  // shows which route gave it. The last case fails an UPDATE: reported as zero rows cleared, it
  // would look like a name without a backoff.
  const Case cases[] = {
      {"enable: the domain's customer", R"(FROM "customers")", "POST", ssl(plain, "enable"), "",
       "failed to read the domain's customer"},
      {"enable wildcard: the domain's customer", R"(FROM "customers")", "POST",
       ssl(plain, "enable-wildcard"), "", "failed to read the domain's customer"},
      {"enable: the site's domains", others, "POST", ssl(plain, "enable"), "",
       "failed to read the certificate's names"},
      {"enable: the site's aliases", aliases, "POST", ssl(plain, "enable"), "",
       "failed to read the certificate's names"},
      {"disable: the site's domains", others, "POST", ssl(other, "disable"), "",
       "failed to read the site's domains"},
      {"disable: the site's aliases", aliases, "POST", ssl(other, "disable"), "",
       "failed to read the site's aliases"},
      {"delete certificate: the registry row", registry, "DELETE",
       "/api/v1/admin/ssl/cert/shop.example", "", "failed to read the certificate registry"},
      {"force renew: the registry row", registry, "POST",
       "/api/v1/admin/ssl/force-renew/shop.example", "", "failed to read the certificate registry"},
      {"clear backoff", "UPDATE cert_registry SET next_allowed_at = NULL", "POST",
       "/api/v1/admin/ssl/clear-backoff/shop.example", "", "failed to clear the ssl backoff"},
  };
  expect_each_fails(cases, auth_);
  (void)shop;
}

// An alias row and the site that serves it must change together, so a failed read has to stop the
// route before the row is stored or deleted.
TEST_F(DomainsReadFaultTest, TheReadsAnAliasChangeDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web", "standalone");
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package());
  const auto site = h_.site(sub, web.id, "shop.example", "shop");
  const auto d = h_.domain(site);
  // The delete case needs an existing alias; the create case asks for new-shop.example, so the two
  // names do not collide.
  models::DomainAlias alias{.domain_id = d.id, .subscription_id = sub.id, .customer_id = cust.id,
                            .name = "old-shop.example"};
  ASSERT_TRUE(db::insert(pool(), alias));
  // Watched because a create or delete that goes on after the failed read would show in this
  // table.
  watched_.push_back("domain_aliases");
  const Case cases[] = {
      {"create: the site the alias joins", R"(FROM "sites")", "POST",
       "/api/v1/admin/domain-aliases",
       R"({"domain_id":)" + std::to_string(d.id) + R"(,"name":"new-shop.example"})",
       "alias: site lookup failed"},
      {"delete: the aliased domain", R"(FROM "domains")", "DELETE",
       "/api/v1/admin/domain-aliases/" + std::to_string(alias.id), "",
       "alias: failed to read the aliased domain"},
  };
  expect_each_fails(cases, auth_);
}

TEST_F(DomainsReadFaultTest, TheReadsAMailHostDecidesByFailAsTheRoute) {
  services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
  const auto web = agent_server(agent_, "web", "standalone");
  // Gives the vhost call a plain reply, so that the agent is not the cause of a failure.
  agent_.on("POST", "/api/v1/mailhost/vhost", {});
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package());
  const auto site = h_.site(sub, web.id, "shop.example", "shop");
  const auto d = h_.domain(site);
  const std::string enable = "/api/v1/admin/domains/" + std::to_string(d.id) + "/mailhost/enable";
  // Both cases send the same request and differ only in the statement that fails. The second is a
  // count: taken as 0 after a failure, it would mean the domain has no zone, and the mail host
  // would go without its A record.
  const Case cases[] = {
      {"mail host: the site of the certificate's server", R"(FROM "sites")", "POST", enable, "",
       "failed to read the domain's site", 0},
      {"mail host: the domain's zone", "SELECT count(*) FROM dns_zones WHERE zone_name", "POST", enable, "",
       "failed to read the domain's zone"},
  };
  expect_each_fails(cases, auth_);
}

// Three groups run in turn because they need different tokens or data: the bulk run and the
// template as the admin, the subdomain lists as the customer.
TEST_F(DomainsReadFaultTest, TheReadsOfABulkRunOrAListAreNeverNone) {
  const auto web = agent_server(agent_, "web", "standalone");
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package());
  const auto site = h_.site(sub, web.id, "shop.example", "shop");
  // Linked to a site, as the bulk listing selects only active domains that have one.
  const auto d = h_.domain(site);
  // A second failure finds no run left behind by the first.
  const Case admin_cases[] = {
      {"bulk SSL: the domains", "FROM domains WHERE status = 'active' AND site_id IS NOT NULL",
       "POST", "/api/v1/admin/ssl/bulk-enable", "", "bulk SSL: failed to list the domains"},
  };
  expect_each_fails(admin_cases, auth_);
  // Inserted by plain SQL; RETURNING gives the id that the path below needs.
  auto made = pool().exec("INSERT INTO dns_templates (name, description, is_default, created_at, "
                          "updated_at) VALUES ('basic', '', false, now(), now()) RETURNING id");
  ASSERT_TRUE(made) << made.error().message();
  const std::string tmpl = "/api/v1/admin/dns/templates/" + std::string(made->text(0, 0));
  // The template exists, so "not found" would be a wrong answer here.
  const Case by_id[] = {
      {"DNS template: the row", R"(FROM "dns_templates")", "GET", tmpl, "",
       "failed to read the row of the path's id"},
  };
  expect_each_fails(by_id, auth_);
  // The route first finds the customer behind the token and then that customer's subdomains.
  // Either read failing must be an error, since an empty list would tell the customer there are
  // none.
  const Case customer_cases[] = {
      {"subdomains: the caller's customer", R"(FROM "customers")", "GET", "/api/v1/subdomains", "",
       "failed to read the caller's customer"},
      {"subdomains: the list", R"(FROM "subdomains")", "GET", "/api/v1/subdomains", "",
       "failed to list subdomains"},
  };
  expect_each_fails(customer_cases, bearer_of(cust.user_id));
}

}  // namespace
}  // namespace zorvik::testing
