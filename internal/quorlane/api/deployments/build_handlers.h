#pragma once
// The build routes' shared pieces.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::api {

// The reference a built image is pushed to: the registry's host (and port),
// its path prefix, the repository and the image tag's tag.
Result<std::string> RegistryPushRef(std::string_view registry_url, std::string_view repository,
                                    std::string_view image_tag);

}  // namespace vl::api
