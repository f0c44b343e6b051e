/*
 * Turns kubeconfig text into maps of clusters, users and contexts, resolves the current context
 * into one flat client configuration, and writes such a configuration back out as a document.
 * Parsing goes through a size-limited YAML tree, where small readers treat an absent or null key
 * as unset and leave the field's default alone; the first failing status ends the parse. Names
 * that one section uses to refer to another are not checked while parsing. They are looked up only
 * when the client configuration is built, so a document with dangling references still parses.
 */
#include "internal/quorlane/kube/kubeconfig.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/shared/compose/yaml.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/base64.h"

namespace vl::kube {
namespace {

namespace y = compose::yaml;

// Follows at most 16 aliases, which also ends a cycle of them. A node that is still an alias after
// that comes back as nullptr, so callers never see an alias.
const y::Node* deref(const y::Node* n) {
  for (int i = 0; n && n->IsAlias() && i < 16; ++i) n = n->target;
  return n && n->IsAlias() ? nullptr : n;
}

// Folds a null map, a missing key, an explicit null and an unresolvable alias into nullptr, so the
// readers below need one test for "not set".
const y::Node* member(const y::Node* m, std::string_view key) {
  if (!m) return nullptr;
  const y::Node* v = deref(m->Get(key));
  return v && v->IsNull() ? nullptr : v;
}

// Leaves out untouched when the key is unset. Errors carry the place and the key but not the
// value, which may be a credential; keep it so when adding messages.
Status text(const y::Node* m, std::string_view key, std::string& out, std::string_view where) {
  const y::Node* v = member(m, key);
  if (!v) return Ok();
  if (!v->IsScalar()) return Failf("{}: {} must be a string", where, key);
  out = std::string(v->Text());
  return Ok();
}

// A list or mapping is read as empty text, which matches neither set of spellings and so fails.
// Other words such as "yes" are refused too, rather than taken as false.
Status flag(const y::Node* m, std::string_view key, bool& out, std::string_view where) {
  const y::Node* v = member(m, key);
  if (!v) return Ok();
  std::string_view t = v->IsScalar() ? v->Text() : "";
  bool yes = t == "true" || t == "True" || t == "TRUE";
  if (!yes && t != "false" && t != "False" && t != "FALSE")
    return Failf("{}: {} must be a boolean", where, key);
  out = yes;
  return Ok();
}

// Reads the text first and then decodes it, so an empty string counts as unset and out changes
// only after a successful decode.
Status blob(const y::Node* m, std::string_view key, std::string& out, std::string_view where) {
  std::string b64;
  if (auto st = text(m, key, b64, where); !st) return st;
  if (b64.empty()) return Ok();
  auto d = Base64Decode(b64);
  if (!d) return Failf("{}: {} is not valid base64 data", where, key);
  out = std::move(*d);
  return Ok();
}

// Walks a list of {name, <kind>: {...}} entries; a later name replaces an earlier one.
template <class F>
Status named(const y::Node* root, std::string_view list, std::string_view inner, F&& each) {
  const y::Node* seq = member(root, list);
  if (!seq) return Ok();
  if (!seq->IsSequence()) return Failf("{} must be a list", list);
  for (size_t i = 0; i < seq->items.size(); ++i) {
    // Builds the place used in errors, such as "users[2]" for the entry itself and "users[2].user"
    // for what the callback reads.
    std::string where = fmt::format("{}[{}]", list, i);
    const y::Node* e = deref(seq->items[i]);
    if (!e || !e->IsMapping()) return Failf("{} must be an object", where);
    std::string name;
    if (auto st = text(e, "name", name, where); !st) return st;
    // A missing body is not an error: the callback gets nullptr, its readers find nothing set, and
    // the entry is stored with defaults.
    const y::Node* body = member(e, inner);
    if (body && !body->IsMapping()) return Failf("{}: {} must be an object", where, inner);
    if (auto st = each(name, body, where + "." + std::string(inner)); !st) return st;
  }
  return Ok();
}

}  // namespace

Result<Kubeconfig> ParseKubeconfig(std::string_view src) {
  // The limits bound the work a document can cause before any of it is interpreted.
  y::Limits lim;
  lim.max_bytes = kMaxKubeconfigBytes;
  lim.max_depth = 64;
  lim.max_nodes = 100'000;
  auto doc = y::Read(src, lim);
  if (!doc) return Fail(doc.error());
  Kubeconfig kc;
  const y::Node* root = deref(doc->Root());
  if (!root || root->IsNull()) return kc;
  if (!root->IsMapping()) return Fail(Error("the document must be an object"));
  if (auto st = text(root, "current-context", kc.current_context, "config"); !st)
    return Fail(st.error());
  auto clusters = named(
      root, "clusters", "cluster",
      [&](const std::string& name, const y::Node* b, const std::string& w) {
        KubeconfigCluster c;
        if (auto st = text(b, "server", c.server, w); !st) return st;
        if (auto st = flag(b, "insecure-skip-tls-verify", c.insecure_skip_tls_verify, w); !st)
          return st;
        if (auto st = text(b, "certificate-authority", c.certificate_authority, w); !st) return st;
        if (auto st = blob(b, "certificate-authority-data", c.certificate_authority_data, w); !st)
          return st;
        kc.clusters[name] = std::move(c);
        return Ok();
      });
  if (!clusters) return Fail(clusters.error());
  auto users = named(
      root, "users", "user", [&](const std::string& name, const y::Node* b, const std::string& w) {
        KubeconfigUser u;
        // The pointers refer to the local u, so this loop has to finish before u is moved into the
        // map.
        for (auto [key, out] : {std::pair{"token", &u.token},
                                {"tokenFile", &u.token_file},
                                {"client-certificate", &u.client_certificate},
                                {"client-key", &u.client_key},
                                {"username", &u.username},
                                {"password", &u.password},
                                {"as", &u.impersonate}}) {
          if (auto st = text(b, key, *out, w); !st) return st;
        }
        if (auto st = blob(b, "client-certificate-data", u.client_certificate_data, w); !st)
          return st;
        if (auto st = blob(b, "client-key-data", u.client_key_data, w); !st) return st;
        // Presence alone is recorded for both plugins: an empty mapping counts as configured, an
        // explicit null does not.
        u.exec = member(b, "exec") != nullptr;
        u.auth_provider = member(b, "auth-provider") != nullptr;
        if (const y::Node* g = member(b, "as-groups")) {
          // The lambda deduces its return type, so this return is spelled as Status to agree with
          // the others.
          if (!g->IsSequence()) return Status(Failf("{}: as-groups must be a list", w));
          // Only whether the list has entries is kept; the group names are dropped.
          u.impersonate_groups = !g->items.empty();
        }
        kc.users[name] = std::move(u);
        return Ok();
      });
  if (!users) return Fail(users.error());
  auto contexts = named(root, "contexts", "context",
                        [&](const std::string& name, const y::Node* b, const std::string& w) {
                          KubeconfigContext c;
                          if (auto st = text(b, "cluster", c.cluster, w); !st) return st;
                          if (auto st = text(b, "user", c.user, w); !st) return st;
                          if (auto st = text(b, "namespace", c.namespace_, w); !st) return st;
                          kc.contexts[name] = std::move(c);
                          return Ok();
                        });
  if (!contexts) return Fail(contexts.error());
  return kc;
}

// Looks up the context first, since it holds the names under which the cluster and the user are
// then found. Only inline data is copied: file paths, plugins, impersonation, the namespace and
// the insecure flag stay behind in kc, so a caller that cares about them must look there.
Result<ClientConfig> ClientConfigFromKubeconfig(const Kubeconfig& kc) {
  auto ctx = kc.contexts.find(kc.current_context);
  // An entry without a name is stored under the empty key, so an unset current context has to be
  // refused even if the lookup finds something.
  if (kc.current_context.empty() || ctx == kc.contexts.end())
    return Fail(Error("context was not found for the current context"));
  auto cl = kc.clusters.find(ctx->second.cluster);
  if (cl == kc.clusters.end()) return Fail(Error("cluster of the current context was not found"));
  auto us = kc.users.find(ctx->second.user);
  if (us == kc.users.end()) return Fail(Error("user of the current context was not found"));
  const auto& c = cl->second;
  const auto& u = us->second;
  if (c.server.empty()) return Fail(Error("no server found for cluster"));
  // True when exactly one of the two is present; both or neither pass.
  if (!u.client_certificate_data.empty() != !u.client_key_data.empty())
    return Fail(Error("client certificate data and client key data must be given together"));
  ClientConfig out;
  out.server = c.server;
  out.ca_pem = c.certificate_authority_data;
  out.cert_pem = u.client_certificate_data;
  out.key_pem = u.client_key_data;
  out.token = u.token;
  out.username = u.username;
  out.password = u.password;
  return out;
}

// Writes only the fields that are set, encoding the certificate and key data as base64 because
// ParseKubeconfig decodes those keys.
std::string KubeconfigFor(const ClientConfig& cfg) {
  nlohmann::json cluster = {{"server", cfg.server}};
  if (!cfg.ca_pem.empty()) cluster["certificate-authority-data"] = Base64Encode(cfg.ca_pem);
  // Starts as an object so that a configuration without credentials yields {} and not null.
  nlohmann::json user = nlohmann::json::object();
  if (!cfg.cert_pem.empty()) user["client-certificate-data"] = Base64Encode(cfg.cert_pem);
  if (!cfg.key_pem.empty()) user["client-key-data"] = Base64Encode(cfg.key_pem);
  if (!cfg.token.empty()) user["token"] = cfg.token;
  if (!cfg.username.empty()) user["username"] = cfg.username;
  if (!cfg.password.empty()) user["password"] = cfg.password;
  // The current context, the entry names and the references inside the context must all use the
  // same name, or a reader cannot resolve them.
  return json::Dump(nlohmann::json{
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"current-context", "vl"},
      {"clusters", {{{"name", "vl"}, {"cluster", cluster}}}},
      {"users", {{{"name", "vl"}, {"user", user}}}},
      {"contexts", {{{"name", "vl"}, {"context", {{"cluster", "vl"}, {"user", "vl"}}}}}}});
}

}  // namespace vl::kube
