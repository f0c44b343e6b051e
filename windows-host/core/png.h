// A tiny PNG writer for screenshots taken where no image library is at hand (the Windows side).
// Uncompressed (stored deflate blocks): simple and exact, larger than it needs to be.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vl::winhost {

// `bgrx` holds `height` top-down rows of `width` 4-byte pixels in blue, green, red, unused order
// (a 32-bit DIB's layout); the PNG is 8-bit RGB. Empty for a size that does not match.
std::vector<std::uint8_t> EncodePng(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> bgrx);

}  // namespace vl::winhost
