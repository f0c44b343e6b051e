/*
 * Inspects open descriptors through /proc, for this process and for a freshly spawned child. One
 * function finds the link names of sockets by their peer address; the other returns the link names
 * a child sees in its own table. A socket name found in both results means that the child
 * inherited the connection.
 */
#include "internal/shared/testsupport/inherited_fds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace vl::testing {

std::vector<std::string> SocketsConnectedTo(std::string_view host_port) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and ".." and the descriptor opened for this very listing.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The call fails for files, pipes and unconnected sockets, which filters them out.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
      continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    if (std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)) != host_port) continue;
    char target[128] = {};
    std::string link = "/proc/self/fd/" + std::string(e->d_name);
    // readlink adds no terminator, so its result gives the length.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) out.emplace_back(target, static_cast<size_t>(n));
  }
  ::closedir(d);
  return out;
}

std::string ChildDescriptors() {
  int p[2];
  // Both ends close on exec, so the pipe reaches the child only as its standard output, since the
  // dup2 copy lacks that flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  // The shell lists its own descriptors: what it was started with.
  const char* argv[] = {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  // With the parent's write end closed, the read below ends once the child is done.
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    out = "spawn failed";
  }
  ::close(p[0]);
  return out;
}

}  // namespace vl::testing
