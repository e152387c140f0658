#pragma once
// Data fix-ups that start-up runs once after the migration; each one's
// failure is logged or ignored and start-up goes on.

#include "db/conn.h"

namespace zorvik::models {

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
