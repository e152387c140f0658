// Repository keys and identities: every schedule gets a random key of its
// own, and no two active schedules may share a repository, since each would
// open it with its own key and one of them would fail with a wrong password.

#include <chrono>
#include <map>

#include "agent/backup_endpoints.h"
#include "agent/client.h"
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
// Found through the type of its argument. The pointer is never read, it just selects the overload
// for this request type, so a null pointer of the right type is enough.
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
constexpr Answer kInvalidKey{400, "invalid key", "Encryption Key enthält unzulässige Zeichen"};
// Used at two points of a key change: when the new key does not open the repository, and when the
// store step declines because the backups have changed since they were read.
constexpr Answer kKeyHasSnapshots{
    409, "repo_has_snapshots",
    "Das Repository enthält noch Sicherungen mit dem bisherigen Schlüssel"};
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
// The key goes to restic on the agent as the repository password.
constexpr size_t kMaxKey = 1024;
// The caller's request waits for the check this long at most, since keyOpensRepository() runs
// before the answer and not in a job.
constexpr auto kKeyCheckDeadline = std::chrono::seconds(180);

// "/a/b/" becomes "a/b" and "///" becomes empty; slashes inside stay. The result is a view into
// the caller's text and must not outlive it.
std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The schedule's own value wins, and the setting is not even read then. An empty value means "use
// the panel-wide one".
std::string orSetting(std::string_view own, std::string_view key, const PanelSettingFn& setting) {
  return own.empty() ? setting(key) : std::string(own);
}

}  // namespace

// Builds the text by which two schedules are compared, as target|host|path|owner. For customer 7
// with bucket "Backups" and path "/srv/" it ends in "|backups|srv|cust:7". Two schedules conflict
// exactly when these texts are equal, so a field that decides where a repository lies has to be
// part of it.
std::string repoIdentity(const BackupSchedule& s, const PanelSettingFn& setting) {
  std::string host, path;
  // Panel settings fill the gaps before the comparison. A schedule with an empty bucket thus
  // matches one that names the panel's bucket outright, as both end up in the same place.
  if (s.target == services::kTargetS3) {
    host = orSetting(s.s3_bucket, "backup_s3_bucket", setting);
    path = orSetting(s.s3_path, "backup_s3_path", setting);
  } else if (s.target == services::kTargetFTP) {
    host = orSetting(s.ftp_host, "backup_ftp_host", setting);
    path = orSetting(s.ftp_path, "backup_ftp_path", setting);
  } else {
    // Any target other than S3 and FTP lands here. The place is the same for all of these, so the
    // owner part alone keeps them apart.
    host = "local";
    path = setting("backup_local_path");
  }
  std::string owner;
  switch (services::KindOf(s)) {
    case ScheduleKind::kPanel:
      owner = "panel";
      break;
    case ScheduleKind::kNode:
      // A node schedule without a server has no node id to name, so it falls through and is named
      // by its customer or as "server".
      if (s.node_server_id) {
        owner = "node:" + std::to_string(*s.node_server_id);
        break;
      }
      [[fallthrough]];
    default:
      // The prefixes keep the id ranges apart: node 7 and customer 7 give "node:7" and "cust:7"
      // and do not collide.
      owner = s.customer_id ? "cust:" + std::to_string(*s.customer_id) : "server";
  }
  std::string id = s.target;
  id += '|';
  // The host is compared without regard to case, the path with it: "Backups" and "backups" are one
  // bucket here, while "/Srv" and "/srv" stay two paths.
  id += text::to_lower_ascii(host);
  id += '|';
  id += trimSlashes(path);
  id += '|';
  id += owner;
  return id;
}

// Returns the first match in the order of the list. The schedule is skipped by its id, so that an
// update is not reported as a conflict with its own stored row. Identities are built anew for each
// entry, which is why the setting lookup should be cheap.
std::optional<uint64_t> conflictingScheduleID(const BackupSchedule& s,
                                              const std::vector<BackupSchedule>& active,
                                              const PanelSettingFn& setting) {
  const std::string mine = repoIdentity(s, setting);
  for (const auto& other : active)
    if (other.id != s.id && repoIdentity(other, setting) == mine) return other.id;
  return std::nullopt;
}

Result<std::string> generateRepoKey(const crypto::Key& key) {
  // An empty panel key would leave nothing to seal the new key with, so no key is made at all.
  if (key.empty()) return fail("encryption key not configured");
  const std::string plain = crypto::RandomHex(32);
  // 32 random bytes are 64 hex digits. Another length means the random source did not deliver, and
  // a short key must not become a repository password.
  if (plain.size() != 64) return fail("generate random key: random source failed");
  auto sealed = crypto::Encrypt(key, plain);
  if (!sealed) return fail("encrypt repo key: " + sealed.error().message());
  return std::move(*sealed);
}

// True means "stop, the answer has been sent", both for a conflict and for a failed read. The
// caller must not write or answer after it; false leaves the context untouched.
bool BackupHandler::checkRepoConflict(http::Context& c, const BackupSchedule& s) {
  // Inactive schedules are not compared, so the check is needed again when one is switched on. The
  // order by id makes the reported conflict the one with the lowest id.
  auto active = db::list(*db_, db::Query<BackupSchedule>()
                                   .where_eq(&BackupSchedule::active, true)
                                   .where("id <> $1", {s.id})
                                   .order_by(&BackupSchedule::id));
  // Unread schedules are no "no conflict": the write waits for a read.
  if (!active) {
    answer_error(c, active.error(),
                 {.log = "repository conflict check: schedules unreadable",
                  .internal = kInternal,
                  .envelope = Envelope::kPlain},
                 {{"id", s.id}});
    return true;
  }
  // One read per setting and check: identities share the same few keys.
  std::map<std::string, std::string, std::less<>> seen;
  // Captures the map by reference and is therefore valid just within this check. With fifty
  // schedules on the panel's bucket the setting is read once, and a change made meanwhile cannot
  // give two of them different identities.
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

// The order matters: cheap checks of the text come first, then the sealing, then the test against
// the repository, and the row is written last. Any failure on the way leaves the old key in force.
void BackupHandler::setEncryptionKey(http::Context& c, const BackupSchedule& s) {
  setEncryptionKeyReq in;
  if (!bindInto(c, in, {.message = kKeyMissing})) return;
  // A view into the request, which has to stay alive and unchanged until the key is sealed. The
  // trimmed form is what gets stored, so blanks around a pasted key do not become part of the
  // password.
  const std::string_view trimmed = text::trim_space(in.encryption_key);
  if (trimmed.empty()) return answer(c, kEmptyKey);
  // The limit counts bytes, not characters: 1024 bytes pass and 1025 are refused. A key with
  // umlauts reaches it earlier, as each takes two bytes in UTF-8.
  if (trimmed.size() > kMaxKey || text::has_control(trimmed)) return answer(c, kInvalidKey);
  if (enc_key_.empty())
    return answer_failure(c, "backup key: no panel encryption key configured", kNoPanelKey,
                          Envelope::kData, {{"id", s.id}});
  // Sealed before the check because keyOpensRepository() puts it into a schedule, where the key is
  // expected in its encrypted form.
  auto sealed = crypto::Encrypt(enc_key_, trimmed);
  if (!sealed)
    return answer_error(c, sealed.error(),
                        {.log = "backup key: encrypting the key failed",
                         .internal = {500, shown(sealed.error()), kNotEncrypted}},
                        {{"id", s.id}});
  // Snapshots written with the old key are readable with nothing else:
  // the key changes only when the new one opens the repository too.
  auto live = found(c, services::HasLiveBackups(*db_, s.id),
                    {.log = "backup key: reading the live backups failed", .internal = kInternal},
                    {{"id", s.id}});
  if (!live) return;
  // Without live backups nothing can become unreadable, so the new key is taken untested and no
  // agent is needed.
  if (*live && !keyOpensRepository(c, s, *sealed)) return;
  // The result has two levels: an error means the write failed, false means that it was declined.
  // Both must be looked at before the answer says ok.
  auto written = services::StoreRepoKey(*db_, s.id, *sealed, *live, now());
  if (!written)
    return answer_error(c, written.error(),
                        {.log = "backup schedule: storing the repository key failed",
                         .internal = {500, shown(written.error()), kNotStored}},
                        {{"id", s.id}});
  // Not stored: a backup finished since the read (or the row went).
  if (!*written) return answer(c, kKeyHasSnapshots);
  c.ok(std::map<std::string, bool>{{"ok", true}});
}

// Tries the new key by listing the repository's snapshots with it. False means that the answer has
// been sent, whether the repository could not be reached through an agent or did not open.
bool BackupHandler::keyOpensRepository(http::Context& c, const BackupSchedule& s,
                                       const std::string& sealed) {
  // A copy carries the new key, so the normal way to the repository can be used while the stored
  // schedule keeps the old one.
  BackupSchedule with = s;
  with.repo_key_enc = sealed;
  auto repo = repositoryOf(c, with, Envelope::kData);
  if (!repo) return false;
  auto listed = agent::BackupSnapshots(*repo->agent, c.call_context().limited(kKeyCheckDeadline),
                                       repo->owner, repo->access);
  // A listing that succeeds is the proof, even with no snapshots in it. Any error counts against
  // the key, a passed deadline included: a change without proof could lock the old backups.
  if (listed) return true;
  log::warn("backup key change refused: the new key does not open the repository",
            {{"schedule_id", s.id}, {"error", listed.error()}});
  answer(c, kKeyHasSnapshots);
  return false;
}

// Answers with the password in its decrypted form, the one that restic needs when the repository
// is opened by hand.
void BackupHandler::returnEncryptionKey(http::Context& c, const BackupSchedule& s) {
  auto password = services::resticPassword(enc_key_, jwt_secret_, s);
  if (!password)
    return answer_error(c, password.error(),
                        {.log = "backup key: decrypting the key failed",
                         .internal = {500, shown(password.error()), kNotDecrypted}},
                        {{"id", s.id}});
  c.ok(std::map<std::string, std::string>{{"encryption_key", *password}});
}

void BackupHandler::AdminGetEncryptionKey(http::Context& c) {
  // The admin and customer variants differ in the lookup alone. An empty result ends the request
  // without another answer from here; the same holds for the three methods below.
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
