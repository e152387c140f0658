/*
 * Holds the rows of ten mail tables as plain structs, described for reflection and declared to the
 * database layer one by one; mail.cpp supplies their column options and indexes. Mailboxes,
 * forwarders and catch-alls name a subscription and a customer, while the settings and reports
 * name a domain by domain_id. A received report is split in two: DMARCReport has the totals and
 * DMARCReportRecord the lines, and the line type comes first because the report holds a vector of
 * it.
 */
#pragma once
// Mail of subscriptions: mailboxes, forwarders and catch-all addresses; the
// per-domain spam, DMARC, MTA-STS and TLS-RPT settings; received DMARC
// aggregate reports; and the events of the outbound abuse guard.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

// Database triggers count mailboxes for the administrator's list and for the customer's reseller
// in the transaction that writes them, so code that inserts or deletes rows does not adjust any
// counter.
struct Mailbox {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::string email;
  // Kept beside the full address and indexed, so that the mailboxes of a domain are found without
  // taking addresses apart.
  std::string domain;
  // Starts at 0 in the struct, while the column's SQL default is 512. used_mb has the same unit,
  // so the two can be compared directly.
  int64_t quota_mb = 0;
  int64_t used_mb = 0;
  bool active = false;
  // Separate from active, so sending can be stopped while the mailbox itself stays active.
  bool sending_suspended = false;
  std::string password_enc;  // stored-secret format
  Time created_at;
  Time updated_at;
  bool autoresponder_enabled = false;
  std::string autoresponder_subject;
  std::string autoresponder_body;
  // Start and end are optional one by one, so a missing date is told apart from a real one and
  // either can be set without the other.
  std::optional<Time> autoresponder_start_at;
  std::optional<Time> autoresponder_end_at;
};
BOOST_DESCRIBE_STRUCT(Mailbox, (), (id, subscription_id, customer_id, email, domain, quota_mb,
                                    used_mb, active, sending_suspended, password_enc, created_at,
                                    updated_at, autoresponder_enabled, autoresponder_subject,
                                    autoresponder_body, autoresponder_start_at,
                                    autoresponder_end_at))
ZORVIK_DB_RECORD(Mailbox)

struct Forwarder {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::string source;
  std::string destination;
  std::string allowed_senders;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Forwarder, (), (id, subscription_id, customer_id, source, destination,
                                      allowed_senders, created_at, updated_at))
ZORVIK_DB_RECORD(Forwarder)

struct CatchAll {
  uint64_t id = 0;
  // Migrate corrects old rows once: if a customer has subscriptions 4 and 9 and the domain belongs
  // to 9, a catch-all stored under 4 is moved to 9. An active subscription with this main domain
  // is preferred to the one named by the domain's row.
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::string domain;
  std::string destination;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(CatchAll, (), (id, subscription_id, customer_id, domain, destination,
                                     created_at, updated_at))
ZORVIK_DB_RECORD(CatchAll)

struct DomainSpamSettings {
  uint64_t id = 0;
  uint64_t domain_id = 0;
  std::string domain_name;  // filled in for answers
  // The thresholds are floating point, so a value such as 4.5 can be kept.
  double reject_threshold = 0;
  double greylist_threshold = 0;
  double add_header_threshold = 0;
  std::string whitelist_senders;
  std::string blacklist_senders;
  // The column's SQL default is true, the opposite of the value a new struct starts with.
  bool greylist_enabled = false;
  bool upstream_antispam = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(DomainSpamSettings, (), (id, domain_id, domain_name, reject_threshold,
                                               greylist_threshold, add_header_threshold,
                                               whitelist_senders, blacklist_senders,
                                               greylist_enabled, upstream_antispam, created_at,
                                               updated_at))
ZORVIK_DB_RECORD(DomainSpamSettings)

struct DMARCPolicy {
  uint64_t id = 0;
  uint64_t domain_id = 0;
  bool enabled = false;
  // Named after the DMARC tag for the address to which receivers send their aggregate reports.
  std::string rua;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(DMARCPolicy, (), (id, domain_id, enabled, rua, created_at, updated_at))
ZORVIK_DB_RECORD(DMARCPolicy)

struct DMARCReportRecord {
  uint64_t id = 0;
  // The id of the DMARCReport row, not that report's own report_id, which is text from the
  // reporter.
  uint64_t report_id = 0;
  std::string source_ip;
  // One line can stand for many messages, so message totals come from adding up this field and not
  // from counting lines.
  int64_t count = 0;
  std::string disposition;
  std::string dkim_result;
  std::string spf_result;
  // DMARC compares this domain with the ones that SPF and DKIM checked, so all three are needed to
  // see why a source failed although one of the checks passed.
  std::string header_from;
  std::string spf_domain;
  std::string dkim_domain;
};
BOOST_DESCRIBE_STRUCT(DMARCReportRecord, (), (id, report_id, source_ip, count, disposition,
                                              dkim_result, spf_result, header_from, spf_domain,
                                              dkim_domain))
ZORVIK_DB_RECORD(DMARCReportRecord)

struct DMARCReport {
  uint64_t id = 0;
  uint64_t domain_id = 0;
  std::string org_name;
  std::string org_email;
  std::string report_id;  // the reporter's own id
  // With report_id these recognise a report received twice.
  uint64_t dedup_domain = 0;
  // Limited to 255 characters like org_name, and marked never_sent in mail.cpp together with
  // dedup_domain: both serve to recognise duplicates and not to be shown.
  std::string dedup_org;
  std::string policy;
  Time date_begin;
  Time date_end;
  // The three message counts are stored on the report itself, so they can be read while records is
  // not loaded.
  int64_t total_messages = 0;
  int64_t pass_messages = 0;
  int64_t fail_messages = 0;
  Time created_at;
  // An empty vector can mean that the lines were not loaded as well as that there are none.
  std::vector<DMARCReportRecord> records;  // loaded on demand
};
BOOST_DESCRIBE_STRUCT(DMARCReport, (), (id, domain_id, org_name, org_email, report_id,
                                        dedup_domain, dedup_org, policy, date_begin, date_end,
                                        total_messages, pass_messages, fail_messages, created_at,
                                        records))
ZORVIK_DB_RECORD(DMARCReport)

struct MTASTSPolicy {
  uint64_t id = 0;
  uint64_t domain_id = 0;
  bool enabled = false;
  std::string mode;      // testing, …
  // Starts at 0 in the struct, while the column's SQL default is one week.
  int64_t max_age = 0;   // seconds
  std::string mx;
  std::string policy_id;  // published policy version
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(MTASTSPolicy, (), (id, domain_id, enabled, mode, max_age, mx, policy_id,
                                         created_at, updated_at))
ZORVIK_DB_RECORD(MTASTSPolicy)

struct TLSRPTPolicy {
  uint64_t id = 0;
  uint64_t domain_id = 0;
  bool enabled = false;
  std::string rua;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(TLSRPTPolicy, (), (id, domain_id, enabled, rua, created_at, updated_at))
ZORVIK_DB_RECORD(TLSRPTPolicy)

struct MailAbuseEvent {
  uint64_t id = 0;
  uint64_t mailbox_id = 0;
  std::string email;
  uint64_t customer_id = 0;
  // Stored with the threshold and window it was measured against, so an event such as 120 sent
  // against a threshold of 100 stays readable after the limits change.
  int64_t sent_count = 0;
  int64_t threshold = 0;
  int64_t window_min = 0;
  std::string action;
  Time created_at;
};
// Events have a creation time but no updated_at, so a later change to a row would leave no trace
// in it.
BOOST_DESCRIBE_STRUCT(MailAbuseEvent, (), (id, mailbox_id, email, customer_id, sent_count,
                                           threshold, window_min, action, created_at))
ZORVIK_DB_RECORD(MailAbuseEvent)

}  // namespace zorvik::models
