#pragma once
// Kubernetes resource quantities ("250m", "1.5", "15Gi", "1e3") as exact
// decimals: an amount in billionths of a unit, so that arithmetic never rounds
// the way floating point would. Input is bounded (length, digits, exponent),
// so a hostile quantity is an error, never an overflow.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::kube {

class Quantity {
 public:
  // How the text was written; the canonical text keeps it (binary suffixes
  // stay binary where the amount allows).
  enum class Format : unsigned char { kDecimalSI, kBinarySI, kDecimalExponent };

  Quantity() = default;
  static Quantity FromInt(int64_t v);
  // Kubernetes quantity notation: an optional sign, digits with an optional
  // fraction, then a suffix (n u m k M G T P E, Ki Mi Gi Ti Pi Ei) or a
  // decimal exponent (e3, E-2). Precision below 1n rounds up, as Kubernetes does.
  static Result<Quantity> Parse(std::string_view s);

  Quantity& operator+=(const Quantity& o);
  Quantity& operator-=(const Quantity& o);
  // Saturates rather than overflowing (the amounts in play never come near).
  Quantity Times(int64_t n) const;
  std::strong_ordering operator<=>(const Quantity& o) const { return nanos_ <=> o.nanos_; }
  bool operator==(const Quantity& o) const { return nanos_ == o.nanos_; }

  int Sign() const { return nanos_ > 0 ? 1 : (nanos_ < 0 ? -1 : 0); }
  // The smallest whole number at least as large (a GPU request of 0.5 is 1).
  int64_t CeilInt() const;
  // The canonical text: "1500m", "2", "1Gi", "1536".
  std::string String() const;
  Format format() const { return format_; }

 private:
  __int128 nanos_ = 0;
  Format format_ = Format::kDecimalSI;
};

}  // namespace vl::kube
