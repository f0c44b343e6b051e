// Backup and restore commands, with the archive moved over HTTP(S), and the
// volume-file command.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/docker/backup.h"
#include "internal/agent/docker/volume_files.h"
#include "internal/agent/stream/handlers.h"
#include "internal/agent/stream/runner.h"
#include "internal/agent/stream/transfer.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/tar/tar.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;

namespace {

AgentMessage backupStatus(const std::string& id, ::agent::v1::TaskPhase phase,
                          const std::string& text) {
  AgentMessage m;
  auto* s = m.mutable_backup_status();
  s->set_backup_id(id);
  s->set_phase(phase);
  s->set_message(text);
  return m;
}

AgentMessage restoreStatus(const ::agent::v1::RestoreCommand& c, ::agent::v1::TaskPhase phase,
                           const std::string& text) {
  AgentMessage m;
  auto* s = m.mutable_restore_status();
  s->set_backup_id(c.backup_id());
  s->set_deployment_id(c.deployment_id());
  s->set_phase(phase);
  s->set_message(text);
  return m;
}

// A file that holds a downloaded archive until the restore has used it; gone
// when this ends.
class Staging {
 public:
  static Result<Staging> Create(const std::string& dir) {
    std::string base = dir;
    if (base.empty()) {
      const char* t = std::getenv("TMPDIR");
      base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/vl-restore-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return Failf("failed to create staging file: {}", std::strerror(errno));
    ::unlink(tmpl.c_str());  // nothing is left behind, however the agent ends
    return Staging(fd);
  }
  Staging(Staging&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Staging() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failf("write staging file: {}", std::strerror(errno));
      d.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Status Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Failf("seek staging file: {}", std::strerror(errno));
    return Ok();
  }
  Result<size_t> Read(char* buf, size_t n) {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Failf("read staging file: {}", std::strerror(errno));
      return static_cast<size_t>(k);
    }
  }

 private:
  explicit Staging(int fd) : fd_(fd) {}
  int fd_;
};

// The whole archive parses, up to its end: a cut or corrupted download is
// found before anything of the deployment is touched.
Status verifyArchive(Staging& f) {
  if (auto st = f.Rewind(); !st) return st;
  tar::Reader r([&](char* b, size_t n) { return f.Read(b, n); });
  for (;;) {
    auto h = r.Next();
    if (!h) return Fail(Wrap(h.error(), "backup archive is incomplete or corrupt"));
    if (!*h) break;
  }
  return f.Rewind();
}

// The redeploy reports of a refresh from the stack's "running" on, held until
// the target's own password is set: the deployment reads as up only once the
// source's credentials no longer open it. Without holding, a pass-through.
class HeldReports final : public Replies {
 public:
  HeldReports(Replies& out, bool hold) : out_(out), hold_(hold) {}
  bool Put(const Context& ctx, AgentMessage m) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (m.has_deploy_status() && m.deploy_status().service().empty()) {
        last_ = m.deploy_status().phase();
        lastText_ = m.deploy_status().message();
      }
      if (hold_ && !holding_ && m.has_deploy_status() && m.deploy_status().service().empty() &&
          m.deploy_status().phase() == ::agent::v1::DEPLOY_PHASE_RUNNING)
        holding_ = true;
      // A stack sends at most a few reports after "running"; past the bound
      // they go out, never piling up.
      if (holding_ && held_.size() < kMaxHeld) {
        held_.push_back(std::move(m));
        return true;
      }
    }
    return out_.Put(ctx, std::move(m));
  }
  // The held reports go out, in the order they came.
  void Release(const Context& ctx) {
    std::vector<AgentMessage> held;
    {
      std::lock_guard<std::mutex> g(mu_);
      held.swap(held_);
      holding_ = false;
      hold_ = false;
    }
    for (auto& m : held) out_.Put(ctx, std::move(m));
  }
  // The stack's verdict: the text of a redeploy whose verification found it
  // unhealthy, empty otherwise.
  std::optional<std::string> Unhealthy() const {
    std::lock_guard<std::mutex> g(mu_);
    if (last_ != ::agent::v1::DEPLOY_PHASE_UNHEALTHY) return std::nullopt;
    return lastText_;
  }

 private:
  static constexpr size_t kMaxHeld = 16;
  Replies& out_;
  mutable std::mutex mu_;
  ::agent::v1::DeployPhase last_ = ::agent::v1::DEPLOY_PHASE_UNSPECIFIED;
  std::string lastText_;
  bool hold_;
  bool holding_ = false;
  std::vector<AgentMessage> held_;
};

}  // namespace

void Runner::handleBackup(const Context& ctx, docker::Client* engine,
                          const ::agent::v1::BackupCommand& c, Replies& out) {
  auto send = [&](::agent::v1::TaskPhase p, const std::string& t) {
    out.Put(ctx, backupStatus(c.backup_id(), p, t));
  };
  if (!engine) {
    send(::agent::v1::TASK_PHASE_FAILED, std::string(kNoEngineText));
    return;
  }
  // Recorded before anything is stopped or made: a crash midway is put back
  // at the next start. Gone after the restart below (declared before it).
  auto record = beginRecord(journal::Kind::kBackup, c.backup_id(), c.deployment_id());
  if (!record) {
    log.Error("backup not started", {{"backup_id", c.backup_id()}, {"error", record.error()}});
    send(::agent::v1::TASK_PHASE_FAILED, record.error().Message());
    return;
  }
  docker::ChangeLog* changes = record->get();
  std::function<void()> unlock;
  docker::RestartFunc restart;
  auto restartStep = [&] {
    if (!restart) return;
    auto [rctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    if (auto st = restart(rctx); !st)
      log.Error("failed to restart containers after backup",
                {{"backup_id", c.backup_id()}, {"error", st.error()}});
    cancel();
  };
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{[&] {
    restartStep();
    if (unlock) unlock();
  }};
  if (c.quiesce()) {
    unlock = lockDeployment(c.deployment_id());
    send(::agent::v1::TASK_PHASE_RUNNING, "stopping containers for a consistent snapshot");
    auto [fn, st] = docker::QuiesceDeployment(ctx, *engine, c.deployment_id(), changes);
    restart = fn;
    if (!st) {
      log.Error("backup quiesce failed", {{"backup_id", c.backup_id()}, {"error", st.error()}});
      send(::agent::v1::TASK_PHASE_FAILED, st.error().Message());
      return;
    }
    fault::Point("backup-quiesced");
  }
  Result<std::unique_ptr<docker::ArchiveStream>> stream = Fail(Error());
  if (c.postgres_logical()) {
    send(::agent::v1::TASK_PHASE_RUNNING, "exporting PostgreSQL database");
    stream = docker::DumpPostgres(ctx, *engine, c.deployment_id(), c.postgres_username(),
                                  c.postgres_database());
  } else {
    send(::agent::v1::TASK_PHASE_RUNNING, "snapshotting volumes");
    stream = docker::BackupVolumes(ctx, *engine, c.deployment_id(), changes);
  }
  if (!stream) {
    log.Error("backup snapshot failed", {{"backup_id", c.backup_id()}, {"error", stream.error()}});
    send(::agent::v1::TASK_PHASE_FAILED, "failed to snapshot volumes: " + stream.error().Message());
    return;
  }
  auto& s = **stream;
  Status up = Fail(Error("no transfer client"));
  if (transfer)
    up = uploadBlob(ctx, *transfer, c.upload_url(), agentCredential,
                    [&](char* b, size_t n) { return s.Read(b, n); });
  if (!up) {
    log.Error("backup upload failed", {{"backup_id", c.backup_id()}, {"error", up.error()}});
    send(::agent::v1::TASK_PHASE_FAILED, "failed to upload backup: " + up.error().Message());
  } else {
    log.Info("backup uploaded", {{"backup_id", c.backup_id()}});
  }
  (void)s.Close();
}

void Runner::handleRestore(const Context& ctx, docker::Client* engine,
                           const ::agent::v1::RestoreCommand& c, Replies& out) {
  auto unlock = lockDeployment(c.deployment_id());
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlockOnReturn{unlock};
  auto send = [&](::agent::v1::TaskPhase p, const std::string& t) {
    out.Put(ctx, restoreStatus(c, p, t));
  };
  if (!engine) {
    send(::agent::v1::TASK_PHASE_FAILED, std::string(kNoEngineText));
    return;
  }
  send(::agent::v1::TASK_PHASE_RUNNING, "downloading and extracting backup");
  auto failDownload = [&](const Error& e) {
    log.Error("restore download failed", {{"backup_id", c.backup_id()}, {"error", e}});
    send(::agent::v1::TASK_PHASE_FAILED, "failed to download backup: " + e.Message());
  };
  // The whole archive is had before anything is removed: a broken download
  // leaves the deployment as it was.
  auto staging = Staging::Create(stagingDir);
  if (!staging) return failDownload(staging.error());
  Status dl = Fail(Error("no transfer client"));
  if (transfer)
    dl = downloadBlob(ctx, *transfer, c.download_url(), agentCredential,
                      [&](std::string_view d) { return staging->Write(d); });
  if (dl && !c.postgres_logical()) dl = verifyArchive(*staging);
  if (dl && c.postgres_logical()) dl = staging->Rewind();
  if (!dl) return failDownload(dl.error());
  docker::ReadFunc archive = [&](char* b, size_t n) { return staging->Read(b, n); };
  // From here the deployment is changed: recorded first, so an agent that dies
  // midway reports the restore failed at its next start.
  auto record = beginRecord(journal::Kind::kRestore, c.backup_id(), c.deployment_id());
  if (!record) {
    log.Error("restore not started", {{"backup_id", c.backup_id()}, {"error", record.error()}});
    send(::agent::v1::TASK_PHASE_FAILED, record.error().Message());
    return;
  }
  docker::ChangeLog* changes = record->get();

  if (c.postgres_logical()) {
    auto st = docker::RestorePostgresLogical(ctx, *engine, c.deployment_id(), c.postgres_username(),
                                             c.postgres_database(), archive);
    if (!st) {
      log.Error("PostgreSQL logical restore failed",
                {{"backup_id", c.backup_id()}, {"error", st.error()}});
      send(::agent::v1::TASK_PHASE_FAILED, "PostgreSQL migration failed: " + st.error().Message());
    } else {
      send(::agent::v1::TASK_PHASE_COMPLETED, "PostgreSQL logical migration completed");
    }
    return;
  }
  if (auto st = docker::RestoreVolumes(ctx, *engine, c, archive, docker::kHelperImage, changes);
      !st) {
    log.Error("restore extraction failed", {{"backup_id", c.backup_id()}, {"error", st.error()}});
    send(::agent::v1::TASK_PHASE_FAILED, "failed to restore volumes: " + st.error().Message());
    return;
  }
  log.Info("restored volumes, redeploying",
           {{"backup_id", c.backup_id()}, {"deployment_id", c.deployment_id()}});
  ::agent::v1::DeployStackCommand d;
  d.set_deployment_id(c.deployment_id());
  d.set_stack_name(c.stack_name());
  d.set_compose_yaml(c.compose_yaml());
  *d.mutable_env() = c.env();
  // The deployment lock is held: deploy the stack the same way a deploy
  // command does, its steps reported as deployment statuses.
  HeldReports reports(out, c.sync_postgres_password());
  Status dep = redeploy ? redeploy(ctx, engine, d, reports)
                        : deployLocked(
                              ctx, engine, d,
                              [&](::agent::v1::AgentMessage m) { reports.Put(ctx, std::move(m)); },
                              log, changes);
  if (!dep) {
    reports.Release(ctx);
    send(::agent::v1::TASK_PHASE_FAILED, "redeploy after restore failed: " + dep.error().Message());
    return;
  }
  // Data that unpacked but does not run is no completed restore: the stack's
  // own verdict is the restore's.
  if (auto unhealthy = reports.Unhealthy()) {
    reports.Release(ctx);
    log.Error("restore finished unhealthy", {{"backup_id", c.backup_id()},
                                             {"deployment_id", c.deployment_id()},
                                             {"error", *unhealthy}});
    send(::agent::v1::TASK_PHASE_FAILED,
         "redeploy after restore finished unhealthy: " + *unhealthy);
    return;
  }
  if (c.sync_postgres_password()) {
    auto it = c.env().find("DB_PASSWORD");
    std::string pw = it == c.env().end() ? "" : it->second;
    if (auto st = docker::SyncPostgresPassword(ctx, *engine, c.deployment_id(),
                                               c.postgres_username(), c.postgres_database(), pw);
        !st) {
      // The held reports stay unsent: the stack runs with the source's
      // password, so it must not read as up; the failure below is its record.
      log.Error("failed to synchronize target PostgreSQL password after refresh",
                {{"deployment_id", c.deployment_id()}, {"error", st.error()}});
      send(::agent::v1::TASK_PHASE_FAILED,
           "database restored but target password could not be synchronized: " +
               st.error().Message());
      return;
    }
  }
  reports.Release(ctx);
  send(::agent::v1::TASK_PHASE_COMPLETED, "");
}

void Runner::handleVolumeFile(const Context& ctx, docker::Client& engine,
                              const ::agent::v1::VolumeFileCommand& c, Replies& out) {
  const auto limit = c.operation() == "clone" ? std::chrono::minutes(15) : std::chrono::minutes(2);
  auto [wctx, cancel] = Context::WithTimeout(ctx, limit);
  AgentMessage m;
  auto* r = m.mutable_volume_file_result();
  r->set_request_id(c.request_id());
  Status st = Ok();
  if (c.operation() == "list") {
    auto list = docker::ListVolumeFiles(wctx, engine, c.volume_name(), c.path());
    if (list) {
      for (const auto& e : *list) {
        auto* o = r->add_entries();
        o->set_name(e.Name);
        o->set_is_directory(e.IsDirectory);
        o->set_is_symlink(e.IsSymlink);
        o->set_size_bytes(e.SizeBytes);
      }
    } else {
      st = Fail(list.error());
    }
  } else if (c.operation() == "read") {
    auto content = docker::ReadVolumeFile(wctx, engine, c.volume_name(), c.path());
    if (content) {
      r->set_content(*content);
    } else {
      st = Fail(content.error());
    }
  } else if (c.operation() == "write") {
    st = docker::WriteVolumeFile(wctx, engine, c.volume_name(), c.path(), c.content());
  } else if (c.operation() == "clone") {
    st = docker::CloneVolume(wctx, engine, c.volume_name(), c.target_volume());
  } else {
    st = Fail(Error("unknown volume file operation"));
  }
  r->set_success(bool(st));
  if (!st) r->set_error_message(st.error().Message());
  cancel();
  out.Put(ctx, std::move(m));
}

}  // namespace vl::agent::stream
