// The panel-wide backup targets: eighteen stored keys, two of them secrets
// that are stored encrypted and shown only as a mask, and the connection
// test of a target through the default server's agent.
#include <map>

#include "agent/backup_endpoints.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/settings/server_settings_handler.h"
#include "handlers/settings/write_settings.h"
#include "http/context.h"
#include "log/log.h"
#include "models/rules.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kEinstellungKonnteNichtVerschl{
    500, "Einstellung konnte nicht verschlüsselt werden", ""};
constexpr Answer kNoAgentConfigured{503, "no agent configured", "Kein Agent verfügbar"};

// The update stores keys from this list and drops others. A further secret needs more than an
// entry here: the masking in GetBackupSettings, the mask check and encryption in
// UpdateBackupSettings and the decryption in TestBackupConnection each name the two secrets
// themselves.
constexpr std::string_view kBackupKeys[] = {
    "backup_default_target",    "backup_local_path",        "backup_s3_endpoint",
    "backup_s3_bucket",         "backup_s3_access_key",     "backup_s3_secret_key",
    "backup_s3_path",           "backup_ftp_host",          "backup_ftp_port",
    "backup_ftp_user",          "backup_ftp_password",      "backup_ftp_path",
    "backup_ftp_tls",           "backup_ftp_no_check_cert", "backup_default_retention",
    "backup_default_frequency", "backup_default_hour",      "backup_auto_schedule"};

constexpr std::string_view kS3Secret = "backup_s3_secret_key";
constexpr std::string_view kFTPSecret = "backup_ftp_password";

constexpr Answer kSecretRequired{400, "secret_required", "Bitte das Passwort erneut eingeben"};

using Values = std::map<std::string, std::string>;

// A missing key and an empty value look the same to the caller. Where the difference counts, as in
// the update, the map is searched directly.
std::string value_of(const Values& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

// An empty port means the standard one, on either side of a comparison.
std::string ftp_port(std::string port) { return port.empty() ? "21" : port; }

// What a secret is bound to: the mask may stand for the stored secret only
// while these match the stored target, or the secret would be sent to a
// server the administrator never gave it to.
struct Target {
  // Plain positions without a meaning of their own: S3 fills two and leaves c empty, FTP uses
  // three. A target is compared only with one built by the same function.
  std::string a, b, c;
  bool operator==(const Target&) const = default;
};
Target s3_target(std::string endpoint, std::string access_key) {
  return {std::move(endpoint), std::move(access_key), {}};
}
// The port is normalised here so that both sides get the same treatment: a stored empty port and a
// sent "21" compare as equal, and the secret need not be typed again.
Target ftp_target(std::string host, std::string port, std::string user) {
  return {std::move(host), ftp_port(std::move(port)), std::move(user)};
}
Target stored_s3(const Values& stored) {
  return s3_target(value_of(stored, "backup_s3_endpoint"), value_of(stored, "backup_s3_access_key"));
}
Target stored_ftp(const Values& stored) {
  return ftp_target(value_of(stored, "backup_ftp_host"), value_of(stored, "backup_ftp_port"),
                    value_of(stored, "backup_ftp_user"));
}

bool is_backup_key(std::string_view key) {
  return std::ranges::find(kBackupKeys, key) != std::end(kBackupKeys);
}

}  // namespace

// An empty value means no secret is set and skips decryption. When Decrypt reports a failure the
// stored text is returned as it stands, so a row holding plain text still yields its value. The
// caller cannot tell the two cases apart.
std::string ServerSettingsHandler::decryptBackupSetting(std::string_view stored) const {
  if (stored.empty()) return {};
  auto clear = crypto::Decrypt(key_, stored);
  return clear ? *clear : std::string(stored);
}

void ServerSettingsHandler::GetBackupSettings(http::Context& c) {
  auto values = models::LoadBackupSettings(*db_);
  // An empty secret stays empty, so the client can tell "not set" from "set but hidden". The mask
  // sent back later is what the update and the connection test recognise as "keep the stored one".
  for (std::string_view key : {kS3Secret, kFTPSecret})
    if (auto it = values.find(std::string(key)); it != values.end() && !it->second.empty())
      it->second = kSecretMask;
  c.respond(200, values, "");
}

void ServerSettingsHandler::UpdateBackupSettings(http::Context& c) {
  auto body = bodyAs<Values>(c, {.message = ""});
  if (!body) return;

  // The mask is a marker, not a password. The stored settings are loaded below only when at least
  // one secret carries it.
  const bool s3_masked = value_of(*body, kS3Secret) == kSecretMask;
  const bool ftp_masked = value_of(*body, kFTPSecret) == kSecretMask;
  if (s3_masked || ftp_masked) {
    const Values stored = models::LoadBackupSettings(*db_);
    // The target after this write: the body's value where it names the key.
    auto after = [&](std::string_view key) {
      // Searched directly because an empty value in the body counts as a change. With "2121"
      // stored and an empty port sent, the port after the write is "21"; the targets differ and
      // the password is asked for again.
      auto it = body->find(std::string(key));
      return it != body->end() ? it->second : value_of(stored, key);
    };
    if (s3_masked && s3_target(after("backup_s3_endpoint"), after("backup_s3_access_key")) !=
                         stored_s3(stored))
      return answer(c, kSecretRequired);
    if (ftp_masked && ftp_target(after("backup_ftp_host"), after("backup_ftp_port"),
                                 after("backup_ftp_user")) != stored_ftp(stored))
      return answer(c, kSecretRequired);
  }

  // The pairs are collected first and written in one call at the end, so a secret that cannot be
  // encrypted ends the request before anything is stored.
  std::vector<SettingPair> pairs;
  for (const auto& [key, value] : *body) {
    if (!is_backup_key(key)) continue;
    const bool secret = key == kS3Secret || key == kFTPSecret;
    // Skipping the pair leaves the stored secret in place; without this line the mask itself would
    // be encrypted and saved as the new password.
    if (secret && value == kSecretMask) continue;
    // An empty secret is written as an empty text, not as an encrypted one. That is how a secret
    // is removed, and both the masking and decryptBackupSetting rely on empty meaning "none".
    if (!secret || value.empty()) {
      pairs.emplace_back(key, value);
      continue;
    }
    auto sealed = crypto::Encrypt(key_, value);
    if (!sealed) {
      // The log entry names the key and the error but leaves out the value, which is the secret in
      // clear.
      log::error("failed to encrypt backup setting", {{"error", sealed.error()}, {"key", key}});
      return answer(c, kEinstellungKonnteNichtVerschl);
    }
    pairs.emplace_back(key, std::move(*sealed));
  }
  if (!WriteSettings(c, *settings_, pairs,
                     {.log = "failed to upsert backup setting",
                      .error = "Backup-Einstellung konnte nicht gespeichert werden"}))
    return;
  AnswerSaved(c, "Backup-Einstellungen aktualisiert");
}

void ServerSettingsHandler::TestBackupConnection(http::Context& c) {
  // The agent is looked up before the body is read, so without one the answer is 503 even when the
  // body is malformed.
  auto agent = resolver_->DefaultClient();
  if (!agent) return answer_failure(c, "backup connection test: no agent", kNoAgentConfigured);
  auto req = bodyAs<agent::TestBackupConnectionRequest>(c, {.message = ""});
  if (!req) return;

  const bool s3_masked = req->s3_secret_key == kSecretMask;
  const bool ftp_masked = req->ftp_password == kSecretMask;
  if (s3_masked || ftp_masked) {
    const Values stored = models::LoadBackupSettings(*db_);
    if (s3_masked && s3_target(req->s3_endpoint, req->s3_access_key) != stored_s3(stored))
      return answer(c, kSecretRequired);
    if (ftp_masked &&
        ftp_target(req->ftp_host, req->ftp_port, req->ftp_user) != stored_ftp(stored))
      return answer(c, kSecretRequired);
    // The real secret replaces the mask only after both target checks have passed, and only in the
    // request passed to the agent; the answer to the client does not contain it.
    if (s3_masked) req->s3_secret_key = decryptBackupSetting(value_of(stored, kS3Secret));
    if (ftp_masked) req->ftp_password = decryptBackupSetting(value_of(stored, kFTPSecret));
  }

  if (auto st = agent::TestBackupConnection(*agent, c.call_context(), *req); !st)
    return answer_error(c, st.error(),
                        {.log = "backup connection test failed",
                         .internal = {502, shown(st.error()), "Verbindungstest fehlgeschlagen"}});
  c.respond(200, nullptr, "Verbindung erfolgreich");
}

}  // namespace zorvik::handlers
