// The method codec spoken on the engine's channels: tagged values, method calls (a name and an
// argument) and answers (success with a value, error, or not implemented). Platform-free, so the
// host, the plug-ins and the app stub share one implementation and it is tested natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vl::winhost {

// Decoding limits: a message above kMaxMessageBytes or nested deeper than kMaxDepth is refused.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr int kMaxDepth = 32;

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;  // in order, as encoded

class Value {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Bytes,
                               ValueList, ValueMap>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  // The value under a text key of a map, or nullptr.
  const Value* Find(std::string_view key) const;

  const Storage& storage() const { return v_; }
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

using Message = std::vector<std::uint8_t>;

Message EncodeValue(const Value& v);
std::optional<Value> DecodeValue(std::span<const std::uint8_t> data);

struct MethodCall {
  std::string method;
  Value argument;
};

Message EncodeMethodCall(const MethodCall& call);
// Nothing for a message that is not exactly one well-formed call within the limits.
std::optional<MethodCall> DecodeMethodCall(std::span<const std::uint8_t> data);

struct MethodError {
  std::string code;
  std::string message;
  Value details;
  friend bool operator==(const MethodError&, const MethodError&) = default;
};
struct NotImplemented {
  friend bool operator==(NotImplemented, NotImplemented) = default;
};
using MethodAnswer = std::variant<Value, MethodError, NotImplemented>;

// Not implemented is the empty message.
Message EncodeAnswer(const MethodAnswer& answer);
// Nothing for a malformed answer; an empty message is NotImplemented.
std::optional<MethodAnswer> DecodeAnswer(std::span<const std::uint8_t> data);

}  // namespace vl::winhost
