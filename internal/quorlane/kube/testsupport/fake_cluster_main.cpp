// vl-fake-kubernetes: the fake API server as a program, for tests of other
// programs (the app's Kubernetes screens). Writes a client-certificate
// kubeconfig to the path it is given, prints the server URL on one line, and
// serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/quorlane/kube/testsupport/fake_cluster.h"
#include "internal/shared/testsupport/tempdir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vl-fake-kubernetes KUBECONFIG-PATH\n";
    return 2;
  }
  vl::kube::testing::FakeCluster fake;
  fake.Put("namespaces", {{"metadata", {{"name", "default"}}}});
  fake.Put("nodes",
           {{"metadata", {{"name", "node-1"}}},
            {"status",
             {{"allocatable", {{"cpu", "4"}, {"memory", "8Gi"}}},
              {"conditions", nlohmann::json::array({{{"type", "Ready"}, {"status", "True"}}})}}}});
  if (!vl::testsupport::Spit(argv[1], fake.KubeconfigCert(fake.ClientCert("admin")))) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  std::cout << fake.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
