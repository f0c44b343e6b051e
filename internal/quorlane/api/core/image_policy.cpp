// The approved-image allow-list: the routes that manage the patterns and the
// switch (the check itself is the engine's).
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

namespace {

// The returned handler holds the store by reference and its own copy of the logger, as the other
// handlers here do, so the store must outlive the router.
Handler handleListApprovedImages(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto list = st.ListApprovedImages(r.ctx);
    if (!list) {
      log.Error("failed to list approved images", {{"error", list.error()}});
      InternalError(w);
      return;
    }
    // Starting from an array makes an empty list answer [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : *list) out.push_back(a);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler handleCreateApprovedImage(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // The claims are needed beyond the access check: their user ID is stored with the pattern as
    // its creator.
    auto claims = auth::ClaimsFromContext(r);
    if (!claims) {
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    auto body = DecodeObject(r);
    std::string pattern, note;
    // A malformed body, a pattern of the wrong type and a note of the wrong type all share this
    // one answer.
    if (!body || !body::String(*body, "pattern", pattern) || !body::String(*body, "note", note)) {
      httpserver::Error(w, "pattern is required", 400);
      return;
    }
    // Trimmed before the checks, so "  nginx  " is stored as "nginx" and a pattern of blanks
    // counts as missing. The note is stored as sent.
    pattern = std::string(TrimSpace(pattern));
    if (pattern.empty()) {
      httpserver::Error(w, "pattern is required", 400);
      return;
    }
    // Unlike a store failure, the validator's message goes to the client, because it explains what
    // is wrong with the pattern.
    if (auto v = store::ValidateImagePattern(pattern); !v) {
      httpserver::Error(w, v.error().Message(), 400);
      return;
    }
    auto id = st.CreateApprovedImage(r.ctx, pattern, note, claims->UserID);
    if (!id) {
      log.Error("failed to create approved image pattern", {{"error", id.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 201, nlohmann::json{{"id", *id}});
  };
}

Handler handleDeleteApprovedImage(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    if (auto s = st.DeleteApprovedImage(r.ctx, r.PathValue("id")); !s) {
      log.Error("failed to delete approved image pattern", {{"error", s.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

Handler handleGetImagePolicySettings(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto on = st.GetImagePolicyEnabled(r.ctx);
    if (!on) {
      log.Error("failed to load image policy settings", {{"error", on.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json{{"enabled", *on}});
  };
}

Handler handleUpdateImagePolicySettings(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    // The default decides what a missing or null "enabled" means: a PATCH with {} switches the
    // policy off.
    bool enabled = false;
    if (body) {
      auto it = body->find("enabled");
      if (it != body->end() && !it->is_null()) {
        // Dropping the body sends a wrong type such as "yes" into the same 400 as malformed JSON.
        // It also invalidates the iterator, which is not used afterwards.
        if (!it->is_boolean())
          body.reset();
        else
          enabled = it->get<bool>();
      }
    }
    if (!body) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    if (auto s = st.SetImagePolicyEnabled(r.ctx, enabled); !s) {
      log.Error("failed to update image policy settings", {{"error", s.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

}  // namespace

// Returns factories, not handlers: each entry builds its handler when the router calls it. Without
// a store nothing is bound.
PatternHandlers ImagePolicyRoutes(const Deps& d) {
  if (!d.st) return {};
  // These must stay references into the deps. The factories below capture by reference and run
  // after this function has returned, so a local copy would dangle.
  store::Store& st = *d.st;
  const log::Logger& log = d.log;
  return {
      {"GET /api/image-policies", [&] { return handleListApprovedImages(st, log); }},
      {"POST /api/image-policies", [&] { return handleCreateApprovedImage(st, log); }},
      {"DELETE /api/image-policies/{id}", [&] { return handleDeleteApprovedImage(st, log); }},
      {"GET /api/image-policies/settings", [&] { return handleGetImagePolicySettings(st, log); }},
      {"PATCH /api/image-policies/settings",
       [&] { return handleUpdateImagePolicySettings(st, log); }},
  };
}

}  // namespace vl::api
