#pragma once
// Customers, resellers, packages, subscriptions and the rows a package
// counts, for tests on a migrated database.
//
//   testing::Hosting h(pool());
//   auto pkg = h.package({.max_sites = 2});
//   auto cust = h.customer();
//   auto sub = h.subscription(cust, pkg);
//   h.add("site", sub, 2);   // two sites of that subscription
//
// Unique columns get fresh values; every row belongs to the subscription's
// customer. Subdomains, cron jobs, installations and monitors live on one
// site of their subscription, made when first needed (it counts as a site).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/conn.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/packages.h"
#include "models/servers.h"
#include "models/sites.h"

namespace zorvik::testing {

struct Variant {
  std::string app_type;  // sites: "" takes the column default
  std::string engine = "mysql";  // databases
  std::string status;    // WordPress and Joomla installations
  bool is_alias = false;  // domains
  // Uptime monitors: the site they watch; 0 takes a site of the
  // subscription, a number of no site leaves the monitor without one.
  uint64_t site_id = 0;
};

class Hosting {
 public:
  explicit Hosting(db::Executor& db) : db_(db) {}

  // Empties the tables of logins, accounts, plans and every counted kind.
  void clear();
  models::Package package(models::Package wanted = {});
  models::ResellerPlan plan(models::ResellerPlan wanted = {});
  // A reseller login and its record, on the plan when one is given.
  models::Reseller reseller(std::optional<uint64_t> plan_id = std::nullopt);
  // A customer login (role customer) and its record.
  models::Customer customer(std::optional<uint64_t> reseller_id = std::nullopt);
  models::Subscription subscription(const models::Customer& c, const models::Package& p,
                                    std::string_view status = "active");
  // An active site of the subscription on the server: Linux user
  // "web_1_abcd", root "public_html", PHP 8.3 unless given.
  models::Site site(const models::Subscription& sub, uint64_t server_id,
                    std::string domain = "shop.example", std::string linux_username = "web_1_abcd");
  // The active domain row of the site's own name, of its subscription and
  // customer, mail on; on that mail server when one is given.
  models::Domain domain(const models::Site& site, uint64_t mail_server_id = 0);
  // n rows of the kind a resource key counts ("site", "domain", "uptime" …).
  void add(std::string_view resource, const models::Subscription& sub, int n = 1,
           const Variant& v = {});

 private:
  std::string next(std::string_view prefix);
  models::User login(std::string_view role);
  db::Executor& db_;
  std::map<uint64_t, uint64_t> host_sites_;  // subscription id -> site id
};

}  // namespace zorvik::testing
