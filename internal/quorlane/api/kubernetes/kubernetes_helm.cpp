// Helm releases of uploaded charts. Reads are our own, straight from the
// release Secrets Helm keeps in the release's namespace; changes run the helm
// program against a kubeconfig written for the one request, so releases made
// here and with the helm command line see each other.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/quorlane/kube/helm.h"
#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/shared/files/files.h"
#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/process/process.h"
#include "internal/shared/text/base64.h"

namespace vl::api {

using json = nlohmann::json;

namespace {

// The router reads the body through the same limit.
constexpr size_t kHelmBodyLimit = 12582912;   // 12 MiB
// Base64 turns 3 bytes into 4 characters, so an archive of 8388608 bytes becomes 11184812
// characters, which fits. The body limit leaves another 1 MiB for the values and the other fields.
constexpr size_t kChartBase64Max = 11534336;  // 11 MiB
constexpr size_t kChartArchiveMax = 8388608;  // 8 MiB
constexpr size_t kRollbackBodyLimit = 1024;
// Counts the releases put into a list answer, not the records read for it.
constexpr size_t kListMax = 200;
// A Secret can hold up to 1 MiB, so even a page of 100 may come to about 100 MiB.
constexpr int64_t kSecretPage = 100;
// Release records read for one answer; a namespace with more is refused
// rather than read without end.
constexpr size_t kMaxReleaseRecords = 20000;
// Has to agree with the "300s" written out in the --timeout arguments below; if those grow alone,
// helm is killed while it is still waiting.
constexpr auto kHelmTimeout = std::chrono::seconds(300);
// helm's own --timeout ends its waiting; past it and this grace it is killed.
constexpr auto kHelmGrace = std::chrono::seconds(30);
constexpr size_t kHelmOutputMax = 32 << 20;

// Releases of `ns` (one, with `name`), each stored revision in listing order.
Result<std::vector<kube::HelmRelease>> readReleases(const Context& ctx, kube::Client& c,
                                                    std::string_view ns, std::string_view name) {
  // The label selector lets the API server do the filtering. Without a name it matches every
  // release in the namespace.
  kube::ListOptions o;
  o.label_selector = std::string(kube::kHelmOwnerSelector);
  if (!name.empty()) o.label_selector += ",name=" + std::string(name);
  o.limit = kSecretPage;
  std::vector<kube::HelmRelease> out;
  size_t seen = 0;
  for (;;) {
    auto page = c.List(ctx, kube::kSecrets, ns, o);
    if (!page) return Fail(page.error());
    for (const auto& s : vl::json::lenient::items(*page, "items")) {
      // The count runs across pages and includes records that are skipped below, so record 20001
      // ends the read with an error.
      if (++seen > kMaxReleaseRecords) return Fail(Error("too many Helm release records"));
      auto rel = kube::DecodeReleaseSecret(s);
      // One record that cannot be decoded fails the whole read; no partial list is returned.
      if (!rel) return Fail(rel.error());
      if (rel->name.empty())
        rel->name = vl::json::lenient::text(
            vl::json::lenient::at(vl::json::lenient::at(s, "metadata"), "labels"), "name");
      if (rel->ns.empty()) rel->ns = std::string(ns);
      // The selector matched the Secret's label, but the name inside the record decides.
      if (!name.empty() && rel->name != name) continue;
      out.push_back(std::move(*rel));
    }
    // The next page is asked for with the same selector and limit, as the API expects of a
    // continued list. An empty token marks the last page.
    o.continue_token =
        vl::json::lenient::text(vl::json::lenient::at(*page, "metadata"), "continue");
    if (o.continue_token.empty()) return out;
  }
}

// Takes the maximum rather than the last element, since listing order is not revision order: by
// name, "v10" sorts before "v2". Without revisions the result is 0, below Helm's first revision,
// 1.
int64_t lastRevision(const std::vector<kube::HelmRelease>& revs) {
  int64_t n = 0;
  for (const auto& r : revs) n = std::max(n, r.revision);
  return n;
}

// Creates a file that only the server's user can read. O_EXCL makes an existing path an error, so
// nothing is overwritten and no symlink is followed.
Status writePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(files::OSError("open", path, errno));
  size_t at = 0;
  // write may take fewer bytes than it is given, so the loop goes on from `at` until all are
  // written. An interrupted call is simply repeated.
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return Fail(files::OSError("write", path, e));
    }
    at += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(files::OSError("close", path, errno));
  return Ok();
}

// One helm run: its working folder (kubeconfig, chart, values) lives exactly
// as long as this object.
struct HelmRun {
  files::WorkDir dir;

  static Result<HelmRun> Make(const kube::ClientConfig& cfg) {
    auto d = files::WorkDir::Make("vtlw-helm-");
    if (!d) return Fail(d.error());
    HelmRun run{std::move(*d)};
    // On failure `run` goes out of scope and takes the new folder with it.
    if (auto st = writePrivate(run.dir / "kubeconfig", kube::KubeconfigFor(cfg)); !st)
      return Fail(st.error());
    return run;
  }

  // helm with our own environment only: nothing of the server's (vault key,
  // database URL, KUBECONFIG, HELM_*) reaches it.
  Result<ProcessResult> Run(const Context& parent, std::vector<std::string> args) const {
    // The kubeconfig flag is added here for every command, so callers pass only the subcommand and
    // its own arguments.
    std::vector<std::string> argv{"helm"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--kubeconfig");
    argv.push_back(dir / "kubeconfig");
    const char* path = std::getenv("PATH");
    ProcessOptions o;
    o.argv = std::move(argv);
    // Helm's home, cache, config and data all lie in the run's folder and go away with it. The
    // secret driver is set because readReleases reads release records from Secrets.
    o.env = std::vector<std::string>{
        std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
        "HOME=" + dir.path(),
        "HELM_CACHE_HOME=" + (dir / "cache"),
        "HELM_CONFIG_HOME=" + (dir / "config"),
        "HELM_DATA_HOME=" + (dir / "data"),
        "HELM_DRIVER=secret",
    };
    o.cwd = dir.path();
    o.max_output = kHelmOutputMax;
    o.kill_grace = std::chrono::seconds(5);
    // 300 + 30 = 330 seconds in all, which gives helm time to report its own timeout before the
    // run is ended from here.
    auto [ctx, cancel] = Context::WithTimeout(parent, kHelmTimeout + kHelmGrace);
    auto res = RunProcess(ctx, o);
    cancel();
    return res;
  }
};

// The helm run's failure as the error mapping's 502, with stderr's tail.
Status helmOutcome(const Result<ProcessResult>& res, std::string_view what) {
  // The first case is a run that gave no result at all, the second one that ended with a bad exit.
  if (!res) return Fail(Wrap(res.error(), fmt::format("helm {}", what)));
  return CheckExit(*res, fmt::format("helm {}", what));
}

}  // namespace

// Both values become helm arguments, and the name also goes into a label selector. A DNS label
// cannot begin with "-" and has no comma, so it is read neither as an option nor as a further
// selector term.
Status validateHelmTarget(std::string_view ns, std::string_view name) {
  if (!dnsLabel(ns) || !dnsLabel(name))
    return Fail(Error("namespace and release name must be Kubernetes DNS labels"));
  return Ok();
}

namespace {
// Looked up anew at each call, so installing helm needs no restart of the server.
bool helmInstalled() {
  return static_cast<bool>(LookPath("helm"));
}
constexpr std::string_view kNoHelm = "helm is not installed on the control-plane host";
}  // namespace

// Reads every stored revision in the namespace and reduces them to one entry per release. The helm
// program is not needed for this.
void KubernetesAPI::listHelm(Request& r, Response& w) const {
  std::string ns = r.QueryValue("namespace");
  if (ns.empty()) ns = "default";
  if (!dnsLabel(ns)) return httpserver::Error(w, "invalid namespace", 400);
  auto cl = client(r.ctx, r.PathValue("id"));
  if (!cl) return error(w, cl.error());
  auto revs = readReleases(r.ctx, *cl->client, ns, "");
  if (!revs) return error(w, revs.error());
  // The latest revision of each release, by name.
  std::map<std::string, kube::HelmRelease> latest;
  for (auto& rel : *revs) {
    auto it = latest.find(rel.name);
    // Only a higher revision replaces the one held, so the order of the listing does not matter.
    if (it == latest.end() || rel.revision > it->second.revision) latest[rel.name] = rel;
  }
  json out = json::array();
  for (const auto& [name, rel] : latest) {
    // Tested on the latest revision alone. A release whose revision 3 is pending-upgrade is left
    // out, even if its revision 2 is still marked deployed.
    if (rel.status != "deployed" && rel.status != "failed") continue;
    // Compared after the status filter, so skipped releases use up no places. The map is sorted,
    // so the first 200 by name are kept.
    if (out.size() == kListMax) break;
    out.push_back(kube::ToJSON(rel));
  }
  httpserver::WriteJSON(w, 200, out);
}

void KubernetesAPI::helmHistory(Request& r, Response& w) const {
  std::string ns(r.PathValue("namespace")), name(r.PathValue("name"));
  if (auto st = validateHelmTarget(ns, name); !st)
    return httpserver::Error(w, st.error().Message(), 400);
  auto cl = client(r.ctx, r.PathValue("id"));
  if (!cl) return error(w, cl.error());
  auto revs = readReleases(r.ctx, *cl->client, ns, name);
  if (!revs) return error(w, revs.error());
  // An empty history means that there is no such release, and the answer is an error rather than
  // an empty array.
  if (revs->empty()) return error(w, kube::ErrNotFound);
  json out = json::array();
  for (const auto& rel : *revs) out.push_back(kube::ToJSON(rel));
  httpserver::WriteJSON(w, 200, out);
}

// Input checks come first, then the cluster reads that choose between install and upgrade, then
// the helm run. Only a real run that yields a revision is audited.
void KubernetesAPI::helmInstallOrUpgrade(Request& r, Response& w) const {
  auto body = decodeLimited(r.body, kHelmBodyLimit);
  std::string ns, name, chart64;
  if (!body || !(body->is_object() || body->is_null()) || !body::String(*body, "namespace", ns) ||
      !body::String(*body, "name", name) || !body::String(*body, "chartBase64", chart64))
    return httpserver::Error(w, "invalid or oversized chart request", 400);
  // Values that are absent or null count as an empty object; any other type is refused.
  json values = json::object();
  if (body->is_object()) {
    if (auto it = body->find("values"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) return httpserver::Error(w, "invalid or oversized chart request", 400);
      values = std::move(*it);
    }
  }
  if (auto st = validateHelmTarget(ns, name); !st)
    return httpserver::Error(w, st.error().Message(), 400);
  // Tested on the encoded text, before memory is spent on decoding it.
  if (chart64.size() > kChartBase64Max)
    return httpserver::Error(w, "chart archive is too large", 400);
  auto archive = Base64Decode(chart64);
  if (!archive || archive->empty() || archive->size() > kChartArchiveMax)
    return httpserver::Error(w, "invalid or oversized chart archive", 400);
  chart64 = std::string();
  // Opens the chart before helm sees it. This turns a broken archive into a 400 and supplies the
  // chart name and version for the answer.
  auto meta = kube::LoadChart(*archive);
  if (!meta) {
    if (meta.error().Is(kube::ErrChartMetadata))
      return httpserver::Error(w, "chart metadata is required", 400);
    return httpserver::Error(w, "invalid Helm chart archive", 400);
  }
  // Comes after the input checks, so a bad request gets its 400 whether or not helm is installed.
  if (!helmInstalled()) return httpserver::Error(w, std::string(kNoHelm), 409);

  std::string id(r.PathValue("id"));
  auto cfg = clusterConfig(r.ctx, id);
  if (!cfg) return error(w, cfg.error());
  auto c = kube::Client::New(cfg->config);
  if (!c) return error(w, c.error());
  if (auto n = (*c)->Get(r.ctx, kube::kNamespaces, "", ns); !n) return error(w, n.error());
  auto revs = readReleases(r.ctx, **c, ns, name);
  if (!revs) return error(w, revs.error());
  // Any stored revision makes this an upgrade, whatever its status.
  bool upgrade = !revs->empty();
  bool dry = dryRun(r);

  auto run = HelmRun::Make(cfg->config);
  if (!run) return error(w, run.error());
  if (auto st = writePrivate(run->dir / "chart.tgz", *archive); !st) return error(w, st.error());
  // helm reads values files as YAML, and JSON is valid YAML.
  if (auto st = writePrivate(run->dir / "values.json", vl::json::Dump(values)); !st)
    return error(w, st.error());
  std::vector<std::string> args{
      upgrade ? "upgrade" : "install", name, run->dir / "chart.tgz", "-n", ns, "-f",
      run->dir / "values.json"};
  // The server dry run lets helm consult the cluster without changing it, and --hide-secret keeps
  // Secrets out of its output. A real run waits for the resources, and --atomic takes a failed
  // install or upgrade back.
  if (dry) {
    args.insert(args.end(), {"--dry-run=server", "--hide-secret"});
  } else {
    args.insert(args.end(), {"--wait", "--atomic"});
  }
  args.insert(args.end(), {"--timeout", "300s", "-o", "json"});
  auto res = run->Run(r.ctx, args);
  if (auto st = helmOutcome(res, upgrade ? "upgrade" : "install"); !st) return error(w, st.error());

  int64_t revision = 0;
  // In helm's JSON output the release's "version" is its revision number; the chart's version is a
  // separate field. Unreadable output gives 0.
  revision = vl::json::lenient::num(vl::json::TryParse(res->stdout_data), "version", 0);
  // A dry run stores no record, so there would be nothing to look up for it.
  if (revision == 0 && !dry) {
    // Output that says nothing readable: the stored record does.
    if (auto after = readReleases(r.ctx, **c, ns, name); after) revision = lastRevision(*after);
  }
  if (revision == 0) return error(w, Error("helm gave no release revision"));
  if (!dry)
    audit(r, "kubernetes.helm.apply", "helm_release", ns + "/" + name,
          "applied Helm release " + name);
  // "dry-run" and "applied" tell what this request did; they are not read from the release record.
  kube::HelmRelease rel{name, ns, meta->name, meta->version, dry ? "dry-run" : "applied", revision};
  httpserver::WriteJSON(w, 200, kube::ToJSON(rel));
}

namespace {

// The path's release and its stored revisions, read before helm runs; nullopt
// once the refusal has been written (a release without revisions is 404).
struct pathRelease {
  std::string ns, name;
  KubernetesAPI::Config cfg;
  std::vector<kube::HelmRelease> revs;
};
// Rollback and uninstall share these steps. The caller must return at once on nullopt, because the
// response is already filled in.
std::optional<pathRelease> readPathRelease(const KubernetesAPI& api, Request& r, Response& w) {
  pathRelease p{std::string(r.PathValue("namespace")), std::string(r.PathValue("name")), {}, {}};
  if (auto st = validateHelmTarget(p.ns, p.name); !st) {
    httpserver::Error(w, st.error().Message(), 400);
    return std::nullopt;
  }
  if (!helmInstalled()) {
    httpserver::Error(w, std::string(kNoHelm), 409);
    return std::nullopt;
  }
  auto cfg = api.clusterConfig(r.ctx, r.PathValue("id"));
  if (!cfg) {
    api.error(w, cfg.error());
    return std::nullopt;
  }
  auto c = kube::Client::New(cfg->config);
  // A failure to build the client is put into the same Result type, so the check below handles it
  // together with a failed read.
  auto revs = c ? readReleases(r.ctx, **c, p.ns, p.name)
                : Result<std::vector<kube::HelmRelease>>(Fail(c.error()));
  if (!revs || revs->empty()) {
    api.error(w, revs ? kube::ErrNotFound : revs.error());
    return std::nullopt;
  }
  p.cfg = std::move(*cfg);
  p.revs = std::move(*revs);
  return p;
}

}  // namespace

void KubernetesAPI::helmRollback(Request& r, Response& w) const {
  auto body = decodeLimited(r.body, kRollbackBodyLimit);
  int64_t revision = 0;
  // Revision 0 must not get through: helm would take it as "the previous revision". Unlike the
  // install request, a null body is refused here.
  if (!body || !body->is_object() || !body::Int(*body, "revision", revision) || revision < 1)
    return httpserver::Error(w, "valid revision is required", 400);
  auto p = readPathRelease(*this, r, w);
  if (!p) return;
  // The target has to be among the stored revisions; an unknown number is answered before helm is
  // started.
  bool known = std::any_of(p->revs.begin(), p->revs.end(),
                           [&](const kube::HelmRelease& x) { return x.revision == revision; });
  if (!known) return error(w, kube::ErrNotFound);
  auto run = HelmRun::Make(p->cfg.config);
  if (!run) return error(w, run.error());
  // With --cleanup-on-fail, helm deletes the resources a failed rollback has newly created.
  auto res = run->Run(r.ctx, {"rollback", p->name, std::to_string(revision), "-n", p->ns, "--wait",
                              "--cleanup-on-fail", "--timeout", "300s"});
  if (auto st = helmOutcome(res, "rollback"); !st) return error(w, st.error());
  audit(r, "kubernetes.helm.rollback", "helm_release", p->ns + "/" + p->name,
        "rolled back Helm release");
  w.status = 204;
}

void KubernetesAPI::helmUninstall(Request& r, Response& w) const {
  auto p = readPathRelease(*this, r, w);
  if (!p) return;
  auto run = HelmRun::Make(p->cfg.config);
  if (!run) return error(w, run.error());
  // Without --keep-history helm also deletes the release's records, so its history is not found
  // afterwards.
  auto res = run->Run(r.ctx, {"uninstall", p->name, "-n", p->ns, "--wait", "--timeout", "300s"});
  if (auto st = helmOutcome(res, "uninstall"); !st) return error(w, st.error());
  audit(r, "kubernetes.helm.uninstall", "helm_release", p->ns + "/" + p->name,
        "uninstalled Helm release");
  w.status = 204;
}

}  // namespace vl::api
