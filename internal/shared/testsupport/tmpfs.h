#pragma once
// Test support: a small tmpfs of its own, for tests of what a program does on a
// full disk. Mounting needs root (CAP_SYS_ADMIN); tests skip without it unless
// CI is set, where they fail:
//
//   VL_REQUIRE_TMPFS(disk, 256 * 1024);
//   disk->Fill();   // no byte more fits
//   disk->Free();   // room again

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/shared/testsupport/skip.h"
#include "internal/shared/testsupport/tempdir.h"

namespace vl::testsupport {

class Tmpfs {
 public:
  // A tmpfs of `bytes` on a new temporary folder; nullptr with `why` set when
  // it cannot be mounted.
  static std::unique_ptr<Tmpfs> Mount(size_t bytes, std::string& why);
  ~Tmpfs();  // unmounts (lazily when something still holds a file open)
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Writes a filler file until the file system refuses another byte.
  void Fill();
  // Removes the filler.
  void Free();
  // Makes the file system read-only (or writable again); false when refused.
  bool SetReadOnly(bool readOnly);

 private:
  Tmpfs() = default;
  TempDir dir_{"tmpfs"};
  bool mounted_ = false;
};

}  // namespace vl::testsupport

#define VL_REQUIRE_TMPFS(var, bytes)                              \
  std::string var##_why;                                          \
  auto var = ::vl::testsupport::Tmpfs::Mount((bytes), var##_why); \
  VL_SKIP_UNLESS(var, "cannot mount a tmpfs (" << var##_why << "); no full disk to test on");
