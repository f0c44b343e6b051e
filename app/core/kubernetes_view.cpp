/*
 * Builds the texts, form contents and request bodies of the Kubernetes screens from JSON answers
 * whose members may be absent or of another type. Lookups mostly go through member(), which gives
 * null instead of failing, and kubeText(), which shows null as nothing, so an incomplete answer
 * leaves a gap in a text. A form holds plain text: kubeWorkloadForm() fills it,
 * kubeWorkloadRequest() converts it to JSON, and kubeWorkloadReview() prints that request beside
 * the server's answer. The Helm functions follow a similar path, with kubeHelmCheck() coming
 * before kubeHelmRequest().
 */
#include "app/core/kubernetes_view.h"

#include <algorithm>
#include <set>

#include "internal/shared/json/json.h"

namespace vl::app {

namespace {

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // Text of blanks alone has no first character to start from, so it ends here before npos could
  // reach substr().
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

int64_t whole(const std::string& s) {
  return kubeWholeNumber(QString::fromStdString(s));
}

// A member taken from `existing` unless it is absent or null.
std::string fromExisting(const Json* existing, const char* key, const char* fallback) {
  // contains() has to come before the lookup: operator[] on a const object must not be given a key
  // that is absent.
  if (!existing || !existing->is_object() || !existing->contains(key) || (*existing)[key].is_null())
    return fallback;
  // Numbers become text for the form's fields, so 3 replicas give "3". An empty string is kept as
  // it is and does not bring in the fallback.
  return kubeText((*existing)[key]);
}

// Returns a reference into `obj`, or to one static null that outlives the call, so lookups can be
// chained without testing each step. The result must not be used after `obj` is gone.
const Json& member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string placements(const Json& answer) {
  const Json& p = member(member(answer, "schedule"), "placements");
  // An absent placement is shown as "{}", because kubeText() would leave the line blank.
  return p.is_null() ? "{}" : kubeText(p);
}

}  // namespace

// Makes text for reading, not JSON: strings and keys lose their quotes at every depth. For example
// {"cpu":"2","ids":[1,2]} becomes {cpu: 2, ids: [1, 2]}, and a null inside an object leaves its
// key with nothing after the colon.
std::string kubeText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_object() || v.is_array()) {
    bool object = v.is_object();
    std::string out = object ? "{" : "[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      if (object) out += it.key() + ": ";
      out += kubeText(it.value());
    }
    return out + (object ? "}" : "]");
  }
  return vl::json::Dump(v);
}

std::string kubeField(const Json& obj, const char* key) {
  return kubeText(member(obj, key));
}

// The items are copies, so they stay valid after the answer is gone. Entries that are not objects
// are skipped, and a missing list gives an empty one, so the count can be smaller than the list in
// the answer.
std::vector<Json> kubeItems(const Json& answer, const char* key) {
  std::vector<Json> out;
  const Json& list = member(answer, key);
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const Json& e : list)
    if (e.is_object()) out.push_back(e);
  return out;
}

std::vector<std::string> kubeTexts(const Json& answer, const char* key) {
  std::vector<std::string> out;
  const Json& list = member(answer, key);
  if (!list.is_array()) return out;
  for (const Json& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A missing, null or empty name all count as not local, since each of them reads as empty text.
bool kubeIsLocal(const Json& cluster) {
  return !kubeField(cluster, "localKindName").empty();
}

std::string kubeClusterSubtitle(const Json& cluster) {
  std::string api = kubeField(cluster, "apiServer");
  return kubeIsLocal(cluster) ? "Local kind \u2022 " + api : api;
}

std::string kubeNodeSubtitle(const Json& node) {
  const Json& gpu = member(node, "gpu");
  std::string out = "Capacity: CPU " + kubeField(node, "cpu") + " \u00b7 Memory " +
                    kubeField(node, "memory") + " \u00b7 GPU " +
                    (gpu.is_null() ? "{}" : kubeText(gpu));
  // Without usage figures the second line is left out entirely, while the capacity line is always
  // there.
  const Json& usage = member(node, "usage");
  if (!usage.is_null()) out += "\nUsage: " + kubeText(usage);
  return out;
}

std::string kubeDeploymentTitle(const Json& d) {
  return kubeField(d, "namespace") + "/" + kubeField(d, "name");
}

std::string kubeDeploymentSubtitle(const Json& d) {
  return kubeField(d, "image") + " \u00b7 " + kubeField(d, "ready") + "/" +
         kubeField(d, "replicas") + " ready \u00b7 " + kubeField(d, "status");
}

std::string kubePodSubtitle(const Json& pod) {
  std::string out = kubeField(pod, "phase");
  std::string reason = kubeField(pod, "reason");
  if (!reason.empty()) out += " \u00b7 " + reason;
  return out + " \u00b7 " + kubeField(pod, "node");
}

std::string kubeEventTitle(const Json& e) {
  return kubeField(e, "reason") + " \u00b7 " + kubeField(e, "object");
}

std::string kubeEventSubtitle(const Json& e) {
  return kubeField(e, "namespace") + ": " + kubeField(e, "message");
}

std::string kubeSectionTitle(const std::string& name, size_t count) {
  return name + " (" + std::to_string(count) + ")";
}

std::vector<std::string> kubeGpuResources(const std::vector<Json>& nodes) {
  // The set merges the nodes' resource names and sorts them: nodes with {"b":1} and {"a":2,"b":4}
  // give a, b. Only the names count, so a resource with amount 0 is listed too.
  std::set<std::string> names;
  for (const Json& n : nodes) {
    const Json& gpu = member(n, "gpu");
    if (gpu.is_object())
      for (auto it = gpu.begin(); it != gpu.end(); ++it) names.insert(it.key());
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> kubeNamespaceChoices(const std::vector<std::string>& namespaces,
                                              const std::optional<std::string>& filter) {
  std::vector<std::string> out = namespaces;
  // A filter missing from the list is added at the end, so that the current choice can be found
  // among the choices.
  if (filter && std::find(out.begin(), out.end(), *filter) == out.end()) out.push_back(*filter);
  return out;
}

// The order of preference is the filter, then "default" if it is listed, then the first namespace,
// and empty text when there are none.
std::string kubeInitialNamespace(const std::vector<std::string>& namespaces,
                                 const std::optional<std::string>& filter) {
  if (filter) return *filter;
  if (std::find(namespaces.begin(), namespaces.end(), "default") != namespaces.end())
    return "default";
  return namespaces.empty() ? "" : namespaces.front();
}

// Zero stands for anything that is not a base 10 integer within 64 bits, including empty text: "
// 12 " gives 12, but "2.5" and "abc" give 0. A caller cannot tell these from a typed 0.
int64_t kubeWholeNumber(const QString& text) {
  bool ok = false;
  qlonglong n = text.trimmed().toLongLong(&ok, 10);
  return ok ? static_cast<int64_t>(n) : 0;
}

// A null `existing` means a form for a new workload, filled with the defaults below; otherwise its
// values take their place member by member.
WorkloadForm kubeWorkloadForm(const std::vector<std::string>& namespaces,
                              const std::vector<std::string>& gpuResources,
                              const std::optional<std::string>& filter, const Json* existing) {
  WorkloadForm f;
  f.name = fromExisting(existing, "name", "");
  f.image = fromExisting(existing, "image", "");
  f.cpu = fromExisting(existing, "cpu", "250m");
  f.memory = fromExisting(existing, "memory", "512Mi");
  f.replicas = fromExisting(existing, "replicas", "1");
  f.gpuCount = fromExisting(existing, "gpuCount", "0");
  std::string ns = fromExisting(existing, "namespace", "");
  // The workload's own namespace wins over the filter, even when it is empty text; only an absent
  // or null one falls back to the initial choice.
  f.ns = existing && !member(*existing, "namespace").is_null()
             ? ns
             : kubeInitialNamespace(namespaces, filter);
  if (existing) f.gpuResource = kubeField(*existing, "gpuResource");
  // Passes the chosen namespace instead of the filter, so an existing workload's namespace is
  // among the choices even if the list lacks it.
  f.namespaceChoices = kubeNamespaceChoices(namespaces, f.ns);
  f.gpuChoices = gpuResources;
  // The workload may name a resource that is not in the list passed in; it is added so the form
  // can still show the value it holds.
  if (!f.gpuResource.empty() &&
      std::find(f.gpuChoices.begin(), f.gpuChoices.end(), f.gpuResource) == f.gpuChoices.end())
    f.gpuChoices.push_back(f.gpuResource);
  return f;
}

// Typed fields are trimmed and the counts become JSON numbers. The namespace and GPU resource are
// sent exactly as the form holds them.
Json kubeWorkloadRequest(const WorkloadForm& f) {
  return Json{{"namespace", f.ns},
              {"name", trimmed(f.name)},
              {"image", trimmed(f.image)},
              {"cpu", trimmed(f.cpu)},
              {"memory", trimmed(f.memory)},
              {"replicas", whole(f.replicas)},
              {"gpuCount", whole(f.gpuCount)},
              {"gpuResource", f.gpuResource}};
}

// The workload's values are read from the request, so the user confirms what will be sent; only
// the placement comes from the answer. The last line is fixed text, so this must be called only
// after the dry run has succeeded.
std::string kubeWorkloadReview(const Json& r, const Json* existing, const Json& answer) {
  std::string out = kubeField(r, "namespace") + "/" + kubeField(r, "name") + "\n";
  if (existing) out += "Current image: " + kubeField(*existing, "image") + "\n";
  out += "Image: " + kubeField(r, "image") + "\nReplicas: " + kubeField(r, "replicas") +
         "\nCPU: " + kubeField(r, "cpu") + " \u00b7 Memory: " + kubeField(r, "memory") +
         "\nGPU: " + kubeField(r, "gpuCount") + " " + kubeField(r, "gpuResource") +
         "\n\nEstimated placement: " + placements(answer) +
         "\nKubernetes dry-run validation passed.";
  return out;
}

// Nothing is checked here either: the sentence about the dry run holds only if the caller has
// already run it.
std::string kubeRollbackText(const std::string& ns, const std::string& name, int64_t revision) {
  return "Restore " + ns + "/" + name + " to revision " + std::to_string(revision) +
         "? Kubernetes dry-run validation passed.";
}

Json kubeModelServerRequest(const ModelServerForm& f) {
  return Json{{"namespace", f.ns},
              {"name", trimmed(f.name)},
              {"model", trimmed(f.model)},
              {"cpu", trimmed(f.cpu)},
              {"memory", trimmed(f.memory)},
              {"storageGi", whole(f.storageGi)},
              {"gpuResource", f.gpuResource},
              {"gpuCount", whole(f.gpuCount)}};
}

std::string kubeModelServerReview(const Json& r, const Json& answer) {
  return kubeField(r, "namespace") + "/" + kubeField(r, "name") + " \u00b7 " +
         kubeField(r, "model") + "\nCPU " + kubeField(r, "cpu") + " \u00b7 RAM " +
         kubeField(r, "memory") + " \u00b7 Storage " + kubeField(r, "storageGi") + " GiB\nGPU " +
         kubeField(r, "gpuCount") + " " + kubeField(r, "gpuResource") +
         "\nEstimated placement: " + placements(answer) +
         "\n\nThe model will download before the service becomes ready.";
}

std::string kubeHelmReleaseSubtitle(const Json& rel) {
  return kubeField(rel, "chart") + " " + kubeField(rel, "chartVersion") + " \u00b7 " +
         kubeField(rel, "status") + " \u00b7 revision " + kubeField(rel, "revision");
}

// Returns the message for the first rule that fails, or nullopt when the input can be sent. The
// file comes first, so the user is asked for a chart before hearing about the values.
std::optional<std::string> kubeHelmCheck(bool haveFile, const std::string& values,
                                         std::optional<int64_t> size) {
  if (!haveFile) return "Select a .tgz Helm chart first.";
  Json parsed = vl::json::TryParseOrdered(values);
  // TryParseOrdered() reports bad text through a discarded value, so this test has to come before
  // the value is used.
  if (parsed.is_discarded()) return "Values must be valid JSON.";
  if (!parsed.is_object()) return "Values must be a JSON object.";
  // An unknown size is refused with the same message as one over the limit; a chart of exactly
  // kHelmChartLimit passes.
  if (!size || *size > kHelmChartLimit) return "Chart must be 8 MB or smaller.";
  return std::nullopt;
}

// Parses the values again without looking at the outcome, so the text must have passed
// kubeHelmCheck() first. The chart goes as base64 because a JSON string cannot carry raw bytes.
Json kubeHelmRequest(const std::string& ns, const std::string& name, const QByteArray& chart,
                     const std::string& values) {
  return Json{{"namespace", ns},
              {"name", trimmed(name)},
              {"chartBase64", chart.toBase64().toStdString()},
              {"values", vl::json::TryParseOrdered(values)}};
}

// Name, chart and version are what the server read from the upload, while namespace and file name
// are the caller's own. As with the other reviews, call it only after a successful dry run.
std::string kubeHelmReview(const Json& answer, const std::string& ns, const std::string& file) {
  return kubeField(answer, "name") + " \u00b7 " + kubeField(answer, "chart") + " " +
         kubeField(answer, "chartVersion") + "\nNamespace: " + ns + "\nChart: " + file +
         "\n\nHelm server dry-run passed.";
}

}  // namespace vl::app
