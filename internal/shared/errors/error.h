#pragma once
// Failures are values. A vl::Error carries its message and the identities of the
// fixed errors it wraps, so callers can ask err.Is(store::ErrNotFound) however many
// times the error was wrapped on the way up.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vl {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A fixed error: a constant whose identity survives wrapping. Declare once, e.g.
  //   inline const vl::Error ErrNotFound = vl::Error::Fixed("not found");
  static Error Fixed(std::string message);

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // True when this error is, or wraps, the fixed error `target`.
  bool Is(const Error& target) const;

  // Adds the identities of `other` (itself and all it wraps) without changing the text.
  Error& Also(const Error& other);

  // A typed payload (e.g. a SQLSTATE) that travels with the error through wrapping.
  template <class T>
  Error& WithDetail(T value) {
    detail_ = std::make_shared<const std::any>(std::move(value));
    return *this;
  }
  template <class T>
  const T* Detail() const {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }

  friend Error Wrap(const Error& inner, std::string_view prefix);

 private:
  std::string message_;
  // Identity tokens: the addresses of the fixed errors' shared tags.
  std::vector<std::shared_ptr<const int>> ids_;
  std::shared_ptr<const std::any> detail_;
};

// "prefix: inner message", keeping the inner identities and detail.
Error Wrap(const Error& inner, std::string_view prefix);

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

}  // namespace vl

template <>
struct fmt::formatter<vl::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vl::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
