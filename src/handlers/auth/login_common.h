#pragma once
// What the login, the second factor and the password reset answer alike.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// Local part, "@", and a domain of dot-separated labels.
bool email_syntax(std::string_view email);
// 429 {"data":{"remaining_seconds":…},"error":"too_many_attempts",…}.
void refuse_locked(http::Context& c, int64_t remaining);

}  // namespace zorvik::handlers
