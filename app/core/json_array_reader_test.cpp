/*
 * Runs JsonArrayReader over a table of whole and broken arrays, then over a consumer that stops
 * early. Each table row is fed again for each piece size with a new reader, and the elements, the
 * outcome and the error text are compared every time. That makes a state lost between two calls
 * show up as a difference between piece sizes.
 */
#include "app/core/json_array_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::app {
namespace {

// Every input read whole and in pieces of 1, 2, 3 and 7 bytes: the elements
// and the outcome never depend on where the network cut the bytes.
TEST(JsonArrayReader, SplitsAnArrayIntoItsElementsWhereverItIsCut) {
  // Failing rows still list the elements handed over before the failure, since a consumer has
  // already received those.
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> elements;  // those read before the end or the failure
    std::string error;                  // empty: a whole array
  } cases[] = {
      {"empty", "[]", {}, ""},
      {"blanks around", " \r\n[ \t]\n", {}, ""},
      {"objects",
       R"([{"a":1,"b":[1,{"c":"}"}]},{"d":"]"}])",
       {R"({"a":1,"b":[1,{"c":"}"}]})", R"({"d":"]"})"},
       ""},
      {"escapes in strings",
       R"([{"q":"a\"}\\"},"x\\","\"]"])",
       {R"({"q":"a\"}\\"})", R"("x\\")", R"("\"]")"},
       ""},
      {"scalars", "[1, -2.5e3,true ,null,false]", {"1", "-2.5e3", "true", "null", "false"}, ""},
      {"nested arrays", "[[1,[2]],[]]", {"[1,[2]]", "[]"}, ""},
      {"not an array", R"({"error":"no"})", {}, "the answer is not a JSON array"},
      {"plain text", "internal server error\n", {}, "the answer is not a JSON array"},
      {"trailing comma", "[{},]", {"{}"}, "a comma before the end of the array"},
      {"missing comma",
       "[{} {}]",
       {"{}"},
       "expected a comma or the end of the array after element 1"},
      {"not a value", "[{},:]", {"{}"}, "element 1 is not a JSON value"},
      {"closes too much",
       "[{}}]",
       {"{}"},
       "expected a comma or the end of the array after element 1"},
      {"text after it", "[1] x", {"1"}, "text after the end of the array"},
      {"cut in an element", R"([{"a":"b)", {}, "the answer ends before its array does"},
      {"cut after an element",
       R"([{"a":1},)",
       {R"({"a":1})"},
       "the answer ends before its array does"},
      {"a number at the end", "[1", {}, "the answer ends before its array does"},
      {"an element past the cap",
       R"([{"a":"0123456789012345678901234"}])",
       {},
       "element 0 is longer than 32 bytes"},
      {"at the cap",
       R"([{"a":"012345678901234567890123"}])",
       {R"({"a":"012345678901234567890123"})"},
       ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      // The cap of 32 fits the last two rows: 6 bytes before the digits and 2 after them make 33
      // with 25 digits, which fails, and exactly 32 with 24 digits, which passes.
      JsonArrayReader r(32);
      std::vector<std::string> got;
      bool ok = true;
      // Piece size 0 stands for the whole input in one call.
      size_t step = piece ? piece : c.input.size();
      for (size_t at = 0; ok && at < c.input.size(); at += step)
        ok = r.feed(std::string_view(c.input).substr(at, step), [&](std::string_view e) {
          got.emplace_back(e);
          return true;
        });
      // finish() is asked only after every feed succeeded; rows such as "[1" pass each feed and
      // fail only here.
      if (ok) ok = r.finish();
      EXPECT_EQ(got, c.elements);
      EXPECT_EQ(ok, c.error.empty());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(JsonArrayReader, AConsumerThatStopsEndsTheRead) {
  JsonArrayReader r(1024);
  int seen = 0;
  // The callback returns true for the first element and false for the second, so the third is
  // never handed over.
  EXPECT_FALSE(r.feed("[1,2,3]", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // Even an empty piece must report the earlier failure, as feed() has no bytes to look at and
  // answers from the state alone.
  EXPECT_FALSE(r.feed("", [](std::string_view) { return true; }) && r.finish());
  EXPECT_FALSE(r.finish());
}

}  // namespace
}  // namespace vl::app
