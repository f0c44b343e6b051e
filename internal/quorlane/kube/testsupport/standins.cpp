/*
 * Puts shell scripts named helm and kind on PATH from a temporary folder and reads back what they
 * leave there. The base class creates the folder and switches PATH, then the derived constructors
 * write the script into its bin. From then on the two sides talk only through files: the test
 * writes `mode`, and the scripts write `argv`, `child.pid` and other records. PATH belongs to the
 * whole process, so objects whose lives overlap must be destroyed in reverse order.
 */
#include "internal/quorlane/kube/testsupport/standins.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "internal/shared/gzip/gzip.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/text/base64.h"

namespace vl::kube::testing {
namespace {

// The explicit chmod makes the script executable whatever the umask.
void writeScript(const std::string& path, const std::string& text) {
  testsupport::Spit(path, text);
  ::chmod(path.c_str(), 0755);
}

}  // namespace

StandInPath::StandInPath(const std::string& tag, bool keep_path) : dir_(tag) {
  const char* old = std::getenv("PATH");
  old_path_ = old ? old : "";
  ::mkdir((dir_ / "bin").c_str(), 0755);
  std::string bin = dir_ / "bin";
  ::setenv("PATH", keep_path ? (bin + ":" + old_path_).c_str() : bin.c_str(), 1);
}

StandInPath::~StandInPath() {
  ::setenv("PATH", old_path_.c_str(), 1);
}

void StandInPath::SetMode(const std::string& mode) {
  testsupport::Spit(dir_ / "mode", mode);
}

// The scripts append one argument per line and a "--" after each run: "uninstall", "web", "--"
// becomes {"uninstall", "web"}. Lines with no closing "--" yet belong to a run still being written
// and are left out.
std::vector<std::vector<std::string>> StandInPath::Calls() const {
  std::vector<std::vector<std::string>> out;
  std::string text = testsupport::Slurp(dir_ / "argv");
  if (text == "<missing>") return out;
  std::istringstream in(text);
  std::vector<std::string> cur;
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      out.push_back(std::move(cur));
      // A moved-from vector has no specified content, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return out;
}

std::string StandInPath::Env() const {
  return testsupport::Slurp(dir_ / "env");
}

int StandInPath::ChildPid() const {
  std::string t = testsupport::Slurp(dir_ / "child.pid");
  // A file that exists but is still empty also gives 0, through atoi.
  return t == "<missing>" ? 0 : std::atoi(t.c_str());
}

StandInHelm::StandInHelm(const std::string& program, bool installed)
    : StandInPath("helm", installed) {
  // The base was told not to keep PATH in this case, so a helm installed on the machine is not
  // found either.
  if (!installed) return;
  // In hang mode the shell waits on a background sleep whose pid it has written. Otherwise exec
  // replaces the shell, so the real program keeps its pid and its exit status reaches the caller
  // directly.
  writeScript(dir_ / "bin/helm",
              fmt::format("#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done >> '{0}/argv'\n"
                          "echo -- >> '{0}/argv'\n"
                          "if [ \"$(cat '{0}/mode' 2>/dev/null)\" = hang ]; then\n"
                          "  sleep 600 & echo $! > '{0}/child.pid'; wait; exit 1\nfi\n"
                          "exec '{1}' '{0}' \"$@\"\n",
                          dir_.path(), program));
}

std::string StandInHelm::Values() const {
  return testsupport::Slurp(dir_ / "values.json");
}
std::string StandInHelm::WorkDir() const {
  return testsupport::Slurp(dir_ / "workdir");
}

StandInKind::StandInKind(FakeCluster& fake, bool installed, bool docker)
    : StandInPath("kind", installed && docker) {
  KeyPair cert = fake.ClientCert("kind-admin");
  // The cluster name is known only when the script runs, so @NAME@ stays in the template for sed
  // to fill in; server and credentials are fixed now.
  testsupport::Spit(
      dir_ / "kubeconfig.tmpl",
      fmt::format("apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: {}\n"
                  "    server: {}\n  name: kind-@NAME@\ncontexts:\n- context:\n"
                  "    cluster: kind-@NAME@\n    user: kind-@NAME@\n  name: kind-@NAME@\n"
                  "current-context: kind-@NAME@\nkind: Config\npreferences: {{}}\nusers:\n"
                  "- name: kind-@NAME@\n  user:\n    client-certificate-data: {}\n"
                  "    client-key-data: {}\n",
                  Base64Encode(fake.CA().cert_pem), fake.URL(), Base64Encode(cert.cert_pem),
                  Base64Encode(cert.key_pem)));
  if (!installed) return;
  // Arguments are checked by position: --name third, --kubeconfig fifth, and another order exits
  // with 2. The fail and hang modes act before docker run and leave no container, while
  // bad-kubeconfig starts one first. Delete ignores the result of docker rm, so a container
  // already removed is no error. Doubled braces are fmt's escape for single ones.
  writeScript(dir_ / "bin/kind", fmt::format(R"(#!/bin/sh
d='{0}'
env > "$d/env"
for a; do printf '%s\n' "$a"; done >> "$d/argv"
echo -- >> "$d/argv"
mode=$(cat "$d/mode" 2>/dev/null)
[ "$1 $2" = "create cluster" ] || [ "$1 $2" = "delete cluster" ] || {{ echo "unknown command $1" >&2; exit 2; }}
[ "$3" = --name ] || {{ echo "--name required" >&2; exit 2; }}
name=$4
if [ "$1" = delete ]; then
  echo "Deleting cluster \"$name\" ..."
  [ "$mode" = fail-delete ] && {{ echo "ERROR: failed to delete cluster" >&2; exit 1; }}
  docker rm -f "$name-control-plane" >/dev/null 2>&1
  exit 0
fi
[ "$5" = --kubeconfig ] || {{ echo "--kubeconfig required" >&2; exit 2; }}
kc=$6
echo "Creating cluster \"$name\" ..."
case "$mode" in
  fail) echo "ERROR: failed to create cluster: node(s) already exist" >&2; exit 1;;
  hang) sleep 600 & echo $! > "$d/child.pid"; wait; exit 1;;
esac
docker run -d --name "$name-control-plane" --label "io.x-k8s.kind.cluster=$name" \
  --label io.x-k8s.kind.role=control-plane busybox:latest sleep 3600 >/dev/null || exit 1
if [ "$mode" = bad-kubeconfig ]; then
  echo 'clusters: [not a kubeconfig' > "$kc"
else
  sed "s/@NAME@/$name/g" "$d/kubeconfig.tmpl" > "$kc"
fi
echo " ✓ Ready after 0s"
)",
                                             dir_.path()));
}

std::string PackChart(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  tar::Writer w([&out](std::string_view d) {
    out.append(d);
    return Ok();
  });
  for (const auto& [name, content] : files) {
    tar::Header h;
    h.Name = name;
    h.Mode = 0644;
    // A tar header precedes its content, so the size must be known before the content is written.
    h.Size = static_cast<int64_t>(content.size());
    (void)w.WriteHeader(h);
    (void)w.Write(content);
  }
  (void)w.Close();
  // Compresses the archive as a whole, hence only after Close.
  return gzip::Deflate(out);
}

// For "web" and "1.2.0" the files sit under "web/", the top folder helm expects in a package.
std::string PackChart(const std::string& name, const std::string& version) {
  return PackChart(
      {{name + "/Chart.yaml", "apiVersion: v2\nname: " + name + "\nversion: " + version + "\n"},
       {name + "/values.yaml", "replicas: 1\n"},
       {name + "/templates/cm.yaml", "kind: ConfigMap\n"}});
}

// Zero and negative pids address process groups in kill, so they are answered first; a ChildPid of
// 0 thus counts as gone. Signal 0 only probes, and it succeeds for a zombie, hence the look at
// /proc.
bool ProcessGone(int pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0) return true;
  std::string st = testsupport::Slurp(fmt::format("/proc/{}/stat", pid));
  // The command name is in parentheses and may itself contain ")", so the last one is sought: in
  // "42 (a) b) Z" it is at 8 and the state at 10.
  auto close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

}  // namespace vl::kube::testing
