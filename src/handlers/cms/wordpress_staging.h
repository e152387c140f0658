#pragma once
// The WordPress staging routes (clone, list, delete, push to live) and the
// archive migration, bound on both groups.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "handlers/common/bindings.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::handlers {

class WordPressHandler;

// Whether any staging copy was made from the installation: while one is,
// the installation is not removed (the copy would point at nothing).
Result<bool> hasStagingCopies(db::Executor& db, uint64_t install_id);

Status bindWordPressStaging(Bindings& bindings, std::shared_ptr<WordPressHandler> wp);

}  // namespace zorvik::handlers
