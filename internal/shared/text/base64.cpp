/*
 * Converts between bytes and base64 text through one encoder and one decoder, which the public
 * functions call with an alphabet and a padding choice. The decoder is strict: it refuses wrong
 * lengths, foreign symbols and nonzero leftover bits, and names the offset in its error.
 */
#include "internal/shared/text/base64.h"

#include <array>
#include <cstdint>

namespace vl {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing ones count as zero. For "f" (0x66) v is 0x660000,
    // whose top two groups of six bits are 25 and 32, giving "Zg" and then the padding.
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) {
      out += alphabet[v >> 6 & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> val;
  val.fill(-1);
  for (int k = 0; k < 64; k++) val[static_cast<unsigned char>(alphabet[k])] = k;

  size_t n = text.size();
  if (padded) {
    if (n % 4 != 0) return Failf("illegal base64 data at input byte {}", n - n % 4);
    size_t pads = 0;
    while (pads < 2 && n > pads && text[n - 1 - pads] == '=') pads++;
    // At most two '=' come off. A third one, as in "Z===", stays in the text and fails the table
    // lookup.
    n -= pads;
  } else if (n % 4 == 1) {
    // A lone last symbol carries six bits, too few for a byte.
    return Failf("illegal base64 data at input byte {}", n - 1);
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int v = val[static_cast<unsigned char>(text[i])];
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    // After each symbol of a group of four, 6, 4, 2 and then 0 bits are pending, so old bits may
    // shift out of the top of acc without loss.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "Zh==" yields 'f' with 0001 left over, so it fails at offset 1, the last symbol before the
    // padding.
    return Failf("illegal base64 data at input byte {}", n - 1);
  }
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  return encode(data, kStd, true);
}
Result<std::string> Base64Decode(std::string_view text) {
  return decode(text, kStd, true);
}
std::string Base64URLEncode(std::string_view data) {
  return encode(data, kURL, false);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return decode(text, kURL, false);
}

}  // namespace vl
