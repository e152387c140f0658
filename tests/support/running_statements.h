#pragma once
// How many other backends run a statement containing marker right now:
// whether a cancelled or stopped statement really ended on the server.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/conn.h"

namespace zorvik::testing {

inline int64_t RunningStatements(db::Executor& db, std::string_view marker) {
  auto r = db.exec(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND strpos(query, $1) > 0 "
      "AND pid <> pg_backend_pid()",
      {std::string(marker)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->get<int64_t>(0, 0) : -1;
}

}  // namespace zorvik::testing
