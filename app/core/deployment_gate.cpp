/*
 * Carries one governed action from its first request to its end. Each answer either finishes the
 * run through the done hook or, for a maintenance-window refusal, becomes a question whose answer
 * starts another attempt. Once runGate returns, the run is kept alive by the callbacks that
 * captured it.
 */
#include "app/core/deployment_gate.h"

namespace vl::app {

WindowQuestion windowQuestion(const ApiError& refusal) {
  WindowQuestion q;
  q.body = refusal.error + ".";
  if (refusal.nextWindow) q.body += "\n\nNext window: " + formatTimestamp(*refusal.nextWindow);
  q.offerOverride = refusal.canOverride;
  q.offerSchedule = refusal.nextWindow.has_value();
  return q;
}

// Starts from fresh options, so a retry carries just the latest choice: scheduling after a refused
// override no longer sends the override flag.
GateOptions gateOptionsFor(GateChoice choice) {
  GateOptions o;
  if (choice == GateChoice::overrideNow) o.overrideMaintenanceWindow = true;
  if (choice == GateChoice::scheduleNext) o.scheduleForMaintenanceWindow = true;
  return o;
}

std::string gateFailureText(const std::string& label, const ApiError& error) {
  return label + ": " + (error.isApi() ? error.error : error.toString());
}

namespace {

struct GateRun : std::enable_shared_from_this<GateRun> {
  QPointer<QObject> context;
  GateHooks hooks;
  std::string label;
  bool showOutcome = true;

  void attempt(const GateOptions& options) {
    auto self = shared_from_this();
    hooks.action(options).then(
        context, [self](ApiResult<DeploymentActionOutcome> r) { self->answered(std::move(r)); });
  }

  void answered(ApiResult<DeploymentActionOutcome> r) {
    if (r) {
      if (showOutcome) hooks.snack(r->describe());
      // Moves the outcome out of r, so describe has to run before this.
      hooks.done(std::move(*r));
      return;
    }
    // Refers into r, which ends with this call; the ask callback must not capture it.
    const ApiError& e = r.error();
    if (e.kind == ApiError::Kind::MaintenanceWindow) {
      if (!hooks.screenShown()) return hooks.done(std::nullopt);
      auto self = shared_from_this();
      hooks.ask(windowQuestion(e), [self](std::optional<GateChoice> choice) {
        if (!choice) return self->hooks.done(std::nullopt);
        self->attempt(gateOptionsFor(*choice));
      });
      return;
    }
    hooks.snack(gateFailureText(label, e));
    hooks.done(std::nullopt);
  }
};

}  // namespace

void runGate(QObject* context, GateHooks hooks, std::string failureLabel, bool showOutcome) {
  auto run = std::make_shared<GateRun>();
  run->context = context;
  run->hooks = std::move(hooks);
  run->label = std::move(failureLabel);
  run->showOutcome = showOutcome;
  run->attempt(GateOptions{});
}

}  // namespace vl::app
