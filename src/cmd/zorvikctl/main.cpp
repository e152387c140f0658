/*
 * Hands the arguments after the program name to ctl::Main and exits with its result.
 */
#include "ctl/cli.h"

int main(int argc, char** argv) {
  const zorvik::ctl::Args args(argv + 1, argv + argc);
  return zorvik::ctl::Main(args, zorvik::ctl::StdConsole());
}
