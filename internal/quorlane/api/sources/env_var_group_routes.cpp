// Environment-variable groups: named, reusable sets of variables for one
// environment, picked when deploying.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

namespace {

// Holds the body as sent after decodeGroup, and trimmed with defaults filled in after validate.
// Handlers receive it only in the second state, through readGroup.
struct GroupRequest {
  std::string name;
  std::string environment;
  std::vector<store::Parameter> variables;
};

// The body of create and change; nullopt for a body of the wrong shape.
std::optional<GroupRequest> decodeGroup(const Request& r) {
  // Only types are checked here, so that a wrong shape gets one general message; names, keys and
  // the environment are judged in validate.
  auto body = DecodeObject(r);
  GroupRequest g;
  if (!body || !body::String(*body, "name", g.name) ||
      !body::String(*body, "environment", g.environment))
    return std::nullopt;
  // A missing or null list is accepted as no variables, and the store is then handed an empty
  // list, on a change as well as on a create.
  auto it = body->find("variables");
  if (it != body->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_object()) return std::nullopt;
      store::Parameter p;
      // A missing or null flag keeps the parameter's default. Anything else must be a real
      // boolean, so the string "true" refuses the body instead of being converted.
      bool secret_ok = true;
      if (auto s = v.find("secret"); s != v.end() && !s->is_null()) {
        secret_ok = s->is_boolean();
        if (secret_ok) p.Secret = s->get<bool>();
      }
      if (!secret_ok || !body::String(v, "key", p.Key) || !body::String(v, "label", p.Label) ||
          !body::String(v, "default", p.Default))
        return std::nullopt;
      g.variables.push_back(std::move(p));
    }
  }
  return g;
}

// Checks and normalises in place; the error text is the answer's message.
std::optional<std::string> validate(GroupRequest& g) {
  // Checks stop at the first problem, so the client sees one message at a time. The group may be
  // half normalised by then, which does no harm because readGroup drops it.
  g.name = std::string(TrimSpace(g.name));
  if (g.name.empty()) return "name is required";
  // Has to come before the check below, which would otherwise judge the empty value.
  if (g.environment.empty()) g.environment = "development";
  if (!store::IsValidEnvironment(g.environment))
    return "environment must be one of development, test, staging, production";
  std::vector<std::string> seen;
  for (auto& v : g.variables) {
    std::string key = std::string(TrimSpace(v.Key));
    if (key.empty()) return "every variable needs a key";
    if (!IsVariableName(key))
      return Quote(key) +
             " isn't a valid variable name: use letters, digits and underscores, not starting "
             "with a digit";
    // Trimmed keys are compared, so " PORT" and "PORT" count as the same variable. Case matters:
    // "Port" and "PORT" may both be present.
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return "variable " + Quote(key) + " is defined twice";
    // Copied before the move on the next line, which leaves `key` without a usable value.
    seen.push_back(key);
    v.Key = std::move(key);
  }
  return std::nullopt;
}

// Decodes and validates: false after a 400 answer.
bool readGroup(Request& r, Response& w, GroupRequest& out) {
  // `out` is written only on success. After false the answer is already sent, so the handler must
  // return at once.
  auto g = decodeGroup(r);
  if (!g) {
    httpserver::Error(w, "invalid request body", 400);
    return false;
  }
  if (auto bad = validate(*g)) {
    httpserver::Error(w, *bad, 400);
    return false;
  }
  out = std::move(*g);
  return true;
}

Handler handleListEnvVarGroups(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // The filter is passed on as it came, unlike in a create or change, where the environment is
    // validated first.
    auto groups = st.ListEnvVarGroups(r.ctx, r.QueryValue("environment"));
    if (!groups) {
      // The cause goes to the log only; the client gets a general error.
      log.Error("failed to list env var groups", {{"error", groups.error()}});
      InternalError(w);
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& g : *groups) out.push_back(g);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler handleCreateEnvVarGroup(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    GroupRequest g;
    if (!readGroup(r, w, g)) return;
    auto claims = auth::ClaimsFromContext(r);
    auto id = st.CreateEnvVarGroup(r.ctx, g.name, g.environment, g.variables,
                                   claims ? claims->UserID : "");
    if (!id) {
      log.Error("failed to create env var group", {{"error", id.error()}});
      InternalError(w);
      return;
    }
    // Read back so that the answer shows the group as stored, including its new id.
    auto stored = st.GetEnvVarGroup(r.ctx, *id);
    if (!stored) {
      log.Error("failed to reload created env var group", {{"error", stored.error()}});
      InternalError(w);
      return;
    }
    // The summary gives the name and environment, such as "variable group web created (staging)".
    // Keys and values stay out, since a variable may be marked secret.
    RecordAudit(r, log, st, "env_var_group.create", "env_var_group", *id,
                "variable group " + g.name + " created (" + g.environment + ")");
    httpserver::WriteJSON(w, 201, nlohmann::json(*stored));
  };
}

Handler handleGetEnvVarGroup(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // LoadOr404 answers both a missing group and a store error, so an empty result just ends the
    // handler.
    auto g = LoadOr404(w, log, st.GetEnvVarGroup(r.ctx, r.PathValue("id")),
                       "env var group not found", "env var group");
    if (!g) return;
    httpserver::WriteJSON(w, 200, nlohmann::json(*g));
  };
}

// Although the route is a PATCH, the body is read as a whole group by the same rules as a create:
// the name is required, and an empty environment becomes "development".
Handler handleUpdateEnvVarGroup(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    GroupRequest g;
    if (!readGroup(r, w, g)) return;
    std::string id(r.PathValue("id"));
    if (auto s = st.UpdateEnvVarGroup(r.ctx, id, g.name, g.environment, g.variables); !s) {
      // The group isn't loaded beforehand; the update itself reports a missing id, which is kept
      // apart from real store failures.
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "env var group not found", 404);
      } else {
        log.Error("failed to update env var group", {{"error", s.error()}});
        InternalError(w);
      }
      return;
    }
    auto stored = st.GetEnvVarGroup(r.ctx, id);
    if (!stored) {
      log.Error("failed to reload updated env var group", {{"error", stored.error()}});
      InternalError(w);
      return;
    }
    RecordAudit(r, log, st, "env_var_group.update", "env_var_group", id,
                "variable group " + g.name + " updated (" + g.environment + ")");
    httpserver::WriteJSON(w, 200, nlohmann::json(*stored));
  };
}

Handler handleDeleteEnvVarGroup(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::string id(r.PathValue("id"));
    if (auto s = st.DeleteEnvVarGroup(r.ctx, id); !s) {
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "env var group not found", 404);
      } else {
        log.Error("failed to delete env var group", {{"error", s.error()}});
        InternalError(w);
      }
      return;
    }
    // The group was never loaded, so the summary can't name it; the id passed along identifies it.
    RecordAudit(r, log, st, "env_var_group.delete", "env_var_group", id, "variable group deleted");
    // 204 means an answer without a body, so only the status is set.
    w.status = 204;
  };
}

}  // namespace

// Yields no routes when there is no store. The factories refer to the store and logger in `d`,
// which must outlive them, while each handler made takes its own copy of the logger.
PatternHandlers EnvVarGroupRoutes(const Deps& d) {
  if (!d.st) return {};
  store::Store& st = *d.st;
  const log::Logger& log = d.log;
  return {
      {"GET /api/env-var-groups", [&] { return handleListEnvVarGroups(st, log); }},
      {"POST /api/env-var-groups", [&] { return handleCreateEnvVarGroup(st, log); }},
      {"GET /api/env-var-groups/{id}", [&] { return handleGetEnvVarGroup(st, log); }},
      {"PATCH /api/env-var-groups/{id}", [&] { return handleUpdateEnvVarGroup(st, log); }},
      {"DELETE /api/env-var-groups/{id}", [&] { return handleDeleteEnvVarGroup(st, log); }},
  };
}

}  // namespace vl::api
