// Golden files: each testdata/parse/NAME.yaml has its parse result in NAME.json.
// Run with VL_UPDATE_GOLDEN=1 to rewrite them after an intended change.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/compose_json.h"

namespace vl::compose {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  // Binary mode keeps line endings as they are on disk; the comparisons are byte for byte.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(VL_COMPOSE_TESTDATA) / "parse")) {
    if (e.path().extension() == ".yaml") out.push_back(e.path());
  }
  // A directory iterator promises no order, so sorting makes runs and their failure output
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Fixtures, ParseMatchesGoldenJson) {
  bool update = std::getenv("VL_UPDATE_GOLDEN") != nullptr;
  auto files = fixtures();
  // Without a lower bound, an empty fixture folder would let the loop below pass without testing
  // anything.
  ASSERT_GE(files.size(), 5u);
  for (const auto& yamlPath : files) {
    // The dump is indented by 2 and ends in a newline, and the stored files must have exactly that
    // form.
    std::string got = json::Dump(ToJson(Parse(readFile(yamlPath))), 2) + "\n";
    fs::path golden = yamlPath;
    golden.replace_extension(".json");
    // In update mode nothing is compared, so such a run says nothing about correctness.
    if (update) {
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, readFile(golden)) << yamlPath;
  }
}

TEST(Fixtures, RenderThenParseGivesTheServicesBack) {
  int visual = 0;
  for (const auto& path : fixtures()) {
    auto first = Parse(readFile(path));
    // A text that is not visually editable is skipped, as the round trip is promised for the
    // others alone.
    if (!first.visual_editable) continue;
    visual++;
    auto text = Render(first.services);
    ASSERT_TRUE(text) << path << ": " << text.error().Message();
    auto second = Parse(*text);
    EXPECT_TRUE(second.valid) << path;
    EXPECT_TRUE(second.visual_editable) << path;
    // The services must survive the trip, though the text may differ from the fixture's. The next
    // check renders once more and expects the same text, so rendering settles after one pass.
    EXPECT_EQ(second.services, first.services) << path;
    EXPECT_EQ(Render(second.services).value_or(""), *text) << path;
  }
  // Makes sure the skip above did not leave the test with nearly nothing to check.
  EXPECT_GE(visual, 2);
}

TEST(Fixtures, WritingTheTreeKeepsItsMeaning) {
  for (const auto& path : fixtures()) {
    std::string text = readFile(path);
    auto doc = yaml::Read(text);
    ASSERT_TRUE(doc) << path;
    std::string written = yaml::Write(doc->Root());
    // Written YAML may be laid out differently, so the parse results are compared instead of the
    // texts.
    EXPECT_EQ(ParseResultJson(Parse(written)), ParseResultJson(Parse(text))) << path << "\n"
                                                                             << written;
    // A second view of the same promise: describing the changes between both texts must find none.
    EXPECT_TRUE(DescribeChanges(text, written).empty()) << path;
  }
}

}  // namespace
}  // namespace vl::compose
