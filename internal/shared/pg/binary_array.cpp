/*
 * Builds the binary form of an array in one string: twenty zero bytes held free for the header,
 * then for each element a big-endian 32-bit length and its value. The append methods count
 * elements in n_ and note NULLs and unusable input in nulls_ and bad_; Take then fills in the
 * header and hands the string out. Input that marks the array bad still appends an element, so a
 * caller has to look at Bad() before sending the bytes.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/shared/pg/pg.h"

namespace vl::pg {

BinaryArray::BinaryArray(Type t) : type_(t), body_(kHeaderBytes, '\0') {}

BinaryArray::BinaryArray(Type t, std::string room) : type_(t), body_(std::move(room)) {
  // Drops the old contents but keeps the capacity, and leaves the header room zeroed.
  body_.assign(kHeaderBytes, '\0');
}

void BinaryArray::Reserve(size_t bytes) {
  body_.reserve(kHeaderBytes + bytes);
}

void BinaryArray::put32(uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  body_.append(b, 4);
}

void BinaryArray::put64(uint64_t v) {
  put32(static_cast<uint32_t>(v >> 32));
  put32(static_cast<uint32_t>(v));
}

void BinaryArray::Null() {
  put32(0xffffffffu);  // length -1
  nulls_ = true;
  ++n_;
}

void BinaryArray::Int8(int64_t v) {
  put32(8);
  put64(static_cast<uint64_t>(v));
  ++n_;
}

void BinaryArray::Float8(double v) {
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  put32(8);
  put64(std::bit_cast<uint64_t>(v));
  ++n_;
}

void BinaryArray::Text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) bad_ = true;
  put32(static_cast<uint32_t>(s.size()));
  body_.append(s);
  ++n_;
}

void BinaryArray::UUID(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  char out[16] = {};
  size_t k = 0;
  bool ok = s.size() == 36;
  for (size_t i = 0; ok && i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = s[i] == '-';
      continue;
    }
    int h = hex(s[i]);
    if (h < 0) {
      ok = false;
      break;
    }
    // Two digits share a byte, high half first: for "a1", k = 0 stores 0xa0 and k = 1 ors in 1,
    // giving 0xa1.
    out[k / 2] = static_cast<char>(out[k / 2] | (k % 2 ? h : h << 4));
    ++k;
  }
  if (!ok) bad_ = true;
  // Sixteen bytes follow even for a malformed UUID, so the length stays true to the data.
  put32(16);
  body_.append(out, 16);
  ++n_;
}

void BinaryArray::TimestampTz(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Microseconds since 2000-01-01 UTC. The text form's fraction is read as a
  // double and rounded with rint; n / 1e9 is the same double, so the same
  // microsecond comes out.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s gives sec -1 and
  // frac -500000000, which become -2 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  auto us = static_cast<int64_t>(std::rint(static_cast<double>(frac) / 1e9 * 1e6));
  constexpr int64_t kEpoch2000 = 946'684'800;
  put32(8);
  // Rounding can make us a full 1000000; the addition carries it into the next second.
  put64(static_cast<uint64_t>((sec - kEpoch2000) * 1'000'000 + us));
  ++n_;
}

std::string BinaryArray::Take() {
  auto p32 = [](char* at, uint32_t v) {
    at[0] = static_cast<char>(v >> 24);
    at[1] = static_cast<char>(v >> 16);
    at[2] = static_cast<char>(v >> 8);
    at[3] = static_cast<char>(v);
  };
  std::string out = std::exchange(body_, std::string(kHeaderBytes, '\0'));
  if (n_ == 0) {
    // An empty array has no dimensions.
    out.assign(12, '\0');
    p32(out.data() + 8, static_cast<uint32_t>(type_));
    return out;
  }
  // The header goes into the room left for it, so the elements are not copied.
  p32(out.data(), 1);
  p32(out.data() + 4, nulls_ ? 1 : 0);
  p32(out.data() + 8, static_cast<uint32_t>(type_));
  p32(out.data() + 12, static_cast<uint32_t>(n_));
  p32(out.data() + 16, 1);
  n_ = 0;
  nulls_ = false;
  return out;
}

}  // namespace vl::pg
