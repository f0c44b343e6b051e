// The engine objects of a deployment made from its Compose project: networks,
// named volumes and one container per replica.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/stack.h"
#include "internal/shared/compose/deployable.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

using nlohmann::json;

namespace {

// Returns the engine's answer whatever its status, so callers judge success themselves: sendJSON
// runs CheckStatus, while removeDeploymentNetworks first lets some error statuses pass. A null
// body sends neither payload nor content type.
Result<Response> send(const Context& ctx, Client& c, const std::string& method,
                      const std::string& path, const json* body, const Params& query = {}) {
  Request r;
  r.method = method;
  r.path = path;
  r.query = query;
  if (body) {
    // The replace handler swaps invalid UTF-8 for the replacement character; with the default
    // strict handler dump would throw on it.
    r.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    r.content_type = "application/json";
  }
  return c.Do(ctx, r);
}

// Turns an error status into a failure and a successful but empty answer into {}, so a call the
// engine answers without content still counts as done.
Result<json> sendJSON(const Context& ctx, Client& c, const std::string& method,
                      const std::string& path, const json& body) {
  auto resp = send(ctx, c, method, path, &body);
  if (!resp) return Fail(resp.error());
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  if (resp->body.empty()) return json::object();
  auto j = vl::json::TryParse(resp->body);
  if (j.is_discarded()) return Fail(Error("engine answered with invalid JSON"));
  return j;
}

// A missing or non-string Id gives an empty string, which createServiceContainer reports as an
// error.
std::string idOf(const json& j) {
  auto it = j.find("Id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Put on the networks and volumes created here. removeDeploymentNetworks filters on the id label,
// so a network created without it would be left behind.
json deploymentLabels(const std::string& deploymentID, const std::string& stackName) {
  return {{std::string(kLabelDeploymentID), deploymentID}, {std::string(kLabelStack), stackName}};
}

// The id of the network named exactly `name`, or empty when there is none.
Result<std::string> findNetwork(const Context& ctx, Client& c, const std::string& name) {
  // The engine's name filter also matches parts of names: asking for "app" can return "app-2" too.
  // Hence the exact comparison in the loop below.
  json filters = {{"name", {{name, true}}}};
  auto list = GetJSON(ctx, c, "/networks", {{"filters", vl::json::Dump(filters)}});
  if (!list) return Fail(list.error());
  // A match without an Id yields the name instead, so that it isn't mistaken for the empty "none"
  // answer.
  if (list->is_array())
    for (const auto& n : *list)
      if (n.is_object() && n.value("Name", "") == name) return n.value("Id", name);
  return std::string();
}

// The service name comes first in the aliases, so other containers on the network can reach it by
// that name; service "web" with aliases [www] gives ["web","www"]. A network the service doesn't
// list, or lists without settings, gets the service name alone.
json endpointFor(const compose::Service& svc, const std::string& key) {
  json aliases = json::array({svc.name});
  json ep = json::object();
  auto it = svc.networks.find(key);
  if (it != svc.networks.end() && it->second) {
    for (const auto& a : it->second->aliases) aliases.push_back(a);
    // One fixed address is enough to write both fields, the other one then being an empty string.
    if (!it->second->ipv4_address.empty() || !it->second->ipv6_address.empty())
      ep["IPAMConfig"] = {{"IPv4Address", it->second->ipv4_address},
                          {"IPv6Address", it->second->ipv6_address}};
  }
  ep["Aliases"] = aliases;
  return ep;
}

// A network without settings ranks 0, so a positive priority moves ahead of it and a negative one
// behind it.
int64_t networkPriority(const compose::Service& svc, const std::string& key) {
  auto it = svc.networks.find(key);
  return it != svc.networks.end() && it->second ? it->second->priority : 0;
}

// Fills both objects as it goes and stops at the first port that is refused, leaving the earlier
// ones in; containerBody drops both objects in that case.
Status buildPorts(const compose::Service& svc, json& exposed, json& bindings) {
  for (const auto& p : svc.ports) {
    if (auto st = addPortBinding(exposed, bindings, std::to_string(p.target), p.protocol,
                                 p.published, p.host_ip);
        !st)
      return st;
  }
  return Ok();
}

// `volumes` maps a Compose volume key to its engine name, as ensureVolumes returns it, and the
// mount's source becomes that engine name.
Result<json> buildMounts(const compose::Service& svc, const NameMap& volumes) {
  json mounts = json::array();
  for (const auto& v : svc.volumes) {
    auto it = volumes.find(v.source);
    // CheckMount is told whether the source is a known volume. The lookup result is dereferenced
    // just below, so this check has to stay ahead of it.
    if (auto st = compose::CheckMount(v, it != volumes.end()); !st) return Fail(st.error());
    mounts.push_back({{"Type", "volume"},
                      {"Source", it->second},
                      {"Target", v.target},
                      {"ReadOnly", v.read_only}});
  }
  return mounts;
}

// Nothing and "disabled" are different answers: nullopt leaves the key out of the body, so a
// healthcheck built into the image still applies, while the test NONE switches that one off.
std::optional<json> healthCheckFromCompose(const compose::Service& svc, bool keepStartInterval) {
  if (!svc.healthcheck) return std::nullopt;
  const auto& h = *svc.healthcheck;
  if (h.disable) return json{{"Test", json::array({"NONE"})}};
  json j = {{"Test", h.test}};
  // The engine takes durations in nanoseconds, so 2s is sent as 2000000000. Unset values are left
  // out rather than sent as 0.
  if (h.interval) j["Interval"] = h.interval->count();
  if (h.timeout) j["Timeout"] = h.timeout->count();
  if (h.start_period) j["StartPeriod"] = h.start_period->count();
  if (h.start_interval && keepStartInterval) j["StartInterval"] = h.start_interval->count();
  if (h.retries) j["Retries"] = *h.retries;
  return j;
}

// The outcome is dropped on purpose: this runs while another error is being returned, and that
// error is the one the caller needs to see.
void removeForcibly(const Context& ctx, Client& c, const std::string& id) {
  (void)send(ctx, c, "DELETE", "/containers/" + EscapePathSegment(id), nullptr, {{"force", "1"}});
}

}  // namespace

// Returns the engine name, not the id. The name depends only on the deployment id, so a repeated
// call finds the network of the first one and reuses it as it is.
Result<std::string> ensureNetwork(const Context& ctx, Client& c, const std::string& deploymentID,
                                  const std::string& stackName) {
  std::string name = networkName(deploymentID, "default");
  auto found = findNetwork(ctx, c, name);
  if (!found) return Fail(found.error());
  if (!found->empty()) return name;
  json body = {
      {"Name", name}, {"Driver", "bridge"}, {"Labels", deploymentLabels(deploymentID, stackName)}};
  if (auto r = sendJSON(ctx, c, "POST", "/networks/create", body); !r) return Fail(r.error());
  return name;
}

// Null `settings` means a service uses the network but the project doesn't declare it; it then
// becomes a plain bridge with the deployment's labels. A network that already exists is left
// untouched, so changed settings don't reach it.
Status ensureNamedNetwork(const Context& ctx, Client& c, const std::string& engineName,
                          const std::string& deploymentID, const std::string& stackName,
                          const compose::Network* settings) {
  auto found = findNetwork(ctx, c, engineName);
  if (!found) return Fail(found.error());
  if (!found->empty()) return Ok();
  json labels = deploymentLabels(deploymentID, stackName);
  json body = {{"Name", engineName}, {"Driver", "bridge"}};
  if (settings) {
    if (!settings->driver.empty()) body["Driver"] = settings->driver;
    body["Internal"] = settings->internal;
    body["Attachable"] = settings->attachable;
    if (!settings->driver_opts.empty()) body["Options"] = settings->driver_opts;
    for (const auto& [k, v] : settings->labels) labels[k] = v;
  }
  body["Labels"] = labels;
  if (auto r = sendJSON(ctx, c, "POST", "/networks/create", body); !r) return Fail(r.error());
  return Ok();
}

// Maps each Compose network key to its engine name, the map that planReplica and
// createServiceContainer look keys up in. A failure stops the loop, and networks created before it
// stay.
Result<NameMap> ensureNetworks(const Context& ctx, Client& c, const std::string& deploymentID,
                               const std::string& stackName, const compose::Project& project) {
  // "default" is included even when no service names it. Other networks come from the services, so
  // one that is declared but unused is not created, and one shared by several services is handled
  // once.
  std::set<std::string> keys = {"default"};
  for (const auto& s : project.services)
    for (const auto& [k, _] : s.networks) keys.insert(k);
  NameMap out;
  for (const auto& key : keys) {
    auto decl = project.networks.find(key);
    const compose::Network* settings = decl == project.networks.end() ? nullptr : &decl->second;
    // An external network has to exist already: it is looked up, but neither created nor labelled
    // here. Its engine name is the declared one or, without that, the key. This test comes before
    // the one for "default" so that an external default network is honoured.
    if (settings && settings->external) {
      std::string name = settings->name.empty() ? key : settings->name;
      if (auto in = GetJSON(ctx, c, "/networks/" + EscapePathSegment(name)); !in)
        return Fail(Wrap(in.error(),
                         fmt::format("external network {} not found on this host", Quote(name))));
      out[key] = name;
    } else if (key == "default") {
      auto name = ensureNetwork(ctx, c, deploymentID, stackName);
      if (!name) return Fail(name.error());
      out[key] = *name;
    } else {
      std::string name = networkName(deploymentID, key);
      if (auto st = ensureNamedNetwork(ctx, c, name, deploymentID, stackName, settings); !st)
        return Fail(Wrap(st.error(), fmt::format("network {}", Quote(key))));
      out[key] = name;
    }
  }
  return out;
}

// Finds the networks by label, so it needs no project and also reaches networks that a newer
// project no longer mentions. A network that can't be removed because it is in use is no error.
Status removeDeploymentNetworks(const Context& ctx, Client& c, const std::string& deploymentID) {
  json filters = {{"label", {{fmt::format("{}={}", kLabelDeploymentID, deploymentID), true}}}};
  auto list = GetJSON(ctx, c, "/networks", {{"filters", vl::json::Dump(filters)}});
  if (!list) return Fail(list.error());
  if (!list->is_array()) return Ok();
  for (const auto& n : *list) {
    if (!n.is_object()) continue;
    // Without an id the path below would name no particular network, so such an entry is skipped.
    std::string id = n.value("Id", "");
    if (id.empty()) continue;
    auto resp = send(ctx, c, "DELETE", "/networks/" + EscapePathSegment(id), nullptr);
    if (!resp) return Fail(resp.error());
    // Gone meanwhile, or still used by a container (of another deployment, or
    // one the engine keeps): left alone.
    if (resp->status == 404 || resp->status == 403 || resp->status == 409) continue;
    if (auto st = CheckStatus(*resp); !st) {
      // The refusal can also arrive under another status; the engine's text is then the only sign
      // that containers are still attached.
      if (st.error().Message().find("active endpoints") != std::string::npos) continue;
      return st;
    }
  }
  return Ok();
}

// Covers every volume the project declares, mounted or not, and returns the key-to-name map
// buildMounts works with. An existing volume is reused together with its data.
Result<NameMap> ensureVolumes(const Context& ctx, Client& c, const std::string& deploymentID,
                              const std::string& stackName, const compose::Project& project) {
  NameMap out;
  for (const auto& [key, _] : project.volumes) {
    std::string name = volumeName(deploymentID, key);
    auto in = GetJSON(ctx, c, "/volumes/" + EscapePathSegment(name));
    if (!in) {
      // Only "not found" leads to a creation. Any other error says nothing about whether the
      // volume exists, so it ends the call.
      if (!in.error().Is(ErrNotFound)) return Fail(in.error());
      json body = {{"Name", name}, {"Labels", deploymentLabels(deploymentID, stackName)}};
      if (auto r = sendJSON(ctx, c, "POST", "/volumes/create", body); !r) return Fail(r.error());
    }
    out[key] = name;
  }
  return out;
}

// The order matters to the callers: the first network goes into the creation request, the others
// are connected afterwards in this order. A service that names none gets "default", so the result
// isn't empty and front() is valid.
std::vector<std::string> serviceNetworks(const compose::Service& svc) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : svc.networks) keys.push_back(k);  // map order: ascending bytes
  if (keys.empty()) return {"default"};
  // Higher priority goes first, and the stable sort keeps equal ones in ascending name order. With
  // front at 10 and back at 0 the result is front, back; with equal priorities it is back, front.
  // A changing order would also change the digest planReplica takes.
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    return networkPriority(svc, a) > networkPriority(svc, b);
  });
  return keys;
}

// Builds the creation request without calling the engine, so the same input gives the same body.
// req.Service and req.Volumes must not be null. The config hash label is still missing here;
// planReplica adds it.
Result<json> containerBody(const std::string& deploymentID, const std::string& stackName,
                           const ReplicaRequest& req, const std::string& netKey,
                           const std::string& netName, const std::string& apiVersion) {
  const compose::Service& svc = *req.Service;
  json env = json::array();
  // A: "1" becomes "A=1" and an empty value "A=", while a variable without a value is sent as its
  // bare name, which tells the engine to drop it from the environment.
  for (const auto& [k, v] : svc.environment) env.push_back(v ? k + "=" + *v : k);
  json exposed = json::object(), bindings = json::object();
  if (auto st = buildPorts(svc, exposed, bindings); !st) return Fail(st.error());
  json labels = json::object();
  for (const auto& [k, v] : svc.labels) labels[k] = v;
  // Written after the service's labels so that the deployment's own win on the same key: a service
  // label that claims replica 9 ends up as 2 for the second replica.
  labels[std::string(kLabelDeploymentID)] = deploymentID;
  labels[std::string(kLabelStack)] = stackName;
  labels[std::string(kLabelService)] = svc.name;
  labels[std::string(kLabelReplica)] = std::to_string(req.Replica);
  auto mounts = buildMounts(svc, *req.Volumes);
  if (!mounts) return Fail(mounts.error());

  json body = {{"Image", svc.image}, {"Env", env}, {"Labels", labels}};
  if (svc.command) body["Cmd"] = *svc.command;
  if (!exposed.empty()) body["ExposedPorts"] = exposed;
  // The version decides whether the start interval is in the body, so for a service that sets one
  // the digest changes when the engine's API crosses 1.44.
  if (auto h = healthCheckFromCompose(svc, CompareVersions(apiVersion, "1.44") >= 0))
    body["Healthcheck"] = *h;
  // "on-failure:5": the loader accepts the retry count, so the engine gets it too.
  std::string policy = svc.restart;
  int64_t retries = 0;
  if (auto colon = policy.find(':'); colon != std::string::npos) {
    // The view points into `policy`, so the number is read before the text is cut at the colon.
    // "on-failure:5" gives 5 retries and the policy "on-failure"; a count that can't be parsed or
    // doesn't fit gives 0.
    std::string_view n = std::string_view(policy).substr(colon + 1);
    if (std::from_chars(n.data(), n.data() + n.size(), retries).ec != std::errc()) retries = 0;
    policy.resize(colon);
  }
  policy = normaliseRestartPolicy(policy);
  // The retry count belongs to on-failure alone, so every other policy is sent with 0.
  json host = {{"RestartPolicy",
                {{"Name", policy}, {"MaximumRetryCount", policy == "on-failure" ? retries : 0}}}};
  if (!bindings.empty()) host["PortBindings"] = bindings;
  if (!mounts->empty()) host["Mounts"] = *mounts;
  if (svc.deploy) {
    if (svc.deploy->limits) {
      // The engine counts CPUs in billionths: 0.5 becomes 500000000. A result of 0 is left out,
      // which means no limit.
      auto nano = static_cast<int64_t>(static_cast<double>(svc.deploy->limits->cpus) * 1e9);
      if (nano > 0) host["NanoCpus"] = nano;
      if (svc.deploy->limits->memory_bytes > 0) host["Memory"] = svc.deploy->limits->memory_bytes;
    }
    if (svc.deploy->reservations && svc.deploy->reservations->memory_bytes > 0)
      host["MemoryReservation"] = svc.deploy->reservations->memory_bytes;
  }
  body["HostConfig"] = host;
  // The engine knows the network by netName, but the service's settings for it are found under the
  // Compose key netKey, so both have to describe the same network.
  body["NetworkingConfig"] = {{"EndpointsConfig", {{netName, endpointFor(svc, netKey)}}}};
  return body;
}

namespace {

// What a replica is created from: the body, its network keys in order and the
// digest of both with the image id.
struct PlannedReplica {
  json body;
  // The first key is already in `body`; the others are connected after the creation.
  std::vector<std::string> keys;
  std::string hash;
};

// Both replicaConfigHash and createServiceContainer go through here, so a digest worked out for
// comparison and the one stored on a container are made the same way. req.Name takes no part, so a
// container created under another name keeps the same digest.
Result<PlannedReplica> planReplica(const Context& ctx, Client& c, const std::string& deploymentID,
                                   const std::string& stackName, const std::string& serviceName,
                                   const ReplicaRequest& req) {
  PlannedReplica p;
  p.keys = serviceNetworks(*req.Service);
  auto first = req.Networks->find(p.keys.front());
  if (first == req.Networks->end())
    return Failf("service {} uses undeclared network {}", Quote(serviceName),
                 Quote(p.keys.front()));
  auto version = c.APIVersion(ctx);
  if (!version) return Fail(version.error());
  auto body = containerBody(deploymentID, stackName, req, p.keys.front(), first->second, *version);
  if (!body) return Fail(body.error());
  p.body = std::move(*body);

  // The same tag rebuilt or pulled anew is a change too. A missing image
  // leaves the id empty; the creation then fails with the engine's own text.
  std::string imageID;
  if (auto img = GetJSON(ctx, c, "/images/" + EscapePathSegment(req.Service->image) + "/json");
      img && img->is_object())
    imageID = img->value("Id", "");
  // The creation body holds just the first network, so the others are added to the digest
  // separately; otherwise a changed alias or address there would go unnoticed. A key without an
  // engine name is hashed as empty, and createServiceContainer then reports it.
  json further = json::array();
  for (size_t i = 1; i < p.keys.size(); ++i) {
    auto net = req.Networks->find(p.keys[i]);
    further.push_back({p.keys[i], net == req.Networks->end() ? "" : net->second,
                       endpointFor(*req.Service, p.keys[i])});
  }
  // Objects dump with sorted keys, so equal settings give equal digests.
  p.hash =
      Sha256Hex(vl::json::Dump(json{{"body", p.body}, {"networks", further}, {"image", imageID}}));
  // Added only after the digest is taken, since a digest can't cover itself.
  p.body["Labels"][std::string(kLabelConfigHash)] = p.hash;
  return p;
}

}  // namespace

// Makes the whole plan but creates nothing, so the result can be compared with the config hash
// label of a running container.
Result<std::string> replicaConfigHash(const Context& ctx, Client& c,
                                      const std::string& deploymentID, const std::string& stackName,
                                      const std::string& serviceName, const ReplicaRequest& req) {
  auto p = planReplica(ctx, c, deploymentID, stackName, serviceName, req);
  if (!p) return Fail(p.error());
  return std::move(p->hash);
}

// Creates the container on its first network, connects the others and returns the id; it doesn't
// start it. If a later connection fails, it tries to remove the new container, so that none stays
// behind with only part of its networks.
Result<std::string> createServiceContainer(const Context& ctx, Client& c,
                                           const std::string& deploymentID,
                                           const std::string& stackName,
                                           const std::string& serviceName,
                                           const ReplicaRequest& req) {
  auto plan = planReplica(ctx, c, deploymentID, stackName, serviceName, req);
  if (!plan) return Fail(plan.error());
  const auto& keys = plan->keys;
  std::string name =
      req.Name.empty() ? containerName(deploymentID, serviceName, req.Replica) : req.Name;
  auto resp = send(ctx, c, "POST", "/containers/create", &plan->body, {{"name", name}});
  if (!resp) return Fail(resp.error());
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  auto created = vl::json::TryParse(resp->body);
  std::string id = created.is_discarded() ? "" : idOf(created);
  if (id.empty()) return Fail(Error("engine answered the container creation without an id"));

  // Index 0 was part of the creation. Older engine APIs take just one network there, so the others
  // are connected one by one.
  for (size_t i = 1; i < keys.size(); ++i) {
    auto net = req.Networks->find(keys[i]);
    if (net == req.Networks->end()) {
      removeForcibly(ctx, c, id);
      return Failf("service {} uses undeclared network {}", Quote(serviceName), Quote(keys[i]));
    }
    json connect = {{"Container", id}, {"EndpointConfig", endpointFor(*req.Service, keys[i])}};
    if (auto r = sendJSON(ctx, c, "POST",
                          "/networks/" + EscapePathSegment(net->second) + "/connect", connect);
        !r) {
      removeForcibly(ctx, c, id);
      return Fail(Wrap(r.error(), fmt::format("failed to connect to network {}", Quote(keys[i]))));
    }
  }
  return id;
}

namespace {
// Stops take up to their grace time each; a stack's are run side by side.
constexpr size_t kMaxParallelRemovals = 8;
}  // namespace

// Tries every id even after a failure and returns once all are dealt with. If several fail, the
// error reported is that of the earliest id in the list, not of the first to fail in time.
Status stopAndRemoveAll(const Context& ctx, Client& c, const std::vector<std::string>& ids) {
  // Each slot is written by the one worker that drew its index and read only after the joins, so
  // no lock is needed.
  std::vector<std::optional<Error>> results(ids.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands every index to exactly one worker. Quick removals thus don't wait for slow
    // ones: a worker that is done simply draws the next id.
    for (size_t i; (i = next.fetch_add(1)) < ids.size();)
      if (auto st = stopAndRemoveContainer(ctx, c, ids[i]); !st) results[i] = st.error();
  };
  std::vector<std::thread> threads;
  const size_t want = std::min(ids.size(), kMaxParallelRemovals);
  // Counts from 1 because the calling thread is a worker too: 20 ids give 7 helpers plus this
  // thread, and a single id starts no thread at all.
  for (size_t t = 1; t < want; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread still does the rest
    }
  }
  work();
  // Has to come before the results are read, and before the vector goes away: destroying a thread
  // that wasn't joined ends the process.
  for (auto& t : threads) t.join();
  for (auto& r : results)
    if (r) return Fail(std::move(*r));
  return Ok();
}

// Takes every container listed for the deployment and nothing else; its networks and volumes stay.
Status removeExisting(const Context& ctx, Client& c, const std::string& deploymentID) {
  auto list = deploymentContainers(ctx, c, deploymentID);
  if (!list) return Fail(list.error());
  std::vector<std::string> ids;
  for (const auto& sc : *list) ids.push_back(sc.ID);
  return stopAndRemoveAll(ctx, c, ids);
}

// Changes the name only; the id and the labels, the config hash among them, stay as they are.
Status renameContainer(const Context& ctx, Client& c, const std::string& id,
                       const std::string& name) {
  return postOK(ctx, c, "/containers/" + EscapePathSegment(id) + "/rename", {{"name", name}});
}

}  // namespace vl::agent::docker
