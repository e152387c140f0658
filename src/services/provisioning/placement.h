#pragma once
// Where new hosting goes: the active servers of a role ranked by load. Read
// only; it reserves nothing, so two placements at the same moment may pick
// the same server.

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/servers.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

struct ServerSuggestion {
  uint64_t server_id = 0;
  std::string server_name;
  std::string hostname;
  std::string roles;
  int64_t account_count = 0;  // sites on the server, active or not
  int64_t max_accounts = 0;   // the limit used; 0 or less for none
  double cpu_usage_pct = 0;
  double memory_usage_pct = 0;
  double disk_usage_pct = 0;
  double disk_free_gb = 0;
  double score = 0;  // lower is better
};
BOOST_DESCRIBE_STRUCT(ServerSuggestion, (),
                      (server_id, server_name, hostname, roles, account_count, max_accounts,
                       cpu_usage_pct, memory_usage_pct, disk_usage_pct, disk_free_gb, score))

class PlacementService {
 public:
  // db is the shared pool or the caller's open transaction. A server with
  // less free disk than min_free_disk_gb is left out (0 or less: no test;
  // a server that never reported free disk is never left out).
  explicit PlacementService(db::Executor& db, double min_free_disk_gb = 0)
      : db_(db), min_free_disk_gb_(min_free_disk_gb) {}

  // The active servers whose roles contain role or "standalone" (substring
  // tests on the stored list) and that have room, ascending by score; equal
  // scores keep the id order.
  Result<std::vector<ServerSuggestion>> SuggestServers(std::string_view role) const;

  // The best server of the role; when every one is full (or low on disk),
  // the lowest-id active server of the role or "standalone", whatever its
  // load.
  Result<models::Server> selectByRole(std::string_view role) const;

 private:
  db::Executor& db_;
  double min_free_disk_gb_;
};

}  // namespace zorvik::services
