#pragma once
// The foreign keys, check constraints and composite unique constraints of
// the data model, with the repairs that let existing rows fit them. Every
// statement stands alone: a failure is logged and the next one runs.

#include "db/conn.h"

namespace zorvik::models {

void EnforceIntegrityConstraints(db::Executor& db);

}  // namespace zorvik::models
