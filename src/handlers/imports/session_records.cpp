/*
 * Converts between an import session's plan and the forms in which it is stored and shown. A plan
 * is sealed to text and opened again, and its tree of customers, sites and their contents is
 * flattened into item rows. Those rows keep their place in the tree through customer_login and
 * parent_domain, by which later steps find them again. Missing lists in a plan count as empty
 * throughout.
 */
#include "handlers/imports/session_records.h"

#include <boost/json.hpp>
#include <charconv>
#include <map>

#include "base/text.h"

namespace zorvik::handlers::imports {

void zorvik_json_write(json::Writer& w, const FlexPort& p) { w.string(p.text); }

Status zorvik_json_read(const boost::json::value& v, FlexPort& out) {
  if (v.is_null()) {
    out.text.clear();
    return {};
  }
  // Takes a port given as a number or as a string: 22 serializes to 22, and "22" loses its quotes,
  // so both are stored as the text 22.
  std::string raw = boost::json::serialize(v);
  size_t b = 0, e = raw.size();
  while (b < e && raw[b] == '"') ++b;
  while (e > b && raw[e - 1] == '"') --e;
  out.text = raw.substr(b, e - b);
  return {};
}

// Returns 0 for whatever is not a whole number from 1 to 65535. " +22 " gives 22, while "22x",
// "70000" and empty text give 0. The plus sign is skipped by hand because std::from_chars does not
// accept it.
int64_t sourcePortInt(std::string_view text) {
  const std::string_view t = text::trim_space(text);
  int64_t n = 0;
  const char* first = t.data();
  if (!t.empty() && (t.front() == '+')) ++first;
  auto [end, ec] = std::from_chars(first, t.data() + t.size(), n);
  if (ec != std::errc{} || end != t.data() + t.size() || first == t.data() + t.size()) return 0;
  return n >= 1 && n <= 65535 ? n : 0;
}

Result<std::string> SealStored(const crypto::Key& key, std::string_view plain) {
  return crypto::Encrypt(key, plain);
}

// Text that does not decrypt is returned unchanged, so the caller's decoding has to reject what is
// not a plan.
std::string OpenStored(const crypto::Key& key, std::string_view stored) {
  auto plain = crypto::Decrypt(key, stored);
  return plain ? std::move(*plain) : std::string(stored);
}

Result<ImportPlan> StoredPlan(const crypto::Key& key, std::string_view stored) {
  if (stored.empty()) return fail("no stored plan");
  return DecodePlan(OpenStored(key, stored));
}

// The order matters: a site that is both redirect and alias counts as a redirect. An alias of
// shop.example gives "alias:shop.example".
std::string ClassifySite(const SitePlan& site) {
  if (site.is_redirect) return "redirect";
  if (site.is_alias) return "alias:" + site.alias_of;
  return "site";
}

namespace {

template <class T, class F>
void each(const std::optional<std::vector<T>>& list, F f) {
  if (list)
    for (const auto& x : *list) f(x);
}

}  // namespace

// Parents come before their children. A customer with one site, two mailboxes and some DNS records
// gives five rows: customer, site, two mailboxes and one dns_zone.
std::vector<models::ImportSessionItem> BuildSessionItems(const ImportPlan& plan) {
  std::vector<models::ImportSessionItem> out;
  auto add = [&](std::string_view type, std::string_view name, const std::string& login,
                 std::string_view parent, std::string classification = {}) {
    out.push_back({.type = std::string(type),
                   .source_name = std::string(name),
                   .customer_login = login,
                   .parent_domain = std::string(parent),
                   .classification = std::move(classification),
                   .status = "pending"});
  };
  each(plan.customers, [&](const CustomerPlan& c) {
    const std::string& login = c.plesk_login;
    add("customer", login, login, "");
    each(c.sites, [&](const SitePlan& s) {
      const std::string& d = s.domain;
      add("site", d, login, "", ClassifySite(s));
      each(s.databases, [&](const DatabasePlan& x) { add("database", x.name, login, d); });
      each(s.mailboxes, [&](const MailboxPlan& x) { add("mailbox", x.address, login, d); });
      each(s.forwarders, [&](const ForwarderPlan& x) { add("forwarder", x.source, login, d); });
      // One row stands for the whole zone and bears the site's domain, so only the type tells it
      // from the site's row.
      if (s.dns_records && !s.dns_records->empty()) add("dns_zone", d, login, d);
      each(s.ftp_accounts, [&](const FTPPlan& x) { add("ftp", x.login, login, d); });
      each(s.cron_jobs, [&](const CronJobPlan& x) { add("cronjob", x.command, login, d); });
    });
  });
  return out;
}

PlanTotals CountPlan(const ImportPlan& plan) {
  PlanTotals t;
  each(plan.customers, [&](const CustomerPlan& c) {
    ++t.customers;
    each(c.sites, [&](const SitePlan& s) {
      ++t.sites;
      if (s.mailboxes) t.mailboxes += int64_t(s.mailboxes->size());
      if (s.databases) t.databases += int64_t(s.databases->size());
    });
  });
  return t;
}

void backfillItemClassification(std::vector<models::ImportSessionItem>& items,
                                const ImportPlan& plan) {
  std::map<std::string, std::string, std::less<>> by_domain;
  each(plan.customers, [&](const CustomerPlan& c) {
    each(c.sites, [&](const SitePlan& s) { by_domain[s.domain] = ClassifySite(s); });
  });
  for (auto& item : items) {
    // Only sites without a classification are filled in; a stored one is kept even if the plan now
    // says otherwise.
    if (item.type != "site" || !item.classification.empty()) continue;
    if (auto it = by_domain.find(item.source_name); it != by_domain.end())
      item.classification = it->second;
  }
}

}  // namespace zorvik::handlers::imports
