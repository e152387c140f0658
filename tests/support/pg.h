#pragma once
// A real PostgreSQL for tests.
//
// shared_server(): the server of the whole test run. The test command starts
// one cluster with scripts/pg-cluster.sh and exports ZORVIK_TEST_PGHOST,
// ZORVIK_TEST_PGPORT, ZORVIK_TEST_PGUSER (a superuser) and
// ZORVIK_TEST_PGPASSWORD; without them a test binary starts a cluster of its
// own, so running one binary by hand works too.
//
// TestDatabase: a freshly created database with a unique name and an open
// Pool on it, dropped again at the end. DbTest: a gtest fixture that gives
// every test suite such a database.
//
// PgCluster: a throwaway cluster owned by one test (outage tests stop and
// start it).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/pool.h"
#include "support/statement_faults.h"

namespace zorvik::testing {

struct PgServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  // "host=… port=… user=… password=… dbname=… sslmode=disable TimeZone=UTC
  // client_encoding=UTF8"
  std::string dsn(std::string_view dbname) const;
};

class PgCluster {
 public:
  // initdb into a new folder under /tmp, start on a free port.
  static Result<std::unique_ptr<PgCluster>> create();
  // Stops the server and deletes the folder.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Fast shutdown: clients are disconnected.
  Status stop();
  // Every process of the server stopped (SIGSTOP) or let go on again:
  // connections stay open and nothing answers, as on a half-open path.
  Status freeze();
  Status thaw();
  // Starts again on the same port (the DSN stays valid).
  Status start();
  const PgServer& server() const { return server_; }
  const std::string& dir() const { return dir_; }

 private:
  explicit PgCluster(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  PgServer server_;
};

Result<PgServer> shared_server();

class TestDatabase {
 public:
  // The defaults of db::PoolOptions with a bounded acquire, so that a test
  // that leaks connections fails instead of hanging.
  static db::PoolOptions pool_options();
  static Result<std::unique_ptr<TestDatabase>> create(const PgServer& server,
                                                      db::PoolOptions options = pool_options());
  // On shared_server().
  static Result<std::unique_ptr<TestDatabase>> create();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dsn() const { return dsn_; }
  const PgServer& server() const { return server_; }
  db::Pool& pool() { return *pool_; }
  const std::shared_ptr<db::Pool>& pool_ptr() const { return pool_; }
  // The failures the pool's statements get on purpose.
  StatementFaults& faults() { return *faults_; }

 private:
  TestDatabase(PgServer server, std::string name)
      : server_(std::move(server)), name_(std::move(name)), dsn_(server_.dsn(name_)) {}
  PgServer server_;
  std::string name_;
  std::string dsn_;
  std::shared_ptr<StatementFaults> faults_ = std::make_shared<StatementFaults>();
  std::shared_ptr<db::Pool> pool_;
};

// One fresh database per test suite on the shared server.
class DbTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  // The server of the suite's database when not the shared one: a suite
  // that stops its own cluster sets it before SetUpTestSuite.
  static inline const PgServer* suite_server_ = nullptr;
  void SetUp() override;
  static TestDatabase& database() { return *database_; }
  static db::Pool& pool() { return database_->pool(); }

 private:
  friend class MigratedDbTest;
  static inline std::unique_ptr<TestDatabase> database_;
  static inline std::string setup_error_;
};

// DbTest on a database that has been through the whole migration.
class MigratedDbTest : public DbTest {
 public:
  static void SetUpTestSuite();
};

// A suite (Base: DbTest or a fixture built on it) on a cluster of its own:
// for a suite that stops or freezes its server, and for one that measures
// pages read, which another suite's open transaction on the shared server
// would change (VACUUM cannot clear what that transaction may still see).
template <class Base>
class OnOwnCluster : public Base {
 public:
  static void SetUpTestSuite() {
    auto c = PgCluster::create();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = *std::move(c);
    Base::suite_server_ = &cluster_->server();
    Base::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    Base::TearDownTestSuite();
    Base::suite_server_ = nullptr;
    cluster_.reset();
  }

 protected:
  static inline std::unique_ptr<PgCluster> cluster_;
};

}  // namespace zorvik::testing
