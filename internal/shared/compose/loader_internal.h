#pragma once
// The loader's working form of a Compose text: aliases followed, merge keys
// applied and scalars interpolated, before it is read into the project model.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/compose/interpolate.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/compose/yaml.h"

namespace vl::compose::loader {

struct Value {
  enum class Kind : unsigned char { kNull, kScalar, kMapping, kSequence };
  Kind kind = Kind::kNull;
  std::string text;               // scalar: interpolated text
  std::vector<std::string> keys;  // mapping keys, in order; values[i] belongs to keys[i]
  std::vector<Value> values;      // mapping values or sequence items
  bool unset = false;             // scalar that needs a variable not given (see skip_unset)
  std::vector<size_t> at;         // sequence: each item's place as written, when some were left out

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  const Value* Get(std::string_view key) const;
  // "path.N" with N the item's place as written.
  std::string ItemPath(const std::string& path, size_t i) const {
    return path + "." + std::to_string(i < at.size() ? at[i] : i);
  }
};

// Aliases followed, merge keys applied, every scalar outside extension ("x-")
// keys interpolated. Bounded: a text that expands past the budget fails. With
// `skip_unset`, scalars that refer to a variable `vars` lacks are left out of
// their mapping or list.
Result<Value> Resolve(const yaml::Node* root, const Variables& vars, bool skip_unset = false);

// Readers of typed values at a path; errors name the path.
Result<std::string> String(const Value& v, const std::string& path);
Result<int64_t> Int(const Value& v, const std::string& path);
Result<bool> Bool(const Value& v, const std::string& path);
// A mapping of texts, or a list of "name=value" items.
Result<std::map<std::string, std::string>> StringMap(const Value& v, const std::string& path);
Result<std::vector<std::string>> StringList(const Value& v, const std::string& path);
Error Shape(const std::string& path, std::string_view what);

Result<Service> ReadService(const std::string& name, const Value& v, const Variables& vars);

}  // namespace vl::compose::loader
