#include <cstdio>
#include <cstdlib>

#include "app/run.h"

int main() {
  const int status = zorvik::app::Run();
  std::fflush(stdout);
  // Workers and detached tasks are not awaited at exit.
  std::_Exit(status);
}
