#pragma once
// Variable interpolation of Compose files: ${NAME}, $NAME, ${NAME:-default},
// ${NAME-default}, ${NAME:?message}, ${NAME?message}, ${NAME:+other},
// ${NAME+other} and "$$" for one "$". The map is the only source of variables.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::compose {

using Variables = std::map<std::string, std::string>;

// Fails with `required variable NAME is missing a value: message` for a
// required variable that is unset (or empty, with ":?"), and with
// `invalid template: "<text>"` for a "$" that starts no reference.
Result<std::string> Interpolate(std::string_view text, const Variables& vars);
// The same; `unset` is set when the text refers to a variable the map lacks
// (with or without a modifier), so the result depends on what is not known yet.
Result<std::string> Interpolate(std::string_view text, const Variables& vars, bool* unset);

// Names referenced as ${NAME} or $NAME (anywhere in the text, comments
// included) that `vars` lacks, sorted and each once. References with a
// modifier (${NAME:-x}, ${NAME?msg}, ...) never count.
std::vector<std::string> MissingVariables(std::string_view text, const Variables& vars);

}  // namespace vl::compose
