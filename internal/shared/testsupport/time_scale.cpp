/*
 * Stretches time limits by a factor read once from the environment, and polls a condition against
 * such a limit.
 */
#include "internal/shared/testsupport/time_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace vl::testsupport {

namespace {

double readScale() {
  const char* text = std::getenv("VL_TEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Text without a number, with anything after it ("2x"), not finite or below 1 falls back to 1.
  if (end == text || *end != '\0' || !std::isfinite(v) || v < 1) return 1;
  return v;
}

}  // namespace

double TimeScale() {
  static const double scale = readScale();
  return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) {
  // Rounded up: 5 ms at a scale of 1.5 is 7.5 and becomes 8.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(limit.count() * TimeScale())));
}

bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + Scaled(limit);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (done()) return true;
    // One last look, so a condition that came true during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vl::testsupport
