#pragma once
// The plan of an Enhance server, as both Enhance analyses (over SSH, through
// the REST API) make it and the Enhance executor runs it: one customer per
// organisation, one site per website. The browser gets it and sends it back
// as JSON, so keys and order below are the wire format; a list that nothing
// filled is null. Sessions keep the common plan instead
// (convertEnhancePlanToPlesk).

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "handlers/imports/plan.h"
#include "json/json.h"

namespace zorvik::handlers::imports::enhance {

// The records that both plans share, in the same JSON form.
using imports::CronJobPlan;
using imports::DatabasePlan;
using imports::DNSRecordPlan;
using imports::ForwarderPlan;
using imports::FTPPlan;

// Unlike the common one: no password forms, a mailbox flag.
struct MailboxPlan {
  std::string address;
  bool needs_reset = false;
  int64_t quota_mb = 0;
  bool has_mailbox = false;
};
BOOST_DESCRIBE_STRUCT(MailboxPlan, (), (address, needs_reset, quota_mb, has_mailbox))

struct SitePlan {
  std::string enhance_website_id;
  std::string domain;
  std::string php_version;
  std::string doc_root;
  std::optional<std::vector<DatabasePlan>> databases;
  std::optional<std::vector<MailboxPlan>> mailboxes;
  std::optional<std::vector<ForwarderPlan>> forwarders;
  std::optional<std::vector<FTPPlan>> ftp_accounts;
  std::optional<std::vector<DNSRecordPlan>> dns_records;
  std::optional<std::vector<CronJobPlan>> cron_jobs;
  std::string web_files_ref;
};
BOOST_DESCRIBE_STRUCT(SitePlan, (),
                      (enhance_website_id, domain, php_version, doc_root, databases, mailboxes,
                       forwarders, ftp_accounts, dns_records, cron_jobs, web_files_ref))

struct CustomerPlan {
  std::string enhance_org_id;
  std::string enhance_login;
  std::string first_name;
  std::string last_name;
  std::string company;
  std::string email;
  std::optional<std::vector<SitePlan>> sites;
  std::optional<uint64_t> package_id;
  std::optional<uint64_t> server_id;
};
BOOST_DESCRIBE_STRUCT(CustomerPlan, (),
                      (enhance_org_id, enhance_login, first_name, last_name, company, email, sites,
                       package_id, server_id))
constexpr json::Field kCustomerPlanFields[] = {{"package_id", "", json::kOmitEmpty},
                                               {"server_id", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const CustomerPlan*) {
  return kCustomerPlanFields;
}

struct ImportPlan {
  std::string source;  // "enhance-ssh" or "enhance-api"
  std::optional<std::vector<CustomerPlan>> customers;
  std::optional<std::vector<std::string>> warnings;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(ImportPlan, (), (source, customers, warnings, created_at))

// Enhance's PHP identifier ("php82") as the panel names the version ("8.2").
std::string MapPHPVersion(std::string_view id);

// A mailbox quota in whole MiB from bytes: 512 for none, at least 1.
int64_t QuotaMB(int64_t bytes);

// The customer of an organisation: the name split at its first blank, the
// login from the name (blanks as "_", lower case) or "org_" and the first
// eight characters of the id.
CustomerPlan CustomerOfOrg(std::string_view org_id, std::string_view name, std::string email);

// The common plan that sessions store and migrate; every order kept.
imports::ImportPlan convertEnhancePlanToPlesk(const ImportPlan& plan);
// One website of it.
imports::SitePlan convertEnhanceSite(const SitePlan& site);

}  // namespace zorvik::handlers::imports::enhance
