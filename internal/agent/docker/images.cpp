/*
 * Turns the engine's image endpoints into plain records and statuses. Listing and inspection fetch
 * JSON and hand each document to a converter that needs no engine, so the converters can be run on
 * literal JSON. Pull and push read a progress stream to its end, because a failure can arrive
 * inside a stream that began with a success status. Removal and prune send one request and map its
 * status, with the prune repeating while another is running. No state is kept between calls; the
 * context and client come from the caller.
 */
#include "internal/agent/docker/images.h"

#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::docker {

using nlohmann::json;

namespace {

using vl::json::lenient::at;
using vl::json::lenient::num;
using vl::json::lenient::text;
using vl::json::lenient::texts;

// "host:5000/team/app:v1" to ("host:5000/team/app", "v1"); a digest is dropped.
std::pair<std::string, std::string> splitTag(std::string ref) {
  // The digest goes first because it holds a colon of its own: "app@sha256:ab" becomes "app", and
  // "sha256:ab" is never taken for a tag.
  if (auto at = ref.find('@'); at != std::string::npos) ref.resize(at);
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  // Only a colon after the last slash starts a tag; an earlier one belongs to the registry's port.
  // In "host:5000/app" the colon is at 4 and the slash at 9, so the whole text is the repository
  // and the tag is empty.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  return {ref, ""};
}

// Reads a pull or push progress answer to its end; an error in it fails.
Status progress(BodyStream& body) {
  // A refused request carries an ordinary error body instead of progress messages. It is read up
  // to 1 MiB and put in a Response, so CheckStatus words the error as it does for unstreamed
  // calls.
  if (body.Status() < 200 || body.Status() >= 300) {
    auto rest = body.ReadAll(1u << 20);
    Response resp;
    resp.status = body.Status();
    resp.body = rest ? *rest : "";
    return CheckStatus(resp);
  }
  return readJSONMessages(body, nullptr);
}

}  // namespace

std::vector<std::string> cleanRepoList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (e.find("<none>") == std::string::npos) out.push_back(e);
  return out;
}

int64_t parseImageCreated(const std::string& t) {
  if (t.empty()) return 0;
  auto tp = vl::ParseRFC3339(t);
  if (!tp) return 0;
  // The cast cuts the fraction off, so 05.9 seconds counts as 05.
  return std::chrono::duration_cast<std::chrono::seconds>(tp->time_since_epoch()).count();
}

ImageSummary imageSummaryFromJSON(const json& e) {
  ImageSummary s;
  s.ID = text(e, "Id");
  s.RepoTags = cleanRepoList(texts(e, "RepoTags"));
  s.RepoDigests = cleanRepoList(texts(e, "RepoDigests"));
  s.SizeBytes = num(e, "Size");
  // The list gives the creation time as a Unix number, while an inspection gives it as RFC 3339
  // text, hence the parsing in imageInspectionFromJSON.
  s.CreatedUnix = num(e, "Created");
  s.Dangling = s.RepoTags.empty();
  s.ContainersCount = num(e, "Containers");
  return s;
}

Result<std::vector<ImageSummary>> ListImages(const Context& ctx, Client& c) {
  auto j = GetJSON(ctx, c, "/images/json");
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Failf("unexpected image list from the engine");
  std::vector<ImageSummary> out;
  for (const auto& e : *j) out.push_back(imageSummaryFromJSON(e));
  // The engine leaves "Containers" at -1 in this list; count them from the
  // containers (stopped ones too), which is what an image's removal meets.
  bool uncounted = false;
  for (const auto& s : out) uncounted |= s.ContainersCount < 0;
  if (!uncounted) return out;
  auto cs = GetJSON(ctx, c, "/containers/json?all=1");
  // The counts are an extra: when the container list can't be had, the images are still returned,
  // with their negative counts left to mean unknown.
  if (!cs || !cs->is_array()) return out;
  for (auto& s : out) {
    if (s.ContainersCount >= 0) continue;
    s.ContainersCount = 0;
    for (const auto& e : *cs)
      if (text(e, "ImageID") == s.ID) ++s.ContainersCount;
  }
  return out;
}

ImageInspection imageInspectionFromJSON(const json& d) {
  ImageInspection in;
  in.Found = true;
  in.ID = text(d, "Id");
  in.RepoTags = cleanRepoList(texts(d, "RepoTags"));
  in.RepoDigests = cleanRepoList(texts(d, "RepoDigests"));
  in.SizeBytes = num(d, "Size");
  in.CreatedUnix = parseImageCreated(text(d, "Created"));
  in.Architecture = text(d, "Architecture");
  in.Os = text(d, "Os");
  // RootFS lists digests without sizes, so each layer's size stays 0.
  for (const auto& l : texts(at(d, "RootFS"), "Layers")) in.Layers.push_back({l, 0});
  const json& cfg = at(d, "Config");
  in.Env = texts(cfg, "Env");
  const json& labels = at(cfg, "Labels");
  if (labels.is_object())
    for (auto it = labels.begin(); it != labels.end(); ++it)
      if (it.value().is_string()) in.Labels[it.key()] = it.value().get<std::string>();
  return in;
}

ImageInspection InspectImage(const Context& ctx, Client& c, std::string_view ref) {
  auto j = GetJSON(ctx, c, "/images/" + EscapePathSegment(ref) + "/json");
  if (!j) {
    ImageInspection in;
    // Found stays false for every failure, an unreachable engine as much as an absent image; only
    // the message tells them apart.
    in.ErrorMessage = j.error().Message();
    return in;
  }
  return imageInspectionFromJSON(*j);
}

Status PullImage(const Context& ctx, Client& c, const std::string& ref, const RegistryAuth* auth) {
  // Credentials with both fields empty are treated as none; one filled field is enough to send
  // them.
  if (auth && auth->Username.empty() && auth->Password.empty()) auth = nullptr;
  if (auto st = PullOnce(ctx, c, ref, auth); !st) return st;
  auto in = GetJSON(ctx, c, "/images/" + EscapePathSegment(ref) + "/json");
  if (!in)
    return Fail(
        Error("pull reported success but image is not present locally: " + in.error().Message()));
  return Ok();
}

Status PushImage(const Context& ctx, Client& c, const std::string& source,
                 const std::string& target, const RegistryAuth* auth) {
  if (source.empty() || target.empty())
    return Fail(Error("source tag and target reference are required"));
  if (auth && auth->Username.empty() && auth->Password.empty()) auth = nullptr;
  // Looking up the source first makes a missing image fail with the engine's not-found error,
  // before any tag is made.
  if (auto in = GetJSON(ctx, c, "/images/" + EscapePathSegment(source) + "/json"); !in)
    return Fail(in.error());
  auto [repo, tag] = splitTag(target);
  // The engine pushes by a local name, so a differing target is first added as a tag on the
  // source. Nothing here takes that tag away again, whether or not the push succeeds.
  if (target != source) {
    Params q = {{"repo", repo}};
    if (!tag.empty()) q.push_back({"tag", tag});
    if (auto st = postOK(ctx, c, "/images/" + EscapePathSegment(source) + "/tag", q); !st)
      return st;
  }
  Request r;
  r.method = "POST";
  r.path = "/images/" + EscapePathSegment(repo) + "/push";
  if (!tag.empty()) r.query = {{"tag", tag}};
  if (auth) {
    r.headers.push_back({"X-Registry-Auth", registryAuthHeader(*auth)});
  } else {
    // Engines without the header read credentials from the body; an empty
    // object there means none.
    r.body = "{}";
    r.content_type = "application/json";
  }
  auto body = c.Open(ctx, r);
  if (!body) return Fail(body.error());
  return progress(**body);
}

Status RemoveImage(const Context& ctx, Client& c, const std::string& ref, bool force) {
  Request r;
  r.method = "DELETE";
  r.path = "/images/" + EscapePathSegment(ref);
  // Keeps the engine from deleting untagged parent images along with this one.
  r.query = {{"noprune", "1"}};
  if (force) r.query.push_back({"force", "1"});
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  auto st = CheckStatus(*resp);
  if (!st && st.error().Is(ErrNotFound)) return Fail(Error("no such image: " + ref));
  return st;
}

std::string pruneFilters(bool all) {
  // The engine takes each filter as an object of value to true. With all=false the result asks for
  // dangling "true", with all=true for dangling "false"; both leave out images carrying the build
  // label.
  json f = {{"label!", {{"vantorelwick.build", true}}}};
  // Without dangling=false the engine prunes only untagged images.
  f["dangling"] = {{all ? "false" : "true", true}};
  return vl::json::Dump(f);
}

Result<uint64_t> PruneImages(const Context& ctx, Client& c, bool all) {
  Request r;
  r.method = "POST";
  r.path = "/images/prune";
  r.query = {{"filters", pruneFilters(all)}};
  // The engine runs one prune at a time and refuses a second with 409; a prune
  // asked for meanwhile waits for it (within the caller's deadline) instead of failing.
  auto resp = c.Do(ctx, r);
  // Up to 480 waits of 250 ms, about two minutes plus the requests' own time. When the tries run
  // out or the context ends the wait, the last 409 is still in resp and CheckStatus reports it.
  for (int tries = 0; tries < 480 && resp && resp->status == 409 &&
                      resp->body.find("prune operation is already running") != std::string::npos &&
                      !ctx.Wait(std::chrono::milliseconds(250));
       ++tries)
    resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  auto j = vl::json::Parse(resp->body);
  if (!j) return Fail(j.error());
  const json& v = at(*j, "SpaceReclaimed");
  // Unsigned is tested first because the library's is_number_integer also holds for unsigned
  // values, and reading a large one as int64_t would change it. A negative number or a missing
  // field gives 0.
  return v.is_number_unsigned()  ? v.get<uint64_t>()
         : v.is_number_integer() ? static_cast<uint64_t>(std::max<int64_t>(0, v.get<int64_t>()))
                                 : 0;
}

}  // namespace vl::agent::docker
