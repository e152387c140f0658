#pragma once
// Data fix-ups that start-up runs once after the migration; each one's
// failure is logged or ignored and start-up goes on.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "db/conn.h"

namespace zorvik::models {

// A start-up repair of the rows of one table that its condition finds.
// The condition must be served by an index (a partial one where the rows
// are rare, e.g. WHERE server_id IS NULL), so that a start with nothing to
// repair reads an index page and not the table. When the repair changed
// rows the table's statistics are taken again: otherwise the next start's
// planner, still counting the rows just repaired, would read the table to
// find them. Returns the rows changed.
Result<int64_t> RepairRows(db::Executor& db, std::string_view table, db::Sql repair);

// Links domain rows without a site to the site whose primary domain they
// name.
void BackfillDomainSiteIDs(db::Executor& db);

// Sets WordPress and Joomla installations that a stopped process left
// "installing" (or "migrating") to "error": no process is writing them any
// more.
void FailInterruptedInstalls(db::Executor& db);

// All start-up fix-ups in order, ending with the default DNS template seed.
void RunStartupFixups(db::Executor& db);

}  // namespace zorvik::models
