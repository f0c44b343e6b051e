// The agent's library floor: the least a process can be that holds an agent
// session. It links only the protocol (gRPC, protobuf and what they load),
// enrolls with the token in argv[2], opens the session on 127.0.0.1:argv[1]
// (or over TLS to localhost:argv[1], trusting the system's roots and the CA
// file in argv[3] through gRPC's own TLS set-up, which parses all of them;
// the agent checks the chain itself and parses only what it needs) with the
// agent's channel settings,
// thread stacks and malloc arenas, and sends an empty heartbeat every 20 s
// until killed. bench/agent_idle.sh reads its RSS beside the agent's.
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "agent/v1/agent.grpc.pb.h"

namespace {
std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT TOKEN [CA_FILE]\n", argv[0]);
    return 2;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  mallopt(M_ARENA_MAX, 2);

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  std::string target = std::string("127.0.0.1:") + argv[1];
  if (argc > 3) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = slurp("/etc/ssl/certs/ca-certificates.crt") + "\n" + slurp(argv[3]);
    creds = grpc::SslCredentials(o);
    target = std::string("localhost:") + argv[1];
  }
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  auto stub = ::agent::v1::AgentSession::NewStub(channel);

  ::agent::v1::EnrollRequest req;
  req.set_token(argv[2]);
  req.set_hostname("floor");
  req.set_os("linux");
  req.set_arch("amd64");
  req.set_agent_version("floor");
  ::agent::v1::EnrollResponse resp;
  grpc::ClientContext ec;
  if (auto st = stub->Enroll(&ec, req, &resp); !st.ok()) {
    std::fprintf(stderr, "enroll: %s\n", st.error_message().c_str());
    return 1;
  }

  grpc::ClientContext cc;
  cc.AddMetadata("authorization", "Bearer " + resp.agent_credential());
  cc.AddMetadata("x-server-id", resp.server_id());
  auto stream = stub->Session(&cc);
  std::thread receiver([&] {
    ::agent::v1::ControlMessage m;
    while (stream->Read(&m)) {
    }
  });
  receiver.detach();
  for (;;) {
    ::agent::v1::AgentMessage m;
    m.mutable_heartbeat()->set_server_id(resp.server_id());
    if (!stream->Write(m)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(20));
  }
}
