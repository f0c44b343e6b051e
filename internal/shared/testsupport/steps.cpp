/*
 * Prints each set-up step with the seconds elapsed since construction, and flushes so the line
 * outlives a killed process.
 */
#include "internal/shared/testsupport/steps.h"

#include <cstdio>

namespace vl::testsupport {

StepClock::StepClock(std::string scope) : scope_(std::move(scope)) {}

void StepClock::Note(std::string_view what) const {
  const double at = std::chrono::duration<double>(Elapsed()).count();
  // The view need not end in a NUL, so its length goes in as the precision.
  std::printf("[%7.1f s] %s: %.*s\n", at, scope_.c_str(), static_cast<int>(what.size()),
              what.data());
  std::fflush(stdout);
}

}  // namespace vl::testsupport
