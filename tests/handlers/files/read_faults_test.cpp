// A failed read of the file manager's scope is the route's 500: never
// "site not found" or "access denied" for a site that is the caller's.

#include <gtest/gtest.h>

#include <string>

#include "models/hosting.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

class FilesReadFaultTest : public ReadFaultTest {};

TEST_F(FilesReadFaultTest, TheReadsTheFileManagersScopeDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  agent_.on("GET", "/api/v1/filemanager/list", {.body = R"({"data":[]})"});
  const auto reseller = h_.reseller();
  models::Package wanted;
  wanted.perm_access_filemanager = true;
  const auto cust = h_.customer(reseller.id);
  const auto sub = h_.subscription(cust, h_.package(wanted));
  const auto site = h_.site(sub, web.id, "shop.example", "web_1_abcd");
  const std::string list = "/api/v1/filemanager/sites/" + std::to_string(site.id) + "/list";

  const Case site_read[] = {
      {"list: the site", R"(FROM "sites")", "GET", list, "",
       "filemanager: failed to load the site"},
  };
  expect_each_fails(site_read, bearer_of(cust.user_id));
  expect_each_fails(site_read, bearer_of(reseller.user_id));
  const Case reseller_cases[] = {
      {"list: the reseller's customers", "FROM customers WHERE id = $1 AND reseller_id", "GET",
       list, "", "filemanager: failed to count the reseller's customers"},
  };
  expect_each_fails(reseller_cases, bearer_of(reseller.user_id));
}

}  // namespace
}  // namespace zorvik::testing
