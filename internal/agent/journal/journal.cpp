/*
 * Keeps one small JSON record per running backup, restore or rollout, so that work cut off halfway
 * can be put back. Begin writes the record and hands out an Operation, whose step methods add what
 * they are told and rewrite the file; its destructor deletes the file unless the record was handed
 * over. putBack turns a record into engine calls, for Recover over the files in the folder and for
 * Interrupt on a live operation. When it fails, the file stays and its path goes into kept_, from
 * where RetryKept tries again. Until the file is gone, Begin refuses the same kind and id.
 */
#include "internal/agent/journal/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/stack.h"
#include "internal/shared/files/files.h"
#include "internal/shared/json/json.h"

namespace vl::agent::journal {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A record holds a few ids per container of one deployment; anything larger
// is not ours.
constexpr size_t kMaxRecordBytes = 1u << 20;
// Bounds how many files one Recover takes up; those beyond it stay in the folder.
constexpr size_t kMaxRecords = 1024;

// These words go both into the file name and into the record, where decode matches them, so
// changing one cuts off records already on disk.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::kBackup:
      return "backup";
    case Kind::kRestore:
      return "restore";
    case Kind::kRollout:
      return "rollout";
  }
  return "backup";
}

// File names from ids the control plane chose: only what is safe in a name.
std::string safeName(std::string_view id) {
  // Looks at the first 64 characters only and drops what is not a letter, digit or dash: "a/b_c"
  // becomes "abc". The full id is still in the record itself.
  std::string out;
  for (char ch : id.substr(0, 64))
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '-')
      out += ch;
  return out.empty() ? "op" : out;
}

// Lenient on purpose of recovery: a missing or mistyped list reads as empty and entries that are
// not strings are skipped, so the rest of the record can still be used.
std::vector<std::string> strings(const json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::string interruptedText(Kind kind) {
  switch (kind) {
    case Kind::kBackup:
      return "the agent restarted before the backup finished";
    case Kind::kRestore:
      return "the agent restarted before the restore finished";
    case Kind::kRollout:
      return "the agent restarted before the rollout finished";
  }
  return "the agent restarted before the operation finished";
}

// The member names must match those decode looks up; a list under a changed name would read back
// as empty and its containers would be left as they are.
std::string encode(const Record& r) {
  json j = {{"kind", kindName(r.kind)},       {"id", r.id},
            {"deploymentId", r.deploymentID}, {"revision", r.revision},
            {"stopped", r.stopped},           {"helpers", r.helpers},
            {"staging", r.staging},           {"created", r.created},
            {"committed", r.committed},       {"replacing", r.replacing},
            {"finished", r.finished}};
  // Made an array from the start, so that no set-aside containers are written as [] and not as
  // null.
  json aside = json::array();
  for (const auto& s : r.setAside) aside.push_back({{"id", s.id}, {"name", s.name}});
  j["setAside"] = std::move(aside);
  return vl::json::Dump(j);
}

Result<Record> decode(std::string_view text) {
  auto doc = vl::json::Parse(text);
  if (!doc) return Fail(doc.error());
  const json& j = *doc;
  if (!j.is_object()) return Fail(Error("journal record is not an object"));
  Record r;
  const std::string kind = j.value("kind", "");
  if (kind == "backup")
    r.kind = Kind::kBackup;
  else if (kind == "restore")
    r.kind = Kind::kRestore;
  else if (kind == "rollout")
    r.kind = Kind::kRollout;
  else
    return Failf("journal record of unknown kind {}", kind);
  // value() gives the default for a missing member but throws for one of the wrong type, which
  // becomes an ordinary error here.
  try {
    r.id = j.value("id", "");
    r.deploymentID = j.value("deploymentId", "");
    r.revision = j.value("revision", int64_t{0});
    r.committed = j.value("committed", false);
    r.replacing = j.value("replacing", false);
    r.finished = j.value("finished", false);
  } catch (const json::exception& e) {
    return Failf("journal record: {}", e.what());
  }
  r.stopped = strings(j, "stopped");
  r.helpers = strings(j, "helpers");
  r.staging = strings(j, "staging");
  r.created = strings(j, "created");
  // An entry counts only with both parts: the id finds the container and the name is what it is
  // renamed back to.
  if (auto it = j.find("setAside"); it != j.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_object() && s.contains("id") && s["id"].is_string() && s.contains("name") &&
          s["name"].is_string())
        r.setAside.push_back({s["id"].get<std::string>(), s["name"].get<std::string>()});
  return r;
}

namespace {

// A removal that a power cut cannot take back: a finished operation's record
// that came back would be reported as interrupted at the next start.
void removeSynced(const std::string& path) {
  // The error code keeps remove from throwing; a file already gone is no error.
  std::error_code ec;
  fs::remove(path, ec);
  (void)files::SyncDir(fs::path(path).parent_path().string());
}

}  // namespace

// Plain destruction means the work needs no putting back, whether it succeeded or not. After
// Interrupt or Keep the record has to outlive the object.
Operation::~Operation() {
  if (!handedOver_) removeSynced(path_);
}

// Writes the whole record anew, not a change to it. The caller holds mu_, so that rec_ cannot
// change during encoding and two steps cannot write at once.
Status Operation::write() {
  return files::WriteFileAtomic(path_, encode(rec_));
}

// As in the other steps, the entry stays in rec_ even when the write fails, so the next write that
// succeeds carries it too.
Status Operation::Stopping(const std::string& containerID) {
  std::lock_guard g(mu_);
  rec_.stopped.push_back(containerID);
  return write();
}
// Recorded by name, as a helper has no id before it exists; putBack removes it by that name.
Status Operation::HelperCreating(const std::string& name) {
  std::lock_guard g(mu_);
  rec_.helpers.push_back(name);
  return write();
}
Status Operation::Staging(const std::string& suffix) {
  std::lock_guard g(mu_);
  rec_.staging.push_back(suffix);
  return write();
}
// The original name is stored along with the id because putBack has to undo the rename.
Status Operation::SettingAside(const std::string& containerID, const std::string& name) {
  std::lock_guard g(mu_);
  rec_.setAside.push_back({containerID, name});
  return write();
}
Status Operation::Creating(const std::string& name) {
  std::lock_guard g(mu_);
  rec_.created.push_back(name);
  return write();
}
// Turns the direction of putBack: from here the set-aside containers are removed instead of being
// renamed and started again.
Status Operation::Committing() {
  std::lock_guard g(mu_);
  rec_.committed = true;
  return write();
}
// After this a recreate can no longer be undone, so putBack stops the deployment's running
// containers and does not report the previous ones as restored.
Status Operation::Replacing() {
  std::lock_guard g(mu_);
  rec_.replacing = true;
  return write();
}
// A record left over after this point is reported neither as restored nor as stopped, and the
// deployment's running containers without a staging suffix are left running.
Status Operation::Finished() {
  std::lock_guard g(mu_);
  rec_.finished = true;
  return write();
}
bool Operation::finished() const {
  std::lock_guard g(mu_);
  return rec_.finished;
}

// The same kind and id give the same path, such as "backup-a1.json" for a backup "a1". Begin's
// check for earlier work and the lookup in RetryKept both depend on it.
std::string Journal::pathOf(Kind kind, const std::string& id) const {
  return (fs::path(folder_) / (std::string(kindName(kind)) + "-" + safeName(id) + ".json"))
      .string();
}

void Journal::keep(const std::string& path) {
  std::lock_guard g(mu_);
  kept_.insert(path);
}

Result<std::unique_ptr<Operation>> Journal::Begin(Kind kind, const std::string& id,
                                                  const std::string& deploymentID,
                                                  int64_t revision) {
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) {
    fs::create_directories(folder_, ec);
    if (ec) return Failf("failed to create journal folder {}: {}", folder_, ec.message());
    ::chmod(folder_.c_str(), 0700);
  }
  Record r;
  r.kind = kind;
  r.id = id;
  r.deploymentID = deploymentID;
  r.revision = revision;
  const std::string path = pathOf(kind, id);
  if (fs::exists(path, ec))
    return Failf(
        "earlier work of this {} that the agent did not finish could not be put back yet "
        "(its record {} is kept and tried again before the next command)",
        kindName(kind), path);
  std::unique_ptr<Operation> op(new Operation(this, path, std::move(r)));
  {
    std::lock_guard g(op->mu_);
    if (auto st = op->write(); !st) {
      op.reset();
      return Fail(Wrap(st.error(), "failed to write the agent's journal"));
    }
  }
  return op;
}

// An empty path marks work that could not be put back; its file has to stay for RetryKept.
void Journal::Forget(const Interrupted& op) {
  if (op.path.empty()) return;
  removeSynced(op.path);
}

namespace {

// The container's name without the engine's leading slash, or empty when it
// is gone (or cannot be read).
std::string currentName(const Context& ctx, docker::Client& c, const std::string& ref,
                        std::string* id = nullptr) {
  auto j = docker::GetJSON(ctx, c, "/containers/" + docker::EscapePathSegment(ref) + "/json");
  if (!j || !j->is_object()) return "";
  // The reference may be a name, so the caller can ask for the engine's id as well. It is left
  // untouched when the container could not be read.
  if (id) *id = j->value("Id", "");
  std::string name = j->value("Name", "");
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

// False when an engine call failed (a container already gone is no failure).
// `out.restored`: a rollout's previous containers are back as they were (a
// rolling update undone, or a recreate cut off before it removed them);
// `out.stopped`: what a recreate started after removing them is stopped.
bool putBack(const Context& ctx, docker::Client& c, const Record& r, vl::log::Logger& log,
             Interrupted& out) {
  bool ok = true;
  // Decided from the record before anything is done. A rollout with only a staging suffix counts
  // as restored while replacing is unset; once it is set, the same record counts as stopped
  // instead.
  out.restored =
      r.kind == Kind::kRollout && !r.finished && !r.committed &&
      (!r.setAside.empty() || !r.created.empty() || (!r.staging.empty() && !r.replacing));
  out.stopped = r.kind == Kind::kRollout && !r.finished && r.replacing;
  // Logs and goes on, so that one stubborn container does not keep the others from being put back.
  // A single failure still makes the result false, and the record is then kept.
  auto failed = [&](std::string_view what, const std::string& ref, const Error& e) {
    ok = false;
    log.Error("failed to put back what interrupted work left", {{"operation", kindName(r.kind)},
                                                                {"id", r.id},
                                                                {"step", what},
                                                                {"container", ref},
                                                                {"error", e}});
  };
  // A rolling update: its new replicas go and the set-aside ones come back,
  // unless it had already moved on to removing the set-aside ones.
  if (r.committed) {
    for (const auto& s : r.setAside) docker::removeContainerQuietly(c, s.id);
  } else {
    // Newest first, and before the set-aside ones return, because the new replicas may hold the
    // names those need back.
    for (auto it = r.created.rbegin(); it != r.created.rend(); ++it) {
      std::string id;
      if (currentName(ctx, c, *it, &id).empty()) continue;
      // A recorded name may still belong to an old container if the work was cut off before the
      // rename. Comparing ids keeps that container from being removed as if it were new.
      bool isOld = std::any_of(r.setAside.begin(), r.setAside.end(),
                               [&](const Record::SetAside& s) { return s.id == id; });
      if (!isOld) docker::removeContainerQuietly(c, id);
    }
    for (auto it = r.setAside.rbegin(); it != r.setAside.rend(); ++it) {
      const std::string now = currentName(ctx, c, it->id);
      if (now.empty()) continue;
      // Skipped when the name is already right, as after a cut before the rename or on a second
      // try.
      if (now != it->name)
        if (auto st = docker::renameContainer(ctx, c, it->id, it->name); !st)
          failed("rename", it->id, st.error());
      if (auto st = docker::startContainer(ctx, c, it->id); !st)
        failed("start", it->id, st.error());
    }
  }
  // Containers a recreate made beside the running ones. Once it was removing
  // the previous ones, nothing is left to put back: what it started is
  // stopped, not removed, so its logs tell what went wrong.
  if (!r.staging.empty() && !r.deploymentID.empty()) {
    auto list = docker::deploymentContainers(ctx, c, r.deploymentID);
    if (!list) {
      failed("list", r.deploymentID, list.error());
    } else {
      for (const auto& sc : *list) {
        bool staged = false;
        // An empty suffix would match every name and remove the whole deployment, so it is
        // ignored. With "-x", "web-x" is staged but a container called just "-x" is not.
        for (const auto& suffix : r.staging)
          staged = staged ||
                   (!suffix.empty() && sc.Name.size() > suffix.size() && sc.Name.ends_with(suffix));
        if (staged) {
          docker::removeContainerQuietly(c, sc.ID);
        } else if (r.replacing && !r.finished && sc.Running) {
          // Gives the container 10 seconds to end by itself before the engine kills it.
          if (auto st = docker::postOK(ctx, c,
                                       "/containers/" + docker::EscapePathSegment(sc.ID) + "/stop",
                                       {{"t", "10"}});
              !st && !st.error().Is(docker::ErrNotFound))
            failed("stop", sc.ID, st.error());
        }
      }
    }
  }
  for (const auto& h : r.helpers) docker::removeContainerQuietly(c, h);
  // What a backup stopped runs again, in the order it was stopped.
  for (const auto& id : r.stopped)
    if (auto st = docker::startContainer(ctx, c, id); !st && !st.error().Is(docker::ErrNotFound))
      failed("start", id, st.error());
  return ok;
}

}  // namespace

std::vector<Interrupted> Journal::Recover(const Context& ctx, docker::Client* engine,
                                          vl::log::Logger& log) {
  std::vector<Interrupted> out;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return out;
  std::vector<std::string> paths;
  // The error code form of increment ends the loop on a failure instead of throwing; what was
  // found up to then is still handled.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    if (paths.size() >= kMaxRecords) break;
    paths.push_back(it->path().string());
  }
  // Directory order is arbitrary; sorting makes the order of recovery the same each time, grouped
  // by kind through the file names.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    auto text = files::ReadFile(p, kMaxRecordBytes);
    Result<Record> rec = text ? decode(*text) : Result<Record>(Fail(text.error()));
    if (!rec) {
      log.Error("dropped an unreadable journal record", {{"path", p}, {"error", rec.error()}});
      // Nothing can be put back from such a file, and left in place it would make Begin refuse
      // this operation.
      fs::remove(p, ec);
      continue;
    }
    log.Warn("putting back work the agent did not finish", {{"operation", kindName(rec->kind)},
                                                            {"id", rec->id},
                                                            {"deployment_id", rec->deploymentID}});
    Interrupted op{rec->kind,     rec->id, rec->deploymentID,
                   rec->revision, p,       interruptedText(rec->kind)};
    // Without an engine nothing can be done, which counts as a failure. On success the file is
    // still there: it goes when the caller passes the result to Forget, so a restart before that
    // finds the record again.
    const bool done = engine && putBack(ctx, *engine, *rec, log, op);
    if (!done) {
      keep(p);
      op.path.clear();
    }
    out.push_back(std::move(op));
  }
  return out;
}

Interrupted Operation::Interrupt(docker::Client* engine, vl::log::Logger& log, std::string text) {
  Record rec;
  {
    // The record is copied so that the slow engine calls below run without the lock. handedOver_
    // is set with it, which keeps the destructor from deleting the file.
    std::lock_guard g(mu_);
    rec = rec_;
    handedOver_ = true;
  }
  log.Warn(
      "putting back work cut off by the session's end",
      {{"operation", kindName(rec.kind)}, {"id", rec.id}, {"deployment_id", rec.deploymentID}});
  // Not the session's context, which has ended: the engine is put back all the same.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  Interrupted op{rec.kind, rec.id, rec.deploymentID, rec.revision, path_, std::move(text)};
  const bool done = engine && putBack(ctx, *engine, rec, log, op);
  cancel();
  if (!done) {
    journal_->keep(path_);
    op.path.clear();
  }
  return op;
}

// Leaves the file for the next Recover. The path is not added to kept_, so RetryKept does not take
// it up before then.
void Operation::Keep() {
  std::lock_guard g(mu_);
  handedOver_ = true;
}

bool Journal::RetryKept(const Context& ctx, docker::Client* engine, vl::log::Logger& log) {
  std::vector<std::string> paths;
  {
    // Works on a copy of the set, since retryOne takes mu_ itself and erases from kept_ as it
    // goes.
    std::lock_guard g(mu_);
    paths.assign(kept_.begin(), kept_.end());
  }
  // Every path is tried even after one has failed; the result is true only when none is left over.
  bool clear = true;
  for (const auto& p : paths)
    if (!retryOne(ctx, engine, log, p)) clear = false;
  return clear;
}

bool Journal::RetryKept(const Context& ctx, docker::Client* engine, vl::log::Logger& log, Kind kind,
                        const std::string& id) {
  const std::string path = pathOf(kind, id);
  {
    std::lock_guard g(mu_);
    // Nothing kept for this kind and id means nothing stands in the way, so the answer is true
    // without touching the engine.
    if (!kept_.count(path)) return true;
  }
  return retryOne(ctx, engine, log, path);
}

bool Journal::retryOne(const Context& ctx, docker::Client* engine, vl::log::Logger& log,
                       const std::string& path) {
  auto text = files::ReadFile(path, kMaxRecordBytes);
  Result<Record> rec = text ? decode(*text) : Result<Record>(Fail(text.error()));
  Interrupted ignored{};
  // A record that reads but cannot be put back keeps both its file and its place in kept_ for
  // another try. One that no longer reads falls through and is dropped, as trying again could not
  // help.
  if (rec && !(engine && putBack(ctx, *engine, *rec, log, ignored))) return false;
  // Put back (or no longer readable): the record has done its work.
  if (rec)
    log.Info("put back work an earlier failure left",
             {{"operation", kindName(rec->kind)}, {"id", rec->id}});
  removeSynced(path);
  // Locked only now, so that the file and engine work above does not hold up other users of kept_.
  std::lock_guard g(mu_);
  kept_.erase(path);
  return true;
}

}  // namespace vl::agent::journal
