#pragma once
// Small helpers of the record tests: JSON from text, decode from text.

#include <gtest/gtest.h>

#include <string_view>

#include "app/core/json_read.h"

namespace vl::app::testing {

inline Json J(std::string_view text) {
  return Json::parse(text);
}

template <class R>
R mustDecode(std::string_view text) {
  auto r = R::fromJson(J(text));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message()) << "\n  in: " << text;
  return r ? std::move(*r) : R{};
}

template <class R>
std::string decodeError(std::string_view text) {
  auto r = R::fromJson(J(text));
  EXPECT_FALSE(r) << "decoded although it should fail: " << text;
  if (r) return "";
  EXPECT_TRUE(r.error().Is(ErrDecode)) << r.error().Message();
  return r.error().Message();
}

inline Instant utc(std::string_view text) {
  auto t = Instant::parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Instant();
}

}  // namespace vl::app::testing
