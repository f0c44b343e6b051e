/*
 * Turns the members of a JSON object into C++ values and any misfit into an error that names where
 * it was found. The scalar getters go through read(), which looks the key up and passes a present
 * value to one of the as... converters; lists and maps loop over their entries with the same
 * converters. A failed getter still returns a fallback, zero or empty value, so a result means
 * nothing until finish() has reported success.
 */
#include "app/core/json_read.h"

#include <cmath>
#include <limits>

#include "internal/shared/json/json.h"

namespace vl::app {
namespace {

std::string describe(const Json& v) {
  return v.type_name();
}

}  // namespace

// Only the address is kept, so the JSON value must outlive the Reader. On a non-object the error
// set here also makes find() return before it would search that value.
Reader::Reader(const Json& value) : object_(&value) {
  if (!value.is_object())
    fail(Error(std::string("expected an object, got ") + describe(value)).Also(ErrDecode));
}

// Null counts as absent, so {"a":null} gives the fallback for an optional key and an error for a
// required one. The pointer leads into the source JSON, not to a copy.
const Json* Reader::find(std::string_view key) {
  if (!ok()) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Later failures are dropped, so the error reported is the first one in reading order.
void Reader::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

void Reader::fail(std::string_view key, std::string_view problem) {
  fail(Error(std::string(key) + ": " + std::string(problem)).Also(ErrDecode));
}

void Reader::wrongType(std::string_view key, std::string_view expected, const Json& got) {
  fail(key, "expected " + std::string(expected) + ", got " + describe(got));
}

void Reader::missing(std::string_view key) {
  fail(key, "required, missing or null");
}

// Each level wraps the inner error with its own key, so an error from deep inside a record shows
// the way to it.
void Reader::nested(const std::string& key, const Error& inner) {
  fail(Wrap(inner, key));
}

Status Reader::finish() {
  if (error_) return Fail(*error_);
  return Ok();
}

// The required flag matters only for an absent value. A present value of the wrong type fails the
// whole read even for an optional key: optReal on {"x":"1"} returns nullopt and also sets the
// error.
template <class T>
std::optional<T> Reader::read(std::string_view key, bool required,
                              bool (Reader::*convert)(std::string_view, const Json&, T&)) {
  const Json* v = find(key);
  if (!v) {
    if (required) missing(key);
    return std::nullopt;
  }
  T out{};
  if (!(this->*convert)(key, *v, out)) return std::nullopt;
  return out;
}

bool Reader::asText(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) {
    wrongType(key, "a string", v);
    return false;
  }
  out = v.get_ref<const std::string&>();
  return true;
}

bool Reader::asReal(std::string_view key, const Json& v, double& out) {
  if (!v.is_number()) {
    wrongType(key, "a number", v);
    return false;
  }
  out = v.get<double>();
  return true;
}

bool Reader::asInteger(std::string_view key, const Json& v, int64_t& out) {
  // Unsigned has to be tested first, because nlohmann's is_number_integer() is true for unsigned
  // values too. Without this branch 9223372036854775808 would be converted to a negative number
  // instead of being refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail(key, "number " + v.dump() + " is out of the 64-bit integer range");
      return false;
    }
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The range is checked before the cast
    // below, since casting a double that does not fit is undefined behaviour.
    double d = std::trunc(v.get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      fail(key, "number " + v.dump() + " is out of the 64-bit integer range");
      return false;
    }
    out = static_cast<int64_t>(d);
    return true;
  }
  wrongType(key, "a number", v);
  return false;
}

bool Reader::asWhole(std::string_view key, const Json& v, int64_t& out) {
  // The parser stores any number with a point or an exponent as a float, so 3.0 and 1e3 are
  // refused here although their values are whole.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A literal too long for 64 bits is read as a float; say so rather than "not whole".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) >= 9223372036854775808.0)
      fail(key, "number " + v.dump() + " is out of the 64-bit integer range");
    else
      fail(key, "expected a whole number, got " + v.dump());
    return false;
  }
  if (!v.is_number()) {
    wrongType(key, "a whole number", v);
    return false;
  }
  // Only integers are left at this point, so asInteger() cuts nothing and just adds the check for
  // unsigned values above the int64_t maximum.
  return asInteger(key, v, out);
}

bool Reader::asFlag(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) {
    wrongType(key, "true or false", v);
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool Reader::asTime(std::string_view key, const Json& v, Instant& out) {
  if (!v.is_string()) {
    wrongType(key, "a date-time string", v);
    return false;
  }
  auto t = Instant::parse(v.get_ref<const std::string&>());
  if (!t) {
    // The time parser does not know the key, so its message is put behind the key here.
    fail(key, t.error().Message());
    return false;
  }
  out = *t;
  return true;
}

std::string Reader::text(std::string_view key) {
  return read<std::string>(key, true, &Reader::asText).value_or("");
}
// The fallback also comes back when this read or an earlier one failed, not just when the key is
// absent.
std::string Reader::text(std::string_view key, std::string_view fallback) {
  return read<std::string>(key, false, &Reader::asText).value_or(std::string(fallback));
}
std::optional<std::string> Reader::optText(std::string_view key) {
  return read<std::string>(key, false, &Reader::asText);
}
double Reader::real(std::string_view key) {
  return read<double>(key, true, &Reader::asReal).value_or(0);
}
double Reader::real(std::string_view key, double fallback) {
  return read<double>(key, false, &Reader::asReal).value_or(fallback);
}
std::optional<double> Reader::optReal(std::string_view key) {
  return read<double>(key, false, &Reader::asReal);
}
int64_t Reader::integer(std::string_view key) {
  return read<int64_t>(key, true, &Reader::asInteger).value_or(0);
}
int64_t Reader::integer(std::string_view key, int64_t fallback) {
  return read<int64_t>(key, false, &Reader::asInteger).value_or(fallback);
}
std::optional<int64_t> Reader::optInteger(std::string_view key) {
  return read<int64_t>(key, false, &Reader::asInteger);
}
int64_t Reader::whole(std::string_view key) {
  return read<int64_t>(key, true, &Reader::asWhole).value_or(0);
}
int64_t Reader::whole(std::string_view key, int64_t fallback) {
  return read<int64_t>(key, false, &Reader::asWhole).value_or(fallback);
}
std::optional<int64_t> Reader::optWhole(std::string_view key) {
  return read<int64_t>(key, false, &Reader::asWhole);
}
bool Reader::flag(std::string_view key, bool fallback) {
  return read<bool>(key, false, &Reader::asFlag).value_or(fallback);
}
std::optional<bool> Reader::optFlag(std::string_view key) {
  return read<bool>(key, false, &Reader::asFlag);
}
Instant Reader::time(std::string_view key) {
  // After a failure this is the default Instant, the Unix epoch in UTC.
  return read<Instant>(key, true, &Reader::asTime).value_or(Instant());
}
std::optional<Instant> Reader::optTime(std::string_view key) {
  return read<Instant>(key, false, &Reader::asTime);
}

std::vector<std::string> Reader::textList(std::string_view key) {
  std::vector<std::string> out;
  const Json* v = find(key);
  if (!v) return out;
  if (!v->is_array()) {
    wrongType(key, "an array", *v);
    return out;
  }
  for (size_t i = 0; i < v->size(); ++i) {
    std::string s;
    // The index becomes part of the key, so a bad third entry of "tags" is reported as "tags[2]".
    // A null entry is an error here, unlike a null list. Entries read before the bad one stay in
    // the result.
    if (!asText(std::string(key) + "[" + std::to_string(i) + "]", (*v)[i], s)) break;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<int64_t> Reader::integerList(std::string_view key) {
  std::vector<int64_t> out;
  const Json* v = find(key);
  if (!v) return out;
  if (!v->is_array()) {
    wrongType(key, "an array", *v);
    return out;
  }
  for (size_t i = 0; i < v->size(); ++i) {
    int64_t n = 0;
    // Follows the rule of integer(), so an entry of 1.9 is stored as 1.
    if (!asInteger(std::string(key) + "[" + std::to_string(i) + "]", (*v)[i], n)) break;
    out.push_back(n);
  }
  return out;
}

TextMap Reader::textMap(std::string_view key) {
  TextMap out;
  const Json* v = find(key);
  if (!v) return out;
  if (!v->is_object()) {
    wrongType(key, "an object", *v);
    return out;
  }
  for (auto& [k, val] : v->items()) {
    std::string s;
    // The entry's key is joined with a dot, so a number under "app" in "labels" is reported as
    // "labels.app". A null entry fails as well.
    if (!asText(std::string(key) + "." + k, val, s)) break;
    out.set(k, std::move(s));
  }
  return out;
}

IntegerMap Reader::integerMap(std::string_view key) {
  IntegerMap out;
  const Json* v = find(key);
  if (!v) return out;
  if (!v->is_object()) {
    wrongType(key, "an object", *v);
    return out;
  }
  for (auto& [k, val] : v->items()) {
    int64_t n = 0;
    if (!asInteger(std::string(key) + "." + k, val, n)) break;
    out.set(k, n);
  }
  return out;
}

// The inner Reader lives only for this call, so the callback must not keep a reference to it. When
// the member is not an object the callback is not run at all.
void Reader::member(std::string_view key, const std::function<void(Reader&)>& read) {
  const Json* v = find(key);
  if (!v) return;
  Reader inner(*v);
  if (inner.ok()) read(inner);
  // The inner Reader holds its own error, which would vanish with it if it were not passed on to
  // this one.
  if (auto st = inner.finish(); !st) nested(std::string(key), st.error());
}

Result<Json> parseBody(std::string_view body) {
  auto j = json::ParseOrdered(body);
  // Keeps the parser's message and attaches both its error and ErrDecode, the mark that the other
  // decoding failures here carry.
  if (!j) return Fail(Error(j.error().Message()).Also(j.error()).Also(ErrDecode));
  return std::move(*j);
}

std::string jsonText(const Json* value) {
  if (!value || value->is_null()) return "null";
  if (value->is_string()) return value->get<std::string>();
  return json::Dump(*value);
}

}  // namespace vl::app
