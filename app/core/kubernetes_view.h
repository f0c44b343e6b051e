#pragma once
// What the Kubernetes screens decide without widgets: the text form of the
// server's JSON, the rows' texts, the namespace and GPU choices, the request
// bodies of the workload, model-server and Helm forms, their review texts and
// the Helm form's checks.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/record_types.h"

namespace vl::app {

// A text as it is, a number in decimal, a boolean as "true"/"false", an object
// as "{name: value, ...}" in the order received; null is empty.
std::string kubeText(const Json& v);
// The member `key` of an object in text form ("" when absent).
std::string kubeField(const Json& obj, const char* key);
// The objects of the list under `key` (none when absent or not a list).
std::vector<Json> kubeItems(const Json& answer, const char* key);
// The texts of the list under `key`.
std::vector<std::string> kubeTexts(const Json& answer, const char* key);

// Clusters. Local means a non-empty `localKindName`.
bool kubeIsLocal(const Json& cluster);
std::string kubeClusterSubtitle(const Json& cluster);

// The overview's rows.
std::string kubeNodeSubtitle(const Json& node);
std::string kubeDeploymentTitle(const Json& d);
std::string kubeDeploymentSubtitle(const Json& d);
std::string kubePodSubtitle(const Json& pod);
std::string kubeEventTitle(const Json& e);
std::string kubeEventSubtitle(const Json& e);
std::string kubeSectionTitle(const std::string& name, size_t count);

// The distinct GPU resource names of all nodes, sorted by character codes.
std::vector<std::string> kubeGpuResources(const std::vector<Json>& nodes);
// The filter's choices: the namespaces, then the filter when they lack it.
std::vector<std::string> kubeNamespaceChoices(const std::vector<std::string>& namespaces,
                                              const std::optional<std::string>& filter);
// The namespace a form starts on: the filter, else "default" when listed,
// else the first one ("" for none).
std::string kubeInitialNamespace(const std::vector<std::string>& namespaces,
                                 const std::optional<std::string>& filter);
// A decimal whole number, surrounding white space ignored; 0 otherwise.
int64_t kubeWholeNumber(const QString& text);

// The workload form: its texts as typed and its choices.
struct WorkloadForm {
  std::string ns, name, image, cpu, memory, replicas, gpuCount;
  std::string gpuResource;  // "" for none
  std::vector<std::string> namespaceChoices, gpuChoices;
};
// The form opened for a new workload (no `existing`) or an update.
WorkloadForm kubeWorkloadForm(const std::vector<std::string>& namespaces,
                              const std::vector<std::string>& gpuResources,
                              const std::optional<std::string>& filter, const Json* existing);
Json kubeWorkloadRequest(const WorkloadForm& form);
std::string kubeWorkloadReview(const Json& request, const Json* existing, const Json& answer);
std::string kubeRollbackText(const std::string& ns, const std::string& name, int64_t revision);

// The model-server form.
struct ModelServerForm {
  std::string ns, name = "ollama", model, cpu = "2", memory = "4Gi", storageGi = "20",
                  gpuCount = "0";
  std::string gpuResource;
};
Json kubeModelServerRequest(const ModelServerForm& form);
std::string kubeModelServerReview(const Json& request, const Json& answer);

// Helm.
std::string kubeHelmReleaseSubtitle(const Json& release);
// The largest chart accepted.
constexpr int64_t kHelmChartLimit = 8'388'608;
// The first refusal of an install, in order: no file, values not JSON, not an
// object, size unknown or over the limit.
std::optional<std::string> kubeHelmCheck(bool haveFile, const std::string& values,
                                         std::optional<int64_t> size);
// The install body; `values` has passed kubeHelmCheck.
Json kubeHelmRequest(const std::string& ns, const std::string& name, const QByteArray& chart,
                     const std::string& values);
std::string kubeHelmReview(const Json& answer, const std::string& ns, const std::string& file);

}  // namespace vl::app
