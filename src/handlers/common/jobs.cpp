/*
 * Hands work to the lifecycle if it still exists, and logs a refusal.
 */
#include "handlers/common/jobs.h"

#include "log/log.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

bool StartJob(const std::weak_ptr<worker::Lifecycle>& lifecycle, std::string name,
              std::function<void(const CallContext&)> work) {
  // The locked pointer keeps the lifecycle alive until run_job has returned.
  auto owner = lifecycle.lock();
  if (!owner) {
    log::warn("job not started: shutting down", {{"job", name}});
    return false;
  }
  // name is not moved, since the warning below still needs it.
  if (auto st = owner->run_job(name, std::move(work)); !st) {
    log::warn("job not started", {{"job", name}, {"error", st.error()}});
    return false;
  }
  return true;
}

}  // namespace zorvik::handlers
