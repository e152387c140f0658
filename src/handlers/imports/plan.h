#pragma once
// The import plan: one tree of plain records that every analysis of a
// source panel produces and every import step consumes. Its JSON text is a
// stored format (sessions keep it, encrypted), so member order, keys and
// omissions below are binding: later versions read what earlier ones wrote.
//
// Lists that the stored form writes as null when nothing was appended are
// std::optional<std::vector<T>>; append() fills them. Byte fields (dump
// contents, a webmail export) are never written, so a plan that went
// through JSON keeps the dump names without their contents.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/json.h"

namespace zorvik::handlers::imports {

// The domain of the addresses that imported accounts without one of their
// own receive (login "@" this one; executor.h); under the reserved
// top-level domain local, where no mail is meant to reach it.
inline constexpr std::string_view kImportPlaceholderDomain = "import.zorvik.local";

template <class T>
void append(std::optional<std::vector<T>>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

struct DatabasePlan {
  std::string name;
  std::string user;
  std::string password;  // in clear; empty when unknown
  bool needs_reset = false;
};
BOOST_DESCRIBE_STRUCT(DatabasePlan, (), (name, user, password, needs_reset))

// At most one of password_plain and dovecot_hash is set; needs_reset only
// when neither is.
struct MailboxPlan {
  std::string address;
  std::string password_plain;
  std::string dovecot_hash;
  bool needs_reset = false;
  int64_t quota_mb = 0;
  double spam_score = 0;
  std::string sieve_script;
};
BOOST_DESCRIBE_STRUCT(MailboxPlan, (), (address, password_plain, dovecot_hash, needs_reset,
                                        quota_mb, spam_score, sieve_script))
constexpr json::Field kMailboxPlanFields[] = {
    {"password_plain", "", json::kOmitEmpty}, {"dovecot_hash", "", json::kOmitEmpty},
    {"spam_score", "", json::kOmitEmpty},     {"sieve_script", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const MailboxPlan*) {
  return kMailboxPlanFields;
}

struct ForwarderPlan {
  std::string source;
  std::string destination;
};
BOOST_DESCRIBE_STRUCT(ForwarderPlan, (), (source, destination))

struct FTPPlan {
  std::string login;
  std::string password;
  bool needs_reset = false;
  std::string home_dir;
};
BOOST_DESCRIBE_STRUCT(FTPPlan, (), (login, password, needs_reset, home_dir))
constexpr json::Field kFTPPlanFields[] = {{"password", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const FTPPlan*) {
  return kFTPPlanFields;
}

struct DNSRecordPlan {
  std::string type;
  std::string host;
  std::string value;
  int64_t ttl = 0;
};
BOOST_DESCRIBE_STRUCT(DNSRecordPlan, (), (type, host, value, ttl))

struct CronJobPlan {
  std::string schedule;  // the five cron fields, single blanks between
  std::string command;
};
BOOST_DESCRIBE_STRUCT(CronJobPlan, (), (schedule, command))

struct SQLDump {
  std::string db_name;
  std::string content;  // bytes; never written
};
BOOST_DESCRIBE_STRUCT(SQLDump, (), (db_name, content))
constexpr json::Field kSQLDumpFields[] = {{"content", "", json::kNeverSent | json::kNoBind}};
constexpr std::span<const json::Field> zorvik_json_fields(const SQLDump*) {
  return kSQLDumpFields;
}

struct RoundcubeIdentity {
  std::string email;
  std::string name;
  std::string reply_to;
  std::string bcc;
  std::string signature;
  int64_t is_default = 0;
  int64_t html_signature = 0;
};
BOOST_DESCRIBE_STRUCT(RoundcubeIdentity, (),
                      (email, name, reply_to, bcc, signature, is_default, html_signature))

struct RoundcubeContact {
  std::string name;
  std::string first_name;
  std::string surname;
  std::string email;
  std::string organization;
  std::string phone;
};
BOOST_DESCRIBE_STRUCT(RoundcubeContact, (),
                      (name, first_name, surname, email, organization, phone))

struct SitePlan {
  std::string domain;
  std::string php_version;
  std::string doc_root;
  bool is_alias = false;
  std::string alias_of;
  std::string parent_domain;
  bool is_redirect = false;
  std::string redirect_url;
  int64_t redirect_type = 0;
  std::optional<uint64_t> package_id;
  std::optional<uint64_t> ip_address_id;
  std::string source_plan;
  std::string source_ip;
  std::optional<std::vector<DatabasePlan>> databases;
  std::optional<std::vector<MailboxPlan>> mailboxes;
  std::optional<std::vector<ForwarderPlan>> forwarders;
  std::optional<std::vector<FTPPlan>> ftp_accounts;
  std::optional<std::vector<DNSRecordPlan>> dns_records;
  std::optional<std::vector<CronJobPlan>> cron_jobs;
  std::optional<std::vector<SQLDump>> sql_dumps;
  std::string web_files_ref;
  std::string mail_files_ref;
  std::vector<RoundcubeIdentity> roundcube_identities;
  std::vector<RoundcubeContact> roundcube_contacts;
  std::string roundcube_dump;  // bytes; never written
};
BOOST_DESCRIBE_STRUCT(SitePlan, (),
                      (domain, php_version, doc_root, is_alias, alias_of, parent_domain,
                       is_redirect, redirect_url, redirect_type, package_id, ip_address_id,
                       source_plan, source_ip, databases, mailboxes, forwarders, ftp_accounts,
                       dns_records, cron_jobs, sql_dumps, web_files_ref, mail_files_ref,
                       roundcube_identities, roundcube_contacts, roundcube_dump))
constexpr json::Field kSitePlanFields[] = {
    {"is_alias", "", json::kOmitEmpty},
    {"alias_of", "", json::kOmitEmpty},
    {"parent_domain", "", json::kOmitEmpty},
    {"is_redirect", "", json::kOmitEmpty},
    {"redirect_url", "", json::kOmitEmpty},
    {"redirect_type", "", json::kOmitEmpty},
    {"package_id", "", json::kOmitEmpty},
    {"ip_address_id", "", json::kOmitEmpty},
    {"source_plan", "", json::kOmitEmpty},
    {"source_ip", "", json::kOmitEmpty},
    {"roundcube_identities", "", json::kOmitEmpty},
    {"roundcube_contacts", "", json::kOmitEmpty},
    {"roundcube_dump", "", json::kNeverSent | json::kNoBind}};
constexpr std::span<const json::Field> zorvik_json_fields(const SitePlan*) {
  return kSitePlanFields;
}

struct CustomerCandidate {
  uint64_t customer_id = 0;
  std::string email;  // trimmed, lower case
  std::string name;   // first and last name, trimmed
  std::string match_by;  // "email" or "name"
};
BOOST_DESCRIBE_STRUCT(CustomerCandidate, (), (customer_id, email, name, match_by))

struct CustomerPlan {
  std::string plesk_login;  // the source's login, whatever the panel
  std::string first_name;
  std::string last_name;
  std::string company;
  std::string email;
  bool is_reseller = false;
  std::string parent_login;
  std::optional<std::vector<SitePlan>> sites;
  // Chosen after the analysis.
  std::optional<uint64_t> package_id;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> map_to_customer_id;
  std::vector<CustomerCandidate> candidates;
};
BOOST_DESCRIBE_STRUCT(CustomerPlan, (),
                      (plesk_login, first_name, last_name, company, email, is_reseller,
                       parent_login, sites, package_id, server_id, map_to_customer_id,
                       candidates))
constexpr json::Field kCustomerPlanFields[] = {
    {"parent_login", "", json::kOmitEmpty},       {"package_id", "", json::kOmitEmpty},
    {"server_id", "", json::kOmitEmpty},          {"map_to_customer_id", "", json::kOmitEmpty},
    {"candidates", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const CustomerPlan*) {
  return kCustomerPlanFields;
}

struct ImportPlan {
  std::string source;  // "ssh", "upload", "enhance-ssh", "enhance-api"
  std::optional<std::vector<CustomerPlan>> customers;
  std::optional<std::vector<std::string>> warnings;
  Time created_at;  // set by the caller of the analysis
};
BOOST_DESCRIBE_STRUCT(ImportPlan, (), (source, customers, warnings, created_at))

// The stored JSON text of a plan, and back. Reading ignores unknown keys
// and leaves missing ones at their zero values.
std::string EncodePlan(const ImportPlan& plan);
Result<ImportPlan> DecodePlan(std::string_view text);

}  // namespace zorvik::handlers::imports
