// libFuzzer entry: the input is a reference, a newline, then a pattern. Beyond
// "no crash, no hang", a parsed reference must read back as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/shared/imageref/imageref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view ref = in.substr(0, nl);
  std::string_view pattern = nl == std::string_view::npos ? in : in.substr(nl + 1);
  if (auto r = vl::imageref::ParseNormalized(ref)) {
    auto again = vl::imageref::ParseNormalized(r->String());
    if (!again || again->Name != r->Name || again->Tag != r->Tag || again->Digest != r->Digest)
      __builtin_trap();
  }
  (void)vl::imageref::ValidatePattern(pattern);
  (void)vl::imageref::MatchesPattern(ref, pattern);
  (void)vl::imageref::GlobMatch(pattern, ref);
  return 0;
}
