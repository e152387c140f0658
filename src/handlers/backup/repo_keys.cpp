// Repository keys and identities: every schedule gets a random key of its
// own, and no two active schedules may share a repository, since each would
// open it with its own key and one of them would fail with a wrong password.

#include <map>

#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "log/log.h"
#include "services/backup/backup_requests.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

constexpr json::Field kSetEncryptionKeyFields[] = {{"encryption_key", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const setEncryptionKeyReq*) {
  return kSetEncryptionKeyFields;
}

namespace {

using models::BackupSchedule;
using services::ScheduleKind;

constexpr std::string_view kKeyMissing = "Encryption Key fehlt";
constexpr Answer kEmptyKey{400, "empty key", "Encryption Key darf nicht leer sein"};
constexpr Answer kNoPanelKey{500, "encryption key not configured",
                             "Panel-Verschlüsselung nicht konfiguriert"};
constexpr std::string_view kNotEncrypted = "Encryption Key konnte nicht verschlüsselt werden";
constexpr std::string_view kNotStored = "Encryption Key konnte nicht gespeichert werden";
constexpr std::string_view kNotDecrypted = "Encryption Key konnte nicht entschlüsselt werden";

std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string orSetting(std::string_view own, std::string_view key, const PanelSettingFn& setting) {
  return own.empty() ? setting(key) : std::string(own);
}

}  // namespace

std::string repoIdentity(const BackupSchedule& s, const PanelSettingFn& setting) {
  std::string host, path;
  if (s.target == services::kTargetS3) {
    host = orSetting(s.s3_bucket, "backup_s3_bucket", setting);
    path = orSetting(s.s3_path, "backup_s3_path", setting);
  } else if (s.target == services::kTargetFTP) {
    host = orSetting(s.ftp_host, "backup_ftp_host", setting);
    path = orSetting(s.ftp_path, "backup_ftp_path", setting);
  } else {
    host = "local";
    path = setting("backup_local_path");
  }
  std::string owner;
  switch (services::KindOf(s)) {
    case ScheduleKind::kPanel:
      owner = "panel";
      break;
    case ScheduleKind::kNode:
      if (s.node_server_id) {
        owner = "node:" + std::to_string(*s.node_server_id);
        break;
      }
      [[fallthrough]];
    default:
      owner = s.customer_id ? "cust:" + std::to_string(*s.customer_id) : "server";
  }
  std::string id = s.target;
  id += '|';
  id += text::to_lower_ascii(host);
  id += '|';
  id += trimSlashes(path);
  id += '|';
  id += owner;
  return id;
}

std::optional<uint64_t> conflictingScheduleID(const BackupSchedule& s,
                                              const std::vector<BackupSchedule>& active,
                                              const PanelSettingFn& setting) {
  const std::string mine = repoIdentity(s, setting);
  for (const auto& other : active)
    if (other.id != s.id && repoIdentity(other, setting) == mine) return other.id;
  return std::nullopt;
}

Result<std::string> generateRepoKey(const crypto::Key& key) {
  if (key.empty()) return fail("encryption key not configured");
  const std::string plain = crypto::RandomHex(32);
  if (plain.size() != 64) return fail("generate random key: random source failed");
  auto sealed = crypto::Encrypt(key, plain);
  if (!sealed) return fail("encrypt repo key: " + sealed.error().message());
  return std::move(*sealed);
}

bool BackupHandler::checkRepoConflict(http::Context& c, const BackupSchedule& s) {
  auto active = db::list(*db_, db::Query<BackupSchedule>()
                                   .where_eq(&BackupSchedule::active, true)
                                   .where("id <> $1", {s.id})
                                   .order_by(&BackupSchedule::id));
  // A failed read counts as no schedules.
  if (!active) {
    log::warn("repository conflict check: schedules unreadable", {{"error", active.error()}});
    return false;
  }
  // One read per setting and check: identities share the same few keys.
  std::map<std::string, std::string, std::less<>> seen;
  const PanelSettingFn setting = [&](std::string_view key) -> std::string {
    if (auto it = seen.find(key); it != seen.end()) return it->second;
    return seen.emplace(std::string(key), settings_->getPanelSetting(key, "")).first->second;
  };
  const auto other = conflictingScheduleID(s, *active, setting);
  if (!other) return false;
  const std::string message =
      "Zeitplan #" + std::to_string(*other) +
      " sichert bereits in dasselbe Repository (gleiches Ziel und derselbe Bereich). Zwei "
      "Zeitpläne dürfen nicht dasselbe Repository belegen — sonst schlägt einer mit „wrong "
      "password“ fehl.";
  answer(c, Answer{409, "repo_conflict", message});
  return true;
}

void BackupHandler::setEncryptionKey(http::Context& c, const BackupSchedule& s) {
  setEncryptionKeyReq in;
  if (!c.bind(in, kKeyMissing)) return;
  const std::string_view trimmed = text::trim_space(in.encryption_key);
  if (trimmed.empty()) return answer(c, kEmptyKey);
  if (enc_key_.empty()) return answer(c, kNoPanelKey);
  auto sealed = crypto::Encrypt(enc_key_, trimmed);
  if (!sealed) {
    const std::string why = sealed.error().message();
    return answer(c, Answer{500, why, kNotEncrypted});
  }
  auto written = db::update_id<BackupSchedule>(*db_, s.id, {{&BackupSchedule::repo_key_enc, *sealed}});
  if (!written) {
    const std::string why = written.error().message();
    log::error("backup schedule: storing the repository key failed",
               {{"error", why}, {"id", s.id}});
    return answer(c, Answer{500, why, kNotStored});
  }
  c.ok(std::map<std::string, bool>{{"ok", true}});
}

void BackupHandler::returnEncryptionKey(http::Context& c, const BackupSchedule& s) {
  auto password = services::resticPassword(enc_key_, jwt_secret_, s);
  if (!password) {
    const std::string why = password.error().message();
    return answer(c, Answer{500, why, kNotDecrypted});
  }
  c.ok(std::map<std::string, std::string>{{"encryption_key", *password}});
}

void BackupHandler::AdminGetEncryptionKey(http::Context& c) {
  if (auto s = resolveSchedule(c)) returnEncryptionKey(c, *s);
}
void BackupHandler::CustomerGetEncryptionKey(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) returnEncryptionKey(c, *s);
}
void BackupHandler::AdminSetEncryptionKey(http::Context& c) {
  if (auto s = resolveSchedule(c)) setEncryptionKey(c, *s);
}
void BackupHandler::CustomerSetEncryptionKey(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) setEncryptionKey(c, *s);
}

}  // namespace zorvik::handlers
