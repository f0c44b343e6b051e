#pragma once
// Test support: what a shell command line writes to its standard output, for
// tests that check a real tool's view of what they made (curl, tar). Runs on
// the calling thread until the command exits; an empty text when it cannot start.

#include <cstdio>
#include <string>

namespace vl::testsupport {

inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace vl::testsupport
