/*
 * Repacks 32-bit pixels into RGB scanlines, wraps those in a zlib stream of stored blocks, and
 * writes that stream as the one IDAT chunk between IHDR and IEND. Each chunk passes through one
 * helper that adds its length and checksum. The scanlines, the stream and the output are all in
 * memory at the end, so the peak is about three times the RGB size.
 */
#include "windows-host/core/png.h"

#include <array>
#include <string_view>

namespace vl::winhost {
namespace {

// Starts and ends with an inversion, so passing an earlier result as `crc` continues that checksum
// over more data.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (auto b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void putBE(std::vector<std::uint8_t>& out, std::uint32_t n) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void chunk(std::vector<std::uint8_t>& out, std::string_view type,
           std::span<const std::uint8_t> body) {
  putBE(out, static_cast<std::uint32_t>(body.size()));
  // Taken after the length is written: the CRC covers the type and the body but not the length.
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  putBE(out, crc32(std::span(out).subspan(start)));
}

}  // namespace

std::vector<std::uint8_t> EncodePng(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> bgrx) {
  // The size cap keeps the 32-bit chunk length from overflowing: 16384 x 16384 gives 805,322,752
  // raw bytes.
  if (width == 0 || height == 0 || width > 16384 || height > 16384 ||
      bgrx.size() != std::size_t{width} * height * 4)
    return {};
  // Raw scanlines: filter byte 0, then RGB.
  std::vector<std::uint8_t> raw;
  raw.reserve((std::size_t{width} * 3 + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto* row = bgrx.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      raw.push_back(row[x * 4 + 2]);
      raw.push_back(row[x * 4 + 1]);
      raw.push_back(row[x * 4 + 0]);
    }
  }
  // zlib stream of stored blocks (at most 65,535 bytes each) and the Adler-32 of the data.
  std::vector<std::uint8_t> z{0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (auto byte : raw) {
    // Reducing at every byte keeps both sums below 65521, so each fits its 16-bit half of the
    // trailer.
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t pos = 0; pos < raw.size();) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    // 1 marks the last block. A 33 x 700 image has 70,000 raw bytes: a block of 65,535 flagged 0,
    // then one of 4,465 flagged 1.
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  }
  putBE(z, (b << 16) | a);

  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  putBE(ihdr, width);
  putBE(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter method, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace vl::winhost
