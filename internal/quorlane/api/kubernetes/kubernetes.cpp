// The Kubernetes handler set: routes, the cluster registry, the per-request
// client, the one failure mapping and the audit of Kubernetes changes.
#include "internal/quorlane/api/kubernetes/kubernetes.h"

#include <sstream>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/json/json.h"
#include "internal/shared/pg/pg.h"

namespace vl::api {
namespace {

using json = nlohmann::json;

// 1,048,576 + 4,096 = 1,052,672. createCluster passes it to decodeLimited, which cuts a longer
// body there.
constexpr size_t kConnectBodyLimit = 1052672;  // 1 MiB of kubeconfig and 4 KiB of JSON

// Scheme, user information and host of a URL as a URL parser splits them.
struct URLHead {
  std::string scheme;
  // True as soon as the authority holds an '@', even with nothing before it.
  bool userinfo = false;
  std::string host;
};

std::optional<URLHead> parseURLHead(std::string_view u) {
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  // At position 0 the scheme would be empty, so that is refused like a missing separator.
  auto sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLHead h;
  for (char c : u.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    h.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view auth = u.substr(sep + 3);
  // The authority ends at the first of these characters. Without one, find_first_of gives npos and
  // substr keeps the whole rest.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends the user information, so with "a@b@h" the host is "h" and not "b@h".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    h.userinfo = true;
    auth = auth.substr(at + 1);
  }
  // An IPv6 host contains colons itself, so its brackets are resolved before a port is looked for:
  // "[::1]:6443" gives host "::1" and leaves ":6443". Without brackets, "::1" would split at its
  // first colon and fail the digit check below.
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    h.host = std::string(auth.substr(1, close - 1));
    auth = auth.substr(close + 1);
    if (!auth.empty() && auth.front() != ':') return std::nullopt;
  } else {
    auto colon = auth.find(':');
    h.host = std::string(auth.substr(0, colon));
    auth = colon == std::string_view::npos ? "" : auth.substr(colon);
  }
  // What is left starts with a colon in both branches, so substr(1) is the port. A bare colon with
  // no digits passes.
  if (!auth.empty()) {
    for (char c : auth.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return h;
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// masks to 80 and does not, so the result is 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// An object longer than the limit loses its closing brace in the cut and does not parse, so
// callers get the same nullopt for too long and for malformed.
std::optional<json> decodeLimited(std::string_view body, size_t limit) {
  std::string_view cut = body.substr(0, std::min(body.size(), limit));
  // One value from the front; what follows it is not read.
  auto j = vl::json::ParseFirst(cut, 64);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// The label must be present with exactly the expected value; the key alone is not enough.
bool isManaged(const json& d) {
  auto l = kube::LabelsOf(d);
  auto it = l.find(kManagedByLabel);
  return it != l.end() && it->second == kManagedByValue;
}

// Returns the server URL of the current context exactly as written, or the first rule broken. Only
// the cluster and user that this context selects are checked; other entries merely have to parse.
// The checks run from structure to policy to credentials, and the tests pin which message wins.
Result<std::string> validKubeconfig(std::string_view text) {
  if (text.empty() || text.size() > kube::kMaxKubeconfigBytes)
    return Fail(Error("kubeconfig must be between 1 byte and 1 MB"));
  auto kc = kube::ParseKubeconfig(text);
  if (!kc) return Fail(Wrap(kc.error(), "invalid kubeconfig"));
  if (kc->current_context.empty()) return Fail(Error("kubeconfig must have a current context"));
  // The iterators point into kc, which therefore has to stay alive and unchanged until the end of
  // the function.
  auto ctx = kc->contexts.find(kc->current_context);
  if (ctx == kc->contexts.end()) return Fail(Error("current context was not found"));
  auto cl = kc->clusters.find(ctx->second.cluster);
  auto us = kc->users.find(ctx->second.user);
  if (cl == kc->clusters.end() || us == kc->users.end())
    return Fail(Error("current context must select a cluster and user"));
  const auto& c = cl->second;
  const auto& u = us->second;
  auto head = parseURLHead(c.server);
  if (!head || head->scheme != "https" || head->host.empty() || head->userinfo)
    return Fail(Error("cluster API server must be an HTTPS URL"));
  if (c.insecure_skip_tls_verify) return Fail(Error("insecure TLS verification is not allowed"));
  // These settings would make the server read its own files or run a plugin on behalf of whoever
  // supplied the kubeconfig, so one of them is enough for a refusal, even beside a valid token.
  if (!c.certificate_authority.empty() || !u.client_certificate.empty() || !u.client_key.empty() ||
      !u.token_file.empty() || u.exec || u.auth_provider)
    return Fail(
        Error("use inline certificate data or token credentials; file paths and authentication "
              "plugins are not allowed"));
  if (!u.impersonate.empty() || u.impersonate_groups)
    return Fail(Error("impersonation is not allowed"));
  // A certificate counts only with its key and a username only with its password; half a pair is
  // no credential.
  bool cert = !u.client_certificate_data.empty() && !u.client_key_data.empty();
  bool basic = !u.username.empty() && !u.password.empty();
  if (u.token.empty() && !cert && !basic)
    return Fail(
        Error("current user needs an inline token, client certificate, or username and "
              "password"));
  // Catches what the rules above let through, such as a token beside a certificate without its
  // key. The built configuration is dropped; only its success matters here.
  if (auto cfg = kube::ClientConfigFromKubeconfig(*kc); !cfg)
    return Fail(Wrap(cfg.error(), "invalid kubeconfig"));
  return c.server;
}

// Loads the stored row, opens the sealed kubeconfig and turns it into a client configuration.
// Store and vault errors go back unwrapped, so error() can still recognise ErrNotFound and answer
// 404. The rules of validKubeconfig are not run again here; createCluster applies them before it
// stores a document.
Result<KubernetesAPI::Config> KubernetesAPI::clusterConfig(const Context& ctx,
                                                           std::string_view id) const {
  auto row = st_.GetKubernetesClusterConfig(ctx, id);
  if (!row) return Fail(row.error());
  auto doc = vault_.OpenValue(row->SealedKubeconfig);
  if (!doc) return Fail(doc.error());
  auto kc = kube::ParseKubeconfig(*doc);
  if (!kc) return Fail(Wrap(kc.error(), "invalid kubeconfig"));
  auto cfg = kube::ClientConfigFromKubeconfig(*kc);
  if (!cfg) return Fail(Wrap(cfg.error(), "invalid kubeconfig"));
  return Config{std::move(*cfg), std::move(row->Cluster)};
}

// Nothing is cached: each call reads the row and builds a new client, so a deleted cluster is
// refused from the next call on. The record travels with the client, which saves callers a second
// read.
Result<KubernetesAPI::Cluster> KubernetesAPI::client(const Context& ctx,
                                                     std::string_view id) const {
  auto cfg = clusterConfig(ctx, id);
  if (!cfg) return Fail(cfg.error());
  kube::Options o;
  o.timeout = std::chrono::seconds(12);
  o.qps = 10;
  o.burst = 20;
  auto c = kube::Client::New(std::move(cfg->config), o);
  if (!c) return Fail(c.error());
  return Cluster{std::move(*c), std::move(cfg->record)};
}

// The one place that turns an error into a status. Not-found, permission, conflict and
// invalid-input errors are expected and go unlogged; anything else, including store and vault
// failures, is logged and becomes 502.
void KubernetesAPI::error(Response& w, const Error& err) const {
  if (err.Is(store::ErrNotFound) || err.Is(kube::ErrNotFound) || err.Is(kube::ErrInvalidName))
    return httpserver::Error(w, "cluster or resource not found", 404);
  if (err.Is(kube::ErrForbidden) || err.Is(kube::ErrUnauthorized))
    return httpserver::Error(w, "Kubernetes credentials lack permission", 403);
  if (err.Is(kube::ErrAlreadyExists) || err.Is(kube::ErrConflict))
    return httpserver::Error(w, err.Message(), 409);
  if (err.Is(kube::ErrInvalid) || err.Is(kube::ErrBadRequest))
    return httpserver::Error(w, err.Message(), 400);
  log_.Warn("Kubernetes request failed", {{"error", err}});
  httpserver::Error(w, "Kubernetes request failed: " + err.Message(), 502);
}

// Called after the change has been made, so a failed audit write is only logged and the request
// still reports success.
void KubernetesAPI::audit(const Request& r, std::string_view action, std::string_view entity_type,
                          std::string_view entity_id, std::string_view summary) const {
  engine::Actor a = ActorFromRequest(r);
  auto ok =
      st_.RecordAudit(r.ctx, a.ID, a.Local, action, entity_type, entity_id, summary, std::nullopt);
  if (!ok)
    log_.Error("failed to record Kubernetes audit event",
               {{"action", action}, {"error", ok.error()}});
}

void KubernetesAPI::listClusters(Request& r, Response& w) const {
  auto list = st_.ListKubernetesClusters(r.ctx);
  if (!list) return error(w, list.error());
  // Starts as an array because a default json value is null, which is what an empty registry would
  // otherwise send.
  json out = json::array();
  for (const auto& c : *list) out.push_back(c);
  httpserver::WriteJSON(w, 200, out);
}

// Goes from cheap checks to costly ones: body, name, kubeconfig rules, then a call to the cluster,
// and only then sealing and storing. A cluster that does not answer leaves no record.
void KubernetesAPI::createCluster(Request& r, Response& w) const {
  auto body = decodeLimited(r.body, kConnectBodyLimit);
  std::string name, kubeconfig;
  if (!body || !(body->is_object() || body->is_null()) || !body::String(*body, "name", name) ||
      !body::String(*body, "kubeconfig", kubeconfig))
    return httpserver::Error(w, "invalid request body", 400);
  // Trimmed before counting, so a name of blanks has length 0 and is refused; the trimmed form is
  // also the one stored.
  name = std::string(TrimSpace(name));
  size_t n = codePoints(name);
  if (n < 1 || n > 100) return httpserver::Error(w, "name must be 1\u2013100 characters", 400);
  auto server = validKubeconfig(kubeconfig);
  if (!server) return httpserver::Error(w, server.error().Message(), 400);
  // Parsed again because validKubeconfig returns only the server URL. A failure in either step is
  // carried along as an error, so the single check of c below covers parsing, configuration and
  // client.
  auto kc = kube::ParseKubeconfig(kubeconfig);
  auto cfg =
      kc ? kube::ClientConfigFromKubeconfig(*kc) : Result<kube::ClientConfig>(Fail(kc.error()));
  kube::Options o;
  o.timeout = std::chrono::seconds(8);
  auto c = cfg ? kube::Client::New(std::move(*cfg), o)
               : Result<std::unique_ptr<kube::Client>>(Fail(cfg.error()));
  if (!c) return httpserver::Error(w, "invalid Kubernetes client configuration", 400);
  // Proves that the address answers; rejected credentials come back as 403 and an unreachable
  // server as 502.
  if (auto v = (*c)->Version(r.ctx); !v) return error(w, v.error());
  // The whole document is sealed as it was sent, so that clusterConfig can later open and parse
  // the same text.
  auto sealed = vault_.Seal(kubeconfig);
  if (!sealed) return error(w, sealed.error());
  auto rec = st_.CreateKubernetesCluster(r.ctx, name, *server, *sealed);
  if (!rec) {
    // The database's unique constraint decides, not a lookup beforehand, so of two simultaneous
    // requests with the same name only one succeeds.
    if (pg::IsUniqueViolation(rec.error()))
      return httpserver::Error(w, "cluster name already exists", 409);
    return error(w, rec.error());
  }
  audit(r, "kubernetes.cluster.connect", "kubernetes_cluster", rec->ID,
        "connected Kubernetes cluster " + rec->Name);
  httpserver::WriteJSON(w, 201, json(*rec));
}

// Removes the record only; no request goes to the cluster itself.
void KubernetesAPI::deleteCluster(Request& r, Response& w) const {
  std::string id(r.PathValue("id"));
  auto row = st_.GetKubernetesClusterConfig(r.ctx, id);
  if (!row) {
    if (row.error().Is(store::ErrNotFound)) return httpserver::Error(w, "cluster not found", 404);
    return error(w, row.error());
  }
  // The row is read first for this check: deleting just the record of a local kind cluster would
  // leave the cluster running with nothing pointing to it.
  if (!row->Cluster.LocalKindName.empty())
    return httpserver::Error(
        w, "use the local-cluster delete action to remove the kind cluster and its record", 409);
  auto gone = st_.DeleteKubernetesCluster(r.ctx, id);
  if (!gone) return error(w, gone.error());
  // The row was there a moment ago, so false means that another request deleted it in between;
  // this one then writes no audit event.
  if (!*gone) return httpserver::Error(w, "cluster not found", 404);
  audit(r, "kubernetes.cluster.disconnect", "kubernetes_cluster", id,
        "disconnected Kubernetes cluster");
  w.status = 204;
}

PatternHandlers KubernetesRoutes(const Deps& d) {
  // Without a store or a vault no Kubernetes route is registered at all, which is what makes the
  // dereferences below valid.
  if (!d.st || !d.vault) return {};
  auto api = std::make_shared<const KubernetesAPI>(d.log, *d.st, *d.vault);
  // Turns a member function into a factory for handlers. The lambdas hold the shared pointer by
  // value, so the one API object lives as long as any handler; it is const because concurrent
  // requests share it.
  auto bind = [api](void (KubernetesAPI::*m)(Request&, Response&) const) {
    return
        [api, m]() -> Handler { return [api, m](Request& r, Response& w) { ((*api).*m)(r, w); }; };
  };
  // POST and PUT of a workload go to the same method, but only the PUT pattern carries a namespace
  // and name in its path.
  return {
      {"GET /api/kubernetes/clusters", bind(&KubernetesAPI::listClusters)},
      {"POST /api/kubernetes/clusters", bind(&KubernetesAPI::createCluster)},
      {"DELETE /api/kubernetes/clusters/{id}", bind(&KubernetesAPI::deleteCluster)},
      {"GET /api/kubernetes/clusters/{id}/overview", bind(&KubernetesAPI::overview)},
      {"GET /api/kubernetes/clusters/{id}/pods/{namespace}/{pod}/logs",
       bind(&KubernetesAPI::podLogs)},
      {"POST /api/kubernetes/clusters/{id}/workloads", bind(&KubernetesAPI::workload)},
      {"PUT /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}",
       bind(&KubernetesAPI::workload)},
      {"GET /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}/revisions",
       bind(&KubernetesAPI::revisions)},
      {"POST /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}/rollback",
       bind(&KubernetesAPI::rollbackWorkload)},
      {"DELETE /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}",
       bind(&KubernetesAPI::deleteWorkload)},
      {"GET /api/kubernetes/clusters/{id}/helm", bind(&KubernetesAPI::listHelm)},
      {"POST /api/kubernetes/clusters/{id}/helm", bind(&KubernetesAPI::helmInstallOrUpgrade)},
      {"GET /api/kubernetes/clusters/{id}/helm/{namespace}/{name}/history",
       bind(&KubernetesAPI::helmHistory)},
      {"POST /api/kubernetes/clusters/{id}/helm/{namespace}/{name}/rollback",
       bind(&KubernetesAPI::helmRollback)},
      {"DELETE /api/kubernetes/clusters/{id}/helm/{namespace}/{name}",
       bind(&KubernetesAPI::helmUninstall)},
      {"POST /api/kubernetes/local-clusters", bind(&KubernetesAPI::createLocalCluster)},
      {"DELETE /api/kubernetes/local-clusters/{id}", bind(&KubernetesAPI::deleteLocalCluster)},
      {"POST /api/kubernetes/clusters/{id}/ai/ollama", bind(&KubernetesAPI::deployOllama)},
  };
}

}  // namespace vl::api
