#pragma once
// Stand-ins for the helm and kind programs, first on PATH while the object
// lives (PATH is restored after). Each records how it was run in a folder of
// its own; a mode switches it to failing or hanging (with a child of its own,
// whose pid it writes, so a test can see the whole group was killed).
//
// helm: a wrapper around the vl-test-helm program, which keeps release
// Secrets in the cluster of the kubeconfig it is given.
// kind: a script with kind's command line; create starts a
// "<name>-control-plane" busybox container with kind's labels on the Docker
// Engine of DOCKER_HOST and writes a kind-layout kubeconfig for a FakeCluster;
// delete removes that container.

#include <string>
#include <utility>
#include <vector>

#include "internal/quorlane/kube/testsupport/fake_cluster.h"
#include "internal/shared/testsupport/tempdir.h"

namespace vl::kube::testing {

class StandInPath {
 public:
  // `keep_path` false: PATH becomes the stand-in's folder alone.
  StandInPath(const std::string& tag, bool keep_path);
  ~StandInPath();
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;

  const testsupport::TempDir& Dir() const { return dir_; }
  // "" (normal), "fail", "hang", and for kind "bad-kubeconfig".
  void SetMode(const std::string& mode);
  // One argument list per run, in order.
  std::vector<std::vector<std::string>> Calls() const;
  // The environment of the last run, one "K=V" per line.
  std::string Env() const;
  // The pid of the hanging run's child, 0 when none was written.
  int ChildPid() const;

 protected:
  testsupport::TempDir dir_;

 private:
  std::string old_path_;
};

class StandInHelm : public StandInPath {
 public:
  // `program`: the vl-test-helm binary; `installed` false: no helm on PATH.
  explicit StandInHelm(const std::string& program, bool installed = true);
  // The values file of the last run, and "<working folder> <mode in octal>".
  std::string Values() const;
  std::string WorkDir() const;
};

class StandInKind : public StandInPath {
 public:
  // `installed` false: no kind on PATH; `docker` false: kind but no docker.
  StandInKind(FakeCluster& fake, bool installed = true, bool docker = true);
};

// A packaged chart (gzip'd tar) of these files, in order; and a small chart
// "<name>/Chart.yaml" with that name and version, values and one template.
std::string PackChart(const std::vector<std::pair<std::string, std::string>>& files);
std::string PackChart(const std::string& name, const std::string& version);

// Whether the process is gone (or a zombie).
bool ProcessGone(int pid);

}  // namespace vl::kube::testing
