#pragma once
// The HTTP answers of the deployment engine: the routes of every area that
// hands an action to the engine (deployments, sources, managed databases)
// answer through these.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/log/log.h"

namespace vl::api {

using httpserver::Request;
using httpserver::Response;

// The answer for any error of an action or of a store call: the action error's
// status and members; 404 {"error":"not found"} for the store's not-found; else
// logged ("deployment action failed") and 500 {"error":"internal server error"}.
void WriteActionError(Response& w, const log::Logger& log, const Error& e);

// The optional JSON body of a route: decoded only when the request declares
// a non-zero length (or none); a body without any JSON value is no error.
// nullopt for a malformed body; an empty object when there is none.
std::optional<nlohmann::json> DecodeOptionalBody(const Request& r);

// The deployment of the path value "id", or the answer given (404
// "deployment not found" in plain text, else WriteActionError).
std::optional<store::Deployment> LoadDeploymentOr404(const engine::Deployer& e, Request& r,
                                                     Response& w);

// Submit for an existing deployment with the request's actor; 200 for a
// "completed" outcome, 202 for every other, WriteActionError on an error.
void SubmitAndRespond(const engine::Deployer& e, Request& r, Response& w,
                      const store::Deployment& d, std::string_view action, engine::GateOptions gate,
                      const engine::ActionParams& params);

}  // namespace vl::api
