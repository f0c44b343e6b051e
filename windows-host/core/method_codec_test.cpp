/*
 * Tests the codec from both sides: what is encoded must decode to an equal value, and damaged
 * input must be refused. One nested sample value serves the round trips and the truncation test.
 * Malformed messages are written byte by byte, since the encoder would not produce them.
 */
#include "windows-host/core/method_codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace vl::winhost {
namespace {

// Mixes nested containers, a key that is not text, multi-byte characters and a negative number too
// wide for 32 bits, so a narrowed or reordered field would break equality.
Value sample() {
  return Value(ValueMap{
      {Value("key"), Value("auth_token")},
      {Value("n"), Value(std::int64_t{-1} << 40)},
      {Value("pi"), Value(3.25)},
      {Value(7), Value(ValueList{Value(), Value(true), Value(false), Value("ü€😀")})},
      {Value("bytes"), Value(Value::Bytes{0, 255, 7})},
  });
}

TEST(MethodCodecTest, RoundTrips) {
  for (const Value& v : {Value(), Value(true), Value(std::numeric_limits<std::int64_t>::min()),
                         Value(-0.5), Value(""), Value(ValueList{}), sample()}) {
    auto back = DecodeValue(EncodeValue(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
  auto call = DecodeMethodCall(EncodeMethodCall({"getQuorlaneURL", sample()}));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "getQuorlaneURL");
  EXPECT_EQ(call->argument, sample());

  for (const MethodAnswer& a : {MethodAnswer(Value("http://h:1")), MethodAnswer(Value()),
                                MethodAnswer(MethodError{"bad_args", "no key", Value(1)}),
                                MethodAnswer(NotImplemented{})}) {
    auto back = DecodeAnswer(EncodeAnswer(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }
  EXPECT_TRUE(EncodeAnswer(NotImplemented{}).empty());
}

TEST(MethodCodecTest, EveryTruncationIsRefused) {
  const auto call = EncodeMethodCall({"write", sample()});
  // Every shorter prefix leaves some value incomplete or missing, so none may decode.
  for (std::size_t n = 0; n < call.size(); ++n)
    EXPECT_FALSE(DecodeMethodCall({call.data(), n})) << "length " << n;
  const auto answer = EncodeAnswer(MethodError{"e", "m", sample()});
  // Starts at 1 because the empty message is a valid answer, NotImplemented.
  for (std::size_t n = 1; n < answer.size(); ++n)
    EXPECT_FALSE(DecodeAnswer({answer.data(), n})) << "length " << n;
}

TEST(MethodCodecTest, RefusesMalformedAndOversizedInput) {
  // The extra 0 would be a valid null by itself; it is refused because only one value may be
  // present.
  auto trailing = EncodeValue(Value(1));
  trailing.push_back(0);
  // A list claiming four billion elements in a few bytes must not allocate them.
  const Message huge_count{7, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  // Claims 0x7FFFFFFF bytes of text with a single byte following.
  const Message huge_string{5, 0xFF, 0xFF, 0xFF, 0x7F, 'a'};
  const Message unknown_tag{42};
  Message deep;
  // Each round opens a list of one element. This makes 34 levels, so the last list sits at depth
  // 33, over the limit.
  for (int i = 0; i <= kMaxDepth + 1; ++i) deep.insert(deep.end(), {7, 1, 0, 0, 0});
  deep.push_back(0);
  Message ok_depth;
  // 32 lists put the closing null at depth 32, the deepest allowed.
  for (int i = 0; i < kMaxDepth; ++i) ok_depth.insert(ok_depth.end(), {7, 1, 0, 0, 0});
  ok_depth.push_back(0);
  for (const Message& m : {trailing, huge_count, huge_string, unknown_tag, deep})
    EXPECT_FALSE(DecodeValue(m));
  EXPECT_TRUE(DecodeValue(ok_depth));

  // The text alone fills the limit; its tag and length add 5 bytes and push the message over it.
  Message big = EncodeValue(Value(std::string(kMaxMessageBytes, 'x')));
  EXPECT_FALSE(DecodeValue(big));
  // A call whose name is not text, and an answer of an unknown kind.
  EXPECT_FALSE(DecodeMethodCall(EncodeValue(Value(ValueList{Value(1), Value()}))));
  // An integer followed by a null has the shape of a call, so only the check for a text name can
  // refuse it.
  Message name_not_text = EncodeValue(Value(1));
  name_not_text.push_back(0);
  EXPECT_FALSE(DecodeMethodCall(name_not_text));
  EXPECT_FALSE(DecodeAnswer(Message{2, 0}));
}

}  // namespace
}  // namespace vl::winhost
