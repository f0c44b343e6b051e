/*
 * Runs the flag parser on literal argument lists and pins down both the values it stores and the
 * exact wording of its errors. The parse helper builds a new FlagSet for each call, binds it to a
 * local struct and hands back that struct or the error, so no case sees values left by another.
 * The last test builds a set of its own to check the usage text.
 */
#include "internal/shared/flags/flags.h"

#include <gtest/gtest.h>

namespace vl::flags {
namespace {

struct Parsed {
  std::string addr;
  bool tls = false;
  int64_t n = 0;
  std::chrono::nanoseconds d{};
};

// The flag set writes into p through the pointers given here, so p must outlive Parse. On failure
// the function returns before touching rest, which then keeps its earlier content.
Result<Parsed> parse(std::vector<std::string> args, std::vector<std::string>* rest = nullptr) {
  Parsed p;
  FlagSet fs("prog");
  fs.String("addr", &p.addr, "127.0.0.1:80", "listen address");
  fs.Bool("tls", &p.tls, false, "use TLS");
  fs.Int("n", &p.n, 3, "count");
  fs.Duration("wait", &p.d, std::chrono::seconds(5), "how long");
  auto st = fs.Parse(args);
  if (!st) return std::unexpected(st.error());
  if (rest) *rest = fs.Args();
  return p;
}

TEST(FlagSet, AcceptsEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool tls;
    int64_t n;
  };
  // The repeated -addr shows that the last value wins, and "-n", "-2" that a value may itself
  // start with a dash.
  for (const auto& c : std::vector<Case>{
           {{}, "127.0.0.1:80", false, 3},
           {{"-addr", "a:1"}, "a:1", false, 3},
           {{"--addr", "a:1"}, "a:1", false, 3},
           {{"-addr=a:1"}, "a:1", false, 3},
           {{"--addr=a:1", "-n=7"}, "a:1", false, 7},
           {{"--addr="}, "", false, 3},
           {{"-tls"}, "127.0.0.1:80", true, 3},
           {{"--tls=false", "-n", "-2"}, "127.0.0.1:80", false, -2},
           {{"-addr", "x", "-addr", "y"}, "y", false, 3},
       }) {
    auto p = parse(c.args);
    ASSERT_TRUE(p) << c.args.size() << ": " << p.error().Message();
    EXPECT_EQ(p->addr, c.addr);
    EXPECT_EQ(p->tls, c.tls);
    EXPECT_EQ(p->n, c.n);
  }
  auto p = parse({"-wait", "1m30s"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->d, std::chrono::seconds(90));
}

TEST(FlagSet, StopsAtFirstPositionalAndAfterDoubleDash) {
  std::vector<std::string> rest;
  ASSERT_TRUE(parse({"-tls", "file", "-n", "2"}, &rest));
  EXPECT_EQ(rest, (std::vector<std::string>{"file", "-n", "2"}));
  // The double dash itself is consumed: only what follows it comes back.
  ASSERT_TRUE(parse({"--", "-n"}, &rest));
  EXPECT_EQ(rest, (std::vector<std::string>{"-n"}));
}

TEST(FlagSet, RefusesBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"-addr"}, "flag needs an argument: -addr"},
           {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
           {{"-tls=maybe"}, "invalid boolean value \"maybe\" for -tls: parse error"},
           {{"---addr"}, "bad flag syntax: ---addr"},
       }) {
    auto p = parse(c.args);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().Message(), c.message);
  }
  // Neither h nor help is defined in this set, yet they give ErrHelp and not the undefined-flag
  // message.
  for (const char* h : {"-h", "--help", "-help"}) {
    auto p = parse({h});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrHelp)) << h;
  }
}

TEST(FlagSet, UsageListsFlagsWithDefaults) {
  std::string a;
  bool b = false;
  FlagSet fs("prog");
  fs.String("zeta", &a, "x y", "last flag");
  fs.Bool("alpha", &b, false, "first flag");
  // zeta is defined first but listed second, so the order is by name. The string default is
  // quoted; the false default of the bool is left out.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n  -alpha\n    \tfirst flag\n  -zeta string\n    \tlast flag (default "
            "\"x y\")\n");
}

}  // namespace
}  // namespace vl::flags
