// The volume file browser: list a directory, read and write a file, clone a
// volume. The agent does the file work and enforces the file-system rules.
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/fleet_calls.h"
#include "internal/quorlane/api/images/image_handlers.h"
#include "internal/shared/json/json.h"

namespace vl::api {

namespace v1 = agent::v1;

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kCloneBodyBytes = 4096;

// One command and its wait; the result when the agent succeeded, else null
// after the answer was written (409, 504, 422, or nothing for a client gone).
std::shared_ptr<const v1::VolumeFileResult> volumeFileCommand(Request& r, Response& w,
                                                              link::Link& l,
                                                              std::string_view operation,
                                                              std::string_view target,
                                                              std::string content) {
  deploy::Command cmd(r.PathValue("id"));
  auto* c = cmd.Payload(&v1::ControlMessage::mutable_volume_file);
  c->set_volume_name(std::string(r.PathValue("name")));
  c->set_operation(std::string(operation));
  c->set_path(r.QueryValue("path"));
  c->set_content(std::move(content));
  c->set_target_volume(std::string(target));
  auto limit = operation == "clone" ? std::chrono::minutes(15) : std::chrono::minutes(2);
  auto v = deploy::SendAndAwait(r.ctx, l.dispatcher, l.volume_file_waiter, std::move(cmd), limit);
  if (!v) {
    if (!v.error().Is(deploy::ErrAgentTimeout)) {
      WriteAgentCallError(w, v.error());
      return nullptr;
    }
    if (r.ctx.Done()) return nullptr;  // the client is gone
    httpserver::WriteJSON(w, 504, nlohmann::json{{"error", "volume operation timed out"}});
    return nullptr;
  }
  if (!(*v)->success()) {
    httpserver::WriteJSON(w, 422, nlohmann::json{{"error", (*v)->error_message()}});
    return nullptr;
  }
  return *v;
}

}  // namespace

Handler HandleListVolumeFiles(link::Link& l) {
  return [&l](Request& r, Response& w) {
    auto res = volumeFileCommand(r, w, l, "list", "", "");
    if (!res) return;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : res->entries()) {
      out.push_back(nlohmann::json{{"name", e.name()},
                                   {"isDirectory", e.is_directory()},
                                   {"isSymlink", e.is_symlink()},
                                   {"sizeBytes", e.size_bytes()}});
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleReadVolumeFile(link::Link& l) {
  return [&l](Request& r, Response& w) {
    auto res = volumeFileCommand(r, w, l, "read", "", "");
    if (!res) return;
    w.status = 200;
    w.headers.Set("Content-Type", "application/octet-stream");
    w.headers.Set("Cache-Control", "no-store");
    w.body = res->content();
  };
}

Handler HandleWriteVolumeFile(store::Store& st, link::Link& l, log::Logger log) {
  return [&st, &l, log](Request& r, Response& w) {
    // The front door has read the body (up to its document limit).
    if (r.body.size() > kMaxFileBytes) {
      httpserver::Error(w, "file must be at most 1 MiB", 413);
      return;
    }
    size_t bytes = r.body.size();
    auto res = volumeFileCommand(r, w, l, "write", "", std::move(r.body));
    if (!res) return;
    std::string path = r.QueryValue("path");
    RecordAudit(r, log, st, "volume.file.write", "volume", r.PathValue("name"), "wrote volume file",
                nlohmann::json{{"serverId", r.PathValue("id")}, {"path", path}, {"bytes", bytes}});
    w.status = 204;
  };
}

Handler HandleCloneVolume(store::Store& st, link::Link& l, log::Logger log) {
  return [&st, &l, log](Request& r, Response& w) {
    // Only the first bytes are read: a longer object does not decode.
    std::string head = r.body.substr(0, kCloneBodyBytes);
    auto body = vl::json::TryParse(head);
    std::string target;
    if (body.is_discarded() || !body.is_object() || !body::String(body, "target", target) ||
        target.empty()) {
      httpserver::Error(w, "target volume name is required", 400);
      return;
    }
    auto res = volumeFileCommand(r, w, l, "clone", target, "");
    if (!res) return;
    RecordAudit(r, log, st, "volume.clone", "volume", target, "cloned volume",
                nlohmann::json{{"serverId", r.PathValue("id")}, {"source", r.PathValue("name")}});
    httpserver::WriteJSON(w, 201, nlohmann::json{{"name", target}});
  };
}

}  // namespace vl::api
