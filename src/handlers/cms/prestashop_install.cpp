// Installing a PrestaShop shop: the site in the caller's scope, the
// package's permission, the automatic database, and the agent's install as
// a job whose progress the caller polls.

#include <string>
#include <string_view>

#include "agent/cert_endpoints.h"
#include "agent/database_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/prestashop_handler.h"
#include "handlers/cms/toolkit.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/secure_password.h"
#include "handlers/common/site_jobs.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

// Starts a PrestaShop install from a request, carries it out in a background job and answers polls
// about it. Install checks the body, finds the site in the caller's scope, checks subscription and
// permission, settles the database credentials and passes an InstallRun to StartJob. runInstall
// then calls the agent and records the outcome in PSInstallProgress, which InstallStatus reads;
// that object links job and polls and locks itself. An automatic database is dropped again through
// dropAutoDB when the job does not start or the agent's install fails.
constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNotACustomer{403, "not_a_customer", "Kein Kunden-Konto"};
constexpr Answer kSiteNotFound{404, "not_found", "Site nicht gefunden"};
constexpr std::string_view kNoAgentForSite = "Kein Agent für diese Site erreichbar";
// Used when the body asks for no automatic database and any one of the three values is empty.
constexpr Answer kMissingDBCredentials{
    400, "missing_db_credentials",
    "Datenbank-Name, Benutzer und Passwort erforderlich (oder 'Datenbank automatisch anlegen' "
    "aktivieren)"};
constexpr Answer kNoFreeDBName{409, "db_exists", "Keine freien Datenbank-Namen verfügbar."};
constexpr Answer kMissingSiteID{400, "missing site_id", "site_id erforderlich"};
constexpr Answer kInvalidSiteID{400, "invalid site_id", "Ungültige site_id"};
constexpr Answer kShuttingDown{503, "shutting_down", "Der Dienst wird beendet."};

constexpr AutoDBLogs kPrestaShopDBLogs{
    .lookup_failed = "provisionPSDatabase: DB uniqueness check failed",
    .password_failed = "provisionPSDatabase: failed to generate password",
    .agent_failed = "provisionPSDatabase: agent CreateDatabase failed",
    .encrypt_failed = "provisionPSDatabase: failed to encrypt DB password",
    .provisioned = "prestashop auto-db provisioned",
    .insert_failed = "provisionPSDatabase: panel DB insert failed",
    .rollback_failed = "provisionPSDatabase: agent rollback failed",
};

// The inner joins make ownership part of the query: a row comes back only if the site's customer
// belongs to the reseller whose user is $2. A site whose customer has no reseller yields none.
constexpr db::Sql kResellerSite =
    "SELECT s.* FROM sites s JOIN customers cu ON cu.id = s.customer_id "
    "JOIN resellers r ON r.id = cu.reseller_id WHERE s.id = $1 AND r.user_id = $2";
constexpr db::Sql kSubscriptionStatus = "SELECT status FROM subscriptions WHERE id = $1";
// Matches by name alone, with no customer condition, so it may be run only for a name that
// provisionAutoDB made for the run; both callers of dropAutoDB check for that first.
constexpr db::Sql kDropDatabaseRow = "DELETE FROM databases WHERE name = $1";

// The two fields an install cannot do without. The database credentials are not listed because
// they are needed only without auto_create_db, which Install decides.
constexpr json::Field kInstallFields[] = {{"site_id", "", json::kRequired},
                                          {"shop_name", "", json::kRequired}};

struct psInstallStarted {
  std::string status;
  uint64_t site_id = 0;
};
BOOST_DESCRIBE_STRUCT(psInstallStarted, (), (status, site_id))
struct psInstallState {
  // One of "installing", "done:" with the admin folder, "error: " with a text, or "unknown".
  std::string status;
};
BOOST_DESCRIBE_STRUCT(psInstallState, (), (status))

bool isLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
// Plain ASCII ranges, independent of the locale and defined for negative char values, unlike the
// <cctype> functions. A byte of a UTF-8 umlaut therefore counts as neither letter nor digit.
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAlnum(char ch) { return isLetter(ch) || isDigit(ch); }

// A database or user name the agent is given: letters, digits, "_".
bool plainDBName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s)
    if (!isAlnum(ch) && ch != '_') return false;
  return true;
}

// "de", "de-DE", "pt_br": a language code with an optional region.
bool validLanguage(std::string_view s) {
  // Counts the leading letters, which must be two or three: "de" ends here and passes, "d" and
  // "engl" fail. With "de-DE" the count is 2, the separator follows and the region "DE" is
  // checked; "de-" fails on its empty region.
  size_t i = 0;
  while (i < s.size() && isLetter(s[i])) ++i;
  if (i < 2 || i > 3) return false;
  if (i == s.size()) return true;
  if (s[i] != '-' && s[i] != '_') return false;
  const std::string_view region = s.substr(i + 1);
  if (region.size() < 2 || region.size() > 8) return false;
  for (char ch : region)
    if (!isAlnum(ch)) return false;
  return true;
}

// "8.1.2", "1.7.8.10", "9.0.0-beta.1".
bool validVersion(std::string_view s) {
  // The first character must be a digit, so "v8.1" is refused as well as anything over 32 bytes.
  if (s.empty() || s.size() > 32 || !isDigit(s.front())) return false;
  char prev = 0;
  for (char ch : s) {
    if (!isAlnum(ch) && ch != '.' && ch != '-') return false;
    // Two separators may not meet: "8..1" and "8.-1" stop here. One at the end, as in "8.1-", is
    // caught by the check of prev after the loop.
    if ((ch == '.' || ch == '-') && (prev == '.' || prev == '-')) return false;
    prev = ch;
  }
  return prev != '.' && prev != '-';
}

// The limit is on characters as text::count_chars counts them, not on bytes as in the other
// checks. There is no lower bound, so optional names may be empty.
bool plainText(std::string_view s) { return !text::has_control(s) && text::count_chars(s) <= 255; }

// The error text of a field that may not reach the agent, which writes
// them into the shop's files and configuration.
std::optional<std::string_view> refusedField(const psInstallBody& b) {
  // The first field that fails decides the text, and later ones are not looked at. The texts are
  // literals, so the returned view stays valid. Language, country, version and database names are
  // checked only when set; empty credentials pass here and are dealt with in Install.
  if (!validShopPath(b.ps_path)) return "invalid ps_path";
  if (!plainText(b.shop_name)) return "invalid shop_name";
  if (!plainText(b.admin_first)) return "invalid admin_first";
  if (!plainText(b.admin_last)) return "invalid admin_last";
  if (!b.language.empty() && !validLanguage(b.language)) return "invalid language";
  if (!b.country.empty() && !(b.country.size() == 2 && isLetter(b.country[0]) &&
                              isLetter(b.country[1])))
    return "invalid country";
  if (!b.version.empty() && !validVersion(b.version)) return "invalid version";
  if (b.auto_create_db) return std::nullopt;  // the body's credentials are not used
  if (!b.db_name.empty() && !plainDBName(b.db_name)) return "invalid db_name";
  if (!b.db_user.empty() && !plainDBName(b.db_user)) return "invalid db_user";
  if (!plainText(b.db_password)) return "invalid db_password";
  return std::nullopt;
}

// An unsigned decimal read up to the first non-digit; nullopt when the
// text does not begin with a digit or the number does not fit.
std::optional<uint64_t> leadingUint(std::string_view s) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    const uint64_t d = uint64_t(s[i] - '0');
    // Tests v * 10 + d against the maximum without computing it, since unsigned arithmetic would
    // wrap silently. For 18446744073709551615 the last step has v = 1844674407370955161 and d = 5;
    // the bound is the same number, so it fits. With a final 6 the bound is one lower and the text
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (i == 0) return std::nullopt;
  return v;
}

}  // namespace

std::span<const json::Field> zorvik_json_fields(const psInstallBody*) { return kInstallFields; }

// --- progress --------------------------------------------------------------

void PSInstallProgress::start(uint64_t site_id) {
  std::lock_guard lock(mu_);
  drop_expired();
  // Replaces whatever an earlier run left, including its deadline, so a running install has no
  // expiry until finish is called.
  entries_.insert_or_assign(site_id, Entry{"installing", std::nullopt});
}

void PSInstallProgress::finish(uint64_t site_id, std::string status) {
  std::lock_guard lock(mu_);
  drop_expired();
  // The deadline counts from the end of the run, not its start. With the default keep of 300
  // seconds, an outcome recorded at second 1000 is readable until just before second 1300.
  entries_.insert_or_assign(site_id, Entry{std::move(status), clock_() + keep_});
}

// Returns a copy made while the lock is held, so the caller never reads an entry that another
// thread is replacing. An expired entry and a site never installed both read as "unknown".
std::string PSInstallProgress::get(uint64_t site_id) {
  std::lock_guard lock(mu_);
  drop_expired();
  auto it = entries_.find(site_id);
  return it == entries_.end() ? std::string("unknown") : it->second.status;
}

// There is no timer: start, finish and get each sweep first, so an expired entry is never returned
// even if it has sat in the map for longer. Entries without drop_at are kept. It must not lock mu_
// itself, because its callers hold it and std::mutex is not recursive.
void PSInstallProgress::drop_expired() {
  const auto now = clock_();
  std::erase_if(entries_,
                [&](const auto& kv) { return kv.second.drop_at && *kv.second.drop_at <= now; });
}

// --- shared steps ----------------------------------------------------------

PrestaShopInstallHandler::PrestaShopInstallHandler(std::shared_ptr<const services::Services> s,
                                                   const crypto::Key& enc_key)
    : svc_(std::move(s)),
      db_(svc_->db),
      resolver_(svc_->resolver),
      enc_key_(enc_key),
      progress_(std::make_shared<PSInstallProgress>(
          [svc = svc_] { return svc->clock.steady_now(); })) {}

// Decides by role which sites a caller may reach and reports the outcome without answering. That
// leaves findSite free to send a response and InstallStatus to read a failure as "unknown".
PrestaShopInstallHandler::ScopedSite PrestaShopInstallHandler::lookupSite(const http::Context& c,
                                                                          uint64_t site_id) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return {Scope::kOutside, {}};
  // Starting as not found means a role without a branch, or a reseller query without rows, ends as
  // kOutside with no extra code.
  Result<models::Site> site = std::unexpected(db::not_found_error());
  if (me->role == "customer") {
    auto cust = customerRowOfUser(*db_, me->user_id);
    if (!cust) {
      // A customer login without a customer row has its own outcome and gets a 403 from findSite.
      // Any other error is a failed read and keeps the user id for the log.
      if (db::is_not_found(cust.error())) return {Scope::kNotACustomer, {}};
      return {.scope = Scope::kFailed,
              .error = cust.error(),
              .log = "prestashop: customer lookup failed",
              .key = "user_id",
              .key_id = me->user_id};
    }
    // The customer is part of the condition, so a site of someone else is never loaded and looks
    // the same as one that does not exist.
    site = db::first(*db_, db::Query<models::Site>().where_key(site_id).where_eq(
                               &models::Site::customer_id, cust->id));
  } else if (me->role == "reseller") {
    auto rows = db::query<models::Site>(*db_, kResellerSite, {site_id, me->user_id});
    if (!rows)
      site = std::unexpected(rows.error());
    else if (!rows->empty())
      site = std::move(rows->front());
    // else: none of the reseller's customers owns it
  } else if (me->role == "admin") {
    // An administrator is bound to no owner; the id alone decides.
    site = db::find<models::Site>(*db_, site_id);
  }
  if (site) return {Scope::kFound, std::move(*site)};
  if (db::is_not_found(site.error())) return {Scope::kOutside, {}};
  return {.scope = Scope::kFailed,
          .error = site.error(),
          .log = "prestashop: site lookup failed",
          .key = "site_id",
          .key_id = site_id};
}

// Turns each outcome other than kFound into its answer, so on nullopt the caller must simply
// return. A missing site and one outside the scope get the same 404, which does not tell the
// caller that the id exists.
std::optional<models::Site> PrestaShopInstallHandler::findSite(http::Context& c,
                                                               uint64_t site_id) {
  auto found = lookupSite(c, site_id);
  switch (found.scope) {
    case Scope::kFound:
      return std::move(found.site);
    case Scope::kNotACustomer:
      answer(c, kNotACustomer);
      break;
    case Scope::kOutside:
      answer(c, kSiteNotFound);
      break;
    case Scope::kFailed:
      answer_error(c, found.error,
                   {.log = found.log, .internal = {500, "database error", kDatabaseError}},
                   {{found.key, found.key_id}});
      break;
  }
  return std::nullopt;
}

std::shared_ptr<agent::Client> PrestaShopInstallHandler::siteAgent(
    http::Context& c, const models::Site& site, std::string_view no_agent_message) {
  if (resolver_) {
    // Two things can go wrong: the lookup fails, or it succeeds with a null pointer. Both are
    // tested before use, and the second is reported with its own "no client" error, as there is
    // none to read.
    auto client = serverAgent(*resolver_, site.server_id);
    if (client && *client) return *client;
    const OnError on{.log = "prestashop: no agent for the site's server",
                     .internal = {502, "no_agent", no_agent_message}};
    answer_error(c, client ? Error("no client") : client.error(), on,
                 {{"site_id", site.id}, {"server_id", site.server_id}});
    return nullptr;
  }
  answer_failure(c, "prestashop: no agent resolver", {502, "no_agent", no_agent_message},
                 Envelope::kData, {{"site_id", site.id}});
  return nullptr;
}

// --- install ---------------------------------------------------------------

void PrestaShopInstallHandler::Install(http::Context& c) {
  psInstallBody body;
  if (!bindInto(c, body, {.message = kBadRequest})) return;
  // The error code names the refused field, while the message stays general. This runs before the
  // first database read, so a malformed body costs no query.
  if (auto refused = refusedField(body)) return answer(c, {400, *refused, kBadRequest});

  auto site = findSite(c, body.site_id);
  if (!site) return;

  // The package must grant the toolkit: the site's own subscription, which
  // the gate does not check for being active when it is named.
  auto status = db_->exec(kSubscriptionStatus, {site->subscription_id});
  if (!status) {
    return answer_error(c, status.error(),
                        {.log = "prestashop: subscription lookup failed",
                         .internal = {500, shown(status.error()), kDatabaseError}},
                        {{"site_id", site->id}});
  }
  // No row counts like an inactive subscription. The check has to come before the permission gate,
  // which does not look at the status itself.
  if (status->empty() || status->text(0, 0) != "active") return answer(c, kNoSubscription);
  if (!quotaCheckSub(c, *db_, site->customer_id, site->subscription_id, kPrestaShopPerm, ""))
    return;

  // The agent is resolved before any password or database is made, so an unreachable server leaves
  // nothing to undo.
  auto agent = siteAgent(c, *site, kNoAgentForSite);
  if (!agent) return;

  // Drawn before the automatic database, which a failure here would
  // otherwise leave behind without a shop.
  auto admin_password = generateDBPassword();
  if (!admin_password) {
    return answer_error(c, admin_password.error(),
                        {.log = "prestashop install: failed to generate admin password",
                         .internal = {500, shown(admin_password.error()),
                                      "Passwortgenerierung fehlgeschlagen"}});
  }

  // Copies that the automatic branch overwrites; from here on the code reads these and not the
  // body's credentials.
  std::string db_name = body.db_name, db_user = body.db_user, db_password = body.db_password;
  if (body.auto_create_db) {
    auto made = provisionAutoDB(*db_, *svc_->locks, *agent, c.call_context(), *site,
                                kPrestaShopDBInfix, enc_key_, kPrestaShopDBLogs);
    if (!made) {
      const AutoDBError& e = made.error();
      // Kept in a named variable because the answers below refer to it while they are being sent.
      const std::string text = e.error.message();
      // The status follows the side that failed: 409 when no name is free, 502 when the agent
      // could not create the database, and 500 for the panel's own lookup, lock, password or
      // record.
      switch (e.kind) {
        case AutoDBFailure::kNoFreeName:
          return answer(c, kNoFreeDBName);
        case AutoDBFailure::kLookup:
        case AutoDBFailure::kLock:
          return answerAutoDBFailure(c, e, {500, text, kDatabaseError});
        case AutoDBFailure::kPassword:
          return answerAutoDBFailure(c, e, {500, text, "Passwortgenerierung fehlgeschlagen"});
        case AutoDBFailure::kAgentCreate:
          return answerAutoDBFailure(c, e, {502, text, "Datenbank konnte nicht angelegt werden"});
        case AutoDBFailure::kRecord:
          return answerAutoDBFailure(
              c, e, {500, text, "Datenbank-Record konnte nicht gespeichert werden"});
      }
      return;
    }
    // Database and user share one name. dropAutoDB relies on this when it passes a single name for
    // both.
    db_name = made->name;
    db_user = made->name;
    db_password = std::move(made->password);
  } else if (db_name.empty() || db_user.empty() || db_password.empty()) {
    return answer(c, kMissingDBCredentials);
  } else if (!customerOwnsDatabase(c, *db_, site->customer_id, db_name)) {
    // A database named by the request must be the site customer's own.
    return;
  }

  std::string admin_email;
  // A customer that cannot be loaded does not stop the install. It leaves the address empty, as a
  // customer without one does, and the fallback below then builds it from "admin@" and the domain.
  if (auto cust = db::find<models::Customer>(*db_, site->customer_id)) {
    admin_email = cust->email;
  } else {
    log::warn("prestashop install: could not load customer",
              {{"customer_id", site->customer_id}, {"error", cust.error()}});
  }
  if (admin_email.empty()) admin_email = "admin@" + site->domain;

  // Holds everything by value, since the job outlives the request and its body. db_name is copied,
  // not moved, because the branch for a job that did not start still needs it. An empty ps_path
  // becomes "/", the site's root.
  InstallRun run{
      .request = {.linux_username = site->linux_username,
                  .document_root = absDocRoot(site->linux_username, site->document_root),
                  .ps_path = body.ps_path.empty() ? std::string("/") : body.ps_path,
                  .domain = site->domain,
                  .use_https = body.enable_ssl,
                  .db_name = db_name,
                  .db_user = db_user,
                  .db_password = std::move(db_password),
                  .shop_name = body.shop_name,
                  .admin_email = admin_email,
                  .admin_password = std::move(*admin_password),
                  .admin_first = body.admin_first,
                  .admin_last = body.admin_last,
                  .language = body.language,
                  .country = body.country,
                  .version = body.version},
      .agent = agent,
      .site_id = site->id,
      .domain = site->domain,
      .admin_email = admin_email,
      .enable_ssl = body.enable_ssl,
      .auto_db = body.auto_create_db};

  // Set before the job starts, so that a poll right after the answer
  // already reads the run.
  progress_->start(site->id);
  // The job holds its own copy of run and a shared pointer to the handler, so both live until it
  // ends even if the handler's other owners let go.
  const bool started =
      StartJob(svc_->lifecycle, "prestashop install site " + std::to_string(site->id),
               [self = shared_from_this(), run](const CallContext& ctx) {
                 self->runInstall(ctx, run);
               });
  if (!started) {
    // Without this the entry set above would say "installing" for good, as it has no deadline and
    // no job will finish it.
    progress_->finish(site->id, "error: shutting down");
    // Only a database made for this run is removed; one named in the request is the customer's own
    // and stays.
    if (body.auto_create_db) dropAutoDB(c.call_context(), *agent, db_name);
    return answer_failure(c, "prestashop: install not started, shutting down", kShuttingDown,
                          Envelope::kData, {{"site_id", site->id}});
  }

  LogAction(*db_, c, "install_started", "prestashop", site->id, site->domain, "async");
  c.respond(202, psInstallStarted{"installing", site->id}, "PrestaShop-Installation gestartet");
}

void PrestaShopInstallHandler::dropAutoDB(const CallContext& ctx, const agent::Client& agent,
                                          const std::string& name) {
  // A failure here is only logged: the function returns nothing, and its callers report the
  // failure that led to the cleanup.
  if (auto st = agent::DeleteDatabase(agent, ctx, name, name); !st)
    log::warn("prestashop install: failed to clean up DB after failed install",
              {{"error", st.error()}});
  // The row goes whatever the agent said: a database it still holds is
  // found by its name again.
  best_effort("prestashop install", db_->exec(kDropDatabaseRow, {name}),
              "drop automatic database row", {{"db_name", name}});
}

// Runs outside any request, with the job's own context, so its results reach the caller only
// through the progress entry and the log. Every path out must call finish, or polls keep reading
// "installing".
void PrestaShopInstallHandler::runInstall(const CallContext& ctx, const InstallRun& run) {
  // Install has set this already. Setting it again restores the state if another run for the same
  // site wrote its outcome in between.
  progress_->start(run.site_id);
  auto installed = agent::PSInstall(*run.agent, ctx, run.request);
  if (!installed) {
    log::error("prestashop install: agent call failed",
               {{"site_id", run.site_id}, {"error", installed.error()}});
    // The cleanup comes before finish, so by the time a poll reads the error the removal has been
    // attempted and the caller may start over.
    if (run.auto_db) dropAutoDB(ctx, *run.agent, run.request.db_name);
    progress_->finish(run.site_id, "error: " + installed.error().message());
    return;
  }

  // Reached only after the agent has installed the shop, and done whether or not a certificate is
  // wanted.
  ReconfigureSiteForDomainChange(ctx, SiteJobDeps::of(*svc_), run.site_id, run.domain,
                                 "prestashop-install");

  if (run.enable_ssl) {
    // The shop is already in place, so a missing certificate is logged and the run still ends as
    // "done:".
    if (auto st = agent::ObtainSSL(*run.agent, ctx, run.domain, run.admin_email); !st) {
      log::warn("prestashop install: SSL cert could not be obtained",
                {{"domain", run.domain}, {"error", st.error()}});
    } else {
      log::info("prestashop install: SSL obtained", {{"domain", run.domain}});
    }
  }
  log::info("prestashop installed via panel", {{"site_id", run.site_id},
                                                {"domain", run.domain},
                                                {"admin_folder", installed->admin_folder}});
  // The folder follows the colon directly: for "admin123" a poll reads "done:admin123". The error
  // form has a space after its colon, so a client must not split both the same way.
  progress_->finish(run.site_id, "done:" + installed->admin_folder);
}

// Answers 400 only for an absent or unreadable site_id. In all other cases it answers normally
// with a state, and "unknown" covers no run, no access and a failed lookup alike.
void PrestaShopInstallHandler::InstallStatus(http::Context& c) {
  const std::string_view raw = c.query("site_id");
  if (raw.empty()) return answer(c, kMissingSiteID);
  // Text after the number is ignored: "7abc" asks for site 7, while "abc" and "-7" are refused.
  auto site_id = leadingUint(raw);
  if (!site_id) return answer(c, kInvalidSiteID);
  const middleware::Claims* me = middleware::GetClaims(c);
  std::string status = "unknown";
  // Another's site reads like one without a run; an administrator reads any.
  if (me && me->role == "admin") {
    status = progress_->get(*site_id);
  } else if (me) {
    // The scope is checked before the progress is read, because the entries are keyed by site
    // alone and know no owner.
    const ScopedSite found = lookupSite(c, *site_id);
    if (found.scope == Scope::kFound) status = progress_->get(*site_id);
    // The caller just reads "unknown", so this log line is the only trace of a failed lookup.
    if (found.scope == Scope::kFailed)
      log::error(found.log, {{"error", found.error}, {found.key, found.key_id}});
  }
  c.ok(psInstallState{std::move(status)});
}

}  // namespace zorvik::handlers
