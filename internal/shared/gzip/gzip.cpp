/*
 * Wraps zlib's inflate and deflate for gzip framing. Reader walks one in-memory input and hands
 * out decompressed pieces up to its cap, and Inflate loops over it to build a whole string. Writer
 * keeps one deflate stream across calls: Write appends what zlib releases, and Finish has to come
 * last to emit the remainder and the trailer. Deflate compresses a whole text in one call.
 */
#include "internal/shared/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vl::gzip {

struct Reader::State {
  z_stream z{};
  // Set once inflateInit2 has succeeded, so the destructor ends a stream only when there is one.
  bool ok = false;
};

bool Looks(std::string_view d) {
  return d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0x1f &&
         static_cast<unsigned char>(d[1]) == 0x8b;
}

// The input is not copied: zlib reads straight from it, so it must outlive the Reader. A bad input
// is reported by Read, not here.
Reader::Reader(std::string_view input, size_t max_out)
    : st_(std::make_unique<State>()), max_out_(max_out) {
  auto& z = st_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  // 16 + window bits: gzip framing only, no raw deflate or zlib headers.
  st_->ok = Looks(input) && input.size() <= UINT32_MAX && inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
}

Reader::~Reader() {
  if (st_->ok) inflateEnd(&st_->z);
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  if (!st_->ok) return Fail(ErrFormat);
  if (done_ || n == 0) return size_t{0};
  auto& z = st_->z;
  size_t room = max_out_ - total_;
  // One byte past the cap tells a stream that ends exactly there from a longer one.
  size_t want = std::min(n, room + 1);
  z.next_out = reinterpret_cast<Bytef*>(buf);
  z.avail_out = static_cast<uInt>(std::min<size_t>(want, UINT32_MAX));
  // The loop leaves with a full buffer or at the end of the input. A full buffer can come before
  // the trailer is checked, so callers read on until 0 to know the stream was whole.
  while (z.avail_out > 0) {
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) {
        done_ = true;
        break;
      }
      // Another member follows.
      if (inflateReset(&z) != Z_OK) return Fail(ErrFormat);
      // The reset keeps the input position, so the next member goes on filling the same buffer;
      // trailing bytes that are no gzip member fail in the next inflate call.
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return Fail(ErrFormat);  // cut short
    if (rc != Z_OK) return Fail(ErrFormat);
  }
  size_t got = static_cast<size_t>(z.next_out - reinterpret_cast<Bytef*>(buf));
  // With a cap of 3, "abcd" gives room 3 and got 4, which fails; "abc" ends at 3 and passes.
  if (got > room) return Fail(ErrTooLarge);
  total_ += got;
  return got;
}

Result<std::string> Inflate(std::string_view input, size_t max_out) {
  Reader r(input, max_out);
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string Deflate(std::string_view data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case up front lets a single Z_FINISH call complete the stream; total_out
  // then cuts the string to size.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Writer::State {
  z_stream z{};
  bool finished = false;
};

Writer::Writer(int level) : st_(std::make_unique<State>()) {
  // 16 + window bits: gzip framing; memory level 8 is zlib's default.
  if (deflateInit2(&st_->z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

Writer::~Writer() {
  deflateEnd(&st_->z);
}

void Writer::run(std::string_view data, int flush, std::string& out) {
  auto& z = st_->z;
  // Pieces larger than zlib's counters are fed in parts.
  constexpr size_t kPart = size_t{1} << 30;
  // The body runs once even for empty data, which Finish needs. A 2.5 GiB piece goes in as 1, 1
  // and 0.5 GiB, and just the last part carries the caller's flush mode.
  do {
    size_t part = std::min(data.size(), kPart);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(part);
    data.remove_prefix(part);
    int f = data.empty() ? flush : Z_NO_FLUSH;
    for (;;) {
      size_t at = out.size();
      size_t room = std::max<size_t>(deflateBound(&z, z.avail_in) + 64, 16 << 10);
      out.resize(at + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(room);
      int rc = deflate(&z, f);
      out.resize(at + room - z.avail_out);
      if (rc == Z_STREAM_END) break;
      // Output room left over means zlib took all it was given.
      if (z.avail_out != 0 && z.avail_in == 0) break;
    }
  } while (!data.empty());
}

void Writer::Write(std::string_view data, std::string& out) {
  if (st_->finished || data.empty()) return;
  run(data, Z_NO_FLUSH, out);
}

void Writer::Finish(std::string& out) {
  if (st_->finished) return;
  st_->finished = true;
  run({}, Z_FINISH, out);
}

size_t Writer::TotalIn() const {
  return st_->z.total_in;
}
size_t Writer::TotalOut() const {
  return st_->z.total_out;
}

}  // namespace vl::gzip
