#include "internal/shared/fault/fault.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vl::fault {
namespace {

const std::string& armed() {
  static const std::string value = [] {
    const char* v = std::getenv("VL_FAULT_POINT");
    return std::string(v ? v : "");
  }();
  return value;
}

// The action listed for `name`: 0 none, SIGKILL or SIGSTOP.
int actionFor(std::string_view name) {
  std::string_view rest = armed();
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    int sig = SIGKILL;
    if (item.ends_with(":stop")) {
      item.remove_suffix(5);
      sig = SIGSTOP;
    }
    if (item == name) return sig;
  }
  return 0;
}

}  // namespace

void Point(std::string_view name) {
  if (armed().empty()) return;
  int sig = actionFor(name);
  if (sig == 0) return;
  // Say where it stopped, so a test's log shows the step it meant to hit.
  static constexpr char kPrefix[] = "fault point reached: ";
  (void)!::write(STDERR_FILENO, kPrefix, sizeof(kPrefix) - 1);
  (void)!::write(STDERR_FILENO, name.data(), name.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  // To this thread: a stop sent to the process may be taken by another thread, and this one would
  // run on past the point until that thread has stopped them all.
  ::raise(sig);
  if (sig == SIGKILL) ::_exit(137);
}

std::string_view Armed() {
  return armed();
}

}  // namespace vl::fault
