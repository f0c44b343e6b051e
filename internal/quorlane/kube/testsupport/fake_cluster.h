#pragma once
// A fake Kubernetes API server for tests: HTTPS on 127.0.0.1 with a CA of its
// own, users by client certificate, bearer token or basic credentials, and the
// API's wire format (paths, JSON objects, Status errors, resourceVersion,
// dryRun=All, limit/continue, labelSelector, DeleteOptions with
// preconditions.uid, pod logs, discovery, node metrics). Objects are listed in
// key order as etcd keeps them. One controller runs: a Deployment whose pod
// template changes gets an owned ReplicaSet with the next revision (an equal
// older one is renumbered), as the Deployment controller does.
//
// Resources: namespaces, nodes, pods (and their logs), events, deployments,
// replicasets, resourcequotas, services, persistentvolumeclaims, secrets.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/kube/testsupport/pki.h"

namespace vl::kube::testing {

class FakeCluster {
 public:
  // Starts listening at once; throws when it cannot.
  FakeCluster();
  ~FakeCluster();
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  std::string URL() const;  // "https://127.0.0.1:<port>"
  const KeyPair& CA() const;

  // Credentials the server accepts; each names the user it authenticates.
  void AddToken(const std::string& token, const std::string& user);
  void AddBasic(const std::string& user, const std::string& password);
  // A client certificate for `user`, from the cluster's client CA.
  KeyPair ClientCert(const std::string& user);
  // A user whose every request is refused with 403.
  void Forbid(const std::string& user);

  // Kubeconfig documents for this cluster (inline CA).
  std::string KubeconfigToken(const std::string& token) const;
  std::string KubeconfigCert(const KeyPair& cert) const;
  std::string KubeconfigBasic(const std::string& user, const std::string& password) const;

  // Stores an object as a create would (uid, resourceVersion, timestamps), or
  // replaces the stored one; deployments get their ReplicaSets and status
  // unless `controller` is off. `plural` as in the API path ("nodes").
  nlohmann::json Put(const std::string& plural, nlohmann::json obj, bool controller = true);
  std::optional<nlohmann::json> Object(const std::string& plural, const std::string& ns,
                                       const std::string& name) const;
  std::vector<nlohmann::json> Objects(const std::string& plural) const;
  void Remove(const std::string& plural, const std::string& ns, const std::string& name);
  // The log of one container; a pod's only container when `container` is empty.
  void SetLog(const std::string& ns, const std::string& pod, const std::string& container,
              std::string text);
  // metrics.k8s.io usage of a node ({"cpu": "250m", "memory": "1Gi"}).
  void SetNodeUsage(const std::string& node, nlohmann::json usage);

  // Switches.
  void SetMetrics(bool on);                    // serve metrics.k8s.io (on by default)
  void SetDelay(std::chrono::milliseconds d);  // before every answer
  void SetHTMLErrors(bool on);                 // every answer a 502 HTML page
  // The next request of `method` whose path begins with `path_prefix` is served (a write is
  // made), but its answer is lost: the connection drops after the status line and headers.
  void LoseNextAnswer(const std::string& method, const std::string& path_prefix);
  // Every answer 200 with this text as JSON (a cluster that answers what no
  // cluster would); none restores the API.
  void SetRawAnswers(std::optional<std::string> body);

  // Runs before each request is served ("GET", "/apis/apps/v1/..."), outside
  // the cluster's lock, so it may change objects: a concurrent writer.
  void SetHook(std::function<void(const std::string& method, const std::string& path)> hook);

  // "METHOD /path?query" of every request, in order.
  std::vector<std::string> Requests() const;
  // Requests that changed stored objects (dry runs do not).
  int Writes() const;
  // The DeleteOptions of the last delete.
  nlohmann::json LastDeleteOptions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::kube::testing
