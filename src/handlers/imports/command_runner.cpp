/*
 * Builds the texts for a failed remote command, so that its callers word failures alike; an empty
 * signal or message adds nothing, while an empty stderr still shows as "(stderr: )".
 */
#include "handlers/imports/command_runner.h"

#include "base/text.h"

namespace zorvik::handlers::imports {

std::string ExitText(int status, std::string_view signal, std::string_view message) {
  std::string s = "Process exited with status " + std::to_string(status);
  if (!signal.empty()) s.append(" from signal ").append(signal);
  if (!message.empty()) s.append(". Reason: ").append(message);
  return s;
}

Error RunFailure(std::string_view command, std::string_view cause, std::string_view stderr_text) {
  std::string m = "SSH run " + text::quote(command) + ": ";
  m.append(cause).append(" (stderr: ").append(stderr_text).append(")");
  return Error(std::move(m));
}

}  // namespace zorvik::handlers::imports
