/*
 * Loads the password rules from the settings and checks a password against them. ValidatePassword
 * reads the policy afresh at each call, while ValidatePasswordWithPolicy works on one already
 * loaded and touches no settings. The check goes through the text once, character by character,
 * and then reports all broken rules together.
 */
#include "handlers/common/password_policy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "services/settings/settings.h"
#include "json/json.h"

namespace zorvik::handlers {
namespace {

// Counted in bytes, unlike the minimum length: 40 letters of two bytes each are 80 bytes and
// exceed it.
constexpr size_t kMaxPasswordBytes = 72;

constexpr std::string_view kPolicyKeys[] = {
    "password_min_length", "password_require_uppercase", "password_require_lowercase",
    "password_require_number", "password_require_special"};

constexpr zorvik::json::Field kPolicyJsonFields[] = {
    {"MinLength", "min_length"},
    {"RequireUppercase", "require_uppercase"},
    {"RequireLowercase", "require_lowercase"},
    {"RequireNumber", "require_number"},
    {"RequireSpecial", "require_special"},
};

}  // namespace

// The pointer's type alone selects this overload; its value is not used.
std::span<const zorvik::json::Field> zorvik_json_fields(const PasswordPolicy*) {
  return kPolicyJsonFields;
}

// Starts from the struct's defaults, which remain for keys that are absent and for the whole
// policy when the read fails.
PasswordPolicy LoadPasswordPolicy(services::Settings& settings) {
  PasswordPolicy p;
  auto values = settings.read(kPolicyKeys);
  if (!values) return p;
  for (const auto& [key, value] : *values) {
    if (key == "password_min_length") {
      // A length that is no number or lies outside 4 to 128 is ignored: "3" leaves the default,
      // "12" is taken.
      if (auto n = text::parse_int(value); n && *n >= 4 && *n <= 128) p.MinLength = *n;
    } else if (key == "password_require_uppercase") {
      // Only the exact text "true" switches a requirement on; any other stored value switches it
      // off, whatever the default.
      p.RequireUppercase = value == "true";
    } else if (key == "password_require_lowercase") {
      p.RequireLowercase = value == "true";
    } else if (key == "password_require_number") {
      p.RequireNumber = value == "true";
    } else if (key == "password_require_special") {
      p.RequireSpecial = value == "true";
    }
  }
  return p;
}

Status ValidatePasswordWithPolicy(const PasswordPolicy& policy, std::string_view password) {
  int64_t chars = 0;
  bool upper = false, lower = false, digit = false, special = false;
  const auto* s = reinterpret_cast<const uint8_t*>(password.data());
  const int32_t n = static_cast<int32_t>(password.size());
  // U8_NEXT moves i past the whole character, so the loop has no step of its own. "Äb1" is 4 bytes
  // but 3 characters and sets upper, lower and digit.
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U8_NEXT(s, i, n, cp);
    if (cp < 0) cp = 0xFFFD;  // an invalid byte counts as one character, a symbol
    ++chars;
    const int8_t type = u_charType(cp);
    upper |= type == U_UPPERCASE_LETTER;
    lower |= type == U_LOWERCASE_LETTER;
    digit |= type == U_DECIMAL_DIGIT_NUMBER;
    const bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER ||
                        type == U_TITLECASE_LETTER || type == U_MODIFIER_LETTER ||
                        type == U_OTHER_LETTER;
    // Whatever is neither a letter nor a decimal digit is special, including a space. A letter
    // without case, such as a Chinese one, sets none of the four flags and adds only to the
    // length.
    special |= !letter && type != U_DECIMAL_DIGIT_NUMBER;
  }
  // Failures are collected instead of returned at the first one, so the user sees every unmet rule
  // in one message, joined by "; ".
  std::vector<std::string> failed;
  if (chars < policy.MinLength)
    failed.push_back("minimum " + std::to_string(policy.MinLength) + " characters required");
  if (policy.RequireUppercase && !upper) failed.emplace_back("at least one uppercase letter required");
  if (policy.RequireLowercase && !lower) failed.emplace_back("at least one lowercase letter required");
  if (policy.RequireNumber && !digit) failed.emplace_back("at least one number required");
  if (policy.RequireSpecial && !special) failed.emplace_back("at least one special character required");
  // bcrypt reads no further: a longer password would fail to hash.
  if (password.size() > kMaxPasswordBytes)
    failed.push_back("maximum " + std::to_string(kMaxPasswordBytes) + " bytes allowed");
  if (failed.empty()) return {};
  std::string msg = "password policy: ";
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i) msg += "; ";
    msg += failed[i];
  }
  return fail(std::move(msg));
}

Status ValidatePassword(services::Settings& settings, std::string_view password) {
  return ValidatePasswordWithPolicy(LoadPasswordPolicy(settings), password);
}

}  // namespace zorvik::handlers
