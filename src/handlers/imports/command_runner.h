#pragma once
// What an analysis needs of a source server: run one shell command and get
// its whole standard output. SSHClient is the real one; analysis tests
// drive a table of commands instead (tests/support/command_table.h). Both
// fail a command with the same texts, so analyses decide on them alike.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::handlers::imports {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The complete standard output; any failure (non-zero exit, signal, a
  // broken connection) is an error and the output is dropped.
  virtual Result<std::string> run(std::string_view command) = 0;
  // The login on the source; anyone but "root" needs "sudo " in front.
  virtual const std::string& user() const = 0;
};

// "Process exited with status N", with " from signal S" and ". Reason: M"
// when the peer gave them.
std::string ExitText(int status, std::string_view signal = {}, std::string_view message = {});

// The error of a failed command: "SSH run \"cmd\": cause (stderr: text)".
Error RunFailure(std::string_view command, std::string_view cause, std::string_view stderr_text);

}  // namespace zorvik::handlers::imports
