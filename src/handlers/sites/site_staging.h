#pragma once
// The names of a staging copy: its folder, its vhost file and its
// databases and users.

#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/site_endpoints.h"
#include "models/hosting.h"
#include "models/sites.h"

namespace zorvik::handlers {

// One copied database as the row keeps it (no password).
struct stagingDBInfo {
  std::string engine;  // "postgres" or "mysql"
  std::string prod_name;
  std::string staging_name;
  std::string staging_user;
};
BOOST_DESCRIBE_STRUCT(stagingDBInfo, (), (engine, prod_name, staging_name, staging_user))

// What a new copy sends (with fresh passwords) and what the row keeps.
struct StagingDatabases {
  std::vector<agent::StagingDBSpec> specs;
  std::vector<stagingDBInfo> stored;
};

// "/var/www/customers/<user>/.staging_<site id>".
std::string stagingPath(const models::Site& s);
// The copy's vhost file: the host with every "." and "/" as "-".
std::string stagingNginxPath(std::string_view linux_username, std::string_view staging_domain);
// Engine "postgres" or else "mysql"; the name cut to 59 bytes and the user
// to 27, each followed by "_stg".
stagingDBInfo stagingNamesFor(const models::Database& d);

}  // namespace zorvik::handlers
