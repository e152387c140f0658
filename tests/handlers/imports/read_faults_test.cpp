// The server an import places on: a database that cannot be reached is the
// choice's failure, never "no server of the role" (rows without a server).

#include <gtest/gtest.h>

#include "agent/resolver.h"
#include "db/record.h"
#include "crypto/crypto.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/import_target.h"
#include "models/customers.h"
#include "services/smtp/mail.h"
#include "support/hosting.h"
#include "models/servers.h"
#include "support/pg.h"
#include "support/statement_faults.h"

namespace zorvik::testing {
namespace {

class ImportTargetFaultTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // Leaves the web server inserted below as the only one, so a placement without a server cannot
    // be blamed on missing rows.
    ASSERT_TRUE(pool().exec_script("TRUNCATE servers, ip_addresses RESTART IDENTITY CASCADE"));
    models::Server web{.name = "web", .hostname = "web.example", .agent_url = "https://127.0.0.1:1",
                       .agent_token = "t", .roles = "web", .active = true};
    ASSERT_TRUE(db::insert(pool(), web, {.as_given = {&models::Server::active}}));
  }
  // Faults go first, so that one left behind by a test that stopped early cannot hit the
  // statements of the base class.
  void TearDown() override {
    database().faults().clear();
    MigratedDbTest::TearDown();
  }
};

TEST_F(ImportTargetFaultTest, AFailedPlacementReadIsNoMissingServer) {
  auto resolver = agent::NewResolver(database().pool_ptr(), agent::NewPool());
  for (const Error& error : {ConnectionLost(), ServerError()}) {
    SCOPED_TRACE(error.message());
    database().faults().fail("servers", error);
    auto chosen = handlers::imports::ChooseImportTarget(pool(), *resolver, std::nullopt);
    const int failed = database().faults().failed();
    database().faults().clear();
    // Shows that the fault was really met; otherwise the choice could have failed for some other
    // reason.
    EXPECT_GT(failed, 0);
    // A choice that holds no server is wrong here too, and the message then shows it as server 0.
    EXPECT_FALSE(chosen) << "placed on server " << chosen->server_id.value_or(0);
  }
}

// A customer mapped to an existing one: a failed read of it fails that
// customer, never a second account made in its place.
TEST_F(ImportTargetFaultTest, AFailedReadOfTheMappedCustomerMakesNoNewOne) {
  Hosting h(pool());
  const auto mapped = h.customer();
  auto mailer = std::make_shared<const services::Mailer>();
  for (const Error& error : {ConnectionLost(), ServerError()}) {
    SCOPED_TRACE(error.message());
    // Counted after the mapped customer exists and before the fault is set, since counting reads
    // the same table.
    auto before = db::count(pool(), db::Query<models::Customer>());
    ASSERT_TRUE(before);
    handlers::imports::Executor e(database().pool_ptr(), nullptr, mailer, "https://panel.example",
                                  crypto::DeriveKey("k"));
    handlers::imports::ImportPlan plan;
    plan.customers = std::vector<handlers::imports::CustomerPlan>{
        {.plesk_login = "map", .map_to_customer_id = mapped.id}};
    // Matches reads from customers but not an INSERT INTO, so a second account could still be
    // written and would show in the count.
    database().faults().fail(R"(FROM "customers")", error);
    auto r = e.Execute(CallContext::background(), plan);
    const int failed = database().faults().failed();
    // Cleared before the count below, which would otherwise run into the same fault.
    database().faults().clear();
    EXPECT_GT(failed, 0);
    EXPECT_EQ(r.customers_created, 0);
    // A count that fails becomes -1, which can never equal the earlier number, so it cannot pass
    // as "unchanged".
    EXPECT_EQ(db::count(pool(), db::Query<models::Customer>()).value_or(-1), *before);
  }
}

}  // namespace
}  // namespace zorvik::testing
