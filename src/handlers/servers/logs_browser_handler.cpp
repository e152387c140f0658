/*
 * Fetches system logs from one server's agent and returns them as the agent gives them. The
 * server_id parameter chooses the agent, with the panel server's agent as the fallback; type is
 * required, and the filter and time bounds are handed on as received. Errors use the plain
 * envelope throughout.
 */
#include "handlers/servers/logs_browser_handler.h"

#include <algorithm>
#include <string>

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "handlers/common/answer.h"
#include "handlers/common/server_choice.h"
#include "handlers/servers/plain_error.h"
#include "http/context.h"
#include "log/log.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNoAgentConfigured{503, "no agent configured", "Service Unavailable"};
constexpr Answer kTypeIsRequired{400, "type is required", "Bad Request"};
constexpr Answer kLinesMustBeA{400, "lines must be a positive integer", "Bad Request"};

constexpr int64_t kMaxLines = 2000;

}  // namespace

LogsBrowserHandler::LogsBrowserHandler(const services::Services& s)
    : db_(s.db), resolver_(s.resolver) {}

void LogsBrowserHandler::GetLogs(http::Context& c) {
  if (!resolver_)
    return answer_failure(c, "system logs: no agent resolver", kNoAgentConfigured,
                          Envelope::kPlain);
  // The fallback turns a failed role lookup into a null pointer, so two tests follow: an empty
  // client was already answered, while a null one inside still needs the 503.
  auto client = AgentForServerParam(c, *resolver_, c.query("server_id"), [this] {
    auto panel = resolver_->ForRole("panel");
    return panel ? *panel : nullptr;
  });
  if (!client) return;
  if (!*client)
    return answer_failure(c, "system logs: no agent for the server", kNoAgentConfigured,
                          Envelope::kPlain);
  const std::string type(c.query("type"));
  if (type.empty()) return answer(c, kTypeIsRequired, Envelope::kPlain);
  int64_t lines = 200;
  if (std::string_view text = c.query("lines"); !text.empty()) {
    auto n = text::parse_int(text);
    if (!n || *n <= 0) return answer(c, kLinesMustBeA, Envelope::kPlain);
    // Too large a number is lowered, not refused: "5000" becomes 2000, while "0", "-3" and "abc"
    // get 400 above.
    lines = std::min(*n, kMaxLines);
  }
  auto logs = agent::GetSystemLogs(**client, c.call_context(), type, lines, c.query("filter"),
                                   c.query("since"), c.query("until"));
  if (!logs)
    return answer_error(c, logs.error(),
                        {.log = "system logs fetch failed",
                         .internal = {502, shown(logs.error()), "Log-Abfrage fehlgeschlagen"},
                         .envelope = Envelope::kPlain},
                        {{"type", type}});
  c.ok(*logs);
}

}  // namespace zorvik::handlers
