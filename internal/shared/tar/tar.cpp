/*
 * Encodes and decodes tar headers in 512-byte blocks and streams the content between them through
 * the caller's callbacks. Both directions keep two counters: left_, the content bytes still owed
 * to the current entry, and pad_, the bytes that round it up to a block. A writer alternates
 * WriteHeader and Write and finishes with Close; a reader alternates Next and Read. Each header
 * call first settles the counters of the entry before it, so that a header starts on a block
 * boundary.
 */
#include "internal/shared/tar/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vl::tar {

namespace {

constexpr size_t kBlock = 512;
// Extended headers and long names are read into memory: bound them.
constexpr int64_t kMaxMetaSize = 1 << 20;

// Writes width - 1 zero-padded digits and a NUL: 0644 in a field of 8 becomes "0000644". Callers
// check or mask the value first, since excess digits would be cut from the low end.
void putOctal(char* field, size_t width, int64_t v) {
  std::string s = fmt::format("{:0{}o}", v < 0 ? 0 : v, width - 1);
  std::memcpy(field, s.data(), std::min(s.size(), width - 1));
  field[width - 1] = '\0';
}

// One byte goes to the terminator, so a field of 12 holds values below 8^11 = 8589934592 (8 GiB)
// and a field of 8 holds up to 2097151.
bool fitsOctal(int64_t v, size_t width) {
  if (v < 0) return false;
  int64_t max = 1;
  for (size_t i = 0; i + 1 < width; ++i) max *= 8;
  return v < max;
}

// A value that fills the field gets no terminator, and a shorter one relies on the block being
// zeroed beforehand.
void putString(char* field, size_t width, std::string_view s) {
  std::memcpy(field, s.data(), std::min(s.size(), width));
}

std::string paxRecord(std::string_view key, std::string_view value) {
  // "<len> key=value\n", where len counts itself.
  size_t base = key.size() + value.size() + 3;
  // The length's own digits can lengthen it, so len grows until it is consistent. For key "path"
  // and a 101-byte value, base is 108 and the search stops at 111.
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

// The outer modulo turns a full block into none: 5 gives 507, while 0 and 512 give 0.
int64_t padOf(int64_t size) {
  return (static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) %
         static_cast<int64_t>(kBlock);
}

std::string fieldString(const char* f, size_t width) {
  size_t n = 0;
  while (n < width && f[n] != '\0') ++n;
  return std::string(f, n);
}

Result<int64_t> parseNumeric(const char* f, size_t width) {
  if (static_cast<unsigned char>(f[0]) & 0x80) {
    // Base-256: big-endian two's complement after the marker bit.
    int64_t v = static_cast<unsigned char>(f[0]) & 0x3f;
    for (size_t i = 1; i < width; ++i) {
      // Checked before the shift, since a 12-byte field carries more bits than int64_t holds.
      if (v > (INT64_MAX >> 8)) return Fail(Error("archive/tar: numeric field out of range"));
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < width && (f[i] == ' ' || f[i] == '\0')) ++i;
  // Digits end at a NUL, a space or the field's edge; a field of blanks alone gives 0.
  for (; i < width && f[i] != '\0' && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '7') return Fail(Error("archive/tar: invalid header"));
    if (v > (INT64_MAX >> 3)) return Fail(Error("archive/tar: numeric field out of range"));
    v = v * 8 + (f[i] - '0');
  }
  return v;
}

Result<std::map<std::string, std::string>> parsePAX(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20)
      return Fail(Error("archive/tar: invalid PAX record"));
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return Fail(Error("archive/tar: invalid PAX record"));
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    // The length must reach past the space, so that len - sp - 2 cannot wrap, and must land on the
    // newline. In "11 path=ab\n", sp is 2 and rec is the 7 bytes "path=ab".
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n')
      return Fail(Error("archive/tar: invalid PAX record"));
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    // Only the first '=' separates, so a value may contain more of them. A repeated key keeps its
    // last value.
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return Fail(Error("archive/tar: invalid PAX record"));
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(len);
  }
  return out;
}

Result<int64_t> paxInt(const std::string& v) {
  if (v.empty()) return Fail(Error("archive/tar: invalid PAX record"));
  int64_t n = 0;
  size_t i = 0;
  bool neg = v[0] == '-';
  if (neg) i = 1;
  // Stops at a decimal point, so "1700000000.25" yields 1700000000.
  for (; i < v.size() && v[i] != '.'; ++i) {
    if (v[i] < '0' || v[i] > '9' || n > INT64_MAX / 10)
      return Fail(Error("archive/tar: invalid PAX record"));
    n = n * 10 + (v[i] - '0');
  }
  return neg ? -n : n;
}

}  // namespace

Status Writer::raw(std::string_view data) {
  if (data.empty()) return Ok();
  return w_(data);
}

// Writes the padding the current entry still needs. With content missing it fails and leaves left_
// as it is, so later calls keep failing until the bytes are written.
Status Writer::finishEntry() {
  if (left_ > 0)
    return Fail(Error("archive/tar: missed writing " + std::to_string(left_) + " bytes"));
  if (pad_ > 0) {
    static const std::array<char, kBlock> zeros{};
    auto st = raw(std::string_view(zeros.data(), static_cast<size_t>(pad_)));
    pad_ = 0;
    if (!st) return st;
  }
  return Ok();
}

Status Writer::WriteHeader(const Header& h) {
  if (closed_) return Fail(Error("archive/tar: write after close"));
  if (auto st = finishEntry(); !st) return st;
  const bool hasData = h.Typeflag == kTypeReg || h.Typeflag == '\0';
  const int64_t size = hasData ? h.Size : 0;
  std::string pax;
  // These three are derived from the header's own fields below, and a copy given by the caller
  // could contradict them.
  for (const auto& [k, v] : h.PAXRecords)
    if (k != "path" && k != "linkpath" && k != "size") pax += paxRecord(k, v);
  if (h.Name.size() > 100) pax += paxRecord("path", h.Name);
  if (h.Linkname.size() > 100) pax += paxRecord("linkpath", h.Linkname);
  if (!fitsOctal(size, 12)) pax += paxRecord("size", std::to_string(size));
  // A record supplied by the caller was already appended above and takes the place of a derived
  // one.
  auto given = [&](const char* k) { return h.PAXRecords.count(k) > 0; };
  if (!fitsOctal(h.Uid, 8) && !given("uid")) pax += paxRecord("uid", std::to_string(h.Uid));
  if (!fitsOctal(h.Gid, 8) && !given("gid")) pax += paxRecord("gid", std::to_string(h.Gid));
  if (!fitsOctal(h.ModTime, 12) && !given("mtime"))
    pax += paxRecord("mtime", std::to_string(h.ModTime));
  if (h.Uname.size() > 32 && !given("uname")) pax += paxRecord("uname", h.Uname);
  if (h.Gname.size() > 32 && !given("gname")) pax += paxRecord("gname", h.Gname);

  // Names and numbers that overflow are cut or written as 0 here; the pax records collected above
  // carry the full values.
  auto block = [](const Header& x, int64_t sz) {
    std::array<char, kBlock> b{};
    putString(&b[0], 100, x.Name);
    putOctal(&b[100], 8, x.Mode & 07777777);
    putOctal(&b[108], 8, fitsOctal(x.Uid, 8) ? x.Uid : 0);
    putOctal(&b[116], 8, fitsOctal(x.Gid, 8) ? x.Gid : 0);
    putOctal(&b[124], 12, fitsOctal(sz, 12) ? sz : 0);
    putOctal(&b[136], 12, fitsOctal(x.ModTime, 12) ? x.ModTime : 0);
    b[156] = x.Typeflag;
    putString(&b[157], 100, x.Linkname);
    // The literal is split because "\000" would be read as a single octal escape.
    std::memcpy(&b[257],
                "ustar\0"
                "00",
                8);
    putString(&b[265], 32, x.Uname);
    putString(&b[297], 32, x.Gname);
    putOctal(&b[329], 8, 0);
    putOctal(&b[337], 8, 0);
    // The checksum is taken with its own field as spaces, after all other fields are set. The
    // largest sum, 512 * 255 = 130560, is 377000 in octal and fits the six digits.
    std::memset(&b[148], ' ', 8);
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    putOctal(&b[148], 7, sum);
    b[155] = ' ';
    return b;
  };
  if (!pax.empty()) {
    Header ph;
    ph.Name = "././@PaxHeader";
    ph.Typeflag = 'x';
    ph.Mode = 0644;
    auto b = block(ph, static_cast<int64_t>(pax.size()));
    if (auto st = raw(std::string_view(b.data(), b.size())); !st) return st;
    if (auto st = raw(pax); !st) return st;
    // left_ is 0 at this point, so finishEntry only writes the padding that aligns the real
    // header.
    pad_ = padOf(static_cast<int64_t>(pax.size()));
    if (auto st = finishEntry(); !st) return st;
  }
  auto b = block(h, size);
  if (auto st = raw(std::string_view(b.data(), b.size())); !st) return st;
  left_ = size;
  pad_ = padOf(size);
  return Ok();
}

Status Writer::Write(std::string_view data) {
  // Refused before anything is counted or written, so the caller can still write a piece that
  // fits.
  if (static_cast<int64_t>(data.size()) > left_) return Fail(Error("archive/tar: write too long"));
  left_ -= static_cast<int64_t>(data.size());
  return raw(data);
}

Status Writer::Close() {
  if (closed_) return Ok();
  if (auto st = finishEntry(); !st) return st;
  // Set before the end blocks go out, so a repeated Close writes nothing more.
  closed_ = true;
  static const std::array<char, kEndSize> zeros{};
  return raw(std::string_view(zeros.data(), zeros.size()));
}

// Loops because r_ may return fewer bytes than asked. End of input is accepted only before the
// first byte and when cleanEOF is given; buf is then unfilled, so callers check the flag before
// the data.
Status Reader::readFull(char* buf, size_t n, bool* cleanEOF) {
  size_t got = 0;
  while (got < n) {
    auto k = r_(buf + got, n - got);
    if (!k) return Fail(k.error());
    if (*k == 0) {
      if (got == 0 && cleanEOF) {
        *cleanEOF = true;
        return Ok();
      }
      return Fail(Error("unexpected EOF"));
    }
    got += *k;
  }
  return Ok();
}

Status Reader::skip(int64_t n) {
  char buf[8192];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    if (auto st = readFull(buf, want, nullptr); !st) return st;
    n -= static_cast<int64_t>(want);
  }
  return Ok();
}

Result<std::optional<Header>> Reader::Next() {
  if (done_) return std::optional<Header>();
  if (auto st = skip(left_ + pad_); !st) return Fail(st.error());
  left_ = pad_ = 0;
  // Kept outside the loop: these come from entries that precede the one they describe.
  std::map<std::string, std::string> pax;
  std::optional<std::string> longName, longLink;
  for (;;) {
    std::array<char, kBlock> b;
    bool eof = false;
    if (auto st = readFull(b.data(), b.size(), &eof); !st) return Fail(st.error());
    if (eof) {
      done_ = true;
      if (!pax.empty() || longName || longLink) return Fail(Error("unexpected EOF"));
      return std::optional<Header>();
    }
    // Tested before the checksum, which a zero block would fail: its checksum field counts as
    // eight spaces, 256, against a stored 0.
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == 0; })) {
      // The first end block; the second is read when it is there.
      std::array<char, kBlock> second;
      bool eof2 = false;
      (void)readFull(second.data(), second.size(), &eof2);
      done_ = true;
      return std::optional<Header>();
    }
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    auto want = parseNumeric(&b[148], 8);
    if (!want || static_cast<unsigned>(*want) != sum)
      return Fail(Error("archive/tar: invalid header"));
    Header h;
    h.Typeflag = b[156];
    auto mode = parseNumeric(&b[100], 8);
    auto uid = parseNumeric(&b[108], 8);
    auto gid = parseNumeric(&b[116], 8);
    auto size = parseNumeric(&b[124], 12);
    auto mtime = parseNumeric(&b[136], 12);
    if (!mode || !uid || !gid || !size || !mtime || *size < 0)
      return Fail(Error("archive/tar: invalid header"));
    h.Mode = *mode;
    h.Uid = *uid;
    h.Gid = *gid;
    h.Size = *size;
    h.ModTime = *mtime;
    h.Name = fieldString(&b[0], 100);
    h.Linkname = fieldString(&b[157], 100);
    const bool ustar = std::memcmp(&b[257], "ustar\0", 6) == 0;
    if (ustar || std::memcmp(&b[257], "ustar ", 6) == 0) {
      h.Uname = fieldString(&b[265], 32);
      h.Gname = fieldString(&b[297], 32);
    }
    // In the GNU variant these bytes are not a name prefix.
    if (ustar) {
      std::string prefix = fieldString(&b[345], 155);
      if (!prefix.empty()) h.Name = prefix + "/" + h.Name;
    }
    if (h.Typeflag == 'x' || h.Typeflag == 'g' || h.Typeflag == 'L' || h.Typeflag == 'K') {
      // Checked before the allocation, as the size comes from the input.
      if (h.Size > kMaxMetaSize) return Fail(Error("archive/tar: extended header too large"));
      std::string data(static_cast<size_t>(h.Size), '\0');
      if (auto st = readFull(data.data(), data.size(), nullptr); !st) return Fail(st.error());
      if (auto st = skip(padOf(h.Size)); !st) return Fail(st.error());
      // Global 'g' records match no branch here and are dropped once consumed.
      if (h.Typeflag == 'x') {
        auto recs = parsePAX(data);
        if (!recs) return Fail(recs.error());
        for (auto& [k, v] : *recs) pax[k] = v;
      } else if (h.Typeflag == 'L') {
        longName = fieldString(data.data(), data.size());
      } else if (h.Typeflag == 'K') {
        longLink = fieldString(data.data(), data.size());
      }
      continue;
    }
    // Later assignments win: a GNU long name replaces the header field, and a pax record replaces
    // both.
    if (longName) h.Name = *longName;
    if (longLink) h.Linkname = *longLink;
    for (auto& [k, v] : pax) {
      if (k == "path") {
        h.Name = v;
      } else if (k == "linkpath") {
        h.Linkname = v;
      } else if (k == "size" || k == "uid" || k == "gid" || k == "mtime") {
        auto n = paxInt(v);
        if (!n) return Fail(n.error());
        if (k == "size") h.Size = *n;
        if (k == "uid") h.Uid = *n;
        if (k == "gid") h.Gid = *n;
        if (k == "mtime") h.ModTime = *n;
        // The original text is kept beside the number, so a fraction survives a rewrite;
        // WriteHeader derives the size itself.
        if (k != "size") h.PAXRecords[k] = v;
      } else {
        if (k == "uname") h.Uname = v;
        if (k == "gname") h.Gname = v;
        h.PAXRecords[k] = v;
      }
    }
    // A pax size can be negative even though the header field was checked above.
    if (h.Size < 0) return Fail(Error("archive/tar: invalid header"));
    const bool hasData =
        !(h.Typeflag == kTypeLink || h.Typeflag == kTypeSymlink || h.Typeflag == kTypeChar ||
          h.Typeflag == kTypeBlock || h.Typeflag == kTypeDir || h.Typeflag == kTypeFifo);
    // A size recorded on a link or directory has no content behind it, and keeping it would make
    // the next call skip real headers. Unknown types keep theirs, so their content is skipped.
    if (!hasData) h.Size = 0;
    left_ = h.Size;
    pad_ = padOf(h.Size);
    return std::optional<Header>(std::move(h));
  }
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  if (left_ <= 0 || n == 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  auto k = r_(buf, want);
  if (!k) return Fail(k.error());
  // Input ending while content is owed is an error, so 0 for a nonzero n means the entry was
  // complete.
  if (*k == 0) return Fail(Error("unexpected EOF"));
  left_ -= static_cast<int64_t>(*k);
  return *k;
}

// Content beyond the writer's announced size fails in Write here, while a shortfall shows only at
// the writer's next WriteHeader or Close.
Status CopyEntry(Reader& r, Writer& w) {
  std::vector<char> heapBuf(32768);  // off the small thread stack
  char* const buf = heapBuf.data();
  for (;;) {
    auto n = r.Read(buf, heapBuf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (auto st = w.Write(std::string_view(buf, *n)); !st) return st;
  }
}

}  // namespace vl::tar
