#pragma once
// JSON forms of the dialect's records: the parse result (the body of the parse
// route and the "parse" member of a Git file preview), service drafts (also
// read back from render requests) and build specs.

#include <string>

#include "internal/shared/compose/compose.h"
#include "internal/shared/json/json.h"

namespace vl::compose {

json::OrderedJson ToJson(const ParseResult& r);
json::OrderedJson ToJson(const ServiceDraft& d);
json::OrderedJson ToJson(const BuildSpec& s);

// The parse result as compact JSON text.
std::string ParseResultJson(const ParseResult& r);

// One render-request service; members may be absent, a wrong type is an error
// naming the member.
template <class J>
Result<ServiceDraft> ServiceDraftFromJson(const J& j);

}  // namespace vl::compose
