/*
 * Maps the home path of an FTP account to the site that owns it, and from there to a server. Load
 * reads the sites of the given customers into a map keyed by customer and Linux user; the lookups
 * take the user out of the path and need no further query.
 */
#include "services/files/ftp_homes.h"

#include "base/text.h"
#include "db/conn.h"

namespace zorvik::services {

namespace {

constexpr db::Sql kSitesOfCustomers =
    "SELECT customer_id, id, server_id, linux_username FROM sites WHERE customer_id = ANY($1) AND "
    "linux_username <> '' ORDER BY id";

}  // namespace

std::string HomeOwner(std::string_view home) {
  // Cleaned before the prefix test, so the owner is that of the path really reached:
  // "/var/www/customers/a1/../b2/web" gives "b2", not "a1".
  const std::string clean = text::CleanPath(home);
  if (!clean.starts_with(kCustomerWebRoot)) return {};
  std::string_view rest = std::string_view(clean).substr(kCustomerWebRoot.size());
  // Without a further slash, find returns npos and substr takes the whole rest.
  return std::string(rest.substr(0, rest.find('/')));
}

Result<FTPHomes> FTPHomes::Load(db::Executor& db, std::span<const uint64_t> customer_ids) {
  FTPHomes out;
  if (customer_ids.empty()) return out;
  std::vector<int64_t> ids(customer_ids.begin(), customer_ids.end());
  auto rows = db.exec(kSitesOfCustomers, {ids});
  if (!rows) return fail(rows.error().wrap("load sites"));
  for (int i = 0; i < rows->size(); ++i) {
    FTPHomeSite site{.id = rows->get<uint64_t>(i, 1),
                     .server_id = rows->get<uint64_t>(i, 2),
                     .linux_username = rows->get<std::string>(i, 3)};
    // In id order: the older of two sites keeps the name.
    out.sites_.try_emplace({rows->get<uint64_t>(i, 0), site.linux_username}, std::move(site));
  }
  return out;
}

const FTPHomeSite* FTPHomes::SiteOf(uint64_t customer_id, std::string_view home) const {
  std::string owner = HomeOwner(home);
  if (owner.empty()) return nullptr;
  // The customer is part of the key, so a home under another customer's user finds nothing.
  auto it = sites_.find(std::pair{customer_id, std::move(owner)});
  return it == sites_.end() ? nullptr : &it->second;
}

uint64_t FTPHomes::ServerOf(uint64_t customer_id, std::string_view home) const {
  const FTPHomeSite* site = SiteOf(customer_id, home);
  return site ? site->server_id : 0;
}

}  // namespace zorvik::services
