/*
 * Runs the client side of one bidirectional gRPC session. Connect opens the stream and starts a
 * reader thread, which stores each incoming command, wakes waiting callers and then runs the
 * responder. Replies go out through Send under a lock of their own, so a blocked write does not
 * stop commands from being recorded. Close half-closes the stream, lets the reader finish and
 * collects the final status.
 */
#include "internal/quorlane/grpcserver/scripted_agent.h"

#include <grpcpp/grpcpp.h>

#include "agent/v1/agent.grpc.pb.h"

namespace vl::grpcserver::testing {

namespace v1 = agent::v1;

// Member order matters: the stream is destroyed before the context and stub it was made from.
// writes_done is guarded by write_mu_.
struct ScriptedAgent::Impl {
  std::unique_ptr<v1::AgentSession::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<v1::AgentMessage, v1::ControlMessage>> stream;
  bool writes_done = false;
  bool finished = false;
};

ScriptedAgent::ScriptedAgent(std::string server_id)
    : server_id_(std::move(server_id)), impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<ScriptedAgent>> ScriptedAgent::Connect(const std::string& target,
                                                              const std::string& server_id,
                                                              const std::string& credential,
                                                              Responder responder) {
  std::unique_ptr<ScriptedAgent> a(new ScriptedAgent(server_id));
  a->responder_ = std::move(responder);
  auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)))
    return Failf("scripted agent: cannot reach {}", target);
  a->impl_->stub = v1::AgentSession::NewStub(ch);
  // Metadata has to be in the context before Session starts the call, as it is sent with the
  // call's opening.
  a->impl_->ctx.AddMetadata("authorization", "Bearer " + credential);
  a->impl_->ctx.AddMetadata("x-server-id", server_id);
  // One scripted agent per server: a second one for the same server stands
  // for that agent reconnecting, not for a twin.
  a->impl_->ctx.AddMetadata("x-agent-instance", "scripted-agent");
  a->impl_->stream = a->impl_->stub->Session(&a->impl_->ctx);
  if (!a->impl_->stream) return Failf("scripted agent: no stream");
  // Started last, so the loop finds the stream and responder already set. The raw pointer stays
  // valid when the unique_ptr is returned, since the object itself does not move.
  a->reader_ = std::thread([p = a.get()] { p->readLoop(); });
  return a;
}

ScriptedAgent::~ScriptedAgent() {
  Close();
}

void ScriptedAgent::readLoop() {
  v1::ControlMessage m;
  while (impl_->stream->Read(&m)) {
    Responder r;
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.push_back(m);
      // Copied under the lock and called outside it, so a responder may call Received or
      // SetResponder without deadlock. A replacement takes effect from the next command.
      r = responder_;
    }
    cv_.notify_all();
    if (r) r(m, *this);
  }
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  cv_.notify_all();
}

void ScriptedAgent::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> g(mu_);
  responder_ = std::move(responder);
}

bool ScriptedAgent::Send(const v1::AgentMessage& m) {
  std::lock_guard<std::mutex> g(write_mu_);
  if (impl_->writes_done) return false;
  return impl_->stream->Write(m);
}

bool ScriptedAgent::SendHeartbeat(const std::vector<v1::ContainerSummary>& containers) {
  v1::AgentMessage m;
  auto* hb = m.mutable_heartbeat();
  hb->set_server_id(server_id_);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  hb->mutable_sent_at()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // Set for an empty list as well, so the message then states an inventory of no containers.
  hb->set_containers_included(true);
  for (const auto& c : containers) *hb->add_containers() = c;
  return Send(m);
}

std::vector<v1::ControlMessage> ScriptedAgent::Received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

std::optional<v1::ControlMessage> ScriptedAgent::WaitFor(
    const std::function<bool(const v1::ControlMessage&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<v1::ControlMessage> found;
  // Each wake-up scans from the oldest command again. The predicate runs with mu_ held, so it must
  // not call Received or Ended. If the session ends without a match, the wait stops early and the
  // result is empty.
  cv_.wait_for(l, timeout, [&] {
    for (const auto& m : received_) {
      if (pred(m)) {
        found = m;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

// Repeated calls in sequence do nothing more. It must not be called from a responder, because it
// joins the thread that runs it.
void ScriptedAgent::Close() {
  {
    std::lock_guard<std::mutex> g(write_mu_);
    if (!impl_->writes_done && impl_->stream) {
      impl_->writes_done = true;
      impl_->stream->WritesDone();
    }
  }
  // The server ends the call once our side is done; the cancel is the
  // backstop for a server that does not.
  {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(5), [&] { return ended_; })) {
      // The reader needs this lock to set ended_ after the cancel makes its Read fail.
      l.unlock();
      impl_->ctx.TryCancel();
    }
  }
  // Finish comes after the join, so no Read is still running on the stream.
  if (reader_.joinable()) reader_.join();
  if (impl_->stream && !impl_->finished) {
    impl_->finished = true;
    (void)impl_->stream->Finish();
  }
}

bool ScriptedAgent::Ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

}  // namespace vl::grpcserver::testing
