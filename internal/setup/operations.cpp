/*
 * Builds the table of setup operations from the real functions, with the suggested plan wrapped so
 * that its database URL comes out masked.
 */
#include "internal/setup/cli.h"
#include "internal/setup/steps.h"

namespace vl::setup {

Operations builtinOperations() {
  Operations ops;
  ops.SuggestedPlan = [](const Context& ctx, const std::string& home) {
    // Calls the free function, not the member being assigned.
    Plan plan = SuggestedPlan(ctx, home);
    plan.DatabaseURL = maskedDatabaseURL(plan.DatabaseURL);
    return plan;
  };
  ops.VerifyRuntimeSocket = VerifyRuntimeSocket;
  ops.VerifyWindowsSession = VerifyWindowsSession;
  ops.Preflight = Preflight;
  ops.Install = Install;
  ops.InstallWSLBackend = InstallWSLBackend;
  ops.Open = Open;
  return ops;
}

}  // namespace vl::setup
