/*
 * Builds a named network namespace with the ip program and moves one thread into it. Enter records
 * its progress in flags and a descriptor as it goes, so the destructor undoes just what was done,
 * even when Enter stopped halfway. The object must be destroyed on the thread that entered,
 * because setns acts on the calling thread.
 */
#include "internal/shared/testsupport/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace vl::testsupport {
namespace {

// Runs `ip` with the arguments; the reason when it fails.
std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // Taken once argv is complete, as growing it could move the strings these pointers refer to.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::string what;
  for (const auto& a : argv) what += (what.empty() ? "" : " ") + a;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return what + ": " + std::strerror(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return what + ": failed";
  return "";
}

}  // namespace

std::string ThreadNetNS::Enter(const std::vector<std::string>& addresses) {
  // Together with the process id this keeps names apart between processes and between calls, as in
  // "vlt1234-0".
  static std::atomic<int> seq{0};
  name_ = "vlt" + std::to_string(getpid()) + "-" + std::to_string(seq++);
  if (auto err = ip({"netns", "add", name_}); !err.empty()) return err;
  added_ = true;
  if (auto err = ip({"-n", name_, "link", "set", "lo", "up"}); !err.empty()) return err;
  for (const auto& a : addresses)
    if (auto err = ip({"-n", name_, "addr", "add", a, "dev", "lo"}); !err.empty()) return err;
  // Opened before setns, after which this path would name the new namespace.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0) {
    if (target >= 0) close(target);
    return std::string("open netns: ") + std::strerror(errno);
  }
  int rc = setns(target, CLONE_NEWNET);
  close(target);
  if (rc < 0) return std::string("setns: ") + std::strerror(errno);
  entered_ = true;
  return "";
}

ThreadNetNS::~ThreadNetNS() {
  if (entered_) (void)setns(home_, CLONE_NEWNET);
  if (home_ >= 0) close(home_);
  if (added_) (void)ip({"netns", "del", name_});
}

}  // namespace vl::testsupport
