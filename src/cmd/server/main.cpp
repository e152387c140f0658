#include <sys/prctl.h>

#include <cstdio>
#include <string_view>

#include "app/route_sources.h"
#include "app/run.h"
#include "base/kept.h"

// --routes: every route with its chain and the file:line that defines its
// handler, read from the source tree; no configuration or database is
// needed, and none is opened.
int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc > 2 || std::string_view(argv[1]) != "--routes") {
      std::fprintf(stderr, "usage: zorvik-api [--routes]\n");
      return 2;
    }
    auto index = zorvik::app::HandlerIndex::Read(zorvik::app::SourceRoot());
    if (!index) {
      std::fprintf(stderr, "zorvik-api: %s\n", index.error().message().c_str());
      return 1;
    }
    const std::string list = zorvik::app::ListRouteSources(*index);
    std::fwrite(list.data(), 1, list.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The service may be given a capability to read root-only certificates;
  // it is kept for this process but must not pass to the extension
  // processes it starts. Capabilities are per thread: before any thread.
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  zorvik::app::RunOptions options;
  // A component abandoned at the stop may still run: see FinishProcess.
  return zorvik::FinishProcess(zorvik::app::Run(options));
}
