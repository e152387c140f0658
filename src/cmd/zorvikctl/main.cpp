#include <CLI/CLI.hpp>

#include <iostream>

#include "base/process.h"

int main(int argc, char** argv) {
  CLI::App app{"zorvikctl: administration of the zorvik panel host"};
  app.require_subcommand(1);
  auto* version = app.add_subcommand("version", "Print the version");
  version->callback([] { std::cout << "zorvikctl " << zorvik::process::kVersion << "\n"; });
  CLI11_PARSE(app, argc, argv);
  return 0;
}
