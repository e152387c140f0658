#pragma once
// The two commands that read only the host: the panel's services through
// systemd, and the local security checklist. Neither changes anything.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ctl/cli.h"

namespace zorvik::ctl {

// Where the commands look; tests put a fixture tree under root and a
// stand-in for systemctl.
struct Host {
  std::string root;  // prefix of every path read; empty: "/"
  std::string systemctl = "systemctl";
};

void cmdStatus(const Args& args, const Console& con, const Host& host = {});
void cmdDoctor(const Args& args, const Console& con, const Host& host = {});

struct RunOutput {
  std::string text;  // standard output and error together
  Status status;     // a non-zero exit, a failed start or the time limit
};
// The program (looked up in PATH) with LC_ALL=C, killed after timeout.
RunOutput runLC(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct UnitState {
  std::string state;  // "unknown" when systemctl gave no state
  bool exists = false;
  std::string error;  // what systemctl said instead of a state
};
UnitState serviceState(const Host& host, const std::string& unit);

struct FileFacts {
  unsigned mode = 0;  // the nine rwx bits
  std::string owner;  // user name, or the id in decimal
  std::string group;
};
// Follows symbolic links.
Result<FileFacts> statOwner(const std::string& path);

}  // namespace zorvik::ctl
