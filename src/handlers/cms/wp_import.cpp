// The import jobs' routes: start, the plugin's call-back, the manual
// (re)start, read, list and delete, and the start-up reconciliation.

#include <openssl/crypto.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <string>
#include <string_view>

#include "base/text.h"
#include "crypto/base64url.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/wp_import_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/quota_gate.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/dns/domain_names.h"
#include "services/net/outbound.h"
#include "services/services.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

namespace {

using models::WPImportJob;

// This 404 stands both for a job that does not exist and for one outside the caller's scope, so
// the answer does not tell a customer that a foreign job id is in use.
constexpr Answer kNotFound{404, "not found", ""};
constexpr Answer kDBError{500, "db error", ""};
constexpr Answer kSubscriptionMissing{400, "subscription not found", "Subscription nicht gefunden"};
// Same text as the administrators' 400, but 403: the customer query filters on the owner, so an
// unknown subscription and somebody else's give the same empty result and cannot be told apart
// here.
constexpr Answer kNotCallersSubscription{403, "subscription not found", "Subscription nicht gefunden"};
constexpr Answer kCustomerNotFound{403, "customer not found", ""};
constexpr Answer kInvalidTargetMode{400, "invalid_target_mode",
                                    "target_mode muss 'new' oder 'existing' sein"};
constexpr Answer kInvalidDomain{400, "invalid_domain_name",
                                "Ungültiger Domain-Name für die neue Website"};
constexpr Answer kSiteNotFound{400, "site not found", "Ziel-Website nicht gefunden"};
constexpr Answer kBadRequest{400, "bad_request", ""};
// Used by the plugin's call-back for an unknown job and a wrong secret alike, so a caller without
// the secret does not learn which job ids exist.
constexpr Answer kUnauthorized{401, "unauthorized", ""};
constexpr Answer kInvalidSourceURL{400, "invalid_source_url", "Ungültige Quell-URL"};
constexpr Answer kSourceURLRequired{
    409, "source_url_required",
    "Bitte die Quell-URL angeben (oder die Quelle über das Plugin koppeln)."};
constexpr Answer kInProgress{409, "in_progress", "Import läuft bereits"};
constexpr Answer kShuttingDown{503, "shutting_down", "Der Dienst wird beendet."};
constexpr Answer kSecretFailed{500, "secret generation failed", ""};

constexpr std::string_view kPendingMessage = "Warte auf Kopplung des Quell-Plugins";
constexpr std::string_view kInterrupted =
    "Import wurde durch einen Panel-Neustart unterbrochen — bitte erneut starten.";

// Stored names are lowered and lose their trailing dots before the comparison, so a row
// "Example.COM." counts as "example.com". The parameter must therefore come in folded form;
// startImport passes it through FoldName.
constexpr db::Sql kDomainTaken =
    "SELECT count(*) FROM domains WHERE lower(rtrim(name, '.')) = $1";
constexpr db::Sql kSiteTaken = "SELECT count(*) FROM sites WHERE lower(rtrim(domain, '.')) = $1";
// What the start needs of the subscription; the table has columns the
// record does not.
constexpr db::Sql kSubscriptionByID = "SELECT id, customer_id FROM subscriptions WHERE id = $1";
// The owner is part of the condition, so a customer cannot start an import into another customer's
// subscription by sending its id.
constexpr db::Sql kCustomerSubscription =
    "SELECT id, customer_id FROM subscriptions WHERE id = $1 AND customer_id = $2";
// The subscription is part of the condition: a target site must belong to the subscription whose
// quota was checked, not merely exist.
constexpr db::Sql kSubscriptionSite =
    "SELECT * FROM sites WHERE id = $1 AND subscription_id = $2";
constexpr db::Sql kJobByID = "SELECT * FROM wp_import_jobs WHERE id = $1";
constexpr db::Sql kCustomerJob = "SELECT * FROM wp_import_jobs WHERE id = $1 AND customer_id = $2";
constexpr db::Sql kAllJobs = "SELECT * FROM wp_import_jobs ORDER BY id DESC LIMIT 100";
constexpr db::Sql kCustomerJobs =
    "SELECT * FROM wp_import_jobs WHERE customer_id = $1 ORDER BY id DESC LIMIT 100";
constexpr db::Sql kDeleteJob = "DELETE FROM wp_import_jobs WHERE id = $1";
constexpr db::Sql kDeleteCustomerJob =
    "DELETE FROM wp_import_jobs WHERE id = $1 AND customer_id = $2";
// Only a job still waiting for its plugin is paired: of two call-backs at
// once one pairs, the other finds it paired.
constexpr db::Sql kPair =
    "UPDATE wp_import_jobs SET source_url = $2, status = 'ready', message = $3, progress = 5, "
    "updated_at = now() WHERE id = $1 AND status = 'pending_pairing'";
// Changes the address alone. The status stays as it is, so storing an address neither pairs nor
// starts a job.
constexpr db::Sql kSetSourceURL =
    "UPDATE wp_import_jobs SET source_url = $2, updated_at = now() WHERE id = $1";
// Clears the error of the previous attempt and makes the job "ready" from whatever status it had.
// A job restarted while still "pending_pairing" no longer matches kPair, so a later call-back from
// its plugin is answered "already paired".
constexpr db::Sql kRestart =
    "UPDATE wp_import_jobs SET status = 'ready', error_message = '', message = $2, "
    "updated_at = now() WHERE id = $1";
constexpr db::Sql kSetStatus =
    "UPDATE wp_import_jobs SET status = $2, progress = $3, message = $4, updated_at = now() "
    "WHERE id = $1";
// The progress is left untouched, so a failed job still shows how far it got.
constexpr db::Sql kFailJob =
    "UPDATE wp_import_jobs SET status = 'error', error_message = $2, message = 'Fehlgeschlagen', "
    "updated_at = now() WHERE id = $1";
// The three statuses must stay the same as in inProgress. "ready" is not among them on purpose of
// the state model: no run has written a working status yet, and Recheck can still start such a
// job.
constexpr db::Sql kFailOrphans =
    "UPDATE wp_import_jobs SET status = 'error', error_message = $1, message = 'Unterbrochen', "
    "updated_at = now() WHERE status IN ('provisioning', 'downloading', 'importing')";

// These keys are dropped from the JSON when empty. That is how pairing_code disappears from every
// answer but the start's: toDTO's default for it is an empty string.
constexpr json::Field kDTOFields[] = {
    {"site_id", "", json::kOmitEmpty},
    {"new_domain", "", json::kOmitEmpty},
    {"error_message", "", json::kOmitEmpty},
    {"wp_installation_id", "", json::kOmitEmpty},
    {"pairing_code", "", json::kOmitEmpty},
};

// The content of the pairing code. The member names become the JSON keys, so renaming one changes
// the code's format for whoever decodes it.
struct pairingPayload {
  uint64_t job = 0;
  std::string panel;
  std::string secret;
};
BOOST_DESCRIBE_STRUCT(pairingPayload, (), (job, panel, secret))

struct recheckBody {
  // May stay empty: the job then keeps the address it already has.
  std::string source_url;
};
BOOST_DESCRIBE_STRUCT(recheckBody, (), (source_url))

struct noData {};
// Has no members because it is never filled; it only gives okNull's empty optional a type the
// encoder can handle.
BOOST_DESCRIBE_STRUCT(noData, (), ())

bool inProgress(std::string_view status) {
  // The statuses a run passes through while it works. "pending_pairing", "ready" and "error" are
  // outside, so Recheck may start a job from any of them.
  return status == "provisioning" || status == "downloading" || status == "importing";
}

// Equal lengths and no differing byte, looked at over the whole length.
bool secretsEqual(std::string_view a, std::string_view b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both buffers and would
  // run past the end of a shorter b. Its time does not depend on where the bytes differ, so an
  // answer's delay gives no hint of a partly right secret.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "{"data":null,"error":null,"message":…}" with 200.
void okNull(http::Context& c, std::string_view message) {
  c.respond(200, std::optional<noData>{}, message);
}

}  // namespace

// --- forms -------------------------------------------------------------------

Status zorvik_json_read(const boost::json::value& j, FlexUint& v) {
  std::string raw;
  // A JSON null gives 0 without an error, as do an empty string and the string "null" further
  // down; the caller then looks up job 0 like any other id.
  if (j.is_null()) {
    v.value = 0;
    return {};
  }
  if (j.is_string()) {
    raw = std::string(j.as_string());
  } else if (j.is_uint64()) {
    v.value = j.as_uint64();
    // Non-negative integers are taken directly. What is left, such as -1, a fraction, true or an
    // array, goes on as its serialized text and fails in the digit loop, so the error can quote
    // what was sent.
    return {};
  } else if (j.is_int64() && j.as_int64() >= 0) {
    v.value = uint64_t(j.as_int64());
    return {};
  } else {
    raw = boost::json::serialize(j);
  }
  // The raw text's blanks lie outside its quotes: a string keeps its own.
  std::string_view t = j.is_string() ? std::string_view(raw) : text::trim_space(raw);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty() || t == "null") {
    v.value = 0;
    return {};
  }
  // Every character must be a digit, so a sign, a point or an inner blank fails; leading zeros
  // pass, "007" being 7.
  uint64_t n = 0;
  for (char ch : t) {
    // For a character below '0' this wraps to a huge value, which does no harm: the digit tests in
    // the next condition come first and reject it before d is used.
    const uint64_t d = uint64_t(ch - '0');
    // The limit is tested before multiplying, since unsigned arithmetic would wrap silently. With
    // n = 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while for 6 the
    // bound drops to 1844674407370955160 and the number is refused.
    if (ch < '0' || ch > '9' || n > (UINT64_MAX - d) / 10)
      return fail("invalid job id " + text::quote(raw) + ": invalid syntax", ErrorKind::kInvalid);
    n = n * 10 + d;
  }
  v.value = n;
  return {};
}

std::span<const json::Field> zorvik_json_fields(const wpImportJobDTO*) { return kDTOFields; }

// The fields are copied one by one, so a new column of the job record stays out of the answers
// until it is added here. The secret is left out this way.
wpImportJobDTO toDTO(const WPImportJob& job, std::string pairing_code) {
  return {.id = job.id,
          .customer_id = job.customer_id,
          .subscription_id = job.subscription_id,
          .target_mode = job.target_mode,
          .site_id = job.site_id,
          .new_domain = job.new_domain,
          .wp_path = job.wp_path,
          .source_url = job.source_url,
          .db_bytes = job.db_bytes,
          .files_bytes = job.files_bytes,
          .status = job.status,
          .progress = job.progress,
          .message = job.message,
          .error_message = job.error_message,
          .wp_installation_id = job.wp_installation_id,
          .pairing_code = std::move(pairing_code),
          .created_at = job.created_at,
          .updated_at = job.updated_at};
}

std::string pairingCode(uint64_t job_id, std::string_view panel, std::string_view secret) {
  const std::string payload =
      json::encode(pairingPayload{job_id, std::string(panel), std::string(secret)});
  // The encoder wants bytes, so the JSON text is viewed as uint8_t without a copy; payload has to
  // live until the call returns.
  return crypto::EncodeBase64URL(std::span(reinterpret_cast<const uint8_t*>(payload.data()),
                                           payload.size()));
}

bool isSourceURLForm(std::string_view url) {
  // parse_uri demands a scheme, so a bare host name or a relative path fails here. Surrounding
  // blanks fail as well, which is why the callers trim first.
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  // Schemes are case-insensitive, so "HTTPS" must pass like "https".
  const std::string scheme = text::to_lower_ascii(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->host_address().empty();
}

// --- the handler -------------------------------------------------------------

WPImportHandler::WPImportHandler(std::shared_ptr<const services::Services> s,
                                 const crypto::Key& enc_key, std::string_view panel_base_url)
    : svc_(std::move(s)),
      db_(svc_->db),
      enc_key_(enc_key),
      panel_base_url_([&] {
        // Removes every trailing slash, not just one: "panel//" becomes "panel". resolvePanelURL
        // does the same to the stored setting, so both sources give the same form.
        std::string_view p = panel_base_url;
        while (p.ends_with('/')) p.remove_suffix(1);
        return std::string(p);
      }()),
      guard_(svc_->outbound ? svc_->outbound->import_source_guard() : services::URLGuard{}),
      pull_(std::make_unique<services::SafeExternalClient>(std::chrono::hours(4), guard_)) {}

std::string WPImportHandler::jobSecret(const WPImportJob& job) const {
  auto plain = crypto::Decrypt(enc_key_, job.secret);
  return plain ? *plain : job.secret;
}

std::optional<uint64_t> WPImportHandler::callerCustomerID(const http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return std::nullopt;
  // 0 is the marker for administrators and not a customer id. Callers have to test for it before
  // binding the value to a query, and must keep it apart from an empty result, which means no
  // access.
  if (me->role == "admin") return 0;
  auto cust = customerRowOfUser(*db_, me->user_id);
  if (!cust) {
    // A user without a customer row is an expected case and is not logged; other errors are. Both
    // end in no scope.
    if (!db::is_not_found(cust.error()))
      log::error("wp-import: customer lookup failed",
                 {{"error", cust.error()}, {"user_id", me->user_id}});
    return std::nullopt;
  }
  return cust->id;
}

Result<WPImportJob> WPImportHandler::scopedJob(const http::Context& c, uint64_t id) {
  auto scope = callerCustomerID(c);
  // No scope looks like a missing job, so Get and Recheck answer 404 and need no separate case for
  // it.
  if (!scope) return fail(db::not_found_error());
  auto rows = *scope == 0 ? db::query<WPImportJob>(*db_, kJobByID, {id})
                          : db::query<WPImportJob>(*db_, kCustomerJob, {id, *scope});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(db::not_found_error());
  return std::move(rows->front());
}

std::string WPImportHandler::resolvePanelURL() {
  std::string_view p;
  // p is a view into stored, so stored must stay a named variable until the return. A setting of
  // only blanks and slashes, such as " / ", shrinks to nothing and the configured base URL is used
  // instead.
  std::string stored = svc_->settings ? svc_->settings->loadPanelSetting("panel_url") : "";
  p = text::trim_space(stored);
  while (p.ends_with('/')) p.remove_suffix(1);
  return p.empty() ? panel_base_url_ : std::string(p);
}

bool WPImportHandler::sourceURLAllowed(std::string_view url) const {
  // The form check has to come before the guard: the log call below parses the URL again and uses
  // the result unchecked, which is valid only for a URL that parses.
  if (!isSourceURLForm(url)) return false;
  if (auto st = services::ValidateExternalURL(url, guard_); !st) {
    // Only the host is logged, because the rest of the address is caller input and may carry
    // credentials or a token.
    log::warn("wp-import: source address refused",
              {{"host", std::string(boost::urls::parse_uri(url)->host_address())},
               {"error", st.error()}});
    return false;
  }
  return true;
}

// --- start -------------------------------------------------------------------

void WPImportHandler::AdminStart(http::Context& c) {
  wpImportStartRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  auto subs = db::query<models::Subscription>(*db_, kSubscriptionByID, {req.subscription_id});
  if (!subs) {
    return answer_error(c, subs.error(),
                        {.log = "wp-import: subscription lookup failed", .internal = kDBError});
  }
  if (subs->empty()) return answer(c, kSubscriptionMissing);
  // The customer comes from the subscription's row and not from the administrator, so the job
  // belongs to the owner and the quotas are the owner's.
  startImport(c, subs->front().customer_id, subs->front().id, req);
}

void WPImportHandler::CustomerStart(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kCustomerNotFound);
  // The customer is settled before the body is read: a caller without a customer row gets 403
  // whatever was sent.
  auto cust = customerRowOfUser(*db_, me->user_id);
  if (!cust) {
    if (!db::is_not_found(cust.error())) {
      return answer_error(c, cust.error(),
                          {.log = "wp-import: customer lookup failed", .internal = kDBError});
    }
    return answer(c, kCustomerNotFound);
  }
  wpImportStartRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  auto subs =
      db::query<models::Subscription>(*db_, kCustomerSubscription, {req.subscription_id, cust->id});
  if (!subs) {
    return answer_error(c, subs.error(),
                        {.log = "wp-import: subscription lookup failed", .internal = kDBError});
  }
  if (subs->empty()) return answer(c, kNotCallersSubscription);
  startImport(c, cust->id, subs->front().id, req);
}

void WPImportHandler::startImport(http::Context& c, uint64_t customer_id,
                                  uint64_t subscription_id, const wpImportStartRequest& req) {
  // Both start routes meet here. The order is mode, quota, address, target, secret and then the
  // insert, so a refusal at any step leaves no job row behind.
  if (req.target_mode != "new" && req.target_mode != "existing")
    return answer(c, kInvalidTargetMode);
  // A failed quota check has already written its answer, so the only thing left is to return; a
  // second answer here would be wrong. The same holds for the two gates of mode "new".
  if (!quotaCheckSub(c, *db_, customer_id, subscription_id, kWPImportPerm, "wordpress")) return;
  // An address given now is held to the rules of pairing and recheck: a
  // run must never be pointed at the panel host or an internal network.
  const std::string source_url(text::trim_space(req.source_url));
  // An empty address is fine at this point: the plugin reports it when pairing, or the user enters
  // it in Recheck.
  if (!source_url.empty() && !sourceURLAllowed(source_url)) return answer(c, kInvalidSourceURL);

  // The job waits for its plugin even when an address was given. No run starts from here;
  // SourceReady or Recheck does that.
  WPImportJob job{.subscription_id = subscription_id,
                  .customer_id = customer_id,
                  .target_mode = req.target_mode,
                  .wp_path = req.wp_path.empty() ? std::string("/") : req.wp_path,
                  .source_url = source_url,
                  .status = "pending_pairing",
                  .progress = 0,
                  .message = std::string(kPendingMessage)};

  if (req.target_mode == "new") {
    // Trimmed and lowered before validation, and this form is also what the job stores; the folded
    // form serves only the two lookups.
    const std::string domain = text::to_lower_ascii(text::trim_space(req.new_domain));
    if (!isDomainValid(domain)) return answer(c, kInvalidDomain);
    const std::string folded = services::FoldName(domain);
    const auto count = [&](db::Sql sql) -> int64_t {
      auto rows = db_->exec(sql, {folded});
      if (!rows) {
        log::warn("wp-import: domain check failed", {{"domain", domain}, {"error", rows.error()}});
        return 0;
      }
      return rows->empty() ? 0 : rows->get<int64_t>(0, 0);
    };
    // A name can be taken as a domain or as a site's own name, and the two tables are separate, so
    // both are asked. The refusal points to mode "existing", the way to import into a site that is
    // already there.
    if (count(kDomainTaken) > 0 || count(kSiteTaken) > 0) {
      const std::string message = "Die Domain " + domain +
                                  " existiert bereits. Für einen Import dorthin bitte den Modus "
                                  "'Bestehende Website' wählen.";
      return answer(c, {409, "domain_exists", message});
    }
    // The run creates a site and its domain: both count against the
    // subscription, which must be a usable one.
    if (!subscriptionGate(c, *db_, customer_id, subscription_id, "perm_create_domains", "site") ||
        !quotaCheckSub(c, *db_, customer_id, subscription_id, "perm_create_domains", "domain"))
      return;
    job.new_domain = domain;
  } else {
    // site_id matters only in this mode; in mode "new" it is ignored and job.site_id stays unset
    // until there is a site.
    auto sites = db::query<models::Site>(*db_, kSubscriptionSite, {req.site_id, subscription_id});
    if (!sites) {
      return answer_error(c, sites.error(),
                          {.log = "wp-import: site lookup failed", .internal = kDBError});
    }
    if (sites->empty()) return answer(c, kSiteNotFound);
    job.site_id = sites->front().id;
  }

  // The secret comes from the random source or the job is not made.
  const std::string secret = crypto::RandomHex(32);
  // 32 random bytes make 64 hex digits; any other length means the random source did not deliver,
  // and a short secret must not get into a pairing code.
  if (secret.size() != 64)
    return answer_failure(c, "wp-import: random source failed", kSecretFailed);
  // From here the secret exists in two forms: sealed in the job's row and plain in the local
  // variable, which goes into the pairing code. SourceReady opens the row's form to compare.
  auto sealed = crypto::Encrypt(enc_key_, secret);
  if (!sealed) {
    return answer_error(c, sealed.error(),
                        {.log = "wp-import: sealing the secret failed", .internal = kSecretFailed});
  }
  job.secret = std::move(*sealed);

  if (auto st = db::insert(*db_, job); !st) {
    return answer_error(c, st.error(),
                        {.log = "wp-import: create job failed", .internal = kDBError});
  }
  // Built after the insert because the code contains the job's id. The plain secret is given out
  // only in this answer: later reads call toDTO without a code, so a lost code cannot be fetched
  // again through Get or List.
  c.respond(201, toDTO(job, pairingCode(job.id, resolvePanelURL(), secret)),
            "Import gestartet — Quell-Plugin koppeln");
}

// --- pairing and (re)start ------------------------------------------------------

void WPImportHandler::SourceReady(http::Context& c) {
  auto req = bodyAs<sourceReadyRequest>(c, {.fixed = kBadRequest});
  if (!req) return;

  auto rows = db::query<WPImportJob>(*db_, kJobByID, {req->job.value});
  if (!rows) {
    return answer_error(c, rows.error(),
                        {.log = "wp-import: job lookup failed", .internal = kDBError});
  }
  // The emptiness test must stand first, as front() on an empty result is undefined. Nothing else
  // about the job is looked at until the secret matches, since this route has no check of user
  // claims.
  if (rows->empty() || !secretsEqual(req->secret, jobSecret(rows->front())))
    return answer(c, kUnauthorized);
  const WPImportJob& job = rows->front();

  const std::string url(text::trim_space(req->source_url));
  // Unlike at the start, an empty address is refused here: it fails the form check.
  if (!sourceURLAllowed(url)) return answer(c, kInvalidSourceURL);

  // A repeated call-back gets 200 and changes nothing: neither the stored address nor a run is
  // touched. The status read here may be outdated by the time of the write, so kPair tests it once
  // more.
  if (job.status != "pending_pairing") return okNull(c, "already paired");
  auto paired = db_->exec(kPair, {job.id, url, "Quelle gekoppelt — Übertragung wird vorbereitet"});
  if (!paired) {
    return answer_error(c, paired.error(),
                        {.log = "wp-import: pairing write failed", .internal = kDBError},
                        {{"job", job.id}});
  }
  // No row changed means the job left "pending_pairing", or was deleted, after the read above.
  // Only the call that changed the row goes on to start the run.
  if (paired->affected() == 0) return okNull(c, "already paired");
  // A run that cannot start now leaves the job "ready" for a recheck.
  if (startRun(job.id) != RunStart::kStarted)
    log::warn("wp-import: paired job left ready, no run started", {{"job", job.id}});
  okNull(c, "paired");
}

void WPImportHandler::Recheck(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto job = scopedJob(c, *id);
  if (!job) {
    if (db::is_not_found(job.error())) return answer(c, kNotFound);
    return answer_error(c, job.error(),
                        {.log = "wp-import: job lookup failed", .internal = kDBError});
  }
  recheckBody req;
  if (!bindInto(c, req, {.defaults = true})) return;

  const std::string url(text::trim_space(req.source_url));
  if (!url.empty()) {
    if (!sourceURLAllowed(url)) return answer(c, kInvalidSourceURL);
    best_effort(c, db_->exec(kSetSourceURL, {job->id, url}), "store source url",
                {{"job", job->id}});
    job->source_url = url;
  }
  // Covers the stored address as well as a new one, so a job that was never paired and never given
  // an address cannot be restarted.
  if (text::trim_space(job->source_url).empty()) return answer(c, kSourceURLRequired);
  if (inProgress(job->status)) return answer(c, kInProgress);

  {
    // The status alone is not enough: a run holds its slot before it writes its first status and
    // until it has fully ended, and the row may then say "ready" or "error". Resetting the row at
    // that moment would disturb that run.
    std::lock_guard lock(runs_mu_);
    if (active_runs_.contains(job->id)) return answer(c, kInProgress);
  }
  if (auto st = db_->exec(kRestart, {job->id, "Import wird gestartet"}); !st) {
    return answer_error(c, st.error(),
                        {.log = "wp-import: restart write failed", .internal = kDBError},
                        {{"job", job->id}});
  }
  // The look at active_runs_ above was only a preview, as the lock was given up since. startRun
  // decides by its insert, so of two rechecks at once only one can start a run and the other gets
  // "in progress".
  switch (startRun(job->id)) {
    case RunStart::kStarted:
      return okNull(c, "Import gestartet");
    case RunStart::kActive:
      return answer(c, kInProgress);
    // The row already says "ready" by now, and the start-up reconciliation leaves that status
    // alone, so the user can simply try again after the restart.
    case RunStart::kRefused:
      return answer_failure(c, "wp-import: run not started, shutting down", kShuttingDown,
                            Envelope::kData, {{"job", job->id}});
  }
}

WPImportHandler::RunStart WPImportHandler::startRun(uint64_t id) {
  {
    // Test and claim are one step: insert reports false when the id is already there. The lock
    // ends with this block, because release takes the same non-recursive mutex and would block
    // forever if it were still held.
    std::lock_guard lock(runs_mu_);
    if (!active_runs_.insert(id).second) return RunStart::kActive;
  }
  // The run may outlive the request, so it owns a reference that keeps the handler alive. This
  // requires the handler to be held by a shared_ptr; otherwise shared_from_this throws.
  auto self = shared_from_this();
  // The slot is the run's until it ends, whatever way it ends.
  auto release = [self, id] {
    std::lock_guard lock(self->runs_mu_);
    self->active_runs_.erase(id);
  };
  const bool started =
      StartJob(svc_->lifecycle, "wp-import " + std::to_string(id), [self, id, release](const CallContext& ctx) {
        // The destructor gives the slot back when runImport returns and also when an exception
        // passes through. Without it the job would count as active until the process ends and
        // every recheck would be refused.
        struct Release {
          decltype(release) fn;
          ~Release() { fn(); }
        } done{release};
        self->runImport(ctx, id);
      });
  if (started) return RunStart::kStarted;
  // The job function never ran, so its Release object was never made and the slot has to be given
  // back by hand.
  release();
  return RunStart::kRefused;
}

// --- read, list, delete ----------------------------------------------------------

void WPImportHandler::Get(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto job = scopedJob(c, *id);
  if (!job) {
    if (db::is_not_found(job.error())) return answer(c, kNotFound);
    return answer_error(c, job.error(),
                        {.log = "wp-import: job lookup failed", .internal = kDBError});
  }
  c.ok(toDTO(*job));
}

void WPImportHandler::List(http::Context& c) {
  std::vector<wpImportJobDTO> out;
  // A caller without a scope gets an empty list with 200, where the routes for a single job answer
  // 404.
  if (auto scope = callerCustomerID(c)) {
    auto rows = *scope == 0 ? db::query<WPImportJob>(*db_, kAllJobs)
                            : db::query<WPImportJob>(*db_, kCustomerJobs, {*scope});
    if (!rows) {
      // An empty list would say there are no jobs.
      return answer_error(c, rows.error(), {.log = "wp-import: list failed", .internal = kDBError});
    }
    out.reserve(rows->size());
    for (const auto& j : *rows) out.push_back(toDTO(j));
  }
  c.ok(out);
}

void WPImportHandler::Delete(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto scope = callerCustomerID(c);
  if (!scope) return answer(c, kNotFound);
  // The owner check is part of the DELETE itself, so no separate read is needed and nothing can
  // change between check and deletion.
  auto gone = *scope == 0 ? db_->exec(kDeleteJob, {*id})
                          : db_->exec(kDeleteCustomerJob, {*id, *scope});
  if (!gone) {
    return answer_error(c, gone.error(), {.log = "wp-import: delete failed", .internal = kDBError},
                        {{"job", *id}});
  }
  // Nothing deleted means the id is unknown or belongs to another customer; both get the same 404.
  if (gone->affected() == 0) return answer(c, kNotFound);
  okNull(c, "Job gelöscht");
}

// --- status writers ----------------------------------------------------------------

void WPImportHandler::setStatus(uint64_t id, std::string_view status, int progress,
                                std::string_view message) {
  // Leaves error_message alone; only kRestart clears it and only the failure writers set it.
  best_effort("wp-import", db_->exec(kSetStatus, {id, status, int64_t(progress), message}),
              "status write", {{"job", id}, {"status", status}});
}

void WPImportHandler::failJob(uint64_t id, std::string_view text) {
  // Logged before the write, so the reason survives even if the database cannot be reached. The
  // same text lands in error_message, which toDTO shows to the customer, so it should be fit for
  // them to read.
  log::error("wp-import: job failed", {{"job", id}, {"error", text}});
  best_effort("wp-import", db_->exec(kFailJob, {id, text}), "failure write", {{"job", id}});
}

void WPImportHandler::FailOrphanedImports() {
  // Selects by status alone and does not consult active_runs_. Called while runs are working, it
  // would mark those as interrupted too, which is why it belongs before the first request.
  auto rows = db_->exec(kFailOrphans, {kInterrupted});
  if (!rows) {
    log::warn("wp-import: failed to reconcile orphaned jobs on startup", {{"error", rows.error()}});
    return;
  }
  if (rows->affected() > 0)
    log::info("wp-import: marked orphaned in-progress jobs as error on startup",
              {{"count", rows->affected()}});
}

}  // namespace zorvik::handlers
