#pragma once
// Test support for the listener's tests, used from the test's own thread: a
// Server on a free loopback port, served by a thread of its own from
// construction until stop() or destruction (Serve's outcome is in `result`
// once stopped); a self-signed key pair for its TLS; a shell command's output
// (the tests drive curl with it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/quorlane/httpserver/server.h"
#include "internal/shared/testsupport/shell_output.h"
#include "internal/shared/testsupport/tempdir.h"

namespace vl::httpserver::testing {

class RunningServer {
 public:
  explicit RunningServer(Handler h, ServerOptions o = {}) {
    if (o.addr.empty()) o.addr = "127.0.0.1:0";
    srv = std::make_unique<Server>(o, std::move(h));
    auto st = srv->Listen();
    EXPECT_TRUE(st) << st.error().Message();
    thread = std::thread([this] { result = srv->Serve(); });
  }
  ~RunningServer() { stop(std::chrono::milliseconds(0)); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  void stop(std::chrono::milliseconds grace) {
    if (!thread.joinable()) return;
    srv->Shutdown(grace);
    thread.join();
  }
  std::string addr() const { return srv->Addr(); }

  std::unique_ptr<Server> srv;
  std::thread thread;
  Status result;
};

// A certificate for localhost and its key, made by openssl in a folder of
// their own that goes with the object; `made` is false when openssl failed.
struct SelfSignedKeyPair {
  SelfSignedKeyPair()
      : cert(dir / "cert.pem"),
        key(dir / "key.pem"),
        made(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                          cert + " -days 1 -subj /CN=localhost >/dev/null 2>&1")
                             .c_str()) == 0) {}
  testsupport::TempDir dir{"tls"};
  std::string cert, key;
  bool made;
};

using testsupport::ShellOutput;

}  // namespace vl::httpserver::testing
