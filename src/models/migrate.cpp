#include "models/migrate.h"

#include "db/schema.h"
#include "log/log.h"
#include "models/registry.h"

namespace zorvik::models {

Status Migrate(db::Executor& db) {
  if (auto st = db::sync_schema(db, AllModels()); !st) return st;
  return {};
}

}  // namespace zorvik::models
