/*
 * Reads one service out of a resolved value tree into a Service, refusing wrong shapes and unknown
 * keys. ReadService walks the service's keys, builds the dotted path of each and hands the value
 * to the reader for that part; the first error ends the walk, so a caller gets a whole Service or
 * an error. Texts in short form, such as "8080:80" or "data:/srv:ro", go through the public
 * parsers at the end, which see no path, so the readers wrap their errors with it. Values must
 * arrive already interpolated: variables are looked up here just for environment entries that give
 * a name without a value.
 */
#include <arpa/inet.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/loader_internal.h"
#include "internal/shared/compose/strings.h"
#include "internal/shared/text/duration.h"

namespace vl::compose {
namespace loader {
namespace {

// Every service key of the Compose specification; anything else is refused.
const std::set<std::string_view>& serviceKeys() {
  // Built on the first call and then shared. The views point at string literals, which live as
  // long as the program, so nothing is copied and none can dangle. To support a key for real, it
  // needs an entry here and a branch in ReadService; with the entry alone, as for "cap_add", the
  // key is accepted and leaves the Service unchanged.
  static const std::set<std::string_view> keys = {"annotations",
                                                  "attach",
                                                  "blkio_config",
                                                  "build",
                                                  "cap_add",
                                                  "cap_drop",
                                                  "cgroup",
                                                  "cgroup_parent",
                                                  "command",
                                                  "configs",
                                                  "container_name",
                                                  "cpu_count",
                                                  "cpu_percent",
                                                  "cpu_period",
                                                  "cpu_quota",
                                                  "cpu_rt_period",
                                                  "cpu_rt_runtime",
                                                  "cpu_shares",
                                                  "cpus",
                                                  "cpuset",
                                                  "credential_spec",
                                                  "depends_on",
                                                  "deploy",
                                                  "develop",
                                                  "device_cgroup_rules",
                                                  "devices",
                                                  "dns",
                                                  "dns_opt",
                                                  "dns_search",
                                                  "domainname",
                                                  "entrypoint",
                                                  "env_file",
                                                  "label_file",
                                                  "environment",
                                                  "expose",
                                                  "extends",
                                                  "external_links",
                                                  "extra_hosts",
                                                  "gpus",
                                                  "group_add",
                                                  "healthcheck",
                                                  "hostname",
                                                  "image",
                                                  "init",
                                                  "ipc",
                                                  "isolation",
                                                  "labels",
                                                  "links",
                                                  "logging",
                                                  "mac_address",
                                                  "mem_limit",
                                                  "mem_reservation",
                                                  "mem_swappiness",
                                                  "memswap_limit",
                                                  "models",
                                                  "network_mode",
                                                  "networks",
                                                  "oom_kill_disable",
                                                  "oom_score_adj",
                                                  "pid",
                                                  "pids_limit",
                                                  "platform",
                                                  "ports",
                                                  "post_start",
                                                  "pre_stop",
                                                  "privileged",
                                                  "profiles",
                                                  "provider",
                                                  "pull_policy",
                                                  "pull_refresh_after",
                                                  "read_only",
                                                  "restart",
                                                  "runtime",
                                                  "scale",
                                                  "secrets",
                                                  "security_opt",
                                                  "shm_size",
                                                  "stdin_open",
                                                  "stop_grace_period",
                                                  "stop_signal",
                                                  "storage_opt",
                                                  "sysctls",
                                                  "tmpfs",
                                                  "tty",
                                                  "ulimits",
                                                  "use_api_socket",
                                                  "user",
                                                  "userns_mode",
                                                  "uts",
                                                  "volumes",
                                                  "volumes_from",
                                                  "working_dir"};
  return keys;
}

// Port ranges expand to one entry per port; bounded per service.
constexpr size_t kMaxPorts = 65536;

// Moves a reader's value into a field, or passes on its error and leaves the field as it was. T is
// deduced from both arguments, so the reader's type and the field's type must match exactly; a
// field that needs a conversion has to be filled by hand.
template <class T>
Status assign(Result<T> r, T& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return Ok();
}

// Digits only, from 0 to 65535. from_chars stops at the first character it can't use, so the end
// pointer is compared with the end of the text: "80a" reads 80 but stops one short and is refused.
// A sign is refused too, and so is 65536.
Result<uint64_t> portNumber(std::string_view s) {
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n > 65535) {
    return Failf("invalid port");
  }
  return n;
}

// "80" or "80-90".
std::optional<std::pair<uint64_t, uint64_t>> portRange(std::string_view s) {
  // Both ends are inclusive, and a single port comes back as a pair of equal ends. With no dash,
  // substr(0, npos) takes the whole text. "80-90" gives {80, 90}; "90-80" fails on order, "80-" on
  // the empty second half, and "1-2-3" because "2-3" is not a number.
  size_t dash = s.find('-');
  auto a = portNumber(s.substr(0, dash));
  if (!a) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*a, *a};
  auto b = portNumber(s.substr(dash + 1));
  if (!b || *b < *a) return std::nullopt;
  return std::pair{*a, *b};
}

// Items may mix the short text form and the long mapping form. A text may expand to many entries
// through ParsePortSpec, while a mapping gives exactly one, so positions in the result don't match
// positions in the list.
Result<std::vector<ServicePort>> ports(const Value& v, const std::string& path) {
  std::vector<ServicePort> out;
  if (!v.IsSequence()) return Fail(Shape(path, "a list"));
  for (size_t i = 0; i < v.values.size(); i++) {
    const Value& item = v.values[i];
    std::string sub = v.ItemPath(path, i);
    if (item.IsScalar()) {
      auto parsed = ParsePortSpec(item.text);
      if (!parsed) return Fail(Wrap(parsed.error(), sub));
      out.insert(out.end(), parsed->begin(), parsed->end());
      // Checked after the insert, which is affordable because one text adds at most 65536 entries
      // ("0-65535"); the list can't run far past the limit before it is refused.
      if (out.size() > kMaxPorts) return Failf("{}: more than {} ports", path, kMaxPorts);
      continue;
    }
    if (!item.IsMapping()) return Fail(Shape(sub, "a string, a number or a mapping"));
    ServicePort p;
    for (size_t k = 0; k < item.keys.size(); k++) {
      const std::string& key = item.keys[k];
      const Value& val = item.values[k];
      std::string fp = sub + "." + key;
      if (key == "target") {
        // A single port, not a range: "80-90" fails here although the short form takes it. A
        // mapping or list is turned away before its text is looked at.
        auto n = val.IsScalar() ? portNumber(val.text) : Failf("invalid port");
        if (!n) return Failf("{}: invalid containerPort: {}", fp, val.text);
        p.target = static_cast<uint32_t>(*n);
      } else if (key == "published") {
        auto s = String(val, fp);
        if (!s) return std::unexpected(s.error());
        // The range is checked but kept as text in one entry, so "8000-8010" is stored as written
        // and not expanded. An empty text is let through and leaves the published port empty.
        if (!s->empty() && !portRange(*s)) return Failf("{}: invalid hostPort: {}", fp, *s);
        p.published = *s;
      } else if (key == "host_ip" || key == "protocol" || key == "mode" || key == "name" ||
                 key == "app_protocol") {
        auto s = String(val, fp);
        if (!s) return std::unexpected(s.error());
        std::string* dst = key == "host_ip"    ? &p.host_ip
                           : key == "protocol" ? &p.protocol
                           : key == "mode"     ? &p.mode
                           : key == "name"     ? &p.name
                                               : &p.app_protocol;
        *dst = *s;
      } else if (!key.starts_with("x-")) {
        return Failf("{} additional property {} is not allowed", sub, key);
      }
    }
    // Looks for the key itself and not for a non-zero p.target, since portNumber accepts 0 as a
    // value.
    if (item.Get("target") == nullptr) return Failf("{}: target is required", sub);
    out.push_back(std::move(p));
  }
  return out;
}

// Each item, short or long, adds exactly one entry. The name check at the end relies on this to
// pair out[i] with the list's item i, so an item that is skipped or split would make its errors
// name the wrong place.
Result<std::vector<ServiceVolume>> volumes(const Value& v, const std::string& path) {
  std::vector<ServiceVolume> out;
  if (!v.IsSequence()) return Fail(Shape(path, "a list"));
  for (size_t i = 0; i < v.values.size(); i++) {
    const Value& item = v.values[i];
    std::string sub = v.ItemPath(path, i);
    if (item.IsScalar()) {
      auto parsed = ParseVolumeSpec(item.text);
      if (!parsed) return Fail(Wrap(parsed.error(), sub));
      out.push_back(std::move(*parsed));
      continue;
    }
    if (!item.IsMapping()) return Fail(Shape(sub, "a string or a mapping"));
    ServiceVolume vol;
    for (size_t k = 0; k < item.keys.size(); k++) {
      const std::string& key = item.keys[k];
      const Value& val = item.values[k];
      std::string fp = sub + "." + key;
      // Starts as success, so an "x-" key, which assigns nothing, passes the test at the end of
      // the pass.
      Status st;
      if (key == "type" || key == "source" || key == "target" || key == "consistency") {
        std::string* dst = key == "type"     ? &vol.type
                           : key == "source" ? &vol.source
                           : key == "target" ? &vol.target
                                             : &vol.consistency;
        st = assign(String(val, fp), *dst);
      } else if (key == "read_only") {
        st = assign(Bool(val, fp), vol.read_only);
      } else if (key == "bind" || key == "volume" || key == "tmpfs" || key == "image") {
        // An options key written with no value, such as a bare "bind:", is accepted: it has no
        // keys, so the loop below does nothing.
        if (!val.IsMapping() && !val.IsNull()) return Fail(Shape(fp, "a mapping"));
        // The loop stops once st holds an error. Without that test, a good option after a bad one
        // would overwrite st and the error would be lost. Within one pass at most one of the
        // assignments runs, since the key pairs differ. Option names not listed here are passed
        // over.
        for (size_t o = 0; o < val.keys.size() && st; o++) {
          const std::string& ok = val.keys[o];
          const Value& ov = val.values[o];
          std::string op = fp + "." + ok;
          if (key == "bind" && ok == "propagation")
            st = assign(String(ov, op), vol.bind_propagation);
          if (key == "bind" && ok == "selinux") st = assign(String(ov, op), vol.bind_selinux);
          if (key == "bind" && ok == "create_host_path")
            st = assign(Bool(ov, op), vol.bind_create_host_path);
          if (key == "volume" && ok == "nocopy") st = assign(Bool(ov, op), vol.volume_nocopy);
          if (key == "volume" && ok == "subpath") st = assign(String(ov, op), vol.volume_subpath);
          if (key == "tmpfs" && ok == "size") {
            // ParseMemory answers with an empty optional and no error text, so the message is made
            // here from the path.
            auto n = ov.IsScalar() ? ParseMemory(ov.text) : std::nullopt;
            if (!n) return Fail(Shape(op, "a size"));
            vol.tmpfs_size = *n;
          }
          if (key == "tmpfs" && ok == "mode") {
            auto n = Int(ov, op);
            if (!n) return std::unexpected(n.error());
            vol.tmpfs_mode = static_cast<uint32_t>(*n);
          }
        }
      } else if (!key.starts_with("x-")) {
        return Failf("{} additional property {} is not allowed", sub, key);
      }
      if (!st) return std::unexpected(st.error());
    }
    // The long form has to state its type, whereas ParseVolumeSpec works it out from the source.
    if (vol.type.empty()) return Failf("{}: type is required", sub);
    out.push_back(std::move(vol));
  }
  // A named volume's key makes the engine's volume name.
  for (size_t i = 0; i < out.size(); i++) {
    const std::string& src = out[i].source;
    bool named = out[i].type == "volume" && !src.empty();
    // Only sources of type "volume" are judged: bind paths and volumes without a source skip this.
    // A one-character name gets a second try with the character doubled, so "a" is tested as "aa"
    // and passes even where IsVolumeName asks for two characters or more, while "-" is still
    // judged on its character.
    if (named && !IsVolumeName(src) && !(src.size() == 1 && IsVolumeName(src + src)))
      return Failf(
          "{}: {} is not a valid volume name (a letter or digit, then letters, digits, "
          "'.', '_' or '-')",
          v.ItemPath(path, i), internal::Quote(src));
  }
  return out;
}

// ParseDuration sees only the text, so its error is wrapped with the path here.
Result<std::chrono::nanoseconds> duration(const Value& v, const std::string& path) {
  if (!v.IsScalar()) return Fail(Shape(path, "a duration"));
  auto d = ParseDuration(v.text);
  if (!d) return Fail(Wrap(d.error(), path));
  return *d;
}

// Strict about keys: one that is neither read here nor prefixed "x-" is an error. A null is
// refused as well, though ReadService skips a bare "healthcheck:" before it gets this far.
Result<HealthCheck> healthcheck(const Value& v, const std::string& path) {
  HealthCheck h;
  if (!v.IsMapping()) return Fail(Shape(path, "a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const std::string& k = v.keys[i];
    const Value& val = v.values[i];
    std::string sub = path + "." + k;
    if (k == "test") {
      if (val.IsScalar()) {
        // A plain text becomes one shell command: "curl -f localhost" is stored as {"CMD-SHELL",
        // "curl -f localhost"} and isn't split into words. A list is stored as written, so there
        // its first item has to name the kind of test.
        h.test = {"CMD-SHELL", val.text};
      } else {
        auto l = StringList(val, sub);
        if (!l) return std::unexpected(l.error());
        h.test = std::move(*l);
      }
    } else if (k == "interval" || k == "timeout" || k == "start_period" || k == "start_interval") {
      // The four keys share this reader. The conditional below picks the field itself and not a
      // copy, which works because the four fields have one type.
      auto d = duration(val, sub);
      if (!d) return std::unexpected(d.error());
      (k == "interval"       ? h.interval
       : k == "timeout"      ? h.timeout
       : k == "start_period" ? h.start_period
                             : h.start_interval) = *d;
    } else if (k == "retries") {
      auto n = Int(val, sub);
      // The sign is tested before the cast: -1 as uint64_t would turn into the largest possible
      // count. A value that isn't an integer gets the same message as a negative one.
      if (!n || *n < 0) return Fail(Shape(sub, "a non-negative integer"));
      h.retries = static_cast<uint64_t>(*n);
    } else if (k == "disable") {
      auto b = Bool(val, sub);
      if (!b) return std::unexpected(b.error());
      h.disable = *b;
    } else if (!k.starts_with("x-")) {
      return Failf("{} additional property {} is not allowed", path, k);
    }
  }
  return h;
}

// Serves both limits and reservations. A null gives a Resource with nothing set, the same as an
// empty mapping.
Result<Resource> resource(const Value& v, const std::string& path) {
  Resource r;
  if (v.IsNull()) return r;
  if (!v.IsMapping()) return Fail(Shape(path, "a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const std::string& k = v.keys[i];
    const Value& val = v.values[i];
    std::string sub = path + "." + k;
    if (k == "cpus") {
      float f = 0;
      std::string_view t = val.text;
      // from_chars refuses a leading plus, so one is dropped first: "+0.5" is read as 0.5, while
      // "++1" still fails. The whole text must be used up, so "0.5x" is refused.
      if (t.starts_with('+')) t.remove_prefix(1);
      auto res = std::from_chars(t.data(), t.data() + t.size(), f);
      if (!val.IsScalar() || t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
        return Fail(Shape(sub, "a number"));
      r.cpus = f;
    } else if (k == "memory") {
      auto n = val.IsScalar() ? ParseMemory(val.text) : std::nullopt;
      if (!n) return Failf("{}: invalid size: {}", sub, val.text);
      r.memory_bytes = *n;
    } else if (k == "pids") {
      auto n = Int(val, sub);
      if (!n) return std::unexpected(n.error());
      r.pids = *n;
    }
    // devices and generic_resources are not applied by any deployment
  }
  return r;
}

// Keys that have no branch here are passed over without an error, unlike in healthcheck. A null
// gives a Deploy with its defaults.
Result<Deploy> deploy(const Value& v, const std::string& path) {
  Deploy d;
  if (v.IsNull()) return d;
  if (!v.IsMapping()) return Fail(Shape(path, "a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const std::string& k = v.keys[i];
    const Value& val = v.values[i];
    std::string sub = path + "." + k;
    if (k == "replicas") {
      auto n = Int(val, sub);
      if (!n) return std::unexpected(n.error());
      d.replicas = *n;
    } else if (k == "mode") {
      auto s = String(val, sub);
      if (!s) return std::unexpected(s.error());
      d.mode = *s;
    } else if (k == "labels") {
      auto m = StringMap(val, sub);
      if (!m) return std::unexpected(m.error());
      d.labels = std::move(*m);
    } else if (k == "resources") {
      // A bare "resources:" leaves limits and reservations unset instead of failing the mapping
      // test below.
      if (val.IsNull()) continue;
      if (!val.IsMapping()) return Fail(Shape(sub, "a mapping"));
      if (const Value* l = val.Get("limits")) {
        auto r = resource(*l, sub + ".limits");
        if (!r) return std::unexpected(r.error());
        d.limits = *r;
      }
      if (const Value* l = val.Get("reservations")) {
        auto r = resource(*l, sub + ".reservations");
        if (!r) return std::unexpected(r.error());
        d.reservations = *r;
      }
    } else if (k == "restart_policy") {
      if (const Value* c = val.Get("condition")) {
        auto s = String(*c, sub + ".condition");
        if (!s) return std::unexpected(s.error());
        d.restart_condition = *s;
      }
    }
  }
  return d;
}

// Maps each network name to its settings. An empty optional means that the service joins with no
// settings given, which is what a list item or a null value produces; a mapping gives a
// ServiceNetwork, even when it is empty. A name listed twice ends up as one entry.
Result<std::map<std::string, std::optional<ServiceNetwork>>> networks(const Value& v,
                                                                      const std::string& path) {
  std::map<std::string, std::optional<ServiceNetwork>> out;
  if (v.IsSequence()) {
    for (size_t i = 0; i < v.values.size(); i++) {
      if (!v.values[i].IsScalar()) return Fail(Shape(v.ItemPath(path, i), "a string"));
      out[v.values[i].text] = std::nullopt;
    }
    return out;
  }
  if (!v.IsMapping()) return Fail(Shape(path, "a list or a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const Value& cfg = v.values[i];
    std::string sub = path + "." + v.keys[i];
    if (cfg.IsNull()) {
      out[v.keys[i]] = std::nullopt;
      continue;
    }
    if (!cfg.IsMapping()) return Fail(Shape(sub, "a mapping"));
    ServiceNetwork n;
    for (size_t k = 0; k < cfg.keys.size(); k++) {
      const std::string& key = cfg.keys[k];
      const Value& val = cfg.values[k];
      std::string fp = sub + "." + key;
      // Fresh for each key. The tests below compare one key with different names, so at most one
      // assigns st and no error can be overwritten before it is checked.
      Status st;
      if (key == "aliases") st = assign(StringList(val, fp), n.aliases);
      if (key == "link_local_ips") st = assign(StringList(val, fp), n.link_local_ips);
      if (key == "ipv4_address") st = assign(String(val, fp), n.ipv4_address);
      if (key == "ipv6_address") st = assign(String(val, fp), n.ipv6_address);
      if (key == "mac_address") st = assign(String(val, fp), n.mac_address);
      if (key == "priority") st = assign(Int(val, fp), n.priority);
      if (key == "driver_opts") st = assign(StringMap(val, fp), n.driver_opts);
      if (!st) return std::unexpected(st.error());
    }
    out[v.keys[i]] = std::move(n);
  }
  return out;
}

// Accepts a list of service names, which get a default DependsOn, or a mapping from name to
// options. A null in the mapping is allowed and counts as no options.
Result<std::map<std::string, DependsOn>> dependsOn(const Value& v, const std::string& path) {
  std::map<std::string, DependsOn> out;
  if (v.IsSequence()) {
    for (size_t i = 0; i < v.values.size(); i++) {
      if (!v.values[i].IsScalar()) return Fail(Shape(v.ItemPath(path, i), "a string"));
      out[v.values[i].text] = DependsOn{};
    }
    return out;
  }
  if (!v.IsMapping()) return Fail(Shape(path, "a list or a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const Value& cfg = v.values[i];
    std::string sub = path + "." + v.keys[i];
    DependsOn d;
    if (!cfg.IsNull() && !cfg.IsMapping()) return Fail(Shape(sub, "a mapping"));
    Status st;
    if (const Value* c = cfg.Get("condition"))
      st = assign(String(*c, sub + ".condition"), d.condition);
    // st is reused for the next option, so it has to be tested after each one; otherwise a valid
    // "required" would hide a bad "condition".
    if (!st) return std::unexpected(st.error());
    if (const Value* r = cfg.Get("required")) st = assign(Bool(*r, sub + ".required"), d.required);
    if (!st) return std::unexpected(st.error());
    if (const Value* r = cfg.Get("restart")) st = assign(Bool(*r, sub + ".restart"), d.restart);
    if (!st) return std::unexpected(st.error());
    // Covers both a missing condition and one written as an empty text.
    if (d.condition.empty()) d.condition = "service_started";
    out[v.keys[i]] = d;
  }
  return out;
}

// A plain text is the context folder itself: "build: ./app" gives the context "./app". A null or
// an empty text means ".", and the mapping form falls back to "." in the same way when it gives no
// context.
Result<Build> build(const Value& v, const std::string& path) {
  Build b;
  if (v.IsNull() || v.IsScalar()) {
    b.context = v.text.empty() ? "." : v.text;
    return b;
  }
  if (!v.IsMapping()) return Fail(Shape(path, "a string or a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const std::string& k = v.keys[i];
    const Value& val = v.values[i];
    std::string sub = path + "." + k;
    Status st;
    if (k == "context") st = assign(String(val, sub), b.context);
    if (k == "dockerfile") st = assign(String(val, sub), b.dockerfile);
    if (k == "dockerfile_inline") st = assign(String(val, sub), b.dockerfile_inline);
    if (k == "target") st = assign(String(val, sub), b.target);
    if (k == "labels") st = assign(StringMap(val, sub), b.labels);
    if (k == "no_cache") st = assign(Bool(val, sub), b.no_cache);
    if (k == "args") {
      if (val.IsMapping()) {
        for (size_t a = 0; a < val.keys.size(); a++) {
          const Value& av = val.values[a];
          if (!av.IsNull() && !av.IsScalar())
            return Fail(Shape(sub + "." + val.keys[a], "a string"));
          // A null argument is kept as an empty optional, which stays distinct from an argument
          // set to an empty text.
          b.args[val.keys[a]] = av.IsNull() ? std::nullopt : std::optional<std::string>(av.text);
        }
      } else {
        auto l = StringList(val, sub);
        if (!l) return std::unexpected(l.error());
        for (const auto& item : *l) {
          // Split at the first '=', so "A=b=c" gives A the value "b=c" and "A=" an empty text.
          // Without '=', substr(0, npos) takes the whole item as the name and the value is left as
          // an empty optional.
          size_t eq = item.find('=');
          b.args[item.substr(0, eq)] = eq == std::string::npos
                                           ? std::nullopt
                                           : std::optional<std::string>(item.substr(eq + 1));
        }
      }
    }
    if (!st) return std::unexpected(st.error());
  }
  if (b.context.empty()) b.context = ".";
  return b;
}

// Reads the mapping form and the list form into one map. A later list item replaces an earlier one
// of the same name: "A=1" followed by "A=2" leaves "2".
Result<std::map<std::string, std::optional<std::string>>> environment(const Value& v,
                                                                      const std::string& path,
                                                                      const Variables& vars) {
  std::map<std::string, std::optional<std::string>> out;
  // Handles a name given without a value, which is "FOO:" in a mapping or "FOO" in a list. The
  // value comes from vars; a name that vars lacks is still recorded, with an empty optional, so it
  // isn't confused with one set to an empty text.
  auto bare = [&](const std::string& name) {
    auto it = vars.find(name);
    out[name] = it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (v.IsMapping()) {
    for (size_t i = 0; i < v.keys.size(); i++) {
      const Value& val = v.values[i];
      if (val.IsNull()) {
        bare(v.keys[i]);
      } else if (val.IsScalar()) {
        out[v.keys[i]] = val.text;
      } else {
        return Fail(Shape(path + "." + v.keys[i], "a string, a number, a boolean or null"));
      }
    }
    return out;
  }
  if (!v.IsSequence()) return Fail(Shape(path, "a list or a mapping"));
  for (size_t i = 0; i < v.values.size(); i++) {
    const Value& item = v.values[i];
    if (!item.IsScalar()) return Fail(Shape(v.ItemPath(path, i), "a string"));
    // The first '=' ends the name, so "URL=a=b" sets URL to "a=b". "FOO=" sets an empty text and
    // doesn't look in vars.
    size_t eq = item.text.find('=');
    if (eq == std::string::npos) {
      bare(item.text);
    } else {
      out[item.text.substr(0, eq)] = item.text.substr(eq + 1);
    }
  }
  return out;
}

// Text is split into words by SplitCommand; a list is taken word for word, with no splitting or
// unquoting. The outer optional tells "not given" from "given but empty": null yields an empty
// optional, while an empty text yields an optional that holds an empty list.
Result<std::optional<std::vector<std::string>>> commandOf(const Value& v, const std::string& path) {
  if (v.IsNull()) return std::optional<std::vector<std::string>>{};
  if (v.IsScalar()) {
    auto words = SplitCommand(v.text);
    if (!words) return Fail(Wrap(words.error(), path));
    return std::optional(std::move(*words));
  }
  auto l = StringList(v, path);
  if (!l) return std::unexpected(l.error());
  return std::optional(std::move(*l));
}

// The engine's policies; "on-failure" may carry a retry count.
bool isRestartPolicy(std::string_view p) {
  // An empty text passes, so a policy written as "" is accepted and stored empty.
  if (p.empty() || p == "no" || p == "always" || p == "unless-stopped" || p == "on-failure")
    return true;
  if (!p.starts_with("on-failure:")) return false;
  // Drops the 11 characters of "on-failure:", so "on-failure:3" leaves "3" for the parser. A
  // negative count is refused.
  p.remove_prefix(11);
  auto n = internal::ParseInt64(p);
  return n && *n >= 0;
}

}  // namespace

// Keys are taken in the order written, and the fields of absent keys keep the defaults of Service.
// The service itself must be a mapping, so a null is refused.
Result<Service> ReadService(const std::string& name, const Value& v, const Variables& vars) {
  std::string path = "services." + name;
  if (!v.IsMapping()) return Fail(Shape(path, "a mapping"));
  Service s;
  s.name = name;
  for (size_t i = 0; i < v.keys.size(); i++) {
    const std::string& k = v.keys[i];
    const Value& val = v.values[i];
    std::string sub = path + "." + k;
    // Extension keys are skipped before the check for known keys, which would refuse them.
    if (k.starts_with("x-")) continue;
    if (!serviceKeys().contains(k))
      return Failf("{} additional property {} is not allowed", path, k);
    // A key written without a value is as good as absent; a bare "build:" still builds the
    // project folder.
    if (val.IsNull() && k != "build") continue;
    // Holds the outcome of whichever reader matches k, up to the test at the end of the pass. The
    // names differ, so two branches never compete for it; the branches that unpack a result by
    // hand return their error at once instead.
    Status st;
    if (k == "image") st = assign(String(val, sub), s.image);
    if (k == "restart") {
      st = assign(String(val, sub), s.restart);
      // The policy is judged only when the read succeeded. After a failed read s.restart is
      // untouched, and the reader's own error is the one to report at the end of the pass.
      if (st && !isRestartPolicy(s.restart))
        return Failf(
            "{}: invalid restart policy {} (use no, always, on-failure[:max-retries] or "
            "unless-stopped)",
            sub, internal::Quote(s.restart));
    }
    if (k == "network_mode") st = assign(String(val, sub), s.network_mode);
    if (k == "container_name") st = assign(String(val, sub), s.container_name);
    if (k == "pull_policy") st = assign(String(val, sub), s.pull_policy);
    if (k == "platform") st = assign(String(val, sub), s.platform);
    if (k == "user") st = assign(String(val, sub), s.user);
    if (k == "working_dir") st = assign(String(val, sub), s.working_dir);
    if (k == "hostname") st = assign(String(val, sub), s.hostname);
    if (k == "privileged") st = assign(Bool(val, sub), s.privileged);
    if (k == "labels") st = assign(StringMap(val, sub), s.labels);
    if (k == "ports") st = assign(ports(val, sub), s.ports);
    if (k == "volumes") st = assign(volumes(val, sub), s.volumes);
    if (k == "environment") st = assign(environment(val, sub, vars), s.environment);
    if (k == "networks") st = assign(networks(val, sub), s.networks);
    if (k == "depends_on") st = assign(dependsOn(val, sub), s.depends_on);
    if (k == "command") st = assign(commandOf(val, sub), s.command);
    if (k == "entrypoint") st = assign(commandOf(val, sub), s.entrypoint);
    if (k == "scale") {
      auto n = Int(val, sub);
      if (!n) return std::unexpected(n.error());
      s.scale = *n;
    }
    if (k == "healthcheck") {
      auto h = healthcheck(val, sub);
      if (!h) return std::unexpected(h.error());
      s.healthcheck = std::move(*h);
    }
    if (k == "deploy") {
      auto d = deploy(val, sub);
      if (!d) return std::unexpected(d.error());
      s.deploy = std::move(*d);
    }
    if (k == "build") {
      auto b = build(val, sub);
      if (!b) return std::unexpected(b.error());
      // A null also gets this far, because the skip above makes an exception for "build"; it comes
      // back with the context ".".
      s.build = std::move(*b);
    }
    // "extends" is in serviceKeys(), so it passes the check above and gets this more helpful
    // message instead of "not allowed".
    if (k == "extends") return Failf("{}: extends is not supported: write the service out", sub);
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

}  // namespace loader

// Tells by name alone whether ReadService takes a key, without reading a value: "image" and
// "x-team" give true, "extends" and a misspelt "imge" give false. Keep it in step with
// ReadService: a key that is refused there in spite of being in serviceKeys() must be excluded
// here too.
bool LoaderTakesServiceKey(std::string_view key) {
  return key.starts_with("x-") || (loader::serviceKeys().contains(key) && key != "extends");
}

// Splits on blanks with shell-like quoting but runs no shell: '$', '*' and '|' stay ordinary
// characters. Quoted and bare pieces that touch form one word, so a'b c'd gives "ab cd". An empty
// or blank text gives an empty list.
Result<std::vector<std::string>> SplitCommand(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(cur));
      // The move above leaves cur in an unspecified state, so it is cleared before the next word
      // uses it.
      cur.clear();
      inWord = false;
      continue;
    }
    // Kept apart from cur because a word can be empty: in a '' b the quotes add no text, but this
    // flag still makes them a word, giving three.
    inWord = true;
    if (c == '\\') {
      if (++i >= s.size()) return Failf("invalid command line string: trailing backslash");
      if (s[i] != '\n') cur += s[i];
    } else if (c == '\'') {
      // Nothing is special between single quotes, not even a backslash, so the next quote ends the
      // piece. Setting i to that quote lets the loop's own increment step past it.
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos)
        return Failf("invalid command line string: unclosed quote");
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; j++) {
        // Inside double quotes a backslash is dropped only before one of these four characters.
        // Before another one it is kept, so "a\tb" stays four characters long.
        if (s[j] == '\\' && j + 1 < s.size() &&
            (s[j + 1] == '"' || s[j + 1] == '\\' || s[j + 1] == '$' || s[j + 1] == '`')) {
          j++;
        }
        cur += s[j];
      }
      // The scan reached the end without a closing quote. An escaped quote doesn't close, so
      // "abc\" ends up here as well.
      if (j >= s.size()) return Failf("invalid command line string: unclosed quote");
      i = j;
    } else {
      cur += c;
    }
  }
  // The last word has no blank after it to push it.
  if (inWord) words.push_back(std::move(cur));
  return words;
}

// Reads "[ip:][host:]container[/protocol]", where host and container may be ranges, and returns
// one entry for each container port. The protocol is split off first, so the colons can then be
// counted without it.
Result<std::vector<ServicePort>> ParsePortSpec(std::string_view spec) {
  std::string_view raw = spec;
  std::string protocol = "tcp";
  if (size_t slash = raw.rfind('/'); slash != std::string_view::npos) {
    protocol = std::string(raw.substr(slash + 1));
    // The protocol is compared exactly, so "80/TCP" and "80/" are both refused; without a slash it
    // is "tcp".
    raw = raw.substr(0, slash);
    if (protocol != "tcp" && protocol != "udp" && protocol != "sctp") {
      return Failf("invalid proto: {}", protocol);
    }
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = raw.find(':', start);
    parts.push_back(raw.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The parts are taken from the right, since an IPv6 address has colons of its own and splits
  // into several. The split yields at least one part, so back() is valid even for an empty text.
  std::string_view container = parts.back();
  std::string_view host;
  std::string ip;
  if (parts.size() >= 2) host = parts[parts.size() - 2];
  if (parts.size() >= 3) {
    // Cuts the address out of raw as a whole instead of joining its parts again; the 2 stands for
    // the colons on either side of the host port. For "[::1]:8080:80" that is 13 - 2 - 4 - 2 = 5,
    // which leaves "[::1]", and the brackets then come off.
    size_t ipEnd = raw.size() - container.size() - host.size() - 2;
    ip = std::string(raw.substr(0, ipEnd));
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    // Sixteen bytes are enough for an IPv6 address, the larger of the two. The bytes aren't used:
    // inet_pton only checks the form here, and the text is what gets stored.
    unsigned char buf[16];
    if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
      return Failf("invalid IP address: {}", ip);
    }
  }
  if (container.empty()) return Failf("no port specified: {}<empty>", spec);
  auto c = loader::portRange(container);
  if (!c) return Failf("invalid containerPort: {}", container);
  std::pair<uint64_t, uint64_t> h{0, 0};
  if (!host.empty()) {
    auto hr = loader::portRange(host);
    if (!hr) return Failf("invalid hostPort: {}", host);
    h = *hr;
    // Ranges must be equally long, except that a single container port may take a whole host
    // range. "8000-8002:80-82" passes, "8000-9000:80" passes, and "8000:80-82" fails since 0
    // differs from 2.
    if (h.second - h.first != c->second - c->first && c->second != c->first) {
      return Failf("invalid ranges specified for container and host Ports: {} and {}", container,
                   host);
    }
  }
  std::vector<ServicePort> out;
  uint64_t count = c->second - c->first + 1;
  for (uint64_t i = 0; i < count; i++) {
    ServicePort p{.mode = "ingress",
                  .host_ip = ip,
                  .target = static_cast<uint32_t>(c->first + i),
                  .protocol = protocol};
    if (!host.empty()) {
      p.published = std::to_string(h.first + i);
      // With one container port and a host range, the range is kept as text: "8000-9000:80" gives
      // one entry published as "8000-9000". Ranges of equal length are paired up instead, so
      // "8000-8002:80-82" gives 8000 to 80, 8001 to 81 and 8002 to 82.
      if (count == 1 && h.first != h.second) p.published += "-" + std::to_string(h.second);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Reads "target", "source:target" or "source:target:options". The type isn't written in this form,
// so it is worked out from how the source begins.
Result<ServiceVolume> ParseVolumeSpec(std::string_view spec) {
  ServiceVolume v;
  if (spec.empty()) return Failf("invalid empty volume spec");
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = spec.find(':', start);
    parts.push_back(spec.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  for (auto p : parts) {
    // Tested before the number of parts, so a stray colon as in "data::/srv" or "data:/srv:" is
    // reported as an empty section.
    if (p.empty()) return Failf("invalid spec: {}: empty section between colons", spec);
  }
  if (parts.size() > 3) return Failf("invalid spec: {}: too many colons", spec);
  if (parts.size() == 1) {
    // A single part is the path in the container. The source stays empty, which makes the type
    // "volume" below and exempts the entry from the name check in volumes().
    v.target = std::string(parts[0]);
  } else {
    v.source = std::string(parts[0]);
    v.target = std::string(parts[1]);
  }
  if (parts.size() == 3) {
    std::string_view opts = parts[2];
    for (size_t start = 0;;) {
      size_t comma = opts.find(',', start);
      std::string_view o =
          opts.substr(start, comma == std::string_view::npos ? comma : comma - start);
      // Options apply from left to right, so of "ro,rw" the last one wins and the volume is
      // writable. A word that matches none of these tests is passed over.
      if (o == "ro") v.read_only = true;
      if (o == "rw") v.read_only = false;
      if (o == "nocopy") v.volume_nocopy = true;
      if (o == "z" || o == "Z") v.bind_selinux = std::string(o);
      if (o == "rprivate" || o == "private" || o == "rshared" || o == "shared" || o == "rslave" ||
          o == "slave")
        v.bind_propagation = std::string(o);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // A source that begins like a path is a bind mount: "./data", "/srv", "~/x" or one starting with
  // two backslashes. A bare "data" is a volume name, so a folder beside the project needs the
  // leading "./".
  bool path = !v.source.empty() && (v.source[0] == '.' || v.source[0] == '/' ||
                                    v.source[0] == '~' || v.source.starts_with("\\\\"));
  if (path) {
    v.type = "bind";
    // Set for each bind written in the short form; the long form sets it through its
    // create_host_path option.
    v.bind_create_host_path = true;
  } else {
    v.type = "volume";
  }
  return v;
}

}  // namespace vl::compose
