#include "app/core/compose_logic.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"

namespace vl::app {

std::string trimText(std::string_view s) {
  // Fast path: nothing to trim at either end in ASCII terms.
  auto isAsciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  bool plain = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  if (plain) {
    size_t b = 0, e = s.size();
    while (b < e && isAsciiSpace(s[b])) ++b;
    while (e > b && isAsciiSpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
  }
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).trimmed().toStdString();
}

// ---- Visual editor numbers ----

std::string coresText(int64_t nanoCpus) {
  if (nanoCpus == 0) return "";
  double v = static_cast<double>(nanoCpus) / static_cast<double>(kNanosPerCore);
  char buf[64];
  double a = std::fabs(v);
  auto fmt = (a >= 1e-6 && a < 1e21) ? std::chars_format::fixed : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string megabytesText(int64_t bytes) {
  if (bytes == 0) return "";
  return std::to_string(bytes / kBytesPerMegabyte);
}

std::string wholeText(int64_t n) {
  return n == 0 ? "" : std::to_string(n);
}

namespace {

std::string_view skipPlus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<int64_t> parseCores(std::string_view text) {
  std::string t = trimText(text);
  if (t.empty()) return 0;
  std::string_view s = skipPlus(t);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  double nanos = std::round(v * static_cast<double>(kNanosPerCore));  // halves away from zero
  // 2^63 is the first double beyond int64's range.
  if (!(nanos < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(nanos);
}

std::optional<int64_t> parseWhole(std::string_view text) {
  std::string t = trimText(text);
  if (t.empty()) return 0;
  std::string_view s = skipPlus(t);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> parseMegabytes(std::string_view text) {
  auto mb = parseWhole(text);
  if (!mb) return std::nullopt;
  if (*mb > std::numeric_limits<int64_t>::max() / kBytesPerMegabyte) return std::nullopt;
  return *mb * kBytesPerMegabyte;
}

ServiceForm ServiceForm::fromDraft(const ComposeServiceDraft& d) {
  ServiceForm f;
  f.name = d.name;
  f.image = d.image;
  f.command = d.command;
  f.restart = d.restart.empty() ? "no" : d.restart;
  f.ports = d.ports;
  f.volumes = d.volumes;
  for (const auto& [k, v] : d.environment) f.environment.push_back({k, v});
  f.cpu = coresText(d.nanoCpus);
  f.memoryLimit = megabytesText(d.memoryLimitBytes);
  f.memoryReservation = megabytesText(d.memoryReservationBytes);
  f.healthCheckTest = d.healthCheckTest;
  f.interval = wholeText(d.healthCheckIntervalSeconds);
  f.timeout = wholeText(d.healthCheckTimeoutSeconds);
  f.retries = wholeText(d.healthCheckRetries);
  f.startPeriod = wholeText(d.healthCheckStartPeriodSeconds);
  return f;
}

ServiceForm ServiceForm::defaultService() {
  ServiceForm f;
  f.name = "web";
  return f;
}

bool ServiceForm::fieldValid(Field f, std::string_view text) {
  switch (f) {
    case Field::cpu:
      return parseCores(text).has_value();
    case Field::memoryLimit:
    case Field::memoryReservation:
      return parseMegabytes(text).has_value();
    default:
      return parseWhole(text).has_value();
  }
}

ServiceForm::Converted ServiceForm::toDraft() const {
  Converted out;
  ComposeServiceDraft& d = out.draft;
  d.name = trimText(name);
  d.image = trimText(image);
  d.command = trimText(command);
  d.restart = restart == "no" ? "" : restart;
  for (const auto& p : ports)
    if (auto t = trimText(p); !t.empty()) d.ports.push_back(std::move(t));
  for (const auto& v : volumes)
    if (auto t = trimText(v); !t.empty()) d.volumes.push_back(std::move(t));
  for (const auto& e : environment)
    if (auto k = trimText(e.key); !k.empty()) d.environment.set(std::move(k), e.value);
  auto take = [&out](Field f, std::optional<int64_t> v, int64_t& into) {
    if (v)
      into = *v;
    else
      out.marked.push_back(f);
  };
  take(Field::cpu, parseCores(cpu), d.nanoCpus);
  take(Field::memoryLimit, parseMegabytes(memoryLimit), d.memoryLimitBytes);
  take(Field::memoryReservation, parseMegabytes(memoryReservation), d.memoryReservationBytes);
  d.healthCheckTest = trimText(healthCheckTest);
  take(Field::interval, parseWhole(interval), d.healthCheckIntervalSeconds);
  take(Field::timeout, parseWhole(timeout), d.healthCheckTimeoutSeconds);
  take(Field::retries, parseWhole(retries), d.healthCheckRetries);
  take(Field::startPeriod, parseWhole(startPeriod), d.healthCheckStartPeriodSeconds);
  return out;
}

// ---- Variable editor ----

std::vector<EnvVariable> currentVariables(const std::vector<EnvVariable>& rows) {
  std::vector<EnvVariable> out;
  for (const auto& r : rows) {
    std::string key = trimText(r.key);
    if (key.empty()) continue;
    out.push_back({key, trimText(r.label), r.defaultValue, r.secret});
  }
  return out;
}

// ---- Line comparison ----

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

using Ids = std::vector<int32_t>;

// The table walk over a[0..n) and b[0..m), calling equal(i, j), del(i) and
// ins(j) in order.
template <class Eq, class Del, class Ins>
void tableWalk(const int32_t* a, size_t n, const int32_t* b, size_t m, Eq equal, Del del, Ins ins) {
  const size_t w = m + 1;
  std::vector<int32_t> L((n + 1) * w, 0);
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      L[i * w + j] = a[i] == b[j] ? L[(i + 1) * w + j + 1] + 1
                                  : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
  size_t x = 0, y = 0;
  while (x < n && y < m) {
    if (a[x] == b[y]) {
      equal(x++, y++);
    } else if (L[(x + 1) * w + y] < L[x * w + y + 1]) {
      ins(y++);
    } else {
      del(x++);
    }
  }
  while (x < n) del(x++);
  while (y < m) ins(y++);
}

// The comparison proper counts common lines 64 cells of a table row at a time
// (the bit-parallel row of Allison and Dix, in Hyyrö's form): bit k of a row
// stands for one line of a window of b, and the zero bits below k count the
// common subsequence within those k lines. A row costs m / 64 word steps where
// the plain table costs m cells, and gives the very same lengths, so every
// choice below is the one the plain table makes.
using Word = unsigned long long;

size_t wordsFor(size_t m) {
  return (m + 63) / 64;
}

// Where each line of b sits: the positions of line id k are
// pos[start[k]..start[k + 1]), ascending.
struct Occurrences {
  std::vector<int32_t> start, pos;
  Occurrences(const Ids& b, size_t ids) : start(ids + 2, 0), pos(b.size()) {
    for (int32_t id : b) ++start[static_cast<size_t>(id) + 2];
    for (size_t k = 2; k < start.size(); ++k) start[k] += start[k - 1];
    for (size_t j = 0; j < b.size(); ++j)
      pos[static_cast<size_t>(start[static_cast<size_t>(b[j]) + 1]++)] = static_cast<int32_t>(j);
  }
};

// The lines of b[lo, lo + m) equal to line `id` as bits of `mask` (bit k for
// b[lo + k], or for b[lo + m - 1 - k] when reversed), set or cleared. Returns
// whether there are any.
bool markMatches(const Occurrences& occ, int32_t id, size_t lo, size_t m, bool reversed, bool set,
                 Word* mask) {
  const auto first = occ.pos.begin() + occ.start[static_cast<size_t>(id)];
  const auto last = occ.pos.begin() + occ.start[static_cast<size_t>(id) + 1];
  auto it = std::lower_bound(first, last, static_cast<int32_t>(lo));
  bool any = false;
  for (; it != last && static_cast<size_t>(*it) < lo + m; ++it) {
    size_t k = static_cast<size_t>(*it) - lo;
    if (reversed) k = m - 1 - k;
    if (set)
      mask[k >> 6] |= Word{1} << (k & 63);
    else
      mask[k >> 6] = 0;
    any = true;
  }
  return any;
}

// One more line of a against the row: V = (V + (V & M)) | (V & ~M).
void advanceRow(Word* v, const Word* mask, size_t words) {
  bool carry = false;
  for (size_t w = 0; w < words; ++w) {
    const Word x = v[w], u = x & mask[w];
    Word sum;
    const bool c1 = __builtin_add_overflow(x, u, &sum);
    const bool c2 = __builtin_add_overflow(sum, static_cast<Word>(carry), &sum);
    carry = c1 || c2;
    v[w] = sum | (x & ~mask[w]);
  }
}

// The row of the lines a[0..n) taken in order (or from the end, reversed)
// against b[lo, lo + m), into v; mask is all zero before and after.
void fillRow(const int32_t* a, size_t n, const Occurrences& occ, size_t lo, size_t m, bool reversed,
             std::vector<Word>& v, std::vector<Word>& mask) {
  const size_t words = wordsFor(m);
  v.assign(words, ~Word{0});
  mask.assign(words, 0);
  for (size_t s = 0; s < n; ++s) {
    const int32_t id = a[reversed ? n - 1 - s : s];
    if (!markMatches(occ, id, lo, m, reversed, true, mask.data())) continue;
    advanceRow(v.data(), mask.data(), words);
    markMatches(occ, id, lo, m, reversed, false, mask.data());
  }
}

// Zero bits of v below each k = 0..m, into out (m + 1 values).
void zerosBelow(const std::vector<Word>& v, size_t m, std::vector<int32_t>& out) {
  out.resize(m + 1);
  out[0] = 0;
  for (size_t k = 0; k < m; ++k)
    out[k + 1] = out[k] + static_cast<int32_t>(((v[k >> 6] >> (k & 63)) & 1) ^ 1);
}

// The table walk over a[0..n) and b[lo, lo + m) (a points at its first line,
// b at b[lo]) with the table's rows as bit rows, calling equal(i, j), del(i)
// and ins(j) in the order the plain walk does.
template <class Eq, class Del, class Ins>
void bitTableWalk(const int32_t* a, size_t n, const int32_t* b, size_t m, const Occurrences& occ,
                  size_t lo, Eq equal, Del del, Ins ins) {
  const size_t words = wordsFor(m);
  // Row i holds a[i..n) against the window read from its end, so the
  // suffix b[j..m) is its first m - j bits.
  std::vector<Word> rows((n + 1) * words, ~Word{0}), mask(words, 0);
  for (size_t i = n; i-- > 0;) {
    Word* v = rows.data() + i * words;
    std::copy_n(v + words, words, v);
    if (!markMatches(occ, a[i], lo, m, true, true, mask.data())) continue;
    advanceRow(v, mask.data(), words);
    markMatches(occ, a[i], lo, m, true, false, mask.data());
  }
  // Set bits of each row below every word boundary, where rows are long
  // enough for counting word by word to cost.
  const bool counted = words > 4;
  std::vector<int32_t> below(counted ? (n + 1) * words : 0);
  if (counted)
    for (size_t i = 0; i <= n; ++i) {
      int32_t c = 0;
      for (size_t w = 0; w < words; ++w) {
        below[i * words + w] = c;
        c += __builtin_popcountll(rows[i * words + w]);
      }
    }
  // The table's cell: the common subsequence of a[i..n) and b[j..m).
  auto cell = [&](size_t i, size_t j) {
    const size_t k = m - j;
    const Word* v = rows.data() + i * words;
    const size_t w = k >> 6;
    int32_t ones = 0;
    if (counted) {
      ones = w < words ? below[i * words + w]
                       : below[i * words + words - 1] + __builtin_popcountll(v[words - 1]);
    } else {
      for (size_t x = 0; x < w; ++x) ones += __builtin_popcountll(v[x]);
    }
    if (w < words && (k & 63) != 0)
      ones += __builtin_popcountll(v[w] & ((Word{1} << (k & 63)) - 1));
    return static_cast<int32_t>(k) - ones;
  };
  size_t x = 0, y = 0;
  while (x < n && y < m) {
    if (a[x] == b[y]) {
      equal(x++, y++);
    } else if (cell(x + 1, y) < cell(x, y + 1)) {
      ins(y++);
    } else {
      del(x++);
    }
  }
  while (x < n) del(x++);
  while (y < m) ins(y++);
}

struct Match {
  size_t i, j;
};

struct Scratch {
  std::vector<Word> v, mask;
  std::vector<int32_t> f, r;
};

// Hirschberg's split: the matched pairs of one longest common subsequence, in
// linear space; sub-problems that fit under the cap use the table.
void linearMatches(const int32_t* a, size_t ai, size_t n, const int32_t* b, size_t bj, size_t m,
                   const Occurrences& occ, std::vector<Match>& out, Scratch& s) {
  if (n == 0 || m == 0) return;
  if (static_cast<int64_t>(n + 1) * static_cast<int64_t>(m + 1) <= kLineDiffTableCellCap) {
    bitTableWalk(
        a + ai, n, b + bj, m, occ, bj,
        [&](size_t i, size_t j) {
          out.push_back({ai + i, bj + j});
        },
        [](size_t) {}, [](size_t) {});
    return;
  }
  size_t mid = n / 2;
  // f[j]: a[ai, ai + mid) against the first j lines of the window.
  fillRow(a + ai, mid, occ, bj, m, false, s.v, s.mask);
  zerosBelow(s.v, m, s.f);
  // r[m - j]: a[ai + mid, ai + n) against the window's last m - j lines.
  fillRow(a + ai + mid, n - mid, occ, bj, m, true, s.v, s.mask);
  zerosBelow(s.v, m, s.r);
  size_t k = 0;
  int32_t best = -1;
  for (size_t j = 0; j <= m; ++j) {
    const int32_t total = s.f[j] + s.r[m - j];
    if (total > best) {
      best = total;
      k = j;
    }
  }
  linearMatches(a, ai, mid, b, bj, k, occ, out, s);
  linearMatches(a, ai + mid, n - mid, b, bj + k, m - k, occ, out, s);
}

struct Interned {
  std::vector<std::string_view> a, b;
  Ids ia, ib;
  size_t ids = 0;  // distinct lines
};

std::vector<std::string_view> viewLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

Interned intern(std::string_view older, std::string_view newer) {
  Interned in;
  in.a = viewLines(older);
  in.b = viewLines(newer);
  std::unordered_map<std::string_view, int32_t> ids;
  ids.reserve(in.a.size() + in.b.size());
  auto id = [&ids](std::string_view s) {
    auto [it, _] = ids.try_emplace(s, static_cast<int32_t>(ids.size()));
    return it->second;
  };
  in.ia.reserve(in.a.size());
  in.ib.reserve(in.b.size());
  for (auto s : in.a) in.ia.push_back(id(s));
  for (auto s : in.b) in.ib.push_back(id(s));
  in.ids = ids.size();
  return in;
}

}  // namespace

std::vector<DiffLine> computeLineDiffTable(std::string_view older, std::string_view newer) {
  Interned in = intern(older, newer);
  std::vector<DiffLine> out;
  tableWalk(
      in.ia.data(), in.ia.size(), in.ib.data(), in.ib.size(),
      [&](size_t i, size_t) {
        out.push_back({DiffOp::equal, std::string(in.a[i])});
      },
      [&](size_t i) {
        out.push_back({DiffOp::remove, std::string(in.a[i])});
      },
      [&](size_t j) {
        out.push_back({DiffOp::insert, std::string(in.b[j])});
      });
  return out;
}

std::vector<DiffLine> computeLineDiff(std::string_view older, std::string_view newer) {
  Interned in = intern(older, newer);
  const size_t n = in.ia.size(), m = in.ib.size();
  std::vector<DiffLine> out;
  out.reserve(std::max(n, m));
  // Common leading lines: the walk emits them as equal whatever follows.
  size_t p = 0;
  while (p < n && p < m && in.ia[p] == in.ib[p]) {
    out.push_back({DiffOp::equal, std::string(in.a[p])});
    ++p;
  }
  const size_t rn = n - p, rm = m - p;
  const Occurrences occ(in.ib, in.ids);
  if (static_cast<int64_t>(rn + 1) * static_cast<int64_t>(rm + 1) <= kLineDiffTableCellCap) {
    bitTableWalk(
        in.ia.data() + p, rn, in.ib.data() + p, rm, occ, p,
        [&](size_t i, size_t) {
          out.push_back({DiffOp::equal, std::string(in.a[p + i])});
        },
        [&](size_t i) {
          out.push_back({DiffOp::remove, std::string(in.a[p + i])});
        },
        [&](size_t j) {
          out.push_back({DiffOp::insert, std::string(in.b[p + j])});
        });
    return out;
  }
  std::vector<Match> matches;
  Scratch scratch;
  linearMatches(in.ia.data(), p, rn, in.ib.data(), p, rm, occ, matches, scratch);
  size_t x = p, y = p;
  auto gap = [&](size_t toI, size_t toJ) {
    for (; x < toI; ++x) out.push_back({DiffOp::remove, std::string(in.a[x])});
    for (; y < toJ; ++y) out.push_back({DiffOp::insert, std::string(in.b[y])});
  };
  for (const Match& mt : matches) {
    gap(mt.i, mt.j);
    out.push_back({DiffOp::equal, std::string(in.a[mt.i])});
    ++x;
    ++y;
  }
  gap(n, m);
  return out;
}

// ---- Errors ----

std::vector<std::string> extractErrors(const ApiError& error) {
  if (!error.isApi()) return {error.toString()};
  auto j = vl::json::TryParse(error.error);
  if (j.is_object()) {
    auto it = j.find("errors");
    if (it != j.end() && it->is_array()) {
      std::vector<std::string> out;
      for (const auto& e : *it)
        out.push_back(e.is_string() ? e.get<std::string>() : vl::json::Dump(e));
      return out;
    }
  }
  return {error.error};
}

std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "\n";
    out += items[i];
  }
  return out;
}

}  // namespace vl::app
