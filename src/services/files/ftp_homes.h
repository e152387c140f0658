#pragma once
// Where an FTP account lives. Its record names no server: the account is
// on the server of the site whose Linux user owns its home, the web space
// "/var/www/customers/<user>" or a path below it, among the sites of the
// account's customer. Every operation on an account, and every removal of
// a customer's or subscription's accounts, works it out again from here.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

// The parent of every site's web space.
inline constexpr std::string_view kCustomerWebRoot = "/var/www/customers/";

// The Linux user whose web space holds home once it is cleaned lexically:
// its first element below /var/www/customers/; empty for a home elsewhere
// (or the parent itself).
std::string HomeOwner(std::string_view home);

struct FTPHomeSite {
  uint64_t id = 0;
  uint64_t server_id = 0;  // 0 for a site without one
  std::string linux_username;
};

// The sites with a Linux user of some customers, read at once.
class FTPHomes {
 public:
  static Result<FTPHomes> Load(db::Executor& db, std::span<const uint64_t> customer_ids);
  static Result<FTPHomes> Load(db::Executor& db, uint64_t customer_id) {
    return Load(db, std::span<const uint64_t>(&customer_id, 1));
  }

  // The customer's site that holds home (of two with one Linux user, the
  // older); nullptr when none does.
  const FTPHomeSite* SiteOf(uint64_t customer_id, std::string_view home) const;
  // That site's server; 0 when no site holds home or it has no server.
  uint64_t ServerOf(uint64_t customer_id, std::string_view home) const;

 private:
  std::map<std::pair<uint64_t, std::string>, FTPHomeSite, std::less<>> sites_;
};

}  // namespace zorvik::services
