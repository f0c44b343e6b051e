#pragma once
// The steps of a long test set-up (a server started, an agent enrolled, an
// installation run), printed as they end with the time since the set-up
// began, so that a test cut short by its time limit shows in its output which
// step it was waiting in. Called by test fixtures on the test's thread; each
// line goes to stdout at once.

#include <chrono>
#include <string>
#include <string_view>

namespace vl::testsupport {

class StepClock {
 public:
  explicit StepClock(std::string scope);
  // "[  12.3 s] scope: what".
  void Note(std::string_view what) const;
  std::chrono::steady_clock::duration Elapsed() const {
    return std::chrono::steady_clock::now() - start_;
  }

 private:
  std::string scope_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace vl::testsupport
