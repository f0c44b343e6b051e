// Normalize, Render, the builder the templates share, and the Compose writer.
#include "internal/quorlane/dbcatalog/builder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/shared/compose/yaml.h"
#include "internal/shared/text/quote.h"

namespace vl::dbcatalog {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lets a label such as "Database name" open an error message in lower case, like the other
// messages here.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Both ends are allowed; ports below 1024, which Unix systems traditionally keep for privileged
// processes, are refused.
bool inPortRange(int64_t p) {
  return p >= 1024 && p <= 65535;
}

}  // namespace

// Tries more decimals until the text parses back to the same double: 0.25 gives "0", then "0.2",
// then "0.25", which matches. A value that never matches within 17 decimals is written with 17.
std::string FormatCPUs(double cpus) {
  // The shortest text that reads back as the same number, never an exponent.
  for (int prec = 0; prec <= 17; ++prec) {
    std::string s = fmt::format("{:.{}f}", cpus, prec);
    if (std::stod(s) == cpus) return s;
  }
  return fmt::format("{:.17f}", cpus);
}

// Works on its own copy of the options: an empty or zero field takes its default first and is then
// checked like a given one, and the first failure ends the call. Render relies on these defaults
// being filled in.
Result<Options> Engine::Normalize(Options o) const {
  if (!MatchesNamePattern(o.Name))
    return Failf("name must be 3-40 lowercase letters, digits or hyphens, starting with a letter");
  if (o.Version.empty()) o.Version = DefaultVersion();
  if (!version(o.Version)) return Failf("version {} is not offered for {}", Quote(o.Version), Name);
  if (o.Profile.empty()) o.Profile = "development";
  if (o.Profile != "development" && o.Profile != "production")
    return Failf("profile must be development or production");
  if (o.Access.empty()) o.Access = "local";
  if (o.Access != "local" && o.Access != "remote") return Failf("access must be local or remote");
  if (o.Port == 0) o.Port = Port.Container;
  if (!inPortRange(o.Port)) return Failf("port must be between 1024 and 65535");
  // Further host ports follow from the chosen one, so a port that is valid itself can still put
  // one of them out of range. This must come after the default port is set.
  for (const auto& p : ExtraHostPorts(o.Port)) {
    if (!inPortRange(p.Host))
      return Failf(
          "with port {}, the {} port would be {}, outside 1024-65535; choose a different port",
          o.Port, p.Name, p.Host);
  }
  // A fixed username replaces whatever the caller gave, without an error; an engine that takes no
  // username has the field cleared in the same way.
  if (!FixedUsername.empty()) {
    o.Username = FixedUsername;
  } else if (UsernameAllowed) {
    if (o.Username.empty()) o.Username = DefaultUsername;
    if (!MatchesIdentifierPattern(o.Username))
      return Failf(
          "administrator username must start with a letter or underscore and contain only "
          "letters, digits and underscores");
    // The comparison uses the lowercased name, so the reserved names and prefix must be stored in
    // lower case. With a prefix of "sys_", for example, "SYS_a" becomes "sys_a" and is refused.
    if (commands) {
      auto l = lower(o.Username);
      bool reserved =
          std::find(commands->reservedUsernames.begin(), commands->reservedUsernames.end(), l) !=
          commands->reservedUsernames.end();
      // Every string starts with the empty string, so without the emptiness test an engine with no
      // prefix would refuse all usernames.
      if (!commands->reservedPrefix.empty() && l.starts_with(commands->reservedPrefix))
        reserved = true;
      if (reserved)
        return Failf("{} is reserved by {}; choose another administrator username",
                     Quote(o.Username), Name);
    }
  } else {
    o.Username.clear();
  }
  if (DatabaseNameAllowed) {
    if (o.DatabaseName.empty()) o.DatabaseName = "app";
    if (!MatchesIdentifierPattern(o.DatabaseName))
      return Failf(
          "{} must start with a letter or underscore and contain only letters, digits and "
          "underscores",
          lowerFirst(DatabaseNameLabel));
  } else {
    o.DatabaseName.clear();
  }
  if (o.MemoryMB == 0) o.MemoryMB = DefaultMemoryMB;
  if (o.MemoryMB < MinMemoryMB)
    return Failf("{} needs at least {} MB of memory", Name, MinMemoryMB);
  if (o.MemoryMB > kMaxMemoryMB) return Failf("memory limit must be at most {} MB", kMaxMemoryMB);
  if (o.CPUs == 0) o.CPUs = DefaultCPUs;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(o.CPUs >= 0.25 && o.CPUs <= 64)) return Failf("CPU limit must be between 0.25 and 64");
  // An engine that keeps no data gets its storage size reset to zero instead of an error.
  if (Persistent) {
    if (o.StorageGB == 0) o.StorageGB = DefaultStorageGB;
    if (o.StorageGB < 1 || o.StorageGB > 65536)
      return Failf("storage must be between 1 and 65536 GB");
  } else {
    o.StorageGB = 0;
  }
  if (o.HighAvailability && HighAvailability.empty())
    return Failf("{} does not offer a high-availability option", Name);
  if (RequiresLicenseAcceptance && !o.AcceptLicense)
    return Failf("{} requires accepting its license terms", Name);
  // The first edition listed is the default, so the order of Editions matters. Without any
  // editions, o.Edition passes through unchanged.
  if (!Editions.empty()) {
    if (o.Edition.empty()) o.Edition = Editions.front();
    if (std::find(Editions.begin(), Editions.end(), o.Edition) == Editions.end())
      return Failf("edition must be one of {}", join(Editions, ", "));
  }
  return o;
}

// Runs the engine's template on a fresh Builder, then adds the warnings and writes the collected
// services as YAML. Only the version is looked up again; the other options are expected to have
// been through Normalize.
Result<Plan> Engine::Render(const Options& opts) const {
  auto v = version(opts.Version);
  if (!v) return Failf("version {} is not offered for {}", Quote(opts.Version), Name);
  // A version's own data path takes precedence over the engine's general one.
  Builder b(*this, opts, Image + ":" + opts.Version, v->dataPath.empty() ? dataPath : v->dataPath);
  if (!build) return Failf("engine {} rendered no primary service", ID);
  if (auto s = build(b); !s) return Fail(s.error());
  // Builder::primary sets this name, so a template that reports success without declaring its main
  // service is stopped here.
  if (b.plan.Service.empty()) return Failf("engine {} rendered no primary service", ID);
  if (opts.Access == "remote" && Auth == "none")
    b.plan.Warnings.push_back(fmt::format(
        "{} has no authentication in this configuration; remote access exposes it to anyone who "
        "can reach port {}",
        Name, opts.Port));
  if (Persistent)
    b.plan.Warnings.push_back(fmt::format(
        "the {} GB storage allocation is checked against the server's disk and recorded, but "
        "Docker's local volume driver does not enforce a size limit",
        opts.StorageGB));
  auto yaml = Marshal(b.file);
  if (!yaml) return Fail(yaml.error());
  b.plan.ComposeYAML = std::move(*yaml);
  // The move must be spelled out, since a member of a local object is not moved from implicitly on
  // return.
  return std::move(b.plan);
}

Builder::Builder(const Engine& e, const Options& o, std::string img, std::string data)
    : engine(e), opts(o), image(std::move(img)), dataPath(std::move(data)) {
  plan.Username = o.Username;
}

// Local access publishes ports on the loopback address only; remote access publishes them on all
// IPv4 interfaces.
std::string Builder::hostBinding() const {
  return opts.Access == "remote" ? "0.0.0.0" : "127.0.0.1";
}

// After a Docker daemon restart, "always" also brings back a container that was stopped by hand,
// while "unless-stopped" leaves it stopped.
std::string Builder::restartPolicy() const {
  return opts.Profile == "production" ? "always" : "unless-stopped";
}

Service& Builder::primary(const std::string& name, Service s, const VolumeMap& volumes) {
  const auto bind = hostBinding();
  std::vector<std::string> ports = {
      fmt::format("{}:{}:{}", bind, opts.Port, engine.Port.Container)};
  for (auto& p : s.Ports) ports.push_back(std::move(p));
  for (const auto& p : engine.ExtraHostPorts(opts.Port))
    ports.push_back(fmt::format("{}:{}:{}", bind, p.Host, p.Container));
  s.Ports = std::move(ports);
  plan.Service = name;
  return addService(name, std::move(s), volumes);
}

// Image and Deploy are filled in only where the template left them unset, but Restart and Labels
// are always overwritten. The returned reference points into a std::map and stays valid as further
// services are added; a second call with the same name replaces the first service.
Service& Builder::addService(const std::string& name, Service s, const VolumeMap& volumes) {
  if (s.Image.empty()) s.Image = image;
  s.Restart = restartPolicy();
  // Each service without limits of its own gets the full allowance: two such services at 2048 MB
  // may use 4096 MB together.
  if (!s.Deploy) s.Deploy = resourceLimits(opts.MemoryMB, opts.CPUs);
  s.Labels = {{"io.vantorelwick.database.engine", engine.ID},
              {"io.vantorelwick.database.profile", opts.Profile}};
  for (const auto& [vol, path] : volumes) {  // a std::map: ascending names
    s.Volumes.push_back(vol + ":" + path);
    // Compose requires a named volume used by a service to be declared at the top level as well.
    file.Volumes[vol] = true;
  }
  auto& slot = file.Services[name];
  slot = std::move(s);
  return slot;
}

// Returns a Compose placeholder such as "${DB_PASSWORD}", so the YAML holds the variable's name
// and not its value. Asking again for the same variable gives the same placeholder and keeps the
// first entry; the later kind, name and username are ignored.
std::string Builder::secret(const std::string& env, const std::string& kind,
                            const std::string& name, const std::string& username) {
  bool known = std::any_of(plan.Secrets.begin(), plan.Secrets.end(),
                           [&](const SecretSpec& s) { return s.EnvVar == env; });
  if (!known) plan.Secrets.push_back({env, kind, name, username});
  return "${" + env + "}";
}

std::string Builder::adminPassword() {
  return secret("DB_PASSWORD", "admin", "Administrator password", opts.Username);
}

// Takes a share of the memory limit, rounded down, but at least floor. With floor 128 and factor
// 0.25, 1024 MB gives 256, while 256 MB gives 64 and so returns 128.
int64_t Builder::memoryMB(int64_t floor, double factor) const {
  auto v = static_cast<int64_t>(std::trunc(static_cast<double>(opts.MemoryMB) * factor));
  return std::max(floor, v);
}

// Production also reserves half the memory, by integer division: 1025 MB reserves 512M. The empty
// CPU text keeps a CPU reservation out of the YAML.
Deploy Builder::resourceLimits(int64_t memory_mb, double cpus) const {
  Deploy d;
  d.Limit.CPUs = FormatCPUs(cpus);
  d.Limit.Memory = fmt::format("{}M", memory_mb);
  if (opts.Profile == "production") d.Reservation = Limits{"", fmt::format("{}M", memory_mb / 2)};
  return d;
}

// Production notices a failure sooner: 6 tries 10 seconds apart take about a minute, against 10
// tries 15 seconds apart, about two and a half minutes, in development.
Healthcheck Builder::health(std::string start_period, std::vector<std::string> test) const {
  bool prod = opts.Profile == "production";
  return {std::move(test), prod ? "10s" : "15s", "10s", prod ? 6 : 10, std::move(start_period)};
}

// Builds a node tree and writes it out. Services, variables and labels come out sorted by name
// because they sit in std::maps, while the keys within a service follow the order of the put
// calls, so equal input gives the same tree. Optional sections that are empty are left out.
Result<std::string> Marshal(const ComposeFile& f) {
  namespace y = compose::yaml;
  y::Document doc;
  auto mapping = [&] { return doc.NewNode(y::Kind::kMapping); };
  auto str = [&](const std::string& s) { return doc.NewString(s); };
  auto put = [&](y::Node* m, const std::string& k, y::Node* v) {
    m->entries.push_back({str(k), v});
  };
  auto seq = [&](const std::vector<std::string>& items) {
    auto* n = doc.NewNode(y::Kind::kSequence);
    for (const auto& i : items) n->items.push_back(str(i));
    return n;
  };
  auto strMap = [&](const std::map<std::string, std::string>& m) {
    auto* n = mapping();
    for (const auto& [k, v] : m) put(n, k, str(v));
    return n;
  };
  auto limits = [&](const Limits& l) {
    auto* n = mapping();
    if (!l.CPUs.empty()) put(n, "cpus", str(l.CPUs));
    put(n, "memory", str(l.Memory));
    return n;
  };
  auto* root = mapping();
  auto* services = mapping();
  for (const auto& [name, s] : f.Services) {
    auto* n = mapping();
    put(n, "image", str(s.Image));
    if (!s.Command.empty()) put(n, "command", seq(s.Command));
    if (!s.Environment.empty()) put(n, "environment", strMap(s.Environment));
    if (!s.Ports.empty()) put(n, "ports", seq(s.Ports));
    if (!s.Volumes.empty()) put(n, "volumes", seq(s.Volumes));
    if (!s.DependsOn.empty()) {
      auto* deps = mapping();
      for (const auto& [svc, cond] : s.DependsOn) {
        auto* c = mapping();
        put(c, "condition", str(cond));
        put(deps, svc, c);
      }
      put(n, "depends_on", deps);
    }
    put(n, "restart", str(s.Restart));
    if (s.Health) {
      auto* h = mapping();
      put(h, "test", seq(s.Health->Test));
      put(h, "interval", str(s.Health->Interval));
      put(h, "timeout", str(s.Health->Timeout));
      // Tagged as an integer so that it is written as a number; str would make it a string.
      auto* retries = doc.NewNode(y::Kind::kScalar);
      retries->tag = std::string(y::kIntTag);
      retries->value = std::to_string(s.Health->Retries);
      put(h, "retries", retries);
      put(h, "start_period", str(s.Health->StartPeriod));
      put(n, "healthcheck", h);
    }
    if (s.Deploy) {
      auto* res = mapping();
      put(res, "limits", limits(s.Deploy->Limit));
      if (s.Deploy->Reservation) put(res, "reservations", limits(*s.Deploy->Reservation));
      auto* d = mapping();
      put(d, "resources", res);
      put(n, "deploy", d);
    }
    if (!s.Labels.empty()) put(n, "labels", strMap(s.Labels));
    put(services, name, n);
  }
  put(root, "services", services);
  if (!f.Volumes.empty()) {
    auto* vols = mapping();
    // Only the names matter here; the null body gives each volume Compose's default settings.
    for (const auto& [name, _] : f.Volumes) {
      auto* null = doc.NewNode(y::Kind::kScalar);
      null->tag = std::string(y::kNullTag);
      put(vols, name, null);
    }
    put(root, "volumes", vols);
  }
  doc.SetRoot(root);
  return y::Write(doc.Root(), 2);
}

}  // namespace vl::dbcatalog
