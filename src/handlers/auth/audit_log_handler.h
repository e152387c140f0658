#pragma once
// The administrators' list of the audit log.

#include <memory>

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

class AuditLogHandler {
 public:
  explicit AuditLogHandler(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

  // GET /admin/audit-logs: filters user_id, action, resource_type, from,
  // to and search; answers the paginated object itself, not the envelope.
  void List(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace zorvik::handlers
