// Revisions, rollback and removal of managed Deployments. The history is the
// cluster's own: the ReplicaSets the Deployment controller numbered.
#include <algorithm>
#include <charconv>
#include <ctime>

#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/kubernetes/kubernetes.h"

namespace vl::api {

using json = nlohmann::json;

namespace {

// Lists the revisions of a managed Deployment, puts an earlier one back and deletes the
// Deployment. Each handler first calls managedDeployment, which has already written the error
// answer when it returns nothing, so the handler just returns. Listing and rollback then read the
// namespace's ReplicaSets and pass them to ownedRevisions, which gives a sorted list for display
// and a map from revision number to ReplicaSet for finding the rollback target. Nothing is stored
// here; every request reads the cluster again.
constexpr size_t kRollbackBodyLimit = 1024;

// A missing path and a value of another type both read as "". The contains test comes first
// because at throws on a missing path.
std::string text(const json& j, const json::json_pointer& p) {
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : "";
}

// Accepts only a string that is a number from end to end: "12" gives 12, while "", "12a", "+3" and
// a value too large for 64 bits give nothing. "-1" does parse, so callers check the range
// themselves.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// In a JSON pointer "~1" stands for a slash, so the key read is deployment.kubernetes.io/revision.
// A plain slash would be taken as a further level.
std::string revisionOf(const json& obj) {
  return text(obj, "/metadata/annotations/deployment.kubernetes.io~1revision"_json_pointer);
}

// Takes a pod template and looks at its first container only; other containers do not show in the
// result. An absent or empty list gives "".
std::string firstImage(const json& tmpl) {
  auto p = "/spec/containers"_json_pointer;
  if (!tmpl.contains(p) || !tmpl.at(p).is_array() || tmpl.at(p).empty()) return "";
  const json& c = tmpl.at(p)[0];
  return c.is_object() && c.contains("image") && c["image"].is_string()
             ? c["image"].get<std::string>()
             : "";
}

// RFC 3339 in UTC with whole seconds, as the API writes times.
std::string utcSeconds(const std::string& t) {
  // For example, 12:00:00.5+02:00 parses up to the seconds, loses ".5", and has 2 * 3600 = 7200
  // seconds taken off, giving 10:00:00Z.
  std::tm tm{};
  const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // Text that does not parse, the empty string included, is passed on unchanged.
  if (!end) return t;
  std::time_t secs = timegm(&tm);
  std::string_view rest(end);
  // The fraction is cut off, not rounded, and has to go first so that the offset is next in line.
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
  }
  // Only the six-character form such as "+02:00" shifts the time; a "Z" leaves it as it is.
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-')) {
    int off = ((rest[1] - '0') * 10 + (rest[2] - '0')) * 3600 +
              ((rest[4] - '0') * 10 + (rest[5] - '0')) * 60;
    // A positive offset is ahead of UTC and is subtracted; a negative one is added.
    secs -= rest[0] == '+' ? off : -off;
  }
  std::tm out{};
  gmtime_r(&secs, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &out);
  return buf;
}

}  // namespace

std::pair<std::vector<kubernetesRevision>, std::map<int64_t, json>> ownedRevisions(
    const json& deployment, const std::vector<json>& replica_sets) {
  // Falls back to 0 when the Deployment has no readable revision. Entries of 0 or less are skipped
  // below, so then no revision is marked current.
  int64_t current = decimal(revisionOf(deployment)).value_or(0);
  std::string uid = text(deployment, "/metadata/uid"_json_pointer);
  std::vector<kubernetesRevision> list;
  std::map<int64_t, json> by;
  for (const auto& rs : replica_sets) {
    bool owned = false;
    auto refs = "/metadata/ownerReferences"_json_pointer;
    // The owner must match by uid, not by name: ReplicaSets left from an earlier Deployment of the
    // same name do not count as history.
    if (rs.contains(refs) && rs.at(refs).is_array())
      for (const auto& o : rs.at(refs))
        if (o.is_object() && o.value("uid", json()) == uid &&
            o.value("kind", json()) == "Deployment")
          owned = true;
    auto n = decimal(revisionOf(rs));
    if (!owned || uid.empty() || !n || *n <= 0) continue;
    by[*n] = rs;
    list.push_back({*n, firstImage(rs.value("/spec/template"_json_pointer, json::object())),
                    utcSeconds(text(rs, "/metadata/creationTimestamp"_json_pointer)),
                    *n == current});
  }
  // Newest first. If two ReplicaSets carry the same number, both stay listed in the order the
  // cluster gave, while the map keeps the later one.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.Revision > b.Revision; });
  return {std::move(list), std::move(by)};
}

namespace {

// Collects the ReplicaSets of the whole namespace, whoever owns them; ownedRevisions does the
// filtering. A failed listing returns the error and drops what had been gathered.
Result<std::vector<json>> replicaSets(kube::Client& c, const Context& ctx, std::string_view ns) {
  std::vector<json> out;
  if (auto st = c.ListAll(ctx, kube::kReplicaSets, ns, 500,
                          [&](json&& rs) { out.push_back(std::move(rs)); });
      !st)
    return Fail(st.error());
  return out;
}

}  // namespace

// Writes the answer itself on any failure, so a caller must not write another. The refusal text is
// the caller's, sent with 403 when the Deployment exists but is not managed.
std::optional<KubernetesAPI::ManagedDeployment> KubernetesAPI::managedDeployment(
    Request& r, Response& w, std::string_view refusal) const {
  auto cl = client(r.ctx, r.PathValue("id"));
  if (!cl) {
    error(w, cl.error());
    return std::nullopt;
  }
  ManagedDeployment m{
      std::move(*cl), {}, std::string(r.PathValue("namespace")), std::string(r.PathValue("name"))};
  auto d = m.cluster.client->Get(r.ctx, kube::kDeployments, m.ns, m.name);
  if (!d) {
    error(w, d.error());
    return std::nullopt;
  }
  if (!isManaged(*d)) {
    httpserver::Error(w, refusal, 403);
    return std::nullopt;
  }
  m.deployment = std::move(*d);
  return m;
}

void KubernetesAPI::revisions(Request& r, Response& w) const {
  auto m = managedDeployment(r, w, "only Vantorelwick-managed deployments have a managed history");
  if (!m) return;
  auto sets = replicaSets(*m->cluster.client, r.ctx, m->ns);
  if (!sets) return error(w, sets.error());
  auto [list, by] = ownedRevisions(m->deployment, *sets);
  // The ordered type keeps the keys in the order written here; plain json would sort them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : list)
    out.push_back({{"revision", e.Revision},
                   {"image", e.Image},
                   {"createdAt", e.CreatedAt},
                   {"current", e.Current}});
  httpserver::WriteJSON(w, 200, out);
}

void KubernetesAPI::rollbackWorkload(Request& r, Response& w) const {
  auto body = decodeLimited(r.body, kRollbackBodyLimit);
  int64_t target = 0;
  // Checked before the cluster is contacted. The target starts at 0, so a body that leaves it
  // unset also fails the test for less than 1.
  if (!body || !(body->is_object() || body->is_null()) || !body::Int(*body, "revision", target) ||
      target < 1)
    return httpserver::Error(w, "valid revision is required", 400);
  auto m = managedDeployment(r, w, "only Vantorelwick-managed deployments can be rolled back");
  if (!m) return;
  kube::Client& c = *m->cluster.client;
  const json& d = m->deployment;
  const std::string &ns = m->ns, &name = m->name;
  auto sets = replicaSets(c, r.ctx, ns);
  if (!sets) return error(w, sets.error());
  auto [list, by] = ownedRevisions(d, *sets);
  auto it = by.find(target);
  if (it == by.end()) return httpserver::Error(w, "revision not found", 404);
  if (revisionOf(d) == std::to_string(target))
    return httpserver::Error(w, "revision is already current", 409);
  // Copies the Deployment as read and swaps only the pod template, so the replica count, the
  // selector and the other settings stay as they are now.
  json next = d;
  next["spec"]["template"] = it->second.value("/spec/template"_json_pointer, json::object());
  auto tl = kube::LabelsOf(next["spec"]["template"]);
  auto ml = "/spec/selector/matchLabels"_json_pointer;
  // Each selector label must be in the old template with the same value, since Kubernetes refuses
  // a Deployment whose selector does not match its template. With selector app=web and a template
  // labelled app=api the answer is 409, and no update is sent.
  if (d.contains(ml) && d.at(ml).is_object()) {
    for (const auto& [k, v] : d.at(ml).items()) {
      auto have = tl.find(k);
      if (!v.is_string() || (have == tl.end() ? "" : have->second) != v.get<std::string>())
        return httpserver::Error(w, "revision selector no longer matches deployment", 409);
    }
  }
  bool dry = dryRun(r);
  // A dry run takes the same path through every check and the update call; only the flag differs,
  // and the audit entry is left out.
  auto up = c.Update(r.ctx, kube::kDeployments, ns, name, next, dry);
  if (!up) return error(w, up.error());
  if (!dry)
    audit(r, "kubernetes.workload.rollback", "kubernetes_deployment", ns + "/" + name,
          "rolled back Kubernetes deployment to revision " + std::to_string(target));
  // Name, namespace and image come from the object the cluster returned, not from the one sent.
  httpserver::WriteJSON(
      w, 200,
      nlohmann::ordered_json{
          {"name", text(*up, "/metadata/name"_json_pointer)},
          {"namespace", text(*up, "/metadata/namespace"_json_pointer)},
          {"targetRevision", target},
          {"image", firstImage(up->value("/spec/template"_json_pointer, json::object()))},
          {"dryRun", dry}});
}

void KubernetesAPI::deleteWorkload(Request& r, Response& w) const {
  auto m = managedDeployment(r, w, "only Vantorelwick-managed deployments can be deleted");
  if (!m) return;
  kube::Client& c = *m->cluster.client;
  const json& d = m->deployment;
  const std::string &ns = m->ns, &name = m->name;
  // The uid precondition keeps a Deployment recreated meanwhile under the
  // same name from being removed in its place.
  json opts = {{"kind", "DeleteOptions"},
               {"apiVersion", "v1"},
               {"propagationPolicy", "Background"},
               {"preconditions", {{"uid", text(d, "/metadata/uid"_json_pointer)}}}};
  // Background propagation lets the call return before the ReplicaSets and pods are gone.
  auto del = c.Delete(r.ctx, kube::kDeployments, ns, name, opts);
  if (!del) {
    // Covers a Deployment that vanished between the read above and this call.
    if (del.error().Is(kube::ErrNotFound)) return httpserver::Error(w, "deployment not found", 404);
    return error(w, del.error());
  }
  audit(r, "kubernetes.workload.delete", "kubernetes_deployment", ns + "/" + name,
        "deleted Kubernetes deployment");
  w.status = 204;
}

}  // namespace vl::api
