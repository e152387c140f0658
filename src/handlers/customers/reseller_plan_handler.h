#pragma once
// The administrator's catalogue of reseller plans: the ceilings a reseller
// may hand out.

#include <memory>

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

class ResellerPlanHandler {
 public:
  explicit ResellerPlanHandler(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  void List(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace zorvik::handlers
