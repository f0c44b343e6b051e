/*
 * Mounts a size-limited tmpfs over a fresh temporary folder, fills it and switches it between
 * read-only and writable. The destructor body unmounts before the dir_ member is destroyed, so the
 * folder is no longer a mount point when it is removed.
 */
#include "internal/shared/testsupport/tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vl::testsupport {

std::unique_ptr<Tmpfs> Tmpfs::Mount(size_t bytes, std::string& why) {
  std::unique_ptr<Tmpfs> t(new Tmpfs());
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("vl-test-tmpfs", t->path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) !=
      0) {
    why = std::string("mount: ") + std::strerror(errno);
    // mounted_ is still false, so destroying t removes the folder without an unmount.
    return nullptr;
  }
  t->mounted_ = true;
  return t;
}

Tmpfs::~Tmpfs() {
  if (mounted_ && ::umount2(path().c_str(), 0) != 0) ::umount2(path().c_str(), MNT_DETACH);
}

void Tmpfs::Fill() {
  const std::string filler = *this / ".filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Big writes first, then single bytes, until not even one more fits.
  static const std::string block(64 * 1024, 'x');
  // A failed or short write ends one size and halves the next, from 65536 down to 1.
  for (size_t chunk = block.size(); chunk > 0; chunk /= 2) {
    while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
}

bool Tmpfs::SetReadOnly(bool readOnly) {
  // A remount replaces the flags, so nosuid and nodev are named again to keep them.
  unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  return ::mount("vl-test-tmpfs", path().c_str(), "tmpfs", flags, nullptr) == 0;
}

void Tmpfs::Free() {
  ::unlink((*this / ".filler").c_str());
}

}  // namespace vl::testsupport
