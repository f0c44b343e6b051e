// The fleet container list, inspection, creation, single and bulk actions,
// and the command round trip they share with the other container routes.
#include "internal/quorlane/api/containers/containers.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "internal/quorlane/api/core/answer_cache.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/engine/image_policy.h"
#include "internal/shared/gzip/gzip.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

namespace v1 = agent::v1;

std::vector<std::string> RedactEnvValues(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    auto eq = e.find('=');
    out.push_back((eq == std::string::npos ? e : e.substr(0, eq)) + "=••••");
  }
  return out;
}

bool DecodeContainerConfig(const nlohmann::json& j, containerspec::ContainerConfig& c) {
  if (!body::String(j, "image", c.Image) || !body::String(j, "name", c.Name) ||
      !body::Strings(j, "command", c.Command) || !body::Strings(j, "env", c.Env) ||
      !body::String(j, "restartPolicyName", c.RestartPolicyName) ||
      !body::Int(j, "restartPolicyMaxRetryCount", c.RestartPolicyMaxRetryCount) ||
      !body::StringMap(j, "labels", c.Labels) || !body::Int(j, "nanoCpus", c.NanoCPUs) ||
      !body::Int(j, "memoryLimitBytes", c.MemoryLimitBytes) ||
      !body::Int(j, "memoryReservationBytes", c.MemoryReservationBytes) ||
      !body::Int(j, "pidsLimit", c.PidsLimit))
    return false;
  if (const auto* ports = body::member(j, "ports")) {
    if (!ports->is_array()) return false;
    for (const auto& p : *ports) {
      containerspec::ContainerPortSpec s;
      if (!p.is_object() || !body::Int(p, "containerPort", s.ContainerPort) ||
          !body::Int(p, "hostPort", s.HostPort) || !body::String(p, "protocol", s.Protocol))
        return false;
      c.Ports.push_back(std::move(s));
    }
  }
  if (const auto* vols = body::member(j, "volumes")) {
    if (!vols->is_array()) return false;
    for (const auto& v : *vols) {
      containerspec::ContainerVolumeSpec s;
      if (!v.is_object() || !body::String(v, "volumeName", s.VolumeName) ||
          !body::String(v, "target", s.Target) || !body::Bool(v, "readOnly", s.ReadOnly))
        return false;
      c.Volumes.push_back(std::move(s));
    }
  }
  return true;
}

Result<PortCheck> CheckPortConflicts(const Context& ctx, store::Store& st,
                                     std::string_view server_id, std::string_view exclude_id,
                                     const std::vector<containerspec::ContainerPortSpec>& ports) {
  for (const auto& p : ports) {
    if (p.HostPort == 0) continue;
    std::string proto = p.Protocol.empty() ? "tcp" : p.Protocol;
    auto found = st.FindPortConflict(ctx, server_id, p.HostPort, proto);
    if (!found) return Fail(found.error());
    if (found->Found && found->ContainerID != exclude_id) {
      return PortCheck{true, fmt::format("host port {}/{} already used by container {}", p.HostPort,
                                         proto, found->ContainerID)};
    }
  }
  return PortCheck{};
}

std::optional<containerspec::ContainerConfig> CheckedContainerConfig(Request& r, Response& w,
                                                                     store::Store& st,
                                                                     const log::Logger& log,
                                                                     std::string_view server_id,
                                                                     std::string_view exclude_id) {
  auto j = DecodeObject(r);
  containerspec::ContainerConfig cfg;
  if (!j || !DecodeContainerConfig(*j, cfg)) {
    httpserver::Error(w, "invalid request body", 400);
    return std::nullopt;
  }
  if (cfg.Image.empty()) {
    httpserver::Error(w, "image is required", 400);
    return std::nullopt;
  }
  if (auto p = engine::EnforceImagePolicy(r.ctx, st, {cfg.Image}, {}); !p) {
    httpserver::WriteJSON(w, 403, nlohmann::json{{"error", p.error().Message()}});
    return std::nullopt;
  }
  auto ports = CheckPortConflicts(r.ctx, st, server_id, exclude_id, cfg.Ports);
  if (!ports) {
    log.Error("failed to check port conflicts", {{"error", ports.error()}});
    InternalError(w);
    return std::nullopt;
  }
  if (ports->Conflict) {
    httpserver::WriteJSON(w, 409, nlohmann::json{{"error", ports->Message}});
    return std::nullopt;
  }
  return cfg;
}

Result<store::ContainerState> FindContainerState(const Context& ctx, store::Store& st,
                                                 std::string_view server_id,
                                                 std::string_view container_id) {
  auto list = st.ListContainers(ctx, server_id);
  if (!list) return Fail(list.error());
  for (auto& c : *list)
    if (c.ContainerID == container_id) return std::move(c);
  return Fail(Error("container not found"));
}

Result<std::shared_ptr<const v1::ContainerDetail>> AwaitInspect(
    deploy::Dispatcher& d, deploy::Waiter<v1::ContainerDetail>& waiter, std::string_view server_id,
    std::string_view container_id) {
  deploy::Command cmd(server_id);
  cmd.Payload(&v1::ControlMessage::mutable_inspect_container)
      ->set_container_id(std::string(container_id));
  return deploy::SendAndAwait(deploy::OutlivesRequest(), d, waiter, std::move(cmd),
                              kInspectTimeout);
}

Result<std::shared_ptr<const v1::ContainerOpResult>> RecreateContainer(
    store::Store& st, link::Link& link, const log::Logger& log, v1::ContainerConfig config,
    store::ContainerRecreate history) {
  deploy::Command cmd(history.ServerID);
  auto* c = cmd.Payload(&v1::ControlMessage::mutable_recreate_container);
  c->set_container_id(history.OldContainerID);
  *c->mutable_config() = std::move(config);
  auto reply = SendAndAwaitContainerOp(link.dispatcher, link.op_waiter, std::move(cmd));
  if (!reply || !(*reply)->success()) return reply;
  if (!(*reply)->container_id().empty()) history.NewContainerID = (*reply)->container_id();
  auto [hctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto s = st.RecordContainerRecreate(hctx, history);
  cancel();
  if (!s)
    log.Warn("failed to record image rollback history", {{"server_id", history.ServerID},
                                                         {"container_id", history.OldContainerID},
                                                         {"error", s.error()}});
  return reply;
}

namespace {

nlohmann::json listOrNull(const google::protobuf::RepeatedPtrField<std::string>& l) {
  if (l.empty()) return nullptr;
  return nlohmann::json(std::vector<std::string>(l.begin(), l.end()));
}

nlohmann::ordered_json detailJSON(const v1::ContainerDetail& d, bool viewer) {
  nlohmann::ordered_json j;
  j["containerId"] = d.container_id();
  if (viewer) {
    j["env"] = RedactEnvValues(std::vector<std::string>(d.env().begin(), d.env().end()));
  } else {
    j["env"] = listOrNull(d.env());
  }
  j["restartPolicyName"] = d.restart_policy_name();
  j["restartPolicyMaxRetryCount"] = d.restart_policy_max_retry_count();
  j["healthStatus"] = d.health_status();
  j["healthFailingStreak"] = d.health_failing_streak();
  j["restartCount"] = d.restart_count();
  auto log = nlohmann::ordered_json::array();
  for (const auto& h : d.health_log()) {
    nlohmann::ordered_json e;
    e["startUnix"] = h.start_unix();
    e["endUnix"] = h.end_unix();
    e["exitCode"] = h.exit_code();
    e["output"] = h.output();
    log.push_back(std::move(e));
  }
  j["healthLog"] = std::move(log);
  j["command"] = listOrNull(d.command());
  j["entrypoint"] = listOrNull(d.entrypoint());
  j["workingDir"] = d.working_dir();
  if (d.labels().empty()) {
    j["labels"] = nullptr;
  } else {
    std::map<std::string, std::string> labels(d.labels().begin(), d.labels().end());
    j["labels"] = labels;
  }
  j["image"] = d.image();
  j["nanoCpus"] = d.nano_cpus();
  j["memoryLimitBytes"] = d.memory_limit_bytes();
  j["memoryReservationBytes"] = d.memory_reservation_bytes();
  j["pidsLimit"] = d.pids_limit();
  // Beside the stored inventory (renewed only by the next heartbeat), what
  // the engine says now.
  j["state"] = d.state();
  j["status"] = d.status();
  return j;
}

// The cache key of a filter: each field with its length, so no two filters
// share one.
std::string filterKey(const store::ContainerFilter& f) {
  std::string key;
  auto add = [&key](std::string_view v) {
    fmt::format_to(std::back_inserter(key), "{}:{};", v.size(), v);
  };
  for (const std::string* v :
       {&f.Name, &f.Image, &f.ServerID, &f.Status, &f.OwnerID, &f.Environment, &f.DeploymentID})
    add(*v);
  for (const auto& t : f.Tags) add(t);
  return key;
}

// A kept answer past this is not rendered whole (the cache would not keep it):
// the fleet list is then sent as it is read.
constexpr size_t kKeptListBytes = AnswerCache::Options{}.max_entry_bytes;

inline const Error ErrTooLargeToKeep = Error::Fixed("the list is too large to keep");

// The filters whose last answer was small enough to keep: those are rendered
// whole and kept, the others sent as they are read. Bounded; a filter it has
// forgotten is sent as read once, and known again from that answer's size.
class KeptFilters {
 public:
  bool Small(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    return small_.contains(key);
  }
  void Set(const std::string& key, bool small) {
    std::lock_guard<std::mutex> g(mu_);
    if (!small) {
      small_.erase(key);
      return;
    }
    if (small_.size() >= kMax) small_.clear();
    small_.insert(key);
  }

 private:
  static constexpr size_t kMax = 256;
  std::mutex mu_;
  std::set<std::string> small_;
};

// A rendering held in memory, up to its cap.
class TextWriter final : public httpserver::BodyWriter {
 public:
  TextWriter(const Context& ctx, size_t cap) : ctx_(ctx), cap_(cap) {}
  Status Write(std::string_view bytes) override {
    if (text.size() + bytes.size() > cap_) return Fail(ErrTooLargeToKeep);
    text.append(bytes);
    return Ok();
  }
  const Context& ctx() const override { return ctx_; }
  std::string text;

 private:
  Context ctx_;
  size_t cap_;
};

// Reads a fleet list's next batch while the one before it is encoded and
// sent (the two take about as long), on a thread of its own for the request;
// without one (not asked for, or none to be had) it reads in turn.
class ReadAhead {
 public:
  ReadAhead(store::FleetReader& reader, const Context& ctx, bool threaded)
      : reader_(reader), ctx_(ctx) {
    if (!threaded) return;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // Read in turn: slower, the same list.
    }
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next batch into `rows`; false at the end.
  Result<bool> Next(std::vector<store::FleetContainer>& rows) {
    if (!thread_.joinable()) return reader_.Next(ctx_, rows);
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ready_.has_value(); });
    Result<bool> r = std::move(*ready_);
    ready_.reset();
    rows.swap(batch_);
    cv_.notify_all();
    return r;
  }

 private:
  void loop() {
    std::vector<store::FleetContainer> next;
    for (;;) {
      auto r = reader_.Next(ctx_, next);
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || !ready_.has_value(); });
      if (stop_) return;
      bool more = r && *r;
      batch_.swap(next);
      ready_ = std::move(r);
      cv_.notify_all();
      if (!more) return;
    }
  }

  store::FleetReader& reader_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<bool>> ready_;  // the batch read ahead, and whether there was one
  std::vector<store::FleetContainer> batch_;
  bool stop_ = false;
  std::thread thread_;
};

// The list as the answer's body ("[", the rows, "]" and a line feed), a batch
// at a time: `rows` is the first batch (`more` false: there is none). A list
// that is sent as it is read reads its next batch while one is sent; one
// rendered into memory for the cache has nothing to overlap and reads in turn.
// Returns the bytes written.
enum class Rendering { kSent, kKept };
Result<size_t> writeFleetList(store::FleetReader& reader, std::vector<store::FleetContainer> rows,
                              bool more, httpserver::BodyWriter& out, Rendering how) {
  std::string piece = "[";
  size_t total = 0;
  bool first = true;
  std::optional<ReadAhead> ahead;
  if (more) ahead.emplace(reader, out.ctx(), how == Rendering::kSent);
  while (more) {
    for (const auto& c : rows) {
      if (!first) piece += ',';
      first = false;
      AppendFleetContainer(piece, c);
    }
    total += piece.size();
    if (auto st = out.Write(piece); !st) return Fail(st.error());
    piece.clear();
    auto next = ahead->Next(rows);
    if (!next) return Fail(next.error());
    more = *next;
  }
  piece += "]\n";
  total += piece.size();
  if (auto st = out.Write(piece); !st) return Fail(st.error());
  return total;
}

Handler handleListContainers(store::Store& st, log::Logger log) {
  // Polled every 10 s by the container list. An answer small enough to keep
  // is kept until a write that can change an inventory or what its rows are
  // joined with (a heartbeat with its container list, which also renews the
  // rows' `updatedAt`, or any write but a heartbeat's); a larger one is sent
  // as it is read from the store, so neither its first byte nor the server's
  // memory waits on the fleet's size. The answer is the same for every role.
  auto cache = std::make_shared<AnswerCache>();
  auto kept = std::make_shared<KeptFilters>();
  return [&st, log, cache, kept](Request& r, Response& w) {
    // The query is read once: this list is polled, and each look-up would read it again.
    const auto query = r.Query();
    auto value = [&](std::string_view name) -> std::string {
      for (const auto& [k, v] : query)
        if (k == name) return v;
      return {};
    };
    store::ContainerFilter f;
    f.Name = value("name");
    f.Image = value("image");
    f.ServerID = value("serverId");
    f.Status = value("status");
    f.OwnerID = value("ownerId");
    f.Environment = value("environment");
    f.DeploymentID = value("deploymentId");
    for (const auto& [k, v] : query)
      if (k == "tag" && !v.empty()) f.Tags.push_back(v);
    const std::string key = filterKey(f);
    const uint64_t version = st.InventoryVersion();
    const bool gz = httpserver::AcceptsGzip(r);
    if (kept->Small(key)) {
      auto body = cache->Get(r.ctx, key, version, [&](const Context& ctx) -> Result<std::string> {
        auto reader = st.ReadContainersFiltered(ctx, f);
        if (!reader) return Fail(reader.error());
        TextWriter out(ctx, kKeptListBytes + 2);
        if (auto n = writeFleetList(*reader, {}, true, out, Rendering::kKept); !n)
          return Fail(n.error());
        out.text.pop_back();  // the line feed, which the answer adds
        return std::move(out.text);
      });
      if (body && !gz) return httpserver::WriteKeptJSONIdentity(w, 200, std::move(*body));
      if (body) {
        auto packed = cache->Get(r.ctx, "gzip\n" + key, version, [&](const Context&) {
          std::string text = **body;
          text += '\n';
          return Result<std::string>(gzip::Deflate(text, 1));
        });
        if (packed) return httpserver::WriteKeptJSONGzip(w, 200, std::move(*packed));
        body = Fail(packed.error());
      }
      if (!body.error().Is(ErrTooLargeToKeep)) {
        if (r.ctx.Done()) return;  // the client has gone
        log.Error("failed to list containers", {{"error", body.error()}});
        return InternalError(w);
      }
      kept->Set(key, false);
    }
    // The first batch is read before the answer starts, so that a store that
    // fails at once is still answered 500.
    auto reader = st.ReadContainersFiltered(r.ctx, f);
    std::vector<store::FleetContainer> rows;
    Result<bool> more = false;
    if (reader) {
      more = reader->Next(r.ctx, rows);
    } else {
      more = Fail(reader.error());
    }
    if (!more) {
      log.Error("failed to list containers", {{"error", more.error()}});
      return InternalError(w);
    }
    w.headers.Set("Content-Type", "application/json");
    auto state =
        std::make_shared<std::pair<store::FleetReader, std::vector<store::FleetContainer>>>(
            std::move(*reader), std::move(rows));
    httpserver::ProduceBody(
        r, w, 200, [state, more = *more, key, kept, log](httpserver::BodyWriter& out) -> Status {
          auto n =
              writeFleetList(state->first, std::move(state->second), more, out, Rendering::kSent);
          if (!n) {
            // Past its first byte the answer can only be cut: the client sees
            // a broken body, never a short list.
            if (!n.error().Is(httpserver::ErrClientGone) && !out.ctx().Done())
              log.Error("failed to list containers", {{"error", n.error()}});
            return Fail(n.error());
          }
          kept->Set(key, *n <= kKeptListBytes + 1);
          return Ok();
        });
  };
}

Handler handleInspectContainer(link::Link& link) {
  return [&link](Request& r, Response& w) {
    deploy::Command cmd(r.PathValue("id"));
    cmd.Payload(&v1::ControlMessage::mutable_inspect_container)
        ->set_container_id(std::string(r.PathValue("containerId")));
    auto reply = InspectCall(r, w, link.dispatcher, link.inspect_waiter, std::move(cmd), true);
    if (!reply) return;
    const auto& d = *reply;
    if (!d.found()) {
      httpserver::WriteJSON(w, 404, nlohmann::json{{"error", d.error_message()}});
      return;
    }
    auto claims = auth::ClaimsFromContext(r);
    bool viewer = claims && claims->Role == "viewer";
    httpserver::WriteJSON(w, 200, detailJSON(d, viewer));
  };
}

Handler handleCreateContainer(store::Store& st, link::Link& link, log::Logger log) {
  return [&st, &link, log](Request& r, Response& w) {
    std::string server(r.PathValue("id"));
    auto cfg = CheckedContainerConfig(r, w, st, log, server, "");
    if (!cfg) return;
    deploy::Command cmd(server);
    *cmd.Payload(&v1::ControlMessage::mutable_create_container)->mutable_config() =
        containerspec::ToProto(*cfg);
    WriteContainerOpResult(w, link.dispatcher, link.op_waiter, std::move(cmd), 201);
  };
}

struct ActionBody {
  std::string action;
  int32_t timeout_seconds = 0;
  bool force = false;
};

bool decodeActionBody(const nlohmann::json& j, ActionBody& b) {
  return body::String(j, "action", b.action) && body::Int(j, "timeoutSeconds", b.timeout_seconds) &&
         body::Bool(j, "force", b.force);
}

Handler handleContainerAction(link::Link& link) {
  return [&link](Request& r, Response& w) {
    auto j = DecodeObject(r);
    ActionBody b;
    if (!j || !decodeActionBody(*j, b)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    auto action = ParseContainerAction(b.action);
    if (!action) {
      httpserver::Error(w, action.error().Message(), 400);
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_container_action);
    c->set_container_id(std::string(r.PathValue("containerId")));
    c->set_action(*action);
    c->set_timeout_seconds(b.timeout_seconds);
    c->set_force(b.force);
    WriteContainerOpResult(w, link.dispatcher, link.op_waiter, std::move(cmd), 200);
  };
}

Handler handleBulkContainerAction(link::Link& link, log::Logger log) {
  return [&link, log](Request& r, Response& w) {
    auto j = DecodeObject(r);
    ActionBody b;
    std::vector<BulkActionTarget> targets;
    bool ok = j && decodeActionBody(*j, b);
    if (ok) {
      if (const auto* t = body::member(*j, "targets")) {
        ok = t->is_array();
        for (size_t i = 0; ok && i < t->size(); ++i) {
          const auto& e = (*t)[i];
          BulkActionTarget target;
          ok = e.is_object() && body::String(e, "serverId", target.ServerID) &&
               body::String(e, "containerId", target.ContainerID);
          targets.push_back(std::move(target));
        }
      }
    }
    if (!ok) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    auto action = ParseContainerAction(b.action);
    if (!action) {
      httpserver::Error(w, action.error().Message(), 400);
      return;
    }
    if (targets.empty()) {
      httpserver::Error(w, "targets is required", 400);
      return;
    }
    auto results = BulkDispatch(log, link.dispatcher, link.op_waiter, targets, *action,
                                b.timeout_seconds, b.force);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : results) rows.push_back(ToJSON(row));
    httpserver::WriteJSON(w, 200, nlohmann::json{{"results", std::move(rows)}});
  };
}

}  // namespace

PatternHandlers ContainerOperationRoutes(const Deps& d) {
  if (!d.st || !d.link) return {};
  store::Store& st = *d.st;
  link::Link& link = *d.link;
  log::Logger log = d.log;
  return {
      {"GET /api/containers", [&st, log] { return handleListContainers(st, log); }},
      {"POST /api/servers/{id}/containers/{containerId}/inspect",
       [&link] { return handleInspectContainer(link); }},
      {"POST /api/servers/{id}/containers",
       [&st, &link, log] { return handleCreateContainer(st, link, log); }},
      {"POST /api/servers/{id}/containers/{containerId}/action",
       [&link] { return handleContainerAction(link); }},
      {"POST /api/containers/bulk-action",
       [&link, log] { return handleBulkContainerAction(link, log); }},
  };
}

}  // namespace vl::api
