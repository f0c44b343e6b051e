#pragma once
// Label selectors as Kubernetes has them (the LabelSelector object of specs
// and the text form of the labelSelector query), and semantic equality of
// objects as Kubernetes compares them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/error.h"

namespace vl::kube {

using Labels = std::map<std::string, std::string, std::less<>>;

// The labels of an object's metadata (or of a template's); non-string values
// are left out.
Labels LabelsOf(const nlohmann::json& obj);

class Selector {
 public:
  enum class Op : unsigned char { kIn, kNotIn, kExists, kDoesNotExist };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };

  // A LabelSelector object ({matchLabels, matchExpressions}); an empty one
  // (or null) selects everything.
  static Result<Selector> FromLabelSelector(const nlohmann::json& sel);
  // The query text: "a=b,c!=d,e,!f,g in (x,y),h notin (z)".
  static Result<Selector> Parse(std::string_view text);

  bool Matches(const Labels& labels) const;
  bool Empty() const { return reqs_.empty(); }

 private:
  std::vector<Requirement> reqs_;
};

// Kubernetes semantic equality on JSON: absent, null, empty lists and empty
// objects alike; quantities inside resource lists equal by value; timestamps
// equal by instant.
bool SemanticEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vl::kube
