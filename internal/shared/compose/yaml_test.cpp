/*
 * Checks the YAML layer for Compose files by feeding it short texts and comparing nodes, written
 * output, canonical strings and error messages. Inputs expected to parse go through mustRead,
 * while inputs meant to fail call Read or Expand directly so the error can be inspected. Many
 * writer cases read a text, write it and read the result again, so they hold only if Read and
 * Write agree on styles, tags and anchors. Other cases build inputs whose nesting, size or alias
 * expansion would explode, and expect a bounded refusal or an empty canonical string.
 */
#include "internal/shared/compose/yaml.h"

#include <gtest/gtest.h>

#include "internal/shared/testsupport/stack.h"
#include "internal/shared/text/utf8.h"

namespace vl::compose::yaml {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion can only be used in a function
// returning void. A failed read is therefore recorded with its message and the caller carries on
// with a default Document.
Document mustRead(std::string_view text) {
  auto d = Read(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
  return d ? std::move(*d) : Document();
}

TEST(YamlRead, ScalarsKeepTextTagAndStyle) {
  // Each key covers one spelling. The literal block under j loses its two columns of indentation
  // but keeps both line breaks, giving "x\ny\n".
  auto doc = mustRead(
      "a: 8080\nb: \"8080\"\nc: '8080'\nd: true\ne: 1.5\nf: text\ng:\nh: ~\ni: null\n"
      "j: |\n  x\n  y\nk: !!str 12\nl: 0x1F\n");
  const Node* r = doc.Root();
  ASSERT_TRUE(r && r->IsMapping());
  struct Case {
    const char* key;
    std::string_view tag;
    Style style;
    const char* text;
  } cases[] = {
      {"a", kIntTag, Style::kPlain, "8080"},        {"b", kStrTag, Style::kDoubleQuoted, "8080"},
      {"c", kStrTag, Style::kSingleQuoted, "8080"}, {"d", kBoolTag, Style::kPlain, "true"},
      {"e", kFloatTag, Style::kPlain, "1.5"},       {"f", kStrTag, Style::kPlain, "text"},
      {"g", kNullTag, Style::kPlain, ""},           {"h", kNullTag, Style::kPlain, "~"},
      {"i", kNullTag, Style::kPlain, "null"},       {"j", kStrTag, Style::kLiteral, "x\ny\n"},
      {"k", kStrTag, Style::kPlain, "12"},          {"l", kIntTag, Style::kPlain, "0x1F"},
  };
  for (const auto& c : cases) {
    // The fatal check on the next line has to come before the field comparisons, which dereference
    // the node.
    const Node* n = r->Get(c.key);
    ASSERT_NE(n, nullptr) << c.key;
    EXPECT_EQ(n->tag, c.tag) << c.key;
    EXPECT_EQ(n->style, c.style) << c.key;
    EXPECT_EQ(n->value, c.text) << c.key;
  }
  EXPECT_TRUE(r->Get("k")->explicit_tag);
  EXPECT_EQ(r->Get("b")->line, 2);
}

TEST(YamlRead, StylesAfterPropertiesAndByteOrderMark) {
  // The byte order mark stands in a string literal of its own: with the a of the first key
  // directly behind \xBF, the compiler would take that letter as another hex digit of the escape.
  auto doc = mustRead(
      "\xEF\xBB\xBF"
      "a: 'x'\nb: &anchor \"y\"\nc: !custom\n  |\n  z\nd: &n ~\n");
  const Node* r = doc.Root();
  EXPECT_EQ(r->Get("a")->style, Style::kSingleQuoted);
  EXPECT_EQ(r->Get("b")->style, Style::kDoubleQuoted);
  EXPECT_EQ(r->Get("b")->anchor, "anchor");
  // The bar sits on the line after the tag in the input, so the style must be found past both the
  // tag and a line break. Write then puts tag and bar on the key's line.
  EXPECT_EQ(r->Get("c")->style, Style::kLiteral);
  EXPECT_EQ(r->Get("c")->tag, "!custom");
  EXPECT_EQ(r->Get("d")->value, "~");
  EXPECT_EQ(Write(r), "a: 'x'\nb: &anchor \"y\"\nc: !custom |\n  z\nd: &n ~\n");
}

TEST(YamlRead, AnchorsAliasesDuplicatesAndFirstDocument) {
  // Four keys stand before the --- but x2 occurs twice, which leaves three entries. The z behind
  // the marker belongs to a second document and must not show up.
  auto doc = mustRead("x: &base {a: 1}\ny: *base\nx2: 2\nx2: 3\n---\nz: 1\n");
  const Node* r = doc.Root();
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->Get("x")->anchor, "base");
  EXPECT_EQ(r->Get("x")->style, Style::kFlow);
  const Node* y = r->Get("y");
  ASSERT_TRUE(y->IsAlias());
  EXPECT_EQ(y->value, "base");
  // Compares pointers, not contents: reading links an alias to the anchored node itself, and
  // copies appear only through Expand.
  EXPECT_EQ(y->target, r->Get("x"));
  // The duplicate keeps its first place and takes the later value.
  EXPECT_EQ(r->entries[2].key->value, "x2");
  EXPECT_EQ(r->Get("x2")->value, "3");
  EXPECT_EQ(r->Get("z"), nullptr);
}

TEST(YamlRead, DuplicateKeysInLargeMapping) {
  std::string text;
  for (int i = 0; i < 40; i++) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // Repeats one key from the middle and the last one, so the count stays at 40 and each repeated
  // key must still be found among many others.
  text += "k3: last\nk39: again\n";
  auto doc = mustRead(text);
  ASSERT_EQ(doc.Root()->entries.size(), 40u);
  EXPECT_EQ(doc.Root()->Get("k3")->value, "last");
  EXPECT_EQ(doc.Root()->entries[39].value->value, "again");
}

// Compose files come from users and Git: deep flow nesting is an error on the
// agent's small thread stack, never a stack overflow in the YAML parser.
TEST(YamlRead, DeepNestingOnTheAgentsStack) {
  std::string mappings;
  // The opened mappings are never closed, so the refusal has to come from the depth and cannot
  // wait for the end of the text.
  for (int i = 0; i < 100000; ++i) mappings += "{a: ";
  const std::string cases[] = {std::string(100000, '[') + "1" + std::string(100000, ']'),
                               "services: " + mappings};
  // The whole loop runs inside the callback, because the nesting must be refused with just
  // kAgentStackBytes of stack available to Read.
  testsupport::RunWithStack(testsupport::kAgentStackBytes, [&] {
    for (const auto& text : cases) {
      auto r = Read(text);
      // Prints only the first 20 characters, since each text is hundreds of thousands long. A
      // fatal failure here leaves the lambda, not the test function.
      ASSERT_FALSE(r) << text.substr(0, 20);
      EXPECT_NE(r.error().Message().find("nesting deeper than 100 levels"), std::string::npos)
          << r.error().Message();
    }
  });
}

// Brackets past the depth limit that open nothing (in a block scalar, a
// quoted or plain scalar, a comment) do not make a document too deep; a real
// run of them is refused however the rest of the text reads.
TEST(YamlRead, OnlyRealNestingPastTheLimitIsRefused) {
  // 150 is well over the limit of 100, so a bracket counter that ignored context would refuse the
  // harmless cases too.
  const std::string run(150, '[');
  struct Case {
    std::string name, text;
    bool ok;
    int column = 0;  // of the opening that is one level too deep
  };
  // In the last case the run starts at column 1 with no mapping around it, so bracket 101 is the
  // first one too deep. In the two flow runs, three characters precede the brackets and the
  // hundredth stands at column 3 + 100 = 103.
  const Case cases[] = {
      {"block scalar", "script: |\n  " + run + "\n  done\nnext: 1\n", true},
      {"double-quoted", "a: \"" + run + "\"\n", true},
      {"single-quoted", "a: '" + run + "'\n", true},
      {"plain scalar", "a: x" + run + "\n", true},
      {"comment", "# " + run + "\na: 1\n", true},
      // The mapping is the first level: its value's hundredth bracket is one too many.
      {"flow run", "a: " + run + std::string(150, ']') + "\n", false, 103},
      {"flow run, then an unterminated quote", "a: " + run + "'oops\n", false, 103},
      {"flow run, then a bad indentation", run + "\n  - a\n - b\n: :\n", false, 101},
  };
  for (const auto& c : cases) {
    auto r = Read(c.text);
    if (c.ok) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compares the full message, which proves that the depth is reported rather than the
      // unterminated quote or bad indentation further on.
      EXPECT_EQ(r.error().Message(),
                "line 1, column " + std::to_string(c.column) + ": nesting deeper than 100 levels")
          << c.name;
    }
  }
}

TEST(YamlRead, EmptyAndErrors) {
  // A text without content is not an error: the read succeeds and the root is null, so callers
  // must check the root before using it.
  EXPECT_EQ(mustRead("").Root(), nullptr);
  EXPECT_EQ(mustRead("# only\n# comments\n").Root(), nullptr);

  auto bad = Read("a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("line ")) << bad.error().Message();

  auto undefinedAlias = Read("a: *nope\n");
  EXPECT_FALSE(undefinedAlias);

  std::string deep(300, '[');
  auto tooDeep = Read(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().Message().find("nesting deeper than 100 levels"), std::string::npos);

  // The text has 14 bytes against a limit of 8, and the message names the limit, not the actual
  // size.
  auto tooBig = Read("a: 1234567890\n", Limits{.max_bytes = 8});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "document is larger than 8 bytes");

  auto badUtf8 = Read("a: 1\nb: caf\xE9\n");
  ASSERT_FALSE(badUtf8);
  EXPECT_EQ(badUtf8.error().Message(), "line 2, column 7: invalid UTF-8");
  // The length is given explicitly because a string_view built from the bare literal would end
  // before the NUL.
  auto nul = Read(std::string_view("a: \0", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "line 1, column 4: NUL character in the text");

  // The five scalars alone exceed the limit of 3, whether or not the sequence around them is
  // counted.
  auto tooMany = Read("[1, 2, 3, 4, 5]", Limits{.max_nodes = 3});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Message(), "document has more than 3 nodes");
}

// Pins which plain texts count as typed. The word yes, the port pair 8080:80 and 1_000 stay
// strings, and 0x1g does because g is no hex digit. The writer relies on the same function to
// decide what needs quotes.
TEST(YamlRead, ResolveTag) {
  struct Case {
    const char* text;
    std::string_view tag;
  } cases[] = {
      {"", kNullTag},       {"~", kNullTag},     {"NULL", kNullTag}, {"True", kBoolTag},
      {"yes", kStrTag},     {"-12", kIntTag},    {"+7", kIntTag},    {"0o17", kIntTag},
      {"0b101", kIntTag},   {"0x1g", kStrTag},   {"1e3", kFloatTag}, {".5", kFloatTag},
      {"-.inf", kFloatTag}, {".NaN", kFloatTag}, {"1.2.3", kStrTag}, {"8080:80", kStrTag},
      {"-", kStrTag},       {"1_000", kStrTag},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveTag(c.text), c.tag) << c.text;
}

TEST(YamlWrite, KeepsTypesAnchorsAndLayout) {
  auto doc = mustRead(
      "services:\n"
      "  web: &web\n"
      "    image: nginx\n"
      "    ports: [\"8080:80\", 9000]\n"
      "    environment:\n"
      "      PORT: \"8080\"\n"
      "      DEBUG: true\n"
      "      EMPTY: ''\n"
      "      NOTE: 'it''s'\n"
      "    command:\n"
      "      - sh\n"
      "      - -c\n"
      "      - |\n"
      "        echo a\n"
      "        echo b\n"
      "    healthcheck: {}\n"
      "  api:\n"
      "    <<: *web\n"
      "    volumes:\n"
      "      - type: volume\n"
      "        source: data\n"
      "      - - nested\n"
      "x-empty:\n");
  std::string out = Write(doc.Root());
  // Matches the input line for line except the last: the null under x-empty had no text, and the
  // writer spells such a null out.
  EXPECT_EQ(out,
            "services:\n"
            "  web: &web\n"
            "    image: nginx\n"
            "    ports: [\"8080:80\", 9000]\n"
            "    environment:\n"
            "      PORT: \"8080\"\n"
            "      DEBUG: true\n"
            "      EMPTY: ''\n"
            "      NOTE: 'it''s'\n"
            "    command:\n"
            "      - sh\n"
            "      - -c\n"
            "      - |\n"
            "        echo a\n"
            "        echo b\n"
            "    healthcheck: {}\n"
            "  api:\n"
            "    <<: *web\n"
            "    volumes:\n"
            "      - type: volume\n"
            "        source: data\n"
            "      - - nested\n"
            "x-empty: null\n");
  // Writing what was read back gives the same canonical value and the same text.
  auto again = mustRead(out);
  EXPECT_EQ(Canonical(again.Root()), Canonical(doc.Root()));
  EXPECT_EQ(Write(again.Root()), out);
}

TEST(YamlWrite, AliasKeys) {
  // Alias keys are written by separate code in block and flow mappings, so both forms are covered.
  // Each needs the blank before the colon.
  auto doc = mustRead("k: &k name\nm:\n  *k : 1\nf: {*k : 2}\n");
  std::string out = Write(doc.Root());
  EXPECT_EQ(out, "k: &k name\nm:\n  *k : 1\nf: {*k : 2}\n");
  auto back = mustRead(out);
  EXPECT_EQ(Canonical(back.Root()), Canonical(doc.Root()));
}

TEST(YamlWrite, AliasWhoseAnchorWasOverwritten) {
  // The first "s" (holding the anchor) is replaced by the second.
  auto doc = mustRead("s:\n  a: &x {k: 1}\ns:\n  b: *x\n  c: *x\n");
  // With the first s gone, &x is no longer written anywhere before b. The alias under b is
  // therefore written as the mapping with its anchor, and c can stay an alias to it.
  std::string out = Write(doc.Root());
  EXPECT_EQ(out, "s:\n  b: &x {k: 1}\n  c: *x\n");
  EXPECT_EQ(Canonical(mustRead(out).Root()), Canonical(doc.Root()));
}

TEST(YamlWrite, EscapesThatMakeInvalidUtf8) {
  // These two escapes name code points above 7F, so the value must hold their two-byte UTF-8 forms
  // and not the single bytes A0 and 85.
  auto doc = mustRead("a: \"\\_ \\N x\"\n");
  const std::string& v = doc.Root()->Get("a")->value;
  EXPECT_EQ(v, "\xC2\xA0 \xC2\x85 x");  // U+00A0 and U+0085
  auto back = mustRead(Write(doc.Root()));
  EXPECT_EQ(back.Root()->Get("a")->value, v);
}

TEST(YamlWrite, TagsThatCannotBeWrittenAreDropped) {
  // A lone ! is too short to write and tag:x does not start with !, so both are dropped. Without
  // its tag, 5 would read back as an integer, hence the quotes, while !reset protects 8080 without
  // any.
  auto doc = mustRead("a: !\nb: !reset 8080\nc: !<tag:x> 5\n");
  EXPECT_EQ(Write(doc.Root()), "a: \"\"\nb: !reset 8080\nc: \"5\"\n");
}

TEST(YamlWrite, NewScalarsAreQuotedOnlyWhenNeeded) {
  Document doc;
  Node* root = doc.NewNode(Kind::kMapping);
  doc.SetRoot(root);
  const char* values[] = {
      "vtlw-build/ab-web:1-2", "8080",   "true", "",         "a: b", "x #y", "-",
      "line\nbreak",           "- item", "null", "tab\there"};
  // Entries pushed directly skip the duplicate handling of Read, so all values can share the key k
  // and each still gets its own output line.
  for (const char* v : values) root->entries.push_back({doc.NewString("k"), doc.NewString(v)});
  std::string out = Write(root);
  EXPECT_EQ(out,
            "k: vtlw-build/ab-web:1-2\nk: \"8080\"\nk: \"true\"\nk: \"\"\nk: \"a: b\"\n"
            "k: \"x #y\"\nk: \"-\"\nk: \"line\\nbreak\"\nk: \"- item\"\nk: \"null\"\n"
            "k: \"tab\\there\"\n");
  auto back = mustRead(out);
  ASSERT_EQ(back.Root()->entries.size(), 1u);  // duplicates collapse on reading
}

TEST(YamlCanonical, ComparesValuesNotFormatting) {
  // Key order, quoting and comments must not matter, and a merge key must equal the same entries
  // written out. The type does matter: the integer 8080 differs from the string "8080".
  auto a = mustRead("v: {b: 1, a: \"x\"}\nw: 8080\nm: &m {k: 1}\nn: {<<: *m, j: 2}\n");
  auto b = mustRead("v:\n  a: x   # comment\n  b: 1\nw: \"8080\"\nn: {j: 2, k: 1}\n");
  EXPECT_EQ(Canonical(a.Root()->Get("v")), Canonical(b.Root()->Get("v")));
  EXPECT_NE(Canonical(a.Root()->Get("w")), Canonical(b.Root()->Get("w")));
  EXPECT_EQ(Canonical(a.Root()->Get("n")), Canonical(b.Root()->Get("n")));
  EXPECT_EQ(Canonical(nullptr), "");
}

TEST(YamlCanonical, AliasBombIsBounded) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one ten times, once before the inner loop and nine times in it.
  // With 10 items in a0, a11 stands for 10 to the power of 12.
  for (int i = 1; i < 12; i++) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; k++) text += ", " + prev;
    text += "]\n";
  }
  auto doc = mustRead(text);
  // 10^12 items if expanded: the budget stops decoding and the node stands for itself.
  EXPECT_EQ(Canonical(doc.Root()->Get("a11")), "");
  // 2,000 copies of one 64 KiB text: few values, too many bytes.
  std::string wide = "s: &s \"" + std::string(64 * 1024, 'x') + "\"\nl: &l [*s";
  // One alias is already in the text, so l ends up with 100 references to s. The next loop gives m
  // 20 references to l, which makes 20 * 100 = 2,000 copies.
  for (int k = 0; k < 99; k++) wide += ", *s";
  wide += "]\nm: [*l";
  for (int k = 0; k < 19; k++) wide += ", *l";
  wide += "]\n";
  auto wideDoc = mustRead(wide);
  EXPECT_EQ(Canonical(wideDoc.Root()->Get("m")), "");
  // Each item is 65,536 characters plus two quotes, and 99 commas and two brackets join them: 100
  // * 65,538 + 101 = 6,553,901. The list l alone thus stays within the budget that m exceeds.
  EXPECT_EQ(Canonical(wideDoc.Root()->Get("l")).size(), 100 * (64 * 1024 + 3) + 1);
  // The list contains an alias to itself, so expanding it would never end. It gives the same empty
  // result as a spent budget.
  auto cyclic = mustRead("a: &a [*a]\n");
  EXPECT_EQ(Canonical(cyclic.Root()->Get("a")), "");
}

TEST(YamlExpand, AliasesCopiedAndMergeKeysApplied) {
  auto doc = mustRead(
      "x: &x {image: a, restart: always}\ny: &y {image: b, ports: [\"80\"]}\n"
      "s:\n  one: {<<: *x, restart: \"no\"}\n  two: {<<: [*x, *y]}\n  three: *y\n"
      "  four: {\"<<\": *x}\n");
  auto e = Expand(doc.Root());
  ASSERT_TRUE(e) << e.error().Message();
  const Node* s = e->Root()->Get("s");
  // The explicit restart beats the merged one. In the next case both sources have an image and the
  // first in the list wins, while ports comes from the second.
  EXPECT_EQ(Canonical(s->Get("one")), R"({"image":"a","restart":"no"})");
  EXPECT_EQ(Canonical(s->Get("two")), R"({"image":"a","ports":["80"],"restart":"always"})");
  ASSERT_TRUE(s->Get("three")->IsMapping());
  EXPECT_EQ(s->Get("three")->Get("image")->Text(), "b");
  // Only a plain "<<" merges; a quoted one is an ordinary key.
  ASSERT_NE(s->Get("four")->Get("<<"), nullptr);
  EXPECT_TRUE(s->Get("four")->Get("<<")->IsMapping());
  // Explicit entries keep their places, merged ones follow.
  EXPECT_EQ(s->Get("one")->entries[0].key->Text(), "restart");
  // A null root is a success with an empty document, matching how Read treats an empty text.
  EXPECT_EQ(Expand(nullptr)->Root(), nullptr);
}

TEST(YamlExpand, RefusesWhatTheLoaderRefusesAndStaysBounded) {
  // Covers a list with a non-mapping item, a plain scalar and an alias that leads to a scalar, so
  // the check must look at the alias's target.
  for (const char* text : {"a: {<<: [x]}\n", "a: {<<: scalar}\n", "s: &s x\na: {<<: *s}\n"}) {
    auto e = Expand(mustRead(text).Root());
    ASSERT_FALSE(e) << text;
    EXPECT_NE(e.error().Message().find("a merge key (<<) must name a mapping"), std::string::npos)
        << e.error().Message();
  }
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; i++) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; k++) text += ", " + prev;
    text += "]\n";
  }
  // Unlike Canonical, which answers with an empty string, Expand reports an error, both for too
  // many nodes and for the cycle below.
  auto bomb = Expand(mustRead(text).Root());
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().Message().find("nodes"), std::string::npos) << bomb.error().Message();
  EXPECT_FALSE(Expand(mustRead("a: &a [*a]\n").Root()));
}

}  // namespace
}  // namespace vl::compose::yaml
