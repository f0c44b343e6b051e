#include "internal/shared/json/json.h"

#include <gtest/gtest.h>

namespace vl::json {
namespace {

struct Port {
  int number = 0;
  std::string protocol;
};
void from_json(const Json& j, Port& p) {
  j.at("number").get_to(p.number);
  j.at("protocol").get_to(p.protocol);
}

TEST(Json, ParseReportsErrorsAsValues) {
  auto ok = Parse(R"({"a": [1, 2], "b": "x"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], 2);

  for (const char* bad : {"", "{", "{\"a\": }", "[1,]", "nul", "{\"a\":1} trailing", "\"\xff\""}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(ErrSyntax));
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON: ")) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos)
        << r.error().Message();
  }
  auto r = Parse("{\n  \"a\": 1,,\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("line 2"), std::string::npos) << r.error().Message();
}

TEST(Json, DumpReplacesInvalidUTF8) {
  Json j = {{"name", std::string("bad\xff\xfe"
                                 "end")},
            {"ok", "caf\u00e9"}};
  EXPECT_EQ(Dump(j), "{\"name\":\"bad\ufffd\ufffdend\",\"ok\":\"caf\u00e9\"}");
  EXPECT_EQ(SanitizeUTF8("x\xc3"), "x\ufffd");
  EXPECT_EQ(SanitizeUTF8("fine"), "fine");
}

TEST(Json, OmittedMembersAndNullVersusEmptyList) {
  OrderedJson j = OrderedJson::object();
  j["id"] = "s1";
  SetOptional(j, "note", std::optional<std::string>{});
  SetOptional(j, "port", std::optional<int>{8080});
  SetList(j, "tags", std::vector<std::string>{}, /*null_when_empty=*/false);
  SetList(j, "errors", std::vector<std::string>{}, /*null_when_empty=*/true);
  SetList(j, "names", std::vector<std::string>{"a", "b"}, /*null_when_empty=*/true);
  // Member order is kept as written.
  EXPECT_EQ(Dump(j), R"({"id":"s1","port":8080,"tags":[],"errors":null,"names":["a","b"]})");
}

TEST(Json, TypedGetters) {
  auto doc = Parse(R"({"s": "x", "n": 5, "neg": -1, "big": 300, "f": 1.5, "b": true,
                       "nul": null, "list": [1, 2], "port": {"number": 80, "protocol": "tcp"},
                       "badport": {"number": "80"}})");
  ASSERT_TRUE(doc.has_value());
  const Json& j = *doc;

  EXPECT_EQ(Get<std::string>(j, "s").value(), "x");
  EXPECT_EQ(Get<int>(j, "n").value(), 5);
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
      {OrderedJson::array({1.5, 40.0, -0.0, 1e-7, 18446744073709551615ull, -3}),
       "[1.5,40.0,-0.0,1e-07,18446744073709551615,-3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value), c.want) << c.want;
  // The unordered form writes its (sorted) members the same way.
  EXPECT_EQ(Encode(Json{{"b", true}, {"a", "&"}}), R"({"a":"\u0026","b":true})");
}

}  // namespace
}  // namespace vl::json
