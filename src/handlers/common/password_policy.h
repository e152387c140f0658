#pragma once
// The rules that new login passwords must satisfy, kept in panel settings
// ("password_min_length", "password_require_uppercase", ...).

#include <boost/describe.hpp>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

struct PasswordPolicy {
  int64_t MinLength = 12;
  bool RequireUppercase = false;
  bool RequireLowercase = false;
  bool RequireNumber = false;
  bool RequireSpecial = false;
};
BOOST_DESCRIBE_STRUCT(PasswordPolicy, (), (MinLength, RequireUppercase, RequireLowercase,
                                           RequireNumber, RequireSpecial))
// JSON keys min_length, require_uppercase, ...
std::span<const json::Field> zorvik_json_fields(const PasswordPolicy*);

// Read afresh on every call; a failed read gives the defaults. Never fails.
PasswordPolicy LoadPasswordPolicy(services::Settings& settings);

// Every rule is checked, so one error lists every failure:
// "password policy: minimum 12 characters required; at least one number required".
// Characters are Unicode code points; letters, digits and the rest are told
// apart by their Unicode category.
Status ValidatePasswordWithPolicy(const PasswordPolicy& policy, std::string_view password);

Status ValidatePassword(services::Settings& settings, std::string_view password);

}  // namespace zorvik::handlers
