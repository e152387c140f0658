#pragma once
// A source server for analysis tests: a table from command line to what it
// prints and how it exits. A command fails as one over SSH does (the same
// "SSH run …" texts); a command not in the table exits 127 like a shell's
// "not found". Every command asked is kept, in order.
//
//   testing::CommandTable source("admin");
//   source.on("cat /etc/psa/.psa.shadow 2>/dev/null", "secret\n");
//   source.on("plesk version", "", 1, "plesk: not found\n");
//   AnalyzeWith(source, …);
//   EXPECT_EQ(source.commands().front(), "sudo cat …");

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/imports/command_runner.h"

namespace zorvik::testing {

class CommandTable final : public handlers::imports::CommandRunner {
 public:
  struct Reply {
    std::string out;
    int exit_code = 0;
    std::string err;
  };

  explicit CommandTable(std::string user = "root") : user_(std::move(user)) {}

  CommandTable& on(std::string command, std::string out, int exit_code = 0,
                   std::string err = {}) {
    table_[std::move(command)] = {std::move(out), exit_code, std::move(err)};
    return *this;
  }

  Result<std::string> run(std::string_view command) override {
    asked_.emplace_back(command);
    auto it = table_.find(std::string(command));
    const Reply r = it != table_.end()
                        ? it->second
                        : Reply{"", 127, "sh: 1: " + std::string(command) + ": not found\n"};
    if (r.exit_code == 0) return r.out;
    return std::unexpected(handlers::imports::RunFailure(
        command, handlers::imports::ExitText(r.exit_code), r.err));
  }

  const std::string& user() const override { return user_; }
  const std::vector<std::string>& commands() const { return asked_; }

 private:
  std::string user_;
  std::map<std::string, Reply, std::less<>> table_;
  std::vector<std::string> asked_;
};

}  // namespace zorvik::testing
