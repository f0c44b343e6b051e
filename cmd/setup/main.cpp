// vl-setup-helper: reads a JSON plan on standard input and reports progress as
// JSON lines on standard output; see internal/setup/cli.h.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "internal/setup/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vl::setup::runCommandLine(
      args, std::cin, std::cout, std::cerr, vl::setup::builtinOperations(), [] {
        return vl::SignalContext(vl::Context::Background(), {SIGINT, SIGTERM});
      });
}
