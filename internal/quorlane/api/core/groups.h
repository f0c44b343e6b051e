#pragma once
// Route groups: each area of the API binds the handlers of its own routes,
// keyed by route pattern ("GET /api/containers"), so that handler names that
// repeat across groups never mix. A route no group binds answers 501.
//
// An area is one folder under api/ whose CMakeLists.txt names its groups in
// vl_api_area(); the router calls every group so named, each with the
// signature of ImagePolicyRoutes below.

#include <functional>
#include <map>
#include <string>

#include "internal/quorlane/api/core/deps.h"
#include "internal/quorlane/httpserver/http.h"

namespace vl::api {

using PatternHandlers = std::map<std::string, std::function<httpserver::Handler()>, std::less<>>;

// Each is called once per router with deps that outlive it; a group whose
// objects are absent from `d` binds nothing.
PatternHandlers ImagePolicyRoutes(const Deps& d);  // image_policy.cpp

}  // namespace vl::api
