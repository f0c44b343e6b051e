/*
 * Scales a window's origin and size by one common factor, 1.5 at 144 DPI.
 */
#include "windows-host/core/geometry.h"

namespace vl::winhost {

Placement ScaleToDpi(Point origin, Size size, unsigned dpi) {
  // Dividing as double matters: 120 / 96 in integers would give 1 instead of 1.25.
  const double scale = dpi / static_cast<double>(kBaseDpi);
  auto scaled = [scale](std::int32_t v) { return static_cast<std::int32_t>(v * scale); };
  return {scaled(origin.x), scaled(origin.y), scaled(size.width), scaled(size.height)};
}

}  // namespace vl::winhost
