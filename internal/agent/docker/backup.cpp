/*
 * Copies a deployment's volumes out as one tar stream and puts such a stream back into newly made
 * volumes. Both ways mount the volumes under /backup in a helper container, so an entry's path
 * names its volume right after "backup/". BackupVolumes hands its helper to the returned stream,
 * which removes it on Close; RestoreVolumes removes its own before returning. An archive of
 * another deployment passes through a second thread that rewrites the volume names.
 * QuiesceDeployment stops the running containers and returns the function that starts them again,
 * to be run once the copy is done.
 */
#include "internal/agent/docker/backup.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/networks_volumes.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/json/json.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

using json = nlohmann::json;

namespace {

// The engine's archive plus the helper's removal after it is closed.
class HelperArchive final : public ArchiveStream {
 public:
  // Takes over the body and the duty to remove the helper. The client is held by reference and
  // must outlive the stream.
  HelperArchive(Client& c, std::string helper, std::unique_ptr<BodyStream> body)
      : c_(c), helper_(std::move(helper)), body_(std::move(body)) {}
  // A stream dropped without Close still takes its helper with it.
  ~HelperArchive() override { (void)Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!body_) return Fail(Error("read of a closed archive"));
    return body_->Read(buf, n);
  }
  Status Close() override {
    if (closed_) return Ok();
    // Set first, so that the destructor after an explicit Close does not remove the helper a
    // second time.
    closed_ = true;
    // The body goes before the container it reads from. Its null pointer also makes a later Read
    // fail instead of looking like the end.
    body_.reset();
    removeContainerQuietly(c_, helper_);
    return Ok();
  }

 private:
  Client& c_;
  std::string helper_;
  std::unique_ptr<BodyStream> body_;
  bool closed_ = false;
};

// A valid archive without entries: nothing but the zero bytes that end a tar.
class EmptyArchive final : public ArchiveStream {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    // Counts down to 0, which is the end of the stream. With an end of 1024 bytes, reads of 600
    // give 600, 424 and 0.
    size_t k = std::min(n, tar::kEndSize - pos_);
    std::fill_n(buf, k, '\0');
    pos_ += k;
    return k;
  }
  Status Close() override { return Ok(); }

 private:
  size_t pos_ = 0;
};

// Removes the containers with force, running or not, and stops at the first failure.
Status removeDeploymentContainers(const Context& ctx, Client& c, const std::string& id) {
  auto list = deploymentContainers(ctx, c, id);
  if (!list) return Fail(list.error());
  for (const auto& ct : *list) {
    Request r;
    r.method = "DELETE";
    r.path = "/containers/" + EscapePathSegment(ct.ID);
    r.query = {{"force", "1"}};
    auto resp = c.Do(ctx, r);
    if (!resp) return Fail(resp.error());
    // A container that vanished since the listing is as good as removed.
    if (resp->status != 404)
      if (auto st = CheckStatus(*resp); !st) return st;
  }
  return Ok();
}

// Gives back the Compose key of each volume with its engine name, for example "data" to
// "vl-d1-data" for deployment "d1". The containers must be gone by now, because the engine does
// not remove a volume that is in use.
Result<std::map<std::string, std::string>> recreateVolumesClean(const Context& ctx, Client& c,
                                                                const std::string& deploymentID,
                                                                const std::string& stack,
                                                                const compose::Project& p) {
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : p.volumes) {
    std::string name = "vl-" + deploymentID + "-" + key;
    // Asks first, so that "not there" can be told from a failing engine: ErrNotFound goes on to
    // the creation, other errors end the restore.
    if (auto j = GetJSON(ctx, c, "/volumes/" + EscapePathSegment(name)); j) {
      if (auto st = RemoveVolume(ctx, c, name, true); !st)
        return Fail(Wrap(st.error(), fmt::format("failed to remove existing volume {} for a "
                                                 "clean restore",
                                                 Quote(name))));
    } else if (!j.error().Is(ErrNotFound)) {
      return Fail(j.error());
    }
    // The deployment label is what listDeploymentVolumes searches by; without it the next backup
    // would miss this volume.
    if (auto st = CreateVolume(
            ctx, c, name, "",
            {{std::string(kLabelDeploymentID), deploymentID}, {std::string(kLabelStack), stack}});
        !st)
      return Fail(st.error());
    out[key] = name;
  }
  return out;
}

}  // namespace

// "My Shop!" becomes "myshop" and "--_A" becomes "a". Leading "-" and "_" go because a project
// name has to start with a letter or digit.
std::string stackProjectName(const std::string& stack) {
  std::string out;
  for (char ch : stack) {
    // The cast to unsigned char is needed: tolower is undefined for a negative char, as a byte of
    // UTF-8 text may be.
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_') out += l;
  }
  while (!out.empty() && (out.front() == '-' || out.front() == '_')) out.erase(0, 1);
  return out.empty() ? "default" : out;
}

// Finds volumes by label and not by name, so a volume without the label is not part of a backup.
Result<std::vector<std::string>> listDeploymentVolumes(const Context& ctx, Client& c,
                                                       const std::string& deploymentID) {
  auto j = GetJSON(
      ctx, c, "/volumes",
      {{"filters",
        vl::json::Dump(json{{"label", {std::string(kLabelDeploymentID) + "=" + deploymentID}}})}});
  if (!j) return Fail(j.error());
  std::vector<std::string> out;
  // A missing or null "Volumes" counts as an empty list.
  if (j->contains("Volumes") && (*j)["Volumes"].is_array())
    for (const auto& v : (*j)["Volumes"]) out.push_back(v.value("Name", ""));
  return out;
}

Result<std::unique_ptr<ArchiveStream>> BackupVolumes(const Context& ctx, Client& c,
                                                     const std::string& deploymentID,
                                                     ChangeLog* changes) {
  auto vols = listDeploymentVolumes(ctx, c, deploymentID);
  if (!vols) return Fail(Wrap(vols.error(), "failed to list volumes"));
  // Without volumes no image is pulled and no helper made; the caller still gets a well-formed
  // archive.
  if (vols->empty()) return std::unique_ptr<ArchiveStream>(new EmptyArchive());
  if (auto st = pullImage(ctx, c, std::string(kHelperImage)); !st)
    return Fail(Wrap(st.error(), "failed to pull backup helper image"));
  json mounts = json::array();
  // The mount target carries the volume's name into the archive, as in "backup/vl-s1-data/f", the
  // form remapBackupPath looks for. Read-only keeps the helper from changing the data.
  for (const auto& v : *vols)
    mounts.push_back(
        {{"Type", "volume"}, {"Source", v}, {"Target", "/backup/" + v}, {"ReadOnly", true}});
  auto id = createHelperContainer(ctx, c,
                                  {{"Image", kHelperImage},
                                   {"Labels", {{std::string(kLabelDeploymentID), deploymentID}}},
                                   {"HostConfig", {{"Mounts", mounts}, {"NetworkMode", "none"}}}},
                                  changes);
  if (!id) return Fail(Wrap(id.error(), "failed to create backup helper container"));
  fault::Point("backup-helper-created");
  auto body = archiveOut(ctx, c, *id, "/backup");
  // No HelperArchive exists yet to own the helper, so this path removes it by hand.
  if (!body) {
    removeContainerQuietly(c, *id);
    return Fail(Wrap(body.error(), "failed to read volumes from backup helper"));
  }
  return std::unique_ptr<ArchiveStream>(new HelperArchive(c, *id, std::move(*body)));
}

std::pair<RestartFunc, Status> QuiesceDeployment(const Context& ctx, Client& c,
                                                 const std::string& deploymentID,
                                                 ChangeLog* changes) {
  // Shared, because the restart function outlives this call and must see containers added after it
  // was made.
  auto stopped = std::make_shared<std::vector<std::string>>();
  // The restart function keeps this bare pointer, so the client must live until it has run.
  Client* cp = &c;
  RestartFunc restart = [cp, stopped](const Context& rctx) -> Status {
    std::optional<Error> first;
    // Goes on after a failure so that one bad container does not keep the others down; the first
    // error is the one returned.
    for (const auto& id : *stopped) {
      auto st = startContainer(rctx, *cp, id);
      if (!st && !first)
        first = Wrap(st.error(), fmt::format("failed to restart container {} after backup", id));
    }
    if (first) return Fail(*first);
    return Ok();
  };
  auto list = deploymentContainers(ctx, c, deploymentID);
  // Nothing has been stopped yet, so the restart function has nothing to do.
  if (!list) return {[](const Context&) -> Status { return Ok(); }, Fail(list.error())};
  for (const auto& ct : liveContainers(*list)) {
    if (!ct.Running) continue;
    // Recorded before the stop: if recording fails, this container is left running and the earlier
    // ones are in the restart list.
    if (changes)
      if (auto st = changes->Stopping(ct.ID); !st)
        return {restart, Fail(Wrap(st.error(), fmt::format("failed to record {} before stopping "
                                                           "it for backup",
                                                           ct.Name)))};
    Request r;
    r.method = "POST";
    r.path = "/containers/" + EscapePathSegment(ct.ID) + "/stop";
    r.query = {{"t", "60"}};
    auto resp = c.Do(ctx, r);
    // 304 means the container had already stopped, which counts as success. It joins the restart
    // list like the others, since it was listed as running.
    Status st = resp ? (resp->status == 304 ? Ok() : CheckStatus(*resp)) : Fail(resp.error());
    if (!st)
      return {restart,
              Fail(Wrap(st.error(), fmt::format("failed to stop {} for backup", ct.Name)))};
    // Entered after a successful stop, so an early error return restarts just what was stopped up
    // to then.
    stopped->push_back(ct.ID);
  }
  return {restart, Ok()};
}

// Maps the volume part of an entry name and leaves the rest: from "s1" to "t2",
// "backup/vl-s1-data/a" becomes "backup/vl-t2-data/a". Names of another shape come back unchanged.
std::string remapBackupPath(const std::string& name, const std::string& sourceID,
                            const std::string& targetID) {
  // Cuts into at most `max` parts, the last keeping its slashes: "backup/vl-s1-data/a/b" with 3
  // gives "backup", "vl-s1-data" and "a/b". A file deeper down that happens to look like a volume
  // name is thus left alone.
  auto split = [](const std::string& s, size_t max) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (parts.size() + 1 < max) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) break;
      parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    parts.push_back(s.substr(i));
    return parts;
  };
  auto parts = split(name, 3);
  if (parts.size() < 2) return name;
  size_t vol;
  if (parts[0] == "backup") {
    vol = 1;
  } else if (parts[0] == "." && parts[1] == "backup") {
    // The leading "." shifts the volume by one, so one more cut is needed to separate it from the
    // path below.
    parts = split(name, 4);
    vol = 2;
  } else {
    return name;
  }
  // "./backup" has two parts and no volume at index 2.
  if (vol >= parts.size()) return name;
  // The closing "-" keeps "s1" from matching "vl-s10-data".
  const std::string from = "vl-" + sourceID + "-";
  if (parts[vol].starts_with(from))
    parts[vol] = "vl-" + targetID + "-" + parts[vol].substr(from.size());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out;
}

// Works entry by entry, so an archive of any size passes through without being held in memory.
Status remapBackupVolumeNames(const ReadFunc& in,
                              const std::function<Status(std::string_view)>& out,
                              const std::string& sourceID, const std::string& targetID) {
  tar::Reader r(in);
  tar::Writer w(out);
  for (;;) {
    auto h = r.Next();
    if (!h) return Fail(h.error());
    if (!*h) break;
    tar::Header nh = **h;
    nh.Name = remapBackupPath(nh.Name, sourceID, targetID);
    // A hard link names its target by the path inside the archive; left unmapped it would point to
    // an entry that no longer exists.
    if (!nh.Linkname.empty()) nh.Linkname = remapBackupPath(nh.Linkname, sourceID, targetID);
    // A PAX "path" or "linkpath" record overrides the header's own field on reading, so an old one
    // would bring the former name back.
    nh.PAXRecords.erase("path");
    nh.PAXRecords.erase("linkpath");
    if (auto st = w.WriteHeader(nh); !st) return st;
    if (auto st = tar::CopyEntry(r, w); !st) return st;
  }
  return w.Close();
}

Status RestoreVolumes(const Context& ctx, Client& c, const ::agent::v1::RestoreCommand& cmd,
                      const ReadFunc& archive, std::string_view helper_image, ChangeLog* changes) {
  compose::LoadOptions opts;
  opts.project_name = stackProjectName(cmd.stack_name());
  opts.environment = {cmd.env().begin(), cmd.env().end()};
  auto project = compose::Load(cmd.compose_yaml(), opts);
  if (!project) return Fail(Wrap(project.error(), "failed to parse compose file"));
  const std::string helper(helper_image);
  if (!project->volumes.empty())
    if (auto st = pullImage(ctx, c, helper); !st)
      return Fail(Wrap(st.error(), "failed to pull backup helper image"));
  // Comes before the volumes, which cannot be removed while a container uses them.
  if (auto st = removeDeploymentContainers(ctx, c, cmd.deployment_id()); !st)
    return Fail(Wrap(st.error(), "failed to stop existing containers before restore"));
  auto vols = recreateVolumesClean(ctx, c, cmd.deployment_id(), cmd.stack_name(), *project);
  if (!vols) return Fail(Wrap(vols.error(), "failed to prepare volumes"));
  // The Compose text has no volumes, so the stream is read to its end and dropped. The sender can
  // finish, and a read error still fails the restore.
  if (vols->empty()) {
    std::vector<char> heapBuf(65536);  // off the small thread stack
    char* const buf = heapBuf.data();
    for (;;) {
      auto n = archive(buf, heapBuf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
    }
  }
  ReadFunc source = archive;
  std::shared_ptr<Pipe> pipe;
  std::thread mapper;
  // Declared after the pipe and the thread, so it runs before either is destroyed; a std::thread
  // destroyed while joinable ends the process. CloseRead precedes the join because the mapper may
  // be waiting in Write for a reader that has gone.
  ScopeExit join([&mapper, &pipe] {
    if (pipe) pipe->CloseRead();
    if (mapper.joinable()) mapper.join();
  });
  // An archive of the same deployment, or one without a stated source, already has the right names
  // and is read directly.
  if (!cmd.source_deployment_id().empty() && cmd.source_deployment_id() != cmd.deployment_id()) {
    pipe = std::make_shared<Pipe>();
    // `archive` is captured by reference, which holds because the thread is joined before this
    // function returns. The ids are copied.
    mapper =
        std::thread([pipe, &archive, src = cmd.source_deployment_id(), dst = cmd.deployment_id()] {
          auto st = remapBackupVolumeNames(
              archive, [&](std::string_view d) { return pipe->Write(d); }, src, dst);
          // Hands a mapping error to the reading side, so that a broken archive does not pass for
          // one that ended early.
          pipe->CloseWrite(st ? std::nullopt : std::optional<Error>(st.error()));
        });
    source = [pipe](char* b, size_t n) { return pipe->Read(b, n); };
  }
  json mounts = json::array();
  for (const auto& [key, name] : *vols)
    mounts.push_back({{"Type", "volume"}, {"Source", name}, {"Target", "/backup/" + name}});
  auto id =
      createHelperContainer(ctx, c,
                            {{"Image", helper},
                             {"Labels", {{std::string(kLabelDeploymentID), cmd.deployment_id()}}},
                             {"HostConfig", {{"Mounts", mounts}, {"NetworkMode", "none"}}}},
                            changes);
  if (!id) return Fail(Wrap(id.error(), "failed to create restore helper container"));
  // Removes the helper on each return from here on. Declared after `join`, it runs first: the
  // helper goes, then the mapper is released and joined.
  struct Remove {
    Client& c;
    std::string id;
    ~Remove() { removeContainerQuietly(c, id); }
  } remove{c, *id};
  fault::Point("restore-helper-created");
  // Extracted at "/", an entry "backup/vl-t2-data/f" lands in the volume mounted at
  // /backup/vl-t2-data.
  if (auto st = archiveIn(ctx, c, *id, "/", false, source); !st)
    return Fail(Wrap(st.error(), "failed to extract backup into volumes"));
  return Ok();
}

}  // namespace vl::agent::docker
