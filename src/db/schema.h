#pragma once
// Schema synchronisation: brings the database in line with record models,
// one model at a time in the given order. Creates missing tables, adds
// missing columns and indexes, and aligns an existing column's type, default
// and null constraint with its declaration. Never drops or renames a
// column and creates no foreign keys.
//
// The first failure ends the run with "automigrate failed for <type>: <err>".

#include <span>

#include "base/error.h"
#include "db/conn.h"
#include "db/record.h"

namespace zorvik::db {

Status sync_schema(Executor& ex, std::span<const Model* const> models);

// The form in which PostgreSQL shows a column default, reduced for
// comparison: casts dropped ("'de'::character varying" → "'de'"), quoted
// numbers unquoted ("'-1'::integer" → "-1").
std::string normalize_default(std::string_view expr);

}  // namespace zorvik::db
