// Creating an FTP account: every check first (the name, the home inside
// one of the customer's own sites, the gate, the name free), then the
// agent of the server that holds the home makes the login, then the record
// is stored (and the login removed again when that fails). Creates of one
// name wait for each other from the name check through the insert, so that
// a losing create answers 409 instead of removing the winner's login.

#include <chrono>
#include <span>
#include <string_view>

#include "agent/ftp_endpoints.h"
#include "agent/outcome.h"
#include "base/call_context.h"
#include "base/keyed_lock.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/files/ftp_answers.h"
#include "handlers/files/ftp_handler.h"
#include "handlers/common/site_gate.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/files/ftp_homes.h"
#include "services/events.h"
#include "services/provisioning/master_ftp.h"

namespace zorvik::handlers {

constexpr json::Field kFTPCreateRequestFields[] = {{"username", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const ftpCreateRequest*) {
  return kFTPCreateRequestFields;
}

namespace {

using models::FTPAccount;
using namespace std::chrono_literals;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
constexpr Answer kNeedSite{400, "site required", "Bitte eine Domain auswählen"};
constexpr Answer kReserved{400, "username_reserved", "Dieser Benutzername ist reserviert"};
constexpr Answer kOutsideOwnSites{
    403, "home_dir not within your own sites",
    "Das Home-Verzeichnis muss innerhalb einer eigenen Website liegen"};
// The home goes into the FTP service's configuration: plain path elements only.
constexpr Answer kBadHome{400, "invalid home_dir",
                          "Das Home-Verzeichnis darf nur Buchstaben, Ziffern, Punkte, Bindestriche "
                          "und Unterstriche enthalten"};
constexpr size_t kMaxHome = 1024;
constexpr Answer kHomeTooLong{400, "invalid home_dir",
                              "Das Home-Verzeichnis darf höchstens 1024 Zeichen lang sein"};
constexpr Answer kNameInUse{409, "username already in use",
                            "Dieser FTP-Benutzername ist bereits vergeben"};
constexpr OnError kCustomerLoad{
    .log = "failed to load customer for FTP account creation",
    .not_found = Answer{404, "customer not found", "Kunde nicht gefunden"},
    .envelope = Envelope::kPlain};

// The undo is not tied to the request: a client that hangs up after the
// failed insert must not leave a login that no record names.
constexpr auto kUndoCall = 30s;

// A login equal to a site's Linux user would break that site's own
// accounts on the server. Names compare without letter case here and
// below, as the lock folds them.
constexpr db::Sql kSiteUserNamed =
    "SELECT 1 FROM sites WHERE lower(linux_username) = lower($1) LIMIT 1";
constexpr db::Sql kNameTaken =
    "SELECT id FROM ftp_accounts WHERE lower(username) = lower($1) LIMIT 1";

struct ftpCreated {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string username;
  std::string home_dir;
  bool active = false;
  Time created_at;
  std::string generated_password;
};
BOOST_DESCRIBE_STRUCT(ftpCreated, (),
                      (id, customer_id, username, home_dir, active, created_at, generated_password))

}  // namespace

// --- the home ---------------------------------------------------------------------

std::string ftpHomeBelow(std::string_view site_root, std::string_view rel_path) {
  std::string_view rel = text::trim_space(rel_path);
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (rel.empty()) return std::string(site_root);
  const std::string clean = text::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") ||
      clean.find("/../") != std::string::npos)
    return std::string(site_root);
  return std::string(site_root) + "/" + clean;
}

Result<std::string> FTPHandler::deriveFTPHome(uint64_t site_id, std::string_view rel_path) const {
  if (site_id == 0) return std::string();
  auto site = db::find<models::Site>(*db_, site_id);
  if (!site) {
    if (!db::is_not_found(site.error())) return fail(site.error());
    return std::string();
  }
  if (site->linux_username.empty()) return std::string();
  return ftpHomeBelow(std::string(services::kCustomerWebRoot) + site->linux_username, rel_path);
}

// The body's home, else the site's; nullopt after answering a failed read.
std::optional<std::string> FTPHandler::homeOf(http::Context& c, const ftpCreateRequest& req) const {
  if (!req.home_dir.empty()) return req.home_dir;
  return found(c, deriveFTPHome(req.site_id, req.rel_path),
               {.log = "failed to read the site of an FTP home", .envelope = Envelope::kPlain},
               {{"site_id", req.site_id}});
}

// --- entries ----------------------------------------------------------------------

void FTPHandler::AdminCreate(http::Context& c) {
  ftpCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  if (req.customer_id == 0) return answer(c, kNeedCustomer, Envelope::kPlain);
  auto candidate = homeOf(c, req);
  if (!candidate) return;
  if (candidate->empty()) return answer(c, kNeedSite, Envelope::kPlain);
  createFTPAccount(c, req.customer_id, req, *candidate);
}

void FTPHandler::CustomerCreate(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_, Envelope::kPlain);
  if (!customer_id) return;
  ftpCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;
  // The body's customer_id is not the caller's to choose.
  auto candidate = homeOf(c, req);
  if (!candidate) return;
  if (candidate->empty()) return answer(c, kNeedSite, Envelope::kPlain);
  createFTPAccount(c, *customer_id, req, *candidate);
}

// --- the worker -------------------------------------------------------------------

void FTPHandler::createFTPAccount(http::Context& c, uint64_t customer_id,
                                  const ftpCreateRequest& req, const std::string& candidate) {
  const std::string& username = req.username;
  if (!Matches(Pattern::FTPUsername, username))
    return answer(c, kInvalidFTPUsername, Envelope::kPlain);
  if (services::IsMasterFTPUsername(username)) return answer(c, kReserved, Envelope::kPlain);
  auto site_user = db_->exec(kSiteUserNamed, {username});
  if (!site_user) {
    return answer_error(
        c, site_user.error(),
        {.log = "failed to check reserved FTP username", .envelope = Envelope::kPlain},
        {{"username", username}});
  }
  if (!site_user->empty()) return answer(c, kReserved, Envelope::kPlain);

  // Containment: the cleaned home is a web space of the customer's, or
  // lies below one.
  auto homes =
      found(c, services::FTPHomes::Load(*db_, customer_id),
            {.log = "failed to read the sites of an FTP home", .envelope = Envelope::kPlain},
            {{"customer_id", customer_id}});
  if (!homes) return;
  if (candidate.size() > kMaxHome) return answer(c, kHomeTooLong, Envelope::kPlain);
  const std::string home = text::CleanPath(candidate);
  if (!homes->SiteOf(customer_id, home)) return answer(c, kOutsideOwnSites, Envelope::kPlain);
  if (!Matches(Pattern::WebspacePath,
               std::string_view(home).substr(services::kCustomerWebRoot.size())))
    return answer(c, kBadHome, Envelope::kPlain);

  auto gate = siteGate(c, *db_, customer_id, req.site_id, "perm_create_ftp", "ftp");
  if (!gate) return;
  const uint64_t gate_sub = *gate;

  auto customer = found(c, db::find<models::Customer>(*db_, customer_id), kCustomerLoad,
                        {{"customer_id", customer_id}});
  if (!customer) return;

  // Held through the insert: a second create of the name waits here and
  // then finds this one's record.
  auto lock = locks_->lock(LockSpace::kFTPUsername, username, c.call_context());
  if (!lock.held())
    return answer_failure(c, "FTP username lock not taken: request ended", kInternalError,
                          Envelope::kPlain, {{"username", username}});
  auto taken = db_->exec(kNameTaken, {username});
  if (!taken) {
    return answer_error(
        c, taken.error(),
        {.log = "failed to check existing FTP username", .envelope = Envelope::kPlain},
        {{"username", username}});
  }
  if (!taken->empty()) return answer(c, kNameInUse, Envelope::kPlain);

  auto password = found(c, generateFTPPassword(),
                        {.log = "failed to generate FTP password", .envelope = Envelope::kPlain});
  if (!password) return;
  // The site's subscription, else the customer's first active one.
  auto given = givenOrFirstSubscription(c, *db_, gate_sub, customer_id, Envelope::kPlain);
  if (!given) return;
  const uint64_t subscription_id = *given;
  auto server_id = found(c, serverOfHome(*homes, customer_id, home, username, req.site_id),
                         {.log = "failed to find the fallback server of an FTP account",
                          .envelope = Envelope::kPlain},
                         {{"customer_id", customer_id}});
  if (!server_id) return;
  if (*server_id == 0) return answer(c, kNoFTPServer, Envelope::kPlain);
  auto agent = agentForServerID(c, *server_id);
  if (!agent) return;
  // No connection is held across the agent call: every lookup above gave
  // its own back.
  if (auto st =
          agent::CreateFTPAccount(*agent, c.call_context(),
                                  {.username = username, .password = *password, .home_dir = home});
      !st) {
    agent::noteUnknownOutcome(st, *agent, {.kind = "ftp account",
                                   .name = username,
                                   .server_id = *server_id,
                                   .call = "POST /api/v1/ftp/accounts"});
    return answer_error(c, st.error(),
                        {.log = "agent CreateFTPAccount failed",
                         .internal = {502, shown(st.error()),
                                      "Agent konnte den FTP-Account nicht anlegen"},
                         .envelope = Envelope::kPlain},
                        {{"username", username}});
  }

  FTPAccount row{.subscription_id = subscription_id,
                 .customer_id = customer_id,
                 .username = username,
                 .home_dir = home,
                 .active = true};
  if (auto st = db::insert(*db_, row); !st) {
    if (auto undo = agent::DeleteFTPAccount(*agent, CallContext::with_timeout(kUndoCall), username);
        !undo)
      log::error("agent rollback failed after FTP DB error",
                 {{"error", undo.error()}, {"username", username}});
    return answer_error(c, st.error(),
                        {.log = "failed to create FTP account record", .envelope = Envelope::kPlain},
                        {{"username", username}});
  }
  lock.release();

  log::info("FTP account created",
            {{"ftp_account_id", row.id}, {"username", row.username}, {"customer_id", customer_id}});
  LogAction(*db_, c, "create", "ftp_account", row.id, row.username, "");
  if (events_) {
    const uint64_t* user = c.get_as<uint64_t>(kAuditUserIDKey);
    events_->EmitWebhook(
        "ftp.created", user ? *user : 0,
        {{"ftp_account_id", static_cast<int64_t>(row.id)}, {"username", row.username}});
  }
  c.created(ftpCreated{.id = row.id,
                       .customer_id = row.customer_id,
                       .username = row.username,
                       .home_dir = row.home_dir,
                       .active = row.active,
                       .created_at = row.created_at,
                       .generated_password = *password},
            "FTP-Account erfolgreich angelegt");
}

}  // namespace zorvik::handlers
