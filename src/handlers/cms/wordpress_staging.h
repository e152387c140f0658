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

Status bindWordPressStaging(Bindings& bindings, std::shared_ptr<WordPressHandler> wp);

}  // namespace zorvik::handlers
