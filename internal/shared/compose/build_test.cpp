/*
 * Pins the build functions' results for small Compose texts given as literals, with no files or
 * running builds involved. Most tests walk a table of inputs and exact outputs, and a local helper
 * wraps one build value in a one-service document so that reading, interpolation and path checks
 * run together. Error texts, the settings hash and the rewritten YAML are compared in full or by
 * fixed prefix, so a change of wording or layout shows up here.
 */
#include <gtest/gtest.h>

#include "internal/shared/compose/compose.h"

namespace vl::compose {
namespace {

using Env = std::map<std::string, std::string>;

// A build key with a null value still counts. A "services" list and unreadable YAML both give
// false, not an error.
TEST(Build, HasBuild) {
  EXPECT_TRUE(HasBuild("services:\n  web:\n    build:\n"));
  EXPECT_TRUE(HasBuild("services:\n  a: {image: x}\n  web: {build: {context: .}}\n"));
  EXPECT_FALSE(HasBuild("services:\n  web: {image: x}\n"));
  EXPECT_FALSE(HasBuild("services: [build]\n"));
  EXPECT_FALSE(HasBuild("services: {web: [\n"));
}

// One build value under a service "web", read from the directory `dir`.
Result<BuildSpec> spec(const std::string& build, std::string_view dir, const Env& env = {}) {
  // The value is pasted in as YAML source, so it must fit on one line and carry its own quotes. An
  // empty string leaves "build:" with a null value.
  auto specs = BuildSpecs("services:\n  web:\n    build: " + build + "\n", dir, env);
  if (!specs) return std::unexpected(specs.error());
  EXPECT_EQ(specs->size(), 1u);
  // The size check above does not stop the test; at() throws on an empty list where [] would be
  // undefined behaviour.
  return specs->at(0);
}

// Covers how the Compose file's directory and the context combine: "../api" from "deploy" gives
// "api", and a null build gives "deploy" itself. A Dockerfile made of blanks and an unset variable
// falls back to the default name.
TEST(Build, Contexts) {
  struct Case {
    const char* build;
    const char* dir;
    const char* context;
    const char* dockerfile;
  } cases[] = {
      {"", "deploy", "deploy", "Dockerfile"},
      {"./api", "deploy", "deploy/api", "Dockerfile"},
      {"../api", "deploy", "api", "Dockerfile"},
      {".", "", ".", "Dockerfile"},
      {".", ".", ".", "Dockerfile"},
      {"{context: app//x/, dockerfile: docker/../Dockerfile}", "", "app/x", "Dockerfile"},
      {"{dockerfile: ' ${EMPTY} '}", "a/b", "a/b", "Dockerfile"},
      {"{dockerfile: build/Dockerfile.prod}", "", ".", "build/Dockerfile.prod"},
  };
  for (const auto& c : cases) {
    auto s = spec(c.build, c.dir);
    // Stops the test on an error, because the lines after it dereference the result.
    ASSERT_TRUE(s) << c.build << ": " << s.error().Message();
    EXPECT_EQ(s->service, "web");
    EXPECT_EQ(s->context, c.context) << c.build;
    EXPECT_EQ(s->dockerfile, c.dockerfile) << c.build;
  }
}

// Paths are read from "deploy", so "../.." leaves the repository by one level. The ${REMOTE} case
// proves that the URL check sees the expanded value, and the ${CTX:?} case that an empty message
// adds no trailing colon.
TEST(Build, Errors) {
  Env env{{"REMOTE", "https://github.com/x/y.git"}};
  struct Case {
    const char* build;
    const char* error;
  } cases[] = {
      {"../..", R"(service "web": build context "../.." is outside the repository)"},
      {"/srv/app",
       R"(service "web": build context "/srv/app" must be relative to the Compose file)"},
      {"git@github.com:x/y.git",
       "service \"web\": remote build contexts aren't supported \xE2\x80\x94 the context must be a "
       "directory in the linked repository"},
      {"${REMOTE}",
       "service \"web\": remote build contexts aren't supported \xE2\x80\x94 the context must be a "
       "directory in the linked repository"},
      {"{dockerfile: ../Dockerfile}",
       R"(service "web": dockerfile "../Dockerfile" must be inside the build context)"},
      {"{dockerfile: /Dockerfile}",
       R"(service "web": dockerfile "/Dockerfile" must be relative to the build context)"},
      {"{ssh: default, context: .}", R"(service "web": build ssh isn't supported)"},
      {"{secrets: [a]}", R"(service "web": build secrets isn't supported)"},
      {"{dockerfile_inline: FROM x}",
       "service \"web\": build dockerfile_inline isn't supported \xE2\x80\x94 commit the "
       "Dockerfile to the repository"},
      {"[a]", R"(service "web": build must be a path or a mapping)"},
      {"{args: x}", R"(service "web": build args: must be a mapping or a list)"},
      {"{args: {V: '${VERSION:?required}'}}",
       R"(service "web": build args: required variable VERSION is missing a value: required)"},
      {"{target: '${T'}", R"(service "web": build target: invalid template: "${T")"},
      {"'${CTX:?}'", R"(service "web": build context: required variable CTX is missing a value)"},
  };
  for (const auto& c : cases) {
    auto s = spec(c.build, "deploy", env);
    ASSERT_FALSE(s) << c.build;
    // Comparing the whole message fixes the order of its parts: the service, then the field, then
    // the reason.
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // The text fails before any service is known, so the message starts with the position and has no
  // service prefix.
  auto yamlError = BuildSpecs("services: [\n", ".", {});
  ASSERT_FALSE(yamlError);
  EXPECT_TRUE(yamlError.error().Message().starts_with("line "));
}

// Uses the list form for args and the mapping form for labels, so both ways of reading names and
// values are covered. V is set to 2, so the default in ${V:-1} is not used, while NOPE is unset
// and D becomes 1.
TEST(Build, ArgsLabelsAndFlags) {
  Env env{{"TOKEN", "t0k"}, {"V", "2"}};
  auto s = spec(
      "{context: app, target: prod, no_cache: true, args: [A=1, TOKEN, MISSING, B=x=y, "
      "'C=${V:-1}', "
      "'D=${NOPE:-1}'], labels: {team: web, TOKEN: null, MISSING: null, v: '${V}'}}",
      "", env);
  ASSERT_TRUE(s) << s.error().Message();
  // MISSING has no value in the text or the environment and must be absent, not present and empty.
  EXPECT_EQ(s->args, (Env{{"A", "1"}, {"B", "x=y"}, {"C", "2"}, {"D", "1"}, {"TOKEN", "t0k"}}));
  EXPECT_EQ(s->labels, (Env{{"TOKEN", "t0k"}, {"team", "web"}, {"v", "2"}}));
  EXPECT_EQ(s->target, "prod");
  EXPECT_TRUE(s->no_cache);
  // Spellings that other YAML readers may take as true must leave the flag off here.
  for (const char* v : {"True", "yes", "1"}) {
    EXPECT_FALSE(spec(std::string("{no_cache: ") + v + "}", "")->no_cache) << v;
  }
}

// The literal digest guards the exact text that is hashed: reordering its lines or changing a
// separator would give existing settings a new key.
TEST(Build, SettingsKeyAndTag) {
  BuildSpec s{.service = "Web_App",
              .context = "app",
              .dockerfile = "Dockerfile",
              .args = {{"VERSION", "1.2"}},
              .labels = {{"team", "web"}}};
  // sha256 of "context=app\ndockerfile=Dockerfile\ntarget=\narg:VERSION=1.2\nlabel:team=web\n"
  EXPECT_EQ(SettingsKey(s), "17c123cfe3ff6c78ef090989c6437eefa7ffe59cc22e251c480c6d5f3d99d92e");
  // The id is cut to "0f8fad5b", "Web_App" becomes "web-app" and the commit keeps its first twelve
  // characters.
  std::string tag = BuildTag("0f8fad5b-d9cb-469f-a165-70867728950e",
                             "0123456789abcdef0123456789abcdef01234567", s);
  EXPECT_EQ(tag, "vtlw-build/0f8fad5b-web-app:0123456789ab-" + SettingsKey(s).substr(0, 10));
  EXPECT_EQ(BuildTag("ab-c", "12", s), "vtlw-build/abc-web-app:12-" + SettingsKey(s).substr(0, 10));

  // Renaming the service and setting no_cache must leave the key alone; changing one argument from
  // 1.2 to 1.3 must not.
  BuildSpec other = s;
  other.service = "web";
  other.no_cache = true;
  EXPECT_EQ(SettingsKey(other), SettingsKey(s));
  other.args["VERSION"] = "1.3";
  EXPECT_NE(SettingsKey(other), SettingsKey(s));
}

// Leading and trailing separators vanish, inner runs shrink to one dash, and a name with nothing
// usable becomes "service".
TEST(Build, ImageNameComponent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Web_App", "web-app"}, {"__x__", "x"},       {"...", "service"}, {"web", "web"},
               {"Web", "web"},         {"a..b--c", "a-b-c"}, {"", "service"}};
  for (const auto& c : cases) EXPECT_EQ(ImageNameComponent(c.in), c.out) << c.in;
}

// An absolute path cannot climb above its root, whereas a relative one keeps the ".." elements
// that nothing cancels.
TEST(Build, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},
               {"a//b/", "a/b"},
               {"./a/./b", "a/b"},
               {"a/../..", ".."},
               {"../../a", "../../a"},
               {"/../a", "/a"},
               {"a/b/../c", "a/c"},
               {".", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// The three services cover an image to be added, an image to be replaced, and a service without a
// tag.
TEST(Build, PinBuiltImages) {
  const char* text =
      "services:\n"
      "  web:\n"
      "    build: .\n"
      "    pull_policy: build\n"
      "    ports: [\"8080:80\"]\n"
      "  api:\n"
      "    image: old\n"
      "    build: {context: api}\n"
      "    environment: {PORT: \"8080\"}\n"
      "  other:\n"
      "    build: other\n";
  // "web" gains an image as its first key and loses pull_policy, "api" keeps its image key in
  // place with a new value, and "other" still builds.
  auto out = PinBuiltImages(text, {{"web", "vtlw-build/abc-web:1-2"}, {"api", "vtlw-build/x:1"}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            "services:\n"
            "  web:\n"
            "    image: vtlw-build/abc-web:1-2\n"
            "    ports: [\"8080:80\"]\n"
            "  api:\n"
            "    image: vtlw-build/x:1\n"
            "    environment: {PORT: \"8080\"}\n"
            "  other:\n"
            "    build: other\n");
  // The comment and the quotes survive because this text is handed back without being rewritten.
  const char* noServices = "# comment kept\nversion: '3'\n";
  EXPECT_EQ(*PinBuiltImages(noServices, {{"web", "x"}}), noServices);
  // Unreadable text is an error even when there are no tags to apply.
  EXPECT_FALSE(PinBuiltImages("services: [\n", {}));
}

}  // namespace
}  // namespace vl::compose
