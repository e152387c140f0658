// The password policy: its rules on their own and as read from the settings.
#include <gtest/gtest.h>

#include "handlers/common/password_policy.h"
#include "support/api_fixture.h"

namespace zorvik::handlers {
namespace {

// Turns the result into one string, "ok" or the message, so a table row can state either outcome
// in a single column.
std::string verdict(const PasswordPolicy& p, std::string_view password) {
  auto st = ValidatePasswordWithPolicy(p, password);
  return st ? "ok" : st.error().message();
}

TEST(PasswordPolicyRules, Table) {
  // Untouched, the policy asks for twelve characters and nothing else: twelve times 'a' passes in
  // the table below.
  const PasswordPolicy defaults;
  const PasswordPolicy strict{.MinLength = 12, .RequireUppercase = true, .RequireLowercase = true,
                              .RequireNumber = true, .RequireSpecial = true};
  struct Case {
    PasswordPolicy policy;
    std::string password;
    std::string want;
  };
  // Broken rules are joined with "; " in a fixed order: minimum, upper case, lower case, number,
  // special, and the byte limit last. The literal with the capital umlaut is split because a hex
  // escape takes in the hex digits that follow it, and the 'b' would be one of them.
  const Case cases[] = {
      {defaults, std::string(11, 'a'), "password policy: minimum 12 characters required"},
      {defaults, std::string(12, 'a'), "ok"},
      // Six two-byte letters are six characters.
      {{.MinLength = 6}, "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", "ok"},
      {{.MinLength = 7}, "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       "password policy: minimum 7 characters required"},
      {strict, "",
       "password policy: minimum 12 characters required; at least one uppercase letter required; "
       "at least one lowercase letter required; at least one number required; at least one "
       "special character required"},
      {strict, "Abcdefghijk1!", "ok"},
      {strict, "\xC3\x84" "bcdefghijk1 ", "ok"},  // Ä is upper case, a blank is special
      {strict, "abcdefghijk1!", "password policy: at least one uppercase letter required"},
      {strict, "ABCDEFGHIJK1!", "password policy: at least one lowercase letter required"},
      {strict, "Abcdefghijkl!", "password policy: at least one number required"},
      {strict, "Abcdefghijk1\xC3\xA9", "password policy: at least one special character required"},
      // Superscript two is a number but not a decimal digit, so it is special.
      {{.MinLength = 4, .RequireNumber = true, .RequireSpecial = true}, "abc\xC2\xB2",
       "password policy: at least one number required"},
      // Arabic-Indic digits are decimal digits.
      {{.MinLength = 4, .RequireNumber = true}, "abc\xD9\xA3", "ok"},
      // bcrypt reads 72 bytes: more is refused, counted in bytes, not characters.
      {defaults, std::string(72, 'a'), "ok"},
      {defaults, std::string(73, 'a'), "password policy: maximum 72 bytes allowed"},
      {defaults, std::string(36, 'a') + std::string(37, 'b'), "password policy: maximum 72 bytes allowed"},
      {{.MinLength = 40}, "\xC3\xA4" + std::string(35, 'a') + "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       "password policy: maximum 72 bytes allowed"},
      {strict, std::string(80, 'a'),
       "password policy: at least one uppercase letter required; at least one number required; "
       "at least one special character required; maximum 72 bytes allowed"},
  };
  for (const auto& cs : cases) EXPECT_EQ(verdict(cs.policy, cs.password), cs.want) << cs.password;
}

// Adds nothing to the API fixture; it gives these tests a suite name of their own and access to
// the stored settings.
class PasswordPolicySettingsTest : public testing::ApiTest {};

TEST_F(PasswordPolicySettingsTest, StoredValues) {
  // Nothing has been stored yet, so this is the built-in default.
  EXPECT_EQ(LoadPasswordPolicy(*services_->settings).MinLength, 12);
  struct Case {
    const char* min_length;
    int64_t want;
  };
  // 4 and 128 are taken as they stand. 3 and 200 fall back to the default of 12, not to the
  // nearest bound, and so do text and an empty value.
  for (const Case& cs : {Case{"3", 12}, Case{"200", 12}, Case{"abc", 12}, Case{"4", 4},
                         Case{"128", 128}, Case{"", 12}}) {
    set_setting("password_min_length", cs.min_length);
    // The policy is loaded again after each change, so a stored value takes effect without
    // rebuilding the services.
    EXPECT_EQ(LoadPasswordPolicy(*services_->settings).MinLength, cs.want) << cs.min_length;
  }
  // These spellings leave the rule off; the lower-case "true" set further down switches it on.
  for (const char* flag : {"True", "1", "yes"}) {
    set_setting("password_require_uppercase", flag);
    EXPECT_FALSE(LoadPasswordPolicy(*services_->settings).RequireUppercase) << flag;
  }
  set_setting("password_require_uppercase", "true");
  set_setting("password_require_number", "true");
  set_setting("password_min_length", "8");
  auto p = LoadPasswordPolicy(*services_->settings);
  EXPECT_TRUE(p.RequireUppercase);
  EXPECT_TRUE(p.RequireNumber);
  EXPECT_FALSE(p.RequireLowercase);
  EXPECT_FALSE(p.RequireSpecial);
  // This call loads the stored policy itself. "abcdefgh" has exactly the eight characters asked
  // for, so the length passes and the two missing kinds of character are reported together.
  auto st = ValidatePassword(*services_->settings, "abcdefgh");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "password policy: at least one uppercase letter required; at least one number "
            "required");
  // The text is compared as a whole, so the names of the fields and their order are fixed as well.
  EXPECT_EQ(json::encode(p),
            R"({"min_length":8,"require_uppercase":true,"require_lowercase":false,)"
            R"("require_number":true,"require_special":false})");
}

}  // namespace
}  // namespace zorvik::handlers
