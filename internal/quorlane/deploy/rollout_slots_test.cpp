/*
 * Drives RolloutSlots against a Dispatcher whose sessions are registered by the tests, which also
 * play the agent: they pop commands from the session's queue and call Finished. The cases follow a
 * place from Take through Sent to Finished, its loss when the session ends or the hold time runs
 * out, refusals at the bound and at a full command queue, and stacks that wait behind a running
 * rollout. The Dispatcher is built before the slots, which keep a reference to it, and the session
 * handle stays in a local because dropping it ends the session.
 */
#include "internal/quorlane/deploy/rollout_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent.pb.h"

namespace vl::deploy {
namespace {

// Shared by all the tests; nothing carries over between them, since a test builds its own
// Dispatcher.
constexpr const char* kServer = "8d0f9a3c-4d6e-4e7a-9b1f-0c2d3e4f5a6b";

TEST(RolloutSlots, APlaceCountsFromTakingUntilTheRolloutEnds) {
  Dispatcher d;
  auto session = d.Register(kServer);
  RolloutSlots slots(d, 2);

  // The empty id stands for a deployment that is not stored yet, so the place has no name until
  // Bind.
  auto a = slots.Take(kServer, "");
  ASSERT_TRUE(a);
  a->Bind("dep-a");
  // The stored deployment's own rollout takes no second place.
  auto own = slots.Take(kServer, "dep-a");
  // An empty claim is still a success: a caller tests for the error, not for having got a place.
  ASSERT_TRUE(own);
  EXPECT_EQ(slots.InUse(kServer), 1u);
  {
    auto b = slots.Take(kServer, "dep-b");
    ASSERT_TRUE(b);
    auto c = slots.Take(kServer, "dep-c");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrTooManyRollouts));
  }  // b was never sent: its place is back
  EXPECT_EQ(slots.InUse(kServer), 1u);

  // Revision 3 moves into the place claimed above, so the count stays at 1 instead of rising to 2.
  slots.Sent(kServer, "dep-a", 3);
  a->Release();  // sent: the place stays the rollout's
  own->Release();
  EXPECT_EQ(slots.InUse(kServer), 1u);
  // A report of another revision or deployment frees nothing.
  slots.Finished(kServer, "dep-a", 2);
  slots.Finished(kServer, "dep-x", 3);
  EXPECT_EQ(slots.InUse(kServer), 1u);
  // Both the deployment and the revision match now, which frees the place.
  slots.Finished(kServer, "dep-a", 3);
  EXPECT_EQ(slots.InUse(kServer), 0u);
}

TEST(RolloutSlots, RolloutsOfASessionThatEndedNoLongerCount) {
  struct Case {
    const char* name;
    // What happens to the server's session after the rollouts were sent.
    void (*after)(Dispatcher&, std::optional<Dispatcher::Registration>&);
    // Expected count after two rollouts were sent; with the bound of 2 it also decides whether a
    // third Take succeeds.
    size_t in_use;
  } cases[] = {
      {"session goes on", [](Dispatcher&, std::optional<Dispatcher::Registration>&) {}, 2},
      {"session ended", [](Dispatcher&, std::optional<Dispatcher::Registration>& s) { s.reset(); },
       0},
      {"newer session",
       [](Dispatcher& d, std::optional<Dispatcher::Registration>& s) {
         // The newer session is registered while the old handle is still alive, so the old one
         // goes away after its successor is up.
         auto newer = d.Register(kServer);
         s = std::move(newer);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d;
    std::optional<Dispatcher::Registration> session = d.Register(kServer);
    RolloutSlots slots(d, 2);
    // Sent without a Take before it: the rollout gets a place of its own.
    slots.Sent(kServer, "dep-a", 1);
    slots.Sent(kServer, "dep-b", 1);
    c.after(d, session);
    EXPECT_EQ(slots.InUse(kServer), c.in_use);
    EXPECT_EQ(bool(slots.Take(kServer, "dep-c")), c.in_use < 2);
  }

  // Nothing is counted for a server without a session, and past the longest
  // a rollout may take its place is free again whatever the agent said.
  Dispatcher d;
  RolloutSlots slots(d, 1, std::chrono::milliseconds(1));
  slots.Sent(kServer, "dep-a", 1);
  EXPECT_EQ(slots.InUse(kServer), 0u);
  auto session = d.Register(kServer);
  slots.Sent(kServer, "dep-a", 1);
  // 5 ms is well past the 1 ms hold, so dep-a no longer fills the single place when Take looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(slots.Take(kServer, "dep-b"));
}

TEST(RolloutSlots, AFullCommandQueueRefusesBeforeTheBound) {
  Dispatcher d;
  auto session = d.Register(kServer);
  RolloutSlots slots(d, 8);
  // No place is taken and the bound is 8, so the refusal below can come only from the queue.
  // Nothing pops the commands while the loop fills it exactly to capacity.
  for (size_t i = 0; i < CommandQueue::kCapacity; ++i) {
    agent::v1::ControlMessage m;
    m.mutable_inspect_container()->set_request_id("r" + std::to_string(i));
    ASSERT_TRUE(d.Send(kServer, std::move(m)));
  }
  auto c = slots.Take(kServer, "dep-a");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCommandQueueFull));
  (void)session.Queue()->TryPop();
  // One popped command makes room again; the refused Take left nothing behind.
  EXPECT_TRUE(slots.Take(kServer, "dep-a"));
}

TEST(RolloutSlots, ConcurrentRequestsNeverPassTheBound) {
  Dispatcher d;
  auto session = d.Register(kServer);
  RolloutSlots slots(d, 5);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  // Sized up front so that a thread writes just its own element and needs no lock. Declared after
  // `slots`, hence destroyed before it, because a claim points back to its owner.
  std::vector<RolloutSlots::Claim> held(64);
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&, i] {
      if (auto c = slots.Take(kServer, "")) {
        ++taken;
        c->Bind("dep-" + std::to_string(i));
        slots.Sent(kServer, "dep-" + std::to_string(i), 1);
        held[i] = std::move(*c);
      }
    });
  for (auto& t : threads) t.join();
  // No rollout finishes during the test, so no place is freed for a sixth thread: exactly 5 of the
  // 64 succeed.
  EXPECT_EQ(taken.load(), 5);
  EXPECT_EQ(slots.InUse(kServer), 5u);
}

// The message names dep-a even where a test holds it for dep-b; Hold is told the deployment
// separately, and the checks read back just the revision.
ControlMessagePtr stackOf(int64_t revision) {
  auto m = std::make_shared<agent::v1::ControlMessage>();
  m->mutable_deploy_stack()->set_deployment_id("dep-a");
  m->mutable_deploy_stack()->set_revision(static_cast<int32_t>(revision));
  return m;
}

// The revisions queued for the session, oldest first.
std::vector<int64_t> queued(Dispatcher::Registration& s) {
  // Popping empties the queue, so a later call sees only what was queued since.
  std::vector<int64_t> out;
  while (auto m = s.Queue()->TryPop()) out.push_back((**m).deploy_stack().revision());
  return out;
}

TEST(RolloutSlots, OneStackWaitsBehindTheRunningRolloutAndANewerOneReplacesIt) {
  Dispatcher d;
  auto session = d.Register(kServer);
  RolloutSlots slots(d);

  // With nothing out, Hold keeps nothing: the caller sends the stack itself and then reports it
  // with Sent.
  EXPECT_FALSE(slots.Hold(kServer, "dep-a", 1, stackOf(1)).held);
  slots.Sent(kServer, "dep-a", 1);
  auto second = slots.Hold(kServer, "dep-a", 2, stackOf(2));
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.replaced, 0);
  auto third = slots.Hold(kServer, "dep-a", 3, stackOf(3));
  EXPECT_TRUE(third.held);
  EXPECT_EQ(third.replaced, 2);
  // An older stack that arrives late never replaces the newer one waiting.
  auto late = slots.Hold(kServer, "dep-a", 2, stackOf(2));
  EXPECT_TRUE(late.held);
  // `replaced` names the revision that lost, which here is the offered 2 itself and not the
  // waiting 3.
  EXPECT_EQ(late.replaced, 2);
  EXPECT_EQ(slots.Waiting(kServer, "dep-a"), 3);
  // Another deployment is not held up.
  EXPECT_FALSE(slots.Hold(kServer, "dep-b", 1, stackOf(1)).held);
  slots.Sent(kServer, "dep-b", 1);

  EXPECT_TRUE(slots.Pump().empty());  // revision 1 is still out
  EXPECT_TRUE(queued(session).empty());
  // A removed deployment's waiting stack never goes out.
  ASSERT_TRUE(slots.Hold(kServer, "dep-b", 2, stackOf(2)).held);
  EXPECT_EQ(slots.Drop(kServer, "dep-b"), 2);
  EXPECT_EQ(slots.Drop(kServer, "dep-b"), 0);
  // Both running rollouts end, but dep-b's waiting stack was dropped, so the next Pump sends
  // dep-a's revision 3 alone.
  slots.Finished(kServer, "dep-b", 1);
  slots.Finished(kServer, "dep-a", 1);
  EXPECT_EQ(slots.Pump(), (std::map<std::string, int64_t>{{"dep-a", 3}}));
  EXPECT_EQ(queued(session), std::vector<int64_t>{3});
  EXPECT_EQ(slots.Waiting(kServer, "dep-a"), 0);
  EXPECT_EQ(slots.InUse(kServer), 1u);  // revision 3 is out now
  EXPECT_TRUE(slots.Pump().empty());
}

TEST(RolloutSlots, RolloutsThatWillNeverBeReportedAreHandedOverOnce) {
  struct Case {
    const char* name;
    void (*after)(Dispatcher&, std::optional<Dispatcher::Registration>&);
    std::chrono::milliseconds hold;
    const char* reason;  // empty: nothing lost
  } cases[] = {
      {"session goes on", [](Dispatcher&, std::optional<Dispatcher::Registration>&) {},
       std::chrono::minutes(30), ""},
      {"agent killed, then back",
       [](Dispatcher& d, std::optional<Dispatcher::Registration>& s) {
         // The server is connected again afterwards, yet the rollout went to the earlier session
         // and counts as lost.
         s.reset();
         s = d.Register(kServer);
       },
       std::chrono::minutes(30),
       "the agent's session ended before it reported how the rollout ended"},
      {"past the deadline",
       [](Dispatcher&, std::optional<Dispatcher::Registration>&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
       },
       std::chrono::milliseconds(1), "the rollout did not finish within "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d;
    std::optional<Dispatcher::Registration> session = d.Register(kServer);
    RolloutSlots slots(d, RolloutSlots::kPerServer, c.hold);
    slots.Sent(kServer, "dep-a", 4);
    c.after(d, session);
    // TakeLost looks at the rollouts itself, so no Take or Pump has to run first.
    auto lost = slots.TakeLost();
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(lost.empty());
      continue;
    }
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].deployment_id, "dep-a");
    EXPECT_EQ(lost[0].revision, 4);
    // Compares just the beginning, since the table's deadline text stops before the time limit.
    EXPECT_EQ(lost[0].reason.rfind(c.reason, 0), 0u) << lost[0].reason;
    EXPECT_TRUE(slots.TakeLost().empty());
  }

  // A stack that waited behind a lost rollout goes to the agent's next session.
  Dispatcher d;
  std::optional<Dispatcher::Registration> session = d.Register(kServer);
  RolloutSlots slots(d);
  slots.Sent(kServer, "dep-a", 1);
  ASSERT_TRUE(slots.Hold(kServer, "dep-a", 2, stackOf(2)).held);
  session.reset();
  EXPECT_TRUE(slots.Pump().empty());  // no session to send it to
  session = d.Register(kServer);
  EXPECT_EQ(slots.Pump(), (std::map<std::string, int64_t>{{"dep-a", 2}}));
  EXPECT_EQ(queued(*session), std::vector<int64_t>{2});
  // The lost revision 1 is kept through the Pump calls until it is handed over; revision 2 has
  // just gone out and is not among the lost.
  ASSERT_EQ(slots.TakeLost().size(), 1u);
}

}  // namespace
}  // namespace vl::deploy
