/*
 * Checks the change descriptions against exact lines, using pairs of small Compose texts. The
 * table covers what must count as a change, what must not, and the order of the lines: services by
 * name first, then top-level keys by name. A second test calls the environment comparison directly
 * with maps, without any YAML.
 */
#include <gtest/gtest.h>

#include "internal/shared/compose/compose.h"

namespace vl::compose {
namespace {

using Lines = std::vector<std::string>;

// List against mapping is reported even though the variables match, because the two forms differ
// as values. Aliases are followed before comparing, but a merge key is not applied: "<<" shows as
// a removed key beside the added "restart". Unreadable old text makes each new service "added".
TEST(DescribeChanges, Table) {
  struct Case {
    const char* name;
    const char* old_text;
    const char* new_text;
    Lines lines;
  } cases[] = {
      {"equal up to formatting",
       "services:\n  web:\n    image: nginx\n    environment: {A: '1', B: x}\n",
       "# comment\nservices:\n  web:\n      environment:\n        B: \"x\"\n        A: '1'\n"
       "      image: \"nginx\"\n",
       {}},
      {"added, removed, changed",
       "services:\n  web: {image: a}\n  db: {image: pg}\n",
       "services:\n  web: {image: b}\n  cache: {image: redis}\n",
       {R"(service "cache" added)", R"(service "db" removed)", R"(service "web": image)"}},
      {"environment list change",
       "services:\n  w: {environment: [A=1, B=2]}\n",
       "services:\n  w: {environment: [A=1, B=3]}\n",
       {R"(service "w": environment (~B))"}},
      {"list to map with the same variables",
       "services:\n  w: {environment: [A=1]}\n",
       "services:\n  w: {environment: {A: 1}}\n",
       {R"(service "w": environment)"}},
      {"added, changed, removed variables",
       "services:\n  w: {environment: {A: 1, B: 2, C: 3}}\n",
       "services:\n  w: {environment: {A: 1, B: 9, D: 4}}\n",
       {R"(service "w": environment (~B, +D, -C))"}},
      {"type change",
       "services:\n  w: {ports: [8080]}\n",
       "services:\n  w: {ports: ['8080']}\n",
       {R"(service "w": ports)"}},
      {"top-level keys",
       "services:\n  w: {image: a}\nvolumes: {data: {}}\n",
       "services:\n  w: {image: a, restart: always}\nvolumes: {data: {driver: x}}\nnetworks: {}\n",
       {R"(service "w": restart)", "top-level networks", "top-level volumes"}},
      {"unreadable old text",
       "services: [\n",
       "services:\n  b: {image: x}\n  a: {image: y}\nname: app\n",
       {R"(service "a" added)", R"(service "b" added)", "top-level name"}},
      {"null service becomes a mapping",
       "services:\n  w:\n",
       "services:\n  w: {image: x, restart: always}\n",
       {R"(service "w": image, restart)"}},
      {"a merge key is a key like any other",
       "x-base: &b {restart: always}\nservices:\n  w: {<<: *b, image: x}\n",
       "x-base: &b {restart: always}\nservices:\n  w: {image: x, restart: always}\n",
       {R"(service "w": <<, restart)"}},
      {"aliases compare by value",
       "x-e: &e {A: 1}\nservices:\n  w: {environment: *e}\n",
       "x-e: &e {A: 1}\nservices:\n  w: {environment: {A: 1}}\n",
       {}},
  };
  // Vector equality also checks the order and that there are no extra lines; the case name
  // identifies a failing row.
  for (const auto& c : cases) EXPECT_EQ(DescribeChanges(c.old_text, c.new_text), c.lines) << c.name;
}

// Equal maps give an empty string, which the caller uses to leave out the brackets. D is added
// with an empty value and must still count as new.
TEST(DescribeEnvChanges, Table) {
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(DescribeEnvChanges({}, {}), "");
  EXPECT_EQ(DescribeEnvChanges(Env{{"A", "1"}}, Env{{"A", "1"}}), "");
  EXPECT_EQ(DescribeEnvChanges(Env{{"A", "1"}, {"B", "2"}, {"C", "3"}},
                               Env{{"A", "1"}, {"B", "x"}, {"D", ""}}),
            "~B, +D, -C");
}

}  // namespace
}  // namespace vl::compose
