/*
 * Checks how a command travels from Send into the queue of the server's current session, and what
 * Send reports when it cannot get there. A typical test registers a session, sends, and then pops
 * from the registration's queue to see what arrived and in which order. Resolvers run inside Send
 * before the push, so some tests use one as a hook to replace or end the session at that moment,
 * or to read the context it is given. The vault resolver, the queue's wake-up hook and its
 * blocking pop are tested towards the end.
 */
#include "internal/quorlane/deploy/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/env_resolver.h"

namespace vl::deploy {
namespace {

using agent::v1::ControlMessage;

ControlMessagePtr Inspect(const std::string& request_id) {
  auto m = std::make_shared<ControlMessage>();
  m->mutable_inspect_container()->set_request_id(request_id);
  return m;
}

// Replaces every value by "resolved(<value>)" and counts its calls.
struct RecordingResolver {
  std::atomic<int> calls{0};
  // The returned function keeps a raw pointer to this recorder, so the recorder must outlive the
  // sends that use it.
  EnvResolver Fn() {
    return [this](const Context&, const EnvMap& env) -> Result<EnvMap> {
      ++calls;
      EnvMap out;
      for (const auto& [k, v] : env) out[k] = "resolved(" + v + ")";
      return out;
    };
  }
};

TEST(Dispatcher, NotConnectedIsCheckedFirst) {
  Dispatcher d;
  RecordingResolver r;
  d.SetEnvResolver(r.Fn());
  ControlMessage m;
  (*m.mutable_deploy_stack()->mutable_env())["DB_PASSWORD"] = "vault:0b5e";
  // The value would need resolving, so the zero call count below shows that the connection is
  // checked before the resolver runs.
  auto s = d.Send("srv-1", m);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrAgentNotConnected));
  EXPECT_EQ(s.error().Message(), "agent not connected");
  EXPECT_EQ(r.calls, 0);
  auto c = d.Connection("srv-1");
  EXPECT_EQ(c.generation, 0u);
  EXPECT_FALSE(c.connected);
}

// Generations count registrations per server: "srv" reaches 2 while "other" starts at 1, and
// unregistering does not lower the number.
TEST(Dispatcher, RegistrationsAndGenerations) {
  Dispatcher d;
  auto a = d.Register("srv");
  auto b = d.Register("srv");
  EXPECT_EQ(a.Generation(), 1u);
  EXPECT_EQ(b.Generation(), 2u);
  auto c = d.Connection("srv");
  EXPECT_EQ(c.generation, 2u);
  EXPECT_TRUE(c.connected);

  // The older session's unregister leaves the newer queue in place, however often it runs.
  a.Unregister();
  a.Unregister();
  EXPECT_TRUE(d.IsConnected("srv"));
  ASSERT_TRUE(d.Send("srv", Inspect("r1")));
  EXPECT_EQ(b.Queue()->Size(), 1u);
  EXPECT_EQ(a.Queue()->Size(), 0u);

  b.Unregister();
  c = d.Connection("srv");
  EXPECT_EQ(c.generation, 2u);
  EXPECT_FALSE(c.connected);
  EXPECT_FALSE(d.IsConnected("srv"));
  EXPECT_TRUE(d.Send("srv", Inspect("r2")).error().Is(ErrAgentNotConnected));

  // Destruction unregisters too.
  {
    auto r = d.Register("other");
    EXPECT_TRUE(d.IsConnected("other"));
  }
  EXPECT_FALSE(d.IsConnected("other"));
  EXPECT_EQ(d.Connection("other").generation, 1u);
}

TEST(Dispatcher, FullQueueFailsAtOnceAndKeepsOrder) {
  Dispatcher d;
  auto reg = d.Register("srv");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.Send("srv", Inspect("r" + std::to_string(i)))) << i;
  auto s = d.Send("srv", Inspect("r8"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "agent command queue full");
  EXPECT_TRUE(s.error().Is(ErrCommandQueueFull));

  auto first = reg.Queue()->TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->inspect_container().request_id(), "r0");
  // Popping r0 frees one place, so r9 goes in at the back. The expected order has no r8, which
  // shows that a refused command is not kept for later.
  ASSERT_TRUE(d.Send("srv", Inspect("r9")));
  std::vector<std::string> order;
  while (auto m = reg.Queue()->TryPop()) order.push_back((*m)->inspect_container().request_id());
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r9"}));
}

// A sender with a context waits for room: it gets the first free slot, gives
// up with the queue's own error at its deadline, and learns of an ended session.
TEST(Dispatcher, ASenderWithAContextWaitsForRoom) {
  Dispatcher d;
  auto reg = d.Register("srv");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.Send("srv", Inspect("r" + std::to_string(i))));
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    auto s = d.Send(ctx, "srv", Inspect("late"));
    cancel();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrCommandQueueFull));
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(1));
  auto waiting =
      std::async(std::launch::async, [&, ctx = ctx] { return d.Send(ctx, "srv", Inspect("r8")); });
  // The pop may come before or after the other thread starts waiting; in both cases r0 leaves one
  // free place and r8 goes in behind r7.
  ASSERT_TRUE(reg.Queue()->TryPop());
  ASSERT_TRUE(waiting.get());
  std::vector<std::string> order;
  while (auto m = reg.Queue()->TryPop()) order.push_back((*m)->inspect_container().request_id());
  EXPECT_EQ(order.back(), "r8");
  EXPECT_EQ(order.size(), 8u);

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.Send("srv", Inspect("f" + std::to_string(i))));
  auto ended =
      std::async(std::launch::async, [&, ctx = ctx] { return d.Send(ctx, "srv", Inspect("x")); });
  // If the session ends before the sender has looked it up, Send fails with the same error, so the
  // outcome does not depend on which thread runs first.
  reg.Unregister();
  auto s = ended.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrAgentNotConnected));
  cancel();
}

// The window between looking a queue up and pushing into it is where the
// resolver runs; a session replaced or ended in that window must not swallow the
// command while Send reports success.
TEST(Dispatcher, QueueReplacedDuringSendIsNotUsed) {
  Dispatcher d;
  auto a = d.Register("srv");
  // Lives outside the resolver because a registration local to the lambda would unregister on
  // return, before Send could push into its queue.
  Dispatcher::Registration b;
  d.SetEnvResolver([&](const Context&, const EnvMap& env) -> Result<EnvMap> {
    // This runs inside Send, so Send must not hold a lock that Register needs while it resolves.
    b = d.Register("srv");
    return env;
  });
  ControlMessage m;
  (*m.mutable_deploy_stack()->mutable_env())["A"] = "1";
  ASSERT_TRUE(d.Send("srv", m));
  EXPECT_TRUE(a.Queue()->Retired());
  EXPECT_EQ(a.Queue()->Size(), 0u);
  EXPECT_EQ(b.Queue()->Size(), 1u);
}

TEST(Dispatcher, SessionEndedDuringSendReportsNotConnected) {
  Dispatcher d;
  auto a = d.Register("srv");
  d.SetEnvResolver([&](const Context&, const EnvMap& env) -> Result<EnvMap> {
    // Ends the session without a successor, so unlike the test above there is no other queue to
    // turn to and Send has to fail.
    a.Unregister();
    return env;
  });
  ControlMessage m;
  (*m.mutable_restore()->mutable_env())["A"] = "1";
  auto s = d.Send("srv", m);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrAgentNotConnected));
  EXPECT_EQ(a.Queue()->Size(), 0u);
}

// Each case fills a message, sends it and compares what was queued with the original. Resolved
// cases must queue a changed copy after exactly one resolver call; the others must queue the very
// same object with no call, even where a value looks like a vault reference.
TEST(Dispatcher, ResolvesOnlyTheFourEnvironments) {
  struct Case {
    const char* name;
    std::function<void(ControlMessage&)> fill;
    std::function<std::string(const ControlMessage&)>
        read;  // the resolved map's "K" after queueing
    bool resolved;
  };
  const Case cases[] = {
      {"deploy_stack",
       [](ControlMessage& m) { (*m.mutable_deploy_stack()->mutable_env())["K"] = "vault:s1"; },
       [](const ControlMessage& m) { return m.deploy_stack().env().at("K"); }, true},
      {"deploy_service",
       [](ControlMessage& m) { (*m.mutable_deploy_service()->mutable_env())["K"] = "vault:s1"; },
       [](const ControlMessage& m) { return m.deploy_service().env().at("K"); }, true},
      {"restore",
       [](ControlMessage& m) { (*m.mutable_restore()->mutable_env())["K"] = "vault:s1"; },
       [](const ControlMessage& m) { return m.restore().env().at("K"); }, true},
      {"build_image build_args",
       [](ControlMessage& m) {
         (*m.mutable_build_image()->mutable_build_args())["K"] = "vault:s1";
         (*m.mutable_build_image()->mutable_labels())["L"] = "vault:s2";
       },
       [](const ControlMessage& m) {
         EXPECT_EQ(m.build_image().labels().at("L"), "vault:s2");
         return m.build_image().build_args().at("K");
       },
       true},
      {"build_image labels only",
       [](ControlMessage& m) { (*m.mutable_build_image()->mutable_labels())["K"] = "vault:s1"; },
       [](const ControlMessage& m) { return m.build_image().labels().at("K"); }, false},
      {"deploy_stack empty env",
       [](ControlMessage& m) { m.mutable_deploy_stack()->set_stack_name("K"); },
       [](const ControlMessage& m) { return m.deploy_stack().stack_name(); }, false},
      {"container command",
       [](ControlMessage& m) {
         m.mutable_create_container()->mutable_config()->add_env("K=vault:s1");
       },
       [](const ControlMessage& m) { return m.create_container().config().env(0); }, false},
      {"no payload", [](ControlMessage&) {}, [](const ControlMessage&) { return std::string(); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d;
    RecordingResolver r;
    d.SetEnvResolver(r.Fn());
    auto reg = d.Register("srv");
    auto original = std::make_shared<ControlMessage>();
    c.fill(*original);
    // The maps filled by these cases hold one entry apiece, so map order cannot change the bytes,
    // and comparing them shows whether Send altered the caller's message.
    const std::string before = original->SerializeAsString();
    ASSERT_TRUE(d.Send("srv", original));
    auto queued = reg.Queue()->TryPop();
    ASSERT_TRUE(queued);
    EXPECT_EQ(original->SerializeAsString(), before) << "the caller's message changed";
    if (c.resolved) {
      EXPECT_EQ(r.calls, 1);
      EXPECT_NE(queued->get(), original.get());
      EXPECT_EQ(c.read(**queued), "resolved(vault:s1)");
      EXPECT_EQ(c.read(*original), "vault:s1");
    } else {
      EXPECT_EQ(r.calls, 0);
      EXPECT_EQ(queued->get(), original.get()) << "queued a copy where none was needed";
    }
  }
}

TEST(Dispatcher, ResolverFailureQueuesNothing) {
  static const Error ErrSecretGone = Error::Fixed("secret not found");
  Dispatcher d;
  auto reg = d.Register("srv");
  d.SetEnvResolver(
      [](const Context&, const EnvMap&) -> Result<EnvMap> { return Fail(ErrSecretGone); });
  ControlMessage m;
  (*m.mutable_restore()->mutable_env())["DB_PASSWORD"] = "vault:gone";
  auto s = d.Send("srv", m);
  ASSERT_FALSE(s);
  // Send puts its own prefix before the resolver's message, yet Is still finds the resolver's
  // error, so a caller can test for the cause.
  EXPECT_EQ(s.error().Message(), "failed to resolve credentials: secret not found");
  EXPECT_TRUE(s.error().Is(ErrSecretGone));
  EXPECT_EQ(reg.Queue()->Size(), 0u);

  // Switching resolution off queues messages unchanged.
  d.SetEnvResolver(nullptr);
  auto msg = std::make_shared<ControlMessage>(m);
  ASSERT_TRUE(d.Send("srv", msg));
  EXPECT_EQ(reg.Queue()->TryPop()->get(), msg.get());
}

TEST(Dispatcher, ResolutionHasItsOwnTenSecondDeadline) {
  Dispatcher d;
  auto reg = d.Register("srv");
  std::optional<Clock::duration> remaining;
  d.SetEnvResolver([&](const Context& ctx, const EnvMap& env) -> Result<EnvMap> {
    remaining = ctx.Remaining();
    return env;
  });
  ControlMessage m;
  (*m.mutable_deploy_stack()->mutable_env())["A"] = "1";
  // This Send is given no context, so the deadline the resolver sees comes from the dispatcher
  // itself.
  ASSERT_TRUE(d.Send("srv", m));
  ASSERT_TRUE(remaining);
  // Part of the ten seconds may be gone when the resolver reads the remaining time; the lower
  // bound of 5 leaves room for a slow machine.
  EXPECT_LE(*remaining, std::chrono::seconds(10));
  EXPECT_GT(*remaining, std::chrono::seconds(5));
}

TEST(VaultEnvResolver, ReplacesOnlyWholeReferences) {
  static const Error ErrNoSecret = Error::Fixed("secret not found");
  std::vector<std::string> looked_up;
  auto resolve =
      MakeVaultEnvResolver([&](const Context&, std::string_view id) -> Result<std::string> {
        looked_up.emplace_back(id);
        if (id == "missing") return Fail(ErrNoSecret);
        return "plain-" + std::string(id);
      });
  // Only A starts with the prefix. C has it after other text and is left alone, and the empty D
  // passes through, so "abc" is the one id looked up.
  auto out = resolve(Context::Background(),
                     {{"A", "vault:abc"}, {"B", "literal"}, {"C", "x vault:abc"}, {"D", ""}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (EnvMap{{"A", "plain-abc"}, {"B", "literal"}, {"C", "x vault:abc"}, {"D", ""}}));
  EXPECT_EQ(looked_up, (std::vector<std::string>{"abc"}));

  auto bad = resolve(Context::Background(), {{"A", "vault:missing"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrNoSecret));
  // The resolver hands on the look-up's error unchanged; the "failed to resolve credentials"
  // prefix is added by Send.
  EXPECT_EQ(bad.error().Message(), "secret not found");
}

TEST(CommandQueue, WriterHooksAndBlockingPop) {
  Dispatcher d;
  auto reg = d.Register("srv");
  auto& q = *reg.Queue();
  std::atomic<int> notified{0};
  q.SetNotify([&] { ++notified; });
  for (int i = 0; i < 9; ++i) (void)d.Send("srv", Inspect("r"));
  EXPECT_EQ(notified, 8) << "one wake-up per queued command, none for a refused one";
  q.SetNotify(nullptr);
  // Empties the queue so that the next send is accepted; the unchanged count then shows that the
  // hook is gone.
  while (q.TryPop()) {
  }
  ASSERT_TRUE(d.Send("srv", Inspect("late")));
  EXPECT_EQ(notified, 8);

  // Both pops below share this five-second limit, so a missed wake-up makes the test fail instead
  // of hang.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto got = q.Pop(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->inspect_container().request_id(), "late");

  std::thread producer([&] { (void)d.Send("srv", Inspect("from-thread")); });
  got = q.Pop(ctx);
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->inspect_container().request_id(), "from-thread");

  auto [short_ctx, cancel2] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto none = q.Pop(short_ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrDeadlineExceeded));
  cancel();
  cancel2();
}

// A callback-driven writer clears its hook before it goes away; clearing must
// wait for a hook call that is still running on a sender's thread.
TEST(CommandQueue, ClearingTheHookWaitsForARunningCall) {
  Dispatcher d;
  auto reg = d.Register("srv");
  auto& q = *reg.Queue();
  // entered tells the test that the hook is running on the sender's thread, and release lets it
  // return. A promise can be set only once, so the test sends a single command.
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  q.SetNotify([&] {
    entered.set_value();
    release_f.wait();
  });
  std::thread sender([&] { (void)d.Send("srv", Inspect("r")); });
  entered.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread writer([&] {
    q.SetNotify(nullptr);
    cleared = true;
  });
  // Gives the writer time to return too early. If it has not even started by then, cleared is
  // still false, so a slow machine cannot make this check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(cleared) << "cleared while the hook was still running";
  release.set_value();
  writer.join();
  sender.join();
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace vl::deploy
