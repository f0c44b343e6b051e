#pragma once
// A test whose precondition is missing here (a test service, root, a tool, a
// high enough descriptor limit) is skipped with the reason on a developer's
// machine; under CI the same test fails, so a missing precondition can never
// hide a failure. `why` may be a stream expression:
//   VL_SKIP_UNLESS(host, "no network namespace here: " << err);
// Like FAIL() and GTEST_SKIP(), it returns from the (void) function it is in.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace vl::testsupport {

// CI set to anything but empty, "0" or "false".
inline bool InCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string_view v = ci;
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace vl::testsupport

#define VL_SKIP_UNLESS(cond, why)            \
  if (cond) {                                \
  } else if (::vl::testsupport::InCI())      \
    FAIL() << why << " (required under CI)"; \
  else                                       \
    GTEST_SKIP() << why
