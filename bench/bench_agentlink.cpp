// The agent link's hot paths: queueing a command and handing its reply back, and
// publishing on a bus with 1, 8 and 64 subscribers.
#include <benchmark/benchmark.h>

#include <thread>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/shared/chan/keyed_bus.h"

namespace {

using namespace vl;
using namespace vl::deploy;

ControlMessagePtr Command(const std::string& id) {
  auto m = std::make_shared<agent::v1::ControlMessage>();
  m->mutable_container_action()->set_request_id(id);
  return m;
}

// Send, take it as the session's writer would, deliver the reply, read it: all
// on one thread, so this is the link's own cost without a thread hand-off.
void BM_SendAndReply_SameThread(benchmark::State& state) {
  Dispatcher d;
  Waiter<agent::v1::ContainerOpResult> ops;
  auto reg = d.Register("srv");
  auto cmd = Command("req");
  auto reply = std::make_shared<const agent::v1::ContainerOpResult>();
  for (auto _ : state) {
    auto slot = ops.Await("req");
    if (!d.Send("srv", cmd)) state.SkipWithError("send failed");
    auto m = reg.Queue()->TryPop();
    ops.Deliver((*m)->container_action().request_id(), reply);
    benchmark::DoNotOptimize(slot.TryNext());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAndReply_SameThread);

// The round trip across threads: the requester sends and waits; a session
// thread takes the command from its queue and delivers the reply.
void BM_SendAndReply_CrossThread(benchmark::State& state) {
  Dispatcher d;
  Waiter<agent::v1::ContainerOpResult> ops;
  auto reg = d.Register("srv");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread session([&, ctx = ctx] {
    auto reply = std::make_shared<const agent::v1::ContainerOpResult>();
    for (;;) {
      auto m = reg.Queue()->Pop(ctx);
      if (!m) return;
      ops.Deliver((*m)->container_action().request_id(), reply);
    }
  });
  auto cmd = Command("req");
  for (auto _ : state) {
    auto slot = ops.Await("req");
    if (!d.Send("srv", cmd)) state.SkipWithError("send failed");
    benchmark::DoNotOptimize(slot.Next(Context::Background()));
  }
  cancel();
  session.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAndReply_CrossThread)->UseRealTime();

// One publish to N subscribers of a key, each of which then takes its value.
void BM_BusPublish(benchmark::State& state) {
  KeyedBus<int> bus(8);
  std::vector<Subscription<int>> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.Subscribe("deployment"));
  for (auto _ : state) {
    bus.Publish("deployment", 1);
    for (auto& s : subs) benchmark::DoNotOptimize(s.TryNext());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BusPublish)->Arg(1)->Arg(8)->Arg(64);

// Publishing to N subscribers whose queues are all full: the drop path that a
// slow viewer puts the publisher on.
void BM_BusPublishFullQueues(benchmark::State& state) {
  KeyedBus<int> bus(8);
  std::vector<Subscription<int>> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.Subscribe("deployment"));
  for (int i = 0; i < 8; ++i) bus.Publish("deployment", i);
  for (auto _ : state) bus.Publish("deployment", 1);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BusPublishFullQueues)->Arg(1)->Arg(8)->Arg(64);

// The build bus shares one message among its subscribers.
void BM_BuildBusPublish(benchmark::State& state) {
  BuildBus bus;
  std::vector<Subscription<BuildStatusPtr>> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.Subscribe("build"));
  auto status = std::make_shared<agent::v1::BuildStatus>();
  status->set_build_id("build");
  status->set_log(std::string(4096, 'x'));
  for (auto _ : state) {
    bus.Publish(status);
    for (auto& s : subs) benchmark::DoNotOptimize(s.TryNext());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildBusPublish)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
