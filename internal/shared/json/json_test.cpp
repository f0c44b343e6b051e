/*
 * Runs the JSON helpers as a caller would. Text goes in through Parse, ParseOrdered, ParseFirst or
 * TryParse, and the tests check the returned value or the kind and message of the error, then what
 * Dump and Encode write back. Typed reads go through Get, GetOptional and As, with a small struct
 * standing for types that bring their own from_json. A helper that builds nested text feeds the
 * depth tests, which probe both sides of the limit and repeat the work on threads of chosen stack
 * size. The last test covers the lenient readers, which answer with an empty value where the typed
 * ones return an error.
 */
#include "internal/shared/json/json.h"

#include <gtest/gtest.h>

#include "internal/shared/json/lenient.h"
#include "internal/shared/testsupport/stack.h"

namespace vl::json {
namespace {

// Neither string, bool nor number, so Get sends it to the last branch of Convert, the one that
// catches exceptions.
struct Port {
  int number = 0;
  std::string protocol;
};
// nlohmann finds this by argument-dependent lookup, so it has to stay in Port's namespace. at()
// throws on an absent member and get_to on a wrong type; Convert and As turn both into errors.
void from_json(const Json& j, Port& p) {
  j.at("number").get_to(p.number);
  j.at("protocol").get_to(p.protocol);
}

TEST(Json, ParseReportsErrorsAsValues) {
  auto ok = Parse(R"({"a": [1, 2], "b": "x"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], 2);

  // In order: no text, an object cut short, a member without a value, a trailing comma, a cut
  // literal, text after a complete value, and a string holding a byte that is not UTF-8.
  for (const char* bad : {"", "{", "{\"a\": }", "[1,]", "nul", "{\"a\":1} trailing", "\"\xff\""}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(ErrSyntax));
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON: ")) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos)
        << r.error().Message();
  }
  // The second comma is on the second line of the text, so the reported position has to count
  // newlines.
  auto r = Parse("{\n  \"a\": 1,,\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("line 2"), std::string::npos) << r.error().Message();
}

TEST(Json, DumpReplacesInvalidUTF8) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
  // first letter of "end" would join \xfe.
  Json j = {{"name", std::string("bad\xff\xfe"
                                 "end")},
            {"ok", "caf\u00e9"}};
  EXPECT_EQ(Dump(j), "{\"name\":\"bad\ufffd\ufffdend\",\"ok\":\"caf\u00e9\"}");
  // \xc3 opens a two-byte sequence that the end of the text cuts off, which counts as one invalid
  // byte.
  EXPECT_EQ(SanitizeUTF8("x\xc3"), "x\ufffd");
  EXPECT_EQ(SanitizeUTF8("fine"), "fine");
}

TEST(Json, OmittedMembersAndNullVersusEmptyList) {
  OrderedJson j = OrderedJson::object();
  j["id"] = "s1";
  // The empty optional must leave no "note" member at all, not a null one.
  SetOptional(j, "note", std::optional<std::string>{});
  SetOptional(j, "port", std::optional<int>{8080});
  SetList(j, "tags", std::vector<std::string>{}, /*null_when_empty=*/false);
  SetList(j, "errors", std::vector<std::string>{}, /*null_when_empty=*/true);
  // The flag matters only for an empty list, so this one is written in full although it is true.
  SetList(j, "names", std::vector<std::string>{"a", "b"}, /*null_when_empty=*/true);
  // Member order is kept as written.
  EXPECT_EQ(Dump(j), R"({"id":"s1","port":8080,"tags":[],"errors":null,"names":["a","b"]})");
}

TEST(Json, TypedGetters) {
  // "neg" is stored as a signed integer and "big" as an unsigned one, so the two range errors
  // below come from different branches of Convert.
  auto doc = Parse(R"({"s": "x", "n": 5, "neg": -1, "big": 300, "f": 1.5, "b": true,
                       "nul": null, "list": [1, 2], "port": {"number": 80, "protocol": "tcp"},
                       "badport": {"number": "80"}})");
  ASSERT_TRUE(doc.has_value());
  const Json& j = *doc;

  EXPECT_EQ(Get<std::string>(j, "s").value(), "x");
  EXPECT_EQ(Get<int>(j, "n").value(), 5);
  // An integer may be read as a double, but a fraction is not cut to an integer: Get<int> of "f"
  // is an error below.
  EXPECT_EQ(Get<double>(j, "n").value(), 5.0);
  EXPECT_EQ(Get<double>(j, "f").value(), 1.5);
  EXPECT_EQ(Get<bool>(j, "b").value(), true);
  EXPECT_EQ(Get<std::vector<int>>(j, "list").value(), (std::vector<int>{1, 2}));
  EXPECT_EQ(Get<Port>(j, "port").value().protocol, "tcp");
  EXPECT_EQ(GetOptional<std::string>(j, "missing").value(), std::nullopt);
  EXPECT_EQ(GetOptional<std::string>(j, "nul").value(), std::nullopt);
  EXPECT_EQ(GetOptional<int>(j, "n").value(), std::optional<int>(5));

  std::vector<std::pair<std::string, std::string>> errs = {
      {Get<std::string>(j, "n").error().Message(), R"(field "n": expected string)"},
      {Get<int>(j, "s").error().Message(), R"(field "s": expected integer)"},
      {Get<int>(j, "f").error().Message(), R"(field "f": expected integer)"},
      {Get<bool>(j, "n").error().Message(), R"(field "n": expected boolean)"},
      {Get<unsigned>(j, "neg").error().Message(), R"(field "neg": integer out of range)"},
      {Get<int8_t>(j, "big").error().Message(), R"(field "big": integer out of range)"},
      {Get<std::string>(j, "missing").error().Message(), R"(missing field "missing")"},
      {Get<std::string>(j, "nul").error().Message(), R"(missing field "nul")"},
      {GetOptional<int>(j, "s").error().Message(), R"(field "s": expected integer)"},
      {Get<int>(Json::array(), "x").error().Message(), "expected object"},
  };
  for (const auto& [got, want] : errs) EXPECT_EQ(got, want);
  // from_json reads "number" first and throws because "80" is a string. Convert catches that and
  // puts the outer member's name, "badport", in front of the message.
  auto bad = Get<Port>(j, "badport");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrField));
  EXPECT_TRUE(bad.error().Message().starts_with(R"(field "badport": )")) << bad.error().Message();

  auto whole = As<Port>(j["port"]);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->number, 80);
  EXPECT_FALSE(As<Port>(j["badport"]).has_value());
}

TEST(Encode, WritesWhatGosEncoderWrites) {
  struct Case {
    OrderedJson value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {OrderedJson{{"b", 1}, {"a", nullptr}}, R"({"b":1,"a":null})"},
      {OrderedJson("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {OrderedJson("line\u2028para\u2029 tab\t nl\n \x01 \x7f"),
       "\"line\\u2028para\\u2029 tab\\t nl\\n \\u0001 \x7f\""},
      {OrderedJson("h\xc3\xb6st \xff<"), "\"h\xc3\xb6st \\ufffd\\u003c\""},
      // Each byte that starts no valid sequence is one \ufffd, as Go writes it.
      {OrderedJson(std::string("cut \xe2\x80 over \xc0\xaf")),
       "\"cut \\ufffd\\ufffd over \\ufffd\\ufffd\""},
      // Invalid UTF-8 takes the slow path, which escapes alike.
      {OrderedJson(std::string("\xff\"\\\n<\x01&")), "\"\\ufffd\\\"\\\\\\n\\u003c\\u0001\\u0026\""},
      {OrderedJson::array({1.5, 40.0, -0.0, 1e-7, 18446744073709551615ull, -3}),
       "[1.5,40.0,-0.0,1e-07,18446744073709551615,-3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value), c.want) << c.want;
  // The unordered form writes its (sorted) members the same way.
  EXPECT_EQ(Encode(Json{{"b", true}, {"a", "&"}}), R"({"a":"\u0026","b":true})");
}

// `depth` levels of arrays ("[[[]]]") or of objects ({"k":{"k":{}}}).
std::string nested(int depth, bool objects = false) {
  if (!objects) return std::string(depth, '[') + std::string(depth, ']');
  std::string s;
  // Starts at 1 because the innermost {} is a level too: depth 3 writes two openers, then {}, then
  // two closers. With objects the depth must be at least 1, since depth - 1 becomes a string
  // length.
  for (int i = 1; i < depth; ++i) s += R"({"k":)";
  return s + "{}" + std::string(depth - 1, '}');
}

TEST(Json, DepthIsBoundedWhileParsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  // 256 levels pass and 257 fail, for arrays and for objects.
  const std::vector<Case> cases = {
      {nested(kMaxDepth), true},
      {nested(kMaxDepth + 1), false},
      {nested(kMaxDepth, true), true},
      {nested(kMaxDepth + 1, true), false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(10'000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(10'000, '{') + "\"]", true},
      // Cut short past the limit: still the depth that is refused.
      {std::string(100'000, '['), false},
  };
  // One flag serves all four functions because each refused text here is refused for its depth. A
  // shallow text with bad syntax would not fit, as NestsDeeperThan would answer false for it.
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(TryParse(c.text).is_discarded(), !c.ok);
    EXPECT_EQ(TryParseOrdered(c.text).is_discarded(), !c.ok);
    EXPECT_EQ(NestsDeeperThan(c.text, kMaxDepth), !c.ok) << c.text.substr(0, 40);
  }
  auto deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nested deeper than 256 levels");
  // The error carries both kinds, so a caller that tests only for ErrSyntax also catches input
  // that is too deep. A plain syntax error must not carry ErrTooDeep.
  EXPECT_TRUE(deep.error().Is(ErrTooDeep));
  EXPECT_TRUE(deep.error().Is(ErrSyntax));
  EXPECT_FALSE(Parse("[1,]").error().Is(ErrTooDeep));
  // A caller may ask for less.
  EXPECT_TRUE(Parse(nested(3), 3));
  EXPECT_FALSE(Parse(nested(4), 3));
  EXPECT_FALSE(ParseOrdered(nested(4), 3));
}

// The documents our builder makes are the library's own: the same values of
// the same number types, members in the same order, a repeated key in its
// first place with its last value.
TEST(Json, BuildsWhatTheLibrarysParserBuilds) {
  for (
      const char* text : {
          R"(null)",
          R"("a \"quoted\" \u00e9 text")",
          R"(-0)",
          R"([1, -2, 18446744073709551615, 9223372036854775807, -9223372036854775808, 1.5, 1e300, 2.0])",
          R"({})",
          R"([])",
          R"({"b": 1, "a": [true, false, null, {"z": [], "y": {}}], "c": {"d": [[1], [2, [3]]]}})",
          R"({"k": 1, "x": {"n": 1}, "k": [2], "x": 3})",
          R"([{"a": 1}, {"a": 2, "b": [{"c": {}}, 4]}, [], [[]]])",
      }) {
    // The repeated-key text shows the rule: its "k" ends as [2] and its "x" as 3, and the ordered
    // form keeps "k" before "x".
    auto ours = Parse(text);
    ASSERT_TRUE(ours) << text << ": " << ours.error().Message();
    // Dumps are compared rather than values because nlohmann treats 2 and 2.0 as equal but writes
    // them differently, so a changed number type shows only in the text.
    EXPECT_EQ(ours->dump(), Json::parse(text).dump()) << text;
    auto ordered = ParseOrdered(text);
    ASSERT_TRUE(ordered) << text;
    EXPECT_EQ(ordered->dump(), OrderedJson::parse(text).dump()) << text;
  }
}

TEST(Json, ParseFirstReadsOneValueFromTheFront) {
  auto one = ParseFirst(R"({"a":1} trailing [garbage)");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ((*one)["a"], 1);
  // Text after the value is ignored, but a value that is itself cut short is still an error.
  EXPECT_FALSE(ParseFirst(R"({"a":)"));
  EXPECT_TRUE(ParseFirst(nested(kMaxDepth) + "x"));
  EXPECT_TRUE(ParseFirst(nested(5) + "]]]", 5));
  // Six more openers follow a value of five levels. They do not count against the limit of 5,
  // because reading stops where the first value closes.
  EXPECT_TRUE(ParseFirst(nested(5) + "[[[[[[", 5));
  EXPECT_TRUE(ParseFirst(nested(6), 5).error().Is(ErrTooDeep));
}

// 100,000 levels of nesting from outside, on the stack a REST handler has,
// fail as bad input; what the limit lets in can be copied, compared, written
// and destroyed on the agent's much smaller stack.
TEST(Json, DeepDocumentsOnTheThreadsThatMeetThem) {
  const std::string deep = nested(100'000);
  const std::string deepObjects = nested(100'000, true);
  // The REST handlers' stack and the agent's.
  for (size_t stack : {testsupport::DefaultThreadStackBytes(), testsupport::kAgentStackBytes}) {
    testsupport::RunWithStack(stack, [&] {
      for (const auto* text : {&deep, &deepObjects}) {
        auto r = Parse(*text);
        // A failed ASSERT returns only from this lambda, so the loop over the stack sizes goes on.
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrTooDeep));
        EXPECT_TRUE(TryParseOrdered(*text).is_discarded());
        EXPECT_TRUE(ParseFirst(*text).error().Is(ErrTooDeep));
      }
    });
  }
  // The deepest text that Parse accepts, hence the worst case for each later walk over a parsed
  // value.
  const std::string limit = nested(kMaxDepth), limitObjects = nested(kMaxDepth, true);
  testsupport::RunWithStack(testsupport::kAgentStackBytes, [&] {
    for (const auto* text : {&limit, &limitObjects}) {
      auto r = Parse(*text);
      ASSERT_TRUE(r) << r.error().Message();
      Json copy = *r;
      EXPECT_EQ(copy, *r);
      // The built text has no spaces and a single key per object, so compact output must equal the
      // input byte for byte.
      EXPECT_EQ(Dump(copy), *text);
      EXPECT_EQ(Encode(copy), *text);
      auto o = ParseOrdered(*text);
      ASSERT_TRUE(o);
      OrderedJson ordered = *o;
      EXPECT_EQ(Encode(ordered), *text);
    }
  });
}

TEST(Lenient, MissingMembersAndOtherTypesReadAsEmpty) {
  auto j = Parse(R"({"s": "x", "n": 7, "u": 18446744073709551615, "f": 2.5, "b": true,
                     "list": ["a", 1, "b"], "obj": {"inner": "y"}, "nul": null})");
  ASSERT_TRUE(j);
  using namespace lenient;
  EXPECT_EQ(text(*j, "s"), "x");
  EXPECT_EQ(text(*j, "n"), "");
  EXPECT_EQ(text(at(*j, "obj"), "inner"), "y");
  // The first at gives a null value, which is no object, so the next at gives null again and text
  // ends with "". Chains of any length need no checks in between.
  EXPECT_EQ(text(at(at(*j, "missing"), "deeper"), "x"), "");
  EXPECT_EQ(num(*j, "n"), 7);
  // A fraction is not an integer, so the default 0 comes back, not 2.
  EXPECT_EQ(num(*j, "f"), 0);
  EXPECT_EQ(num(*j, "s", -1), -1);
  EXPECT_EQ(num(*j, "u"), -1);  // past int64: the bits as they are
  EXPECT_EQ(real(*j, "f"), 2.5);
  EXPECT_EQ(real(*j, "n"), 7.0);
  EXPECT_TRUE(flag(*j, "b"));
  // Only a real boolean counts; the number 7 does not read as true.
  EXPECT_FALSE(flag(*j, "n"));
  EXPECT_EQ(texts(*j, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(texts(*j, "obj").empty());
  // items hands back the array itself with its three elements, while texts above dropped the
  // number 1.
  EXPECT_EQ(items(*j, "list").size(), 3u);
  EXPECT_TRUE(items(*j, "obj").is_array());
  EXPECT_TRUE(at(Json::array({1}), "x").is_null());
  // A reference into the value, not a copy of it.
  EXPECT_EQ(&at(*j, "obj"), &(*j)["obj"]);
}

}  // namespace
}  // namespace vl::json
