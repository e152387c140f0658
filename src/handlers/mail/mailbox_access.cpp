// The webmail's password change (no panel login: the current password is
// the proof) and the IMAP migration into a mailbox, whose job lives on
// the agent.

#include <boost/describe.hpp>
#include <chrono>
#include <span>
#include <string>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/mail/email_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/brute_force.h"
#include "models/mail.h"
#include "services/net/url_guard.h"

namespace zorvik::handlers {

// Lets a webmail user replace a mailbox password by proving the current one, and starts and
// follows an IMAP import into an existing mailbox. A password change takes a place in a shared
// window of failed attempts, checks the current password against the encrypted copy in the row,
// has the agent set the new one and then renews that copy. A migration writes no row here: an
// agent runs the job, and its id is what the caller later asks about. In both migration methods
// customer id 0 means no limit to one customer.
struct webmailChangePasswordRequest {
  std::string username;
  std::string old_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(webmailChangePasswordRequest, (), (username, old_password, new_password))
constexpr json::Field kWebmailChangePasswordRequestFields[] = {
    {"username", "", json::kRequired},
    {"old_password", "", json::kRequired},
    {"new_password", "", json::kRequired}};
// The unnamed pointer only picks the overload for the request type; its value is not used.
constexpr std::span<const json::Field> zorvik_json_fields(const webmailChangePasswordRequest*) {
  return kWebmailChangePasswordRequestFields;
}

// Port and SSL are not in the required list: a missing port stays 0, which is left out of the URL
// check and handed to the agent as 0.
struct mailboxMigrateRequest {
  std::string source_host;
  int64_t source_port = 0;
  std::string source_user;
  std::string source_password;
  bool source_ssl = false;
};
BOOST_DESCRIBE_STRUCT(mailboxMigrateRequest, (),
                      (source_host, source_port, source_user, source_password, source_ssl))
constexpr json::Field kMailboxMigrateRequestFields[] = {{"source_host", "", json::kRequired},
                                                        {"source_user", "", json::kRequired},
                                                        {"source_password", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const mailboxMigrateRequest*) {
  return kMailboxMigrateRequestFields;
}

namespace {

using namespace std::chrono_literals;
using models::Mailbox;

constexpr auto kWrongPasswordWait = 500ms;
// Given both for an unknown mailbox and for a wrong password, so the answer does not tell which
// addresses exist.
constexpr Answer kAuthFailed{401, "authentication failed", "Aktuelles Passwort falsch"};
constexpr Answer kNotAvailable{
    400, "not available", "Passwortänderung hier nicht verfügbar — bitte im Panel zurücksetzen"};
constexpr Answer kWeakPassword{400, "weak password",
                               "Neues Passwort zu kurz (mindestens 8 Zeichen)"};
constexpr Answer kMailboxNotFound{404, "not found", "Postfach nicht gefunden"};
constexpr Answer kNoResolver{502, "no agent resolver", ""};
constexpr Answer kNoAgent{502, "no agent available", ""};

constexpr db::Sql kManagedAddress = "SELECT 1 FROM ip_addresses WHERE address = $1 LIMIT 1";
constexpr db::Sql kOwnMailbox =
    "SELECT 1 FROM mailboxes WHERE lower(email) = lower($1) AND customer_id = $2 LIMIT 1";

struct changedState {
  bool changed = true;
};
BOOST_DESCRIBE_STRUCT(changedState, (), (changed))
struct lockedState {
  int64_t remaining_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(lockedState, (), (remaining_seconds))
struct migrationStarted {
  std::string job_id;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(migrationStarted, (), (job_id, email))

// Equal texts, compared over every byte whatever differs first.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the XOR of each byte pair. 'a' (0x61) against 'c' (0x63) leaves 0x02, and as OR clears
  // no bit, equal bytes that follow cannot hide the difference.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// The first client of the list that the resolver can give.
std::shared_ptr<agent::Client> firstAgent(
    std::initializer_list<Result<std::shared_ptr<agent::Client>>> candidates) {
  // The candidates are all worked out before the call, so their order sets the preference but
  // saves no lookup. A failed result and a null client are both passed over.
  for (const auto& r : candidates)
    if (r && *r) return *r;
  return nullptr;
}

}  // namespace

// Builds the key under which failed attempts are counted: the mailbox address alone, or the
// address, a space and the client's IP. Reserving, releasing and clearing must all use the same
// key.
std::string EmailHandler::webmailThrottleKey(http::Context& c, std::string_view email) const {
  // The webmail calls from its own host, which many users share: a
  // private or managed address counts with the mailbox alone.
  const std::string& ip = c.client_ip();
  if (ip.empty() || services::disallowedIP(ip)) return std::string(email);
  // A failed query is treated like a managed address and falls back to the mailbox alone. It has
  // to be tested first, as there is no result to look into then.
  if (auto managed = db_->exec(kManagedAddress, {ip}); !managed || !managed->empty())
    return std::string(email);
  return std::string(email) + " " + ip;
}

void EmailHandler::WebmailChangePassword(http::Context& c) {
  const auto& ctx = c.call_context();
  auto req = bodyAs<webmailChangePasswordRequest>(c, {.message = "Ungültige Anfrage"});
  if (!req) return;
  // Trimmed and lower-cased before the key is built, so that other spellings of one address do not
  // each get a count of their own.
  const std::string email = text::to_lower_ascii(text::trim_space(req->username));

  const std::string key = webmailThrottleKey(c, email);
  std::chrono::steady_clock::duration locked_for{};
  // The place is taken before the password is looked at, so attempts running side by side each
  // need one of their own.
  auto place = webmail_failures_->reserve(key, services_.clock.steady_now(), &locked_for);
  if (!place) {
    // Rounds up and never reports less than a second: 200 ms left gives 1, 61.2 s gives 62.
    // Rounding down would invite a retry while the key is still locked.
    const int64_t seconds =
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(locked_for).count());
    return answer(c, {429, "too_many_attempts", middleware::BruteForceMessage(seconds)},
                  lockedState{seconds});
  }
  // Every way out below but a wrong password gives the place back.
  const auto refuse = [&] {
    // A client gone during the wait gets the same answer.
    ctx.wait_for(kWrongPasswordWait);
    answer(c, kAuthFailed);
  };
  auto box = db::first(*db_, db::Query<Mailbox>().where_eq(&Mailbox::email, email));
  if (!box && !db::is_not_found(box.error())) {
    // Not a wrong password: the place goes back and the outage is the answer.
    webmail_failures_->release(key, *place);
    return answer_error(c, box.error(), {.log = "failed to load mailbox for password change"});
  }
  if (!box) return refuse();
  // Without a key or a stored copy there is nothing to compare with. No password was tested, so
  // the attempt does not count.
  if (enc_key_.empty() || box->password_enc.empty()) {
    webmail_failures_->release(key, *place);
    return answer(c, kNotAvailable);
  }
  auto current = crypto::Decrypt(enc_key_, box->password_enc);
  if (!current || !sameText(*current, req->old_password)) return refuse();
  // The current password is proven here, so earlier failures under the key are dropped too. A weak
  // new password or an agent error further down therefore costs the user no attempt.
  webmail_failures_->clear(key);

  // Checked after the proof, so this answer goes only to someone who knows the current password.
  // Seven characters are refused, eight pass.
  if (text::count_chars(req->new_password) < 8) return answer(c, kWeakPassword);
  const auto domain_id = mailDomainID(c, box->domain);
  if (!domain_id) return;
  auto target = agentForDomainMail(c, *domain_id);
  if (!target) return;
  // The agent goes first: if it fails, the method ends here and the stored copy still holds the
  // old password.
  if (auto st = services::ChangeMailboxPasswordOn(*target->agent, ctx, target->layout, box->email,
                                                  req->new_password);
      !st)
    return answer_error(
        c, st.error(),
        {.log = "WebmailChangePassword: agent failed",
         .internal = {502, shown(st.error()), "Passwort konnte nicht geändert werden"}},
        {{"email", email}});
  // This copy is what the next webmail change compares with. The agent already has the new
  // password, so a failed write does not turn the answer into an error.
  if (auto sealed = crypto::Encrypt(enc_key_, req->new_password))
    best_effort(c, db::update_id<Mailbox>(*db_, box->id, {{&Mailbox::password_enc, *sealed}}),
                "WebmailChangePassword: update_id Mailbox failed");
  log::info("mailbox password changed via webmail", {{"email", email}});
  c.respond(200, changedState{}, "Passwort geändert");
}

void EmailHandler::CustomerMigrateMailbox(http::Context& c) { migrateMailbox(c, "customer"); }

// Starts the import and answers 202 with the job id, without waiting for the job to end. Any scope
// other than "admin" is held to the caller's own customer, so a mistyped scope narrows access
// instead of widening it.
void EmailHandler::migrateMailbox(http::Context& c, std::string_view scope) {
  auto caller = scopeOf(c, scope != "admin");
  if (!caller) return;
  const uint64_t customer_id = *caller;
  auto id = parseIDParam(c);
  if (!id) return;
  auto box = found(c, db::find<Mailbox>(*db_, *id),
                   {.log = "failed to fetch mailbox for migration", .not_found = kMailboxNotFound},
                   {{"mailbox_id", *id}});
  if (!box) return;
  // A mailbox of another customer gets the same 404 as a missing one, so ids cannot be probed.
  if (customer_id != 0 && box->customer_id != customer_id) return answer(c, kMailboxNotFound);
  auto req = bodyAs<mailboxMigrateRequest>(c, {.message = "Ungültige Eingabe"});
  if (!req) return;
  // The agent connects where a customer points it: not to loopback or
  // private services next to it, nor to a name only its own resolver knows.
  if (customer_id != 0) {
    std::string host = req->source_host;
    // A bare IPv6 address needs brackets before a port can follow: "a::b" with port 993 becomes
    // "[a::b]:993". Without them the port would read as part of the address.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    if (req->source_port > 0) host += ":" + std::to_string(req->source_port);
    // The https scheme only makes a URL for the check to parse. The agent is given the host and
    // port as they came in the request.
    if (auto st = services::ValidateExternalURL("https://" + host, {.refuse_unresolved = true});
        !st)
      return answer(c, {400, st.error().message(), "Ungültige Eingabe"});
  }
  if (!resolver_) return answer_failure(c, "mailbox migration: no agent resolver", kNoResolver);
  // Tries the mail gateway, then server 1, then the web role, and takes the first that yields a
  // client.
  auto client = firstAgent(
      {resolver_->ForRole("mail_gateway"), serverAgent(*resolver_, 1), resolver_->ForRole("web")});
  if (!client)
    return answer_failure(c, "mailbox migration: no agent available", kNoAgent, Envelope::kData,
                          {{"email", box->email}});
  auto job = agent::MigrateMailbox(*client, c.call_context(), box->email,
                                   {.source_host = req->source_host,
                                    .source_port = req->source_port,
                                    .source_user = req->source_user,
                                    .source_password = req->source_password,
                                    .source_ssl = req->source_ssl});
  if (!job)
    return answer_error(c, job.error(),
                        {.log = "mailbox migration: agent failed to start it",
                         .internal = {502, shown(job.error()), "Migration fehlgeschlagen"}},
                        {{"email", box->email}});
  c.respond(202, migrationStarted{.job_id = job->job_id, .email = box->email},
            "Migration gestartet");
}

// Reports on a job by the id that migrateMailbox returned. The agent is asked before ownership is
// known, because the mailbox's address comes only with the job's status; a customer sees nothing
// of it until that address is matched to one of their mailboxes.
void EmailHandler::migrateMailboxStatus(http::Context& c, std::string_view scope) {
  auto caller = scopeOf(c, scope != "admin");
  if (!caller) return;
  const uint64_t customer_id = *caller;
  // A missing resolver becomes a null client, so it ends in the same 502 as having no agent.
  auto client = resolver_
                    ? firstAgent({resolver_->ForRole("mail_gateway"), serverAgent(*resolver_, 1)})
                    : nullptr;
  if (!client) return answer_failure(c, "mailbox migration status: no agent available", kNoAgent);
  auto status = agent::MigrateMailboxStatus(*client, c.call_context(), c.param("jobId"));
  if (!status)
    return answer_error(c, status.error(),
                        {.log = "mailbox migration status: agent failed",
                         .internal = {502, shown(status.error()), ""}},
                        {{"job_id", c.param("jobId")}});
  if (customer_id != 0) {
    auto own = found(c, db_->exec(kOwnMailbox, {status->email, customer_id}),
                     {.log = "failed to check the migrated mailbox's owner"},
                     {{"job_id", c.param("jobId")}});
    if (!own) return;
    // Also the answer when the mailbox's row has been deleted since the job began, as no row then
    // ties the address to the customer.
    if (own->empty()) return answer(c, kMailboxNotFound);
  }
  c.respond(200, *status, "");
}

}  // namespace zorvik::handlers
