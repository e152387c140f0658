/*
 * Conversions without any I/O, used on both sides of an Enhance import. The first three functions
 * turn raw source values into plan fields with a usable default for missing ones. The other two
 * copy an Enhance plan into the common plan types, a whole plan converting each of its sites
 * through the same function the executor calls for a single one.
 */
#include "handlers/imports/enhance_plan.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "handlers/imports/unicode_text.h"

namespace zorvik::handlers::imports::enhance {

std::string MapPHPVersion(std::string_view id) {
  static const std::map<std::string_view, std::string_view> kKnown = {
      {"php56", "5.6"}, {"php70", "7.0"}, {"php71", "7.1"}, {"php72", "7.2"},
      {"php73", "7.3"}, {"php74", "7.4"}, {"php80", "8.0"}, {"php81", "8.1"},
      {"php82", "8.2"}, {"php83", "8.3"}, {"php84", "8.4"}};
  if (auto it = kKnown.find(id); it != kKnown.end()) return std::string(it->second);
  // Derives versions the table lacks: "php90" gives "9.0" and "php810" gives "8.10". The length
  // check guarantees at least one character after the major digit.
  if (id.size() >= 5 && id.starts_with("php"))
    return std::string(1, id[3]) + "." + std::string(id.substr(4));
  return "8.2";
}

// Rounds down to whole MB but never to 0: 1572864 bytes give 1, and so do 1000. Zero or a negative
// value counts as no quota given and yields 512.
int64_t QuotaMB(int64_t bytes) {
  if (bytes <= 0) return 512;
  return std::max<int64_t>(bytes / 1048576, 1);
}

// "Ann Example Shop" gives first name "Ann", last name "Example Shop" and login
// "ann_example_shop". A single word leaves the last name empty, and an empty name gets "org_" plus
// the first 8 characters of the ID as login.
CustomerPlan CustomerOfOrg(std::string_view org_id, std::string_view name, std::string email) {
  CustomerPlan c{.enhance_org_id = std::string(org_id),
                 .company = std::string(name),
                 .email = std::move(email)};
  const std::string_view trimmed = text::trim_space(name);
  const size_t blank = trimmed.find(' ');
  c.first_name = std::string(trimmed.substr(0, blank));
  if (blank != std::string_view::npos) c.last_name = std::string(trimmed.substr(blank + 1));
  std::string login(name);
  std::replace(login.begin(), login.end(), ' ', '_');
  c.enhance_login = LowerUnicode(login);
  if (c.enhance_login.empty()) c.enhance_login = "org_" + std::string(FirstChars(org_id, 8));
  return c;
}

namespace {

template <class To, class From, class F>
std::optional<std::vector<To>> convert_list(const std::optional<std::vector<From>>& in, F f) {
  // Keeps an absent list apart from an empty one: null stays null, empty stays empty.
  if (!in) return std::nullopt;
  std::vector<To> out;
  out.reserve(in->size());
  for (const auto& x : *in) out.push_back(f(x));
  return out;
}

}  // namespace

imports::SitePlan convertEnhanceSite(const SitePlan& s) {
  imports::SitePlan out{.domain = s.domain, .php_version = s.php_version, .doc_root = s.doc_root};
  out.databases = s.databases;
  // Mailboxes have a type of their own here and are rebuilt one by one without has_mailbox; the
  // other lists are assigned directly.
  out.mailboxes = convert_list<imports::MailboxPlan>(s.mailboxes, [](const MailboxPlan& m) {
    return imports::MailboxPlan{
        .address = m.address, .needs_reset = m.needs_reset, .quota_mb = m.quota_mb};
  });
  out.forwarders = s.forwarders;
  out.ftp_accounts = s.ftp_accounts;
  out.cron_jobs = s.cron_jobs;
  out.web_files_ref = s.web_files_ref;
  return out;
}

imports::ImportPlan convertEnhancePlanToPlesk(const ImportPlan& plan) {
  imports::ImportPlan out{
      .source = plan.source, .warnings = plan.warnings, .created_at = plan.created_at};
  out.customers = convert_list<imports::CustomerPlan>(plan.customers, [](const CustomerPlan& c) {
    // The Enhance login travels in the plesk_login field; the organisation ID is not carried over.
    imports::CustomerPlan p{.plesk_login = c.enhance_login,
                            .first_name = c.first_name,
                            .last_name = c.last_name,
                            .company = c.company,
                            .email = c.email,
                            .package_id = c.package_id,
                            .server_id = c.server_id};
    p.sites = convert_list<imports::SitePlan>(c.sites, convertEnhanceSite);
    return p;
  });
  return out;
}

}  // namespace zorvik::handlers::imports::enhance
