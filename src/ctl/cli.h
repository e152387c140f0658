#pragma once
// The entry of zorvikctl: the command switch, the usage text, the
// environment file and the database opening that the database commands
// share.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "ctl/console.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::ctl {

using Args = std::vector<std::string>;

inline constexpr std::string_view kDefaultEnvFile = "/etc/zorvik/api.env";

std::string_view UsageText();

// The whole run: args are the process arguments after the program name.
// Returns the exit status (a fatal error exits from inside, with 1).
int Main(const Args& args, const Console& con);

struct EnvFlag {
  std::string path;
  Args rest;
};
// The path of "--env"/"-env" (the last pair wins; a trailing flag without
// a value is dropped), else ZORVIK_API_ENV when set and non-empty, else the
// default; the other arguments in their order.
EnvFlag popEnvFlag(const Args& args);

struct EnvOption {
  Args words;   // the arguments without the option, in their order
  Args option;  // {"--env", path} of the pair popEnvFlag would take; empty without one
};
// Taken out before a command word is read, so that the option may stand
// anywhere: the command then gets its words and the option behind them.
EnvOption splitEnvOption(const Args& args);

// Sets the file's KEY=VALUE lines as environment variables, except those
// the environment has already (even empty). Lines longer than 64 KiB end
// the reading with an error; what was set before stays set.
Status loadEnvFile(const std::string& path);

struct Opened {
  std::shared_ptr<db::Pool> db;
  config::Config cfg;
  Args rest;
};
// Environment file, configuration and database, or die.
Opened openDBAndConfig(const Args& args, const Console& con);

}  // namespace zorvik::ctl
