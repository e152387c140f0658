/*
 * Turns each mail operation into one HTTP request to the agent. A function names the method and
 * path, supplies the values for the path's placeholders and, where needed, a JSON body; call then
 * reports success or failure, while fetch also reads the reply into the type given. The overloads
 * at the top tell the JSON code which members to leave out when empty. Nothing is kept between
 * requests, so work that spans several, such as starting a migration and polling it, is tied
 * together by the caller.
 */
#include "agent/mail_endpoints.h"

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// The pointer merely selects the overload by type; it has no name and is not read, so its value
// does not matter. The table lists just the member with a special rule, so email, password and
// quota_mb have no omission rule.
std::span<const Field> zorvik_json_fields(const CreateMailboxRequest*) {
  // Static storage is essential: the returned span points into this array, and an ordinary local
  // would be gone once the function returns.
  static constexpr Field f[] = {{"password_hash", {}, kOmitEmpty}};
  return f;
}

// This is what keeps password_hash out of the body when ChangeMailboxPassword leaves it empty.
std::span<const Field> zorvik_json_fields(const ChangeMailboxPasswordRequest*) {
  static constexpr Field f[] = {{"password_hash", {}, kOmitEmpty}};
  return f;
}

// A port of 0 means that none was given, so the key is left out and the agent does not receive a
// literal 0.
std::span<const Field> zorvik_json_fields(const MigrateMailboxRequest*) {
  static constexpr Field f[] = {{"source_port", {}, kOmitEmpty}};
  return f;
}

// This record arrives as a reply, so the omission takes effect when it is written out again.
std::span<const Field> zorvik_json_fields(const MigrateStatusResponse*) {
  static constexpr Field f[] = {{"error", {}, kOmitEmpty}};
  return f;
}

// --- mailboxes -----------------------------------------------------------------

Status CreateMailbox(const Client& c, const CallContext& ctx, const CreateMailboxRequest& req) {
  // The path has no placeholders, but the empty braces must stay: the body is the argument after
  // the path values.
  return call(c, ctx, {"POST", "/api/v1/email/mailboxes"}, {}, jsonBody(req));
}

Status DeleteMailbox(const Client& c, const CallContext& ctx, std::string_view email) {
  return call(c, ctx, {"DELETE", "/api/v1/email/mailboxes/{email}"}, {email});
}

Status ChangeMailboxPassword(const Client& c, const CallContext& ctx, std::string_view email,
                             std::string_view password) {
  // The designated initializer leaves password_hash empty. The request owns its strings, so the
  // view is copied, and the temporary lives until SetMailboxPassword has returned.
  return SetMailboxPassword(c, ctx, email, {.password = std::string(password)});
}

Status SetMailboxPassword(const Client& c, const CallContext& ctx, std::string_view email,
                          const ChangeMailboxPasswordRequest& req) {
  // The address goes into the path and the secrets into the body. An empty hash is dropped by the
  // field table above.
  return call(c, ctx, {"PUT", "/api/v1/email/mailboxes/{email}/password"}, {email}, jsonBody(req));
}

Status ForceResyncMailbox(const Client& c, const CallContext& ctx, std::string_view email) {
  return call(c, ctx, {"POST", "/api/v1/email/mailboxes/{email}/resync"}, {email});
}

Status UpdateMailboxQuota(const Client& c, const CallContext& ctx, std::string_view email,
                          int64_t quota_mb) {
  // object takes alternating names and values, so a quota of 500 becomes {"quota_mb": 500}.
  return call(c, ctx, {"PUT", "/api/v1/email/mailboxes/{email}/quota"}, {email},
              object("quota_mb", quota_mb));
}

// The list is sent in one request and is not split here, so the caller keeps to
// kMailboxUsageBatch: 250 addresses take three calls of 100, 100 and 50. It is a POST although it
// reads, since the addresses travel in the body.
Result<std::vector<MailboxUsageResult>> GetMailboxUsage(const Client& c, const CallContext& ctx,
                                                        const List<std::string>& emails) {
  return fetch<std::vector<MailboxUsageResult>>(c, ctx, {"POST", "/api/v1/email/mailboxes/usage"},
                                                {}, object("emails", emails));
}

// email is the mailbox on this side and goes into the path; the foreign host and its login are in
// req. Keep the returned job_id, as the status call needs it.
Result<MigrateMailboxResponse> MigrateMailbox(const Client& c, const CallContext& ctx,
                                              std::string_view email,
                                              const MigrateMailboxRequest& req) {
  return fetch<MigrateMailboxResponse>(c, ctx, {"POST", "/api/v1/email/mailboxes/{email}/migrate"},
                                       {email}, jsonBody(req));
}

Result<MigrateStatusResponse> MigrateMailboxStatus(const Client& c, const CallContext& ctx,
                                                   std::string_view job_id) {
  // The placeholder is called job while the argument is job_id: values are matched by position,
  // not by name. This asks once; repeating it until the job ends is up to the caller.
  return fetch<MigrateStatusResponse>(c, ctx, {"GET", "/api/v1/email/migrate-status/{job}"},
                                      {job_id});
}

// --- forwarders, catch-alls and outgoing mail ----------------------------------

Status CreateForwarder(const Client& c, const CallContext& ctx, const CreateForwarderRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/email/forwarders"}, {}, jsonBody(req));
}

// source identifies the forwarder and is not part of the body, so this call cannot change it. Both
// other values are passed each time, so to alter one, pass the current value of the other along
// with it.
Status UpdateForwarder(const Client& c, const CallContext& ctx, std::string_view source,
                       std::string_view destination, std::string_view allowed_senders) {
  return call(c, ctx, {"PUT", "/api/v1/email/forwarders/{source}"}, {source},
              object("destination", destination, "allowed_senders", allowed_senders));
}

Status DeleteForwarder(const Client& c, const CallContext& ctx, std::string_view source) {
  return call(c, ctx, {"DELETE", "/api/v1/email/forwarders/{source}"}, {source});
}

Status CreateCatchAll(const Client& c, const CallContext& ctx, const CreateCatchAllRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/email/catchalls"}, {}, jsonBody(req));
}

Status DeleteCatchAll(const Client& c, const CallContext& ctx, std::string_view domain) {
  // The domain alone identifies a catch-all, so no destination is needed to remove it.
  return call(c, ctx, {"DELETE", "/api/v1/email/catchalls/{domain}"}, {domain});
}

Status SetMailRateLimit(const Client& c, const CallContext& ctx,
                        const SetMailRateLimitRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/ratelimit"}, {}, jsonBody(req));
}

Status RemoveMailRateLimit(const Client& c, const CallContext& ctx, std::string_view username) {
  // Addressed by the same username that SetMailRateLimitRequest carries in its body.
  return call(c, ctx, {"DELETE", "/api/v1/ratelimit/{username}"}, {username});
}

Result<std::map<std::string, int64_t>> GetOutboundStats(const Client& c, const CallContext& ctx,
                                                        int64_t window_minutes) {
  // The placeholder sits in the query string, so 60 gives window=60. inData picks the counts
  // member out of the reply's data, and kStandard is spelled out because inData comes after it.
  return fetch<std::map<std::string, int64_t>>(
      c, ctx, {"GET", "/api/v1/mail/outbound-stats?window={minutes}", kStandard, inData("counts")},
      {window_minutes});
}

// --- DKIM, MTA-STS, DMARC ------------------------------------------------------

Result<DKIMKeyResult> GenerateDKIMKey(const Client& c, const CallContext& ctx,
                                      std::string_view domain, std::string_view selector) {
  return fetch<DKIMKeyResult>(c, ctx, {"POST", "/api/v1/dkim/generate"}, {},
                              object("domain", domain, "selector", selector));
}

Result<DKIMKeyResult> GetDKIMKey(const Client& c, const CallContext& ctx, std::string_view domain,
                                 std::string_view selector) {
  // Values fill the placeholders from left to right. Both are string views, so swapping them would
  // compile and ask for the wrong key.
  return fetch<DKIMKeyResult>(c, ctx, {"GET", "/api/v1/dkim/key?domain={d}&selector={s}"},
                              {domain, selector});
}

Status EnableMTASTS(const Client& c, const CallContext& ctx, const EnableMTASTSRequest& req) {
  // Asks for kLong in place of the default, as DrainDMARCReports does.
  return call(c, ctx, {"POST", "/api/v1/ssl/mta-sts", kLong}, {}, jsonBody(req));
}

Status DisableMTASTS(const Client& c, const CallContext& ctx, std::string_view domain) {
  // Disabling is a POST to a path of its own with the domain in the body, not a DELETE like the
  // other removals here.
  return call(c, ctx, {"POST", "/api/v1/ssl/mta-sts/disable"}, {}, object("domain", domain));
}

Result<std::vector<DMARCAttachment>> DrainDMARCReports(const Client& c, const CallContext& ctx,
                                                       std::string_view email, int64_t limit) {
  // The agent takes these attachments out of the mailbox, so the caller should store what it
  // receives before draining again. limit is passed on as given.
  return fetch<std::vector<DMARCAttachment>>(
      c, ctx, {"POST", "/api/v1/email/dmarc-drain", kLong, inData("attachments")}, {},
      object("email", email, "limit", limit));
}

// --- webmail and mail-host virtual hosts ---------------------------------------

Status CreateWebmailVhost(const Client& c, const CallContext& ctx, std::string_view hostname) {
  return call(c, ctx, {"POST", "/api/v1/webmail/vhost"}, {}, object("hostname", hostname));
}

Status RemoveWebmailVhost(const Client& c, const CallContext& ctx, std::string_view hostname) {
  // Creation puts the host name in the body; removal puts it in the path.
  return call(c, ctx, {"DELETE", "/api/v1/webmail/vhost/{hostname}"}, {hostname});
}

Status CreateMailHostVhost(const Client& c, const CallContext& ctx, std::string_view hostname,
                           std::string_view base_domain) {
  // base_domain matters at creation; RemoveMailHostVhost finds the virtual host by hostname alone.
  // The two arguments have the same type, so their order needs care.
  return call(c, ctx, {"POST", "/api/v1/mailhost/vhost"}, {},
              object("hostname", hostname, "base_domain", base_domain));
}

Status RemoveMailHostVhost(const Client& c, const CallContext& ctx, std::string_view hostname) {
  return call(c, ctx, {"DELETE", "/api/v1/mailhost/vhost/{hostname}"}, {hostname});
}

}  // namespace zorvik::agent
