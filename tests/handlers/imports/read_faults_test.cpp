// The server an import places on: a database that cannot be reached is the
// choice's failure, never "no server of the role" (rows without a server).

#include <gtest/gtest.h>

#include "agent/resolver.h"
#include "db/record.h"
#include "handlers/imports/import_target.h"
#include "models/servers.h"
#include "support/pg.h"
#include "support/statement_faults.h"

namespace zorvik::testing {
namespace {

class ImportTargetFaultTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE servers, ip_addresses RESTART IDENTITY CASCADE"));
    models::Server web{.name = "web", .hostname = "web.example", .agent_url = "https://127.0.0.1:1",
                       .agent_token = "t", .roles = "web", .active = true};
    ASSERT_TRUE(db::insert(pool(), web, {.as_given = {&models::Server::active}}));
  }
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
    EXPECT_GT(failed, 0);
    EXPECT_FALSE(chosen) << "placed on server " << chosen->server_id.value_or(0);
  }
}

}  // namespace
}  // namespace zorvik::testing
