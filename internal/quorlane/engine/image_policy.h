#pragma once
// The approved-image policy check that every caller running or fetching an
// image asks first (pulls, container create and recreate, rollouts).

#include <string>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::store {
class Store;
}

namespace vl::engine {

inline const Error ErrImageNotApproved = Error::Fixed("image not approved");

// Ok when the policy is off or every image is exempt (equal text) or approved.
// A refusal is ErrImageNotApproved wrapped as "image not approved: <image>";
// store errors come back unchanged. Nothing is cached: the switch and the
// patterns are read afresh on every call.
Status EnforceImagePolicy(const Context& ctx, store::Store& st,
                          const std::vector<std::string>& images,
                          const std::vector<std::string>& exempt = {});

}  // namespace vl::engine
