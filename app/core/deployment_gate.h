#pragma once
// The governed-action gate without widgets: run the action with no flag; a
// refusal outside a maintenance window becomes a question (cancel, override,
// schedule) and a retry with the chosen flag, as often as the server refuses;
// any other failure becomes "<label>: <message>". The dialog and the snack
// bar are the caller's hooks, so the decisions are testable here.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/api_client.h"

namespace vl::app {

enum class GateChoice { overrideNow, scheduleNext };

// The maintenance-window question of one refusal.
struct WindowQuestion {
  std::string body;  // the refusal's text, ".", and the next window when known
  bool offerOverride = false;
  bool offerSchedule = false;
};
WindowQuestion windowQuestion(const ApiError& refusal);
GateOptions gateOptionsFor(GateChoice choice);
// The failure line: the label, ": " and the server's text for the API's
// refusals, the failure's text form for anything else.
std::string gateFailureText(const std::string& label, const ApiError& error);

struct GateHooks {
  // Sends the governed request with the flags; called once per attempt.
  std::function<Pending<DeploymentActionOutcome>(const GateOptions&)> action;
  // Whether the calling screen is still shown (a closed one gets no dialog).
  std::function<bool()> screenShown;
  // Asks the window question; answers the choice or nothing (cancelled).
  std::function<void(const WindowQuestion&, std::function<void(std::optional<GateChoice>)>)> ask;
  // Shows a brief message (outcomes, failures).
  std::function<void(const std::string&)> snack;
  // The end: the outcome, or nothing (failed, cancelled, closed).
  std::function<void(std::optional<DeploymentActionOutcome>)> done;
};

// Runs the gate; its continuations run on `context`, which must outlive the
// calling screen (the window's snack-bar host), so a result still shows.
void runGate(QObject* context, GateHooks hooks, std::string failureLabel, bool showOutcome);

}  // namespace vl::app
