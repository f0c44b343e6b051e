/*
 * Turns the agent's YAML file and its command line into one Settings value. Load decodes the file
 * into a Config, ParseFlags fills a Flags through a flag set built from one table, and Merge
 * starts from the flags and lets the file replace or complete them setting by setting. Load and
 * ParseFlags do not depend on each other; both results meet in Merge. The usage text comes from
 * the same table, so help and parsing know the same flags.
 */
#include "internal/agent/config/config.h"

#include <memory>

#include <yaml-cpp/yaml.h>

#include "internal/shared/files/files.h"
#include "internal/shared/flags/flags.h"

namespace vl::agent::config {

namespace {

struct FlagDef {
  const char* name;
  bool boolean;
  const char* def;
  const char* help;
};

// The order here is the order of registration. A new text flag also needs its own branch in
// flagSet: a name not matched there is bound to ContainerHost.
constexpr FlagDef kFlags[] = {
    {"config", false, "",
     "path to agent YAML config (written by scripts/install-agent.sh); CLI flags below override "
     "it"},
    {"server", false, "localhost:8443", "control-plane gRPC address"},
    {"token", false, "", "enrollment token (single-use; only needed on first run)"},
    {"state-path", false, "",
     "where to persist the agent's identity across restarts (empty = re-enroll every run, for "
     "local dev)"},
    {"tls", true, "false",
     "use TLS even for a loopback control-plane address (remote addresses always require TLS)"},
    {"tls-ca-file", false, "", "optional PEM CA certificate for the control-plane gRPC server"},
    {"allow-builds", true, "false",
     "let the control plane build images from Git on this server's container runtime"},
    {"build-dir", false, "",
     "where image builds clone repositories (default: a directory under the system temp dir)"},
    {"runtime", false, "docker", "container runtime: docker or podman"},
    {"container-host", false, "",
     "container API endpoint (defaults to DOCKER_HOST or the runtime socket)"},
};

// Reads a scalar as text; YAML booleans and numbers given for text keys keep
// their spelling.
Result<std::string> text(const YAML::Node& root, const char* key) {
  // Looking up a missing key on a const node adds nothing and gives a node that tests false, so
  // absent and null keys both end as "".
  YAML::Node n = root[key];
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return Failf("yaml: cannot decode {} into a string", key);
  return n.as<std::string>();
}

Result<bool> boolean(const YAML::Node& root, const char* key) {
  YAML::Node n = root[key];
  if (!n || n.IsNull()) return false;
  bool b = false;
  // decode answers a bad word with false where as<bool>() would throw, so the error can name the
  // key: "yes" gives true, "sometimes" is refused.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) {
    return Failf("yaml: cannot unmarshal {} into a boolean for {}",
                 n.IsScalar() ? n.Scalar() : std::string("a non-scalar"), key);
  }
  return b;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  // A folder named as the file fails here instead of reading as an empty file.
  auto content = vl::files::ReadFile(path, 1u << 20);
  if (!content) return Fail(content.error());
  Config c;
  // yaml-cpp reports bad syntax by throwing; the catch below turns that into an error result.
  try {
    YAML::Node root = YAML::Load(*content);
    if (!root || root.IsNull()) return c;  // an empty file sets nothing
    if (!root.IsMap()) return Failf("yaml: the agent config must be a mapping");
    auto get = [&](const char* key, std::string& out) -> Status {
      auto v = text(root, key);
      if (!v) return Fail(v.error());
      out = *v;
      return Ok();
    };
    auto getb = [&](const char* key, bool& out) -> Status {
      auto v = boolean(root, key);
      if (!v) return Fail(v.error());
      out = *v;
      return Ok();
    };
    // The list is built in full before the loop sees its first status. With several bad keys, the
    // first in list order is reported, and the half-filled Config is dropped.
    for (auto st :
         {get("container_runtime", c.ContainerRuntime), get("container_host", c.ContainerHost),
          get("server", c.Server), get("token", c.Token), get("state_path", c.StatePath),
          getb("tls", c.TLS), get("tls_ca_file", c.TLSCAFile), getb("allow_builds", c.AllowBuilds),
          get("build_dir", c.BuildDir)}) {
      if (!st) return Fail(st.error());
    }
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return c;
}

namespace {

// The flag set bound to `f`, registered in the documented order.
std::unique_ptr<vl::flags::FlagSet> flagSet(Flags& f, std::string_view program) {
  // The set holds pointers into `f`, which must therefore outlive it; Parse writes through them.
  auto fs = std::make_unique<vl::flags::FlagSet>(std::string(program));
  for (const auto& d : kFlags) {
    std::string_view n = d.name;
    if (n == "tls")
      fs->Bool(d.name, &f.TLS, false, d.help);
    else if (n == "allow-builds")
      fs->Bool(d.name, &f.AllowBuilds, false, d.help);
    else {
      std::string* target = n == "config"        ? &f.Config
                            : n == "server"      ? &f.Server
                            : n == "token"       ? &f.Token
                            : n == "state-path"  ? &f.StatePath
                            : n == "tls-ca-file" ? &f.TLSCAFile
                            : n == "build-dir"   ? &f.BuildDir
                            : n == "runtime"     ? &f.Runtime
                                                 : &f.ContainerHost;
      fs->String(d.name, target, d.def, d.help);
    }
  }
  return fs;
}

}  // namespace

Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  auto fs = flagSet(f, "vl-agent");
  if (auto st = fs->Parse(args); !st) {
    // A request for help is a success with Help set. Set is still empty at this point.
    if (st.error().Is(vl::flags::ErrHelp)) {
      f.Help = true;
      return f;
    }
    return Fail(st.error());
  }
  // Records presence, not difference from the default: "-runtime docker" is entered too, and Merge
  // relies on that.
  for (const auto& d : kFlags)
    if (fs->IsSet(d.name)) f.Set.insert(d.name);
  return f;
}

void PrintUsage(std::ostream& out, std::string_view program) {
  Flags f;
  out << flagSet(f, program)->Usage();
}

Settings FromFlags(const Flags& f) {
  // Filled by position, so the order must follow the members of Settings; swapping two
  // neighbouring strings would still compile.
  return Settings{f.Server,      f.Token,    f.StatePath, f.TLS,          f.TLSCAFile,
                  f.AllowBuilds, f.BuildDir, f.Runtime,   f.ContainerHost};
}

Settings Merge(const Flags& f, const Config& c) {
  Settings s = FromFlags(f);
  // For these three a non-empty file value beats even an explicit flag: "-server flag:2" with
  // "server: yaml:1" gives "yaml:1".
  if (!c.Server.empty()) s.Server = c.Server;
  if (!c.Token.empty()) s.Token = c.Token;
  if (!c.StatePath.empty()) s.StatePath = c.StatePath;
  // Either side can switch these on and neither can switch them off: "-tls=false" with "tls: true"
  // in the file stays true.
  s.TLS = f.TLS || c.TLS;
  s.AllowBuilds = f.AllowBuilds || c.AllowBuilds;
  // Here the flag comes first and the file fills the gap.
  if (s.TLSCAFile.empty()) s.TLSCAFile = c.TLSCAFile;
  if (s.BuildDir.empty()) s.BuildDir = c.BuildDir;
  // The flag's default "docker" is never empty, so Set has to tell an explicit choice from the
  // default.
  if (!f.Set.contains("runtime") && !c.ContainerRuntime.empty()) s.Runtime = c.ContainerRuntime;
  if (!f.Set.contains("container-host")) s.ContainerHost = c.ContainerHost;
  return s;
}

}  // namespace vl::agent::config
