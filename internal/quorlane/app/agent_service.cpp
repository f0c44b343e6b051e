/*
 * Wires the shared link objects and a status recorder into a gRPC server and hands the result to
 * the start-up as an AgentService. The factory starts the server before returning it, so a caller
 * never receives a service whose start failed. Serve then parks its thread until Stop, called from
 * another one, sets a flag they share under a mutex.
 */
#include "internal/quorlane/app/agent_service.h"

#include <condition_variable>
#include <mutex>

#include "internal/quorlane/grpcserver/links_of.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/statusrec/recorder.h"

namespace vl::app {

namespace {

// gRPC serves on its own threads; Serve only waits for the stop.
class GrpcService final : public AgentService {
 public:
  GrpcService(std::unique_ptr<statusrec::Recorder> recorder, grpcserver::Links links,
              log::Logger log, grpcserver::Options opts)
      : recorder_(std::move(recorder)), server_(links, std::move(log), std::move(opts)) {}

  Status Start() { return server_.Start(); }

  Status Serve() override {
    std::unique_lock<std::mutex> l(mu_);
    // The flag, not the notification, ends the wait: a Stop that came before Serve makes it return
    // at once, and a spurious wakeup goes back to waiting.
    cv_.wait(l, [&] { return stopped_; });
    return Ok();
  }

  void Stop(std::chrono::milliseconds grace) override {
    // Runs before the flag is set, so Serve returns only after Shutdown has, and outside the
    // mutex, which Serve needs to start its wait.
    server_.Shutdown(grace);
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  std::vector<int> ListeningSockets() const override { return server_.ListeningSockets(); }

 private:
  // Members are destroyed in reverse order, so this must stay declared above server_, whose links
  // carry a raw pointer to it.
  std::unique_ptr<statusrec::Recorder> recorder_;  // outlives the server
  grpcserver::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

AgentServiceFactory GrpcAgentService() {
  return [](const AgentServiceParams& p) -> Result<std::unique_ptr<AgentService>> {
    Link& l = p.link;
    grpcserver::Links links = grpcserver::LinksOf(&p.st, l);
    auto recorder = std::make_unique<statusrec::Recorder>(p.st, l.deployment_events, l.build_bus,
                                                          p.log, &l.rollout_slots);
    // Taken before the move below, which would leave `recorder` null; moving the unique_ptr keeps
    // the object's address, so this pointer stays valid.
    links.recorder = recorder.get();
    auto svc = std::make_unique<GrpcService>(std::move(recorder), links, p.log,
                                             grpcserver::Options{.address = p.addr,
                                                                 .listen_fds = p.listen_fds,
                                                                 .may_accept = p.may_accept,
                                                                 .tls_cert_file = p.tls_cert,
                                                                 .tls_key_file = p.tls_key});
    if (auto st = svc->Start(); !st) return Fail(st.error());
    return std::unique_ptr<AgentService>(std::move(svc));
  };
}

}  // namespace vl::app
