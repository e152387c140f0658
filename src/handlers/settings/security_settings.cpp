// Login protection, the administrators' IP allow-list, the language shown
// before login, the password policy and maintenance mode. The routes store
// and return panel_settings rows; the guard, the policy check and the gates
// read them.
#include <boost/describe.hpp>

#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/password_policy.h"
#include "handlers/settings/server_settings_handler.h"
#include "handlers/settings/write_settings.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/brute_force.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kMaxAttemptsMustBe{400, "max_attempts must be between 1 and 100", ""};
// Both ends are allowed; 1440 minutes are one day.
constexpr Answer kLockoutMinutesMustBe{400, "lockout_minutes must be between 1 and 1440", ""};
constexpr Answer kMinLengthMustBe{400, "min_length must be between 4 and 128", ""};
}  // namespace

// Both fields start at 0, which lies outside the accepted ranges, so a value left out of the body
// is refused and not stored as 0.
struct loginProtectionRequest {
  int64_t max_attempts = 0;
  int64_t lockout_minutes = 0;
};
BOOST_DESCRIBE_STRUCT(loginProtectionRequest, (), (max_attempts, lockout_minutes))

struct ipWhitelistRequest {
  // The struct is the body of the write and the answer of the read, so a change to a field changes
  // both.
  bool enabled = false;
  std::string ips;
};
BOOST_DESCRIBE_STRUCT(ipWhitelistRequest, (), (enabled, ips))

struct maintenanceRequest {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(maintenanceRequest, (), (enabled))

struct DefaultLocale {
  std::string locale;
};
BOOST_DESCRIBE_STRUCT(DefaultLocale, (), (locale))

namespace {

constexpr std::string_view kWhitelistKeys[] = {"panel_ip_whitelist_enabled", "panel_ip_whitelist"};

// The stored form of a switch. The reads in this area compare with exactly "true", so any other
// text counts as off.
std::string flag(bool v) { return v ? "true" : "false"; }

}  // namespace

void ServerSettingsHandler::GetLoginProtection(http::Context& c) {
  c.respond(200, middleware::LoadLoginProtection(*db_), "");
}

// Checks both numbers before anything is written, so a bad lockout_minutes does not leave a new
// max_attempts behind.
void ServerSettingsHandler::UpdateLoginProtection(http::Context& c) {
  auto in = bodyAs<loginProtectionRequest>(c, {.message = ""});
  if (!in) return;
  if (in->max_attempts < 1 || in->max_attempts > 100) return answer(c, kMaxAttemptsMustBe);
  if (in->lockout_minutes < 1 || in->lockout_minutes > 1440)
    return answer(c, kLockoutMinutesMustBe);
  const SettingPair pairs[] = {{"login_max_attempts", std::to_string(in->max_attempts)},
                               {"login_lockout_minutes", std::to_string(in->lockout_minutes)}};
  // WriteSettings gets the context and the error sentence and answers a failure itself, hence the
  // bare return. The log line and the success answer are reached only after the write.
  if (!WriteSettings(c, *settings_, pairs,
                     {.log = "failed to upsert login protection setting",
                      .error = "Login-Schutz konnte nicht gespeichert werden"}))
    return;
  log::info("login protection settings updated",
            {{"max_attempts", in->max_attempts}, {"lockout_minutes", in->lockout_minutes}});
  AnswerSaved(c, "Login-Schutz aktualisiert");
}

// Missing rows are no error: the defaults of the struct stand, which means switched off with an
// empty list. A failed read is answered as an error, so it cannot be mistaken for a list that is
// off.
void ServerSettingsHandler::GetIPWhitelist(http::Context& c) {
  auto values = found(c, settings_->read(kWhitelistKeys),
                      {.log = "failed to fetch IP whitelist settings",
                       .internal = {500, "IP-Whitelist konnte nicht geladen werden", ""}});
  if (!values) return;
  ipWhitelistRequest out;
  if (auto it = values->find("panel_ip_whitelist_enabled"); it != values->end())
    out.enabled = it->second == "true";
  if (auto it = values->find("panel_ip_whitelist"); it != values->end()) out.ips = it->second;
  c.respond(200, out, "");
}

void ServerSettingsHandler::UpdateIPWhitelist(http::Context& c) {
  auto in = bodyAs<ipWhitelistRequest>(c, {.message = ""});
  if (!in) return;
  // The list is stored as one text, as it was sent, and GetIPWhitelist hands back the same text.
  // It is written together with the switch and is kept when enabled is false, so the list can be
  // turned off and on again without being retyped.
  const SettingPair pairs[] = {{"panel_ip_whitelist_enabled", flag(in->enabled)},
                               {"panel_ip_whitelist", in->ips}};
  if (!WriteSettings(c, *settings_, pairs,
                     {.log = "failed to upsert IP whitelist setting",
                      .error = "IP-Whitelist konnte nicht gespeichert werden"}))
    return;
  // Logs the switch but not the addresses.
  log::info("IP whitelist settings updated", {{"enabled", in->enabled}});
  AnswerSaved(c, "IP-Whitelist aktualisiert");
}

void ServerSettingsHandler::GetDefaultLocalePublic(http::Context& c) {
  std::string locale = settings_->loadPanelSetting("default_locale");
  // A language that was never set, or was saved as "", is shown as "de", so the client always gets
  // a non-empty locale.
  c.respond(200, DefaultLocale{.locale = locale.empty() ? "de" : std::move(locale)}, "");
}

// Serves the administrators' route name and the public one, so the answer must stay fit to be
// shown before login.
void ServerSettingsHandler::GetPasswordPolicy(http::Context& c) {
  c.respond(200, LoadPasswordPolicy(*settings_), "");
}

void ServerSettingsHandler::UpdatePasswordPolicy(http::Context& c) {
  // The policy's own JSON form; a missing min_length is 0, not the default.
  PasswordPolicy in{.MinLength = 0};
  if (!bindInto(c, in, {.message = "", .keep = true})) return;
  // Both ends are allowed: 4 and 128 pass, 3 and 129 do not. The 0 of a missing field fails here
  // too.
  if (in.MinLength < 4 || in.MinLength > 128) return answer(c, kMinLengthMustBe);
  // All five rows are written on each save, so a request replaces the whole policy and does not
  // patch single rules. A rule added to PasswordPolicy needs its own pair here to be stored.
  const SettingPair pairs[] = {{"password_min_length", std::to_string(in.MinLength)},
                               {"password_require_uppercase", flag(in.RequireUppercase)},
                               {"password_require_lowercase", flag(in.RequireLowercase)},
                               {"password_require_number", flag(in.RequireNumber)},
                               {"password_require_special", flag(in.RequireSpecial)}};
  if (!WriteSettings(c, *settings_, pairs,
                     {.log = "failed to upsert password policy setting",
                      .error = "Passwort-Richtlinie konnte nicht gespeichert werden"}))
    return;
  log::info("password policy updated");
  AnswerSaved(c, "Passwort-Richtlinie aktualisiert");
}

void ServerSettingsHandler::GetMaintenanceMode(http::Context& c) {
  // Uncached: the administrator sees what was stored, not the gate's copy.
  maintenanceRequest out{.enabled = settings_->loadPanelSetting("maintenance_mode") == "true"};
  c.respond(200, out, "");
}

// The new state is logged and confirmed only once the row is written. GetMaintenanceMode reads
// that row directly and so shows the change at once.
void ServerSettingsHandler::UpdateMaintenanceMode(http::Context& c) {
  auto in = bodyAs<maintenanceRequest>(c, {.message = ""});
  if (!in) return;
  // A failed write is not reported as a change that happened.
  const SettingPair pairs[] = {{"maintenance_mode", flag(in->enabled)}};
  if (!WriteSettings(c, *settings_, pairs,
                     {.log = "failed to upsert maintenance setting",
                      .error = "Wartungsmodus konnte nicht gespeichert werden"}))
    return;
  log::info("maintenance mode changed", {{"enabled", in->enabled}});
  AnswerSaved(c, "Wartungsmodus aktualisiert");
}

}  // namespace zorvik::handlers
