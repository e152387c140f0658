#pragma once
// Work a handler leaves running after its answer, on the lifecycle's pool.
// Handlers hold the lifecycle weakly (the jobs hold the handlers).

#include <functional>
#include <memory>
#include <string>

#include "base/call_context.h"

namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers {

// Starts work as a named job; a refused start (shutting down) is logged
// and answers false.
bool StartJob(const std::weak_ptr<worker::Lifecycle>& lifecycle, std::string name,
              std::function<void(const CallContext&)> work);

}  // namespace zorvik::handlers
