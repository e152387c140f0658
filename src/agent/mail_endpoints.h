#pragma once
// A domain's mail on a mail server: mailboxes (password, quota, usage,
// resynchronisation, migration from a foreign IMAP server), forwarders and
// catch-alls, the per-user limit of outgoing mail and the outbound counters,
// DKIM keys, MTA-STS policies, DMARC report collection, and the webmail and
// mail-host virtual hosts.

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

// --- records -------------------------------------------------------------------

struct CreateMailboxRequest {
  std::string email;
  std::string password;       // clear text
  std::string password_hash;  // omitted when empty: a ready hash, used by imports
  int64_t quota_mb = 0;
};
BOOST_DESCRIBE_STRUCT(CreateMailboxRequest, (), (email, password, password_hash, quota_mb))
std::span<const json::Field> zorvik_json_fields(const CreateMailboxRequest*);

struct ChangeMailboxPasswordRequest {
  std::string password;
  std::string password_hash;  // omitted when empty
};
BOOST_DESCRIBE_STRUCT(ChangeMailboxPasswordRequest, (), (password, password_hash))
std::span<const json::Field> zorvik_json_fields(const ChangeMailboxPasswordRequest*);

struct MailboxUsageResult {
  std::string email;
  int64_t used_mb = 0;
};
BOOST_DESCRIBE_STRUCT(MailboxUsageResult, (), (email, used_mb))

// Where to copy a mailbox's mail from.
struct MigrateMailboxRequest {
  std::string source_host;
  int64_t source_port = 0;  // omitted when 0
  std::string source_user;
  std::string source_password;
  bool source_ssl = false;
};
BOOST_DESCRIBE_STRUCT(MigrateMailboxRequest, (),
                      (source_host, source_port, source_user, source_password, source_ssl))
std::span<const json::Field> zorvik_json_fields(const MigrateMailboxRequest*);

struct MigrateMailboxResponse {
  std::string job_id;
};
BOOST_DESCRIBE_STRUCT(MigrateMailboxResponse, (), (job_id))

struct MigrateStatusResponse {
  std::string id;
  std::string email;
  std::string status;  // as the agent names it
  int64_t imported = 0;
  std::string folder;
  std::string error;  // omitted when empty
};
BOOST_DESCRIBE_STRUCT(MigrateStatusResponse, (), (id, email, status, imported, folder, error))
std::span<const json::Field> zorvik_json_fields(const MigrateStatusResponse*);

struct CreateForwarderRequest {
  std::string source;
  std::string destination;  // one or more addresses in one string
  std::string allowed_senders;
};
BOOST_DESCRIBE_STRUCT(CreateForwarderRequest, (), (source, destination, allowed_senders))

struct CreateCatchAllRequest {
  std::string domain;
  std::string destination;
};
BOOST_DESCRIBE_STRUCT(CreateCatchAllRequest, (), (domain, destination))

struct SetMailRateLimitRequest {
  std::string username;  // the subscription's Linux user
  int64_t max_per_hour = 0;
};
BOOST_DESCRIBE_STRUCT(SetMailRateLimitRequest, (), (username, max_per_hour))

struct EnableMTASTSRequest {
  std::string domain;
  std::string email;  // contact of the policy host's certificate
  std::string mode;   // "enforce" or "testing"
  List<std::string> mx;
  int64_t max_age = 0;  // seconds
};
BOOST_DESCRIBE_STRUCT(EnableMTASTSRequest, (), (domain, email, mode, mx, max_age))

// Published at selector + "._domainkey." + domain + ".".
struct DKIMKeyResult {
  std::string dns_record;  // the TXT value
  std::string selector;
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(DKIMKeyResult, (), (dns_record, selector, domain))

struct DMARCAttachment {
  std::string filename;
  std::string data_b64;  // standard base64 of the attachment's bytes
};
BOOST_DESCRIBE_STRUCT(DMARCAttachment, (), (filename, data_b64))

// --- mailboxes -----------------------------------------------------------------

Status CreateMailbox(const Client& c, const CallContext& ctx, const CreateMailboxRequest& req);
Status DeleteMailbox(const Client& c, const CallContext& ctx, std::string_view email);
// Sends the clear password only.
Status ChangeMailboxPassword(const Client& c, const CallContext& ctx, std::string_view email,
                             std::string_view password);
// Sends the clear password and, when given, the stored hash of an import.
Status SetMailboxPassword(const Client& c, const CallContext& ctx, std::string_view email,
                          const ChangeMailboxPasswordRequest& req);
Status ForceResyncMailbox(const Client& c, const CallContext& ctx, std::string_view email);
Status UpdateMailboxQuota(const Client& c, const CallContext& ctx, std::string_view email,
                          int64_t quota_mb);
// Addresses the agent does not report have no entry. The agent takes at
// most kMailboxUsageBatch addresses a call.
inline constexpr size_t kMailboxUsageBatch = 100;
Result<std::vector<MailboxUsageResult>> GetMailboxUsage(const Client& c, const CallContext& ctx,
                                                        const List<std::string>& emails);
// Starts the copy and returns at once; poll MigrateMailboxStatus with the job.
Result<MigrateMailboxResponse> MigrateMailbox(const Client& c, const CallContext& ctx,
                                              std::string_view email,
                                              const MigrateMailboxRequest& req);
Result<MigrateStatusResponse> MigrateMailboxStatus(const Client& c, const CallContext& ctx,
                                                   std::string_view job_id);

// --- forwarders, catch-alls and outgoing mail ----------------------------------

Status CreateForwarder(const Client& c, const CallContext& ctx, const CreateForwarderRequest& req);
Status UpdateForwarder(const Client& c, const CallContext& ctx, std::string_view source,
                       std::string_view destination, std::string_view allowed_senders);
Status DeleteForwarder(const Client& c, const CallContext& ctx, std::string_view source);
Status CreateCatchAll(const Client& c, const CallContext& ctx, const CreateCatchAllRequest& req);
Status DeleteCatchAll(const Client& c, const CallContext& ctx, std::string_view domain);
Status SetMailRateLimit(const Client& c, const CallContext& ctx,
                        const SetMailRateLimitRequest& req);
Status RemoveMailRateLimit(const Client& c, const CallContext& ctx, std::string_view username);
// Messages sent per sender address in the last window_minutes.
Result<std::map<std::string, int64_t>> GetOutboundStats(const Client& c, const CallContext& ctx,
                                                        int64_t window_minutes);

// --- DKIM, MTA-STS, DMARC ------------------------------------------------------

Result<DKIMKeyResult> GenerateDKIMKey(const Client& c, const CallContext& ctx,
                                      std::string_view domain, std::string_view selector);
Result<DKIMKeyResult> GetDKIMKey(const Client& c, const CallContext& ctx, std::string_view domain,
                                 std::string_view selector);
// Sets up the policy host "mta-sts." + domain; the TXT record is the caller's.
Status EnableMTASTS(const Client& c, const CallContext& ctx, const EnableMTASTSRequest& req);
Status DisableMTASTS(const Client& c, const CallContext& ctx, std::string_view domain);
// The report attachments the agent took out of the mailbox.
Result<std::vector<DMARCAttachment>> DrainDMARCReports(const Client& c, const CallContext& ctx,
                                                       std::string_view email, int64_t limit);

// --- webmail and mail-host virtual hosts ---------------------------------------

Status CreateWebmailVhost(const Client& c, const CallContext& ctx, std::string_view hostname);
Status RemoveWebmailVhost(const Client& c, const CallContext& ctx, std::string_view hostname);
Status CreateMailHostVhost(const Client& c, const CallContext& ctx, std::string_view hostname,
                           std::string_view base_domain);
Status RemoveMailHostVhost(const Client& c, const CallContext& ctx, std::string_view hostname);

}  // namespace zorvik::agent
