#pragma once
// Moving a subscription's web hosting to another server: each site is
// created and configured on the target and its files streamed across, each
// database created there and its dump streamed across; only when every
// step succeeded are the subscription, its sites and the copied databases
// re-pointed, in one transaction. The source is never changed.

#include <boost/describe.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/call_context.h"
#include "crypto/crypto.h"
#include "json/json.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

struct migrationStep {
  std::string step;    // provision, files, database, commit
  std::string object;  // the site's Linux user, the database, the subscription's domain
  std::string status;  // ok, error, skipped
  std::string message;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(migrationStep, (), (step, object, status, message))
std::span<const json::Field> zorvik_json_fields(const migrationStep*);

struct MigrationOptions {
  // A dump longer than this fails its step (4 GiB, inclusive).
  uint64_t dump_limit = uint64_t{4} << 30;
  std::chrono::minutes deadline{30};
};

class MigrationHandler {
 public:
  MigrationHandler(const services::Services& s, crypto::Key key, MigrationOptions options = {});

  void AdminMigrateSubscription(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  crypto::Key key_;
  MigrationOptions opt_;
};

}  // namespace zorvik::handlers
