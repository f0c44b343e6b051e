#pragma once
// Runs a function when the scope ends, on every way out:
//   ScopeExit closeConn([&] { conn.Close(); });
// Declared before what it cleans up after, it runs after that is gone.

#include <utility>

namespace vl {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace vl
