/*
 * Checks the exact text that Render writes, its error messages, the CPU formatting, and that Parse
 * reads rendered text back into matching drafts. The rendering cases compare whole strings, so a
 * change in indentation, quoting, section order or blank lines shows up here. The round trip lists
 * the fields that are expected to differ from the input.
 */
#include <gtest/gtest.h>

#include "internal/shared/compose/compose.h"

namespace vl::compose {
namespace {

// Expects success and prints the error message otherwise. A failed render becomes an empty text,
// so the caller's comparison still runs and fails instead of reading a missing value.
std::string render(const std::vector<ServiceDraft>& s) {
  auto r = Render(s);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r.value_or("");
}

// The environment is given as B then A but comes out as A then B: Render doesn't sort, so the
// order is that of the container. The CPU figure 500000000 becomes "0.5", while memory stays a
// byte count.
TEST(Render, FullRecord) {
  ServiceDraft web{.name = "web",
                   .image = "nginx:1.27",
                   .ports = {"8080:80"},
                   .environment = {{"B", "2"}, {"A", "1"}},
                   .volumes = {"data:/data"},
                   .restart = "unless-stopped",
                   .nano_cpus = 500000000,
                   .memory_limit_bytes = 536870912};
  EXPECT_EQ(render({web}),
            "services:\n"
            "  web:\n"
            "    image: \"nginx:1.27\"\n"
            "    ports:\n"
            "      - \"8080:80\"\n"
            "    environment:\n"
            "      A: \"1\"\n"
            "      B: \"2\"\n"
            "    volumes:\n"
            "      - \"data:/data\"\n"
            "    restart: \"unless-stopped\"\n"
            "    deploy:\n"
            "      resources:\n"
            "        limits:\n"
            "          cpus: \"0.5\"\n"
            "          memory: \"536870912\"\n"
            "\n"
            "volumes:\n"
            "  data: {}\n");
}

TEST(Render, OptionalSections) {
  // With a reservation alone, the limits header must not appear.
  ServiceDraft reservation{.name = "db", .image = "pg", .memory_reservation_bytes = 268435456};
  EXPECT_EQ(render({reservation}),
            "services:\n  db:\n    image: \"pg\"\n    deploy:\n      resources:\n"
            "        reservations:\n          memory: \"268435456\"\n");

  // Covers each health field: 90 seconds becomes "1m30s", 5 becomes "5s", and 3600 becomes
  // "1h0m0s" with its zeros kept. Retries is a bare number, unlike the quoted durations.
  ServiceDraft health{.name = "db",
                      .image = "pg",
                      .command = "postgres -c x",
                      .health_check_test = "pg_isready",
                      .health_check_interval_seconds = 90,
                      .health_check_timeout_seconds = 5,
                      .health_check_retries = 3,
                      .health_check_start_period_seconds = 3600};
  EXPECT_EQ(render({health}),
            "services:\n  db:\n    image: \"pg\"\n    command: \"postgres -c x\"\n"
            "    healthcheck:\n      test: [\"CMD-SHELL\", \"pg_isready\"]\n"
            "      interval: \"1m30s\"\n      timeout: \"5s\"\n      start_period: \"1h0m0s\"\n"
            "      retries: 3\n");

  // A command of spaces counts as missing, and health numbers without a test are dropped. The
  // ports list has entries, so its header is written although both are blank.
  ServiceDraft noTest{.name = "a",
                      .image = "x",
                      .command = "  ",
                      .ports = {" ", ""},
                      .health_check_interval_seconds = 9,
                      .health_check_retries = 2};
  EXPECT_EQ(render({noTest}), "services:\n  a:\n    image: \"x\"\n    ports:\n");
}

TEST(Render, KeysQuotesAndNamedVolumes) {
  ServiceDraft a{.name = "my_app.web-1",
                 .image = "x",
                 .environment = {{"", "e"}, {"WITH SPACE", "q\"\\\t\n"}, {"ok", "\xC2\xA0"}},
                 .volumes = {"./site:/usr/share/nginx/html", "/srv:/srv", "~/x:/x", "data:/a",
                             "anon", "${DATA}:/data"}};
  ServiceDraft b{.name = "b", .image = "y", .volumes = {"data:/b", "logs:/l"}};
  // Of the sources, "./site", "/srv" and "~/x" are host paths and "anon" has no colon, so none of
  // them is declared. "data" is used by both services but declared once, at its first use.
  // "${DATA}" starts with '$' and so counts as a name, yet it must be quoted as a key.
  EXPECT_EQ(render({a, b}),
            "services:\n"
            "  my_app.web-1:\n"
            "    image: \"x\"\n"
            "    environment:\n"
            "      \"\": \"e\"\n"
            "      \"WITH SPACE\": \"q\\\"\\\\\\t\\n\"\n"
            "      ok: \"\\u00a0\"\n"
            "    volumes:\n"
            "      - \"./site:/usr/share/nginx/html\"\n"
            "      - \"/srv:/srv\"\n"
            "      - \"~/x:/x\"\n"
            "      - \"data:/a\"\n"
            "      - \"anon\"\n"
            "      - \"${DATA}:/data\"\n"
            "  b:\n"
            "    image: \"y\"\n"
            "    volumes:\n"
            "      - \"data:/b\"\n"
            "      - \"logs:/l\"\n"
            "\n"
            "volumes:\n"
            "  data: {}\n"
            "  \"${DATA}\": {}\n"
            "  logs: {}\n");
}

TEST(Render, Errors) {
  // The accented name shows that letters outside ASCII are refused while the message still prints
  // them unescaped. In the last case the first service is good and already rendered, yet the call
  // returns only the error.
  struct Case {
    std::vector<ServiceDraft> services;
    const char* error;
  } cases[] = {
      {{}, "at least one service is required"},
      {{{.name = "my app", .image = "x"}},
       "\"my app\": service names must contain only letters, digits, '.', '_', and '-'"},
      {{{.name = "", .image = "x"}},
       "\"\": service names must contain only letters, digits, '.', '_', and '-'"},
      {{{.name = "caf\xC3\xA9", .image = "x"}},
       "\"café\": service names must contain only letters, digits, '.', '_', and '-'"},
      {{{.name = "web", .image = "x"}, {.name = "web", .image = "y"}},
       "duplicate service name \"web\""},
      {{{.name = "web", .image = "x"}, {.name = "db", .image = " \t"}},
       "service \"db\": image is required"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.services);
    // This must be an ASSERT: the next line reads the error, which exists only in a failed result.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// Whole numbers carry no decimal point, a single nano-CPU must not turn into an exponent, and all
// twelve digits of the last case must survive.
TEST(Render, FormatCPUs) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {{500000000, "0.5"},
               {1500000000, "1.5"},
               {2000000000, "2"},
               {1, "0.000000001"},
               {123456789012, "123.456789012"}};
  for (const auto& c : cases) EXPECT_EQ(FormatCPUs(c.nanos), c.text);
}

TEST(Render, RoundTripThroughParse) {
  // The first draft fills every optional section and includes text that needs escapes: quotes, a
  // line feed and a tab. The second has health numbers but no test, and the third has a CPU figure
  // that is not exact in binary.
  std::vector<ServiceDraft> drafts = {
      {.name = "web",
       .image = "nginx:1.27",
       .command = "sh -c 'echo \"hi\"'",
       .ports = {"8080:80", "  ", "9000:9000/udp"},
       .environment = {{"A", "1"}, {"MULTI", "line1\nline2"}, {"EMPTY", ""}, {"TAB", "a\tb"}},
       .volumes = {"data:/data", "cache:/cache:ro"},
       .restart = "always",
       .nano_cpus = 1500000000,
       .memory_limit_bytes = 536870912,
       .memory_reservation_bytes = 1024,
       .health_check_test = "curl -f http://localhost/ || exit 1",
       .health_check_interval_seconds = 30,
       .health_check_timeout_seconds = 3661,
       .health_check_retries = 5,
       .health_check_start_period_seconds = 60},
      {.name = "worker",
       .image = "busybox",
       .health_check_interval_seconds = 10,
       .health_check_retries = 1},
      {.name = "cpu", .image = "x", .nano_cpus = 126705},
  };
  auto text = Render(drafts);
  ASSERT_TRUE(text);
  auto r = Parse(*text);
  ASSERT_TRUE(r.valid) << *text;
  EXPECT_TRUE(r.visual_editable) << *text;
  ASSERT_EQ(r.services.size(), 3u);
  // Start from the input and change only what the trip alters, so that any other difference fails
  // the comparisons below.
  auto expected = drafts;
  expected[0].ports = {"8080:80", "9000:9000/udp"};
  // The worker has no health test, so these two numbers were never written and read back as zero.
  expected[1].health_check_interval_seconds = 0;
  expected[1].health_check_retries = 0;
  // 0.000126705 does not convert back exactly: one lower.
  expected[2].nano_cpus = 126704;
  EXPECT_EQ(r.services[0], expected[0]);
  EXPECT_EQ(r.services[1], expected[1]);
  EXPECT_EQ(r.services[2], expected[2]);

  // A list of only blank entries leaves its header, which reads back as null.
  auto blank = Render({{.name = "a", .image = "x", .ports = {" "}}});
  auto br = Parse(*blank);
  EXPECT_TRUE(br.valid);
  EXPECT_FALSE(br.visual_editable);
}

}  // namespace
}  // namespace vl::compose
