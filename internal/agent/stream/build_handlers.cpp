// The build command: one build at a time per agent, its log in numbered chunks.
#include "internal/agent/build/build.h"
#include "internal/agent/stream/active_streams.h"
#include "internal/agent/stream/build_log.h"
#include "internal/agent/stream/handlers.h"
#include "internal/agent/stream/runner.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;

// Runs an image build for the control plane and streams its output back. startBuild registers the
// build under its id, and handleBuildImage takes the single slot and calls build::Run, whose
// callbacks feed BuildLog. Output gathers in buf_ under mu_ and leaves when it is large enough,
// when the phase changes, or when the timer thread started here fires. Finish stops that thread
// before the closing message, so nothing can follow it.
BuildLog::BuildLog(const Context& session, std::string buildID, Outbound& out,
                   std::chrono::milliseconds every)
    : ctx_(session), id_(std::move(buildID)), out_(out) {
  flusher_ = std::thread([this, every] {
    std::unique_lock<std::mutex> lk(stopMu_);
    while (!stop_ && !ctx_.Done()) {
      stopCv_.wait_for(lk, every, [&] { return stop_; });
      if (stop_) break;
      // Lets go of stopMu_ before taking mu_, so this thread never holds both, and Close can set
      // the flag while a flush is in progress.
      lk.unlock();
      {
        std::lock_guard<std::mutex> g(mu_);
        flushLocked();
      }
      lk.lock();
    }
  });
}

void BuildLog::send(AgentMessage m) {
  // Uses the session's context, not the build's, so the final status of a cancelled build can
  // still be sent.
  out_.Put(ctx_, std::move(m));
}

// The caller must hold mu_. An empty buffer uses up no number, so log_seq runs 1, 2, 3 without
// gaps.
void BuildLog::flushLocked() {
  if (buf_.empty()) return;
  ++seq_;
  sent_ += buf_.size();
  AgentMessage m;
  auto* s = m.mutable_build_status();
  s->set_build_id(id_);
  s->set_phase(current_);
  s->set_log(buf_);
  s->set_log_seq(seq_);
  buf_.clear();
  send(std::move(m));
}

void BuildLog::Write(std::string_view data) {
  std::lock_guard<std::mutex> g(mu_);
  // For example, with 10 KiB left a 40 KiB write is dropped, yet a later 4-byte write still fits
  // and is sent.
  if (accepted_ + data.size() <= kBuildLogCap) {
    accepted_ += data.size();
    buf_.append(data);
    if (buf_.size() >= kBuildChunkBytes) flushLocked();
    return;
  }
  // Dropped whole; the marker once, not counted against the cap.
  if (!truncated_) {
    truncated_ = true;
    buf_.append(kBuildTruncated);
  }
}

void BuildLog::Phase(::agent::v1::BuildPhase p, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  // Flushes first, so output that is still pending goes out under the phase it was written in.
  flushLocked();
  current_ = p;
  AgentMessage m;
  auto* s = m.mutable_build_status();
  s->set_build_id(id_);
  s->set_phase(p);
  s->set_message(text);
  send(std::move(m));
}

void BuildLog::Finish(::agent::v1::BuildPhase p, const std::string& text,
                      const std::string* imageID, bool reused) {
  // Must come before mu_ is taken: Close joins the flusher, which may itself be waiting for mu_.
  Close();
  std::lock_guard<std::mutex> g(mu_);
  flushLocked();
  current_ = p;
  AgentMessage m;
  auto* s = m.mutable_build_status();
  s->set_build_id(id_);
  s->set_phase(p);
  s->set_message(text);
  if (imageID) {
    s->set_image_id(*imageID);
    s->set_reused(reused);
  }
  send(std::move(m));
}

// May be called again, as the destructor does after Finish; joinable() makes the second call
// harmless. Setting the flag under stopMu_ keeps the flusher from missing the wake-up between its
// check and its wait.
void BuildLog::Close() {
  {
    std::lock_guard<std::mutex> g(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void Runner::handleBuildImage(const Context& session, const Context& bctx, CancelFunc cancel,
                              docker::Client* engine, const ::agent::v1::BuildImageCommand& c,
                              Outbound& out) {
  BuildLog blog(session, c.build_id(), out);
  if (!AllowBuilds) {
    blog.Finish(::agent::v1::BUILD_PHASE_FAILED,
                "image builds are disabled on this server — set allow_builds: true in its agent "
                "config (or pass -allow-builds) and restart the agent",
                nullptr, false);
    return;
  }
  if (!engine) {
    blog.Finish(::agent::v1::BUILD_PHASE_FAILED, std::string(kNoEngineText), nullptr, false);
    return;
  }
  bool held = buildSlot->TryPush(1) == PushResult::kOk;
  if (held) {
    blog.Phase(::agent::v1::BUILD_PHASE_QUEUED, "build started");
  } else {
    blog.Phase(::agent::v1::BUILD_PHASE_QUEUED,
               "waiting for another build on this server to finish");
    // Cancelling bctx ends this wait. The slot was not taken then, so the return comes before the
    // release guard exists.
    if (!buildSlot->Push(bctx, 1)) {
      blog.Finish(::agent::v1::BUILD_PHASE_CANCELLED, "build cancelled", nullptr, false);
      return;
    }
    held = true;
  }
  ScopeExit release([this] { (void)buildSlot->TryPop(); });
  const std::string dir = build::BuildFolder(BuildDir);
  log.Info("building image", {{"build_id", c.build_id()},
                              {"deployment_id", c.deployment_id()},
                              {"tag", c.image_tag()},
                              {"commit", c.git_commit()}});
  auto r = build::Run(
      bctx, *engine, c, ContainerRuntime, dir, 0,
      [&](::agent::v1::BuildPhase p, const std::string& m) { blog.Phase(p, m); },
      [&](std::string_view d) { blog.Write(d); }, buildSeams);
  if (!r) {
    // bctx is derived from the session, so it is also done when the session ends; only bctx done
    // on its own means that this build was cancelled.
    if (bctx.Done() && !session.Done()) {
      log.Info("build cancelled", {{"build_id", c.build_id()}});
      blog.Finish(::agent::v1::BUILD_PHASE_CANCELLED, "build cancelled", nullptr, false);
    } else {
      log.Error("build failed", {{"build_id", c.build_id()}, {"error", r.error()}});
      blog.Finish(::agent::v1::BUILD_PHASE_FAILED, r.error().Message(), nullptr, false);
    }
  } else {
    log.Info("build succeeded",
             {{"build_id", c.build_id()}, {"image_id", r->ImageID}, {"reused", r->Reused}});
    blog.Finish(::agent::v1::BUILD_PHASE_SUCCEEDED,
                r->Reused ? "image already built — reused" : "image built", &r->ImageID, r->Reused);
  }
  (void)cancel;
}

bool startBuild(Runner& r, const Context& sctx, const std::shared_ptr<docker::Client>& engine,
                const ::agent::v1::ControlMessage& msg, const std::shared_ptr<Outbound>& out,
                const std::shared_ptr<ActiveStreams>& streams) {
  auto [bctx, bcancel] = Context::WithCancel(sctx);
  const auto cmd = msg.build_image();
  // The task copies the command and shares ownership of the engine and the queue, so they outlast
  // this call. The runner is held by reference and must outlive the task.
  bool ok = streams->Start(cmd.build_id(), bcancel, false,
                           [&r, sctx, bctx = bctx, bcancel = bcancel, engine, cmd, out](auto) {
                             r.handleBuildImage(sctx, bctx, bcancel, engine.get(), cmd, *out);
                             bcancel();
                           });
  if (!ok) bcancel();
  return ok;
}

}  // namespace vl::agent::stream
