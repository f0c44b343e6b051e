/*
 * Gives errors an identity apart from their text: Fixed allocates a token, Wrap and Also share
 * pointers to it, and Is compares addresses.
 */
#include "internal/shared/errors/error.h"

#include <algorithm>

namespace vl {

Error Error::Fixed(std::string message) {
  Error e(std::move(message));
  e.ids_.push_back(std::make_shared<const int>(0));
  return e;
}

bool Error::Is(const Error& target) const {
  // Plain errors hold no token, so they match nothing.
  if (target.ids_.empty()) return false;
  // A fixed error's own identity is the first it holds.
  const int* want = target.ids_.front().get();
  return std::any_of(ids_.begin(), ids_.end(), [&](const auto& id) { return id.get() == want; });
}

Error& Error::Also(const Error& other) {
  for (const auto& id : other.ids_) {
    if (std::none_of(ids_.begin(), ids_.end(), [&](const auto& x) { return x == id; }))
      ids_.push_back(id);
  }
  // A detail already present wins over the other's.
  if (!detail_) detail_ = other.detail_;
  return *this;
}

Error Wrap(const Error& inner, std::string_view prefix) {
  Error out(std::string(prefix) + ": " + inner.message_);
  out.ids_ = inner.ids_;
  out.detail_ = inner.detail_;
  return out;
}

}  // namespace vl
