// The deployment preview: what a stack or Compose file would deploy on a
// server and what might go wrong there. Nothing is written; a failed lookup
// only weakens the answer.
#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/engine/image_policy.h"
#include "internal/quorlane/registryclient/registryclient.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/compose/deployable.h"
#include "internal/shared/compose/interpolate.h"
#include "internal/shared/json/json.h"

namespace vl::api {

namespace {

using OJson = nlohmann::ordered_json;

// Budget for the whole image check, not for one image: `checkImages` starts one deadline that
// every batch of lookups shares, so a slow first batch leaves less time for the later ones.
constexpr std::chrono::seconds kImageCheckTimeout{15};
// Distinct images looked up at once; more wait for a free slot.
constexpr size_t kMaxImageLookups = 16;

// One Compose service reduced to what the preview shows and checks. `Build` set goes with an empty
// `Image`, and the image and policy checks skip such a service. An empty `Image` without `Build`
// means the file names no image at all.
struct PreviewService {
  std::string Name;
  std::string Image;
  bool Build = false;
  std::vector<std::string> Ports;
  std::vector<std::string> Volumes;
  // The mounts behind `Volumes`, in the same order: a source may itself hold a colon, so the
  // texts cannot be split again.
  std::vector<compose::ServiceVolume> Mounts;
  // Just the number of variables is kept, so their values can't reach the answer.
  size_t EnvironmentCount = 0;
  // Billionths of a core. Zero here, and in the memory limit below, stands for "no limit set".
  int64_t NanoCPUs = 0;
  int64_t MemoryLimitBytes = 0;
};

// Leaves out fields at their empty or zero value, apart from the name, the image and the variable
// count, which are written even then. `Mounts` stays internal: clients get the texts in `Volumes`.
// The ordered JSON type keeps keys in the order they are set here.
OJson toJSON(const PreviewService& s) {
  OJson j = {{"name", s.Name}, {"image", s.Image}};
  if (s.Build) j["build"] = true;
  if (!s.Ports.empty()) j["ports"] = s.Ports;
  if (!s.Volumes.empty()) j["volumes"] = s.Volumes;
  j["environmentCount"] = s.EnvironmentCount;
  if (s.NanoCPUs) j["nanoCpus"] = s.NanoCPUs;
  if (s.MemoryLimitBytes) j["memoryLimitBytes"] = s.MemoryLimitBytes;
  return j;
}

// Copies what it needs out of the parsed service, so the result doesn't point back into the
// project. Ports and volumes are sorted to make the answer independent of their order in the file.
PreviewService previewService(const compose::Service& s) {
  PreviewService p;
  p.Name = s.name;
  p.Build = s.build.has_value();
  // A built service shows no image even when the file names one beside `build`; the later checks
  // rely on this pairing.
  p.Image = p.Build ? "" : s.image;
  for (const auto& port : s.ports) {
    std::string proto = port.protocol.empty() ? "tcp" : port.protocol;
    // With target 80 and no protocol, a published port 8080 gives "8080:80/tcp" and no published
    // port gives "80/tcp".
    p.Ports.push_back(port.published.empty()
                          ? fmt::format("{}/{}", port.target, proto)
                          : fmt::format("{}:{}/{}", port.published, port.target, proto));
  }
  // Each text travels with a pointer to its mount, so one sort orders both and `Volumes[i]` keeps
  // describing `Mounts[i]`. The pointers lead into `s.volumes`, which outlives this function's use
  // of them.
  std::vector<std::pair<std::string, const compose::ServiceVolume*>> mounts;
  for (const auto& v : s.volumes)
    mounts.emplace_back(v.source + ":" + v.target + (v.read_only ? ":ro" : ""), &v);
  // Compares the texts alone: a default pair comparison would fall back on pointer values for
  // equal texts. Being stable, the sort leaves identical mounts in file order.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [text, v] : mounts) {
    p.Volumes.push_back(std::move(text));
    p.Mounts.push_back(*v);
  }
  // Sorted as text, not by number: "10000:80/tcp" comes before "8080:80/tcp".
  std::sort(p.Ports.begin(), p.Ports.end());
  p.EnvironmentCount = s.environment.size();
  // Both levels are optional. Without them the limits stay zero, which the resource check counts
  // as no request.
  if (s.deploy && s.deploy->limits) {
    // Cores to billionths: 0.5 becomes 500000000. The cast drops any fraction left after the
    // multiplication.
    p.NanoCPUs = static_cast<int64_t>(static_cast<double>(s.deploy->limits->cpus) * 1e9);
    p.MemoryLimitBytes = s.deploy->limits->memory_bytes;
  }
  return p;
}

// Adds up the limits of all services and holds them against what the snapshot says is free. It
// works on its arguments alone; loading the snapshot is left to `buildResourceCheck`.
std::optional<OJson> computeResourceCheck(const store::ResourceSnapshot& snap,
                                          const std::vector<PreviewService>& services) {
  // Without a memory total there is nothing to compare with, so the whole check is dropped rather
  // than reporting zero bytes available.
  if (snap.TotalMemoryBytes == 0) return std::nullopt;
  int64_t cpu = 0, mem = 0;
  for (const auto& s : services) {
    cpu += s.NanoCPUs;
    mem += s.MemoryLimitBytes;
  }
  // The part of the total not in use at the time of the snapshot, so the answer is as old as the
  // snapshot is.
  auto avail_mem = static_cast<int64_t>(static_cast<double>(snap.TotalMemoryBytes) *
                                        (1 - snap.MemPercent / 100));
  double avail_cores = (1 - snap.CPUPercent / 100) * snap.NumCPUs;
  // A sum of zero means no service sets a limit. That passes even on a full server, since there is
  // no stated request to refuse; the CPU test below does the same.
  bool enough_mem = mem == 0 || mem <= avail_mem;
  bool enough_cpu = cpu == 0 || avail_cores >= static_cast<double>(cpu) / 1e9;
  std::string risk = "low";
  // A shortage outranks the rest. Otherwise a disk more than 85 percent full, or a memory request
  // leaving too little headroom, gives "medium". With 1000 bytes available, a request for 900 is
  // medium (1.25 * 900 = 1125), while 800 is still low (exactly 1000, which isn't greater).
  if (!enough_mem || !enough_cpu)
    risk = "high";
  else if (snap.DiskPercent > 85 || (mem > 0 && 1.25 * static_cast<double>(mem) > avail_mem))
    risk = "medium";
  return OJson{{"requestedNanoCpus", cpu},
               {"requestedMemoryBytes", mem},
               {"serverTotalCpus", snap.NumCPUs},
               {"serverTotalMemoryBytes", snap.TotalMemoryBytes},
               {"serverAvailableMemoryBytes", avail_mem},
               {"serverAvailableCpuCores", avail_cores},
               {"serverDiskPercentUsed", snap.DiskPercent},
               {"sufficientMemory", enough_mem},
               {"sufficientCpu", enough_cpu},
               {"riskScore", risk}};
}

// Finds the server's last stored snapshot and passes it on. Whatever is missing or unreadable on
// the way ends in `nullopt`, and the handler then leaves `resourceCheck` out instead of failing
// the preview.
std::optional<OJson> buildResourceCheck(const Context& ctx, const engine::Deployer& e,
                                        std::string_view server_id,
                                        const std::vector<PreviewService>& services) {
  auto server = e.st().GetServer(ctx, server_id);
  if (!server) {
    // An unknown server id is an ordinary answer here; other store errors are worth a log line.
    if (!server.error().Is(store::ErrNotFound))
      e.log().Error("failed to load server for resource check", {{"error", server.error()}});
    return std::nullopt;
  }
  if (!server->LastResources || server->LastResources->empty()) return std::nullopt;
  auto j = vl::json::TryParse(*server->LastResources);
  // Also catches text that didn't parse, since a discarded value isn't an object.
  if (!j.is_object()) return std::nullopt;
  store::ResourceSnapshot snap;
  // The conversion throws when a field has the wrong type, so a malformed snapshot must be caught
  // here to keep the preview going.
  try {
    snap = j.get<store::ResourceSnapshot>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return computeResourceCheck(snap, services);
}

// Outcome for one image. Not failed but with no platforms means the image was found without saying
// what it runs on, which `checkImages` counts as compatible.
struct Lookup {
  std::vector<std::string> platforms;
  std::string error;
  bool failed = false;
};

// Looks up each distinct image once, in parallel batches, then writes one entry per service that
// doesn't build its image. `reg` may be null, and `arch` may be empty when the server's
// architecture isn't known.
OJson checkImages(const Context& ctx, const engine::Deployer& e, registryclient::Client* reg,
                  const std::vector<PreviewService>& services, const std::string& arch) {
  // Two services on the same image share one lookup and one result.
  std::set<std::string> images;
  for (const auto& s : services)
    if (!s.Build && !s.Image.empty()) images.insert(s.Image);
  // Registries an admin recorded may sit on loopback or a private network;
  // any other host may not.
  std::vector<std::string> known;
  // If the registries can't be listed, `known` stays empty and no host is granted private access
  // below.
  if (auto regs = e.st().ListRegistries(ctx))
    for (const auto& r : *regs) known.push_back(r.URL);
  auto [c, cancel] = Context::WithTimeout(ctx, kImageCheckTimeout);
  std::map<std::string, Lookup> results;
  std::mutex mu;
  // Runs on several threads at once. The captured locals must outlive the tasks, which holds
  // because each batch is waited for. `known` is only read; `results` is written under `mu`.
  auto lookup = [&, cctx = c](const std::string& image) {
    Lookup l;
    // Without a client each image is reported as failed, and the pointer isn't touched.
    if (!reg) {
      l.failed = true;
      l.error = "no registry client";
    } else {
      registryclient::Access access;
      if (auto host = registryclient::ReferenceHost(image)) {
        for (const auto& url : known)
          if (registryclient::SameRegistryHost(*host, url)) access.AllowPrivate = true;
      }
      auto p = reg->Platforms(cctx, image, access);
      if (p) {
        l.platforms = std::move(*p);
      } else {
        // Viewers may ask for a preview: the text holds nothing of the peer's.
        l.failed = true;
        l.error = registryclient::ViewerText(p.error());
      }
    }
    // Taken after the registry call, so the slow part overlaps and just the insertion is
    // serialized.
    std::lock_guard<std::mutex> g(mu);
    results[image] = std::move(l);
  };
  std::vector<std::string> list(images.begin(), images.end());
  // Works in slices: 40 images go as 16, 16 and 8, and a slice starts when the one before it has
  // finished completely.
  for (size_t i = 0; i < list.size(); i += kMaxImageLookups) {
    std::vector<std::future<void>> tasks;
    for (size_t k = i; k < std::min(list.size(), i + kMaxImageLookups); ++k) {
      try {
        // The future has to be kept: the one returned by `std::async` blocks in its destructor, so
        // dropping it would run the lookups one after another.
        tasks.push_back(std::async(std::launch::async, lookup, list[k]));
      } catch (const std::system_error&) {
        lookup(list[k]);  // no thread to spare: look it up here
      }
    }
    // Once this has run for the last slice no task is left, which is why `results` can be read
    // below without the lock.
    for (auto& t : tasks) t.wait();
  }
  cancel();
  OJson out = OJson::array();
  for (const auto& s : services) {
    if (s.Build) continue;
    // Services may share this entry, so its platforms are copied into the JSON, not moved. For an
    // empty image, which was never looked up, the subscript creates a blank entry that is filled
    // in next.
    Lookup& l = results[s.Image];
    if (s.Image.empty()) {
      // Nothing to look up: the agent refuses the service before it pulls.
      l.failed = true;
      l.error = compose::kNoImage;
    }
    OJson j = {{"service", s.Name}, {"image", s.Image}};
    // A failed lookup is reported as incompatible too, although no architecture was compared.
    if (l.failed) {
      j["available"] = false;
      j["error"] = l.error;
      j["archCompatible"] = false;
    } else {
      j["available"] = true;
      if (!l.platforms.empty()) j["platforms"] = l.platforms;
      // Missing knowledge counts in the image's favour: an unknown server architecture or an empty
      // platform list passes. Otherwise the architecture must match one of the platforms by exact
      // text.
      j["archCompatible"] =
          arch.empty() || l.platforms.empty() ||
          std::find(l.platforms.begin(), l.platforms.end(), arch) != l.platforms.end();
    }
    out.push_back(std::move(j));
  }
  return out;
}

// The host's own root mounted into a container: "/", however it is spelled ("//", "/./").
bool mountsHostRoot(const compose::ServiceVolume& v) {
  if (v.type != "bind" || v.source.empty() || v.source[0] != '/') return false;
  // Walks the parts between slashes and gives up at the first that is neither empty nor ".". For
  // "/./" the parts are "" and ".", so it is the root; for "/srv" the second part is "srv", so it
  // isn't.
  for (size_t i = 0; i < v.source.size();) {
    size_t end = v.source.find('/', i);
    if (end == std::string::npos) end = v.source.size();
    std::string_view part(v.source.data() + i, end - i);
    if (!part.empty() && part != ".") return false;
    i = end + 1;
  }
  return true;
}

// Lets the handler raise the risk score. It reads `Mounts`, not the display texts, because the
// mount type is needed as well.
bool anyMountsHostRoot(const std::vector<PreviewService>& services) {
  for (const auto& s : services)
    for (const auto& v : s.Mounts)
      if (mountsHostRoot(v)) return true;
  return false;
}

// Every image the approved-image policy would refuse at the create, by
// service; empty when the policy is off. Images a service builds are exempt,
// as they are at the rollout.
OJson policyRefusals(const Context& ctx, const engine::Deployer& e,
                     const std::vector<PreviewService>& services) {
  OJson out = OJson::array();
  // A failed read gives the same empty list as a policy that is off; just the log tells them
  // apart.
  auto enabled = e.st().GetImagePolicyEnabled(ctx);
  if (!enabled) {
    e.log().Error("failed to read the image policy for a preview", {{"error", enabled.error()}});
    return out;
  }
  if (!*enabled) return out;
  // Verdicts by image, so services sharing one cost a single query. A failed query isn't stored,
  // and the next service with that image asks again.
  std::map<std::string, bool> approved;
  for (const auto& s : services) {
    if (s.Build || s.Image.empty()) continue;
    auto it = approved.find(s.Image);
    if (it == approved.end()) {
      auto ok = e.st().IsImageApproved(ctx, s.Image);
      if (!ok) {
        e.log().Error("failed to check an image for a preview", {{"error", ok.error()}});
        // With no verdict the service is left out of the refusals.
        continue;
      }
      it = approved.emplace(s.Image, *ok).first;
    }
    if (!it->second)
      out.push_back(
          {{"service", s.Name},
           {"image", s.Image},
           {"message", fmt::format("{}: {}", engine::ErrImageNotApproved.Message(), s.Image)}});
  }
  return out;
}

// Warnings about mount targets, plus one for mounting the host's root. They inform the user and
// don't stop the preview.
OJson validateVolumePaths(const std::vector<PreviewService>& services) {
  OJson out = OJson::array();
  for (const auto& s : services) {
    // Fresh for each service: two services may both mount "/data", but the second "/data" within
    // one service gets a warning.
    std::set<std::string> seen;
    for (const auto& v : s.Mounts) {
      const std::string& path = v.target;
      std::string msg;
      if (path.empty())
        msg = "volume has no mount path";
      else if (path[0] != '/')
        msg = "mount path must be absolute";
      else if (!seen.insert(path).second)
        msg = "mount path is used by more than one volume on this service";
      if (!msg.empty()) out.push_back({{"service", s.Name}, {"target", path}, {"message", msg}});
      // Separate from the chain above, so one mount can produce two entries, such as a relative
      // target and the host's root as its source.
      if (mountsHostRoot(v))
        out.push_back({{"service", s.Name},
                       {"target", path},
                       {"message",
                        "mounts the server's root filesystem: the container can read and change "
                        "every file on the server"}});
    }
  }
  return out;
}

// Collects advice on networks the target may lack or settings that won't take effect. The texts go
// to the user as they are and don't stop the preview.
std::vector<std::string> validateNetworkConfiguration(const compose::Project& p) {
  std::vector<std::string> out;
  for (const auto& [name, n] : p.networks) {
    // Tested first: an external network isn't judged by its driver or IPAM options.
    if (n.external) {
      out.push_back(
          fmt::format("network \"{}\" is external — it must already exist on the "
                      "target server",
                      name));
    } else if (n.driver.empty() || n.driver == "bridge" || n.driver == "macvlan" ||
               n.driver == "ipvlan") {
      if (!n.ipam_driver.empty() || !n.ipam_config.empty())
        out.push_back(fmt::format(
            "network \"{}\" sets IPAM options, which are ignored — Docker assigns the subnet",
            name));
    } else {
      out.push_back(
          fmt::format("network \"{}\" uses driver \"{}\", which isn't supported on a "
                      "standalone Docker host (use bridge)",
                      name, n.driver));
    }
  }
  for (const auto& s : p.services) {
    if (!s.network_mode.empty())
      out.push_back(
          fmt::format("service \"{}\" sets network_mode \"{}\", which isn't supported "
                      "— it joins the deployment's networks instead",
                      s.name, s.network_mode));
    for (const auto& [net, _] : s.networks) {
      // Compose provides the "default" network without a declaration, so naming it is no mistake.
      if (net != "default" && !p.networks.contains(net))
        out.push_back(fmt::format("service \"{}\" references network \"{}\", which isn't declared",
                                  s.name, net));
    }
  }
  // Sorting the finished texts gives a repeatable answer whatever order the project holds its
  // networks and services in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Loads the text, parses it with its variables, then runs the checks one by one, adding a key when
// a check has something to say. Bad input, a missing source or an unparsable file ends the request
// early; past that point the answer is 200 whatever the checks find. The handler shares ownership
// of the deployer but not of `reg`, which must outlive it.
Handler HandlePreviewDeployment(std::shared_ptr<const engine::Deployer> ep,
                                registryclient::Client* reg) {
  return [ep, reg](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto body = vl::json::TryParse(r.body);
    std::string stack_id, file_id, server_id;
    std::map<std::string, std::string> env;
    bool ok = !body.is_discarded() && body.is_object() && body::String(body, "stackId", stack_id) &&
              body::String(body, "composeFileId", file_id) &&
              body::String(body, "serverId", server_id);
    ok = ok && body::StringMap(body, "env", env);
    if (!ok) return httpserver::Error(w, "invalid request body", 400);
    // Equal emptiness means both ids were given or neither was; either way the source would be
    // ambiguous.
    if (stack_id.empty() == file_id.empty())
      return httpserver::Error(w, "exactly one of stackId/composeFileId is required", 400);
    std::map<std::string, std::string> vars;
    std::string name, text;
    if (!stack_id.empty()) {
      auto s = LoadOr404(w, e.log(), e.st().GetStack(r.ctx, stack_id), "stack not found", "stack");
      if (!s) return;
      // A stack brings default variables, a Compose file none. Either way the request's `env` is
      // laid over them below and wins for a name present in both.
      vars = s->DefaultEnv;
      name = s->Name;
      text = s->ComposeYAML;
    } else {
      auto f = LoadOr404(w, e.log(), e.st().GetComposeFile(r.ctx, file_id),
                         "compose file not found", "compose file");
      if (!f) return;
      name = f->Name;
      text = f->Content;
    }
    for (auto& [k, v] : env) vars[k] = v;
    auto project = engine::LoadComposeProject(text, vars);
    if (!project)
      return httpserver::WriteJSON(
          w, 400,
          nlohmann::json{{"error", "failed to parse compose file: " + project.error().Message()}});
    // Refused before any check runs, so the rest works on a project whose replica counts were
    // accepted.
    if (auto rc = engine::ValidateReplicaCounts(*project); !rc)
      return httpserver::WriteJSON(w, 400, nlohmann::json{{"error", rc.error().Message()}});
    std::vector<PreviewService> services;
    for (const auto& s : project->services) services.push_back(previewService(s));
    std::sort(services.begin(), services.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });

    OJson out = {{"name", name}, {"services", OJson::array()}};
    for (const auto& s : services) out["services"].push_back(toJSON(s));
    // These checks compare against one particular server. Without a `serverId` their keys are
    // absent, which means "not checked" and not "no problem".
    if (!server_id.empty()) {
      if (auto rc = buildResourceCheck(r.ctx, e, server_id, services)) {
        // Nothing the preview knows is riskier than handing a container the host's root.
        if (anyMountsHostRoot(services)) (*rc)["riskScore"] = "high";
        out["resourceCheck"] = *rc;
      }
      std::vector<PortConflict> conflicts;
      // A failed listing is logged and leaves `conflicts` empty, so the key is left out just as
      // when there are none.
      if (auto c =
              CheckDeploymentPortConflicts(r.ctx, e.st(), server_id, PublishedHostPorts(*project)))
        conflicts = std::move(*c);
      else
        e.log().Error("failed to list containers for port check", {{"error", c.error()}});
      if (!conflicts.empty()) out["portConflicts"] = OJson(ToJSON(conflicts));
      // Stays empty when the server can't be loaded; `checkImages` then passes over the
      // architecture comparison.
      std::string arch;
      if (auto srv = e.st().GetServer(r.ctx, server_id))
        arch = srv->Arch;
      else if (!srv.error().Is(store::ErrNotFound))
        e.log().Error("failed to load server for image check", {{"error", srv.error()}});
      auto checks = checkImages(r.ctx, e, reg, services, arch);
      if (!checks.empty()) out["imageChecks"] = std::move(checks);
    }
    // The image policy doesn't depend on the server, so this and the checks below run without a
    // `serverId` too.
    if (auto refused = policyRefusals(r.ctx, e, services); !refused.empty())
      out["imagePolicyRefusals"] = std::move(refused);
    // What the agent will refuse, in its own words: the checks it concerns fail.
    OJson refusals = OJson::array();
    for (const auto& f : compose::DeploymentRefusals(*project))
      refusals.push_back({{"service", f.service}, {"check", f.check}, {"message", f.message}});
    if (!refusals.empty()) out["deploymentRefusals"] = std::move(refusals);
    if (auto v = validateVolumePaths(services); !v.empty()) out["volumeWarnings"] = std::move(v);
    // Takes the merged variables, the same map the project was loaded with, so a value supplied in
    // the request isn't reported as missing.
    if (auto m = compose::MissingVariables(text, vars); !m.empty()) out["missingSecrets"] = m;
    if (auto n = validateNetworkConfiguration(*project); !n.empty()) out["networkWarnings"] = n;
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace vl::api
