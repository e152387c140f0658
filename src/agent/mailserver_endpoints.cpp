/*
 * Sends server-wide mail administration to the agent, one request per function: configuration,
 * queue, services, certificates, spam filter and host name. Settings whose shape is left open pass
 * through as JSONMap or raw JSON, while the others use records or bodies built in place. The
 * functions hold no state and do not combine reads with writes, so changing part of a setting
 * means that the caller reads it, edits it and sends it back.
 */
#include "agent/mailserver_endpoints.h"

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// Entries are written by UpdateRBLConfig, where one with an empty custom goes out without that
// key.
std::span<const Field> zorvik_json_fields(const RBLEntry*) {
  static constexpr Field f[] = {{"custom", {}, kOmitEmpty}};
  return f;
}

// --- configuration and queue ---------------------------------------------------

Result<JSONMap> GetMailConfig(const Client& c, const CallContext& ctx) {
  // An untyped map keeps settings this program has no member for, so they survive being read,
  // edited and sent back.
  return fetch<JSONMap>(c, ctx, {"GET", "/api/v1/mail/config"});
}

// Same path and body as UpdateMailConfig; just the method differs, PUT here and POST there. Keep
// both, since the agent can tell them apart.
Status UpdateMailConfigPut(const Client& c, const CallContext& ctx, const JSONMap& config) {
  return call(c, ctx, {"PUT", "/api/v1/mail/config"}, {}, jsonBody(config));
}

Status UpdateMailConfig(const Client& c, const CallContext& ctx, const JSONMap& config) {
  return call(c, ctx, {"POST", "/api/v1/mail/config"}, {}, jsonBody(config));
}

Result<std::vector<json::Raw>> GetMailQueue(const Client& c, const CallContext& ctx) {
  // Queue entries stay raw JSON, so their members are not checked here and interpreting them is
  // left to the caller.
  return fetch<std::vector<json::Raw>>(c, ctx, {"GET", "/api/v1/mail/queue"});
}

Status FlushMailQueue(const Client& c, const CallContext& ctx) {
  return call(c, ctx, {"POST", "/api/v1/mail/queue/flush"});
}

Status DeleteMailQueueEntry(const Client& c, const CallContext& ctx, std::string_view queue_id) {
  return call(c, ctx, {"DELETE", "/api/v1/mail/queue/{id}"}, {queue_id});
}

Status DeleteAllMailQueue(const Client& c, const CallContext& ctx) {
  // The path without an id covers the whole queue, whereas DeleteMailQueueEntry appends the id of
  // one message.
  return call(c, ctx, {"DELETE", "/api/v1/mail/queue"});
}

// --- services, SRS and SNI -----------------------------------------------------

Status ApplyMailServices(const Client& c, const CallContext& ctx, bool imap, bool pop3,
                         bool submission, bool smtps) {
  // The four flags are sent together, so false is stated explicitly rather than left out. Being
  // adjacent bools, they are easily swapped at the call site.
  return call(c, ctx, {"POST", "/api/v1/mail/services"}, {},
              object("imap", imap, "pop3", pop3, "submission", submission, "smtps", smtps));
}

Status ConfigureSRS(const Client& c, const CallContext& ctx, bool enabled,
                    std::string_view srs_domain, const List<std::string>& local_domains) {
  return call(c, ctx, {"POST", "/api/v1/mail/srs"}, {},
              object("enabled", enabled, "srs_domain", srs_domain, "local_domains", local_domains));
}

Status SetMailSNI(const Client& c, const CallContext& ctx, std::string_view domain,
                  std::string_view cert_pem, std::string_view key_pem) {
  // The certificate and key travel as PEM text in the body, not as file paths.
  return call(c, ctx, {"POST", "/api/v1/mail/sni"}, {},
              object("domain", domain, "cert_pem", cert_pem, "key_pem", key_pem));
}

Status DeleteMailSNI(const Client& c, const CallContext& ctx, std::string_view domain) {
  return call(c, ctx, {"DELETE", "/api/v1/mail/sni/{domain}"}, {domain});
}

// --- spam filter ---------------------------------------------------------------

Status SetDomainSpamSettings(const Client& c, const CallContext& ctx,
                             const DomainSpamSettingsRequest& req) {
  // The path names no domain, so the record has to identify it; removal takes it from the path
  // instead.
  return call(c, ctx, {"PUT", "/api/v1/mail/spam-settings"}, {}, jsonBody(req));
}

Status DeleteDomainSpamSettings(const Client& c, const CallContext& ctx, std::string_view domain) {
  return call(c, ctx, {"DELETE", "/api/v1/mail/spam-settings/{domain}"}, {domain});
}

Result<std::vector<RBLEntry>> GetRBLConfig(const Client& c, const CallContext& ctx) {
  // inData unwraps the rbls member, the same name UpdateRBLConfig wraps its list in, so a list
  // read here can be edited and sent back.
  return fetch<std::vector<RBLEntry>>(c, ctx,
                                      {"GET", "/api/v1/mail/rbl", kStandard, inData("rbls")});
}

Status UpdateRBLConfig(const Client& c, const CallContext& ctx, const List<RBLEntry>& rbls) {
  return call(c, ctx, {"PUT", "/api/v1/mail/rbl"}, {}, object("rbls", rbls));
}

Result<MailStatsResponse> GetMailStats(const Client& c, const CallContext& ctx) {
  return fetch<MailStatsResponse>(c, ctx, {"GET", "/api/v1/mail/stats"});
}

Status UpdateRspamdActions(const Client& c, const CallContext& ctx, double reject, double greylist,
                           double add_header) {
  // Three doubles in a row: the order is reject, greylist, add_header, which is not the order of
  // severity.
  return call(c, ctx, {"PUT", "/api/v1/mail/rspamd-actions"}, {},
              object("reject", reject, "greylist", greylist, "add_header", add_header));
}

// --- host name -----------------------------------------------------------------

Status ConfigureMailHostname(const Client& c, const CallContext& ctx, std::string_view hostname) {
  return call(c, ctx, {"POST", "/api/v1/system/mail-hostname"}, {}, object("hostname", hostname));
}

}  // namespace zorvik::agent
