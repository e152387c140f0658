#pragma once
// The caller's own login sessions: list the open ones and revoke any of
// them, which ends that token at its next request.

#include <memory>

#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

class SessionHandler {
 public:
  explicit SessionHandler(const services::Services& s) : db_(s.db), clock_(s.clock) {}

  void List(http::Context& c);    // GET /auth/sessions
  void Revoke(http::Context& c);  // DELETE /auth/sessions/:id

 private:
  std::shared_ptr<db::Pool> db_;
  services::Clock clock_;
};

}  // namespace zorvik::handlers
