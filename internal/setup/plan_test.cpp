/*
 * Checks the plan's rules, the home lookup and the JSON form through the functions of plan.h. The
 * two validation tables start each case from a plan that passes, change it and compare the whole
 * error text, which shows both that the plan was refused and which rule refused it first. The JSON
 * tests cover the exact output, a round trip, partial documents, the stream position after
 * reading, and refusals.
 */
#include "internal/setup/plan.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/setup/gojson.h"
#include "internal/setup/setup_testutil.h"

namespace vl::setup {
namespace {

constexpr const char* kHome = "/home/ana";

// These repeat the wording in validatePlan in full, so a text changed there has to be changed here
// as well.
const char* kMode = "choose local setup or an existing server";
const char* kClean = "installation paths must be absolute, clean paths";
const char* kSpace = "installation paths must not have leading or trailing whitespace";
const char* kAppName = "app location must end in vantorel-wick";
const char* kInHome = "choose an app data folder inside your home directory";
const char* kSeparate = "app and data folders must be separate";
const char* kURL =
    "provide a valid HTTP(S) control-plane URL without credentials or query parameters";
const char* kLocalURL =
    "local setup uses http://localhost:8080; choose existing-server mode for another address";
const char* kRuntime = "a container runtime is mandatory; declining it exits setup";
const char* kDatabase = "PostgreSQL is mandatory; declining it exits setup";
const char* kDatabaseURL =
    "provide an existing PostgreSQL database URL including a dedicated database name";
const char* kSocket = "choose an existing runtime's absolute unix:// socket path";
const char* kLimits = "resource limits are outside the supported range";

// A change to a passing plan and the message it should cause. The change must leave the earlier
// rules satisfied, or another message comes first.
struct Case {
  const char* name;
  std::function<void(Plan&)> change;
  const char* want;  // nullptr: valid
};

Plan remote() {
  Plan p = DefaultLinuxPlan(kHome);
  p.Mode = "remote";
  p.APIURL = "https://cp.example.com:9443/vl";
  return p;
}

// A row's message depends on the order of checks in validatePlan. An added carriage return gives
// kClean although it is also white space, because cleanAbsolute refuses line breaks before
// hasSurroundingSpace runs; a no-break space passes the first check and gives kSpace.
TEST(PlanValidation, RulesInOrderWithBoundaries) {
  // The NUL row gives the string length, 27, because a constructor taking only the pointer would
  // stop after "/home/ana/a". The limit rows stand on both sides of each bound, such as 128 and
  // 129 CPUs.
  const std::vector<Case> cases = {
      {"defaults", [](Plan&) {}, nullptr},
      {"empty mode", [](Plan& p) { p.Mode = ""; }, kMode},
      {"mode case matters", [](Plan& p) { p.Mode = "Local"; }, kMode},
      {"app trailing slash", [](Plan& p) { p.AppPath += "/"; }, kClean},
      {"app relative", [](Plan& p) { p.AppPath = "home/ana/vantorel-wick"; }, kClean},
      {"app empty", [](Plan& p) { p.AppPath = ""; }, kClean},
      {"app dot element", [](Plan& p) { p.AppPath = "/home/ana/./vantorel-wick"; }, kClean},
      {"app dotdot element", [](Plan& p) { p.AppPath = "/home/x/../ana/vantorel-wick"; }, kClean},
      {"app double slash", [](Plan& p) { p.AppPath = "/home/ana//vantorel-wick"; }, kClean},
      {"app line feed", [](Plan& p) { p.AppPath = "/home/ana/a\nb/vantorel-wick"; }, kClean},
      {"app NUL", [](Plan& p) { p.AppPath = std::string("/home/ana/a\0b/vantorel-wick", 27); },
       kClean},
      {"app trailing space", [](Plan& p) { p.AppPath += " "; }, kSpace},
      {"data trailing no-break space", [](Plan& p) { p.DataPath += "\u00a0"; }, kSpace},
      {"data carriage return", [](Plan& p) { p.DataPath += "\r"; }, kClean},
      // Both paths pass the form rules before the name rule is looked at.
      {"data rule before app name",
       [](Plan& p) {
         // Clean but wrongly named, so checking the name inside the path loop would give kAppName
         // here.
         p.AppPath = "/home/ana/Vantorelwick";
         p.DataPath = "data";
       },
       kClean},
      {"app named Vantorelwick", [](Plan& p) { p.AppPath = "/home/ana/.local/opt/Vantorelwick"; },
       kAppName},
      {"app at root", [](Plan& p) { p.AppPath = "/"; }, kAppName},
      {"data is home", [](Plan& p) { p.DataPath = kHome; }, kInHome},
      {"data is root", [](Plan& p) { p.DataPath = "/"; }, kInHome},
      {"data in a sibling home", [](Plan& p) { p.DataPath = "/home/anabel/setup"; }, kInHome},
      {"data outside home", [](Plan& p) { p.DataPath = "/var/lib/vl"; }, kInHome},
      {"data inside app", [](Plan& p) { p.DataPath = p.AppPath + "/data"; }, kSeparate},
      {"app inside data",
       [](Plan& p) {
         // Clean and inside home, so the plan gets as far as the separation rule, where the app
         // path starts with "/home/ana/vl/".
         p.DataPath = "/home/ana/vl";
         p.AppPath = "/home/ana/vl/vantorel-wick";
       },
       kSeparate},
      {"same folder",
       [](Plan& p) {
         // Equal paths need their own comparison: neither starts with the other plus "/".
         p.AppPath = "/home/ana/vantorel-wick";
         p.DataPath = "/home/ana/vantorel-wick";
       },
       kSeparate},
      {"data beside app with common prefix", [](Plan& p) { p.DataPath = p.AppPath + "-data"; },
       nullptr},
      {"url scheme ftp", [](Plan& p) { p.APIURL = "ftp://localhost:8080"; }, kURL},
      {"url without host", [](Plan& p) { p.APIURL = "http://:8080"; }, kURL},
      {"url without scheme", [](Plan& p) { p.APIURL = "localhost:8080"; }, kURL},
      {"url with user", [](Plan& p) { p.APIURL = "http://admin@localhost:8080"; }, kURL},
      {"url with query", [](Plan& p) { p.APIURL = "http://localhost:8080?a=1"; }, kURL},
      {"url with fragment", [](Plan& p) { p.APIURL = "http://localhost:8080#top"; }, kURL},
      {"url with space in host", [](Plan& p) { p.APIURL = "http://local host:8080"; }, kURL},
      {"url with bad port", [](Plan& p) { p.APIURL = "http://localhost:80a"; }, kURL},
      {"url scheme in upper case is a URL", [](Plan& p) { p.APIURL = "HTTP://localhost:8080"; },
       kLocalURL},
      {"local url trailing slash", [](Plan& p) { p.APIURL = "http://localhost:8080/"; }, kLocalURL},
      {"local url loopback address", [](Plan& p) { p.APIURL = "http://127.0.0.1:8080"; },
       kLocalURL},
      {"runtime empty", [](Plan& p) { p.Runtime = ""; }, kRuntime},
      {"runtime unknown", [](Plan& p) { p.Runtime = "docker"; }, kRuntime},
      {"database empty", [](Plan& p) { p.Database = ""; }, kDatabase},
      {"database declined", [](Plan& p) { p.Database = "none"; }, kDatabase},
      {"existing database, root path",
       [](Plan& p) {
         p.Database = "existing";
         p.DatabaseURL = "postgres://vl:pw@db.lan:5432/";
       },
       kDatabaseURL},
      {"existing database, slashes only",
       [](Plan& p) {
         p.Database = "existing";
         // Dropping just one leading slash would leave "//" and let this through.
         p.DatabaseURL = "postgres://vl:pw@db.lan:5432///";
       },
       kDatabaseURL},
      {"existing database, named",
       [](Plan& p) {
         p.Database = "existing";
         // A user and password are accepted here, unlike in the API URL.
         p.DatabaseURL = "postgres://vl:pw@db.lan:5432/vantorelwick";
       },
       nullptr},
      {"existing database, postgresql scheme and query",
       [](Plan& p) {
         p.Database = "existing";
         p.DatabaseURL = "postgresql://db.lan/vl?sslmode=disable";
       },
       nullptr},
      {"existing database, other scheme",
       [](Plan& p) {
         p.Database = "existing";
         p.DatabaseURL = "mysql://db.lan/vl";
       },
       kDatabaseURL},
      {"existing database, no host",
       [](Plan& p) {
         p.Database = "existing";
         // Nothing stands between the second and third slash, so the host is empty, while the path
         // "/vl" would pass.
         p.DatabaseURL = "postgres:///vl";
       },
       kDatabaseURL},
      {"installed database ignores the URL", [](Plan& p) { p.DatabaseURL = "junk"; }, nullptr},
      {"existing runtime, bare path",
       [](Plan& p) {
         p.Runtime = "existing-docker";
         p.Socket = "/var/run/docker.sock";
       },
       kSocket},
      {"existing runtime, relative unix URL",
       [](Plan& p) {
         p.Runtime = "existing-podman";
         // With two slashes, "run" stands where a URL has its host, so this is no absolute path.
         p.Socket = "unix://run/podman.sock";
       },
       kSocket},
      {"existing runtime, line feed",
       [](Plan& p) {
         p.Runtime = "existing-docker";
         p.Socket = "unix:///run/docker.sock\n";
       },
       kSocket},
      {"installed runtime ignores the socket", [](Plan& p) { p.Socket = "tcp://x"; }, nullptr},
      {"cpus 0", [](Plan& p) { p.CPUs = 0; }, kLimits},
      {"cpus 1", [](Plan& p) { p.CPUs = 1; }, nullptr},
      {"cpus 128", [](Plan& p) { p.CPUs = 128; }, nullptr},
      {"cpus 129", [](Plan& p) { p.CPUs = 129; }, kLimits},
      {"memory 1", [](Plan& p) { p.MemoryGB = 1; }, kLimits},
      {"memory 2", [](Plan& p) { p.MemoryGB = 2; }, nullptr},
      {"memory 512", [](Plan& p) { p.MemoryGB = 512; }, nullptr},
      {"memory 513", [](Plan& p) { p.MemoryGB = 513; }, kLimits},
      {"disk 9", [](Plan& p) { p.DiskGB = 9; }, kLimits},
      {"disk 10", [](Plan& p) { p.DiskGB = 10; }, nullptr},
      {"disk 4096", [](Plan& p) { p.DiskGB = 4096; }, nullptr},
      {"disk 4097", [](Plan& p) { p.DiskGB = 4097; }, kLimits},
      {"negative memory", [](Plan& p) { p.MemoryGB = -4; }, kLimits},
  };
  for (const auto& c : cases) {
    // A fresh plan each round keeps one case's change out of the next.
    Plan p = DefaultLinuxPlan(kHome);
    c.change(p);
    Status got = validatePlan(p, kHome);
    if (c.want == nullptr) {
      // GoogleTest evaluates the streamed text only on failure, so error() is not called on a
      // success.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      // ASSERT leaves the whole test, since a valid plan has no error to read below; the remaining
      // cases are then not run.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// Remote mode returns right after the URL rule, so the mode, path and URL rules still apply and
// the rest do not.
TEST(PlanValidation, RemoteModeSkipsLocalRules) {
  const std::vector<Case> cases = {
      {"remote with empty local choices",
       [](Plan& p) {
         // Each of these five values breaks a local rule by itself: two empty choices, and limits
         // below the minimums of 1, 2 and 10.
         p.Runtime = "";
         p.Database = "";
         p.CPUs = 0;
         p.MemoryGB = 0;
         p.DiskGB = 0;
       },
       nullptr},
      {"remote on loopback", [](Plan& p) { p.APIURL = "http://127.0.0.1:8080"; }, nullptr},
      {"remote with credentials", [](Plan& p) { p.APIURL = "https://u:p@cp.example.com"; }, kURL},
      {"remote with empty query", [](Plan& p) { p.APIURL = "https://cp.example.com/?"; }, kURL},
      {"remote still checks paths", [](Plan& p) { p.DataPath = "/srv/vl"; }, kInHome},
  };
  for (const auto& c : cases) {
    Plan p = remote();
    c.change(p);
    Status got = validatePlan(p, kHome);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST(PlanValidation, ValidateForLearnsTheHomeFolder) {
  // validatePlan cleans the trailing slash away; without that the prefix would be "/home/ana//"
  // and the default data folder would be refused.
  testing::ScopedEnv home("HOME", "/home/ana/");
  EXPECT_TRUE(validateFor("linux", DefaultLinuxPlan(kHome)).has_value());
  testing::ScopedEnv other("HOME", "/home/bo");
  auto bad = validateFor("linux", DefaultLinuxPlan(kHome));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), kInHome);
  testing::ScopedEnv none("HOME", std::nullopt);
  // The home lookup fails before any plan rule runs, so the message comes from userHomeDir.
  auto missing = validateFor("linux", DefaultLinuxPlan(kHome));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "$HOME is not defined");
}

TEST(PlanJSON, DefaultsWriteAllFifteenKeysInOrder) {
  // One exact string fixes the key names, their order and the empty members, so a new member or a
  // changed default has to be entered here too.
  EXPECT_EQ(
      encodeJSON(toJSON(DefaultLinuxPlan("/home/ana"))),
      R"({"mode":"local","runtime":"install-docker","socket":"unix:///var/run/docker.sock",)"
      R"("database":"install","databaseURL":"","apiURL":"http://localhost:8080",)"
      R"("appPath":"/home/ana/.local/opt/vantorel-wick",)"
      R"("dataPath":"/home/ana/.local/share/vantorel-wick/setup","cpus":2,"memoryGB":4,)"
      R"("diskGB":60,"autoStart":true,"allowHomebrew":false,"adminEmail":"","adminPassword":""})");
}

TEST(PlanJSON, DecodesLikeTheFrontEndWrites) {
  Plan full = DefaultLinuxPlan("/home/ana");
  // The defaults leave both administrator members empty, and the loss of an empty value in the
  // round trip would not show.
  full.AdminEmail = "root@example.com";
  full.AdminPassword = "s3cret";
  std::istringstream roundTrip(encodeJSON(toJSON(full), 2));
  auto back = readPlan(roundTrip);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, full);

  // Absent keys stay empty (no defaults filled in), names match without regard to
  // case, unknown keys are ignored and null keeps the empty value.
  std::istringstream partial(R"({"MODE":"remote","apiurl":"https://x","cpus":3,"extra":[1],)"
                             R"("autoStart":null} trailing {"mode":"local"})");
  auto p = readPlan(partial);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  Plan want;
  want.Mode = "remote";
  want.APIURL = "https://x";
  want.CPUs = 3;
  EXPECT_EQ(*p, want);
  // Only the first value was read.
  std::string rest;
  // The rest begins with the space right after the closing brace, so the reader took no character
  // beyond the value.
  std::getline(partial, rest);
  EXPECT_EQ(rest, R"( trailing {"mode":"local"})");

  // A null document takes the early return in planFromJSON, ahead of the object check that refuses
  // "[1]".
  std::istringstream nullDoc("null");
  auto empty = readPlan(nullDoc);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Plan{});

  std::istringstream badUTF8("{\"adminEmail\":\"a\xff\"}");
  auto replaced = readPlan(badUTF8);
  ASSERT_TRUE(replaced.has_value());
  // The byte 0xff cannot occur in UTF-8; EF BF BD is U+FFFD, the replacement character, so the bad
  // byte is swapped and the document still accepted.
  EXPECT_EQ(replaced->AdminEmail, "a\xef\xbf\xbd");
}

TEST(PlanJSON, RejectsWhatDoesNotDecode) {
  // These are documents with no value, values that are not objects, members of the wrong type and
  // broken syntax. The last number is above even the uint64_t maximum of 18446744073709551615, so
  // neither integer branch can take it.
  for (const char* text : {"", "   ", "[1]", "\"plan\"", "{\"cpus\":\"2\"}", "{\"cpus\":2.5}",
                           "{\"autoStart\":1}", "{\"mode\":5}", "{\"mode\":\"local\"",
                           "{\"mode\" \"local\"}", "{\"cpus\":99999999999999999999}"}) {
    std::istringstream in(text);
    EXPECT_FALSE(readPlan(in).has_value()) << text;
  }
}

TEST(PlanJSON, StorablePlanDropsThePassword) {
  Plan p = DefaultLinuxPlan("/home/ana");
  p.AdminEmail = "a@example.com";
  p.AdminPassword = "pw";
  // The function takes its plan by value, so p still holds "pw" afterwards.
  Plan stored = storablePlan(p);
  EXPECT_EQ(stored.AdminPassword, "");
  EXPECT_EQ(stored.AdminEmail, "a@example.com");
}

}  // namespace
}  // namespace vl::setup
