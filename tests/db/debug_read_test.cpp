// The result reader as a debug build has it (this target compiles rows.cpp
// without NDEBUG): a positional read of a cell that the result lacks stops
// the program and names the cell, where a release build reads a zero.

#include <gtest/gtest.h>

#include "db/rows.h"

namespace zorvik::db {
namespace {

TEST(DebugRead, AMissingCellStopsTheProgram) {
  const Rows none;  // no columns, no rows
  EXPECT_DEATH((void)none.get<int64_t>(0, 3),
               "read of a missing cell: column 3 is not in the result");
  EXPECT_DEATH((void)none.text(0, 0), "read of a missing cell: column 0 is not in the result");
  EXPECT_DEATH((void)none.is_null(0, 1), "read of a missing cell: column 1 is not in the result");
  // try_get reports the same cell as an error and goes on.
  auto v = none.try_get<int64_t>(0, 3);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "column 3 is not in the result");
}

}  // namespace
}  // namespace zorvik::db
