// The repository credentials, the target rules, the agent choice and the
// run and snapshot requests of backup schedules, on the real tables and
// against the stand-in agent.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "json/json.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/backup/backup_requests.h"
#include "services/settings/settings.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::services {
namespace {

using models::BackupJob;
using models::BackupSchedule;

// Serves twice: as the secret of the legacy passwords and as the text the panel key is derived
// from. The functions under test take the two separately, so a case can leave out either one.
constexpr std::string_view kJWT = "test-jwt-secret";
// HMAC-SHA-256 under kJWT of the label and the customer id: existing
// repositories depend on these staying the same.
constexpr std::string_view kLegacy7 = "1a85b1f876ba3852bcbb94b3149a17b6293968358ba2e0b4f646dc6de858d739";
// The password for customer id 0. On the request side a schedule that belongs to no customer and
// has no key of its own falls back to it.
constexpr std::string_view kLegacy0 = "599dfe6199268508566e94b73275a1c0152672511df7ab4d325a6ce36d7363bc";

// Derived on the first call and kept, so whatever seal() made in one test opens with the same key
// in the next.
const crypto::Key& key() {
  static const crypto::Key k = crypto::DeriveKey(kJWT);
  return k;
}
// Makes the stored form of a secret. Tests compare what comes out after opening, and leave the
// stored text itself out of the comparison.
std::string seal(std::string_view clear) { return crypto::Encrypt(key(), clear).value(); }
// Sealed under a panel key that is not this panel's.
std::string foreign(std::string_view clear) {
  // The value is well formed and fails only when it is opened with key(), so it reaches the
  // authentication step that plain garbage need not reach.
  return crypto::Encrypt(crypto::DeriveKey("another panel"), clear).value();
}
// What Decrypt says about a stored value that does not open.
std::string decrypt_error(std::string_view stored) {
  // Takes the wording from Decrypt itself, so a case can expect it without fixing the text here.
  // Should the value open after all, "opened" stands where an error was expected and the
  // comparison fails.
  auto r = crypto::Decrypt(key(), stored);
  return r ? "opened" : r.error().message();
}

// --- pure rules ------------------------------------------------------------------

TEST(BackupCredentials, LegacyPasswordIsTheLabelledHMACOfTheCustomerID) {
  // The fixed values pin both inputs: the id changes the password, as 7 and 0 show, and so does
  // the secret. A change in the derivation would lock existing repositories, so a failure here
  // must not be cured by new constants.
  EXPECT_EQ(deriveResticPassword(kJWT, 7), kLegacy7);
  EXPECT_EQ(deriveResticPassword(kJWT, 0), kLegacy0);
  EXPECT_NE(deriveResticPassword("other secret", 7), kLegacy7);
}

// The scheduler uses resolveResticPassword, the request side resticPassword. They agree wherever a
// key is stored and part in two cases. Without a key, a schedule with no customer is an error for
// the scheduler but gets the customer-0 password on the request side. Without a JWT secret, the
// scheduler still derives from the empty text while the request side refuses.
TEST(BackupCredentials, RepositoryPasswordOfBothSides) {
  const std::string repo_key(64, 'a');
  struct Case {
    const char* name;
    BackupSchedule s;
    std::string_view jwt;
    std::string scheduler;  // password, or "error: …"
    std::string request;
  } cases[] = {
      {"customer without key", {.id = 5, .customer_id = 7, .backup_type = "customer"}, kJWT,
       std::string(kLegacy7), std::string(kLegacy7)},
      {"customer with key", {.id = 5, .customer_id = 7, .backup_type = "customer", .repo_key_enc = seal(repo_key)},
       kJWT, repo_key, repo_key},
      // A key of its own that cannot be opened is an error: the legacy
      // password opens no repository that key wrote.
      {"key that does not decrypt",
       {.id = 5, .customer_id = 7, .backup_type = "customer", .repo_key_enc = "garbage"}, kJWT,
       "error: repository key of schedule 5: " + decrypt_error("garbage"),
       "error: repository key of schedule 5: " + decrypt_error("garbage")},
      {"key sealed under another panel key",
       {.id = 5, .customer_id = 7, .backup_type = "customer", .repo_key_enc = foreign(repo_key)},
       kJWT, "error: repository key of schedule 5: decrypt: message authentication failed",
       "error: repository key of schedule 5: decrypt: message authentication failed"},
      {"server-wide key that does not decrypt",
       {.id = 5, .backup_type = "customer", .repo_key_enc = foreign(repo_key)}, kJWT,
       "error: repository key of schedule 5: decrypt: message authentication failed",
       "error: repository key of schedule 5: decrypt: message authentication failed"},
      {"server-wide without key", {.id = 5, .backup_type = "customer"}, kJWT,
       "error: server-wide schedule 5 has no RepoKeyEnc; cannot derive restic password",
       std::string(kLegacy0)},
      {"panel without key", {.id = 6, .backup_type = "panel"}, kJWT,
       "error: server-wide schedule 6 has no RepoKeyEnc; cannot derive restic password",
       std::string(kLegacy0)},
      {"node with key", {.id = 6, .backup_type = "node", .node_server_id = 3, .repo_key_enc = seal(repo_key)},
       kJWT, repo_key, repo_key},
      {"no JWT secret", {.id = 8, .customer_id = 7, .backup_type = "customer"}, "",
       deriveResticPassword("", 7),
       "error: no encryption key and no JWT_SECRET configured — cannot derive restic password "
       "for schedule 8"},
      {"no JWT secret but a key", {.id = 8, .backup_type = "panel", .repo_key_enc = seal(repo_key)}, "",
       repo_key, repo_key},
  };
  // Folds value and error into one text in the form used by the table, so a password can never
  // pass for an error or the other way round.
  auto show = [](const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the warnings of earlier cases out of the count.
    testing::LogCapture logs;
    EXPECT_EQ(show(resolveResticPassword(key(), c.jwt, c.s)), c.scheduler);
    EXPECT_EQ(show(resticPassword(key(), c.jwt, c.s)), c.request);
    // Only a stored key that does not open is logged. Both sides run inside the same capture and
    // warn once each, which makes 2. A missing key or secret is an error without this warning.
    const bool broken = c.scheduler.starts_with("error: repository key");
    const auto logged = logs.with_msg("backup: repository key does not decrypt");
    EXPECT_EQ(logged.size(), broken ? 2u : 0u);
    // All cases with a broken key use schedule 5, so one number fits every line.
    for (const auto& w : logged) EXPECT_EQ(w.at("schedule_id").as_int64(), 5);
  }
  // Without the panel key a stored key cannot be opened either.
  const BackupSchedule sealed{.id = 9, .customer_id = 7, .backup_type = "customer",
                              .repo_key_enc = seal(repo_key)};
  // An empty panel key is an error too, even though this schedule has a customer and a legacy
  // password could be derived for it.
  EXPECT_EQ(show(resticPassword({}, kJWT, sealed)),
            "error: repository key of schedule 9: encryption key not configured");
  EXPECT_EQ(show(resolveResticPassword({}, kJWT, sealed)),
            "error: repository key of schedule 9: encryption key not configured");
}

// Every target field a customer gives reaches the agent: the form of each,
// then the addresses of the two hosts the agent dials.
TEST(BackupTargets, FormAndHostsOfTheFields) {
  // The two checks run in turn: hosts are looked at only after a sound form. In a row with a form
  // error the last column is therefore empty and never compared.
  struct Case {
    const char* name;
    BackupTargetFields f;
    std::string form;   // "" when the form is sound, else the error
    std::string hosts;  // of the hosts' check, after a sound form
  };
  // Fields are views: the texts they view live here.
  const std::string long_host = std::string(250, 'a') + ".org";
  // 256 characters, refused for length alone, as each single character is allowed in a bucket
  // name. The host above has 250 + 4 = 254 characters.
  const std::string long_bucket(256, 'b');
  // The length is passed because the literal alone would end at the NUL. The field would then hold
  // just "p", and the case would test nothing.
  const std::string nul_password("p\0X", 3);
  // One message serves every refused address, whether it was written as a literal or came from a
  // lookup, so the answer does not tell which internal address was hit.
  const std::string internal(kURLInternal);
  // The rows come in pairs that mark the limits. ".." is refused anywhere in a bucket name, but in
  // a path only as a whole component: "backups/a..b" is sound and "a/.." is not. Blanks are
  // allowed in the secret key and the FTP password but not in the access key, the host or the TLS
  // mode.
  const Case cases[] = {
      {"nothing given", {}, "", ""},
      {"a sound target",
       {.s3_bucket = "Offsite.backups_1-a", .s3_path = "/site-data/2026", .s3_endpoint = "https://s3.example.org:9000/",
        .s3_access_key = "AKIA+/x=", .s3_secret_key = "s e c r e t", .ftp_host = "ftp.example.org",
        .ftp_user = "u@example.org", .ftp_password = "p w", .ftp_path = "backups/a..b", .ftp_tls = "explicit"},
       "", ""},
      {"public literals", {.s3_endpoint = "http://8.8.8.8", .ftp_host = "2001:4860::8888"}, "", ""},
      {"bucket with a line feed", {.s3_bucket = "b\nX"}, "invalid s3_bucket", ""},
      {"bucket with a slash", {.s3_bucket = "b/x"}, "invalid s3_bucket", ""},
      {"bucket with ..", {.s3_bucket = "a..b"}, "invalid s3_bucket", ""},
      {"bucket too long", {.s3_bucket = long_bucket}, "invalid s3_bucket", ""},
      {"path climbing", {.s3_path = "../../X"}, "invalid s3_path", ""},
      {"path ending in ..", {.s3_path = "a/.."}, "invalid s3_path", ""},
      {"path with a tab", {.s3_path = "a\tb"}, "invalid s3_path", ""},
      {"endpoint without scheme", {.s3_endpoint = "s3.example.org"}, "invalid s3_endpoint", ""},
      {"endpoint of another scheme", {.s3_endpoint = "file:///etc/passwd"}, "invalid s3_endpoint", ""},
      {"endpoint ftp", {.s3_endpoint = "ftp://s3.example.org"}, "invalid s3_endpoint", ""},
      {"endpoint host with ;", {.s3_endpoint = "https://a;b.example.org"}, "invalid s3_endpoint", ""},
      {"endpoint with a line feed", {.s3_endpoint = "https://s3.example.org/\nX"}, "invalid s3_endpoint", ""},
      {"endpoint path climbing", {.s3_endpoint = "https://s3.example.org/../x"}, "invalid s3_endpoint", ""},
      {"access key with a blank", {.s3_access_key = "AK X"}, "invalid s3_access_key", ""},
      {"secret with a line feed", {.s3_secret_key = "s\nX"}, "invalid s3_secret_key", ""},
      {"host with ;", {.ftp_host = "ftp.example.org;X"}, "invalid ftp_host", ""},
      {"host with a blank", {.ftp_host = "ftp example"}, "invalid ftp_host", ""},
      {"host too long", {.ftp_host = long_host}, "invalid ftp_host", ""},
      {"user with a line feed", {.ftp_user = "u\nX"}, "invalid ftp_user", ""},
      {"password with NUL", {.ftp_password = nul_password}, "invalid ftp_password", ""},
      {"ftp path climbing", {.ftp_path = "/a/../../X"}, "invalid ftp_path", ""},
      {"TLS mode with a blank", {.ftp_tls = "explicit x"}, "invalid ftp_tls", ""},
      {"endpoint on the metadata address", {.s3_endpoint = "http://169.254.169.254"}, "", internal},
      {"endpoint on loopback", {.s3_endpoint = "https://127.0.0.1:9000"}, "", internal},
      {"endpoint on IPv6 loopback", {.s3_endpoint = "http://[::1]/"}, "", internal},
      {"endpoint named to a private address", {.s3_endpoint = "https://minio.corp.example"}, "", internal},
      {"host on loopback", {.ftp_host = "127.0.0.1"}, "", internal},
      {"host private", {.ftp_host = "10.1.2.3"}, "", internal},
      {"host mapped IPv6", {.ftp_host = "::ffff:192.168.1.1"}, "", internal},
      {"host named to link-local", {.ftp_host = "ftp.corp.example"}, "", internal},
      {"a name the resolver does not know", {.ftp_host = "unknown.example"}, "", ""},
  };
  // Replaces the name lookup, so the test needs no network and the outcome does not depend on real
  // DNS records.
  URLGuard guard{.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    // The public address comes first and the private one second. A check that looked only at the
    // first answer would let this name through.
    if (host == "minio.corp.example") return std::vector<std::string>{"9.9.9.9", "10.0.0.5"};
    if (host == "ftp.corp.example") return std::vector<std::string>{"fe80::1"};
    if (host.ends_with(".example.org")) return std::vector<std::string>{"1.0.0.1"};
    // A failed lookup is not a refusal: the row with unknown.example expects no error, although
    // nothing is known about its address.
    return fail("lookup " + host + ": no such host");
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = CheckBackupTargetForm(c.f);
    EXPECT_EQ(form ? "" : form.error().message(), c.form);
    if (!form) {
      // The kind matters as well as the text: a bad field is invalid input and not an internal
      // failure.
      EXPECT_EQ(form.error().kind(), ErrorKind::kInvalid);
      continue;
    }
    auto hosts = CheckBackupTargetHosts(c.f, guard);
    EXPECT_EQ(hosts ? "" : hosts.error().message(), c.hosts);
  }
}

// The schedule's secrets differ in what happens when they do not open. The S3 secret becomes
// empty, also when the stored text was never sealed. The FTP password falls back to the older
// clear column, which is why this schedule has both, with different values.
TEST(BackupCredentials, SecretsAndSettingValues) {
  const BackupSchedule s{.id = 4, .s3_secret_key_enc = seal("s3-secret"), .ftp_password = "legacy",
                         .ftp_password_enc = seal("ftp-secret")};
  EXPECT_EQ(resolveS3SecretKey(key(), s), "s3-secret");
  EXPECT_EQ(resolveS3SecretKey({}, s), "");
  EXPECT_EQ(resolveS3SecretKey(key(), {.s3_secret_key_enc = "plain"}), "");
  EXPECT_EQ(resolveFTPPassword(key(), s, CredSide::kRequest), "ftp-secret");
  EXPECT_EQ(resolveFTPPassword({}, s, CredSide::kRequest), "legacy");

  // The two sides' warnings differ; both fall back to the legacy column.
  const BackupSchedule bad{.id = 4, .ftp_password = "legacy", .ftp_password_enc = "x"};
  // The request side and the scheduler must give the same password here and differ only in the
  // warning. The message is therefore part of the pair, and each side is captured on its own so
  // that exactly one line is found.
  for (auto [side, msg] : {std::pair{CredSide::kScheduler,
                                     "failed to decrypt FTPPasswordEnc in worker; falling back to legacy field"},
                           std::pair{CredSide::kRequest,
                                     "failed to decrypt FTPPasswordEnc; falling back to legacy field"}}) {
    testing::LogCapture logs;
    EXPECT_EQ(resolveFTPPassword(key(), bad, side), "legacy");
    ASSERT_EQ(logs.with_msg(msg).size(), 1u) << msg;
    EXPECT_EQ(logs.with_msg(msg)[0].at("schedule_id").as_int64(), 4);
  }

  // Settings are more lenient than the schedule's own columns: a value that is not sealed is
  // returned as it is, so older plain settings keep working. "stored plain" comes back unchanged,
  // while the S3 secret "plain" above gave an empty text.
  EXPECT_EQ(decryptSetting(key(), ""), "");
  EXPECT_EQ(decryptSetting(key(), "stored plain"), "stored plain");
  EXPECT_EQ(decryptSetting(key(), seal("sealed")), "sealed");
  const std::string sealed = seal("x");
  // Without a key the sealed text itself comes back, not an empty value.
  EXPECT_EQ(decryptGlobalSetting({}, sealed), sealed);

  // An empty password stays empty instead of becoming a sealed empty text, so "not set" can still
  // be recognised in the column.
  EXPECT_EQ(encryptFTPPassword(key(), ""), "");
  // Without a key nothing is stored. The clear secret is not handed back in its place, so it
  // cannot land in the column that is meant for sealed values.
  EXPECT_EQ(encryptS3SecretKey({}, "secret"), "");
  const std::string stored = encryptS3SecretKey(key(), "secret");
  EXPECT_NE(stored, "secret");
  // Compares by opening, after the line above has made sure that the stored text is not the secret
  // itself.
  EXPECT_EQ(crypto::Decrypt(key(), stored).value_or(""), "secret");
  EXPECT_EQ(crypto::Decrypt(key(), encryptFTPPassword(key(), "pw")).value_or(""), "pw");
}

// A default target counts only if its main field is set: a bucket for s3, a host for ftp.
// Otherwise the answer is "local". Blanks around the target are dropped, so " s3 " works, but case
// is not ignored and "S3" gives "local". A bucket made of blanks counts as missing.
TEST(BackupTargets, DefaultTarget) {
  struct Case {
    BackupGlobals g;
    std::string want;
  } cases[] = {
      {{}, "local"},
      {{{"backup_default_target", " s3 "}, {"backup_s3_bucket", "b"}}, "s3"},
      {{{"backup_default_target", "S3"}, {"backup_s3_bucket", "b"}}, "local"},
      {{{"backup_default_target", "s3"}, {"backup_s3_bucket", "  "}}, "local"},
      {{{"backup_default_target", "ftp"}}, "local"},
      {{{"backup_default_target", "ftp"}, {"backup_ftp_host", "ftp.example"}}, "ftp"},
      {{{"backup_default_target", "local"}, {"backup_ftp_host", "ftp.example"}}, "local"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultBackupTarget(c.g), c.want) << global(c.g, "backup_default_target");
}

TEST(BackupTargets, S3Fallback) {
  // The access key is sealed and the secret key is stored plain, so one set of settings covers
  // both forms.
  const BackupGlobals g = {{"backup_s3_bucket", "panel-bucket"},     {"backup_s3_path", "panel/path"},
                           {"backup_s3_endpoint", "s3.panel"},       {"backup_s3_access_key", seal("AK")},
                           {"backup_s3_secret_key", "plain-secret"}};
  // The panel fills gaps field by field, and only for the target s3. A field counts as a gap when
  // it is empty: the own path " " is kept although it is blank. A secret that does not open is
  // also a gap and is replaced by the panel's. For "local" the schedule's own values stay as they
  // are and nothing is added.
  struct Case {
    const char* name;
    BackupSchedule s;
    std::vector<std::string> want;  // bucket, path, endpoint, access key, secret
  } cases[] = {
      {"all from the panel", {.target = "s3"}, {"panel-bucket", "panel/path", "s3.panel", "AK", "plain-secret"}},
      {"own values win, blanks too",
       {.target = "s3", .s3_bucket = "own", .s3_path = " ", .s3_secret_key_enc = seal("own-secret")},
       {"own", " ", "s3.panel", "AK", "own-secret"}},
      {"own secret that does not decrypt", {.target = "s3", .s3_secret_key_enc = "junk"},
       {"panel-bucket", "panel/path", "s3.panel", "AK", "plain-secret"}},
      {"local keeps its own", {.target = "local", .s3_bucket = "own", .s3_secret_key_enc = seal("own-secret")},
       {"own", "", "", "", "own-secret"}},
      {"ftp reads no S3 setting", {.target = "ftp"}, {"", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const S3Access a = resolveS3(key(), c.s, g);
    EXPECT_EQ((std::vector<std::string>{a.bucket, a.path, a.endpoint, a.access_key, a.secret_key}), c.want);
  }
}

TEST(BackupTargets, FTPResolutionOfBothSides) {
  // The port and the flag are texts here, as settings are, and must be parsed. The TLS mode is
  // empty, so the "explicit" expected below is the default and not a panel value.
  const BackupGlobals g = {{"backup_ftp_host", "ftp.panel.example"}, {"backup_ftp_port", "2121"},
                           {"backup_ftp_user", "panel-user"},        {"backup_ftp_password", seal("panel-pw")},
                           {"backup_ftp_path", "/panel"},            {"backup_ftp_tls", ""},
                           {"backup_ftp_no_check_cert", "true"}};
  // Joins all seven fields, so a case checks the whole result at once and a value that slipped
  // into the wrong field shows.
  auto show = [](const FTPAccess& a) {
    return a.host + "|" + std::to_string(a.port) + "|" + a.user + "|" + a.password + "|" + a.path + "|" +
           a.tls + "|" + (a.no_check_cert ? "nocheck" : "check");
  };
  // The panel password goes only to the panel's own host. "ftp.other.example" gets none, though it
  // still gets the panel's user and path. "FTP.panel.example." is the same host apart from case
  // and the closing dot, and gets it. A clear password of the schedule's own is used with any
  // host.
  struct Case {
    const char* name;
    BackupSchedule s;
    BackupGlobals g;
    std::string request, scheduler;
  } cases[] = {
      {"everything from the panel", {.target = "ftp"}, g,
       "ftp.panel.example|2121|panel-user|panel-pw|/panel|explicit|nocheck",
       "ftp.panel.example|0|panel-user|panel-pw|/panel|explicit|nocheck"},
      {"own host: no panel password, panel user",
       {.target = "ftp", .ftp_host = "ftp.other.example", .ftp_port = 21}, g,
       "ftp.other.example|21|panel-user||/panel|explicit|nocheck",
       "ftp.other.example|21|panel-user||/panel|explicit|nocheck"},
      {"the panel host written otherwise is the panel host",
       {.target = "ftp", .ftp_host = "FTP.panel.example."}, g,
       "FTP.panel.example.|2121|panel-user|panel-pw|/panel|explicit|nocheck",
       "FTP.panel.example.|0|panel-user|panel-pw|/panel|explicit|nocheck"},
      {"legacy clear password",
       {.target = "ftp", .ftp_host = "ftp.other.example", .ftp_password = "legacy"}, g,
       "ftp.other.example|2121|panel-user|legacy|/panel|explicit|nocheck",
       "ftp.other.example|0|panel-user|legacy|/panel|explicit|nocheck"},
      {"own sealed password and values",
       {.target = "ftp", .ftp_host = "h", .ftp_port = 990, .ftp_user = "u", .ftp_password_enc = seal("pw"),
        .ftp_path = "/p", .ftp_tls = "implicit", .ftp_no_check_cert = false},
       {}, "h|990|u|pw|/p|implicit|check", "h|990|u|pw|/p|implicit|check"},
      {"negative port", {.target = "ftp", .ftp_port = -1}, g,
       "ftp.panel.example|-1|panel-user|panel-pw|/panel|explicit|nocheck",
       "ftp.panel.example|0|panel-user|panel-pw|/panel|explicit|nocheck"},
      {"unreadable panel port, capital True",
       {.target = "ftp"}, {{"backup_ftp_port", "21x"}, {"backup_ftp_no_check_cert", "True"}},
       "|0||||explicit|check", "|0||||explicit|check"},
      {"flag 1 is not true", {.target = "ftp"}, {{"backup_ftp_no_check_cert", "1"}, {"backup_ftp_tls", "none"}},
       "|0||||none|check", "|0||||none|check"},
      {"other target: own values without settings",
       {.target = "s3", .ftp_host = "h", .ftp_port = 0, .ftp_user = "u", .ftp_password_enc = seal("pw")}, g,
       "h|0|u|pw||explicit|check", "|0|||||check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sides differ in two ways. Only the request side takes the panel's port or passes on a
    // negative one; the scheduler sends 0 in both cases. For another target the request side shows
    // the schedule's own values, while the scheduler leaves every field empty, the TLS mode
    // included.
    EXPECT_EQ(show(resolveFTP(key(), c.s, c.g, CredSide::kRequest)), c.request);
    EXPECT_EQ(show(resolveFTP(key(), c.s, c.g, CredSide::kScheduler)), c.scheduler);
  }
}

TEST(BackupRecords, KindsAndStatuses) {
  // Whether a customer id is present decides, not its value: id 0 still makes a customer schedule,
  // and only a missing id makes it server-wide. The type comes first, so a panel schedule stays
  // one even with a customer id.
  EXPECT_EQ(KindOf({.customer_id = 3, .backup_type = "customer"}), ScheduleKind::kCustomer);
  EXPECT_EQ(KindOf({.customer_id = 0, .backup_type = "customer"}), ScheduleKind::kCustomer);
  EXPECT_EQ(KindOf({.backup_type = "customer"}), ScheduleKind::kServerWide);
  EXPECT_EQ(KindOf({.customer_id = 3, .backup_type = "panel"}), ScheduleKind::kPanel);
  EXPECT_EQ(KindOf({.backup_type = "node", .node_server_id = 2}), ScheduleKind::kNode);

  // The status is compared exactly: "Success" with a capital is not final, nor is an empty status.
  for (auto st : {"success", "prune_failed", "failed"}) EXPECT_TRUE(IsFinalJobStatus(st)) << st;
  for (auto st : {"pending", "running", "Success", ""}) EXPECT_FALSE(IsFinalJobStatus(st)) << st;
  // A run whose backup worked but whose pruning failed is "prune_failed" and not "failed", because
  // its snapshot exists.
  EXPECT_EQ(StatusAfterRun({.snapshot_id = "a"}), "success");
  EXPECT_EQ(StatusAfterRun({.snapshot_id = "a", .prune_error = "locked"}), "prune_failed");

  // Starts from "prune_failed" to show that such a job still counts as a live backup. Each copy
  // below breaks a single condition: not pruned, a snapshot id, the type "backup" and a status
  // that left a snapshot.
  const BackupJob live{.type = "backup", .status = "prune_failed", .snapshot_id = "s1"};
  EXPECT_TRUE(IsLiveBackup(live));
  BackupJob j = live;
  j.pruned_at = Time::now();
  EXPECT_FALSE(IsLiveBackup(j));
  j = live;
  j.snapshot_id.clear();
  EXPECT_FALSE(IsLiveBackup(j));
  j = live;
  j.type = "restore";
  EXPECT_FALSE(IsLiveBackup(j));
  j = live;
  j.status = "failed";
  EXPECT_FALSE(IsLiveBackup(j));
}

// --- on the tables -----------------------------------------------------------------

class BackupRequestsDbTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // RESTART IDENTITY matters as much as the emptying: the tests below write ids as plain
    // numbers, such as server 1 or "customer_id":1 in the expected JSON, and rely on counting from
    // 1 each time.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE servers, users, customers, packages, subscriptions, sites, domains, databases, "
        "backup_schedules, backup_jobs, panel_settings RESTART IDENTITY CASCADE"));
    pkg_ = hosting_.package();
  }
  uint64_t server(std::string roles, bool active = true, std::string url = "") {
    const uint64_t n = ++servers_;
    models::Server s{.name = "s" + std::to_string(n), .hostname = "s" + std::to_string(n) + ".example",
                     .agent_url = url.empty() ? "https://s" + std::to_string(n) + ".invalid:1" : url,
                     .agent_token = "t", .roles = std::move(roles), .active = active};
    if (!url.empty()) s.agent_tls_fingerprint = agent_.fingerprint();
    EXPECT_TRUE(db::insert(pool(), s, {.as_given = {&models::Server::active}}));
    return s.id;
  }
  models::Site site(const models::Subscription& sub, uint64_t server_id, std::string user,
                    std::string domain = "") {
    // Gives each site without a domain its own numbered one, so that several sites of a test do
    // not share a name.
    if (domain.empty()) domain = "site" + std::to_string(++sites_) + ".example";
    return hosting_.site(sub, server_id, std::move(domain), std::move(user));
  }
  // A site of the customer outside any subscription.
  models::Site customer_site(uint64_t customer_id, uint64_t server_id, std::string user) {
    // The subscription exists only in memory and is never inserted. It carries the customer id,
    // and its own id stays unset.
    return site(models::Subscription{.customer_id = customer_id}, server_id, std::move(user));
  }
  void domain(const models::Subscription& sub, std::string name, bool ssl) {
    models::Domain d{.subscription_id = sub.id, .customer_id = sub.customer_id, .name = std::move(name),
                     .ssl_enabled = ssl};
    ASSERT_TRUE(db::insert(pool(), d));
  }
  void add_database(const models::Subscription& sub, std::string name, std::string engine) {
    models::Database d{.subscription_id = sub.id, .customer_id = sub.customer_id, .name = name,
                       .db_user = name + "_u", .engine = std::move(engine)};
    ASSERT_TRUE(db::insert(pool(), d));
  }
  // Fills in what the test did not give, then returns the row as read back. The test thus works
  // with the stored values, the new id among them, as the scheduler would.
  BackupSchedule schedule(BackupSchedule s) {
    if (s.name.empty()) s.name = "sched";
    if (s.frequency.empty()) s.frequency = "daily";
    if (s.backup_type.empty()) s.backup_type = "customer";
    EXPECT_TRUE(db::insert(pool(), s));
    return *db::find<BackupSchedule>(pool(), s.id);
  }
  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(settings_->set(k, v)); }
  // Turns the chosen client into its address, or into the error text, so a choice and a refusal
  // can stand in the same column of a table.
  std::string url_of(const Result<std::shared_ptr<agent::Client>>& c) {
    return c ? (*c)->BaseURL() : "error: " + c.error().message();
  }

  testing::Hosting hosting_{pool()};
  models::Package pkg_;
  uint64_t servers_ = 0, sites_ = 0;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>(database().pool_ptr());
  testing::StandInAgent agent_;
  // The real resolver on the test's tables, so the active flag and the address of a server are
  // read from its row.
  std::shared_ptr<agent::Resolver> resolver_ = agent::NewResolver(database().pool_ptr(), agent::NewPool());
};

// The three builders of the run request on one set of rows.
TEST_F(BackupRequestsDbTest, RunRequestBytes) {
  // The rows are laid out so that each wrong filter shows: alice has two subscriptions, one of
  // them with two sites, and bob has rows that only a server-wide schedule may touch.
  server("web");
  const auto alice = hosting_.customer(), bob = hosting_.customer();
  const auto sub = hosting_.subscription(alice, pkg_);
  const auto other = hosting_.subscription(alice, pkg_);
  const auto bobs = hosting_.subscription(bob, pkg_);
  const auto first = site(sub, 1, "web_a1", "a.example");
  site(sub, 1, "web_a2");
  site(other, 1, "web_a3");
  site(bobs, 1, "web_b1");
  // A site without a user name. The server-wide lists below must leave it out instead of sending
  // an empty name.
  site(bobs, 1, "");
  // The three engines show the split: mysql and mariadb go into "databases", postgres into a list
  // of its own.
  add_database(sub, "shop", "mysql");
  add_database(sub, "crm", "postgres");
  add_database(other, "blog", "mariadb");
  add_database(bobs, "bobdb", "mysql");
  domain(sub, "a.example", true);
  // A domain without a certificate, which belongs in the mail list but not in the certificate
  // list.
  domain(sub, "mail-only.example", false);
  domain(bobs, "b.example", true);
  const std::string key_of = std::string(64, 'f');
  set("backup_s3_bucket", "panel-bucket");
  set("backup_ftp_host", "ftp.panel.example");

  // The target is local, yet the schedule has a bucket and an FTP host. This shows a difference
  // between the builders: the scheduler blanks the fields of targets it does not use, the manual
  // run sends them as stored.
  const BackupSchedule web = schedule({.subscription_id = sub.id, .customer_id = alice.id, .scope = "web",
                                       .retention = 5, .target = "local", .s3_bucket = "own-bucket",
                                       .ftp_host = "own.ftp", .ftp_port = 2121,
                                       .repo_key_enc = seal(key_of)});
  const BackupJob job{.schedule_id = web.id, .customer_id = alice.id};
  // The whole text is compared, so the order of fields and the difference between null and an
  // empty list are checked too. The builders are stored as functions and run in the loop below,
  // under the name of their case.
  struct Case {
    const char* name;
    std::function<Result<agent::RunBackupRequest>()> build;
    std::string json;
  } cases[] = {
      {"scheduler, web scope of a subscription with two sites",
       [&] { return BuildScheduledRunRequest(pool(), key(), kJWT, job, web); },
       R"({"scope":"web","usernames":["web_a1","web_a2"],"databases":null,"postgres_databases":null,)"
       R"("mail_domains":null,"ssl_domains":null,"linux_username":"web_a1","customer_id":1,"retention":5,)"
       R"("target":"local","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
       R"("ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"","ftp_no_check_cert":false,)"
       R"("ftp_port":0,"restic_password":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
      {"manual run of the same schedule: one user, the stored target values",
       [&] {
         // A manual run is built in two steps, first what to save and then where to. Content that
         // cannot be read ends the case with its own error. For the web scope it names just the
         // first user, web_a1, where the scheduler sends both.
         auto c = BuildScheduleRunContent(pool(), web);
         if (!c) return Result<agent::RunBackupRequest>(std::unexpected(c.error()));
         return BuildRunIntoScheduleRequest(*settings_, key(), kJWT, web, *c);
       },
       R"({"scope":"web","usernames":["web_a1"],"databases":null,"postgres_databases":null,)"
       R"("mail_domains":null,"ssl_domains":null,"linux_username":"web_a1","customer_id":1,"retention":5,)"
       R"("target":"local","s3_bucket":"own-bucket","s3_path":"","s3_endpoint":"","s3_access_key":"",)"
       R"("s3_secret_key":"","ftp_host":"own.ftp","ftp_user":"","ftp_password":"","ftp_path":"",)"
       R"("ftp_tls":"explicit","ftp_no_check_cert":false,"ftp_port":2121,)"
       R"("restic_password":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
      {"scheduler, config scope: no users but the first one's name",
       [&] {
         // The empty target comes out as "local" in the request. The config scope sends no user
         // list, but linux_username is still filled from the subscription's first site.
         BackupSchedule s = web;
         s.scope = "config";
         s.target = "";
         return BuildScheduledRunRequest(pool(), key(), kJWT, job, s);
       },
       R"({"scope":"config","usernames":null,"databases":null,"postgres_databases":null,)"
       R"("mail_domains":null,"ssl_domains":null,"linux_username":"web_a1","customer_id":1,"retention":5,)"
       R"("target":"local","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
       R"("ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"","ftp_no_check_cert":false,)"
       R"("ftp_port":0,"restic_password":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
      {"scheduler, mail scope of a customer schedule: mail domains only, legacy password",
       [&] {
         // This schedule has a customer but no subscription, so the scheduler leaves
         // linux_username empty and gathers the domains of the whole customer. The FTP host comes
         // from the panel while the port stays 0, as the scheduler does not read the panel's port.
         const BackupSchedule s{.id = 40, .customer_id = alice.id, .backup_type = "customer", .scope = "mail",
                                .retention = 7, .target = "ftp", .ftp_port = 0};
         return BuildScheduledRunRequest(pool(), key(), kJWT, {.schedule_id = 40, .customer_id = alice.id}, s);
       },
       R"({"scope":"mail","usernames":null,"databases":null,"postgres_databases":null,)"
       R"("mail_domains":["a.example","mail-only.example"],"ssl_domains":null,"linux_username":"",)"
       R"("customer_id":1,"retention":7,"target":"ftp","s3_bucket":"","s3_path":"","s3_endpoint":"",)"
       R"("s3_access_key":"","s3_secret_key":"","ftp_host":"ftp.panel.example","ftp_user":"",)"
       R"("ftp_password":"","ftp_path":"","ftp_tls":"explicit","ftp_no_check_cert":false,"ftp_port":0,)"
       R"("restic_password":")" + deriveResticPassword(kJWT, alice.id) + R"(",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
      {"manual run, mail scope: mail and certificate domains",
       [&] {
         // The manual run of the mail scope sends more than the scheduler: the first user and the
         // domains with a certificate as well. The bucket comes from the panel and the path is the
         // schedule's own.
         const BackupSchedule s{.id = 41, .customer_id = alice.id, .backup_type = "customer", .scope = "mail",
                                .retention = 7, .target = "s3", .s3_path = "own/path", .ftp_port = 21};
         auto c = BuildScheduleRunContent(pool(), s);
         if (!c) return Result<agent::RunBackupRequest>(std::unexpected(c.error()));
         return BuildRunIntoScheduleRequest(*settings_, key(), kJWT, s, *c);
       },
       R"({"scope":"mail","usernames":["web_a1"],"databases":null,"postgres_databases":null,)"
       R"("mail_domains":["a.example","mail-only.example"],"ssl_domains":["a.example"],)"
       R"("linux_username":"web_a1","customer_id":1,"retention":7,"target":"s3","s3_bucket":"panel-bucket",)"
       R"("s3_path":"own/path","s3_endpoint":"","s3_access_key":"","s3_secret_key":"","ftp_host":"",)"
       R"("ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"explicit","ftp_no_check_cert":false,)"
       R"("ftp_port":21,"restic_password":")" + deriveResticPassword(kJWT, alice.id) + R"(",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
      {"scheduler, server-wide db scope: every database, split by engine",
       [&] {
         // With no customer the databases of alice and bob are both taken. A key is stored because
         // the scheduler refuses such a schedule without one.
         const BackupSchedule s{.id = 42, .backup_type = "customer", .scope = "db", .retention = 3,
                                .target = "local", .repo_key_enc = seal(key_of)};
         return BuildScheduledRunRequest(pool(), key(), kJWT, {.schedule_id = 42}, s);
       },
       R"({"scope":"db","usernames":null,"databases":["shop","blog","bobdb"],"postgres_databases":["crm"],)"
       R"("mail_domains":null,"ssl_domains":null,"linux_username":"","customer_id":0,"retention":3,)"
       R"("target":"local","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
       R"("ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"","ftp_no_check_cert":false,)"
       R"("ftp_port":0,"restic_password":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
      {"manual run, server-wide full: each named user once, customer-0 password",
       [&] {
         // No key is stored here, which the request side allows, so the expected password is the
         // one for customer 0. The list has four users from five sites, as the nameless one is
         // dropped.
         const BackupSchedule s{.id = 43, .backup_type = "customer", .scope = "full", .retention = 3,
                                .target = "local"};
         auto c = BuildScheduleRunContent(pool(), s);
         if (!c) return Result<agent::RunBackupRequest>(std::unexpected(c.error()));
         return BuildRunIntoScheduleRequest(*settings_, key(), kJWT, s, *c);
       },
       R"({"scope":"full","usernames":["web_a1","web_a2","web_a3","web_b1"],)"
       R"("databases":["shop","blog","bobdb"],"postgres_databases":["crm"],)"
       R"("mail_domains":["a.example","mail-only.example","b.example"],"ssl_domains":["a.example","b.example"],)"
       R"("linux_username":"","customer_id":0,"retention":3,"target":"local","s3_bucket":"","s3_path":"",)"
       R"("s3_endpoint":"","s3_access_key":"","s3_secret_key":"","ftp_host":"","ftp_user":"","ftp_password":"",)"
       R"("ftp_path":"","ftp_tls":"explicit","ftp_no_check_cert":false,"ftp_port":0,)"
       R"("restic_password":")" + std::string(kLegacy0) + R"(",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
      {"scheduler, panel schedule: no lists",
       [&] {
         // A panel schedule sets include_panel_state and needs no lists: what it saves is not tied
         // to sites, domains or databases.
         const BackupSchedule s{.id = 44, .backup_type = "panel", .scope = "panel", .retention = 9,
                                .target = "local", .repo_key_enc = seal(key_of)};
         return BuildScheduledRunRequest(pool(), key(), kJWT, {.schedule_id = 44}, s);
       },
       R"({"scope":"panel","usernames":null,"databases":null,"postgres_databases":null,)"
       R"("mail_domains":null,"ssl_domains":null,"linux_username":"","customer_id":0,"retention":9,)"
       R"("target":"local","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
       R"("ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"","ftp_no_check_cert":false,)"
       R"("ftp_port":0,"restic_password":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("include_panel_state":true,"include_node_state":false,"node_server_id":0})"},
      {"manual run of a node schedule: no lists, its node",
       [&] {
         // The node's id goes into the request along with include_node_state. Other kinds send 0
         // there.
         const BackupSchedule s{.id = 45, .backup_type = "node", .node_server_id = 1, .scope = "node",
                                .retention = 2, .target = "local", .repo_key_enc = seal(key_of)};
         auto c = BuildScheduleRunContent(pool(), s);
         if (!c) return Result<agent::RunBackupRequest>(std::unexpected(c.error()));
         return BuildRunIntoScheduleRequest(*settings_, key(), kJWT, s, *c);
       },
       R"({"scope":"node","usernames":null,"databases":null,"postgres_databases":null,)"
       R"("mail_domains":null,"ssl_domains":null,"linux_username":"","customer_id":0,"retention":2,)"
       R"("target":"local","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
       R"("ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"explicit",)"
       R"("ftp_no_check_cert":false,"ftp_port":0,)"
       R"("restic_password":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("include_panel_state":false,"include_node_state":true,"node_server_id":1})"},
      {"site backup of files and databases: the subscription's databases",
       [&] {
         // Files and databases together give the scope "site". The databases are those of the
         // site's subscription, so "blog" from alice's other subscription is left out. The
         // password and target still come from the schedule the run goes into.
         return BuildRunIntoScheduleRequest(*settings_, key(), kJWT, web,
                                            BuildSiteBackupContent(pool(), first, true, true).value());
       },
       R"({"scope":"site","usernames":["web_a1"],"databases":["shop"],"postgres_databases":["crm"],)"
       R"("mail_domains":null,"ssl_domains":null,"linux_username":"web_a1","customer_id":1,"retention":5,)"
       R"("target":"local","s3_bucket":"own-bucket","s3_path":"","s3_endpoint":"","s3_access_key":"",)"
       R"("s3_secret_key":"","ftp_host":"own.ftp","ftp_user":"","ftp_password":"","ftp_path":"",)"
       R"("ftp_tls":"explicit","ftp_no_check_cert":false,"ftp_port":2121,)"
       R"("restic_password":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops at the first builder that fails, as there would be no request to encode.
    auto r = c.build();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::encode(*r), c.json);
  }

  // The site backup's scopes and database lists.
  auto scope_of = [&](bool files, bool dbs) {
    // Shows the scope and which lists are present at all, without their contents. Files alone give
    // "web", databases alone "db".
    auto c = BuildSiteBackupContent(pool(), first, files, dbs).value();
    return c.scope + (c.databases ? " dbs" : "") + (c.postgres_databases ? " pg" : "");
  };
  EXPECT_EQ(scope_of(true, false), "web");
  EXPECT_EQ(scope_of(false, true), "db dbs pg");
  // A site outside a subscription: its customer's databases.
  const auto loose = customer_site(bob.id, 1, "web_b9");
  // Without a subscription to go by, the customer's databases are taken. bob has no postgres
  // database, and that list is then absent rather than empty.
  auto c = BuildSiteBackupContent(pool(), loose, false, true).value();
  EXPECT_EQ(c.databases, (std::vector<std::string>{"bobdb"}));
  EXPECT_EQ(c.postgres_databases, std::nullopt);
}

TEST_F(BackupRequestsDbTest, ManualRunOfACustomerSchedule) {
  // A customer with neither site nor subscription, so the user name has to be made up from the id.
  const auto carol = hosting_.customer();
  // Without a site the agent user is "web" and the id.
  const BackupSchedule s{.id = 50, .customer_id = carol.id, .backup_type = "customer", .scope = "full"};
  auto c = BuildScheduleRunContent(pool(), s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->linux_username, "web" + std::to_string(carol.id));
  EXPECT_EQ(c->usernames, (std::vector<std::string>{"web" + std::to_string(carol.id)}));
  // Nothing was found, so the list is absent, which the request encodes as null.
  EXPECT_EQ(c->databases, std::nullopt);
  // A customer that is gone: "customer not found", nothing to run.
  BackupSchedule gone = s;
  // Only the customer id changes, so the missing customer is the sole reason for the failure. It
  // must not fall back to a name such as "web999", which would send a run for a customer that does
  // not exist.
  gone.customer_id = 999;
  auto g = BuildScheduleRunContent(pool(), gone);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "customer not found");
  EXPECT_TRUE(g.error().is(ErrorKind::kNotFound));
  EXPECT_FALSE(resolveCustomerUsername(pool(), 999));
  // The scheduler refuses a server-wide schedule without a key; the
  // request side sends it with the customer-0 password.
  const BackupSchedule wide{.id = 51, .backup_type = "customer", .scope = "web"};
  // The scheduler has no fallback for a server-wide schedule without a key: no request is built at
  // all, so the run fails before an agent is involved.
  auto sched = BuildScheduledRunRequest(pool(), key(), kJWT, {.schedule_id = 51}, wide);
  ASSERT_FALSE(sched);
  EXPECT_EQ(sched.error().message(), "server-wide schedule 51 has no RepoKeyEnc; cannot derive restic password");
  // The content is given by hand, since only the choice of the password is tested here.
  auto manual = BuildRunIntoScheduleRequest(*settings_, key(), kJWT, wide, {.scope = "web"});
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->restic_password, kLegacy0);
}

TEST_F(BackupRequestsDbTest, SnapshotAndBrowseRequestBytes) {
  // The customers get the ids 1 and 2, which the expected texts contain. Alice has two sites, so
  // the owner "web_a1" shows that the first one is taken.
  server("web");
  const auto alice = hosting_.customer(), lonely = hosting_.customer();
  const auto sub = hosting_.subscription(alice, pkg_);
  site(sub, 1, "web_a1");
  site(sub, 1, "web_a2");
  set("backup_s3_bucket", "panel-bucket");
  set("backup_s3_endpoint", "s3.panel.example");
  set("backup_s3_secret_key", "plain-secret");
  set("backup_s3_access_key", seal("AKPANEL"));
  set("backup_ftp_host", "ftp.panel.example");
  set("backup_ftp_port", "2121");
  set("backup_ftp_password", seal("panel-pw"));
  const std::string k(64, 'e');

  // The owner is the user of the customer's first site, or "server" for a schedule without a
  // customer. Settings fill gaps only for the target in use: the FTP schedule keeps its stored
  // bucket "kept" but gets no S3 endpoint. A customer without a site and a missing customer are
  // two different errors, and id 0 is looked up as a customer instead of being taken as
  // server-wide.
  struct Case {
    const char* name;
    BackupSchedule s;
    std::string json;  // or "error: …"
    std::string owner;
  } cases[] = {
      {"customer schedule on S3, gaps from the panel",
       {.id = 60, .customer_id = alice.id, .backup_type = "customer", .target = "s3", .s3_path = "own",
        .repo_key_enc = seal(k)},
       R"({"customer_id":1,"include_panel_state":false,"include_node_state":false,"node_server_id":0,)"
       R"("target":"s3","restic_password":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
       R"("s3_bucket":"panel-bucket","s3_path":"own","s3_endpoint":"s3.panel.example","s3_access_key":"AKPANEL",)"
       R"("s3_secret_key":"plain-secret","ftp_host":"","ftp_port":0,"ftp_user":"","ftp_password":"",)"
       R"("ftp_path":"","ftp_tls":"explicit","ftp_no_check_cert":false})",
       "web_a1"},
      {"own bucket wins",
       {.id = 61, .customer_id = alice.id, .backup_type = "customer", .target = "s3", .s3_bucket = "mine",
        .s3_secret_key_enc = seal("own-secret"), .repo_key_enc = seal(k)},
       R"({"customer_id":1,"include_panel_state":false,"include_node_state":false,"node_server_id":0,)"
       R"("target":"s3","restic_password":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
       R"("s3_bucket":"mine","s3_path":"","s3_endpoint":"s3.panel.example","s3_access_key":"AKPANEL",)"
       R"("s3_secret_key":"own-secret","ftp_host":"","ftp_port":0,"ftp_user":"","ftp_password":"",)"
       R"("ftp_path":"","ftp_tls":"explicit","ftp_no_check_cert":false})",
       "web_a1"},
      {"node schedule on FTP: the panel's server and password",
       {.id = 62, .backup_type = "node", .node_server_id = 1, .target = "ftp", .s3_bucket = "kept",
        .repo_key_enc = seal(k)},
       R"({"customer_id":0,"include_panel_state":false,"include_node_state":true,"node_server_id":1,)"
       R"("target":"ftp","restic_password":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
       R"("s3_bucket":"kept","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
       R"("ftp_host":"ftp.panel.example","ftp_port":2121,"ftp_user":"","ftp_password":"panel-pw",)"
       R"("ftp_path":"","ftp_tls":"explicit","ftp_no_check_cert":false})",
       "server"},
      {"server-wide local schedule without key",
       {.id = 63, .backup_type = "customer", .target = "local", .s3_bucket = "as-stored"},
       R"({"customer_id":0,"include_panel_state":false,"include_node_state":false,"node_server_id":0,)"
       R"("target":"local","restic_password":")" + std::string(kLegacy0) + R"(",)"
       R"("s3_bucket":"as-stored","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
       R"("ftp_host":"","ftp_port":0,"ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"explicit",)"
       R"("ftp_no_check_cert":false})",
       "server"},
      {"customer without a site",
       {.id = 64, .customer_id = lonely.id, .backup_type = "customer", .target = "local"},
       "error: no site for customer 2", ""},
      {"customer that does not exist",
       {.id = 65, .customer_id = 99, .backup_type = "customer", .target = "local"},
       "error: load customer 99: record not found", ""},
      {"customer id 0", {.id = 66, .customer_id = 0, .backup_type = "customer", .target = "local"},
       "error: load customer 0: record not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BuildSnapshotsRequest(pool(), *settings_, key(), kJWT, c.s);
    if (!r) {
      // A failed case is compared through the same column, and the owner is then not looked at.
      EXPECT_EQ("error: " + r.error().message(), c.json);
      continue;
    }
    EXPECT_EQ(json::encode(r->request), c.json);
    EXPECT_EQ(r->owner, c.owner);
  }

  // No JWT secret and no key: nothing can be described.
  auto nojwt = BuildSnapshotsRequest(pool(), *settings_, key(), "", {.id = 67, .backup_type = "panel"});
  // A panel schedule without a key needs the derived password, and with no secret to derive from
  // the request side refuses. The error names the step first, then the schedule.
  ASSERT_FALSE(nojwt);
  EXPECT_EQ(nojwt.error().message(),
            "restic password: no encryption key and no JWT_SECRET configured — cannot derive restic "
            "password for schedule 67");

  // Browse and the bound builder of the repair registry.
  const BackupSchedule lonely_s{.id = 68, .customer_id = lonely.id, .backup_type = "customer",
                                .target = "local", .repo_key_enc = seal(k)};
  // The access to the repository can be described for a customer without a site, since it needs no
  // owner. BuildSnapshotsRequest fails for the same customer, as the last line of this test shows.
  auto repo = RepositoryAccessFor(*settings_, key(), kJWT, lonely_s);
  ASSERT_TRUE(repo);
  // A stored target the rules refuse makes no request of any kind.
  BackupSchedule hostile = lonely_s;
  // The value is changed after the schedule was made, as a row stored before the rules would have
  // it. The target is local and the FTP host unused, yet it is still checked.
  hostile.ftp_host = "ftp.example.org;X";
  // Reduces results of different types to one text. "built" can never equal an expected error, so
  // a request that was made by mistake fails the test.
  auto why = [](const auto& r) { return r ? std::string("built") : r.error().message(); };
  EXPECT_EQ(why(RepositoryAccessFor(*settings_, key(), kJWT, hostile)), "invalid ftp_host");
  // The same refusal must come from each way to a request: repository access, manual run and
  // scheduler. A new builder needs the same check.
  EXPECT_EQ(why(BuildRunIntoScheduleRequest(*settings_, key(), kJWT, hostile, {.scope = "web"})),
            "invalid ftp_host");
  EXPECT_EQ(why(BuildScheduledRunRequest(pool(), key(), kJWT, {.schedule_id = 68}, hostile)),
            "invalid ftp_host");
  // Browsing sends the snapshot and the path first, followed by the same repository fields as a
  // listing.
  EXPECT_EQ(json::encode(BrowseRequestFor(*repo, "abc123", "/var/www")),
            R"({"snapshot_id":"abc123","path":"/var/www","customer_id":2,"include_panel_state":false,)"
            R"("include_node_state":false,"node_server_id":0,"target":"local",)"
            R"("restic_password":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
            R"("s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
            R"("ftp_host":"","ftp_port":0,"ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"explicit",)"
            R"("ftp_no_check_cert":false})");
  // A restore takes its access from the same source, so the password and the TLS default must
  // match those of the browse request.
  const auto restore = RestoreRequestFor(*repo);
  EXPECT_EQ(restore.customer_id, 2u);
  EXPECT_EQ(restore.restic_password, k);
  EXPECT_EQ(restore.ftp_tls, "explicit");
  // The bound function holds the pool, the settings and the secrets, and takes only the schedule.
  // It must give the very bytes of the direct call above, or the repairers would read another
  // repository than the one the backups go to.
  auto cred = MakeBackupCredFunc(database().pool_ptr(), settings_, key(), std::string(kJWT));
  auto bound = cred(cases[0].s);
  ASSERT_TRUE(bound);
  EXPECT_EQ(json::encode(bound->request), cases[0].json);
  EXPECT_FALSE(cred(lonely_s));
}

// Which server serves a schedule, on the request side and in the scheduler.
TEST_F(BackupRequestsDbTest, ChosenAgents) {
  testing::LogCapture logs;
  // The order of these calls fixes the ids noted beside them, and the choices below depend on it:
  // server 1 is the panel host and the first web server.
  const uint64_t panel = server("web");                 // 1
  const uint64_t web2 = server("web");                  // 2
  const uint64_t node = server("node", false);          // 3, inactive
  const uint64_t cust = server("standalone");           // 4
  const uint64_t dead = server("web", false);           // 5, inactive
  auto url = [](uint64_t id) { return "https://s" + std::to_string(id) + ".invalid:1"; };
  const auto alice = hosting_.customer(), bob = hosting_.customer();
  const auto sub = hosting_.subscription(alice, pkg_);
  // The first site lies on server 4 and the second on server 2. The expected server 4 shows that
  // the order of the sites decides, not the order of the servers.
  site(sub, cust, "web_a1");
  site(sub, web2, "web_a2");
  customer_site(bob.id, cust, "web_b1");
  const auto deadsub = hosting_.subscription(bob, pkg_);
  site(deadsub, dead, "web_b2");

  const std::string none = "error: agent not available for schedule ";
  // The columns are a run or restore, a read of the repository on the request side, and the
  // scheduler. They part for nodes: a run must happen on the node itself, but a repository on S3
  // or FTP can be read from elsewhere. A local one lies on the node, so with the node inactive it
  // cannot be read either.
  struct Case {
    const char* name;
    BackupSchedule s;
    std::string run, read, scheduler;  // URL or error
  } cases[] = {
      {"panel", {.id = 70, .backup_type = "panel", .target = "s3"}, url(panel), url(panel), url(panel)},
      {"node, inactive: runs fail, an FTP repository is still read",
       {.id = 71, .backup_type = "node", .node_server_id = node, .target = "ftp"}, none + "71", url(panel),
       none + "71"},
      {"node, inactive, local repository", {.id = 72, .backup_type = "node", .node_server_id = node, .target = "local"},
       none + "72", none + "72", none + "72"},
      {"node without a node", {.id = 73, .backup_type = "node", .target = "s3"}, none + "73", url(panel), none + "73"},
      {"subscription: its first site", {.id = 74, .subscription_id = sub.id, .customer_id = alice.id, .target = "local"},
       url(cust), url(cust), url(cust)},
      {"customer without subscription: the customer's first site",
       {.id = 75, .customer_id = bob.id, .target = "local"}, url(cust), url(cust), url(cust)},
      {"subscription on an inactive server", {.id = 76, .subscription_id = deadsub.id, .target = "local"},
       url(panel), url(panel), url(panel)},
      {"server-wide", {.id = 77, .target = "local"}, url(panel), url(panel), url(panel)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind of a schedule depends on its type, so the rows that left it out become customer
    // schedules before the choice is made.
    if (c.s.backup_type.empty()) c.s.backup_type = "customer";
    EXPECT_EQ(url_of(agentForSchedule(pool(), resolver_.get(), c.s, AgentUse::kRunOrRestore)), c.run);
    EXPECT_EQ(url_of(agentForSchedule(pool(), resolver_.get(), c.s, AgentUse::kRead)), c.read);
    EXPECT_EQ(url_of(loadAgentForSchedule(pool(), *resolver_, c.s)), c.scheduler);
  }
  // The refusal alone does not say which server was at fault; the warning has its id.
  const auto node_warn = logs.with_msg("agentForSchedule: node server unreachable");
  ASSERT_FALSE(node_warn.empty());
  EXPECT_EQ(node_warn[0].at("server_id").as_int64(), int64_t(node));
  EXPECT_FALSE(logs.with_msg("failed to resolve agent for backup schedule").empty());
  // A missing resolver must give an error instead of a crash.
  EXPECT_FALSE(agentForSchedule(pool(), nullptr, cases[0].s, AgentUse::kRead));

  // The panel host down: a panel run fails, its S3 repository is read
  // through the web server, the warning says why.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = 1"));
  // With server 1 inactive, the panel's state cannot be saved from any other machine, so a run
  // fails instead of moving. The repository on S3 can be read by server 2, the next active web
  // server.
  const BackupSchedule p{.id = 78, .backup_type = "panel", .target = "s3"};
  EXPECT_EQ(url_of(agentForSchedule(pool(), resolver_.get(), p, AgentUse::kRunOrRestore)), none + "78");
  EXPECT_EQ(url_of(agentForSchedule(pool(), resolver_.get(), p, AgentUse::kRead)), url(web2));
  EXPECT_EQ(url_of(loadAgentForSchedule(pool(), *resolver_, p)), none + "78");
  EXPECT_FALSE(logs.with_msg("agentForSchedule: panel host (server id=1) unreachable for panel backup").empty());
  // The scheduler's last resort is the first active server of any role,
  // the request side's the first web server.
  ASSERT_TRUE(pool().exec("UPDATE servers SET roles = 'dns' WHERE id = 2"));
  // Server 2 now has the role dns. The scheduler still takes it, as the first active server of any
  // role. The request side skips it and goes to server 4, whose role "standalone" counts as a web
  // server; 3 and 5 are inactive.
  const BackupSchedule wide{.id = 79, .backup_type = "customer", .target = "local"};
  EXPECT_EQ(url_of(loadAgentForSchedule(pool(), *resolver_, wide)), url(web2));
  EXPECT_EQ(url_of(agentForSchedule(pool(), resolver_.get(), wide, AgentUse::kRead)), url(cust));
  // With no active server left both sides fail, each with its own wording.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(url_of(loadAgentForSchedule(pool(), *resolver_, wide)),
            "error: no active agent server configured for this subscription");
  EXPECT_EQ(url_of(agentForSchedule(pool(), resolver_.get(), wide, AgentUse::kRead)), none + "79");
}

// The scheduler's per-server count uses the server its runs go to: once
// per job, not once per site of the subscription.
TEST_F(BackupRequestsDbTest, RunningJobsCountUnderTheChosenServer) {
  server("web");                          // 1
  const uint64_t b = server("web");       // 2
  const uint64_t node = server("node");   // 3
  const auto alice = hosting_.customer(), bob = hosting_.customer();
  const auto sub = hosting_.subscription(alice, pkg_);
  // The subscription has sites on two servers. Counting through the sites would add each of its
  // jobs to both servers; the run goes to the first site's server alone.
  site(sub, b, "web_a1");
  site(sub, 1, "web_a2");
  customer_site(bob.id, b, "web_b1");
  const auto subs = schedule({.subscription_id = sub.id, .customer_id = alice.id, .scope = "full"});
  const auto loose = schedule({.customer_id = bob.id, .scope = "full"});
  const auto nodes = schedule({.backup_type = "node", .node_server_id = node, .scope = "node"});
  const auto panel = schedule({.backup_type = "panel", .scope = "panel"});
  // Two jobs of the subscription and one of bob's schedule make 3 for server b. The node has 1.
  // The panel has two jobs but only one is running, so server 1 has 1 and the pending job is not
  // counted.
  for (auto [sched, status] : {std::pair{subs.id, "running"}, {subs.id, "running"}, {loose.id, "running"},
                               {nodes.id, "running"}, {panel.id, "pending"}, {panel.id, "running"}}) {
    BackupJob j{.schedule_id = sched, .status = status};
    ASSERT_TRUE(db::insert(pool(), j));
  }
  auto counts = runningJobsPerServer(pool());
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::map<uint64_t, int64_t>{{1, 1}, {b, 3}, {node, 1}}));

  // From here on the node's jobs have no server they could run on.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {node}));
  // Schedules without a server are left out of the map: the one of the inactive node and 999,
  // which does not exist. A caller has to expect missing ids.
  auto servers = scheduledRunServers(pool(), {int64_t(subs.id), int64_t(loose.id), int64_t(nodes.id),
                                              int64_t(panel.id), 999});
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::map<uint64_t, uint64_t>{{subs.id, b}, {loose.id, b}, {panel.id, 1}}));
  // For a single schedule "no server" is 0 and not an error. The 99 makes a failed query visible,
  // as it could otherwise pass for that 0.
  EXPECT_EQ(scheduledRunServer(pool(), nodes).value_or(99), 0u);
  EXPECT_EQ(scheduledRunServer(pool(), loose).value_or(99), b);
  counts = runningJobsPerServer(pool());
  ASSERT_TRUE(counts);
  // The node's running job is not dropped but moves to the key 0, so the counts still add up to
  // the five running jobs.
  EXPECT_EQ(*counts, (std::map<uint64_t, int64_t>{{0, 1}, {1, 1}, {b, 3}}));
}

// A scheduler run on the stand-in agent: the request it receives, the
// token stored before the first poll, and the failures.
TEST_F(BackupRequestsDbTest, ScheduledRunOnTheAgent) {
  server("web", true, agent_.url());
  const uint64_t node = server("node", false, agent_.url());
  const auto alice = hosting_.customer();
  const auto sub = hosting_.subscription(alice, pkg_);
  site(sub, 1, "web_a1");
  const auto s = schedule({.subscription_id = sub.id, .customer_id = alice.id, .scope = "web",
                           .retention = 4, .target = "local"});
  // The job is a stored row, because the token callback writes to it and the poll handler reads it
  // back.
  BackupJob job{.schedule_id = s.id, .customer_id = alice.id, .status = "running"};
  ASSERT_TRUE(db::insert(pool(), job));

  // Guards the list of tokens, which the handler fills while the run is in progress.
  std::mutex mu;
  std::vector<std::string> token_at_poll;
  agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"tok-1"}})"});
  // Answers the status poll. Any other path that arrives here gets a 500, so an unexpected request
  // fails the run instead of passing unseen.
  agent_.handle([&](const testing::AgentCall& call) -> testing::AgentReply {
    if (call.path != "/api/v1/backup/status/tok-1") return {.status = 500, .body = R"({"error":"unexpected"})"};
    // Reads the row during the poll itself. Looking only after the run would not show whether the
    // token had been stored before the first poll, which matters when a panel restarts during a
    // run.
    auto row = db::find<BackupJob>(pool(), job.id);
    std::lock_guard lock(mu);
    token_at_poll.push_back(row ? row->agent_job_token : "?");
    return {.body = R"({"data":{"status":"success","result":{"snapshot_id":"snap1","size_bytes":42,)"
                    R"("log":"ok","current_snapshots":[],"prune_error":""}}})"};
  });
  // One millisecond between polls, so the test does not wait for the normal interval.
  const agent::BackupPollOptions fast{.interval = std::chrono::milliseconds(1)};
  auto r = doBackup(pool(), *resolver_, key(), kJWT, job, CallContext::background(),
                    StoreAgentJobToken(pool(), job.id), {.poll = fast});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->snapshot_id, "snap1");
  EXPECT_EQ(r->size_bytes, 42);
  // Exactly one entry: the first status answer was final, so there was no second poll.
  EXPECT_EQ(token_at_poll, (std::vector<std::string>{"tok-1"}));
  EXPECT_EQ(db::find<BackupJob>(pool(), job.id)->agent_job_token, "tok-1");
  ASSERT_FALSE(agent_.calls().empty());
  // The first recorded call is the start request, and its body is the one the scheduler's builder
  // gives for the web scope.
  EXPECT_EQ(agent_.calls()[0].body,
            R"({"scope":"web","usernames":["web_a1"],"databases":null,"postgres_databases":null,)"
            R"("mail_domains":null,"ssl_domains":null,"linux_username":"web_a1","customer_id":1,"retention":4,)"
            R"("target":"local","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"",)"
            R"("ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"","ftp_no_check_cert":false,)"
            R"("ftp_port":0,"restic_password":")" + deriveResticPassword(kJWT, alice.id) + R"(",)"
            R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})");

  // An agent without the asynchronous start: one synchronous call, no token.
  ASSERT_TRUE(pool().exec("UPDATE backup_jobs SET agent_job_token = '' WHERE id = $1", {job.id}));
  // A 404 on the start marks an agent that lacks the route, and the run then goes to /backup/run
  // instead. The token was cleared above, so the empty column afterwards shows that the callback
  // was not called.
  agent_.on("POST", "/api/v1/backup/start", {.status = 404, .body = R"({"error":"not found"})"});
  agent_.on("POST", "/api/v1/backup/run", {.body = R"({"data":{"snapshot_id":"snap2","size_bytes":7}})"});
  r = doBackup(pool(), *resolver_, key(), kJWT, job, CallContext::background(), StoreAgentJobToken(pool(), job.id),
               {.poll = fast});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->snapshot_id, "snap2");
  EXPECT_EQ(db::find<BackupJob>(pool(), job.id)->agent_job_token, "");

  // A refused start is wrapped for the job's error text.
  agent_.on("POST", "/api/v1/backup/start", {.status = 500, .body = R"({"error":"disk full"})"});
  // Unlike the 404, a 500 is a real failure: it is reported with the path of the start and not
  // followed by a synchronous attempt. The missing token callback is allowed.
  r = doBackup(pool(), *resolver_, key(), kJWT, job, CallContext::background(), nullptr, {.poll = fast});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("agent RunBackup: agent: request POST /api/v1/backup/start"))
      << r.error().message();

  // A run still going at the deadline fails with the deadline.
  agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"slow"}})"});
  // The agent goes on saying "running", so only the deadline of 200 ms can end this run. With
  // polls one millisecond apart it is noticed soon after it has passed.
  agent_.on("GET", "/api/v1/backup/status/slow", {.body = R"({"data":{"status":"running"}})"});
  r = doBackup(pool(), *resolver_, key(), kJWT, job, CallContext::background(), nullptr,
               {.deadline = std::chrono::milliseconds(200), .poll = fast});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("agent RunBackup: ")) << r.error().message();
  // Looks only for the word, as the rest of the message depends on where in the poll the deadline
  // struck.
  EXPECT_NE(r.error().message().find("deadline"), std::string::npos) << r.error().message();

  // A node schedule whose node is inactive fails instead of running on the
  // web server; the agent hears nothing.
  const auto ns = schedule({.backup_type = "node", .node_server_id = node, .scope = "node",
                            .repo_key_enc = seal(std::string(64, 'c'))});
  agent_.on("POST", "/api/v1/backup/start", {.status = 500, .body = R"({"error":"wrong machine"})"});
  // A status poll of the run above that was in flight at its deadline may
  // still land; it is not this run's.
  const auto calls_of_this_run = [&] {
    size_t n = 0;
    // Adds 1 for each call to another path and 0 for the late poll, since the comparison counts as
    // a number.
    for (const auto& c : agent_.calls()) n += c.path != "/api/v1/backup/status/slow";
    return n;
  };
  const size_t before = calls_of_this_run();
  // The job is given by hand with just the fields the run needs, under the id of the stored job
  // and the schedule of the node.
  r = doBackup(pool(), *resolver_, key(), kJWT, {.id = job.id, .schedule_id = ns.id}, CallContext::background(),
               nullptr, {.deadline = std::chrono::seconds(10), .poll = fast});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agent not available for schedule " + std::to_string(ns.id));
  // The same count as before shows that the run ended at the choice of the agent and no request
  // was sent.
  EXPECT_EQ(calls_of_this_run(), before);
  // Its node back: the run goes there, wrapped as a panel-state run on failure.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = true WHERE id = $1", {node}));
  // Only the active flag of the node has changed since the run above, so that flag alone decided.
  // The start still answers 500, which gives the failure to look at.
  r = doBackup(pool(), *resolver_, key(), kJWT, {.id = job.id, .schedule_id = ns.id}, CallContext::background(),
               nullptr, {.poll = fast});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("agent RunBackup (panel): ")) << r.error().message();
  // The last request must carry the node's own id, which proves that it was built for the node and
  // not as a run on the web server.
  EXPECT_NE(agent_.calls().back().body.find(R"("include_node_state":true,"node_server_id":)" +
                                            std::to_string(node) + "}"),
            std::string::npos);

  // The schedule gone.
  r = doBackup(pool(), *resolver_, key(), kJWT, {.schedule_id = 999}, CallContext::background(), nullptr);
  // The schedule is loaded before anything else is decided, so a deleted one fails with its own
  // message and without an agent.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load schedule: record not found");
}

TEST_F(BackupRequestsDbTest, TokenCallbackStoresTheToken) {
  const auto s = schedule({.scope = "full"});
  BackupJob job{.schedule_id = s.id, .status = "running"};
  ASSERT_TRUE(db::insert(pool(), job));
  // A second job of the same schedule, to show that the token is stored by job id and not for
  // every job of the schedule.
  BackupJob other{.schedule_id = s.id, .status = "running"};
  ASSERT_TRUE(db::insert(pool(), other));
  StoreAgentJobToken(pool(), job.id)("abc");
  EXPECT_EQ(db::find<BackupJob>(pool(), job.id)->agent_job_token, "abc");
  EXPECT_EQ(db::find<BackupJob>(pool(), other.id)->agent_job_token, "");
}

TEST_F(BackupRequestsDbTest, GlobalsAreTheStoredRowsOnly) {
  // No stored rows give an empty map: defaults are not filled in here, so the code that reads the
  // map has to deal with missing keys.
  EXPECT_TRUE(loadBackupGlobals(*settings_).empty());
  set("backup_ftp_host", "h");
  set("backupXlike", "matched by the pattern");
  set("other", "x");
  // In an SQL LIKE pattern the underscore stands for any one character, so "backupXlike" is loaded
  // along with the real names. It does no harm, as values are looked up by their full name.
  EXPECT_EQ(loadBackupGlobals(*settings_),
            (BackupGlobals{{"backupXlike", "matched by the pattern"}, {"backup_ftp_host", "h"}}));
  // A missing setting reads as an empty text, the same as one stored empty, so callers need no
  // separate check.
  EXPECT_EQ(global(loadBackupGlobals(*settings_), "backup_ftp_port"), "");
}

}  // namespace
}  // namespace zorvik::services
