// Window placement per monitor DPI: logical pixels (96 DPI) to physical ones.
#pragma once

#include <cstdint>

namespace vl::winhost {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
struct Placement {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

inline constexpr unsigned kBaseDpi = 96;

// Each coordinate times dpi / 96, truncated toward zero (12.5 becomes 12).
Placement ScaleToDpi(Point origin, Size size, unsigned dpi);

}  // namespace vl::winhost
