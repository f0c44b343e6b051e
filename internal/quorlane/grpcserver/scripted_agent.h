#pragma once
// Test double of an agent: a real gRPC session to the agent service, as an
// enrolled server, whose answers to commands are scripted by the test. It
// speaks the real wire format, so the control plane under test cannot tell it
// from `vl-agent`.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent.pb.h"
#include "internal/shared/errors/error.h"

namespace vl::grpcserver::testing {

class ScriptedAgent {
 public:
  // Runs on the session's reader thread for every command, in arrival order;
  // it may call Send. Commands that it leaves unanswered stay unanswered.
  using Responder = std::function<void(const agent::v1::ControlMessage&, ScriptedAgent&)>;

  // Opens the session as `server_id` with the agent credential `credential`
  // (the clear text whose SHA-256 the server row holds). Returns once the
  // stream is open; the server registers it on its own time (the test waits
  // on the dispatcher's IsConnected when it needs to).
  static Result<std::unique_ptr<ScriptedAgent>> Connect(const std::string& target,
                                                        const std::string& server_id,
                                                        const std::string& credential,
                                                        Responder responder = {});
  ~ScriptedAgent();  // Close()
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  void SetResponder(Responder responder);
  // Writes one message; false once the stream is broken. Safe from any thread.
  bool Send(const agent::v1::AgentMessage& m);
  // A heartbeat with the given container inventory (other fields left empty).
  bool SendHeartbeat(const std::vector<agent::v1::ContainerSummary>& containers = {});

  // Every command received so far.
  std::vector<agent::v1::ControlMessage> Received() const;
  // The first received command (earlier ones included) that `pred` accepts,
  // waiting up to `timeout` for it.
  std::optional<agent::v1::ControlMessage> WaitFor(
      const std::function<bool(const agent::v1::ControlMessage&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Ends the session from the agent's side and waits for the server's answer.
  void Close();
  // True once the server ended the session (or Close ran).
  bool Ended() const;

  const std::string& ServerID() const { return server_id_; }

  struct Impl;

 private:
  explicit ScriptedAgent(std::string server_id);
  void readLoop();

  std::string server_id_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<agent::v1::ControlMessage> received_;
  Responder responder_;
  bool ended_ = false;
  std::mutex write_mu_;
  std::thread reader_;
};

}  // namespace vl::grpcserver::testing
