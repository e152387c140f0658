// The analyses' stand-in source fails commands with the texts of SSHClient.

#include <gtest/gtest.h>

#include "support/command_table.h"

namespace zorvik::handlers::imports {
namespace {

// Runs three commands through the CommandRunner interface: one that succeeds, one registered with
// exit status 1 and one never registered. The error texts are compared whole, since the analyses
// pass them on in their warnings and errors.
TEST(CommandTable, AnswersLikeASourceOverSSH) {
  testing::CommandTable source("admin");
  source.on("cat /etc/psa/.psa.shadow", "secret\n")
      .on("plesk version", "partial", 1, "plesk: broken\n");
  CommandRunner& runner = source;
  EXPECT_EQ(runner.user(), "admin");

  auto ok = runner.run("cat /etc/psa/.psa.shadow");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "secret\n");

  auto bad = runner.run("plesk version");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "SSH run \"plesk version\": Process exited with status 1 (stderr: plesk: broken\n)");

  // A command not in the table fails with status 127, as a shell does. Its quotes are escaped in
  // the quoted command but not in the stderr text.
  auto unknown = runner.run("mysql -e \"x\"");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "SSH run \"mysql -e \\\"x\\\"\": Process exited with status 127 (stderr: sh: 1: mysql "
            "-e \"x\": not found\n)");

  EXPECT_EQ(source.commands(), (std::vector<std::string>{"cat /etc/psa/.psa.shadow",
                                                         "plesk version", "mysql -e \"x\""}));
}

}  // namespace
}  // namespace zorvik::handlers::imports
