#pragma once
// Impersonation: an administrator acts as any reseller or customer, a
// reseller as one of its own customers, through a two-hour token of the
// other user that names who started it; the return route hands back a
// token of that user. Both tokens name a session row of their user, as a
// login token does: an impersonation ends when its token expires, when it
// is logged out or revoked, when it returns (once), when the target's
// password changes or when the user who started it is deactivated.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "handlers/auth/account_names.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::models {
struct User;
}

namespace zorvik::handlers {

class ImpersonationHandler {
 public:
  ImpersonationHandler(const services::Services& s, std::string jwt_secret)
      : db_(s.db), clock_(s.clock), jwt_secret_(std::move(jwt_secret)) {}

  void AdminImpersonate(http::Context& c);     // POST /admin/impersonate/:user_id
  void ResellerImpersonate(http::Context& c);  // POST /reseller/impersonate/:customer_id
  void Return(http::Context& c);               // POST /auth/return

  // The target's token, valid two hours, naming actor_id and its role and
  // the session jti.
  std::string generateImpersonationToken(const models::User& target, uint64_t actor_id,
                                         std::string_view original_role, Time now,
                                         std::string_view jti) const;
  // The returning user's own token, valid 24 hours, of the session jti.
  std::string generateReturnToken(const models::User& user, Time now, std::string_view jti) const;

 private:
  // A session of user_id for a token of that lifetime; nullopt once the
  // failure is answered (no token without a session: it could not be ended).
  std::optional<std::string> session(http::Context& c, uint64_t user_id, Time now,
                                     std::chrono::seconds lifetime);
  // The "login_as" or "return" row; a failed insert changes no answer.
  void log_impersonation(const http::Context& c, uint64_t actor, uint64_t target,
                         std::string_view action);
  // The token with its session, its impersonation log row and its audit
  // row; nullopt once the failure is answered.
  std::optional<std::string> start(http::Context& c, const models::User& target, uint64_t actor,
                                   std::string_view original_role);
  void respond_started(http::Context& c, const models::User& target, std::string_view token,
                       uint64_t actor, std::string_view original_role, AccountNames names);

  std::shared_ptr<db::Pool> db_;
  services::Clock clock_;
  std::string jwt_secret_;
};

}  // namespace zorvik::handlers
