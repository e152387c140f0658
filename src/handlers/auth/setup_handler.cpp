/*
 * Reports the state of the first-run setup and carries out its completion. Complete checks the
 * input and hashes the password, then creates the administrator in a transaction that takes a
 * database lock and counts administrators again. Only after that commit does it write the
 * settings, rename the local server and start the background work. Steps before the commit can
 * refuse the request, while failed writes after it are only logged. Status runs the same count
 * without the lock, so its answer is a snapshot.
 */
#include "handlers/auth/setup_handler.h"

#include <re2/re2.h>

#include <boost/describe.hpp>

#include <optional>
#include <span>

#include "base/text.h"
#include "crypto/password.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/panel_host.h"
#include "handlers/auth/cors_origins.h"
#include "handlers/common/password_policy.h"
#include "handlers/auth/setup_guard.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/accounts.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kInvalidEmail{400, "invalid email", "Ungültige E-Mail-Adresse"};
constexpr Answer kEmailAlreadyInUse{409, "email already in use",
                                    "Diese E-Mail-Adresse ist bereits vergeben"};
}  // namespace

struct setupCompleteRequest {
  std::string email;
  std::string password;
  std::string panel_name;
  std::string panel_url;
  std::string admin_email;
  std::string ssl_default_email;
  std::string default_locale;
  std::string mail_hostname;
  // Absent differs from false: Complete reads a missing value as true, so only an explicit false
  // turns the certificate off.
  std::optional<bool> panel_ssl_enable;
};
// A new member has to be listed here too, or code that walks the described members will not see
// it.
BOOST_DESCRIBE_STRUCT(setupCompleteRequest, (),
                      (email, password, panel_name, panel_url, admin_email, ssl_default_email,
                       default_locale, mail_hostname, panel_ssl_enable))
constexpr json::Field kSetupCompleteFields[] = {{"email", "", json::kRequired},
                                                {"password", "", json::kRequired}};
// The pointer is never read; its type alone selects this overload. Fields outside the list may be
// missing and then stay empty.
constexpr std::span<const json::Field> zorvik_json_fields(const setupCompleteRequest*) {
  return kSetupCompleteFields;
}

struct PanelSSLState {
  std::string status;
  bool secured = false;
};
BOOST_DESCRIBE_STRUCT(PanelSSLState, (), (status, secured))

struct SetupStatus {
  bool needs_setup = false;
  bool db_connected = true;
  bool demo_mode = false;
  int64_t demo_reset_minutes = 30;
  PanelSSLState panel_ssl;
};
BOOST_DESCRIBE_STRUCT(SetupStatus, (), (needs_setup, db_connected, demo_mode, demo_reset_minutes,
                                        panel_ssl))

struct SetupDone {
  uint64_t admin_id = 0;
  std::string email;
  std::string panel_url;
};
BOOST_DESCRIBE_STRUCT(SetupDone, (), (admin_id, email, panel_url))

namespace {

constexpr std::string_view kAdminCountSql = "SELECT count(*) FROM users WHERE role = 'admin'";
// One key for every completion: the count of administrators and the insert
// of the first one happen under it.
constexpr std::string_view kSetupLockSql = "SELECT pg_advisory_xact_lock(1280262986, 1)";
// One matching row of a real type is enough. A NULL cert_type does not count either, since its
// comparisons yield NULL.
constexpr std::string_view kSecuredSql =
    "SELECT EXISTS (SELECT 1 FROM cert_registry WHERE domain = $1 AND cert_type <> '' "
    "AND cert_type <> 'snakeoil')";
// An unset, unreadable or out-of-range value falls back to 30 and is not clamped: "1440" gives
// 1440, but "0" and "1441" both give 30.
int64_t demo_reset_minutes(const config::Getenv& getenv) {
  if (!getenv) return 30;
  auto v = getenv("DEMO_RESET_MINUTES");
  if (!v) return 30;
  auto n = text::parse_int(*v);
  if (!n || *n < 1 || *n > 1440) return 30;
  return *n;
}

}  // namespace

// Zero administrators is the one result that gives true. The check for an empty result keeps get
// from reading a row that is not there.
bool needsSetup(db::Executor& db) {
  auto rows = db.exec(kAdminCountSql);
  if (!rows || rows->empty()) return false;
  return rows->get<int64_t>(0, 0) == 0;
}

SetupHandler::SetupHandler(const services::Services& services, SetupHandlerOptions options)
    : db_(services.db),
      settings_(services.settings),
      resolver_(services.resolver),
      lifecycle_(services.lifecycle),
      registry_(services.db),
      opt_(std::move(options)) {}

void SetupHandler::Status(http::Context& c) {
  SetupStatus s;
  s.needs_setup = needsSetup(*db_);
  s.demo_mode = opt_.demo_mode;
  s.demo_reset_minutes = demo_reset_minutes(opt_.getenv);
  s.panel_ssl.status = settings_->loadPanelSetting("panel_ssl_status");
  if (const std::string host = panelURLHost(settings_->loadPanelSetting("panel_url"));
      !host.empty()) {
    // Runs only when panel_url yields a host; otherwise secured keeps its false. A failed query
    // also reads as not secured, so this lookup never fails the status answer.
    auto secured = db_->exec(kSecuredSql, {host});
    s.panel_ssl.secured = secured && !secured->empty() && secured->get<bool>(0, 0);
  }
  c.ok(s);
}

void SetupHandler::Complete(http::Context& c) {
  setupCompleteRequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;

  static const RE2 email_re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  if (!RE2::FullMatch(re2::StringPiece(req.email.data(), req.email.size()), email_re)) {
    answer(c, kInvalidEmail);
    return;
  }
  if (auto st = ValidatePassword(*settings_, req.password); !st) {
    answer(c, {400, st.error().message(), st.error().message()});
    return;
  }
  // An early check for a precise 409. It runs outside the transaction and does not hold the
  // address. Not found is the wanted result here, so only other errors end the request.
  if (auto existing = db::first(*db_, db::Query<models::User>().where_eq(&models::User::email, req.email))) {
    answer(c, kEmailAlreadyInUse);
    return;
  } else if (!db::is_not_found(existing.error())) {
    return answer_error(c, existing.error(), {.log = "setup: failed to check existing email"});
  }

  // Hashed before the transaction: no connection or lock is held across bcrypt.
  auto hash = found(c, crypto::HashPassword(req.password, crypto::kBcryptCost),
                    {.log = "setup: failed to hash password"});
  if (!hash) return;

  models::User admin;
  admin.email = req.email;
  admin.password = *hash;
  admin.role = "admin";
  admin.active = true;
  // The lock must come before the count. Without it two completions could both count 0 and both
  // insert; with it the second waits until the first transaction ends. The lock is bound to the
  // transaction, so commit or rollback releases it and no unlock call is needed.
  auto created = db_->transaction([&](db::Tx& tx) -> zorvik::Status {
    if (auto r = tx.exec(kSetupLockSql); !r) return fail(r.error());
    auto count = tx.exec(kAdminCountSql);
    if (!count) return fail(count.error());
    // An empty result is treated like an existing administrator, so the insert happens only on a
    // count that was read and is exactly 0.
    if (count->empty() || count->get<int64_t>(0, 0) != 0)
      return fail("setup: an administrator exists", ErrorKind::kForbidden);
    return db::insert(tx, admin);
  });
  // kForbidden marks the lost race. It is tested before done() so that the caller gets the guard's
  // answer and not the 500 configured below.
  if (!created && created.error().is(ErrorKind::kForbidden)) return answer(c, kAlreadyConfigured);
  if (!done(c, created,
            {.log = "setup: failed to create admin user",
             .internal = {500, "internal server error", "Admin-Konto konnte nicht erstellt werden"}}))
    return;

  // Best effort from here on: nothing below changes the answer.
  auto put = [&](std::string_view key, std::string_view value) {
    // An empty value is skipped, so an omitted field leaves the stored setting as it was.
    if (value.empty()) return;
    if (auto st = settings_->set(key, value); !st)
      log::warn("setup: failed to write setting", {{"key", key}, {"error", st.error()}});
  };
  put("panel_name", req.panel_name);
  put("panel_url", req.panel_url);
  // This setting, ssl_default_email and default_locale have fallbacks: the login address for the
  // first two, "de" for the locale.
  put("admin_email", req.admin_email.empty() ? req.email : req.admin_email);
  put("ssl_default_email", req.ssl_default_email.empty() ? req.email : req.ssl_default_email);
  put("default_locale", req.default_locale.empty() ? std::string("de") : req.default_locale);

  // Kept after the put calls, so that panel_url is already written when the origins are refreshed.
  if (opt_.cors) opt_.cors->RefreshCORSOrigins();
  log::info("setup completed",
            {{"admin_id", admin.id}, {"email", admin.email}, {"panel_url", req.panel_url}});

  start_ip_detection();

  if (!req.mail_hostname.empty()) {
    put("mail_hostname", req.mail_hostname);
    if (auto st = SetLocalServers(*db_, LocalServerColumn::kMailHostname, req.mail_hostname); !st)
      log::warn("setup: failed to set local mail host name", {{"error", st.error()}});
  }
  if (!req.panel_url.empty()) {
    const std::string host = panelURLHost(req.panel_url);
    // Only a real name becomes the local server's host name; localhost, an IP literal or a URL
    // without a host leaves the column alone.
    if (!host.empty() && host != "localhost" && !IsIPLiteral(host)) {
      if (auto st = SetLocalServers(*db_, LocalServerColumn::kHostname, host); !st)
        log::warn("setup: failed to set local host name", {{"error", st.error()}});
    }
  }
  // Either value is enough to start the follow-ups; the other one is then passed on empty.
  if (!req.panel_url.empty() || !req.mail_hostname.empty())
    start_followups(req.panel_url, req.mail_hostname, req.ssl_default_email,
                    req.panel_ssl_enable.value_or(true));

  c.respond(200, SetupDone{.admin_id = admin.id, .email = admin.email, .panel_url = req.panel_url},
            "Panel erfolgreich eingerichtet");
}

}  // namespace zorvik::handlers
