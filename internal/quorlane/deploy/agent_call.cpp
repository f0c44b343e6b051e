/*
 * Makes request ids from random tokens and sends stop messages for running streams, ignoring
 * whether the send succeeds.
 */
#include "internal/quorlane/deploy/agent_call.h"

#include "internal/shared/text/ids.h"

namespace vl::deploy {

std::string NewRequestID() {
  return RandomToken();
}

void StopStream(Dispatcher& d, std::string_view server_id, std::string_view request_id,
                std::chrono::steady_clock::duration wait) {
  agent::v1::ControlMessage m;
  m.mutable_stop_stream()->set_request_id(std::string(request_id));
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    (void)d.Send(server_id, std::move(m));
    return;
  }
  // The wait starts from the background context, so a caller's ended request does not cut it
  // short.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), wait);
  (void)d.Send(ctx, server_id, std::move(m));
  cancel();
}

}  // namespace vl::deploy
