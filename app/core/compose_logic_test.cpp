// The Compose screens' logic: number fields of the visual editor, service
// forms, variable rows, the line comparison and error items.

#include "app/core/compose_logic.h"

#include <random>

#include <gtest/gtest.h>

namespace vl::app {
namespace {

TEST(ComposeNumbers, TextToNumber) {
  using F = ServiceForm::Field;
  struct Case {
    F field;
    const char* text;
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
    auto out = f.toDraft();
    EXPECT_EQ(ServiceForm::fieldValid(c.field, c.text), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_TRUE(out.marked.empty()) << c.text;
      EXPECT_EQ(out.draft.*member, *c.want) << c.text;
    } else {
      ASSERT_EQ(out.marked.size(), 1u) << c.text;
      EXPECT_EQ(out.marked[0], c.field);
    }
  }
}

TEST(ComposeNumbers, NumberToText) {
  EXPECT_EQ(coresText(1'500'000'000), "1.5");
  EXPECT_EQ(coresText(2'000'000'000), "2.0");
  EXPECT_EQ(coresText(250'000'000), "0.25");
  EXPECT_EQ(coresText(0), "");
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
  EXPECT_EQ(back.draft.memoryLimitBytes, 99'614'720);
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

std::string render(const std::vector<DiffLine>& d) {
  std::string out;
  for (const auto& l : d)
    out += (l.op == DiffOp::equal ? "=" : l.op == DiffOp::insert ? "+" : "-") + l.text + "|";
  return out;
}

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
    std::uniform_int_distribution<int> len(0, 12), sym(0, 3);
    std::string t;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      if (i) t += "\n";
      t += static_cast<char>('a' + sym(rng));
    }
    return t;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string a = text(), b = text();
    ASSERT_EQ(computeLineDiff(a, b), computeLineDiffTable(a, b)) << a << " / " << b;
  }
}

size_t equalCount(const std::vector<DiffLine>& d) {
  return static_cast<size_t>(std::count_if(d.begin(), d.end(), [](const DiffLine& l) { return l.op == DiffOp::equal; }));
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
  ASSERT_GT(2601LL * 2601, kLineDiffTableCellCap);
  auto fast = computeLineDiff(a, b);
  auto slow = computeLineDiffTable(a, b);
  EXPECT_EQ(equalCount(fast), equalCount(slow));
  std::string ra, rb;
  for (const auto& l : fast) {
    if (l.op != DiffOp::insert) ra += l.text + "\n";
    if (l.op != DiffOp::remove) rb += l.text + "\n";
  }
  EXPECT_EQ(ra, a + "\n");
  EXPECT_EQ(rb, b + "\n");
}

TEST(ComposeErrors, ExtractErrors) {
  struct Case {
    ApiError error;
    std::vector<std::string> want;
  } cases[] = {
      {ApiError::api(400, R"({"errors": ["services: required", "web: image missing"]})"),
       {"services: required", "web: image missing"}},
      {ApiError::api(400, R"({"errors": [3, {"a": 1}]})"), {"3", R"({"a":1})"}},
      {ApiError::api(409, R"({"error": "name already taken"})"), {R"({"error": "name already taken"})"}},
      {ApiError::api(500, "plain text\n"), {"plain text\n"}},
      {ApiError::api(400, R"(["a"])"), {R"(["a"])"}},
      {ApiError::api(400, R"({"errors": "one"})"), {R"({"errors": "one"})"}},
      {ApiError::transport("connection refused"), {ApiError::transport("connection refused").toString()}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractErrors(c.error), c.want) << c.error.error;
  EXPECT_EQ(joinLines({"a", "b"}), "a\nb");
}

}  // namespace
}  // namespace vl::app
