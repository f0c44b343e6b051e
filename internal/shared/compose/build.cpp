/*
 * Turns the build sections of a Compose text into checked build settings, names the image each
 * build yields, and rewrites the text to run those images. BuildSpecs reads the YAML and hands
 * each section to readBuild, which fills in variables and confines both paths to the repository. A
 * caller then passes a BuildSpec to BuildTag, which joins repository, service, commit and a hash
 * of the settings, and gives the resulting tags by service name to PinBuiltImages. The functions
 * share no state, and failures come back as Result errors that gain the field and service name on
 * the way up.
 */
#include <openssl/evp.h>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/interpolate.h"
#include "internal/shared/compose/strings.h"

namespace vl::compose {
namespace {

using internal::Quote;
using yaml::Node;

// Gives null for an absent root, a root that is not a mapping and a "services" value of another
// shape, so callers have one test for "nothing to build".
const Node* servicesOf(const Node* root) {
  if (root == nullptr || !root->IsMapping()) return nullptr;
  const Node* s = root->Get("services");
  return s != nullptr && s->IsMapping() ? s : nullptr;
}

// A scalar's text; nulls and other shapes read as empty.
std::string textOf(const Node* n) {
  return n->IsScalar() && !n->IsNull() ? n->value : "";
}

// The prefix added here and the one from BuildSpecs together give messages such as: service "web":
// build target: invalid template.
Result<std::string> interpolateField(std::string_view key, std::string_view text,
                                     const Variables& env) {
  auto r = Interpolate(text, env);
  if (!r) return Fail(Wrap(r.error(), "build " + std::string(key)));
  return r;
}

// Reads args or labels in list or mapping form. A name without a value takes it from `env`, and is
// left out if `env` lacks it: with TOKEN=t0k, the list [A=1, TOKEN, MISSING] yields A=1 and
// TOKEN=t0k.
Result<std::map<std::string, std::string>> keyValues(const Node* v, const Variables& env) {
  std::map<std::string, std::string> out;
  auto fromEnv = [&](const std::string& name) {
    auto it = env.find(name);
    // The variable's value is copied as it stands, so a "$" inside it is not expanded again.
    if (it != env.end()) out[name] = it->second;
  };
  if (v->IsSequence()) {
    for (const Node* item : v->items) {
      std::string t = textOf(item);
      // The first "=" splits the item, so "B=x=y" sets B to "x=y". Only the value is interpolated;
      // the name is taken literally.
      size_t eq = t.find('=');
      if (eq == std::string::npos) {
        fromEnv(t);
        continue;
      }
      auto val = Interpolate(std::string_view(t).substr(eq + 1), env);
      if (!val) return std::unexpected(val.error());
      out[t.substr(0, eq)] = std::move(*val);
    }
    return out;
  }
  if (v->IsMapping()) {
    for (const auto& e : v->entries) {
      std::string name(e.key->Text());
      if (e.value->IsNull()) {
        // Drops what an earlier entry of the same name set, so a null entry wins even when `env`
        // has no such variable.
        out.erase(name);
        fromEnv(name);
        continue;
      }
      auto val = Interpolate(textOf(e.value), env);
      if (!val) return std::unexpected(val.error());
      out[name] = std::move(*val);
    }
    return out;
  }
  return Failf("must be a mapping or a list");
}

// Expects a path from CleanPath, which leaves ".." only at the front; a prefix test is then
// enough. The slash in "../" keeps a name like "..data" from matching.
bool outside(std::string_view p) {
  return p == ".." || p.starts_with("../");
}

// Collects the raw settings first and checks the paths afterwards, so the short form (a plain
// path) and the mapping form go through the same checks. A key it does not handle fails the build
// instead of being dropped unnoticed.
Result<BuildSpec> readBuild(std::string service, const Node* v, std::string_view directory,
                            const Variables& env) {
  BuildSpec spec{.service = std::move(service), .dockerfile = "Dockerfile"};
  std::string rawContext;
  if (v->IsScalar()) {
    rawContext = textOf(v);
  } else if (v->IsMapping()) {
    for (const auto& e : v->entries) {
      std::string_view k = e.key->Text();
      const Node* val = e.value;
      if (k == "context") {
        rawContext = textOf(val);
      } else if (k == "dockerfile" || k == "target") {
        auto r = interpolateField(k, textOf(val), env);
        if (!r) return std::unexpected(r.error());
        (k == "dockerfile" ? spec.dockerfile : spec.target) = internal::TrimSpace(*r);
      } else if (k == "args" || k == "labels") {
        auto r = keyValues(val, env);
        if (!r) return Fail(Wrap(r.error(), "build " + std::string(k)));
        (k == "args" ? spec.args : spec.labels) = std::move(*r);
      } else if (k == "no_cache") {
        // Only the exact text "true" turns this on; "True", "yes" and "1" leave it off.
        spec.no_cache = val->IsScalar() && val->value == "true";
      } else if (k == "dockerfile_inline") {
        return Failf(
            "build dockerfile_inline isn't supported — commit the Dockerfile to the repository");
      } else {
        return Failf("build {} isn't supported", k);
      }
    }
  } else {
    return Failf("build must be a path or a mapping");
  }

  // Interpolation comes before the checks below, so a variable that expands to a URL or an
  // absolute path is refused like a literal one.
  auto ctx = interpolateField("context", rawContext, env);
  if (!ctx) return std::unexpected(ctx.error());
  std::string context(internal::TrimSpace(*ctx));
  if (context.empty()) context = ".";
  if (context.find("://") != std::string::npos || context.starts_with("git@")) {
    return Failf(
        "remote build contexts aren't supported — the context must be a directory in the linked "
        "repository");
  }
  // Must precede the join: "deploy" + "/" + "/srv/app" would clean to "deploy/srv/app" and pass as
  // a relative path.
  if (context.starts_with('/')) {
    return Failf("build context {} must be relative to the Compose file", Quote(context));
  }
  // From directory "deploy", "../api" becomes "api", while "../.." becomes ".." and is refused. An
  // empty directory is not joined, since the added slash would make the path absolute.
  spec.context = CleanPath(directory.empty() ? context : std::string(directory) + "/" + context);
  if (outside(spec.context)) {
    return Failf("build context {} is outside the repository", Quote(context));
  }
  // A value that is blank after interpolation and trimming falls back to the default name.
  if (spec.dockerfile.empty()) spec.dockerfile = "Dockerfile";
  if (spec.dockerfile.starts_with('/')) {
    return Failf("dockerfile {} must be relative to the build context", Quote(spec.dockerfile));
  }
  // Cleaned by itself, not joined to the context, so "../Dockerfile" is refused even where it
  // would still lie in the repository.
  spec.dockerfile = CleanPath(spec.dockerfile);
  if (outside(spec.dockerfile)) {
    return Failf("dockerfile {} must be inside the build context", Quote(spec.dockerfile));
  }
  return spec;
}

}  // namespace

// Keeps a stack of path elements and never looks at the disk. For "a/../..", the first ".."
// removes "a" and the second finds the stack empty and stays, giving "..".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // After a trailing slash `i` equals size(), which substr accepts and turns into an empty
  // element; the last step sets `i` past size() and ends the loop.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view el = p.substr(i, slash - i);
    i = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels a real name but not another "..", so "../../a" keeps both. At the root of
      // an absolute path it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Unreadable text gives false, so false does not mean that the file is valid.
bool HasBuild(std::string_view text) {
  auto doc = yaml::Read(text);
  if (!doc) return false;
  const Node* services = servicesOf(doc->Root());
  if (services == nullptr) return false;
  for (const auto& e : services->entries) {
    if (e.value->IsMapping() && e.value->Get("build") != nullptr) return true;
  }
  return false;
}

// Specs follow the order of the services in the text. The first bad section fails the whole call,
// while a text without services gives an empty list.
Result<std::vector<BuildSpec>> BuildSpecs(std::string_view text, std::string_view directory,
                                          const std::map<std::string, std::string>& environment) {
  auto doc = yaml::Read(text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<BuildSpec> specs;
  const Node* services = servicesOf(doc->Root());
  if (services == nullptr) return specs;
  for (const auto& e : services->entries) {
    if (!e.value->IsMapping()) continue;
    const Node* build = e.value->Get("build");
    if (build == nullptr) continue;
    std::string name(e.key->Text());
    auto spec = readBuild(name, build, directory, environment);
    if (!spec) return Fail(Wrap(spec.error(), "service " + Quote(name)));
    specs.push_back(std::move(*spec));
  }
  return specs;
}

std::string ImageNameComponent(std::string_view service) {
  std::string out;
  // A separator is only noted here and written before the next letter or digit. That merges runs
  // and drops dashes at both ends: "__x__" gives "x", "a..b--c" gives "a-b-c".
  bool pendingDash = false;
  for (char c : service) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !out.empty()) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  return out.empty() ? "service" : out;
}

// Hashes one line per setting. The maps iterate in key order, so reordering args in the file keeps
// the key; changing this text layout changes every key and the tags built from it.
std::string SettingsKey(const BuildSpec& spec) {
  std::string text = "context=" + spec.context + "\ndockerfile=" + spec.dockerfile +
                     "\ntarget=" + spec.target + "\n";
  for (const auto& [k, v] : spec.args) text += "arg:" + k + "=" + v + "\n";
  for (const auto& [k, v] : spec.labels) text += "label:" + k + "=" + v + "\n";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    // High half of the byte first: 0x1f is written "1f". The 32 bytes of SHA-256 make 64 digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// Dashes go before the cut, so the eight characters are all taken from the id's other characters.
// Shorter ids and commits are used whole: "ab-c" and "12" give "abc" and "12".
std::string BuildTag(std::string_view repository_id, std::string_view commit,
                     const BuildSpec& spec) {
  std::string repo;
  for (char c : repository_id) {
    if (c != '-') repo += c;
  }
  return "vtlw-build/" + repo.substr(0, 8) + "-" + ImageNameComponent(spec.service) + ":" +
         std::string(commit.substr(0, 12)) + "-" + SettingsKey(spec).substr(0, 10);
}

// Being listed in `tags` decides which services change, whether or not they have a build key. Text
// without services is returned byte for byte, comments included; other text is written anew from
// the edited tree.
Result<std::string> PinBuiltImages(std::string_view text,
                                   const std::map<std::string, std::string>& tags) {
  auto doc = yaml::Read(text);
  if (!doc) return std::unexpected(doc.error());
  Node* root = doc->Root();
  if (servicesOf(root) == nullptr) return std::string(text);
  Node* services = root->Get("services");
  for (auto& e : services->entries) {
    auto tag = tags.find(std::string(e.key->Text()));
    if (tag == tags.end() || !e.value->IsMapping()) continue;
    std::vector<yaml::Entry> rebuilt;
    bool hasImage = false;
    for (const auto& se : e.value->entries) {
      std::string_view k = se.key->Text();
      // A pull policy such as "build" would ask for the very build that the tag replaces, so it
      // goes too.
      if (k == "build" || k == "pull_policy") continue;
      if (k == "image") {
        hasImage = true;
        // Replacing the image where it stands keeps the key order; a service without one gets it
        // as its first key below.
        rebuilt.push_back({se.key, doc->NewString(tag->second)});
        continue;
      }
      rebuilt.push_back(se);
    }
    if (!hasImage)
      rebuilt.insert(rebuilt.begin(), {doc->NewString("image"), doc->NewString(tag->second)});
    e.value->entries = std::move(rebuilt);
  }
  return yaml::Write(root, 2);
}

}  // namespace vl::compose
