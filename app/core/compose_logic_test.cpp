// The Compose screens' logic: number fields of the visual editor, service
// forms, variable rows, the line comparison and error items.

#include "app/core/compose_logic.h"

#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

namespace vl::app {
namespace {

// Checks the conversions between form texts and drafts, the variable rows, the line comparison and
// the error items. Number texts go through a whole ServiceForm, so marking is tested along with
// parsing. The comparison is held against two references: the plain table, which it must equal
// under the cell cap, and a cell-by-cell version with the same split, which it must equal at any
// tested size. Above the cap, ties may fall differently from the plain table, so there only the
// count of equal lines and the rebuilt texts are compared. The random generators have fixed seeds,
// so a failing run can be repeated.
TEST(ComposeNumbers, TextToNumber) {
  using F = ServiceForm::Field;
  struct Case {
    F field;
    const char* text;
    // A number is what the draft must hold; nullopt means the field must be marked.
    std::optional<int64_t> want;
  } cases[] = {
      {F::cpu, "0.25", 250'000'000},
      {F::cpu, "1.5", 1'500'000'000},
      {F::cpu, " 2 ", 2'000'000'000},
      {F::cpu, "", 0},
      {F::cpu, "   ", 0},
      {F::cpu, "0.0000000005", 1},  // half a nano-CPU rounds away from zero
      {F::cpu, "1.5x", std::nullopt},
      {F::cpu, "abc", std::nullopt},
      {F::cpu, "-1", std::nullopt},
      {F::cpu, "NaN", std::nullopt},
      {F::cpu, "Infinity", std::nullopt},
      {F::cpu, "inf", std::nullopt},
      {F::cpu, "9223372037", std::nullopt},  // beyond int64 in nano-CPUs
      {F::memoryLimit, "512", 536'870'912},
      {F::memoryLimit, "1.5", std::nullopt},  // the typo is marked, not read as 0
      {F::memoryLimit, "", 0},
      {F::memoryLimit, "8796093022208", std::nullopt},  // overflows in bytes
      {F::memoryReservation, "-5", std::nullopt},
      {F::retries, "3", 3},
      {F::retries, "+3", 3},
      {F::interval, "99999999999999999999", std::nullopt},
      {F::timeout, "1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    ServiceForm f;
    std::string* slot = nullptr;
    int64_t ComposeServiceDraft::*member = nullptr;
    // Pairs the form's text with the draft member it fills, so one body serves all the fields. A
    // new Field value needs a case here, or both pointers stay null and are dereferenced below.
    switch (c.field) {
      case F::cpu:
        slot = &f.cpu, member = &ComposeServiceDraft::nanoCpus;
        break;
      case F::memoryLimit:
        slot = &f.memoryLimit, member = &ComposeServiceDraft::memoryLimitBytes;
        break;
      case F::memoryReservation:
        slot = &f.memoryReservation, member = &ComposeServiceDraft::memoryReservationBytes;
        break;
      case F::interval:
        slot = &f.interval, member = &ComposeServiceDraft::healthCheckIntervalSeconds;
        break;
      case F::timeout:
        slot = &f.timeout, member = &ComposeServiceDraft::healthCheckTimeoutSeconds;
        break;
      case F::retries:
        slot = &f.retries, member = &ComposeServiceDraft::healthCheckRetries;
        break;
      case F::startPeriod:
        slot = &f.startPeriod, member = &ComposeServiceDraft::healthCheckStartPeriodSeconds;
        break;
    }
    *slot = c.text;
    // The other number fields stay empty, which reads as 0 and is not marked, so only the field
    // under test can appear in marked.
    auto out = f.toDraft();
    // fieldValid judges a text on its own while toDraft judges it on conversion; the two must
    // agree.
    EXPECT_EQ(ServiceForm::fieldValid(c.field, c.text), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_TRUE(out.marked.empty()) << c.text;
      EXPECT_EQ(out.draft.*member, *c.want) << c.text;
    } else {
      // The size is asserted before indexing. For example, 8796093022208 megabytes is 2^43 times
      // 2^20 bytes, or 2^63, one past the int64 maximum, so the field is marked.
      ASSERT_EQ(out.marked.size(), 1u) << c.text;
      EXPECT_EQ(out.marked[0], c.field);
    }
  }
}

TEST(ComposeNumbers, NumberToText) {
  EXPECT_EQ(coresText(1'500'000'000), "1.5");
  EXPECT_EQ(coresText(2'000'000'000), "2.0");
  EXPECT_EQ(coresText(250'000'000), "0.25");
  // Zero shows as empty text, and empty text parses back to 0, so an unset value survives the
  // round trip.
  EXPECT_EQ(coresText(0), "");
  // 100,000,000 / 1,048,576 is about 95.37, and the integer division drops the fraction.
  EXPECT_EQ(megabytesText(100'000'000), "95");
  EXPECT_EQ(megabytesText(0), "");
  EXPECT_EQ(wholeText(30), "30");
  EXPECT_EQ(wholeText(0), "");
}

TEST(ComposeServiceForm, RoundTripAndRows) {
  ComposeServiceDraft parsed{.name = "db", .image = "postgres", .memoryLimitBytes = 100'000'000};
  ServiceForm f = ServiceForm::fromDraft(parsed);
  EXPECT_EQ(f.memoryLimit, "95");
  EXPECT_EQ(f.restart, "no");  // parsed without a restart
  auto back = f.toDraft();
  // The form holds only whole megabytes, so converting back gives 95 * 1,048,576 = 99,614,720 and
  // not the original 100,000,000.
  EXPECT_EQ(back.draft.memoryLimitBytes, 99'614'720);
  // "no" is the form's text for an empty restart, and toDraft maps it back to empty.
  EXPECT_EQ(back.draft.restart, "");

  f.name = "  web ";
  f.ports = {"8080:80", "  ", " 443:443 "};
  f.volumes = {"", "data:/var/lib"};
  f.environment = {{"A", "1"}, {"", "x"}, {" A ", "2 "}};
  f.restart = "on-failure";
  back = f.toDraft();
  EXPECT_EQ(back.draft.name, "web");
  EXPECT_EQ(back.draft.ports, (std::vector<std::string>{"8080:80", "443:443"}));
  EXPECT_EQ(back.draft.volumes, (std::vector<std::string>{"data:/var/lib"}));
  // Keys are trimmed before they are set, so " A " replaces the earlier "A". The value keeps its
  // trailing space, and the row without a key is dropped.
  EXPECT_EQ(back.draft.environment, (TextMap{{"A", "2 "}}));
  EXPECT_EQ(back.draft.restart, "on-failure");

  ServiceForm d = ServiceForm::defaultService();
  EXPECT_EQ(d.toDraft().draft.name, "web");
  EXPECT_EQ(d.toDraft().draft.image, "");
  EXPECT_EQ(ServiceForm::blankService().toDraft().draft.name, "");
}

TEST(VariableRows, CurrentVariables) {
  std::vector<EnvVariable> rows = {
      {" KEY ", " label ", " value ", false},
      {"", "", "x", false},
      {"   ", "", "y", true},
      {"EMPTY", "", "", true},
      {"KEY", "", "again", false},
  };
  auto got = currentVariables(rows);
  // Two of the five keys are empty once trimmed. Unlike the form's environment, a repeated key is
  // not merged, so KEY appears twice.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "KEY");
  EXPECT_EQ(got[0].label, "label");
  EXPECT_EQ(got[0].defaultValue, " value ");
  EXPECT_EQ(got[1].key, "EMPTY");
  EXPECT_EQ(got[1].defaultValue, "");
  EXPECT_TRUE(got[1].secret);
  EXPECT_EQ(got[2].defaultValue, "again");  // repeats all remain
  EXPECT_TRUE(currentVariables({}).empty());
}

// Writes a diff as one string with "|" closing each line, which keeps empty lines visible: two
// empty texts give "=|", since an empty text still splits into one empty line.
std::string render(const std::vector<DiffLine>& d) {
  std::string out;
  for (const auto& l : d)
    out += (l.op == DiffOp::equal ? "=" : l.op == DiffOp::insert ? "+" : "-") + l.text + "|";
  return out;
}

// The first case shows the tie rule. Deleting "a" or inserting "b" first would each keep one
// common line, so the deletion wins: -a, =b, +a. A "\r" stays part of its line, so "a\r" and "a"
// differ.
TEST(LineDiff, Cases) {
  struct Case {
    const char *older, *newer, *want;
  } cases[] = {
      {"a\nb", "b\na", "-a|=b|+a|"},
      {"x", "y", "-x|+y|"},
      {"", "", "=|"},
      {"a\nb\n", "a\nb", "=a|=b|-|"},
      {"a\nb\nc", "a\nb\nc", "=a|=b|=c|"},
      {"a\r\nb", "a\nb", "-a\r|+a|=b|"},
      {"k\nk\nx\ny", "k\nk\ny\nz", "=k|=k|-x|=y|+z|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(computeLineDiff(c.older, c.newer)), c.want) << c.older << " / " << c.newer;
    EXPECT_EQ(render(computeLineDiffTable(c.older, c.newer)), c.want);
  }
  EXPECT_EQ(splitLines("a\n"), (std::vector<std::string>{"a", ""}));
}

// Small random texts: the same rows as the plain table walk.
TEST(LineDiff, MatchesTheTableWalk) {
  std::mt19937 rng(49);
  auto text = [&rng] {
    // Few symbols in short texts make repeated lines and ties frequent, which is where two walks
    // could part.
    std::uniform_int_distribution<int> len(0, 12), sym(0, 3);
    std::string t;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      if (i) t += "\n";
      t += static_cast<char>('a' + sym(rng));
    }
    return t;
  };
  // At most 12 lines a side means 13 * 13 = 169 table cells, far below the cap, so exact equality
  // is required.
  for (int i = 0; i < 2000; ++i) {
    std::string a = text(), b = text();
    ASSERT_EQ(computeLineDiff(a, b), computeLineDiffTable(a, b)) << a << " / " << b;
  }
}

// The number of equal lines is the length of the common subsequence, which does not depend on
// where ties are placed.
size_t equalCount(const std::vector<DiffLine>& d) {
  return static_cast<size_t>(
      std::count_if(d.begin(), d.end(), [](const DiffLine& l) { return l.op == DiffOp::equal; }));
}

// Above the cell cap: as many equal lines as the table, and each side rebuilt.
TEST(LineDiff, LinearSpaceAboveTheCap) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sym(0, 40);
  std::string a, b;
  for (int i = 0; i < 2600; ++i) {
    a += "l" + std::to_string(sym(rng)) + "\n";
    b += "l" + std::to_string(sym(rng)) + "\n";
  }
  // The final newline adds an empty line, so each side has 2601 lines. The guard fails if the cap
  // is raised past 2601 * 2601 = 6,765,201, when this test would no longer reach the linear-space
  // path.
  ASSERT_GT(2601LL * 2601, kLineDiffTableCellCap);
  auto fast = computeLineDiff(a, b);
  auto slow = computeLineDiffTable(a, b);
  EXPECT_EQ(equalCount(fast), equalCount(slow));
  std::string ra, rb;
  for (const auto& l : fast) {
    // Without the insertions the rows spell the older text, and without the removals the newer
    // one.
    if (l.op != DiffOp::insert) ra += l.text + "\n";
    if (l.op != DiffOp::remove) rb += l.text + "\n";
  }
  // The last row is the empty line after the final newline, and the loop adds a newline to it too,
  // hence the extra one.
  EXPECT_EQ(ra, a + "\n");
  EXPECT_EQ(rb, b + "\n");
}

// The comparison as it was first written: the cell-by-cell table under the
// cap and Hirschberg's split over cell-by-cell rows above it. The word-wide
// rows must give exactly its rows.
std::vector<DiffLine> cellByCellLineDiff(std::string_view older, std::string_view newer) {
  std::vector<std::string> a = splitLines(older), b = splitLines(newer);
  // One map numbers the lines of both texts, so equal ids mean equal lines. A new line takes the
  // map's size before insertion, and a known line keeps its id.
  std::map<std::string, int32_t> ids;
  std::vector<int32_t> ia, ib;
  for (const auto& l : a)
    ia.push_back(ids.try_emplace(l, static_cast<int32_t>(ids.size())).first->second);
  for (const auto& l : b)
    ib.push_back(ids.try_emplace(l, static_cast<int32_t>(ids.size())).first->second);
  struct M {
    size_t i, j;
  };
  // Positions count from the start of the full texts and rise in both i and j; the gap filling at
  // the end depends on that order.
  std::vector<M> matches;
  // The table walk over a[ai, ai + n) and b[bj, bj + m), its matched pairs into `matches`,
  // or every line into out when `whole`.
  std::vector<DiffLine> out;
  auto table = [&](size_t ai, size_t n, size_t bj, size_t m, bool whole) {
    const size_t w = m + 1;
    // A cell holds the common subsequence length of the suffixes from i and j. The extra row and
    // column stay 0 for empty suffixes, and the fill runs backward because a cell reads its
    // neighbours at i + 1 and j + 1.
    std::vector<int32_t> L((n + 1) * w, 0);
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        L[i * w + j] = ia[ai + i] == ib[bj + j] ? L[(i + 1) * w + j + 1] + 1
                                                : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    size_t x = 0, y = 0;
    // On a mismatch the walk inserts only if skipping the line of b keeps strictly more common
    // lines. A tie deletes, and this must stay as in the code under test.
    while (x < n && y < m) {
      if (ia[ai + x] == ib[bj + y]) {
        if (whole) out.push_back({DiffOp::equal, a[ai + x]});
        // The increments come after the push above, which still needs the old x.
        matches.push_back({ai + x++, bj + y++});
      } else if (L[(x + 1) * w + y] < L[x * w + y + 1]) {
        if (whole) out.push_back({DiffOp::insert, b[bj + y]});
        ++y;
      } else {
        if (whole) out.push_back({DiffOp::remove, a[ai + x]});
        ++x;
      }
    }
    // Leftover lines are written only for a whole walk; in a split the caller fills them in as
    // gaps.
    for (; whole && x < n; ++x) out.push_back({DiffOp::remove, a[ai + x]});
    for (; whole && y < m; ++y) out.push_back({DiffOp::insert, b[bj + y]});
  };
  // A std::function, because the lambda calls itself by name.
  std::function<void(size_t, size_t, size_t, size_t)> split = [&](size_t ai, size_t n, size_t bj,
                                                                  size_t m) {
    if (n == 0 || m == 0) return;
    if (static_cast<int64_t>(n + 1) * static_cast<int64_t>(m + 1) <= kLineDiffTableCellCap)
      return table(ai, n, bj, m, false);
    const size_t mid = n / 2;
    // f[j] will count common lines between the first half of a and the window's first j lines,
    // r[j] those between the second half and the window from j on.
    std::vector<int32_t> f(m + 1, 0), r(m + 1, 0);
    for (size_t i = 0; i < mid; ++i) {
      // diag carries the previous row's value at j - 1, which f[j - 1] has already lost, so one
      // row can stand in for the whole table.
      int32_t diag = 0;
      for (size_t j = 1; j <= m; ++j) {
        const int32_t up = f[j];
        f[j] = ia[ai + i] == ib[bj + j - 1] ? diag + 1 : std::max(up, f[j - 1]);
        diag = up;
      }
    }
    // The mirror image: a and the window are read from their ends, and r[m] stays 0 for the empty
    // suffix.
    for (size_t i = n; i-- > mid;) {
      int32_t diag = 0;
      for (size_t j = m; j-- > 0;) {
        const int32_t down = r[j];
        r[j] = ia[ai + i] == ib[bj + j] ? diag + 1 : std::max(down, r[j + 1]);
        diag = down;
      }
    }
    size_t k = 0;
    int32_t best = -1;
    // The strict comparison keeps the smallest j on a tie: sums of 3, 4, 4 give k = 1.
    // linearMatches chooses the same way, and another choice could place tied lines differently.
    // Starting best at -1 makes j = 0 count even when its sum is 0.
    for (size_t j = 0; j <= m; ++j)
      if (f[j] + r[j] > best) {
        best = f[j] + r[j];
        k = j;
      }
    // The first half goes first, so that matches stay in ascending order.
    split(ai, mid, bj, k);
    split(ai + mid, n - mid, bj + k, m - k);
  };
  // The shared start comes off before the cap is checked, as in computeLineDiff; otherwise the two
  // could take different paths for the same texts.
  size_t p = 0;
  while (p < ia.size() && p < ib.size() && ia[p] == ib[p]) {
    out.push_back({DiffOp::equal, a[p]});
    ++p;
  }
  const size_t rn = ia.size() - p, rm = ib.size() - p;
  if (static_cast<int64_t>(rn + 1) * static_cast<int64_t>(rm + 1) <= kLineDiffTableCellCap) {
    table(p, rn, p, rm, true);
    return out;
  }
  split(p, rn, p, rm);
  size_t x = p, y = p;
  // Writes the unmatched lines before a match, removals ahead of insertions, and leaves x and y on
  // that match.
  auto gap = [&](size_t toI, size_t toJ) {
    for (; x < toI; ++x) out.push_back({DiffOp::remove, a[x]});
    for (; y < toJ; ++y) out.push_back({DiffOp::insert, b[y]});
  };
  for (const M& mt : matches) {
    gap(mt.i, mt.j);
    out.push_back({DiffOp::equal, a[mt.i]});
    ++x;
    ++y;
  }
  // Flushes what follows the last match, or everything after the shared start if nothing matched.
  gap(ia.size(), ib.size());
  return out;
}

// The same rows as the cell-by-cell comparison: under and over the cap, rows
// across whole words of 64 lines, few and many distinct lines, long runs of
// one line, a shared start, and the benchmark's every-tenth-line edit.
TEST(LineDiff, WordRowsMatchTheCellByCellComparison) {
  std::mt19937 rng(11);
  auto text = [&rng](int lines, int distinct, int repeatRun) {
    std::uniform_int_distribution<int> sym(0, distinct - 1), run(1, repeatRun);
    std::string t;
    for (int i = 0; i < lines;) {
      const std::string l = "l" + std::to_string(sym(rng));
      // The newline goes before each line but the first, and a run is cut short at the limit, so
      // the text has exactly the requested number of lines.
      for (int r = run(rng); r > 0 && i < lines; --r, ++i) t += (i ? "\n" : "") + l;
    }
    return t;
  };
  struct Case {
    // Before any shared start comes off, 64 and 128 lines end on a word boundary, 320 lines need
    // five words and so use the per-word counts of bitTableWalk, and 5000 by 900 gives 5001 * 901
    // = 4,505,901 cells, just over the cap.
    int na, nb, distinct, run;
  } cases[] = {
      {63, 64, 5, 1},        {64, 128, 3, 1},     {128, 320, 20, 2},  {300, 257, 200, 1},
      {1, 3000, 4, 1},       {3000, 1, 4, 1},     {2100, 2100, 2, 1}, {2600, 2600, 40, 1},
      {2600, 2700, 3000, 1}, {3000, 2800, 8, 30}, {5000, 900, 60, 3},
  };
  for (const auto& c : cases) {
    const std::string a = text(c.na, c.distinct, c.run), b = text(c.nb, c.distinct, c.run);
    EXPECT_EQ(computeLineDiff(a, b), cellByCellLineDiff(a, b))
        << c.na << "x" << c.nb << " of " << c.distinct;
    // The 400 shared lines make the compared window start away from 0, which checks that positions
    // are shifted back correctly.
    const std::string shared = text(400, 50, 1) + "\n";
    EXPECT_EQ(computeLineDiff(shared + a, shared + b), cellByCellLineDiff(shared + a, shared + b));
  }
  std::string a, b;
  for (int i = 0; i < 5000; ++i) {
    const std::string l =
        "    line " + std::to_string(i) + ": value-" + std::to_string(i * 7919 % 10007);
    a += l + "\n";
    b += (i % 10 == 0 ? l + " changed" : l) + "\n";
  }
  EXPECT_EQ(computeLineDiff(a, b), cellByCellLineDiff(a, b));
  // The split halves only the older text, so swapping the sides exercises different divisions.
  EXPECT_EQ(computeLineDiff(b, a), cellByCellLineDiff(b, a));
}

TEST(ComposeErrors, ExtractErrors) {
  struct Case {
    ApiError error;
    std::vector<std::string> want;
  } cases[] = {
      {ApiError::api(400, R"({"errors": ["services: required", "web: image missing"]})"),
       {"services: required", "web: image missing"}},
      {ApiError::api(400, R"({"errors": [3, {"a": 1}]})"), {"3", R"({"a":1})"}},
      {ApiError::api(409, R"({"error": "name already taken"})"),
       {R"({"error": "name already taken"})"}},
      {ApiError::api(500, "plain text\n"), {"plain text\n"}},
      {ApiError::api(400, R"(["a"])"), {R"(["a"])"}},
      {ApiError::api(400, R"({"errors": "one"})"), {R"({"errors": "one"})"}},
      {ApiError::transport("connection refused"),
       {ApiError::transport("connection refused").toString()}},
  };
  // Items that are not strings come back as compact JSON, so {"a": 1} loses its space. A body
  // without an "errors" array comes back unchanged, trailing newline included.
  for (const auto& c : cases) EXPECT_EQ(extractErrors(c.error), c.want) << c.error.error;
  EXPECT_EQ(joinLines({"a", "b"}), "a\nb");
}

}  // namespace
}  // namespace vl::app
