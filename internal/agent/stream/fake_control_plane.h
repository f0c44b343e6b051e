/*
 * Runs a gRPC server inside the test process and keeps a record of what its clients do. Enroll
 * trades a token for a server id and credential, and Session later checks the call's metadata
 * against that same map. An accepted session first gets the on-connect commands; then each message
 * it reads is recorded, wakes WaitFor, may fire triggers and may reach the session's drop limit.
 * gRPC runs these calls on its own threads while the test scripts and inspects from another, so
 * one mutex guards the scripts and records. On-connect commands must be set before the session
 * they are meant for is accepted.
 */
#pragma once
// A scripted control plane for the agent's tests: the real gRPC service on
// loopback (plain text or TLS), which enrolls with one-time tokens, checks the
// session metadata like the real one, records what the agent sends, and can
// push commands and drop sessions.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "agent/v1/agent.grpc.pb.h"

namespace vl::agent::stream::testing {

struct Received {
  int session;  // 1-based, in the order sessions were accepted
  // Taken from this process's clock when the message was read, not from the message itself.
  std::chrono::system_clock::time_point at;
  ::agent::v1::AgentMessage msg;
};

class FakeControlPlane final : public ::agent::v1::AgentSession::Service {
 public:
  struct TLSFiles {
    std::string certPem, keyPem;
  };

  // With port 0 the system picks a free port, and BuildAndStart stores the chosen one in port_. A
  // fixed port lets a test bring a new instance up at an address the agent already knows.
  explicit FakeControlPlane(std::optional<TLSFiles> tls = std::nullopt, int port = 0) {
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (tls) {
      grpc::SslServerCredentialsOptions o;
      // gRPC expects the private key first and the certificate chain second, the reverse of the
      // order in TLSFiles.
      o.pem_key_cert_pairs.push_back({tls->keyPem, tls->certPem});
      creds = grpc::SslServerCredentials(o);
    }
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeControlPlane() override {
    // Sessions block in Read for as long as the client stays connected, so they are cancelled
    // first; otherwise Shutdown would wait for them until its two-second deadline.
    DropSessions();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  int Port() const { return port_; }
  std::string Addr(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port_);
  }

  void AddToken(const std::string& t) {
    std::lock_guard<std::mutex> g(mu_);
    tokens_.insert(t);
  }
  // A server known from an earlier enrollment (as after a control-plane restart).
  void AddCredential(const std::string& serverID, const std::string& credential) {
    std::lock_guard<std::mutex> g(mu_);
    credentials_[serverID] = credential;
  }
  // The credential the next enrollments answer with (a malformed one, for tests).
  void SetEnrollCredential(std::string c) {
    std::lock_guard<std::mutex> g(mu_);
    enrollCredential_ = std::move(c);
  }
  int Enrollments() {
    std::lock_guard<std::mutex> g(mu_);
    return enrollments_;
  }
  // Ends the given session (1-based) once it has received `n` messages, with `end`
  // as the call's status.
  void DropSessionAfter(int session, int n,
                        grpc::Status end = {grpc::StatusCode::UNAVAILABLE,
                                            "control plane going away"}) {
    // The limit is looked up after every message, so it also works on a running session. As the
    // check follows a read, a session needs at least one message to end this way, even with n at
    // 0.
    std::lock_guard<std::mutex> g(mu_);
    dropAfter_[session] = n;
    dropStatus_[session] = std::move(end);
  }
  // Sent to every session as soon as it is accepted.
  void SendOnConnect(::agent::v1::ControlMessage m) {
    std::lock_guard<std::mutex> g(mu_);
    onConnect_.push_back(std::move(m));
  }
  // Sent once, right after the first received message for which `when` holds.
  void SendAfter(std::function<bool(const ::agent::v1::AgentMessage&)> when,
                 ::agent::v1::ControlMessage m) {
    std::lock_guard<std::mutex> g(mu_);
    triggers_.push_back({std::move(when), std::move(m), false});
  }
  void DropSessions() {
    std::lock_guard<std::mutex> g(mu_);
    // Cancelling makes the pending Read return false; each Session call then takes itself out of
    // live_, so nothing is erased here.
    for (auto* c : live_) c->TryCancel();
  }

  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  std::vector<std::string> Rejections() {
    std::lock_guard<std::mutex> g(mu_);
    return rejections_;
  }
  int Sessions() {
    std::lock_guard<std::mutex> g(mu_);
    return sessions_;
  }
  std::chrono::system_clock::time_point SessionStart(int session) {
    std::lock_guard<std::mutex> g(mu_);
    // A session number not seen yet gives the clock's epoch and leaves an entry in the map.
    return starts_[session];
  }

  // Waits until `pred` holds over the received messages.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is tested before the first wait, so messages that already arrived count. It
    // runs with mu_ held and must look only at its argument: calling Messages() from it would lock
    // the same mutex twice.
    return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
  }

  grpc::Status Enroll(grpc::ServerContext*, const ::agent::v1::EnrollRequest* req,
                      ::agent::v1::EnrollResponse* resp) override {
    std::lock_guard<std::mutex> g(mu_);
    if (req->token().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "token is required"};
    // The erase is both check and use: it returns 0 for an unknown token, and a second enrollment
    // with the same token fails.
    if (!tokens_.erase(req->token()))
      return {grpc::StatusCode::UNAUTHENTICATED, "enrollment token invalid or expired"};
    ++enrollments_;
    lastEnroll_ = *req;
    // The last digit is the enrollment count modulo 10: the first id ends in 1, the tenth in 0,
    // and the eleventh is the first id again, replacing its credential. The default credential is
    // one letter from a to f repeated 64 times, starting with b.
    std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(enrollments_ % 10);
    std::string cred =
        enrollCredential_.value_or(std::string(64, static_cast<char>('a' + enrollments_ % 6)));
    credentials_[id] = cred;
    resp->set_server_id(id);
    resp->set_agent_credential(cred);
    return grpc::Status::OK;
  }
  ::agent::v1::EnrollRequest LastEnroll() {
    std::lock_guard<std::mutex> g(mu_);
    return lastEnroll_;
  }

  grpc::Status Session(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<::agent::v1::ControlMessage,
                                                ::agent::v1::AgentMessage>* stream) override {
    auto meta = [&](const char* k) -> std::string {
      auto it = ctx->client_metadata().find(k);
      // Metadata values are not null-terminated, so the length is passed along. A missing key
      // reads as an empty string.
      return it == ctx->client_metadata().end() ? ""
                                                : std::string(it->second.data(), it->second.size());
    };
    int session;
    std::vector<::agent::v1::ControlMessage> toSend;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = credentials_.find(meta("x-server-id"));
      if (it == credentials_.end() || meta("authorization") != "Bearer " + it->second) {
        // Records the id the client claimed, which may be empty. A rejected call takes no session
        // number, so sessions_ counts accepted ones only.
        rejections_.push_back(meta("x-server-id"));
        return {grpc::StatusCode::UNAUTHENTICATED, "invalid credential"};
      }
      session = ++sessions_;
      starts_[session] = std::chrono::system_clock::now();
      live_.insert(ctx);
      // Copied under the lock so that the writes below, which may block on the client, happen
      // without it.
      toSend = onConnect_;
    }
    for (const auto& m : toSend) stream->Write(m);
    ::agent::v1::AgentMessage in;
    int count = 0;
    while (stream->Read(&in)) {
      std::vector<::agent::v1::ControlMessage> fire;
      // Held while recording and while the triggers' `when` functions run, so those must not call
      // back into this object. It is released before the writes; on the break the lock's
      // destructor frees it, before mu_ is taken again after the loop.
      std::unique_lock<std::mutex> g(mu_);
      received_.push_back({session, std::chrono::system_clock::now(), in});
      cv_.notify_all();
      for (auto& t : triggers_)
        if (!t.fired && t.when(in)) {
          t.fired = true;
          fire.push_back(t.msg);
        }
      ++count;
      auto d = dropAfter_.find(session);
      // With a limit of 2, the second message is still recorded and WaitFor is still woken before
      // the session ends.
      if (d != dropAfter_.end() && count >= d->second) break;
      g.unlock();
      for (const auto& m : fire) stream->Write(m);
    }
    std::lock_guard<std::mutex> g(mu_);
    // gRPC destroys the context after this call returns, so the pointer must leave live_ first or
    // DropSessions would touch a dead object.
    live_.erase(ctx);
    if (auto e = dropStatus_.find(session); e != dropStatus_.end()) return e->second;
    return {grpc::StatusCode::UNAVAILABLE, "control plane going away"};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> tokens_;
  std::map<std::string, std::string> credentials_;
  int enrollments_ = 0;
  // Unset means Enroll makes up a credential; once set, it is used for all later enrollments.
  std::optional<std::string> enrollCredential_;
  ::agent::v1::EnrollRequest lastEnroll_;
  int sessions_ = 0;
  std::map<int, std::chrono::system_clock::time_point> starts_;
  std::map<int, int> dropAfter_;
  std::map<int, grpc::Status> dropStatus_;
  std::vector<::agent::v1::ControlMessage> onConnect_;
  struct Trigger {
    std::function<bool(const ::agent::v1::AgentMessage&)> when;
    ::agent::v1::ControlMessage msg;
    // Set under mu_ at the first match, so two sessions cannot both send the command.
    bool fired;
  };
  std::vector<Trigger> triggers_;
  std::set<grpc::ServerContext*> live_;
  std::vector<Received> received_;
  std::vector<std::string> rejections_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace vl::agent::stream::testing
