// vl-quorlane: the control-plane server.
#include <string>
#include <vector>

#include "internal/quorlane/app/agent_service.h"
#include "internal/quorlane/app/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vl::app::RunOptions opts;
  opts.agent_service = vl::app::GrpcAgentService();
  return vl::app::Main(args, opts);
}
