/*
 * Carries out container operations against the engine: creating, cloning, recreating, removing,
 * starting, pausing and updating containers, and pulling the images they need. New containers go
 * through createStandaloneContainer, which makes sure of the image and the volumes before it posts
 * the create request; CreateContainer then starts the result, while CloneContainer feeds it a
 * configuration rebuilt from an inspect. Simple actions go through postOK, which turns the
 * engine's answer into a status. The functions keep no state of their own between calls: the
 * engine holds the truth, so an update that depends on current settings inspects the container
 * first.
 */
#include "internal/agent/docker/container_ops.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/images.h"
#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/text/base64.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

using nlohmann::json;

namespace {

using vl::json::lenient::at;
using vl::json::lenient::num;
using vl::json::lenient::text;
using vl::json::lenient::texts;
// Accepts only a string that is a number from end to end: "80" gives 80, while "", "80x" and " 80"
// set ok to false and give 0. Callers must look at ok, since 0 is also a valid result.
int parseInt(std::string_view s, bool& ok) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = ec == std::errc() && p == s.data() + s.size();
  return ok ? v : 0;
}

Result<json> inspectJSON(const Context& ctx, Client& c, std::string_view id) {
  return GetJSON(ctx, c, "/containers/" + EscapePathSegment(id) + "/json");
}

// Looks before creating, so a volume that already exists is left as it is and does not gain the
// managed label. Only a not-found answer leads to a create; any other error is returned, because
// it says nothing about whether the volume exists.
Status ensureStandaloneVolume(const Context& ctx, Client& c, const std::string& name) {
  auto got = GetJSON(ctx, c, "/volumes/" + EscapePathSegment(name));
  if (got) return Ok();
  if (!got.error().Is(ErrNotFound)) return Fail(got.error());
  Request r;
  r.method = "POST";
  r.path = "/volumes/create";
  r.body = vl::json::Dump(json{{"Name", name}, {"Labels", {{std::string(kLabelManaged), "true"}}}});
  r.content_type = "application/json";
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  return CheckStatus(*resp);
}

// Creates the container without starting it and returns its id. The image comes first because the
// engine does not pull on create, and the volumes are ensured before the mounts name them. A
// failure in any step stops the work there; volumes created by then stay behind.
Result<std::string> createStandaloneContainer(const Context& ctx, Client& c,
                                              const ContainerConfig& cfg) {
  if (auto st = pullImage(ctx, c, cfg.Image); !st)
    return Fail(Wrap(st.error(), "failed to pull image"));
  json exposed = json::object(), bindings = json::object();
  for (const auto& p : cfg.Ports) {
    // A HostPort of 0 becomes an empty string, which addPortBinding takes as "expose, but do not
    // publish".
    auto st = addPortBinding(exposed, bindings, std::to_string(p.ContainerPort), p.Protocol,
                             p.HostPort ? std::to_string(p.HostPort) : "");
    if (!st) return Fail(st.error());
  }
  json mounts = json::array();
  for (const auto& v : cfg.Volumes) {
    if (auto st = ensureStandaloneVolume(ctx, c, v.VolumeName); !st)
      return Fail(Wrap(st.error(), fmt::format("failed to ensure volume {}", Quote(v.VolumeName))));
    mounts.push_back({{"Type", "volume"},
                      {"Source", v.VolumeName},
                      {"Target", v.Target},
                      {"ReadOnly", v.ReadOnly}});
  }
  // The managed label goes in first and the configuration's labels are laid over it, so a label
  // with the same key replaces it.
  std::map<std::string, std::string> labels{{std::string(kLabelManaged), "true"}};
  for (const auto& [k, v] : cfg.Labels) labels[k] = v;
  std::string policy = normaliseRestartPolicy(cfg.RestartPolicyName);
  json host = {
      {"PortBindings", bindings},
      {"RestartPolicy",
       {{"Name", policy},
        {"MaximumRetryCount", policy == "on-failure" ? cfg.RestartPolicyMaxRetryCount : 0}}},
      {"Mounts", mounts},
      {"NanoCpus", cfg.NanoCPUs},
      {"Memory", cfg.MemoryLimitBytes},
      {"MemoryReservation", cfg.MemoryReservationBytes},
  };
  // Left out unless positive, so the engine's own default applies.
  if (cfg.PidsLimit > 0) host["PidsLimit"] = cfg.PidsLimit;
  json body = {{"Image", cfg.Image},
               {"Env", cfg.Env},
               {"Labels", labels},
               {"ExposedPorts", exposed},
               {"HostConfig", host}};
  // Without this key the engine runs the image's own command; an empty list in the configuration
  // therefore means "not overridden".
  if (!cfg.Command.empty()) body["Cmd"] = cfg.Command;
  Request r;
  r.method = "POST";
  r.path = "/containers/create";
  if (!cfg.Name.empty()) r.query = {{"name", cfg.Name}};
  // Environment values and labels can hold bytes that are not valid UTF-8. A plain dump would
  // throw on them; this handler writes the replacement character instead.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  r.content_type = "application/json";
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  auto doc = vl::json::Parse(resp->body);
  if (!doc) return Fail(doc.error());
  return text(*doc, "Id");
}

// Turns the engine's port map back into specs, one for each binding. {"80/tcp": [{"HostPort":
// "8080"}], "443/tcp": null} gives 80 published on 8080 and 443 with host port 0. That 0 is the
// same "exposed only" value createStandaloneContainer understands, so a clone keeps the
// distinction. Keys whose port is not a number are skipped.
std::vector<ContainerPortSpec> portSpecsFromBindings(const json& bindings) {
  std::vector<ContainerPortSpec> out;
  if (!bindings.is_object()) return out;
  for (auto it = bindings.begin(); it != bindings.end(); ++it) {
    // A key without a slash counts as tcp; "53/udp" is split into port 53 and protocol udp.
    std::string key = it.key(), proto = "tcp";
    if (auto slash = key.find('/'); slash != std::string::npos) {
      proto = key.substr(slash + 1);
      key.resize(slash);
    }
    bool ok = false;
    int port = parseInt(key, ok);
    if (!ok) continue;
    bool any = false;
    if (it.value().is_array()) {
      for (const auto& b : it.value()) {
        bool hok = false;
        int hp = parseInt(text(b, "HostPort"), hok);
        out.push_back({static_cast<uint16_t>(port), static_cast<uint16_t>(hok ? hp : 0), proto});
        any = true;
      }
    }
    if (!any) out.push_back({static_cast<uint16_t>(port), 0, proto});
  }
  return out;
}

}  // namespace

// Anything that is not one of the three restarting policies, including an empty or misspelt name,
// becomes "no", so the engine is never sent a policy name it does not know.
std::string normaliseRestartPolicy(const std::string& name) {
  if (name == "always" || name == "on-failure" || name == "unless-stopped") return name;
  return "no";
}

// A request with an empty body goes out without a content type.
Status postOK(const Context& ctx, Client& c, const std::string& path, const Params& query,
              const std::string& body) {
  Request r;
  r.method = "POST";
  r.path = path;
  r.query = query;
  if (!body.empty()) {
    r.body = body;
    r.content_type = "application/json";
  }
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  // The engine answers 304 when a container is already in the state asked for, such as a start of
  // a running one. That counts as success, which makes these actions repeatable.
  if (resp->status == 304) return Ok();
  return CheckStatus(*resp);
}

namespace {

// The engine answers a pause or an unpause before its own record says so: Docker sets the
// paused flag when containerd's event for it arrives, so an inspect (the reply's reader, the next
// inventory) can still show the old state on a busy machine. Waits, bounded, for the record to
// follow; the action itself has succeeded either way.
Status awaitPaused(const Context& ctx, Client& c, std::string_view id, bool paused) {
  auto [wctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
  // The waits double from 5 ms up to 100 ms: 5, 10, 20, 40, 80, 100 and so on, so the usual quick
  // change is seen at once and a slow one does not flood the engine.
  std::chrono::milliseconds pause{5};
  for (;;) {
    auto j = inspectJSON(wctx, c, id);
    if (!j) break;
    const json& flag = at(at(*j, "State"), "Paused");
    // A record without a boolean flag also ends the wait, since there is nothing to compare and
    // polling on would only use up the five seconds.
    if (!flag.is_boolean() || flag.get<bool>() == paused) break;
    if (wctx.Wait(pause)) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  cancel();
  return Ok();
}

}  // namespace

// Stop and restart send a timeout only when it is positive; otherwise the engine applies its own.
// The force flag matters for removal alone.
Status ContainerAction(const Context& ctx, Client& c, std::string_view id,
                       ::agent::v1::ContainerAction action, int32_t timeoutSeconds, bool force) {
  const std::string base = "/containers/" + EscapePathSegment(id);
  Params t;
  if (timeoutSeconds > 0) t = {{"t", std::to_string(timeoutSeconds)}};
  switch (action) {
    case ::agent::v1::CONTAINER_ACTION_START:
      return postOK(ctx, c, base + "/start");
    case ::agent::v1::CONTAINER_ACTION_STOP:
      return postOK(ctx, c, base + "/stop", t);
    case ::agent::v1::CONTAINER_ACTION_RESTART:
      return postOK(ctx, c, base + "/restart", t);
    case ::agent::v1::CONTAINER_ACTION_PAUSE:
    case ::agent::v1::CONTAINER_ACTION_RESUME: {
      const bool pause = action == ::agent::v1::CONTAINER_ACTION_PAUSE;
      if (auto st = postOK(ctx, c, base + (pause ? "/pause" : "/unpause")); !st) return st;
      return awaitPaused(ctx, c, id, pause);
    }
    case ::agent::v1::CONTAINER_ACTION_KILL:
      return postOK(ctx, c, base + "/kill", {{"signal", "SIGKILL"}});
    case ::agent::v1::CONTAINER_ACTION_REMOVE: {
      // Built by hand because postOK only sends POST requests.
      Request r;
      r.method = "DELETE";
      r.path = base;
      if (force) r.query = {{"force", "1"}};
      auto resp = c.Do(ctx, r);
      if (!resp) return Fail(resp.error());
      return CheckStatus(*resp);
    }
    default: {
      const std::string& name = ::agent::v1::ContainerAction_Name(action);
      // A value outside the known enumeration has an empty name, so its number is shown instead.
      return Failf("unsupported container action: {}",
                   name.empty() ? std::to_string(static_cast<int>(action)) : name);
    }
  }
}

Status CreateContainer(const Context& ctx, Client& c, const ContainerConfig& cfg,
                       std::string& newID) {
  auto id = createStandaloneContainer(ctx, c, cfg);
  if (!id) return Fail(id.error());
  // Set before the start, so when the start fails the caller still has the id of the container
  // that now exists. When the creation fails newID is left untouched.
  newID = *id;
  return postOK(ctx, c, "/containers/" + EscapePathSegment(newID) + "/start");
}

// Rebuilds a configuration from an inspect document, for use as the input of
// createStandaloneContainer. Absent sections leave the fields at their defaults.
ContainerConfig configFromInspect(const json& in, const std::string& newName) {
  ContainerConfig cfg;
  cfg.Name = newName;
  const json& conf = at(in, "Config");
  if (conf.is_object()) {
    cfg.Image = text(conf, "Image");
    cfg.Command = texts(conf, "Cmd");
    cfg.Env = texts(conf, "Env");
    const json& l = at(conf, "Labels");
    if (l.is_object())
      for (auto it = l.begin(); it != l.end(); ++it) {
        // These labels tie a container to its deployment and stack, which a copy does not belong
        // to. The managed label is dropped too because createStandaloneContainer sets it again.
        if (it.key() == kLabelDeploymentID || it.key() == kLabelStack || it.key() == kLabelManaged)
          continue;
        if (it.value().is_string()) cfg.Labels[it.key()] = it.value().get<std::string>();
      }
  }
  const json& host = at(in, "HostConfig");
  if (host.is_object()) {
    cfg.RestartPolicyName = text(at(host, "RestartPolicy"), "Name");
    cfg.RestartPolicyMaxRetryCount =
        containerspec::RetryCountFromEngine(num(at(host, "RestartPolicy"), "MaximumRetryCount"));
    cfg.Ports = portSpecsFromBindings(at(host, "PortBindings"));
    cfg.NanoCPUs = num(host, "NanoCpus");
    cfg.MemoryLimitBytes = num(host, "Memory");
    cfg.MemoryReservationBytes = num(host, "MemoryReservation");
    cfg.PidsLimit = num(host, "PidsLimit");
  }
  const json& mounts = at(in, "Mounts");
  if (mounts.is_array())
    for (const auto& m : mounts) {
      // Only named volumes are carried over; bind mounts and other kinds are skipped. A volume is
      // mounted read-only unless the inspect says RW is true, so a missing flag gives the stricter
      // mount.
      if (text(m, "Type") != "volume") continue;
      const json& rw = at(m, "RW");
      cfg.Volumes.push_back(
          {text(m, "Name"), text(m, "Destination"), !(rw.is_boolean() && rw.get<bool>())});
    }
  return cfg;
}

// The copy is created but not started, unlike one from CreateContainer.
Result<std::string> CloneContainer(const Context& ctx, Client& c, std::string_view source,
                                   const std::string& newName) {
  auto in = inspectJSON(ctx, c, source);
  if (!in) return Fail(in.error());
  return createStandaloneContainer(ctx, c, configFromInspect(*in, newName));
}

// The stop gives the process ten seconds to end by itself. Its result is ignored because the
// forced delete that follows also removes a container that is still running, and reports one that
// does not exist.
Status stopAndRemoveContainer(const Context& ctx, Client& c, std::string_view id) {
  const std::string base = "/containers/" + EscapePathSegment(id);
  (void)postOK(ctx, c, base + "/stop", {{"t", "10"}});
  Request r;
  r.method = "DELETE";
  r.path = base;
  r.query = {{"force", "1"}};
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  // Another removal of it is running (the engine's own, or an earlier request
  // the engine still carries out): what the caller needs is the container
  // gone, so wait for that, for at most a minute.
  if (resp->status == 409 && resp->body.find("already in progress") != std::string::npos) {
    Request inspect;
    inspect.method = "GET";
    inspect.path = base + "/json";
    for (auto deadline = Clock::now() + std::chrono::minutes(1); Clock::now() < deadline;) {
      // Uses Do rather than GetJSON because a 404 is the wanted answer here, not an error. When
      // the minute runs out or the context ends, the code falls through and returns the original
      // 409.
      auto got = c.Do(ctx, inspect);
      if (!got) return Fail(got.error());
      if (got->status == 404) return Ok();
      if (ctx.Wait(std::chrono::milliseconds(250))) break;
    }
  }
  return CheckStatus(*resp);
}

// The old container has to go first, since the new one may need its name and host ports. If the
// creation then fails, the old one is already gone.
Status RecreateContainer(const Context& ctx, Client& c, std::string_view id,
                         const ContainerConfig& cfg, std::string& newID) {
  if (auto st = stopAndRemoveContainer(ctx, c, id); !st)
    return Fail(Wrap(st.error(), "failed to remove existing container"));
  return CreateContainer(ctx, c, cfg, newID);
}

Status UpdateRestartPolicy(const Context& ctx, Client& c, std::string_view id,
                           const std::string& name, int32_t retries) {
  std::string policy = normaliseRestartPolicy(name);
  json body = {{"RestartPolicy",
                {{"Name", policy}, {"MaximumRetryCount", policy == "on-failure" ? retries : 0}}}};
  return postOK(ctx, c, "/containers/" + EscapePathSegment(id) + "/update", {},
                vl::json::Dump(body));
}

// Builds the body of an update, where 0 means "no limit" to the caller. The engine reads a 0 for
// CPU or memory as "leave unchanged", so a request to lift such a limit would seem to succeed and
// do nothing; it is refused instead, naming the limits concerned.
Result<json> resourceUpdate(const json& current, int64_t cpu, int64_t memory, int64_t reservation,
                            int64_t pids) {
  std::vector<std::string> lifted;
  if (cpu == 0 && num(current, "NanoCpus") > 0) lifted.push_back("CPU");
  if (memory == 0 && num(current, "Memory") > 0) lifted.push_back("memory");
  if (reservation == 0 && num(current, "MemoryReservation") > 0)
    lifted.push_back("memory reservation");
  if (!lifted.empty())
    return Failf(
        "docker can't remove the {} limit from an existing container; set a new value, or "
        "recreate the container without the limit",
        fmt::join(lifted, " and "));
  json r = {{"NanoCpus", cpu}, {"Memory", memory}, {"MemoryReservation", reservation}};
  // The swap value is memory plus swap together and must not fall below the memory limit, so it
  // moves along: a limit of 512 MiB sends 1 GiB. Unlimited swap (-1) stays unlimited.
  if (memory > 0) r["MemorySwap"] = num(current, "MemorySwap") == -1 ? -1 : 2 * memory;
  // Unlike the others, the process limit can be lifted, by sending -1. With 100 set and 0 asked
  // for, -1 is sent; with none set and none asked for, the key is left out.
  if (pids > 0)
    r["PidsLimit"] = pids;
  else if (num(current, "PidsLimit") > 0)
    r["PidsLimit"] = -1;
  return r;
}

Status UpdateResourceLimits(const Context& ctx, Client& c, std::string_view id, int64_t cpu,
                            int64_t memory, int64_t reservation, int64_t pids) {
  auto in = inspectJSON(ctx, c, id);
  if (!in) return Fail(in.error());
  auto block = resourceUpdate(at(*in, "HostConfig"), cpu, memory, reservation, pids);
  if (!block) return Fail(block.error());
  (*block)["RestartPolicy"] = {{"Name", ""}, {"MaximumRetryCount", 0}};
  // The empty policy name set above makes the engine keep the container's restart policy.
  return postOK(ctx, c, "/containers/" + EscapePathSegment(id) + "/update", {}, block->dump());
}

// Adds one port to both maps of a create request. Port "8080" with no protocol and host port "80"
// gives the key "8080/tcp" in each. A second call with the same key appends another binding, so
// one container port can be published on several host ports. The port must lie between 1 and
// 65535; a bad one leaves both maps unchanged.
Status addPortBinding(json& exposed, json& bindings, const std::string& port,
                      const std::string& protocol, const std::string& hostPort,
                      const std::string& hostIP) {
  bool ok = false;
  int p = parseInt(port, ok);
  if (!ok || p <= 0 || p > 65535) return Failf("invalid port {}", Quote(port));
  std::string key = port + "/" + (protocol.empty() ? "tcp" : protocol);
  exposed[key] = json::object();
  if (!hostPort.empty()) {
    if (!bindings.contains(key)) bindings[key] = json::array();
    bindings[key].push_back({{"HostIp", hostIP}, {"HostPort", hostPort}});
  }
  return Ok();
}

std::string registryAuthHeader(const RegistryAuth& auth, std::string_view serverAddress) {
  json j = {{"username", auth.Username}, {"password", auth.Password}};
  if (!serverAddress.empty()) j["serveraddress"] = serverAddress;
  std::string enc = Base64URLEncode(j.dump(-1, ' ', false, json::error_handler_t::replace));
  while (enc.size() % 4) enc.push_back('=');  // the engine's decoder wants the padding
  return enc;
}

// Reads a stream of JSON objects, one on each line, and hands them to the callback, which may be
// empty. The engine sends its 200 before the work is done, so a later failure arrives as an
// "error" line; the first one ends the reading and becomes the result.
Status readJSONMessages(BodyStream& body, const std::function<void(const json&)>& each) {
  constexpr size_t kLineLimit = 1u << 20;
  std::string line;
  std::vector<char> heapBuf(16384);  // off the small thread stack
  char* const buf = heapBuf.data();
  auto handleLine = [&]() -> Status {
    if (line.find_first_not_of(" \r\n\t") == std::string::npos) return Ok();
    auto j = vl::json::Parse(line);
    if (!j) return Ok();  // a line that is not JSON is progress noise
    const json& e = at(*j, "error");
    if (e.is_string()) return Fail(Error(e.get<std::string>()));
    if (const json& ed = at(*j, "errorDetail"); ed.is_object() && !text(ed, "message").empty())
      return Fail(Error(text(ed, "message")));
    if (each) each(*j);
    return Ok();
  };
  for (;;) {
    auto n = body.Read(buf, heapBuf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] == '\n') {
        if (auto st = handleLine(); !st) return st;
        line.clear();
      } else if (line.size() < kLineLimit) {
        line.push_back(buf[i]);
      }
    }
  }
  // The last line may come without a newline; when nothing is left over, the blank check makes
  // this a success.
  return handleLine();
}

Status PullOnce(const Context& ctx, Client& c, const std::string& ref, const RegistryAuth* auth) {
  Request r;
  r.method = "POST";
  r.path = "/images/create";
  r.query = {{"fromImage", ref}};
  // Without a tag or digest the engine would pull every tag.
  auto lastSlash = ref.rfind('/');
  // Only the part after the last slash can hold a tag, because an earlier colon may belong to a
  // registry port: "localhost:5000/app" has no tag and gets "latest", while "app:1.2" and a
  // reference with a digest are left alone.
  std::string_view last = lastSlash == std::string::npos
                              ? std::string_view(ref)
                              : std::string_view(ref).substr(lastSlash + 1);
  if (last.find(':') == std::string_view::npos && ref.find('@') == std::string::npos)
    r.query.push_back({"tag", "latest"});
  if (auth) r.headers.push_back({"X-Registry-Auth", registryAuthHeader(*auth)});
  auto body = c.Open(ctx, r);
  if (!body) return Fail(body.error());
  // A refusal comes as an ordinary error body rather than a message stream, so it is collected and
  // handed to CheckStatus. If it cannot be read, the status alone decides the error.
  if ((*body)->Status() < 200 || (*body)->Status() >= 300) {
    auto rest = (*body)->ReadAll(1u << 20);
    Response resp;
    resp.status = (*body)->Status();
    resp.body = rest ? *rest : "";
    return CheckStatus(resp);
  }
  return readJSONMessages(**body, nullptr);
}

// An image already present is used without asking the registry for a newer one. If the lookup
// fails for any reason, the pull is tried up to three times.
Status pullImage(const Context& ctx, Client& c, const std::string& ref) {
  if (GetJSON(ctx, c, "/images/" + EscapePathSegment(ref) + "/json")) return Ok();
  constexpr int kAttempts = 3;
  std::chrono::milliseconds backoff{1000};
  Error last;
  for (int i = 1; i <= kAttempts; ++i) {
    // The attempt counts only when the image is then present.
    auto st = PullImage(ctx, c, ref, nullptr);
    if (st) return Ok();
    last = st.error();
    if (ctx.Done()) break;
    if (i < kAttempts) {
      // Drawn from [half, whole] of the current step.
      uint64_t r = 0;
      auto bytes = RandomBytes(8);
      std::memcpy(&r, bytes.data(), sizeof r);
      // The first wait lies between 500 and 1000 ms, since r % 501 is added to 500; the second
      // lies between 1000 and 2000 ms. The random part keeps several agents from retrying in step.
      auto wait = backoff / 2 + std::chrono::milliseconds(r % (backoff.count() / 2 + 1));
      if (ctx.Wait(wait)) return Fail(ctx.ErrOrCanceled());
      backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
    }
  }
  return Fail(Wrap(last, fmt::format("pull failed after {} attempts", kAttempts)));
}

}  // namespace vl::agent::docker
