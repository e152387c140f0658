/*
 * Separates agent calls that got no answer from those that succeeded or failed with a known
 * result, and logs the first kind with the details needed to find the object.
 */
#include "agent/outcome.h"

#include "agent/client.h"
#include "log/log.h"

namespace zorvik::agent {

bool outcomeUnknown(const Error& e) { return e.is(kErrNoAnswer); }

bool noteUnknownOutcome(const Status& st, const Client& agent, const Unanswered& what) {
  // Success is tested first, because only a failed status has an error to look at.
  if (st || !outcomeUnknown(st.error())) return false;
  log::warn("agent outcome unknown", {{"kind", what.kind},
                                      {"name", what.name},
                                      {"server_id", what.server_id},
                                      {"agent", agent.BaseURL()},
                                      {"call", what.call},
                                      {"error", st.error()}});
  return true;
}

}  // namespace zorvik::agent
