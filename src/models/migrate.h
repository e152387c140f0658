#pragma once
// The schema migration that every start of zorvik-api runs before anything
// else uses the database, and the repairs that belong to it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/conn.h"

namespace zorvik::models {

// Brings the schema up to date and repairs inconsistent rows. Fails only
// when the synchronisation of a record type fails; every other step logs
// its failure and the migration goes on. Every statement stands alone, so
// give it the pool, not a transaction: one failed statement would abort
// everything after it.
Status Migrate(db::Executor& db);

// Creates the default DNS template once; logs its outcome.
void SeedDefaultDNSTemplate(db::Executor& db);

// A site whose PHP worker count exceeded its package's.
struct PHPWorkersDrift {
  uint64_t site_id = 0;
  std::string linux_username;
  int64_t old_value = 0;
  int64_t new_value = 0;
};
// Clamps sites' PHP workers to their package's limit (0 = no limit) and
// returns the sites it found, including those whose update failed.
std::vector<PHPWorkersDrift> HealPHPWorkersDrift(db::Executor& db);

}  // namespace zorvik::models
