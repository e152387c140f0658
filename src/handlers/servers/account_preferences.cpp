// The user's own account: password change, the front end's client
// configuration and the interface language. Any logged-in role.
#include <boost/describe.hpp>

#include <algorithm>
#include <span>

#include "crypto/password.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/password_policy.h"
#include "handlers/common/user_sessions.h"
#include "handlers/servers/settings_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/accounts.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
// Both answers carry status 401, so a caller can tell a missing login from a mistyped current
// password only by the texts.
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr Answer kWrongPassword{401, "wrong password", "Aktuelles Passwort falsch"};
}  // namespace

struct changePasswordRequest {
  std::string current_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(changePasswordRequest, (), (current_password, new_password))
constexpr json::Field kChangePasswordFields[] = {{"current_password", "", json::kRequired},
                                                 {"new_password", "", json::kRequired}};
// The pointer is never read; its type alone selects between this overload and the one for
// languageRequest.
constexpr std::span<const json::Field> zorvik_json_fields(const changePasswordRequest*) {
  return kChangePasswordFields;
}

struct languageRequest {
  std::string language;
};
BOOST_DESCRIBE_STRUCT(languageRequest, (), (language))
constexpr json::Field kLanguageFields[] = {{"language", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const languageRequest*) {
  return kLanguageFields;
}

struct ClientConfig {
  std::string roundcube_url;
};
BOOST_DESCRIBE_STRUCT(ClientConfig, (), (roundcube_url))

namespace {

// Codes are compared exactly as written here: "de" passes, while "DE" and "de-DE" are refused by
// SetLanguage.
constexpr std::string_view kLanguages[] = {"de", "en", "fr", "es", "nl", "tr", "pl", "it",
                                           "pt", "ru", "ja", "cs", "sv", "ro", "zh"};
constexpr std::string_view kSetLanguageSql =
    "UPDATE users SET language = $2, updated_at = now() WHERE id = $1";


}  // namespace

// The checks run in a fixed order: login, body, policy for the new password, stored user, current
// password, and only then the new hash. Nothing is written until all of them have passed, and each
// failure answers and returns at once.
void SettingsHandler::ChangePassword(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  changePasswordRequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;
  // The policy's own text goes out as both error and message. Testing it here refuses a weak
  // password before the user is read and before any bcrypt work is spent.
  if (auto st = ValidatePassword(*settings_, req.new_password); !st)
    return answer(c, {400, st.error().message(), st.error().message()});
  auto user = found(c, db::find<models::User>(*db_, me->user_id),
                    {.log = "failed to read user for password change",
                     .not_found = Answer{404, "user not found", "Benutzer nicht gefunden"}});
  if (!user) return;
  // Being logged in is not enough: the current password must match the stored hash, so an open
  // session alone cannot replace it.
  if (!crypto::VerifyPassword(user->password, req.current_password))
    return answer(c, kWrongPassword);
  // Hashing comes before the store, so storePassword receives only the hash and a hashing failure
  // leaves the old password in place.
  auto hash = found(c, crypto::HashPassword(req.new_password, crypto::kBcryptCost),
                    {.log = "failed to hash password"});
  if (!hash) return;
  // The caller's own session stays; every other one of the user ends.
  if (auto r = storePassword(*db_, user->id, *hash, me->jti); !r)
    return answer_error(c, r.error(),
                        {.log = "failed to update password",
                         .internal = {500, "internal server error",
                                      "Passwort konnte nicht geändert werden"}},
                        {{"user_id", user->id}});
  // Reached only once the new hash is stored. Neither the log line nor the audit call carries a
  // password or hash, and it must stay so.
  log::info("password changed", {{"user_id", user->id}});
  LogAction(*db_, c, "update", "password", 0, "", "");
  c.respond(200, std::optional<int>(), "Passwort erfolgreich geändert");
}

void SettingsHandler::GetConfig(http::Context& c) {
  c.ok(ClientConfig{.roundcube_url = opt_.roundcube_url});
}

// The user id comes from the request context here, not from the claims as in ChangePassword; a
// missing id and the id 0 both end in 401. Failures use the error-only envelope throughout.
void SettingsHandler::SetLanguage(http::Context& c) {
  const uint64_t* user_id = c.get_as<uint64_t>(middleware::kUserIDKey);
  if (!user_id || *user_id == 0) return answer(c, {401, "unauthorized"}, Envelope::kErrorOnly);
  auto req = bodyAs<languageRequest>(c, {.message = "", .envelope = Envelope::kErrorOnly});
  if (!req) return;
  // Checked before the write, so only a code from kLanguages can reach the users table through
  // this method.
  if (std::ranges::find(kLanguages, req->language) == std::end(kLanguages))
    return answer(c, {400, "unsupported language"}, Envelope::kErrorOnly);
  if (auto r = db_->exec(kSetLanguageSql, {*user_id, req->language}); !r)
    return answer_error(c, r.error(),
                        {.log = "failed to update language",
                         .internal = {500, "failed to update language"},
                         .envelope = Envelope::kErrorOnly},
                        {{"user_id", *user_id}});
  // The request struct doubles as the answer, so a field added to it would also show up in what
  // the caller gets back.
  c.ok(languageRequest{.language = req->language});
}

}  // namespace zorvik::handlers
