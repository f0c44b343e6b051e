// Randomised mutations of the fixture corpus through every entry point: nothing
// may crash, hang or throw, and the results keep their invariants. The seed is
// fixed so a failure reproduces; VL_MUTATION_SEED and VL_MUTATION_ITERATIONS
// run a longer exploration by hand (e.g. under AddressSanitizer).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/compose_json.h"
#include "internal/shared/compose/project.h"

namespace vl::compose {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(VL_COMPOSE_TESTDATA) / "corpus")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  static constexpr std::string_view kAlphabet = "{}[]:,-&*!|>'\"#\n \t$%<?~@`\\=./0123456789ax";
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; r++) {
    size_t pos = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:  // insert a syntax character
        s.insert(pos, 1, kAlphabet[pick(kAlphabet.size())]);
        break;
      case 1:  // delete a run
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 2:  // flip a byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 3: {  // splice in part of another file
        const std::string& other = pool[pick(pool.size())];
        size_t from = pick(other.size());
        s.insert(pos, other.substr(from, 1 + pick(64)));
        break;
      }
      case 4: {  // duplicate a run (deep nesting, repeated keys)
        if (s.empty()) break;
        size_t from = pick(s.size());
        std::string run = s.substr(from, 1 + pick(16));
        for (size_t k = pick(6); k > 0; k--) s.insert(pos, run);
        break;
      }
      default:  // truncate
        s.resize(pos);
        break;
    }
  }
  return s;
}

TEST(Mutation, EveryEntryPointSurvivesMutatedInput) {
  auto pool = corpus();
  ASSERT_FALSE(pool.empty());
  auto envNumber = [](const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
  };
  std::mt19937_64 rng(envNumber("VL_MUTATION_SEED", 20261215));
  Variables env{{"TAG", "1"}, {"RESTART", "no"}};
  const int iterations = static_cast<int>(envNumber("VL_MUTATION_ITERATIONS", 3000));
  for (int i = 0; i < iterations; i++) {
    const std::string& seed = pool[static_cast<size_t>(i) % pool.size()];
    std::string text = mutate(seed, pool, rng);
    SCOPED_TRACE(testing::Message() << "iteration " << i << ": " << testing::PrintToString(text));

    ParseResult r = Parse(text);
    EXPECT_EQ(r.valid, r.errors.empty());
    if (!r.valid) {
      EXPECT_FALSE(r.visual_editable);
    }
    EXPECT_FALSE(ParseResultJson(r).empty());
    if (r.visual_editable) {
      // Whatever the editor can show, it can write back.
      bool namesOk = true;
      for (const auto& s : r.services) {
        namesOk = namesOk && !s.name.empty() &&
                  s.name.find_first_not_of(
                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                      "0123456789._-") == std::string::npos &&
                  s.image.find_first_not_of(" \t\n\r\v\f") != std::string::npos;
      }
      if (namesOk) {
        auto rendered = Render(r.services);
        EXPECT_TRUE(rendered);
        if (rendered) {
          EXPECT_TRUE(Parse(*rendered).valid);
        }
      }
    }

    auto doc = yaml::Read(text);
    if (doc) {
      // The writer keeps the meaning of whatever it was given.
      std::string written = yaml::Write(doc->Root());
      auto again = yaml::Read(written);
      EXPECT_TRUE(again) << written;
      if (again) {
        EXPECT_EQ(yaml::Canonical(again->Root()), yaml::Canonical(doc->Root())) << written;
      }
    }

    auto p = Load(text, {.project_name = "fuzz", .environment = env});
    if (p) {
      for (const auto& s : p->services) EXPECT_TRUE(!s.networks.empty() || !s.network_mode.empty());
    }
    DescribeChanges(seed, text);
    HasBuild(text);
    (void)BuildSpecs(text, "deploy", env);
    (void)PinBuiltImages(text, {{"web", "vtlw-build/x:1"}, {"api", "y"}});
    MissingVariables(text, env);
  }
}

}  // namespace
}  // namespace vl::compose
