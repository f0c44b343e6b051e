// Local clusters: kind makes a Kubernetes cluster on this host's Docker
// Engine, and the cluster is registered like a connected one. A creation ends
// with both the kind cluster and its record, or with neither.
#include <unistd.h>

#include <fmt/format.h>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/files/files.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/process/process.h"
#include "internal/shared/text/ids.h"

// Makes and removes Kubernetes clusters on this host by running the kind command, and keeps the
// stored record in step with what exists in Docker. Creation checks the input and the tools, runs
// kind, proves that the new API server answers, seals the kubeconfig and inserts the record last;
// a scope guard deletes the kind cluster on each exit before that insert has succeeded. Deletion
// runs kind first and drops the record only afterwards. Both go through kindCommand, which filters
// the environment and shortens the output for the log.
extern char** environ;

namespace vl::api {

using json = nlohmann::json;

namespace {

constexpr size_t kLocalBodyLimit = 4096;
// Longer than the four minutes kind is told to wait for the cluster, so two minutes remain for the
// rest of the creation.
constexpr auto kCreateDeadline = std::chrono::minutes(6);
constexpr auto kCleanupDeadline = std::chrono::minutes(2);
constexpr auto kDeleteDeadline = std::chrono::minutes(2);
constexpr auto kReachTimeout = std::chrono::seconds(15);
// kind's output is kept for the log only; its tail is what tells.
constexpr size_t kKindOutputMax = 1 << 20;
constexpr size_t kLoggedOutputMax = 4096;

// The server's own secrets never reach kind or its docker children.
constexpr std::string_view kWithheld[] = {"VAULT_KEY", "DATABASE_URL", "JWT_SECRET",
                                          "ADMIN_PASSWORD", "ANTHROPIC_API_KEY"};

// Copies this process's environment except the withheld names. A secret added to the server's
// environment passes through to kind until its name is added to kWithheld.
std::vector<std::string> kindEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    // An inherited value is dropped here and the docker one appended below, so the child sees
    // exactly one setting.
    if (key == "KIND_EXPERIMENTAL_PROVIDER") continue;
    if (std::find(std::begin(kWithheld), std::end(kWithheld), key) != std::end(kWithheld)) continue;
    env.emplace_back(kv);
  }
  env.emplace_back("KIND_EXPERIMENTAL_PROVIDER=docker");
  return env;
}

std::string tail(std::string_view s) {
  return std::string(s.size() > kLoggedOutputMax ? s.substr(s.size() - kLoggedOutputMax) : s);
}

}  // namespace

// Six random bytes become 12 hex digits, 17 characters with the prefix. The display name stays out
// of it, since that may hold spaces and run to 100 characters.
Result<std::string> newLocalKindName() {
  auto hex = TryRandomHex(6);
  if (!hex) return Fail(hex.error());
  return "vtlw-" + *hex;
}

// Two kinds of failure come back in status: kind could not be run, with empty output, or it ended
// badly, with the tail of what it printed. The arguments go as a vector, so no shell parses them.
kindOutcome kindCommand(const Context& ctx, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"kind"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = kindEnvironment();
  o.merge_stderr = true;
  o.max_output = kKindOutputMax;
  o.kill_grace = std::chrono::seconds(5);
  auto res = RunProcess(ctx, o);
  if (!res) return {Fail(Wrap(res.error(), "kind")), ""};
  return {CheckExit(*res, "kind"), tail(res->stdout_data)};
}

void KubernetesAPI::createLocalCluster(Request& r, Response& w) const {
  auto body = decodeLimited(r.body, kLocalBodyLimit);
  std::string name;
  if (!body || !body->is_object() || !body::String(*body, "name", name))
    return httpserver::Error(w, "invalid request body", 400);
  name = std::string(TrimSpace(name));
  // Counts code points, not bytes: 100 two-byte letters are 200 bytes and still pass.
  size_t n = codePoints(name);
  if (n < 1 || n > 100) return httpserver::Error(w, "name must be 1\u2013100 characters", 400);
  if (!LookPath("kind"))
    return httpserver::Error(w, "kind is not installed on the control-plane host", 409);
  if (!LookPath("docker"))
    return httpserver::Error(w, "Docker CLI is not installed on the control-plane host", 409);
  auto kind_name = newLocalKindName();
  if (!kind_name) return error(w, kind_name.error());
  auto dir = files::WorkDir::Make("vtlw-kind-");
  if (!dir) return error(w, dir.error());
  // Derived from the request, so a caller that goes away ends kind as well as the deadline does.
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, kCreateDeadline);
  struct Release {
    CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};
  bool done = false;
  // Runs before the deadline is released and the folder removed (reverse
  // order of destruction), and after the answer was written.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&, kn = *kind_name] {
    if (done) return;
    // Starts from Background because the request's context may be the very thing that ended; a
    // child of it would stop the delete at once.
    auto [cctx, ccancel] = Context::WithTimeout(Context::Background(), kCleanupDeadline);
    auto out = kindCommand(cctx, {"delete", "cluster", "--name", kn});
    ccancel();
    if (!out.status)
      log_.Warn("could not clean up local kind cluster",
                {{"name", kn}, {"error", out.status.error()}, {"output", out.output}});
  }};

  // An own path keeps kind from writing to the default kubeconfig of the account the server runs
  // as.
  std::string kubeconfig_path = *dir / "kubeconfig";
  if (auto out = kindCommand(ctx, {"create", "cluster", "--name", *kind_name, "--kubeconfig",
                                   kubeconfig_path, "--wait", "4m"});
      !out.status) {
    log_.Warn("local kind cluster creation failed",
              {{"name", *kind_name}, {"error", out.status.error()}, {"output", out.output}});
    return httpserver::Error(
        w, "kind could not create the cluster; check the control-plane Docker Engine and logs",
        502);
  }
  auto doc = files::ReadFile(kubeconfig_path, kube::kMaxKubeconfigBytes + 1);
  if (!doc) return error(w, Wrap(doc.error(), "read generated kubeconfig"));
  auto server = validKubeconfig(*doc);
  if (!server) return error(w, Wrap(server.error(), "kind returned an unusable kubeconfig"));
  auto kc = kube::ParseKubeconfig(*doc);
  if (!kc) return error(w, kc.error());
  auto cfg = kube::ClientConfigFromKubeconfig(*kc);
  if (!cfg) return error(w, cfg.error());
  kube::Options o;
  o.timeout = kReachTimeout;
  auto c = kube::Client::New(std::move(*cfg), o);
  if (!c) return error(w, c.error());
  // The first real call to the new cluster; without it a record could be stored for an API server
  // that this process cannot reach.
  if (auto v = (*c)->Version(ctx); !v)
    return error(w, Wrap(v.error(), "local cluster API is not reachable from the control plane"));
  auto sealed = vault_.Seal(*doc);
  if (!sealed) return error(w, sealed.error());
  auto rec = st_.CreateLocalKubernetesCluster(ctx, name, *server, *sealed, *kind_name);
  if (!rec) {
    // The database decides whether the display name is free, so a duplicate shows only after kind
    // has finished, and the guard then deletes the new cluster.
    if (pg::IsUniqueViolation(rec.error()))
      return httpserver::Error(w, "cluster name already exists", 409);
    return error(w, rec.error());
  }
  // Must follow the insert and precede the return, or the guard would delete a registered cluster.
  done = true;
  audit(r, "kubernetes.cluster.create_local", "kubernetes_cluster", rec->ID,
        "created local kind cluster " + rec->Name);
  httpserver::WriteJSON(w, 201, json(*rec));
}

void KubernetesAPI::deleteLocalCluster(Request& r, Response& w) const {
  std::string id(r.PathValue("id"));
  auto row = st_.GetKubernetesClusterConfig(r.ctx, id);
  if (!row) {
    if (row.error().Is(store::ErrNotFound)) return httpserver::Error(w, "cluster not found", 404);
    return error(w, row.error());
  }
  const auto& kn = row->Cluster.LocalKindName;
  // An empty kind name marks a connected cluster, which kind knows nothing about.
  if (kn.empty()) return httpserver::Error(w, "cluster is not managed locally", 400);
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, kDeleteDeadline);
  auto out = kindCommand(ctx, {"delete", "cluster", "--name", kn});
  cancel();
  // Returning here keeps the record, and with it the kind name that another try needs.
  if (!out.status) {
    log_.Warn("local kind cluster deletion failed",
              {{"name", kn}, {"error", out.status.error()}, {"output", out.output}});
    return httpserver::Error(w, "kind could not delete the local cluster", 502);
  }
  // Uses the request's context because the one made for kind was cancelled above.
  if (auto gone = st_.DeleteKubernetesCluster(r.ctx, id); !gone) return error(w, gone.error());
  audit(r, "kubernetes.cluster.delete_local", "kubernetes_cluster", id,
        "deleted local kind cluster " + row->Cluster.Name);
  w.status = 204;
}

}  // namespace vl::api
