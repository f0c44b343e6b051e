// vl-test-helm: a stand-in for the helm program in tests, run through the
// wrapper that StandInHelm writes ("vl-test-helm RECORD-DIR helm-args...").
// It keeps release records as helm does, in Secrets of the release's
// namespace through the kubeconfig it is given, so the server's own reads see
// them: install and upgrade store revision N+1 and supersede the last one,
// a dry run only prints N+1, rollback stores a copy of the old revision as
// N+1, uninstall deletes them all. It records its arguments, environment and
// values file in RECORD-DIR (the wrapper records the arguments).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/kube/client.h"
#include "internal/quorlane/kube/helm.h"
#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/shared/testsupport/tempdir.h"

// Parses a helm-style command line, writes down how it was run, then acts on the cluster as an
// ordinary API client. The release's Secrets are listed once by label; the highest revision among
// them and the list itself drive each command after that. No state outlives the process except in
// those Secrets and the record folder, so a later run finds the release only through its labels.
// Failures end in die, which gives exit status 1 and keeps standard output for results.
extern char** environ;

namespace {

using json = nlohmann::json;
using namespace vl;

int die(const std::string& msg) {
  std::cerr << "Error: " << msg << "\n";
  return 1;
}

// Empty `values` or `kubeconfig` means the flag was not given. `pos` holds the release name first,
// then the chart path or the revision to roll back to.
struct Args {
  std::string cmd, ns = "default", values, kubeconfig;
  std::vector<std::string> pos;
  bool dry = false;
};

// Release "web" at revision 3 gives "sh.helm.release.v1.web.v3": one Secret per revision.
std::string secretName(const std::string& rel, int64_t v) {
  return "sh.helm.release.v1." + rel + ".v" + std::to_string(v);
}

// Name, version and status are repeated as labels because main selects by label and reads version
// and status there without decoding the payload. Status therefore lives in two places, which must
// change together.
json secretFor(const std::string& ns, const json& release) {
  std::string name = release["name"];
  int64_t v = release["version"];
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"type", "helm.sh/release.v1"},
          {"metadata",
           {{"name", secretName(name, v)},
            {"namespace", ns},
            {"labels",
             {{"name", name},
              {"owner", "helm"},
              {"status", release["info"]["status"]},
              {"version", std::to_string(v)}}}}},
          {"data", {{"release", kube::EncodeReleaseData(release)}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return die("usage: vl-test-helm RECORD-DIR COMMAND ...");
  std::string rec = argv[1];
  Args a;
  a.cmd = argv[2];
  std::string env_text;
  for (char** e = environ; *e; ++e) env_text += std::string(*e) + "\n";
  for (int i = 3; i < argc; ++i) {
    std::string s = argv[i];
    // Moves the loop's own `i` past the value, so the value is not taken for a positional
    // argument. A flag that ends the line yields an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (s == "-n" || s == "--namespace") {
      a.ns = next();
    } else if (s == "-f" || s == "--values") {
      a.values = next();
    } else if (s == "--kubeconfig") {
      a.kubeconfig = next();
    } else if (s == "--timeout" || s == "-o" || s == "--output") {
      // The value is read only to drop it; otherwise the "5m" of "--timeout 5m" would land in
      // `pos` and could pass for the release name.
      next();
    } else if (s.starts_with("--dry-run")) {
      // Matching by prefix also accepts forms with a value, such as "--dry-run=client".
      a.dry = true;
    } else if (s.starts_with("-")) {
      // --wait, --atomic, --cleanup-on-fail, --hide-secret
    } else {
      a.pos.push_back(s);
    }
  }
  // Recording comes before the mode check and the first cluster call, so a run that fails there
  // still leaves its traces.
  testsupport::Spit(rec + "/env", env_text);
  if (!a.kubeconfig.empty()) {
    struct stat st {};
    auto dir = std::filesystem::path(a.kubeconfig).parent_path().string();
    if (::stat(dir.c_str(), &st) == 0)
      testsupport::Spit(rec + "/workdir", dir + " " + std::to_string(st.st_mode & 0777) + "\n");
  }
  if (!a.values.empty()) testsupport::Spit(rec + "/values.json", testsupport::Slurp(a.values));
  // Only "fail" is handled here; the wrapper deals with "hang" before it starts this program.
  if (testsupport::Slurp(rec + "/mode") == "fail") return die("INSTALLATION FAILED: refused");

  auto kc = kube::ParseKubeconfig(testsupport::Slurp(a.kubeconfig));
  if (!kc) return die("kubeconfig: " + kc.error().Message());
  auto cfg = kube::ClientConfigFromKubeconfig(*kc);
  if (!cfg) return die("kubeconfig: " + cfg.error().Message());
  auto client = kube::Client::New(*cfg);
  if (!client) return die(client.error().Message());
  auto& c = **client;
  auto ctx = Context::Background();
  if (a.pos.empty()) return die("release name required");
  std::string rel = a.pos[0];

  kube::ListOptions lo;
  // The comma means both labels must match; secretFor writes exactly these two.
  lo.label_selector = "owner=helm,name=" + rel;
  auto list = c.List(ctx, kube::kSecrets, a.ns, lo);
  if (!list) return die(list.error().Message());
  std::vector<json> secrets = (*list)["items"].get<std::vector<json>>();
  // 0 stands for no stored release. Versions are compared as numbers: in key order "v10" comes
  // before "v2", so the last item listed need not be the newest.
  int64_t last = 0;
  for (const auto& s : secrets)
    last = std::max<int64_t>(last, std::stoll(s["metadata"]["labels"].value("version", "0")));
  // Rewrites each deployed revision in payload and label alike. The loop works on copies, so
  // `secrets` keeps the statuses as listed. It stops at the first failure, with earlier updates
  // already stored.
  auto supersede = [&]() -> bool {
    for (auto s : secrets) {
      if (s["metadata"]["labels"].value("status", "") != "deployed") continue;
      auto r = kube::DecodeReleaseData(s["data"]["release"].get<std::string>());
      if (!r) return false;
      (*r)["info"]["status"] = "superseded";
      s["metadata"]["labels"]["status"] = "superseded";
      s["data"]["release"] = kube::EncodeReleaseData(*r);
      if (!c.Update(ctx, kube::kSecrets, a.ns, s["metadata"]["name"].get<std::string>(), s, false))
        return false;
    }
    return true;
  };

  if (a.cmd == "install" || a.cmd == "upgrade") {
    if (a.pos.size() < 2) return die("chart required");
    // `last` decides both cases: install needs it to be 0, upgrade needs an earlier revision.
    if (a.cmd == "install" && last > 0) return die("cannot re-use a name that is still in use");
    if (a.cmd == "upgrade" && last == 0) return die("\"" + rel + "\" has no deployed releases");
    auto meta = kube::LoadChart(testsupport::Slurp(a.pos[1]));
    if (!meta) return die("chart: " + meta.error().Message());
    json values =
        json::parse(a.values.empty() ? "{}" : testsupport::Slurp(a.values), nullptr, false);
    // With `last` at 2 this becomes revision 3. The pending status appears only in a dry run's
    // output, since a dry run stores nothing.
    json release = {{"name", rel},
                    {"namespace", a.ns},
                    {"version", last + 1},
                    {"info", {{"status", a.dry ? "pending-install" : "deployed"}}},
                    {"chart", {{"metadata", {{"name", meta->name}, {"version", meta->version}}}}},
                    {"config", values},
                    {"manifest", ""}};
    if (!a.dry) {
      // Superseding first means two revisions are never marked deployed at the same moment.
      if (!supersede()) return die("could not supersede the last release");
      if (auto made = c.Create(ctx, kube::kSecrets, a.ns, secretFor(a.ns, release), false); !made)
        return die(made.error().Message());
    }
    std::cout << release.dump() << "\n";
    return 0;
  }
  if (a.cmd == "rollback") {
    if (a.pos.size() < 2) return die("revision required");
    // Going through a number normalises the argument: "02" matches the label "2".
    int64_t want = std::stoll(a.pos[1]);
    json old;
    for (const auto& s : secrets)
      if (s["metadata"]["labels"].value("version", "") == std::to_string(want)) old = s;
    if (old.is_null()) return die("release: not found");
    // Decoded before anything is written, so an unreadable old revision leaves the cluster as it
    // was. Rolling back to 1 with `last` at 3 stores revision 4 with the chart and config of 1.
    auto r = kube::DecodeReleaseData(old["data"]["release"].get<std::string>());
    if (!r) return die(r.error().Message());
    if (!supersede()) return die("could not supersede the last release");
    (*r)["version"] = last + 1;
    (*r)["info"]["status"] = "deployed";
    if (auto made = c.Create(ctx, kube::kSecrets, a.ns, secretFor(a.ns, *r), false); !made)
      return die(made.error().Message());
    std::cout << "Rollback was a success! Happy Helming!\n";
    return 0;
  }
  if (a.cmd == "uninstall") {
    if (secrets.empty())
      return die("uninstall: Release not loaded: " + rel + ": release: not found");
    // Removes the superseded revisions too; a failed delete ends the run with the remaining ones
    // still stored.
    for (const auto& s : secrets)
      if (auto d = c.Delete(ctx, kube::kSecrets, a.ns, s["metadata"]["name"].get<std::string>(),
                            json::object());
          !d)
        return die(d.error().Message());
    std::cout << "release \"" << rel << "\" uninstalled\n";
    return 0;
  }
  return die("unknown command \"" + a.cmd + "\"");
}
