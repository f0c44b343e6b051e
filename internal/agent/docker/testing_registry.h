/*
 * Starts a real registry process for a test and holds it for the object's lifetime. The
 * constructor writes the password file and the configuration, forks the server and polls its port
 * until it accepts a connection, exits or runs out of time. Failures are not thrown, so a caller
 * checks Ready() before it uses Addr().
 */
#pragma once
// A registry that wants Basic auth, for tests: docker-registry with an htpasswd
// file, on a free loopback port, stopped with the object.

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/shared/testsupport/tempdir.h"

namespace vl::agent::docker::testing {

class AuthRegistry {
 public:
  AuthRegistry(const std::string& user, const std::string& password) : dir_("registry-auth") {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data cd{};
    // Makes a bcrypt salt with cost 4, the lowest bcrypt allows, which keeps each login check
    // fast.
    if (!crypt_gensalt_rn("$2a$", 4, nullptr, 0, salt, sizeof salt)) return;
    const char* hash = crypt_rn(password.c_str(), salt, &cd, sizeof cd);
    // crypt reports failure with a string that starts with '*', which must not end up in the
    // password file as a hash.
    if (!hash || hash[0] == '*') return;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server starts.
    std::ofstream(dir_.path() + "/htpasswd") << user << ":" << hash << "\n";
    port_ = freePort();
    std::ofstream(dir_.path() + "/config.yml")
        << "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
        << "storage:\n  filesystem:\n    rootdirectory: " << dir_.path() << "/data\n"
        << "auth:\n  htpasswd:\n    realm: vl-test\n    path: " << dir_.path() << "/htpasswd\n"
        << "http:\n  addr: 127.0.0.1:" << port_ << "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Runs in the child. If the exec fails, _exit ends it without destructors, which would
      // otherwise delete the directory the parent still uses.
      std::string cfg = dir_.path() + "/config.yml";
      int logFd = ::open((dir_.path() + "/registry.log").c_str(), O_WRONLY | O_CREAT, 0600);
      if (logFd >= 0) {
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
      }
      ::execlp("docker-registry", "docker-registry", "serve", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    // Bounded by the registry's own readiness: it answers or it exits (a
    // loaded machine may take far longer than a quiet one to start it).
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         !ready() && std::chrono::steady_clock::now() < deadline;) {
      // The child has exited and is reaped here; pid_ is reset so that the destructor does not
      // signal a number the system may have given to another process.
      if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits for the server to end before the members are destroyed, so the directory is removed
  // after its user is gone.
  ~AuthRegistry() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return pid_ > 0 && ready(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  // An accepted TCP connection counts as ready; no HTTP request is made.
  bool ready() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  testsupport::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vl::agent::docker::testing
