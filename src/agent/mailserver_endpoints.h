#pragma once
// The mail server software of a server as a whole: its configuration
// object, the queue, the open client services, sender rewriting (SRS),
// per-domain TLS certificates (SNI), per-domain spam settings, DNS block
// lists, the spam filter's thresholds and statistics, and the mail host name.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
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

// The complete spam filter settings of one domain.
struct DomainSpamSettingsRequest {
  std::string domain;
  double reject_threshold = 0;
  double greylist_threshold = 0;
  double add_header_threshold = 0;
  std::string whitelist_senders;  // the one string stored for the domain
  std::string blacklist_senders;
  bool greylist_enabled = false;
  bool upstream_antispam = false;
};
BOOST_DESCRIBE_STRUCT(DomainSpamSettingsRequest, (),
                      (domain, reject_threshold, greylist_threshold, add_header_threshold,
                       whitelist_senders, blacklist_senders, greylist_enabled, upstream_antispam))

// One DNS block list.
struct RBLEntry {
  std::string id;
  std::string name;
  std::string rbl;  // the list's DNS name
  std::string symbol;
  bool enabled = false;
  bool custom = false;  // omitted when false: added by the administrator
};
BOOST_DESCRIBE_STRUCT(RBLEntry, (), (id, name, rbl, symbol, enabled, custom))
std::span<const json::Field> zorvik_json_fields(const RBLEntry*);

struct RspamdStat {
  int64_t scanned = 0;
  int64_t spam_count = 0;
  int64_t ham_count = 0;
  int64_t learned_spam = 0;
  int64_t learned_ham = 0;
  int64_t connections = 0;
  int64_t uptime = 0;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(RspamdStat, (),
                      (scanned, spam_count, ham_count, learned_spam, learned_ham, connections,
                       uptime, version))

struct MailStatsResponse {
  std::optional<RspamdStat> rspamd;  // none when the spam filter gave no statistics
  int64_t queue_size = 0;
};
BOOST_DESCRIBE_STRUCT(MailStatsResponse, (), (rspamd, queue_size))

// --- configuration and queue ---------------------------------------------------

Result<JSONMap> GetMailConfig(const Client& c, const CallContext& ctx);
// The object goes out unchanged, keys sorted.
Status UpdateMailConfigPut(const Client& c, const CallContext& ctx, const JSONMap& config);
Status UpdateMailConfig(const Client& c, const CallContext& ctx, const JSONMap& config);
// One JSON value per queued message, as the agent wrote it.
Result<std::vector<json::Raw>> GetMailQueue(const Client& c, const CallContext& ctx);
Status FlushMailQueue(const Client& c, const CallContext& ctx);
Status DeleteMailQueueEntry(const Client& c, const CallContext& ctx, std::string_view queue_id);
Status DeleteAllMailQueue(const Client& c, const CallContext& ctx);

// --- services, SRS and SNI -----------------------------------------------------

Status ApplyMailServices(const Client& c, const CallContext& ctx, bool imap, bool pop3,
                         bool submission, bool smtps);
Status ConfigureSRS(const Client& c, const CallContext& ctx, bool enabled,
                    std::string_view srs_domain, const List<std::string>& local_domains);
Status SetMailSNI(const Client& c, const CallContext& ctx, std::string_view domain,
                  std::string_view cert_pem, std::string_view key_pem);
Status DeleteMailSNI(const Client& c, const CallContext& ctx, std::string_view domain);

// --- spam filter ---------------------------------------------------------------

Status SetDomainSpamSettings(const Client& c, const CallContext& ctx,
                             const DomainSpamSettingsRequest& req);
Status DeleteDomainSpamSettings(const Client& c, const CallContext& ctx, std::string_view domain);
Result<std::vector<RBLEntry>> GetRBLConfig(const Client& c, const CallContext& ctx);
// Always the complete list.
Status UpdateRBLConfig(const Client& c, const CallContext& ctx, const List<RBLEntry>& rbls);
Result<MailStatsResponse> GetMailStats(const Client& c, const CallContext& ctx);
Status UpdateRspamdActions(const Client& c, const CallContext& ctx, double reject, double greylist,
                           double add_header);

// --- host name -----------------------------------------------------------------

Status ConfigureMailHostname(const Client& c, const CallContext& ctx, std::string_view hostname);

}  // namespace zorvik::agent
