#include "internal/quorlane/engine/database_actions.h"
#include "internal/quorlane/store/store.h"

namespace vl::engine {

Result<ActionOutcome> CreateDeployment(const Context& ctx, const Deployer& e, const Actor& actor,
                                       const store::NewDeployment& insert, GateOptions gate,
                                       std::string_view summary, std::string& created_id) {
  std::optional<store::EnvironmentPolicy> policy;
  if (insert.Environment && !insert.Environment->empty()) {
    auto p = e.st().GetEnvironmentPolicy(ctx, *insert.Environment);
    if (!p) return Fail(p.error());
    policy = std::move(*p);
  }
  if (auto s = CheckPolicyRequirements(policy, "deploy", insert.ChangeRequest, insert.RollbackPlan);
      !s)
    return Fail(s.error());
  if (auto s = e.PrecheckMaintenanceWindow(policy, actor, gate); !s) return Fail(s.error());
  // Refused at the server's bound before anything is stored; the place is
  // the first rollout's, or given back when the gate holds it.
  auto slot = e.TakeRolloutSlot(insert.ServerID, "", actor);
  if (!slot) return Fail(slot.error());
  auto id = e.st().InsertDeployment(ctx, insert);
  if (!id) return Fail(id.error());
  created_id = *id;
  slot->Bind(*id);
  e.Event(ctx, *id, "pending", "deployment created", actor.ID);
  auto audit = [&] {
    nlohmann::json details = {{"serverId", insert.ServerID},
                              {"environment", nullptr},
                              {"changeRequest", insert.ChangeRequest}};
    if (insert.Environment) details["environment"] = *insert.Environment;
    e.Audit(ctx, actor, "deployment.create", "deployment", *id, summary, details);
  };

  // A deployment never stays "pending" with nothing behind it. One refused
  // before anything was sent (the image policy, the builds, the bounds) goes
  // again with its events: the refusal is the answer, not a failed object.
  auto fail = [&](const Error& err) -> Result<ActionOutcome> {
    if (auto gone = e.st().DeleteUnsentDeployment(ctx, *id); gone && *gone) {
      created_id.clear();
      return Fail(err);
    } else if (!gone) {
      e.log().Error("failed to remove refused deployment",
                    {{"deployment_id", *id}, {"error", gone.error()}});
    }
    audit();
    if (auto s = e.st().UpdateDeploymentPhase(ctx, *id, "failed"); !s)
      e.log().Error("failed to mark deployment failed",
                    {{"deployment_id", *id}, {"error", s.error()}});
    e.Event(ctx, *id, "failed", err.Message(), actor.ID);
    return Fail(err);
  };
  auto d = e.st().GetDeployment(ctx, *id);
  if (!d) return fail(d.error());
  auto out = e.Submit(ctx, *d, "deploy", gate, true, ActionParams{}, actor);
  if (!out) return fail(out.error());
  audit();
  return out;
}

}  // namespace vl::engine
