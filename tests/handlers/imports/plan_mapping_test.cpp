// The mapping of a plan onto the panel's packages, pool addresses and
// customers, on tables as the store gives them.

#include "handlers/imports/plan_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::handlers::imports {
namespace {

SitePlan site(std::string plan, std::string ip) {
  return SitePlan{
      .domain = "d.example", .source_plan = std::move(plan), .source_ip = std::move(ip)};
}

ImportPlan plan_of(std::vector<CustomerPlan> customers) {
  ImportPlan p;
  p.customers = std::move(customers);
  return p;
}

std::string candidates(const CustomerPlan& c) {
  std::string out;
  for (const auto& k : c.candidates)
    out += std::to_string(k.customer_id) + ":" + k.match_by + ":" + k.email + ":" + k.name + " ";
  return out;
}

TEST(MapPlan, SitesGetThePackageOfTheirPlanAndTheirPoolAddress) {
  MappingTables t;
  t.packages = {{1, "Basic"}, {2, "gold"}, {3, " GOLD "}, {4, "Grün"}};
  t.addresses = {{10, "203.0.113.5"}, {11, "2001:DB8::1"}};
  std::vector<SitePlan> sites = {site(" Gold ", " 203.0.113.5 "), site("basic", "203.0.113.6"),
                                 site("", ""), site("GRÜN", "2001:db8::1"),
                                 site("Silver", "2001:DB8::1")};
  sites[2].package_id = 9;
  sites.push_back(site("Basic", "203.0.113.5"));
  sites.back().package_id = 7;
  sites.back().ip_address_id = 8;
  CustomerPlan c{.plesk_login = "a"};
  c.sites = sites;
  ImportPlan p = plan_of({c});
  MapPlan(p, t);
  const auto& got = *(*p.customers)[0].sites;
  // The later of two packages with the same name wins.
  EXPECT_EQ(got[0].package_id, 3u);
  EXPECT_EQ(got[0].ip_address_id, 10u);
  EXPECT_EQ(got[1].package_id, 1u);
  EXPECT_FALSE(got[1].ip_address_id);
  EXPECT_EQ(got[2].package_id, 9u);
  // Names compare without letter case beyond ASCII; addresses as stored.
  EXPECT_EQ(got[3].package_id, 4u);
  EXPECT_FALSE(got[3].ip_address_id);
  EXPECT_FALSE(got[4].package_id);
  EXPECT_EQ(got[4].ip_address_id, 11u);
  // Choices already made are kept.
  EXPECT_EQ(got[5].package_id, 7u);
  EXPECT_EQ(got[5].ip_address_id, 8u);
}

TEST(MapPlan, CustomersGetTheirPanelCustomerByAddressAndCandidatesByName) {
  MappingTables t;
  t.customers = {
      {1, "Anna", "Berg", "old@x.example", " ANNA@Acme.Example "},
      {2, "anna", "BERG", "anna.berg@x.example", ""},
      {3, "Jürgen", "Müller", "j@x.example", "  "},
      {4, "JÜRGEN", "MÜLLER", "jm@x.example", ""},
      {5, "Jürgen", "Müller", "", std::string("jm@") + std::string(kImportPlaceholderDomain)},
      {6, "Solo", "", "solo@x.example", ""},
      {7, "Other", "Anna", "anna@acme.example", ""},
  };
  ImportPlan p = plan_of({
      {.plesk_login = "anna",
       .first_name = "Anna",
       .last_name = "Berg",
       .email = "anna@acme.example "},
      {.plesk_login = "jm", .first_name = " jürgen", .last_name = "müller "},
      {.plesk_login = "solo", .first_name = "Solo", .email = ""},
      {.plesk_login = "kept",
       .first_name = "Anna",
       .last_name = "Berg",
       .email = "anna@acme.example",
       .map_to_customer_id = 42},
  });
  MapPlan(p, t);
  const auto& c = *p.customers;
  // Several customers share the address: the last one met is the target
  // and stands first; name matches follow in the order read.
  EXPECT_EQ(c[0].map_to_customer_id, 7u);
  EXPECT_EQ(candidates(c[0]),
            "7:email:anna@acme.example:Other Anna 1:email:anna@acme.example:Anna Berg "
            "2:name:anna.berg@x.example:anna BERG ");
  // A user without an address falls back to the customer's own; accounts
  // of an earlier import with a placeholder address are never offered.
  EXPECT_FALSE(c[1].map_to_customer_id);
  EXPECT_EQ(candidates(c[1]),
            "3:name:j@x.example:Jürgen Müller 4:name:jm@x.example:JÜRGEN MÜLLER ");
  // A first name alone matches nobody.
  EXPECT_FALSE(c[2].map_to_customer_id);
  EXPECT_TRUE(c[2].candidates.empty());
  EXPECT_EQ(c[3].map_to_customer_id, 42u);
  EXPECT_TRUE(c[3].candidates.empty());
}

TEST(MapPlan, EmptyTablesLeaveThePlanAsItWas) {
  CustomerPlan c{.plesk_login = "a", .email = "a@x.example"};
  c.sites = std::vector<SitePlan>{site("Gold", "203.0.113.5")};
  ImportPlan p = plan_of({c});
  MapPlan(p, {});
  EXPECT_FALSE((*(*p.customers)[0].sites)[0].package_id);
  EXPECT_FALSE((*p.customers)[0].map_to_customer_id);
  ImportPlan none;
  MapPlan(none, {});
  EXPECT_FALSE(none.customers);
}

}  // namespace
}  // namespace zorvik::handlers::imports
