/*
 * Builds a middleware that asks the database on each request whether an administrator exists, then
 * either answers and stops the chain or passes control on.
 */
#include "handlers/auth/setup_guard.h"

#include "db/pool.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

constexpr std::string_view kAdminExists =
    "SELECT EXISTS (SELECT 1 FROM users WHERE role = 'admin')";

}  // namespace

http::HandlerFunc SetupGuard(std::shared_ptr<db::Pool> db) {
  return [db = std::move(db)](http::Context& c) {
    auto rows = db->exec(kAdminExists);
    Result<bool> exists = rows ? rows->try_get<bool>(0, 0) : Result<bool>(fail(rows.error()));
    if (!exists) log::error("setup guard: admin check failed", {{"error", exists.error()}});
    // The failure test comes first because exists may be dereferenced only when it holds a value.
    if (!exists || *exists) {
      answer(c, kAlreadyConfigured);
      c.abort();
      return;
    }
    c.next();
  };
}

}  // namespace zorvik::handlers
