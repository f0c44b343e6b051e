#include "internal/quorlane/kube/testsupport/fake_cluster.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/kube/selector.h"
#include "internal/shared/testsupport/tempdir.h"
#include "internal/shared/text/base64.h"

namespace vl::kube::testing {
namespace {

using json = nlohmann::json;

// One row of the resource table. An empty group means the core API: pods give "v1" and "pods",
// while deployments give "apps/v1" and "deployments.apps", the form used in error messages.
struct Kind {
  std::string plural, kind, group, version;
  bool namespaced;
  std::string APIVersion() const { return group.empty() ? version : group + "/" + version; }
  std::string Qualified() const { return group.empty() ? plural : plural + "." + group; }
};

// Routing and the discovery answers both read this table, so a row added here is served and
// advertised at once. The static vector is never changed, which keeps the pointers returned by the
// lookups below valid.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"namespaces", "Namespace", "", "v1", false},
      {"nodes", "Node", "", "v1", false},
      {"pods", "Pod", "", "v1", true},
      {"events", "Event", "", "v1", true},
      {"resourcequotas", "ResourceQuota", "", "v1", true},
      {"services", "Service", "", "v1", true},
      {"persistentvolumeclaims", "PersistentVolumeClaim", "", "v1", true},
      {"secrets", "Secret", "", "v1", true},
      {"deployments", "Deployment", "apps", "v1", true},
      {"replicasets", "ReplicaSet", "apps", "v1", true},
  };
  return k;
}

// Both parts must match: "deployments" under "v1" gives null, which the router turns into a 404.
const Kind* kindOf(std::string_view api_version, std::string_view plural) {
  for (const auto& k : kinds())
    if (k.plural == plural && k.APIVersion() == api_version) return &k;
  return nullptr;
}

// Plurals are unique in the table, so callers that have no API version can look up by plural
// alone.
const Kind* kindByPlural(std::string_view plural) {
  for (const auto& k : kinds())
    if (k.plural == plural) return &k;
  return nullptr;
}

// Builds the key of the objects map. Cluster-scoped objects have an empty namespace, as in
// "nodes//n1", so the two slashes are there for them too. All objects of a kind, and within it of
// a namespace, are adjacent in the map, which the prefix scans rely on.
std::string key(const std::string& plural, const std::string& ns, const std::string& name) {
  return plural + "/" + ns + "/" + name;
}

// UTC in whole seconds, so two objects created within the same second carry equal timestamps.
// gmtime_r writes to the local tm and shares no buffer between handler threads.
std::string now() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json status(int code, const std::string& reason, const std::string& message) {
  return json{{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
              {"status", "Failure"}, {"message", message}, {"reason", reason},
              {"code", code}};
}

// Gives "" for a missing path and for a value that is not a string, so callers can read fields of
// client input without a type error being thrown.
std::string strOf(const json& j, const json::json_pointer& p) {
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : "";
}

// The pod template without the label the controller adds, for comparisons.
json bareTemplate(json t) {
  // The argument is a copy, so the caller's template keeps its label. The check keeps operator[]
  // from creating an empty labels object, which would make two otherwise equal templates differ.
  if (t.contains("/metadata/labels"_json_pointer))
    t["metadata"]["labels"].erase("pod-template-hash");
  return t;
}

// Hashes the dumped JSON without the added label, so a template gives the same name suffix before
// and after it is put into a ReplicaSet. Object keys are dumped in sorted order, so the order in
// which a client sent them has no effect. The product wraps modulo 2^64 by design.
std::string templateHash(const json& t) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bareTemplate(t).dump()) h = (h ^ c) * 1099511628211ull;
  static const char* kAlnum = "bcdfghjklmnpqrstvwxz2456789";
  std::string s;
  // Writes ten base-27 digits, lowest first; kAlnum has exactly 27 characters, so the index stays
  // in range.
  for (int i = 0; i < 10; ++i, h /= 27) s += kAlnum[h % 27];
  return s;
}

}  // namespace

// State shared by the handler threads and the test's own thread. The key pairs and the server are
// set up during construction and are used without the lock; the members below mu are guarded by
// it.
struct FakeCluster::Impl {
  testsupport::TempDir dir{"kubefake"};
  KeyPair ca = MakeCA("fake-kubernetes-ca");
  KeyPair client_ca = MakeCA("fake-kubernetes-client-ca");
  std::unique_ptr<httpserver::Server> server;
  std::thread serve;

  // The methods of Impl never lock it themselves: the caller must already hold it, and since
  // std::mutex is not recursive, locking again from within them would deadlock. Mutable so that
  // const accessors can lock.
  mutable std::mutex mu;
  std::map<std::string, std::string> tokens;  // token -> user
  std::map<std::string, std::string> basic;   // user -> password
  std::vector<std::string> forbidden;
  std::map<std::string, json> objects;      // key order, as etcd lists them
  std::map<std::string, std::string> logs;  // ns/pod/container -> text
  std::map<std::string, json> usage;
  // One counter for all objects, so a later write has a higher version whatever its kind. The
  // first one handed out is 101.
  uint64_t rv = 100;
  uint64_t uid = 0;
  bool metrics = true;
  bool html = false;
  std::optional<std::string> raw;  // every answer: 200 with this JSON text
  std::chrono::milliseconds delay{0};
  std::vector<std::string> requests;
  // Counts creates, updates and deletes that came over HTTP and took effect. Dry runs, refused
  // requests and the direct Put and Remove calls leave it alone.
  int writes = 0;
  // Options of the latest DELETE that found its object and passed the uid precondition, dry runs
  // included.
  json last_delete;
  std::function<void(const std::string&, const std::string&)> hook;
  // Each entry is used up by the first request it matches.
  std::vector<std::pair<std::string, std::string>> lose;  // method, path prefix

  std::string nextRV() { return std::to_string(++rv); }
  // Zero-padded to twelve hex digits: the first uid ends in 000000000001. Values are never reused,
  // which lets ownership be decided by uid.
  std::string nextUID() { return fmt::format("0f1e2d3c-0000-4000-8000-{:012x}", ++uid); }

  // Fills in what the API server sets on a create; `existing` for an update.
  void stamp(const Kind& k, json& obj, const json* existing) {
    // Server-owned fields are overwritten whatever the client sent. The version and kind come from
    // the route's table row, not from the body.
    obj["apiVersion"] = k.APIVersion();
    obj["kind"] = k.kind;
    auto& m = obj["metadata"];
    if (!k.namespaced) m.erase("namespace");
    if (existing) {
      // Identity survives an update: the replacement body takes the uid and creation time of the
      // stored object, so ReplicaSets that refer to the uid remain owned.
      m["uid"] = (*existing)["metadata"]["uid"];
      m["creationTimestamp"] = (*existing)["metadata"]["creationTimestamp"];
      if (k.plural == "deployments") {
        int64_t gen = (*existing)["metadata"].value("generation", 1);
        // Generation follows the spec alone. At generation 3, an update that only changes
        // annotations stays at 3, and one that changes the image gives 4.
        if ((*existing).value("spec", json::object()) != obj.value("spec", json::object())) ++gen;
        m["generation"] = gen;
        // An update replaces the whole object, so a body without status would otherwise wipe the
        // status recorded so far.
        if (existing->contains("status") && !obj.contains("status"))
          obj["status"] = (*existing)["status"];
      }
    } else {
      m["uid"] = nextUID();
      m["creationTimestamp"] = now();
      if (k.plural == "deployments") m["generation"] = 1;
    }
    if (k.plural == "deployments") defaultDeployment(obj);
  }

  // Fills only keys that are absent, so a value set by the client, such as replicas 0, is kept.
  static void defaultDeployment(json& d) {
    auto& spec = d["spec"];
    if (!spec.contains("replicas")) spec["replicas"] = 1;
    if (!spec.contains("strategy"))
      spec["strategy"] = {{"type", "RollingUpdate"},
                          {"rollingUpdate", {{"maxUnavailable", "25%"}, {"maxSurge", "25%"}}}};
    if (!spec.contains("revisionHistoryLimit")) spec["revisionHistoryLimit"] = 10;
    if (!spec.contains("progressDeadlineSeconds")) spec["progressDeadlineSeconds"] = 600;
  }

  // What validation refuses, as the API's 422 text; empty when valid.
  static std::string invalid(const Kind& k, const json& obj) {
    std::string name = strOf(obj, "/metadata/name"_json_pointer);
    // Other kinds are accepted without any check of their contents.
    if (k.plural != "deployments") return "";
    auto sel = Selector::FromLabelSelector(obj.value("/spec/selector"_json_pointer, json()));
    Labels tl = LabelsOf(obj.value("/spec/template"_json_pointer, json::object()));
    // A missing selector reads as null and yields an empty Selector, which would select
    // everything; it is refused together with one that fails to parse or does not match the
    // template's labels.
    if (!sel || sel->Empty() || !sel->Matches(tl))
      return fmt::format(
          "Deployment.apps \"{}\" is invalid: spec.template.metadata.labels: Invalid value: "
          "`selector` does not match template `labels`",
          name);
    auto cs = obj.value("/spec/template/spec/containers"_json_pointer, json::array());
    // Must come before the loop below, which would pass an empty list without complaint.
    if (!cs.is_array() || cs.empty())
      return fmt::format(
          "Deployment.apps \"{}\" is invalid: spec.template.spec.containers: Required value", name);
    for (const auto& c : cs)
      if (c.value("image", "").empty() || c.value("name", "").empty())
        return fmt::format(
            "Deployment.apps \"{}\" is invalid: spec.template.spec.containers[0].image: Required "
            "value",
            name);
    return "";
  }

  // The Deployment controller's part that the tests need: revisions.
  void reconcile(const std::string& ns, const std::string& name) {
    // Finds the ReplicaSets owned by the Deployment, picks or creates the one for its current
    // template, gives it the newest revision and scales the others to zero. Everything completes
    // in this one call, so no rollout is ever seen half done. A Deployment that is not in the map
    // is ignored.
    auto dk = key("deployments", ns, name);
    auto it = objects.find(dk);
    if (it == objects.end()) return;
    json& d = it->second;
    std::string duid = d["metadata"]["uid"];
    json tmpl = d["spec"].value("template", json::object());
    int64_t max_rev = 0;
    std::string same;
    std::vector<std::string> owned;
    // One pass collects the owned sets, their highest revision and the set whose template equals
    // the current one. If several match, the last in key order is taken.
    for (auto& [k, rs] : objects) {
      if (!k.starts_with("replicasets/" + ns + "/")) continue;
      bool mine = false;
      for (const auto& o : rs["metadata"].value("ownerReferences", json::array()))
        if (o.value("uid", "") == duid && o.value("kind", "") == "Deployment") mine = true;
      if (!mine) continue;
      owned.push_back(k);
      // A missing annotation reads as "" and counts as revision 0. In the JSON pointer, ~1 stands
      // for the slash inside the annotation's key.
      int64_t r = std::atoll(
          strOf(rs, "/metadata/annotations/deployment.kubernetes.io~1revision"_json_pointer)
              .c_str());
      max_rev = std::max(max_rev, r);
      // Both sides drop the hash label; the stored template carries it and the Deployment's does
      // not, so a plain comparison would never match.
      if (bareTemplate(rs["spec"]["template"]) == bareTemplate(tmpl)) same = k;
    }
    int64_t rev = max_rev;
    std::string hash = templateHash(tmpl);
    int64_t replicas = d["spec"].value("replicas", 1);
    if (same.empty()) {
      // A template not seen before gets the next number: 1 for a new Deployment, 4 when the
      // highest so far is 3.
      rev = max_rev + 1;
      json rs;
      rs["metadata"] = {
          {"name", name + "-" + hash},
          {"namespace", ns},
          {"labels", tmpl.value("/metadata/labels"_json_pointer, json::object())},
          {"annotations", {{"deployment.kubernetes.io/revision", std::to_string(rev)}}},
          {"ownerReferences", json::array({{{"apiVersion", "apps/v1"},
                                            {"kind", "Deployment"},
                                            {"name", name},
                                            {"uid", duid},
                                            {"controller", true},
                                            {"blockOwnerDeletion", true}}})}};
      // The hash goes into the set's labels, its selector and its pod template alike, so the
      // selector matches only the pods of this template.
      rs["metadata"]["labels"]["pod-template-hash"] = hash;
      json t = tmpl;
      t["metadata"]["labels"]["pod-template-hash"] = hash;
      json sel = d["spec"].value("selector", json::object());
      sel["matchLabels"]["pod-template-hash"] = hash;
      rs["spec"] = {{"replicas", replicas}, {"selector", sel}, {"template", t}};
      const Kind& k = *kindByPlural("replicasets");
      // Stamped as a create to get its own uid; the key is built afterwards from the finished
      // metadata.
      stamp(k, rs, nullptr);
      rs["metadata"]["resourceVersion"] = nextRV();
      same = key("replicasets", ns, rs["metadata"]["name"]);
      owned.push_back(same);
      objects[same] = std::move(rs);
    } else {
      json& rs = objects[same];
      int64_t cur = std::atoll(
          strOf(rs, "/metadata/annotations/deployment.kubernetes.io~1revision"_json_pointer)
              .c_str());
      // Going back to an older template reuses its set under a new number. With A at revision 1
      // and B at 2, a return to A finds cur 1 and max_rev 2, so A becomes 3. If the set already
      // has the highest revision, as after a mere scaling, the number stays.
      if (cur != max_rev) {
        rev = max_rev + 1;
        rs["metadata"]["annotations"]["deployment.kubernetes.io/revision"] = std::to_string(rev);
      } else {
        rev = cur;
      }
    }
    for (const auto& k : owned) {
      auto& rs = objects[k];
      // The current set gets all the replicas and each older one gets 0, with status reported as
      // ready at once.
      int64_t want = k == same ? replicas : 0;
      rs["spec"]["replicas"] = want;
      rs["status"] = {{"replicas", want}, {"readyReplicas", want}, {"availableReplicas", want}};
      rs["metadata"]["resourceVersion"] = nextRV();
    }
    d["metadata"]["annotations"]["deployment.kubernetes.io/revision"] = std::to_string(rev);
    // Matching the generation tells clients that wait for a rollout that this spec has been
    // processed; the counts and conditions then show it as complete.
    d["status"] = {{"observedGeneration", d["metadata"]["generation"]},
                   {"replicas", replicas},
                   {"updatedReplicas", replicas},
                   {"readyReplicas", replicas},
                   {"availableReplicas", replicas},
                   {"conditions", json::array({{{"type", "Available"}, {"status", "True"}},
                                               {{"type", "Progressing"},
                                                {"status", "True"},
                                                {"reason", "NewReplicaSetAvailable"}}})}};
    // This is a later version than the one the write itself assigned, so callers must read the
    // object back from the map before answering.
    d["metadata"]["resourceVersion"] = nextRV();
  }

  // Background or foreground deletion of a Deployment's ReplicaSets.
  void cascade(const std::string& owner_uid, const std::string& ns) {
    // Removes the ReplicaSets in the namespace that name this uid as owner. erase returns the
    // following iterator, which keeps the walk valid while entries disappear.
    for (auto it = objects.begin(); it != objects.end();) {
      bool owned = false;
      if (it->first.starts_with("replicasets/" + ns + "/"))
        for (const auto& o : it->second["metadata"].value("ownerReferences", json::array()))
          if (o.value("uid", "") == owner_uid) owned = true;
      it = owned ? objects.erase(it) : std::next(it);
    }
  }

  // Returns the user name, or "" when the request proves none. A TLS client name wins over the
  // Authorization header, and an unknown token does not fall through to another scheme.
  std::string authenticate(const httpserver::Request& r) {
    if (!r.tls_client_name.empty()) return r.tls_client_name;
    auto h = r.headers.Get("Authorization");
    if (h.starts_with("Bearer ")) {
      auto it = tokens.find(std::string(h.substr(7)));
      return it == tokens.end() ? "" : it->second;
    }
    if (h.starts_with("Basic ")) {
      auto d = Base64Decode(h.substr(6));
      if (!d) return "";
      // Splits at the first colon, so passwords may contain colons: "ann:x:y" is user ann with
      // password "x:y".
      auto c = d->find(':');
      if (c == std::string::npos) return "";
      auto it = basic.find(d->substr(0, c));
      return it != basic.end() && it->second == d->substr(c + 1) ? it->first : "";
    }
    return "";
  }

  void answer(httpserver::Response& w, int code, const json& body) {
    w.status = code;
    w.headers.Set("Content-Type", "application/json");
    w.body = body.dump();
  }

  void fail(httpserver::Response& w, int code, const std::string& reason, const std::string& msg) {
    answer(w, code, status(code, reason, msg));
  }

  // Both need mu to be held by the caller, as they read and change the maps directly.
  void serveLocked(httpserver::Request& r, httpserver::Response& w, const std::string& user);
  void list(httpserver::Request& r, httpserver::Response& w, const Kind& k, const std::string& ns);
};

void FakeCluster::Impl::list(httpserver::Request& r, httpserver::Response& w, const Kind& k,
                             const std::string& ns) {
  Selector sel;
  if (auto s = r.QueryValue("labelSelector"); !s.empty()) {
    auto p = Selector::Parse(s);
    if (!p)
      return fail(w, 400, "BadRequest", "unable to parse requirement: " + p.error().Message());
    sel = *p;
  }
  // A missing or non-numeric limit becomes 0, which means no paging.
  int64_t limit = std::atoll(r.QueryValue("limit").c_str());
  std::string after;
  // The token is the Base64 form of the last key already sent. It needs no state on the server,
  // and it still works if that object has been deleted since.
  if (auto c = r.QueryValue("continue"); !c.empty()) {
    auto d = Base64Decode(c);
    if (!d) return fail(w, 400, "BadRequest", "continue key is not valid");
    after = *d;
  }
  // Without a namespace, a namespaced kind is listed across all of them with "pods/". The closing
  // slash keeps namespace "dev" from also taking in "dev2".
  std::string prefix = k.plural + "/" + (k.namespaced && !ns.empty() ? ns + "/" : "");
  json items = json::array();
  std::string last, more;
  // upper_bound starts strictly after the token's key, so no object appears on two pages.
  for (auto it = after.empty() ? objects.lower_bound(prefix) : objects.upper_bound(after);
       it != objects.end() && it->first.starts_with(prefix); ++it) {
    if (!sel.Matches(LabelsOf(it->second))) continue;
    // Runs after the selector, so the limit counts matches, and stops only on finding one match
    // too many. With limit 2, three matches give a token for the second key; exactly two give
    // none, so a client is not sent to an empty page.
    if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
      more = last;
      break;
    }
    items.push_back(it->second);
    last = it->first;
  }
  json meta = {{"resourceVersion", std::to_string(rv)}};
  if (!more.empty()) meta["continue"] = Base64Encode(more);
  answer(w, 200,
         {{"kind", k.kind + "List"},
          {"apiVersion", k.APIVersion()},
          {"metadata", meta},
          {"items", items}});
}

// Discovery and metrics paths are answered first, then the path is resolved to a kind, and only
// then come permission, dry-run and the verb itself. A user passed to Forbid can therefore still
// read discovery and metrics.
void FakeCluster::Impl::serveLocked(httpserver::Request& r, httpserver::Response& w,
                                    const std::string& user) {
  const std::string& p = r.path;
  if (p == "/version" && r.method == "GET")
    return answer(
        w, 200,
        {{"major", "1"}, {"minor", "29"}, {"gitVersion", "v1.29.0"}, {"platform", "linux/amd64"}});
  if (p == "/api")
    return answer(w, 200,
                  {{"kind", "APIVersions"},
                   {"versions", {"v1"}},
                   {"serverAddressByClientCIDRs", json::array()}});
  if (p == "/apis") {
    json groups = json::array();
    auto group = [](const std::string& g, const std::string& v) {
      json gv = {{"groupVersion", g + "/" + v}, {"version", v}};
      return json{{"name", g}, {"versions", {gv}}, {"preferredVersion", gv}};
    };
    groups.push_back(group("apps", "v1"));
    // Switching metrics off hides the group here and makes its paths return 404 below, so
    // discovery and behavior agree.
    if (metrics) groups.push_back(group("metrics.k8s.io", "v1beta1"));
    return answer(w, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
  }
  if (p == "/api/v1" || p == "/apis/apps/v1") {
    std::string gv = p == "/api/v1" ? "v1" : "apps/v1";
    json res = json::array();
    for (const auto& k : kinds()) {
      if (k.APIVersion() != gv) continue;
      res.push_back({{"name", k.plural},
                     {"singularName", ""},
                     {"namespaced", k.namespaced},
                     {"kind", k.kind},
                     {"verbs", {"create", "delete", "get", "list", "update"}}});
      // The log subresource is listed as a resource of its own, beside pods, as clients expect
      // from discovery.
      if (k.plural == "pods")
        res.push_back(
            {{"name", "pods/log"}, {"namespaced", true}, {"kind", "Pod"}, {"verbs", {"get"}}});
    }
    return answer(w, 200, {{"kind", "APIResourceList"}, {"groupVersion", gv}, {"resources", res}});
  }
  if (p.starts_with("/apis/metrics.k8s.io/")) {
    if (!metrics)
      return fail(w, 404, "NotFound", "the server could not find the requested resource");
    if (p != "/apis/metrics.k8s.io/v1beta1/nodes")
      return fail(w, 404, "NotFound", "the server could not find the requested resource");
    json items = json::array();
    for (const auto& [n, u] : usage)
      items.push_back(
          {{"metadata", {{"name", n}}}, {"timestamp", now()}, {"window", "10s"}, {"usage", u}});
    return answer(w, 200,
                  {{"kind", "NodeMetricsList"},
                   {"apiVersion", "metrics.k8s.io/v1beta1"},
                   {"metadata", json::object()},
                   {"items", items}});
  }

  // /api/v1/... or /apis/<group>/<version>/...
  std::vector<std::string> seg;
  // Each segment is unescaped after the split, so an encoded slash stays inside its name. The
  // bound is <= so that a trailing slash yields an empty last segment: "/api/v1/nodes/" ends up
  // with an empty name and is treated as a list.
  for (size_t i = 1, j; i <= p.size(); i = j + 1) {
    j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    auto s = httpserver::Unescape(std::string_view(p).substr(i, j - i), false);
    if (!s) return fail(w, 400, "BadRequest", "invalid path");
    seg.push_back(*s);
  }
  std::string gv;
  size_t at = 0;
  if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "v1") {
    gv = "v1";
    at = 2;
  } else if (seg.size() >= 3 && seg[0] == "apis") {
    gv = seg[1] + "/" + seg[2];
    at = 3;
  } else {
    return fail(w, 404, "NotFound", "the server could not find the requested resource");
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(at), seg.end());
  std::string ns, plural, name, sub;
  // Needs three parts: "namespaces/dev/pods" is the pods in dev, while "namespaces/dev" falls to
  // the next branch and means the Namespace object itself.
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    ns = rest[1];
    plural = rest[2];
    if (rest.size() > 3) name = rest[3];
    if (rest.size() > 4) sub = rest[4];
    if (rest.size() > 5)
      return fail(w, 404, "NotFound", "the server could not find the requested resource");
  } else if (!rest.empty()) {
    plural = rest[0];
    if (rest.size() > 1) name = rest[1];
    if (rest.size() > 2)
      return fail(w, 404, "NotFound", "the server could not find the requested resource");
  }
  const Kind* k = kindOf(gv, plural);
  // Refuses unknown kinds, a namespace in front of a cluster-scoped kind, and any subresource
  // other than the log of a pod.
  if (!k || (!k->namespaced && !ns.empty()) || (!sub.empty() && (sub != "log" || plural != "pods")))
    return fail(w, 404, "NotFound", "the server could not find the requested resource");
  // Checked after routing, so a forbidden user gets 404 for a resource that does not exist and 403
  // for one that does.
  auto it_user = std::find(forbidden.begin(), forbidden.end(), user);
  if (it_user != forbidden.end())
    return fail(w, 403, "Forbidden",
                fmt::format("{} is forbidden: User \"{}\" cannot {} resource \"{}\" in API group "
                            "\"{}\"",
                            k->Qualified(), user, r.method == "GET" ? "get" : "change", k->plural,
                            k->group));
  auto not_found = [&](const std::string& n) {
    fail(w, 404, "NotFound", fmt::format("{} \"{}\" not found", k->Qualified(), n));
  };
  bool dry = false;
  // Any value but "All" is refused rather than ignored, as ignoring it would turn an intended dry
  // run into a real write.
  if (auto d = r.QueryValue("dryRun"); !d.empty()) {
    if (d != "All") return fail(w, 400, "BadRequest", fmt::format("Invalid dryRun value: {:?}", d));
    dry = true;
  }

  if (r.method == "GET" && name.empty()) return list(r, w, *k, ns);
  if (r.method == "GET" && sub == "log") {
    auto it = objects.find(key("pods", ns, name));
    if (it == objects.end()) return not_found(name);
    std::vector<std::string> names;
    for (const auto& c : it->second.value("/spec/containers"_json_pointer, json::array()))
      names.push_back(c.value("name", ""));
    std::string c = r.QueryValue("container");
    // The container may be left out only when the pod has exactly one; otherwise the answer names
    // the choices.
    if (c.empty()) {
      if (names.size() != 1)
        return fail(w, 400, "BadRequest",
                    fmt::format("a container name must be specified for pod {}, choose one of: "
                                "[{}]",
                                name, fmt::join(names, " ")));
      c = names[0];
    } else if (std::find(names.begin(), names.end(), c) == names.end()) {
      return fail(w, 400, "BadRequest",
                  fmt::format("container {} is not valid for pod {}", c, name));
    }
    // A container without a log set by SetLog reads as empty text, not as an error.
    std::string text = logs[ns + "/" + name + "/" + c];
    // Walks back one newline per wanted line, first stepping over a final newline so that it does
    // not count as a line. For "a\nb\nc\n" and 2, pos goes 5, 3, 1 and the result is "b\nc\n".
    // Asking for more lines than there are leaves the text whole.
    if (auto t = r.QueryValue("tailLines"); !t.empty()) {
      long n = std::atol(t.c_str());
      size_t pos = text.size();
      if (pos > 0 && text.back() == '\n') --pos;
      for (long i = 0; i < n && pos != std::string::npos && pos > 0; ++i) {
        pos = text.rfind('\n', pos - 1);
      }
      if (pos != std::string::npos && pos > 0 && pos < text.size()) text = text.substr(pos + 1);
    }
    w.status = 200;
    w.headers.Set("Content-Type", "text/plain");
    w.body = std::move(text);
    return;
  }
  if (r.method == "GET") {
    auto it = objects.find(key(plural, ns, name));
    if (it == objects.end()) return not_found(name);
    return answer(w, 200, it->second);
  }

  // Parsing without exceptions gives a discarded value on bad input. For DELETE that counts as no
  // options, so an empty body is fine; the other methods refuse it further down.
  auto body = json::parse(r.body, nullptr, false);
  if (r.method == "DELETE") {
    auto it = objects.find(key(plural, ns, name));
    if (it == objects.end()) return not_found(name);
    json opts = body.is_object() ? body : json::object();
    std::string want = strOf(opts, "/preconditions/uid"_json_pointer);
    // Copied out now because the entry is erased before the uid is needed for the cascade and the
    // answer.
    std::string have = it->second["metadata"]["uid"];
    // Protects a client from deleting a namesake created after the object it had looked at.
    if (!want.empty() && want != have)
      return fail(w, 409, "Conflict",
                  fmt::format("Operation cannot be fulfilled on {} \"{}\": Precondition failed: "
                              "UID in precondition: {}, UID in object meta: {}",
                              k->Qualified(), name, want, have));
    last_delete = opts;
    if (dry)
      return answer(w, 200, {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Success"}});
    std::string policy = opts.value("propagationPolicy", "Background");
    objects.erase(it);
    // ReplicaSets are removed along with their Deployment unless the client asked for Orphan;
    // Background is the default.
    if (plural == "deployments" && policy != "Orphan") cascade(have, ns);
    ++writes;
    return answer(
        w, 200,
        {{"kind", "Status"},
         {"apiVersion", "v1"},
         {"metadata", json::object()},
         {"status", "Success"},
         {"details", {{"name", name}, {"group", k->group}, {"kind", plural}, {"uid", have}}}});
  }
  if (!body.is_object()) return fail(w, 400, "BadRequest", "the body of the request was not JSON");
  // A body without a kind is accepted, since the route already decides it; only a contradicting
  // kind is refused.
  if (body.value("kind", k->kind) != k->kind)
    return fail(w, 400, "BadRequest", fmt::format("the body kind does not match {}", k->kind));
  std::string bname = strOf(body, "/metadata/name"_json_pointer);
  if (bname.empty())
    return fail(w, 422, "Invalid",
                fmt::format("{} \"\" is invalid: metadata.name: Required value", k->kind));
  if (k->namespaced) {
    std::string bns = strOf(body, "/metadata/namespace"_json_pointer);
    if (!bns.empty() && bns != ns)
      return fail(w, 400, "BadRequest",
                  "the namespace of the provided object does not match the namespace sent on "
                  "the request");
    body["metadata"]["namespace"] = ns;
    // Writes over HTTP need the Namespace object to exist, so a test must first seed it. Put has
    // no such check.
    if (!objects.count(key("namespaces", "", ns)))
      return fail(w, 404, "NotFound", fmt::format("namespaces \"{}\" not found", ns));
  }
  // Uses the name from the body, as a POST has none in its path; PUT checks below that the two
  // agree.
  std::string kk = key(plural, k->namespaced ? ns : "", bname);
  if (r.method == "POST" && name.empty()) {
    if (objects.count(kk))
      return fail(w, 409, "AlreadyExists",
                  fmt::format("{} \"{}\" already exists", k->Qualified(), bname));
    // Validation comes before stamping, so a refused object uses up no uid.
    if (auto e = invalid(*k, body); !e.empty()) return fail(w, 422, "Invalid", e);
    stamp(*k, body, nullptr);
    // The dry-run answer shows the defaults and stamped metadata, but no new version is assigned
    // and nothing is stored.
    if (dry) return answer(w, 201, body);
    body["metadata"]["resourceVersion"] = nextRV();
    objects[kk] = body;
    if (plural == "deployments") reconcile(ns, bname);
    ++writes;
    // Reads the map again because reconcile has changed the stored copy: revision, status and
    // resourceVersion are newer there than in body.
    return answer(w, 201, objects[kk]);
  }
  if (r.method == "PUT" && !name.empty()) {
    if (bname != name)
      return fail(w, 400, "BadRequest",
                  "the name of the object does not match the name on the URL");
    auto it = objects.find(kk);
    if (it == objects.end()) return not_found(name);
    std::string rv_in = strOf(body, "/metadata/resourceVersion"_json_pointer);
    if (rv_in.empty())
      return fail(w, 422, "Invalid",
                  fmt::format("{} \"{}\" is invalid: metadata.resourceVersion: Invalid value: "
                              "0x0: must be specified for an update",
                              k->kind, name));
    // Optimistic locking: if two clients both read version 105 and the first update succeeds, the
    // second still sends 105 and gets the conflict instead of overwriting the first.
    if (rv_in != strOf(it->second, "/metadata/resourceVersion"_json_pointer))
      return fail(w, 409, "Conflict",
                  fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been "
                              "modified; please apply your changes to the latest version and try "
                              "again",
                              k->Qualified(), name));
    if (auto e = invalid(*k, body); !e.empty()) return fail(w, 422, "Invalid", e);
    stamp(*k, body, &it->second);
    if (dry) return answer(w, 200, body);
    body["metadata"]["resourceVersion"] = nextRV();
    // The iterator stays good through reconcile too, since inserting into a std::map does not
    // invalidate others.
    it->second = body;
    if (plural == "deployments") reconcile(ns, name);
    ++writes;
    return answer(w, 200, objects[kk]);
  }
  fail(w, 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource");
}

FakeCluster::FakeCluster() : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  // Port 0 below lets the system pick a free port, so several clusters can run side by side; the
  // certificate names only the address, which is what URL uses.
  KeyPair srv = IssueServer(im.ca, {"127.0.0.1"});
  testsupport::Spit(im.dir / "server.crt", srv.cert_pem);
  testsupport::Spit(im.dir / "server.key", srv.key_pem);
  testsupport::Spit(im.dir / "client-ca.crt", im.client_ca.cert_pem);
  httpserver::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.tls_cert_file = im.dir / "server.crt";
  o.tls_key_file = im.dir / "server.key";
  o.tls_client_ca_file = im.dir / "client-ca.crt";
  o.io_threads = 2;
  o.handler_threads = 16;
  Impl* self = &im;
  im.server = std::make_unique<httpserver::Server>(
      o, httpserver::WithBody(4 << 20, [self](httpserver::Request& r, httpserver::Response& w) {
        std::chrono::milliseconds delay;
        std::function<void(const std::string&, const std::string&)> hook;
        {
          // Takes copies and releases the lock before the hook and the delay. The hook may thus
          // call methods of the cluster without deadlock, and a delayed request does not hold up
          // the others. Requests are logged here, so those that later fail authentication are
          // recorded as well.
          std::lock_guard<std::mutex> lk(self->mu);
          self->requests.push_back(r.method + " " + r.target);
          delay = self->delay;
          hook = self->hook;
        }
        if (hook) hook(r.method, r.path);
        if (delay.count() > 0) {
          // Ends early when the server stops serving the request.
          auto until = std::chrono::steady_clock::now() + delay;
          while (std::chrono::steady_clock::now() < until && !r.ctx.Done())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Held until the answer is complete, so requests take effect one at a time and none sees
        // another's half-finished write.
        std::lock_guard<std::mutex> lk(self->mu);
        // HTML errors take precedence over raw answers, and both are given before authentication
        // and leave the objects untouched.
        if (self->html) {
          w.status = 502;
          w.headers.Set("Content-Type", "text/html");
          w.body =
              "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>"
              "<p>secret-looking upstream detail</p></body></html>";
          return;
        }
        if (self->raw) {
          w.headers.Set("Content-Type", "application/json");
          w.body = *self->raw;
          return;
        }
        std::string user = self->authenticate(r);
        if (user.empty()) return self->fail(w, 401, "Unauthorized", "Unauthorized");
        self->serveLocked(r, w, user);
        // Runs after the request has been served, so a write has taken effect although its client
        // never gets the answer. One entry is used per request.
        for (auto it = self->lose.begin(); it != self->lose.end(); ++it) {
          if (it->first != r.method || !r.path.starts_with(it->second)) continue;
          self->lose.erase(it);
          w.JoinBody();
          // Announces one byte more than the body holds and then fails the stream, so the client
          // cannot mistake the answer for a complete one.
          w.stream_length = w.body.size() + 1;
          w.body.clear();
          w.body_stream = [](char*, size_t) -> Result<size_t> { return Failf("answer lost"); };
          break;
        }
      }));
  // Listening before the thread starts means the address is known when the constructor returns,
  // and a failure throws while there is no thread to join.
  if (auto st = im.server->Listen(); !st) throw std::runtime_error(st.error().Message());
  im.serve = std::thread([s = im.server.get()] { (void)s->Serve(); });
}

// The serving thread uses the server owned by impl_, so it must be joined before the members go;
// destroying a joinable std::thread would also end the process.
FakeCluster::~FakeCluster() {
  impl_->server->Shutdown(std::chrono::milliseconds(0));
  if (impl_->serve.joinable()) impl_->serve.join();
}

std::string FakeCluster::URL() const {
  return "https://" + impl_->server->Addr();
}
// Not locked, as it is set once at construction; the reference lives as long as the cluster.
const KeyPair& FakeCluster::CA() const {
  return impl_->ca;
}

// Adding a known token again moves it to the new user.
void FakeCluster::AddToken(const std::string& token, const std::string& user) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->tokens[token] = user;
}
void FakeCluster::AddBasic(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->basic[user] = password;
}
// Issued from the client CA, separate from the one behind the server's certificate. Nothing is
// registered here: the user is recognized by the name the TLS layer reports.
KeyPair FakeCluster::ClientCert(const std::string& user) {
  return IssueClient(impl_->client_ca, user);
}
void FakeCluster::Forbid(const std::string& user) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->forbidden.push_back(user);
}

namespace {
// The user argument must be complete YAML lines, already indented by four spaces and ending in a
// newline, as it is pasted in last. Base64 puts the multi-line PEM on a single line.
std::string kubeconfig(const std::string& server, const std::string& ca, const std::string& user) {
  return fmt::format(
      "apiVersion: v1\nkind: Config\ncurrent-context: fake\nclusters:\n- name: fake\n  cluster:\n"
      "    server: {}\n    certificate-authority-data: {}\ncontexts:\n- name: fake\n  context:\n"
      "    cluster: fake\n    user: fake\nusers:\n- name: fake\n  user:\n{}",
      server, Base64Encode(ca), user);
}
}  // namespace

std::string FakeCluster::KubeconfigToken(const std::string& token) const {
  return kubeconfig(URL(), impl_->ca.cert_pem, fmt::format("    token: {}\n", token));
}
std::string FakeCluster::KubeconfigCert(const KeyPair& cert) const {
  return kubeconfig(URL(), impl_->ca.cert_pem,
                    fmt::format("    client-certificate-data: {}\n    client-key-data: {}\n",
                                Base64Encode(cert.cert_pem), Base64Encode(cert.key_pem)));
}
std::string FakeCluster::KubeconfigBasic(const std::string& user,
                                         const std::string& password) const {
  return kubeconfig(URL(), impl_->ca.cert_pem,
                    fmt::format("    username: {}\n    password: {}\n", user, password));
}

// Seeds or replaces an object without the API's checks: no validation, no version conflict, no
// need for the namespace to exist. With controller false the given spec is stored as it is and no
// ReplicaSets are made, so a test can set up states the controller would not leave.
nlohmann::json FakeCluster::Put(const std::string& plural, nlohmann::json obj, bool controller) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const Kind* k = kindByPlural(plural);
  if (!k) throw std::invalid_argument("unknown resource " + plural);
  std::string ns = k->namespaced ? strOf(obj, "/metadata/namespace"_json_pointer) : "";
  if (k->namespaced && ns.empty()) ns = obj["metadata"]["namespace"] = "default";
  std::string name = obj["metadata"]["name"];
  std::string kk = key(plural, ns, name);
  auto it = impl_->objects.find(kk);
  json given = obj;
  // Replacing an existing object counts as an update, so its uid and creation time are kept.
  impl_->stamp(*k, obj, it == impl_->objects.end() ? nullptr : &it->second);
  if (!controller) {
    // Exactly as given: no defaults, the caller's generation.
    if (given.contains("spec")) obj["spec"] = given["spec"];
    if (given["metadata"].contains("generation"))
      obj["metadata"]["generation"] = given["metadata"]["generation"];
  }
  obj["metadata"]["resourceVersion"] = impl_->nextRV();
  impl_->objects[kk] = obj;
  if (plural == "deployments" && controller) impl_->reconcile(ns, name);
  // Returned from the map, so it includes what reconcile added.
  return impl_->objects[kk];
}

// Hands out a copy, which stays usable after the lock is released but does not follow later
// changes.
std::optional<nlohmann::json> FakeCluster::Object(const std::string& plural, const std::string& ns,
                                                  const std::string& name) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->objects.find(key(plural, ns, name));
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<nlohmann::json> FakeCluster::Objects(const std::string& plural) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<nlohmann::json> out;
  // Covers all namespaces in key order; the slash keeps one plural from matching a longer one.
  for (auto it = impl_->objects.lower_bound(plural + "/");
       it != impl_->objects.end() && it->first.starts_with(plural + "/"); ++it)
    out.push_back(it->second);
  return out;
}

// Takes out this one entry: no cascade to ReplicaSets and no entry in the write count. A missing
// object is ignored.
void FakeCluster::Remove(const std::string& plural, const std::string& ns,
                         const std::string& name) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->objects.erase(key(plural, ns, name));
}

// Replaces the whole text. The pod need not exist yet, but a log request is answered only once it
// does and lists the container.
void FakeCluster::SetLog(const std::string& ns, const std::string& pod,
                         const std::string& container, std::string text) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->logs[ns + "/" + pod + "/" + container] = std::move(text);
}
void FakeCluster::SetNodeUsage(const std::string& node, nlohmann::json usage) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->usage[node] = std::move(usage);
}
void FakeCluster::SetMetrics(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->metrics = on;
}
// Each request copies the delay on arrival, so a change does not affect those already waiting.
void FakeCluster::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->delay = d;
}
void FakeCluster::SetHTMLErrors(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->html = on;
}
// Calls add up: two with the same arguments lose the answers to two matching requests.
void FakeCluster::LoseNextAnswer(const std::string& method, const std::string& path_prefix) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->lose.emplace_back(method, path_prefix);
}

// Passing nullopt returns to normal answers.
void FakeCluster::SetRawAnswers(std::optional<std::string> body) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->raw = std::move(body);
}
// Called on a handler thread before the request takes effect, so it can change an object between a
// client's read and its write. Requests in parallel may run it at the same time; an empty function
// turns it off.
void FakeCluster::SetHook(
    std::function<void(const std::string& method, const std::string& path)> hook) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->hook = std::move(hook);
}
std::vector<std::string> FakeCluster::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}
int FakeCluster::Writes() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->writes;
}
// Null until a DELETE has been recorded, and an empty object if that one carried no options.
nlohmann::json FakeCluster::LastDeleteOptions() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->last_delete;
}

}  // namespace vl::kube::testing
