#pragma once
// A subscription's own ceilings (CPU, memory, disk bandwidth, tasks): one
// row, pushed to its server as the slice of each of its sites.

#include <memory>

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

class ResourceLimitHandler {
 public:
  ResourceLimitHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver)
      : db_(std::move(db)), resolver_(std::move(resolver)) {}
  void Get(http::Context& c);
  void Update(http::Context& c);
  void ResellerGet(http::Context& c);
  void ResellerUpdate(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
