#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "app/run.h"
#include "base/kept.h"
#include "log/log.h"

namespace {

// With --routes the log goes to standard error, so that standard output
// holds the route list alone.
class StderrSink : public zorvik::log::Sink {
 public:
  void write(std::string_view line) override {
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

}  // namespace

// --routes: every route with its chain and the file:line that binds its
// handler, then exit.
int main(int argc, char** argv) {
  zorvik::app::RunOptions options;
  static StderrSink to_stderr;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--routes") {
      std::fprintf(stderr, "usage: zorvik-api [--routes]\n");
      return 2;
    }
    zorvik::log::set_sink(&to_stderr);
    options.list_routes = [](const std::string& list) {
      std::fwrite(list.data(), 1, list.size(), stdout);
      std::fflush(stdout);
    };
  }
  // A component abandoned at the stop may still run: see FinishProcess.
  return zorvik::FinishProcess(zorvik::app::Run(options));
}
