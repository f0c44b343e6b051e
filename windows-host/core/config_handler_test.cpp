/*
 * Runs the configuration handler against an in-memory registry and a result object that records
 * what it was told. The helper call() joins the two: it makes one request, checks that exactly one
 * answer came and that the result was released, then returns the answer for comparison. The fake
 * counts its reads, which lets the tests show that nothing is cached and that unknown methods
 * never reach the registry.
 */
#include "windows-host/core/config_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace vl::winhost {
namespace {

constexpr long kFileNotFound = 2, kMoreData = 234, kUnsupportedType = 1630;
enum Type { kSz = 1, kBinary = 3, kDword = 4 };

// A registry with the two hives the case needs, answering as RegGetValueW does with
// RRF_RT_REG_SZ: the type restricted, the terminator counted, ERROR_MORE_DATA when it does
// not fit.
class FakeRegistry final : public RegistryReader {
 public:
  struct Entry {
    Type type;
    std::vector<std::uint8_t> data;
  };
  // Only user is searched by the read below, so a value put in machine alone must come out as
  // absent.
  std::map<std::u16string, Entry> user, machine;
  int reads = 0;

  // Stores the text as raw bytes with its terminator, as the registry counts it: "ab" becomes 6
  // bytes.
  static Entry Sz(std::u16string s) {
    s.push_back(0);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return {kSz, {p, p + s.size() * 2}};
  }

  long GetUserString(const char16_t* key, const char16_t* value, char16_t* buffer,
                     std::uint32_t* size) override {
    ++reads;
    EXPECT_EQ(std::u16string(key), u"Software\\Vantorelwick");
    // The size must hold the full capacity in bytes on entry, not in UTF-16 units.
    EXPECT_EQ(*size, 16384u);
    auto it = user.find(value);
    if (it == user.end()) return kFileNotFound;
    if (it->second.type != kSz) return kUnsupportedType;
    // Nothing is copied when the data is too long, so the caller's buffer keeps its zeros.
    if (it->second.data.size() > *size) return kMoreData;
    std::memcpy(buffer, it->second.data.data(), it->second.data.size());
    *size = static_cast<std::uint32_t>(it->second.data.size());
    return 0;
  }
};

// Kept outside the result object, which the handler destroys before it returns; the record has to
// outlive it.
struct Answer {
  int answers = 0;
  bool released = false;
  std::optional<MethodAnswer> last;
};

class RecordingResult final : public MethodResult {
 public:
  explicit RecordingResult(Answer& a) : a_(a) {}
  // The destructor is the only place that sets this, so it proves the handler did not hold on to
  // the result.
  ~RecordingResult() override { a_.released = true; }
  void Success(Value v) override { record(std::move(v)); }
  void Error(MethodError e) override { record(std::move(e)); }
  // Inside this class the bare name means the method, so the answer type needs its namespace.
  void NotImplemented() override { record(vl::winhost::NotImplemented{}); }

 private:
  void record(MethodAnswer m) {
    ++a_.answers;
    a_.last = std::move(m);
  }
  Answer& a_;
};

// The converter is left at its default, so the portable UTF-16 conversion is tested along with the
// handler.
MethodAnswer call(FakeRegistry& reg, const std::string& method, Value arg = Value()) {
  Answer a;
  HandleConfigCall({method, std::move(arg)}, std::make_unique<RecordingResult>(a), reg);
  EXPECT_EQ(a.answers, 1);
  EXPECT_TRUE(a.released);
  return *a.last;
}

TEST(ConfigHandlerTest, AnswersTheUsersValueOrNull) {
  // With the terminator this is 8192 units or 16384 bytes, exactly the buffer. One unit more makes
  // 16386 bytes, the read fails and the answer is null. An empty or invalid string differs from
  // that: its read succeeds, so the answer is empty text.
  const std::u16string longest(8191, u'a');
  struct Case {
    const char* name;
    std::optional<FakeRegistry::Entry> user, machine;
    MethodAnswer want;
  } cases[] = {
      {"absent", {}, {}, Value()},
      {"machine hive only", {}, FakeRegistry::Sz(u"http://lm:1"), Value()},
      {"dword", FakeRegistry::Entry{kDword, {1, 0, 0, 0}}, {}, Value()},
      {"binary", FakeRegistry::Entry{kBinary, {'h', 0, 't', 0, 0, 0}}, {}, Value()},
      {"8191 units", FakeRegistry::Sz(longest), {}, Value(std::string(8191, 'a'))},
      {"8192 units", FakeRegistry::Sz(longest + u"a"), {}, Value()},
      {"empty", FakeRegistry::Sz(u""), {}, Value("")},
      {"lone surrogate", FakeRegistry::Sz(u"http://h\xD800/"), {}, Value("")},
      {"text",
       FakeRegistry::Sz(u"https://q\u00FC.example:8080"),
       {},
       Value("https://q\xC3\xBC.example:8080")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry reg;
    if (c.user) reg.user[u"QuorlaneURL"] = *c.user;
    if (c.machine) reg.machine[u"QuorlaneURL"] = *c.machine;
    EXPECT_EQ(call(reg, "getQuorlaneURL"), c.want);
  }
}

TEST(ConfigHandlerTest, IgnoresTheArgumentAndCachesNothing) {
  FakeRegistry reg;
  reg.user[u"QuorlaneURL"] = FakeRegistry::Sz(u"http://a:1");
  EXPECT_EQ(call(reg, "getQuorlaneURL", Value(ValueList{Value("x")})),
            MethodAnswer(Value("http://a:1")));
  // The value changes between two calls on the same registry; a remembered first answer would show
  // up here.
  reg.user[u"QuorlaneURL"] = FakeRegistry::Sz(u"http://b:2");
  EXPECT_EQ(call(reg, "getQuorlaneURL"), MethodAnswer(Value("http://b:2")));
  EXPECT_EQ(reg.reads, 2);
}

TEST(ConfigHandlerTest, OtherMethodsAreNotImplementedWithoutARead) {
  FakeRegistry reg;
  reg.user[u"QuorlaneURL"] = FakeRegistry::Sz(u"http://a:1");
  // Names are matched exactly: other case, a trailing space or an empty name do not count as the
  // known method.
  for (const char* m : {"getquorlaneurl", "GETQUORLANEURL", "getQuorlaneURL ", "", "read"})
    EXPECT_EQ(call(reg, m), MethodAnswer(NotImplemented{})) << m;
  EXPECT_EQ(reg.reads, 0);
}

}  // namespace
}  // namespace vl::winhost
