/*
 * Pins the installer's JSON text byte for byte and the limits of its reader. One test compares
 * whole event lines, one the indented layout, and one checks that decodeFirstJSON takes a single
 * value and tells empty input from input that stops halfway.
 */
#include "internal/setup/events.h"

#include <gtest/gtest.h>

#include "internal/setup/gojson.h"

namespace vl::setup {
namespace {

TEST(EventLine, ExactBytes) {
  struct Case {
    Event e;
    std::string want;
  };
  // The last case holds three stray bytes, ff, e2 and 82, and expects three replacement escapes:
  // each invalid byte is replaced on its own, although e2 82 could begin a longer sequence. 7f
  // stays raw while 01 is escaped.
  const std::vector<Case> cases = {
      {{}, "{\"component\":\"\",\"status\":\"\"}\n"},
      {{.Component = "PostgreSQL", .Status = "Installing", .Path = "/home/a/setup/postgres"},
       "{\"component\":\"PostgreSQL\",\"status\":\"Installing\",\"path\":\"/home/a/setup/"
       "postgres\"}\n"},
      {{.Component = "Agent",
        .Status = "Installed",
        .Message = "Verified",
        .Path = "/p",
        .Version = "1.2.3",
        .Done = true,
        .OK = true},
       "{\"component\":\"Agent\",\"status\":\"Installed\",\"message\":\"Verified\",\"path\":\"/p\","
       "\"version\":\"1.2.3\",\"done\":true,\"ok\":true}\n"},
      {{.Message = "All mandatory checks passed", .Done = true, .OK = true},
       "{\"component\":\"\",\"status\":\"\",\"message\":\"All mandatory checks "
       "passed\",\"done\":true,"
       "\"ok\":true}\n"},
      // HTML-significant characters, controls, separators and broken UTF-8.
      {{.Component = "Setup",
        .Status = "Failed",
        .Message = "a<b>&c \"q\" \\ \t\n\r\b\f\x01\x7f",
        .Done = true},
       "{\"component\":\"Setup\",\"status\":\"Failed\",\"message\":\"a\\u003cb\\u003e\\u0026c "
       "\\\"q\\\" "
       "\\\\ \\t\\n\\r\\b\\f\\u0001\x7f\",\"done\":true}\n"},
      {{.Component = "Setup", .Status = "Failed", .Message = "\u00e9\u2028\u2029\xff\xe2\x82"},
       "{\"component\":\"Setup\",\"status\":\"Failed\",\"message\":"
       "\"\u00e9\\u2028\\u2029\\ufffd\\ufffd"
       "\\ufffd\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeEventLine(c.e), c.want);
}

TEST(GoJSON, IndentedForm) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["a"] = 1;
  v["list"] = nlohmann::ordered_json::array({true, "x"});
  v["none"] = nullptr;
  v["empty"] = nlohmann::ordered_json::array();
  v["obj"] = nlohmann::ordered_json::object();
  v["neg"] = -3;
  // Empty containers stay on one line even when indenting, and no line feed follows the last
  // brace.
  EXPECT_EQ(encodeJSON(v, 2),
            "{\n  \"a\": 1,\n  \"list\": [\n    true,\n    \"x\"\n  ],\n  \"none\": null,\n"
            "  \"empty\": [],\n  \"obj\": {},\n  \"neg\": -3\n}");
  EXPECT_EQ(encodeJSON(nullptr, 2), "null");
}

TEST(GoJSON, ReadsOneValue) {
  // The brace inside the string must not close the object, nor the escaped quote end the string;
  // the second object is ignored.
  auto first = decodeFirstJSON("  {\"a\":\"}\\\"\"} {\"b\":2}");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ((*first)["a"], "}\"");
  auto scalar = decodeFirstJSON("42 43");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(*scalar, 42);
  EXPECT_EQ(decodeFirstJSON("").error().Message(), "EOF");
  // Two brackets are still open when the input ends, hence a different error from the empty input
  // above.
  EXPECT_EQ(decodeFirstJSON("{\"a\":[1,2").error().Message(), "unexpected EOF");
  // The closing bracket balances the count, so it is the parser that refuses this text.
  EXPECT_FALSE(decodeFirstJSON("{]").has_value());
  EXPECT_FALSE(decodeFirstJSON("nul").has_value());
}

}  // namespace
}  // namespace vl::setup
