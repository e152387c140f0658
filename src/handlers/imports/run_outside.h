#pragma once
// Import runs that outlast their request: the run is a lifecycle job under
// a deadline of its own, so a client that goes away does not stop it (the
// lifecycle's stop does), and the request waits for it and answers with
// its result.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers::imports {

// The deadline of executions, item and whole-session migrations and
// re-synchronisations; a customer migration has 30 minutes.
inline constexpr std::chrono::hours kImportRunLimit{3};
inline constexpr std::chrono::minutes kCustomerRunLimit{30};

// Runs work as the job `name` with a context limited to `limit` from its
// start and returns once it has finished. Fails without running it when
// the lifecycle refuses the job or drops it unstarted at shutdown.
Status runOutsideRequest(const std::weak_ptr<worker::Lifecycle>& lifecycle, std::string name,
                         std::chrono::seconds limit,
                         std::function<void(const CallContext&)> work);

// The same for work with a result.
template <class T>
Result<T> runOutsideRequest(const std::weak_ptr<worker::Lifecycle>& lifecycle, std::string name,
                            std::chrono::seconds limit,
                            std::function<Result<T>(const CallContext&)> work) {
  std::optional<Result<T>> out;
  auto st = runOutsideRequest(lifecycle, std::move(name), limit,
                              [&out, &work](const CallContext& ctx) { out.emplace(work(ctx)); });
  if (!st) return fail(st.error());
  return std::move(*out);
}

}  // namespace zorvik::handlers::imports
