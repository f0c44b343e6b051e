// Planned start and stop actions on containers; the Scheduler of package
// schedule fires them.
#include "internal/quorlane/api/containers/containers.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/shared/cron/cron.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {

namespace {

// Hands both query values to the store as the filter and does no matching itself, so what an empty
// value means is decided by ListSchedules.
Handler handleListSchedules(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto list = st.ListSchedules(r.ctx, {r.QueryValue("serverId"), r.QueryValue("containerId")});
    if (!list) {
      log.Error("failed to list schedules", {{"error", list.error()}});
      InternalError(w);
      return;
    }
    // An explicit array, so that a filter matching nothing answers [] rather than null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : *list) out.push_back(s);
    httpserver::WriteJSON(w, 200, out);
  };
}

// Checks run in a fixed order: body shape, required names, server id, server, action, then timing.
// The first failure answers and returns, so nothing is stored until all have passed. The tests
// compare most of the error texts exactly, so changing the wording means changing them too.
Handler handleCreateSchedule(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto j = DecodeObject(r);
    // A field absent from the body leaves its string empty and is caught by the later checks, as
    // when cronExpr is dropped. A field of the wrong type, such as a serverId of 5, fails the
    // decoding itself.
    std::string server, container, name, action, type, cron_expr, run_once;
    if (!j || !body::String(*j, "serverId", server) ||
        !body::String(*j, "containerId", container) || !body::String(*j, "containerName", name) ||
        !body::String(*j, "action", action) || !body::String(*j, "scheduleType", type) ||
        !body::String(*j, "cronExpr", cron_expr) || !body::String(*j, "runOnceAt", run_once)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    if (server.empty() || container.empty() || name.empty()) {
      httpserver::Error(w, "serverId, containerId, and containerName are required", 400);
      return;
    }
    // Testing the form first gives a malformed id a 400 of its own, before any lookup in the
    // store.
    if (!IsUUID(server)) {
      httpserver::Error(w, "serverId " + server + " is not a valid ID", 400);
      return;
    }
    auto srv = st.GetServer(r.ctx, server);
    // A removed server can still be loaded from the store, but callers get the same 404 as for one
    // that never existed.
    if (!srv || srv->Status == "removed") {
      // The removed case has to return first: past this block srv holds an error, and only then
      // may srv.error() be read.
      if (srv && srv->Status == "removed") {
        httpserver::Error(w, "server not found", 404);
        return;
      }
      if (srv.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "server not found", 404);
        return;
      }
      log.Error("failed to load server", {{"error", srv.error()}});
      InternalError(w);
      return;
    }
    if (action != "start" && action != "stop") {
      httpserver::Error(w, "action must be \"start\" or \"stop\"", 400);
      return;
    }
    // One reading of the clock serves both the future check and the search for the next cron time.
    auto now = std::chrono::system_clock::now();
    // Only the fields common to both types are set here; the branches below add either RunOnceAt
    // or CronExpr, and both set NextRunAt.
    store::NewSchedule s{.ServerID = server,
                         .ContainerID = container,
                         .ContainerName = name,
                         .Action = action,
                         .ScheduleType = type};
    if (type == "once") {
      if (run_once.empty()) {
        httpserver::Error(w, "runOnceAt is required for a one-time schedule", 400);
        return;
      }
      auto at = ParseRFC3339(run_once);
      if (!at) {
        httpserver::Error(w, "invalid runOnceAt: " + at.error().Message(), 400);
        return;
      }
      // A time equal to now is refused as well.
      if (*at <= now) {
        httpserver::Error(w, "runOnceAt must be in the future", 400);
        return;
      }
      // Both fields start as the same instant. After the run the schedule is disabled rather than
      // moved on, which the scheduler test checks.
      s.RunOnceAt = *at;
      s.NextRunAt = *at;
    } else if (type == "recurring") {
      if (cron_expr.empty()) {
        httpserver::Error(w, "cronExpr is required for a recurring schedule", 400);
        return;
      }
      auto parsed = cron::Parse(cron_expr);
      if (!parsed) {
        httpserver::Error(w, "invalid cronExpr: " + parsed.error().Message(), 400);
        return;
      }
      // An expression can be well formed and still match no date: "0 0 31 2 *" asks for 31
      // February, so it parses but has no next time.
      auto next = parsed->Next(now);
      if (!next) {
        httpserver::Error(w, "invalid cronExpr: the expression never fires", 400);
        return;
      }
      // The caller's own text is stored, not the parsed form, so listings show the expression as
      // it was written.
      s.CronExpr = cron_expr;
      s.NextRunAt = *next;
    } else {
      httpserver::Error(w, "scheduleType must be \"recurring\" or \"once\"", 400);
      return;
    }
    // CreatedBy keeps its default when the request carries no claims.
    if (auto claims = auth::ClaimsFromContext(r)) s.CreatedBy = claims->UserID;
    auto id = st.CreateSchedule(r.ctx, s);
    if (!id) {
      log.Error("failed to create schedule", {{"error", id.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 201, nlohmann::json{{"id", *id}});
  };
}

// Passes only the id and the enabled flag to the store; a schedule's timing or action cannot be
// edited through this route.
Handler handleUpdateSchedule(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto j = DecodeObject(r);
    bool enabled = false;
    // The value must be a JSON boolean: the string "no" gets a 400.
    if (!j || !body::Bool(*j, "enabled", enabled)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    std::string id(r.PathValue("id"));
    if (auto s = st.UpdateScheduleEnabled(r.ctx, id, enabled); !s) {
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "schedule not found", 404);
        return;
      }
      log.Error("failed to update schedule", {{"schedule_id", id}, {"error", s.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

// Deleting is not silently repeatable: a second request for the same id gets a 404.
Handler handleDeleteSchedule(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::string id(r.PathValue("id"));
    // The result is scoped to the if statement, so its error is still at hand for telling an
    // unknown id from a store failure.
    if (auto s = st.DeleteSchedule(r.ctx, id); !s) {
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "schedule not found", 404);
        return;
      }
      log.Error("failed to delete schedule", {{"schedule_id", id}, {"error", s.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

}  // namespace

// These routes need only the store, which must outlive the handlers that refer to it. No agent
// link is required, so schedules can be managed for a server whose agent is offline.
PatternHandlers ScheduleRoutes(const Deps& d) {
  if (!d.st) return {};
  store::Store& st = *d.st;
  log::Logger log = d.log;
  return {
      {"GET /api/schedules", [&st, log] { return handleListSchedules(st, log); }},
      {"POST /api/schedules", [&st, log] { return handleCreateSchedule(st, log); }},
      {"PATCH /api/schedules/{id}", [&st, log] { return handleUpdateSchedule(st, log); }},
      {"DELETE /api/schedules/{id}", [&st, log] { return handleDeleteSchedule(st, log); }},
  };
}

}  // namespace vl::api
