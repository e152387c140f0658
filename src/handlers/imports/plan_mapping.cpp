#include "handlers/imports/plan_mapping.h"

#include <map>

#include "base/text.h"
#include "handlers/imports/unicode_text.h"

namespace zorvik::handlers::imports {

namespace {

std::string lower(std::string_view s) { return LowerUnicode(text::trim_space(s)); }

bool equal_fold(std::string_view a, std::string_view b) {
  return EqualFold(text::trim_space(a), text::trim_space(b));
}

constexpr db::Sql kPackages = "SELECT id, name FROM packages ORDER BY id";
constexpr db::Sql kAddresses =
    "SELECT id, address FROM ip_addresses WHERE active AND NOT hosting_blocked ORDER BY id";
constexpr db::Sql kCustomers =
    "SELECT c.id, c.first_name, c.last_name, c.email, COALESCE(u.email, '') "
    "FROM customers c LEFT JOIN users u ON u.id = c.user_id ORDER BY c.id";

}  // namespace

Result<std::vector<MappingPackage>> ReadMappingPackages(db::Executor& db) {
  auto rows = db.exec(kPackages);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MappingPackage> out;
  for (auto r : *rows) out.push_back({r.get<uint64_t>(0), r.get<std::string>(1)});
  return out;
}

Result<std::vector<MappingAddress>> ReadMappingAddresses(db::Executor& db) {
  auto rows = db.exec(kAddresses);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MappingAddress> out;
  for (auto r : *rows) out.push_back({r.get<uint64_t>(0), r.get<std::string>(1)});
  return out;
}

Result<std::vector<MappingCustomer>> ReadMappingCustomers(db::Executor& db) {
  auto rows = db.exec(kCustomers);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MappingCustomer> out;
  for (auto r : *rows)
    out.push_back({r.get<uint64_t>(0), r.get<std::string>(1), r.get<std::string>(2),
                   r.get<std::string>(3), r.get<std::string>(4)});
  return out;
}

void MapPlan(ImportPlan& plan, const MappingTables& tables) {
  if (!plan.customers) return;
  std::map<std::string, uint64_t, std::less<>> package_by_name, address_by_text;
  for (const auto& p : tables.packages) package_by_name[lower(p.name)] = p.id;
  for (const auto& a : tables.addresses) address_by_text[a.address] = a.id;

  for (auto& c : *plan.customers) {
    if (!c.sites) continue;
    for (auto& s : *c.sites) {
      if (!s.package_id && !s.source_plan.empty())
        if (auto it = package_by_name.find(lower(s.source_plan)); it != package_by_name.end())
          s.package_id = it->second;
      if (!s.ip_address_id && !s.source_ip.empty())
        if (auto it = address_by_text.find(text::trim_space(s.source_ip));
            it != address_by_text.end())
          s.ip_address_id = it->second;
    }
  }

  const std::string placeholder = "@" + std::string(kImportPlaceholderDomain);
  struct Known {
    const MappingCustomer* row;
    std::string email;
    std::string name;
  };
  std::vector<Known> known;
  for (const auto& k : tables.customers) {
    std::string email = lower(k.user_email);
    if (email.empty()) email = lower(k.email);
    // Accounts an earlier import made without an address of their own.
    if (email.ends_with(placeholder)) continue;
    known.push_back(
        {&k, std::move(email), std::string(text::trim_space(k.first_name + " " + k.last_name))});
  }

  for (auto& c : *plan.customers) {
    if (c.map_to_customer_id) continue;
    const std::string wanted = lower(c.email);
    const bool by_name =
        !text::trim_space(c.first_name).empty() && !text::trim_space(c.last_name).empty();
    std::vector<CustomerCandidate> candidates;
    for (const auto& k : known) {
      CustomerCandidate cand{.customer_id = k.row->id, .email = k.email, .name = k.name};
      if (!wanted.empty() && wanted == k.email) {
        c.map_to_customer_id = k.row->id;
        cand.match_by = "email";
        candidates.insert(candidates.begin(), std::move(cand));
      } else if (by_name && equal_fold(c.first_name, k.row->first_name) &&
                 equal_fold(c.last_name, k.row->last_name)) {
        cand.match_by = "name";
        candidates.push_back(std::move(cand));
      }
    }
    c.candidates = std::move(candidates);
  }
}

}  // namespace zorvik::handlers::imports
