// Compose files kept on the control plane, their versions, and the two
// stateless routes of the Compose editor (parse and render).
#include <string>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/sources/compose_files.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/compose_json.h"
#include "internal/shared/text/ids.h"

namespace vl::api {

namespace {

// Sends the parser's whole error list under "errors", so a caller can show every problem at once.
// Create and update use it; the parse route doesn't, because there invalid text is a normal
// result.
void writeParseErrors(Response& w, const compose::ParseResult& p) {
  httpserver::WriteJSON(w, 400, nlohmann::json{{"errors", p.errors}});
}

// Create, get, update and restore all answer through this, so a single file has the same shape
// from each of them; the list route applies the same conversion per element.
void writeFile(Response& w, int status, const store::ComposeFile& f) {
  httpserver::WriteJSON(w, status, ToComposeFileResponse(f));
}

// Loads the path's file: false after answering 404 or 500.
bool loadFile(Request& r, Response& w, store::Store& st, const log::Logger& log,
              store::ComposeFile& out) {
  // When this yields nothing, LoadOr404 has already written the response, so callers must return
  // at once without touching w. `out` is assigned only on success.
  auto f = LoadOr404(w, log, st.GetComposeFile(r.ctx, r.PathValue("id")), "compose file not found",
                     "compose file");
  if (!f) return false;
  out = std::move(*f);
  return true;
}

// Same contract as loadFile: on false the answer is already written and `out` is unchanged. Both
// ids of the path go into the look-up, not the version id alone.
bool loadVersion(Request& r, Response& w, store::Store& st, const log::Logger& log,
                 store::ComposeFileVersion& out) {
  // Not an id at all: no such version (the database would refuse the text).
  if (!IsUUID(r.PathValue("versionId"))) {
    httpserver::Error(w, "version not found", 404);
    return false;
  }
  auto v = LoadOr404(w, log,
                     st.GetComposeFileVersion(r.ctx, r.PathValue("id"), r.PathValue("versionId")),
                     "version not found", "compose file version");
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// The returned handler holds the store by reference and its own copy of the logger, so the store
// must outlive the handler. The other store-backed handlers here capture in the same way.
Handler handleListComposeFiles(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto files = st.ListComposeFiles(r.ctx);
    if (!files) {
      log.Error("failed to list compose files", {{"error", files.error()}});
      InternalError(w);
      return;
    }
    // Starting from an explicit array makes an empty list serialise as []; a default-constructed
    // json value would come out as null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : *files) out.push_back(ToComposeFileResponse(f));
    httpserver::WriteJSON(w, 200, out);
  };
}

// Checks run from cheap to costly: body, name, YAML validity, build sections, and only then the
// write. The first failure answers and ends the request, so nothing is stored for rejected input.
Handler handleCreateComposeFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string name, content;
    if (!body || !body::String(*body, "name", name) || !body::String(*body, "content", content)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    // Trimming comes before the emptiness test and the trimmed text is what gets stored: "  web "
    // becomes "web", while "   " is refused as missing.
    name = std::string(TrimSpace(name));
    if (name.empty()) {
      httpserver::Error(w, "name is required", 400);
      return;
    }
    auto parsed = compose::Parse(content);
    if (!parsed.valid) {
      writeParseErrors(w, parsed);
      return;
    }
    // A file created here is given no repository link, so build sections are refused for
    // everybody, admins included. Update and restore test the file's link instead.
    if (compose::HasBuild(content)) {
      httpserver::Error(w, "build: requires a Compose file imported from a Git repository", 400);
      return;
    }
    // Claims may be absent, in which case the file is created with an empty user id rather than
    // dereferencing nothing.
    auto claims = auth::ClaimsFromContext(r);
    auto id = st.CreateComposeFile(r.ctx, name, content, claims ? claims->UserID : "");
    if (!id) {
      // A name clash is learnt from the write itself, with no look-up beforehand. It is the
      // caller's to resolve, so it gets 409 and no log entry; other errors are logged and hidden
      // behind a 500.
      if (id.error().Is(store::ErrComposeFileNameTaken)) {
        httpserver::Error(w, store::ErrComposeFileNameTaken.Message(), 409);
      } else {
        log.Error("failed to create compose file", {{"error", id.error()}});
        InternalError(w);
      }
      return;
    }
    // Creating yields only the id, so the stored record is read back to fill the response.
    auto f = st.GetComposeFile(r.ctx, *id);
    if (!f) {
      log.Error("failed to reload created compose file", {{"error", f.error()}});
      InternalError(w);
      return;
    }
    RecordAudit(r, log, st, "compose_file.create", "compose_file", *id,
                "Compose file " + name + " created");
    writeFile(w, 201, *f);
  };
}

Handler handleParseComposeYAML() {
  return [](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string content;
    if (!body || !body::String(*body, "content", content)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    // The parse result goes out with 200 whether or not the text is valid; 400 is kept for a
    // request body that can't be decoded.
    httpserver::WriteJSON(w, 200, compose::ToJson(compose::Parse(content)));
  };
}

Handler handleRenderComposeYAML() {
  return [](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::vector<compose::ServiceDraft> services;
    // `ok` gathers every way the input can be malformed (no object, "services" not an array, a bad
    // draft) into the single 400 below.
    bool ok = body.has_value();
    if (ok) {
      auto it = body->find("services");
      // A missing or null "services" is accepted and leaves the list empty; Render then decides
      // what to do with it.
      if (it != body->end() && !it->is_null()) {
        ok = it->is_array();
        // Testing `ok` first stops the loop before a non-array is measured and right after the
        // first bad draft. With three entries of which the second fails, one draft has been kept
        // and the third is never read.
        for (size_t i = 0; ok && i < it->size(); ++i) {
          auto d = compose::ServiceDraftFromJson((*it)[i]);
          ok = d.has_value();
          if (ok) services.push_back(std::move(*d));
        }
      }
    }
    if (!ok) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    // Render can refuse drafts that were well-formed JSON. They are the caller's input, so its
    // message is returned with 400.
    auto text = compose::Render(services);
    if (!text) {
      httpserver::Error(w, text.error().Message(), 400);
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json{{"content", *text}});
  };
}

Handler handleGetComposeFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    store::ComposeFile f;
    if (!loadFile(r, w, st, log, f)) return;
    writeFile(w, 200, f);
  };
}

Handler handleUpdateComposeFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    store::ComposeFile before;
    // The current record is needed three times: as fallback for blank fields, for its repository
    // link, and to detect a change at the end. Loading it first also means an unknown id answers
    // 404 before the body is looked at.
    if (!loadFile(r, w, st, log, before)) return;
    auto body = DecodeObject(r);
    std::string name, content;
    if (!body || !body::String(*body, "name", name) || !body::String(*body, "content", content)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    name = std::string(TrimSpace(name));
    // Blank fields mean "keep the stored value", so a rename can send empty content.
    if (name.empty()) name = before.Name;
    // Only the test is trimmed; content that isn't blank is stored with its whitespace as sent,
    // unlike the name.
    if (TrimSpace(content).empty()) content = before.Content;
    auto parsed = compose::Parse(content);
    if (!parsed.valid) {
      writeParseErrors(w, parsed);
      return;
    }
    // Build sections deploy only by building from the linked repository, and
    // only admins may save them (also when only the name changes).
    if (compose::HasBuild(content)) {
      // The link is tested before the role, so a non-admin editing an unlinked file gets 400, not
      // 403. Restore tests them in the opposite order.
      if (!before.GitRepositoryID) {
        httpserver::Error(w, "build: requires a Compose file linked to a Git repository", 400);
        return;
      }
      if (!ActorFromRequest(r).IsAdmin) {
        httpserver::Error(w, "only admins can edit services with build:", 403);
        return;
      }
    }
    // Not-found is still possible although the file was loaded above, since another request may
    // delete it in between.
    if (auto s = st.UpdateComposeFile(r.ctx, before.ID, name, content); !s) {
      if (s.error().Is(store::ErrComposeFileNameTaken)) {
        httpserver::Error(w, store::ErrComposeFileNameTaken.Message(), 409);
      } else if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "compose file not found", 404);
      } else {
        log.Error("failed to update compose file", {{"error", s.error()}});
        InternalError(w);
      }
      return;
    }
    auto after = st.GetComposeFile(r.ctx, before.ID);
    if (!after) {
      log.Error("failed to reload updated compose file", {{"error", after.error()}});
      InternalError(w);
      return;
    }
    // An update that leaves both version and name as they were still answers 200 but writes no
    // audit entry.
    if (after->Version != before.Version || after->Name != before.Name) {
      RecordAudit(
          r, log, st, "compose_file.update", "compose_file", after->ID,
          fmt::format("Compose file {} updated to version {}", after->Name, after->Version));
    }
    writeFile(w, 200, *after);
  };
}

Handler handleDeleteComposeFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::string id(r.PathValue("id"));
    if (auto s = st.DeleteComposeFile(r.ctx, id); !s) {
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "compose file not found", 404);
      } else if (s.error().Detail<store::ComposeFileInUseError>()) {
        // The conflict is recognised by its detail type, and the error's own message is passed on
        // to the caller.
        httpserver::WriteJSON(w, 409, nlohmann::json{{"error", s.error().Message()}});
      } else {
        log.Error("failed to delete compose file", {{"error", s.error()}});
        InternalError(w);
      }
      return;
    }
    RecordAudit(r, log, st, "compose_file.delete", "compose_file", id, "Compose file deleted");
    w.status = 204;
  };
}

Handler handleListComposeFileVersions(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    store::ComposeFile f;
    // Loading the file first makes an unknown id answer 404, whatever the version list would
    // return for it.
    if (!loadFile(r, w, st, log, f)) return;
    auto versions = st.ListComposeFileVersions(r.ctx, f.ID);
    if (!versions) {
      log.Error("failed to list compose file versions", {{"error", versions.error()}});
      InternalError(w);
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : *versions) out.push_back(v);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler handleGetComposeFileVersion(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    store::ComposeFileVersion v;
    if (!loadVersion(r, w, st, log, v)) return;
    httpserver::WriteJSON(w, 200, nlohmann::json(v));
  };
}

// Restoring is an ordinary update with the old version's name and content, not a rewind: the audit
// text names both the version taken and the version number the file has afterwards.
Handler handleRestoreComposeFileVersion(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    store::ComposeFileVersion v;
    if (!loadVersion(r, w, st, log, v)) return;
    std::string id(r.PathValue("id"));
    if (compose::HasBuild(v.Content)) {
      if (!ActorFromRequest(r).IsAdmin) {
        httpserver::Error(w, "only admins can restore services with build:", 403);
        return;
      }
      // The link is read from the file as it is now, so an old version with build sections can't
      // come back once the file has no repository. Without build sections this load is skipped.
      auto f = st.GetComposeFile(r.ctx, id);
      if (!f) {
        if (f.error().Is(store::ErrNotFound)) {
          httpserver::WriteJSON(w, 404, nlohmann::json{{"error", "not found"}});
        } else {
          log.Error("failed to load compose file", {{"error", f.error()}});
          httpserver::WriteJSON(w, 500, nlohmann::json{{"error", "internal server error"}});
        }
        return;
      }
      if (!f->GitRepositoryID) {
        httpserver::Error(w, "build: requires a Compose file linked to a Git repository", 400);
        return;
      }
    }
    // The old name is restored too, so it can clash with a file that has taken that name since;
    // hence the 409 branch.
    if (auto s = st.UpdateComposeFile(r.ctx, id, v.Name, v.Content); !s) {
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "compose file not found", 404);
      } else if (s.error().Is(store::ErrComposeFileNameTaken)) {
        httpserver::Error(w, store::ErrComposeFileNameTaken.Message(), 409);
      } else {
        log.Error("failed to restore compose file version", {{"error", s.error()}});
        InternalError(w);
      }
      return;
    }
    auto after = st.GetComposeFile(r.ctx, id);
    if (!after) {
      log.Error("failed to reload restored compose file", {{"error", after.error()}});
      InternalError(w);
      return;
    }
    RecordAudit(r, log, st, "compose_file.restore_version", "compose_file", id,
                fmt::format("Compose file {} restored to version {} (now version {})", after->Name,
                            v.VersionNumber, after->Version));
    writeFile(w, 200, *after);
  };
}

}  // namespace

// Without a store this group binds nothing, not even the two stateless routes. The entries are
// factories that refer to the store and logger in `d`, so `d` must still be alive when they are
// called.
PatternHandlers ComposeFileRoutes(const Deps& d) {
  if (!d.st) return {};
  store::Store& st = *d.st;
  const log::Logger& log = d.log;
  return {
      {"GET /api/compose-files", [&] { return handleListComposeFiles(st, log); }},
      {"POST /api/compose-files", [&] { return handleCreateComposeFile(st, log); }},
      {"POST /api/compose-files/parse", [] { return handleParseComposeYAML(); }},
      {"POST /api/compose-files/render", [] { return handleRenderComposeYAML(); }},
      {"GET /api/compose-files/{id}", [&] { return handleGetComposeFile(st, log); }},
      {"PATCH /api/compose-files/{id}", [&] { return handleUpdateComposeFile(st, log); }},
      {"DELETE /api/compose-files/{id}", [&] { return handleDeleteComposeFile(st, log); }},
      {"GET /api/compose-files/{id}/versions",
       [&] { return handleListComposeFileVersions(st, log); }},
      {"GET /api/compose-files/{id}/versions/{versionId}",
       [&] { return handleGetComposeFileVersion(st, log); }},
      {"POST /api/compose-files/{id}/versions/{versionId}/restore",
       [&] { return handleRestoreComposeFileVersion(st, log); }},
  };
}

}  // namespace vl::api
