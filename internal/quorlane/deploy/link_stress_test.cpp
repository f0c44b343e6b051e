// Many threads sending, awaiting and publishing while agent sessions come, get
// replaced and go. Built to run under ThreadSanitizer (label "tsan"); its own
// checks are the link's promises: every command reported as queued is answered,
// a refused one fails with a known error, and a publisher never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/shared/chan/keyed_bus.h"

namespace vl::deploy {
namespace {

using agent::v1::ContainerOpResult;
using agent::v1::ControlMessage;
using agent::v1::LogChunk;

constexpr int kServers = 4;
constexpr int kRequesters = 8;
constexpr int kRequestsEach = 300;

std::string ServerId(int i) {
  return "server-" + std::to_string(i);
}

struct Link {
  Dispatcher dispatcher;
  Waiter<ContainerOpResult> ops;
  StreamRelay<LogChunk> logs;
};

// One session's writer: answers what its queue holds until the queue has been
// retired and drained, as a replaced session's writer does.
void Drain(Link& link, std::shared_ptr<CommandQueue> queue) {
  auto answer = [&](const ControlMessage& m) {
    if (m.has_container_action()) {
      auto r = std::make_shared<ContainerOpResult>();
      r->set_request_id(m.container_action().request_id());
      r->set_container_id(m.container_action().container_id());
      r->set_success(true);
      link.ops.Deliver(m.container_action().request_id(), std::move(r));
    } else if (m.has_deploy_service()) {
      auto r = std::make_shared<ContainerOpResult>();
      r->set_request_id(m.deploy_service().request_id());
      r->set_container_id(m.deploy_service().server_id());
      r->set_success(m.deploy_service().env().at("K") == "resolved");
      link.ops.Deliver(m.deploy_service().request_id(), std::move(r));
    } else if (m.has_stream_logs()) {
      const std::string& id = m.stream_logs().request_id();
      for (int i = 0; i < 3; ++i) {
        auto c = std::make_shared<LogChunk>();
        c->set_request_id(id);
        c->set_done(i == 2);
        link.logs.Publish(id, std::move(c));
      }
    }
  };
  // A writer stops soon after its session is replaced or ends, so a command
  // that slipped into its queue afterwards would go unanswered.
  for (;;) {
    if (auto m = queue->TryPop()) {
      answer(**m);
      continue;
    }
    if (queue->Retired()) {
      // Nothing can enter a retired queue; what is left is still ours to write.
      while (auto rest = queue->TryPop()) answer(**rest);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

TEST(LinkStress, SendAwaitPublishAcrossThreads) {
  Link link;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> answered{0}, refused{0};
  // Resolution takes a while, which widens the window in which a session can
  // be replaced or end between a send's look-up and its push.
  link.dispatcher.SetEnvResolver([](const Context&, const EnvMap& env) -> Result<EnvMap> {
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::hash<std::string>{}(env.at("K")) % 300));
    return EnvMap{{"K", "resolved"}};
  });

  // Sessions: each server connects, is replaced by a newer session, and now and
  // then goes away entirely.
  std::vector<std::thread> connectors;
  for (int s = 0; s < kServers; ++s) {
    connectors.emplace_back([&, s] {
      std::mt19937 rng(s);
      std::thread writer;
      Dispatcher::Registration current;
      while (!stop) {
        auto reg = link.dispatcher.Register(ServerId(s));
        std::thread next(Drain, std::ref(link), reg.Queue());
        current = std::move(reg);  // replaces; the older registration's unregister is then a no-op
        // The replaced session's writer finishes what its queue held, then stops.
        if (writer.joinable()) writer.join();
        writer = std::move(next);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
        if (rng() % 4 == 0) {
          current.Unregister();
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      }
      current.Unregister();
      if (writer.joinable()) writer.join();
    });
  }

  std::vector<std::thread> requesters;
  for (int t = 0; t < kRequesters; ++t) {
    requesters.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string server = ServerId(static_cast<int>(rng() % kServers));
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
        ControlMessage m;
        if (i % 5 == 0) {
          auto stream = link.logs.Subscribe(id);
          m.mutable_stream_logs()->set_request_id(id);
          auto sent = link.dispatcher.Send(server, std::move(m));
          if (!sent) {
            if (!sent.error().Is(ErrAgentNotConnected) && !sent.error().Is(ErrCommandQueueFull))
              ++bad;
            ++refused;
          } else {
            for (;;) {
              auto c = stream.Next(ctx);
              if (!c || (*c)->request_id() != id) {
                ++bad;
                break;
              }
              if ((*c)->done()) break;
            }
            ++answered;
          }
        } else {
          auto slot = link.ops.Await(id);
          if (i % 5 == 1) {
            auto* ds = m.mutable_deploy_service();
            ds->set_request_id(id);
            ds->set_server_id(server);
            (*ds->mutable_env())["K"] = "vault:" + id;
          } else {
            m.mutable_container_action()->set_request_id(id);
            m.mutable_container_action()->set_container_id(server);
          }
          auto sent = link.dispatcher.Send(server, std::move(m));
          if (!sent) {
            if (!sent.error().Is(ErrAgentNotConnected) && !sent.error().Is(ErrCommandQueueFull))
              ++bad;
            ++refused;
          } else {
            auto r = slot.Next(ctx);
            if (!r || (*r)->request_id() != id || (*r)->container_id() != server) ++bad;
            if (r && i % 5 == 1 && !(*r)->success()) ++bad;
            ++answered;
          }
        }
        cancel();
      }
    });
  }

  // The bus: publishers never wait; subscribers come and go and see each
  // publisher's values in order.
  KeyedBus<std::pair<int, int>> bus(8);
  std::atomic<bool> bus_stop{false};
  std::vector<std::thread> bus_threads;
  for (int p = 0; p < 2; ++p) {
    bus_threads.emplace_back([&, p] {
      for (int seq = 0; !bus_stop; ++seq) bus.Publish("k" + std::to_string(seq % 3), {p, seq});
    });
  }
  for (int sub = 0; sub < 4; ++sub) {
    bus_threads.emplace_back([&, sub] {
      while (!bus_stop) {
        auto s = bus.Subscribe("k" + std::to_string(sub % 3));
        int last[2] = {-1, -1};
        for (int n = 0; n < 20; ++n) {
          auto [ctx, cancel] =
              Context::WithTimeout(Context::Background(), std::chrono::milliseconds(5));
          auto v = s.Next(ctx);
          cancel();
          if (!v) continue;
          if (v->second <= last[v->first]) ++bad;
          last[v->first] = v->second;
        }
      }
    });
  }

  for (auto& r : requesters) r.join();
  stop = true;
  bus_stop = true;
  for (auto& c : connectors) c.join();
  for (auto& b : bus_threads) b.join();

  EXPECT_EQ(bad, 0);
  EXPECT_EQ(answered + refused, kRequesters * kRequestsEach);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(link.ops.Reserved(), 0u);
  EXPECT_EQ(link.logs.Reserved(), 0u);
  EXPECT_EQ(bus.Keys(), 0u);
  for (int s = 0; s < kServers; ++s) EXPECT_FALSE(link.dispatcher.IsConnected(ServerId(s)));
}

}  // namespace
}  // namespace vl::deploy
