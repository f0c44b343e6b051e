#pragma once
// Test support: a network namespace of the test's own, entered by the calling
// thread (threads it starts afterwards inherit it), with its loopback device up
// and extra addresses on it, so that a test can stand up an "outside" host on
// a private or public address without any traffic leaving the namespace. Left
// and removed on destruction.
//
//   VL_ENTER_NETNS(ns, {"203.0.113.5/32"});  // in a test body
//
// Needs CAP_NET_ADMIN and the `ip` program: without them the test fails when
// CI is set and skips with the reason otherwise.

#include <cstdlib>
#include <string>
#include <vector>
#include "internal/shared/testsupport/skip.h"

namespace vl::testsupport {

class ThreadNetNS {
 public:
  ThreadNetNS() = default;
  ~ThreadNetNS();
  ThreadNetNS(const ThreadNetNS&) = delete;
  ThreadNetNS& operator=(const ThreadNetNS&) = delete;

  // Creates the namespace, adds `addresses` ("10.99.0.1/32") to its loopback
  // device and moves the calling thread into it; the reason when it cannot.
  std::string Enter(const std::vector<std::string>& addresses);

 private:
  std::string name_;
  int home_ = -1;
  bool added_ = false;
  bool entered_ = false;
};

}  // namespace vl::testsupport

#define VL_ENTER_NETNS(ns, ...)                \
  ::vl::testsupport::ThreadNetNS ns;           \
  const auto ns##_err = ns.Enter(__VA_ARGS__); \
  VL_SKIP_UNLESS(ns##_err.empty(), "ip netns is not permitted here: " << ns##_err)
