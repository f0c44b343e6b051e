#pragma once
// The reading rules of every record, one method per kind. A Reader walks one
// JSON object; the first failure is kept and later reads are no-ops giving
// defaults, so a record's fromJson reads its keys in order and ends with
// finish(). Only record .cpp files include this (it brings in nlohmann whole).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/record_types.h"

namespace vl::app {

class Reader {
 public:
  // Fails at once when `value` is not an object.
  explicit Reader(const Json& value);

  bool ok() const { return !error_.has_value(); }

  // text
  std::string text(std::string_view key);
  std::string text(std::string_view key, std::string_view fallback);
  std::optional<std::string> optText(std::string_view key);
  // real: any number
  double real(std::string_view key);
  double real(std::string_view key, double fallback);
  std::optional<double> optReal(std::string_view key);
  // integer: any number, a fraction cut toward zero
  int64_t integer(std::string_view key);
  int64_t integer(std::string_view key, int64_t fallback);
  std::optional<int64_t> optInteger(std::string_view key);
  // whole number: written without fraction point or exponent
  int64_t whole(std::string_view key);
  int64_t whole(std::string_view key, int64_t fallback);
  std::optional<int64_t> optWhole(std::string_view key);
  // flag
  bool flag(std::string_view key, bool fallback);
  std::optional<bool> optFlag(std::string_view key);
  // time (RFC 3339 text)
  Instant time(std::string_view key);
  std::optional<Instant> optTime(std::string_view key);
  // lists and maps: missing or null gives an empty one
  std::vector<std::string> textList(std::string_view key);
  std::vector<int64_t> integerList(std::string_view key);
  TextMap textMap(std::string_view key);
  IntegerMap integerMap(std::string_view key);

  template <class R>
  std::vector<R> list(std::string_view key, bool required = false) {
    std::vector<R> out;
    const Json* v = find(key);
    if (!v) {
      if (required) missing(key);
      return out;
    }
    if (!v->is_array()) {
      wrongType(key, "an array", *v);
      return out;
    }
    out.reserve(v->size());
    for (size_t i = 0; i < v->size() && ok(); ++i) {
      auto r = R::fromJson((*v)[i]);
      if (!r) {
        nested(std::string(key) + "[" + std::to_string(i) + "]", r.error());
        break;
      }
      out.push_back(std::move(*r));
    }
    return out;
  }
  template <class R>
  std::vector<R> requiredList(std::string_view key) {
    return list<R>(key, true);
  }

  template <class R>
  std::optional<R> optRecord(std::string_view key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    auto r = R::fromJson(*v);
    if (!r) {
      nested(std::string(key), r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }
  template <class R>
  R record(std::string_view key) {
    if (!find(key)) {
      missing(key);
      return R{};
    }
    return optRecord<R>(key).value_or(R{});
  }
  // The record read from this same object (a detail that extends a row).
  template <class R>
  R self() {
    if (!ok()) return R{};
    auto r = R::fromJson(*object_);
    if (!r) {
      fail(r.error());
      return R{};
    }
    return std::move(*r);
  }
  // A present, non-null member object read with its own Reader by `read`;
  // missing or null does nothing.
  void member(std::string_view key, const std::function<void(Reader&)>& read);

  // The present, non-null value, else nullptr.
  const Json* find(std::string_view key);
  // Fails the read with `key: problem`.
  void fail(std::string_view key, std::string_view problem);
  void wrongType(std::string_view key, std::string_view expected, const Json& got);
  void missing(std::string_view key);

  template <class R>
  Result<R> finish(R&& value) {
    if (error_) return Fail(*error_);
    return std::forward<R>(value);
  }
  Status finish();

 private:
  void fail(Error e);
  void nested(const std::string& key, const Error& inner);
  template <class T>
  std::optional<T> read(std::string_view key, bool required,
                        bool (Reader::*convert)(std::string_view, const Json&, T&));
  bool asText(std::string_view key, const Json& v, std::string& out);
  bool asReal(std::string_view key, const Json& v, double& out);
  bool asInteger(std::string_view key, const Json& v, int64_t& out);
  bool asWhole(std::string_view key, const Json& v, int64_t& out);
  bool asFlag(std::string_view key, const Json& v, bool& out);
  bool asTime(std::string_view key, const Json& v, Instant& out);

  const Json* object_ = nullptr;
  std::optional<Error> error_;
};

// Decodes a JSON array of records (a list answer); null is not a list here.
template <class R>
Result<std::vector<R>> decodeList(const Json& value) {
  if (!value.is_array())
    return Fail(Error(std::string("expected an array, got ") + value.type_name()).Also(ErrDecode));
  std::vector<R> out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto r = R::fromJson(value[i]);
    if (!r) return Fail(Wrap(r.error(), "[" + std::to_string(i) + "]"));
    out.push_back(std::move(*r));
  }
  return out;
}

// A JSON document's text to a record or a list of records.
Result<Json> parseBody(std::string_view body);
template <class R>
Result<R> decodeBody(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return Fail(j.error());
  return R::fromJson(*j);
}
template <class R>
Result<std::vector<R>> decodeListBody(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return Fail(j.error());
  return decodeList<R>(*j);
}

// The text form of a JSON value where a screen shows it: a string unchanged,
// anything else as JSON ("null" for a missing value).
std::string jsonText(const Json* value);

}  // namespace vl::app
