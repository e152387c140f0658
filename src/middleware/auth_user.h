#pragma once
// The caller's users row as Auth read it during this request, for handlers
// that answer with it (GET /auth/me) instead of reading it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace zorvik::http {
class Context;
}

namespace zorvik::middleware {

struct AuthUser {
  uint64_t id = 0;
  std::string email;
  std::string role;
  std::optional<uint64_t> reseller_id;
  bool active = false;
  bool totp_enabled = false;
  Time created_at;
  Time updated_at;
};

// Stored by Auth as std::shared_ptr<const AuthUser>.
inline constexpr std::string_view kAuthUserKey = "auth_user";

// The row Auth stored for this request; nullptr when it read none (no
// database, a Claims value set by other means).
const AuthUser* GetAuthUser(const http::Context& c);

}  // namespace zorvik::middleware
