// Randomised robustness run (fixed seed, so failures reproduce): mutated
// references and patterns never crash or hang the parser and matcher, and
// whatever parses reads back as itself and approves itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/shared/imageref/imageref.h"

namespace vl::imageref {
namespace {

TEST(MutationTest, HundredThousandInputs) {
  const std::vector<std::string> seeds = {
      "nginx",
      "nginx:1.25",
      "team/app:2",
      "ghcr.io/org/sub/app:v1@sha256:" + std::string(64, 'c'),
      "localhost:5000/a_b/c-d:x",
      "[::1]:5000/app",
      "*nginx*",
      "ghcr.io/team/",
      "index.docker.io/library/busybox@sha512:" + std::string(128, 'd'),
  };
  const std::string alphabet = "abcAZ09._-/:@*[] \t\n\xff\x80+=";
  std::mt19937_64 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  int parsed = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string s = seeds[pick(seeds.size())];
    int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : pick(s.size() + 1);
      switch (pick(5)) {
        case 0:  // insert
          s.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:  // delete
          if (at < s.size()) s.erase(at, 1 + pick(4));
          break;
        case 2:  // replace
          if (at < s.size()) s[at] = alphabet[pick(alphabet.size())];
          break;
        case 3:  // duplicate a chunk
          if (at < s.size()) s.insert(at, s.substr(at, 1 + pick(16)));
          break;
        default:  // splice in another seed
          s.insert(at, seeds[pick(seeds.size())].substr(0, pick(20)));
          break;
      }
    }
    if (pick(1000) == 0) s += std::string(20000 + pick(20000), alphabet[pick(alphabet.size())]);
    const std::string& pattern = seeds[pick(seeds.size())];

    auto r = ParseNormalized(s);
    if (r) {
      ++parsed;
      auto again = ParseNormalized(r->String());
      ASSERT_TRUE(again) << s;
      ASSERT_EQ(again->String(), r->String()) << s;
      ASSERT_TRUE(MatchesPattern(s, s)) << s;
      ASSERT_TRUE(ValidatePattern(s)) << s;
    }
    (void)MatchesPattern(s, pattern);
    (void)MatchesPattern(pattern, s);
    (void)ValidatePattern(s);
    (void)GlobMatch(s, pattern);
  }
  // The mutations must keep a fair share of valid references, or the run
  // would only exercise the first rejection.
  EXPECT_GT(parsed, 10000);
}

}  // namespace
}  // namespace vl::imageref
