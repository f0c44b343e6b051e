// The installer refuses root, and so does initdb; the installation also binds
// fixed ports. Tests of this executable therefore re-run themselves, before
// main, as the unprivileged test user in a network namespace of their own
// (loopback only), with the "docker" group for the test engine's socket.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* kUser = "vltest";

[[maybe_unused]] const bool reexecuted = [] {
  if (::geteuid() != 0 || std::getenv("VL_SETUP_TEST_AS_USER") != nullptr) return false;
  if (::getpwnam(kUser) == nullptr || ::access("/usr/bin/unshare", X_OK) != 0) return false;
  ::setenv("VL_SETUP_TEST_AS_USER", kUser, 1);
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t i = 0; i < raw.size();) {
    size_t end = raw.find('\0', i);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(i, end - i));
    i = end + 1;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || args.empty()) return false;
  args[0].assign(self, static_cast<size_t>(n));
  const std::string groups = ::getgrnam("docker") != nullptr ? "--groups=docker" : "--clear-groups";
  const std::string script = std::string("ip link set lo up && exec setpriv --reuid=") + kUser +
                             " --regid=" + kUser + " " + groups + " -- \"$@\"";
  std::vector<std::string> argv = {"unshare", "--net", "--", "/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execv("/usr/bin/unshare", cargv.data());
  return false;  // could not switch: the tests that need it skip
}();

}  // namespace
