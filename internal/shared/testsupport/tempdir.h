#pragma once
// Test support: a private temporary folder removed with everything in it when
// the test ends.

#include <string>

namespace vl::testsupport {

class TempDir {
 public:
  // A new folder "/tmp/vl-<tag>-XXXXXX" (or under TMPDIR), mode 0700.
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's content, or "<missing>" when it cannot be read.
std::string Slurp(const std::string& path);
// Writes (creating or truncating) a file with `content`; false on failure.
bool Spit(const std::string& path, const std::string& content);

}  // namespace vl::testsupport
