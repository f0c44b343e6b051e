/*
 * Tests the command runner against a real dispatcher and relay, with a thread playing the agent.
 * That thread pops commands from the registered queue, records them and answers each exec_start
 * with the chunks a test scripted. The tests then check both sides: the result or error the caller
 * gets, and the commands the agent took, such as a stop after a time-out. Several also check that
 * the relay holds no reservation once the call has returned.
 */
#include "internal/quorlane/deploy/command_runner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/v1/agent.pb.h"

namespace vl::deploy {
namespace {

using agent::v1::ControlMessage;
using agent::v1::ExecOutputChunk;

// One output chunk to be sent; the request id is filled in when the agent answers, since it is
// random for each call.
struct ScriptChunk {
  std::string data;
  bool done = false;
  int64_t exit_code = 0;
  std::string error;
};

// Stands in for an agent session: takes commands from its dispatcher queue as a
// session's writer would and answers an exec_start with scripted output chunks,
// carrying the command's request id, through the exec relay.
class ScriptedAgent {
 public:
  // Registers in the initializer list, so a command sent right after construction finds a queue.
  // `d` and `relay` are declared before the agent in the tests and so outlive its thread.
  ScriptedAgent(Dispatcher& d, StreamRelay<ExecOutputChunk>& relay, std::vector<ScriptChunk> script)
      : reg_(d.Register("srv")), relay_(relay), script_(std::move(script)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { run(); });
  }
  // The cancel must come before the join: it ends the Pop in which the thread waits, and without
  // it the join would never return.
  ~ScriptedAgent() {
    cancel_();
    thread_.join();
  }

  // Waits until `n` commands were taken, then returns them.
  std::vector<ControlMessagePtr> Received(size_t n) {
    // Polls for about 5 s (500 rounds of 10 ms). After that it returns the shorter list instead of
    // failing, so callers check the size themselves.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (received_.size() >= n) return received_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  void run() {
    for (;;) {
      auto msg = reg_.Queue()->Pop(ctx_);
      if (!msg) return;
      {
        // Recorded before any answer is published, so once a caller has its result the exec_start
        // is already in the list.
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back(*msg);
      }
      // Other commands, such as a stop, are recorded but get no answer.
      if (!(*msg)->has_exec_start()) continue;
      const std::string id = (*msg)->exec_start().request_id();
      for (const auto& s : script_) {
        auto c = std::make_shared<ExecOutputChunk>();
        c->set_request_id(id);
        c->set_data(s.data);
        c->set_done(s.done);
        c->set_exit_code(s.exit_code);
        c->set_error_message(s.error);
        relay_.Publish(id, std::move(c));
      }
    }
  }

  Dispatcher::Registration reg_;
  StreamRelay<ExecOutputChunk>& relay_;
  std::vector<ScriptChunk> script_;
  Context ctx_;
  CancelFunc cancel_;
  // Guards received_, which the thread fills while the test reads it.
  std::mutex mu_;
  std::vector<ControlMessagePtr> received_;
  std::thread thread_;
};

ScriptChunk Out(std::string data) {
  return ScriptChunk{std::move(data), false, 0, ""};
}
ScriptChunk Done(int64_t exit_code, std::string error = "", std::string data = "") {
  return ScriptChunk{std::move(data), true, exit_code, std::move(error)};
}

const std::vector<std::string> kPsql = {"psql", "-U", "postgres", "-c", "select 1"};

// The first case breaks both rules, an empty command and a limit of 0, and so pins down that the
// command is checked first.
TEST(RunCommandWithLimit, ArgumentChecksComeBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> command;
    int64_t limit;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, 0, "empty command"},
      {{}, 100, "empty command"},
      {kPsql, 0, "output limit must be between 1 byte and 8 MB"},
      {kPsql, -1, "output limit must be between 1 byte and 8 MB"},
      {kPsql, 8388609, "output limit must be between 1 byte and 8 MB"},
      {kPsql, 8388608, nullptr},
      {kPsql, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Dispatcher d;
    StreamRelay<ExecOutputChunk> relay;
    // With a limit of 1 this "ok" is cut to "o", but the same chunk is marked done, so the call
    // returns without waiting out the grace.
    ScriptedAgent agent(d, relay, {Done(0, "", "ok")});
    auto r = RunCommandWithLimit(Context::Background(), d, relay, "srv", "db",
                                 std::chrono::seconds(10), c.command, c.limit);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(agent.Received(0).empty());
    } else {
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
}

// Each case runs a whole exchange and then checks the exec_start that was sent. In the first one
// the limit of 5 is reached two bytes into "defg"; in the second, 3 + 4 bytes fill the limit of 7
// exactly, which does not count as truncated.
TEST(RunCommandWithLimit, OutputExitCodeAndTruncation) {
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<ScriptChunk> script;
    std::string output;
    int64_t exit_code;
    bool truncated;
    const char* error;
  };
  const Case cases[] = {
      {"cut inside the second chunk",
       5,
       {Out("abc"), Out("defg"), Out("xyz"), Done(0)},
       "abcde",
       0,
       true,
       nullptr},
      {"exactly the limit", 7, {Out("abc"), Out("defg"), Done(0)}, "abcdefg", 0, false, nullptr},
      {"non-zero exit is a result",
       100,
       {Out("ERROR: relation missing\r\n"), Done(3)},
       "ERROR: relation missing\r\n",
       3,
       false,
       nullptr},
      {"message with a non-zero exit is not reported",
       100,
       {Done(2, "exit status 2", "x")},
       "x",
       2,
       false,
       nullptr},
      {"could not start",
       100,
       {Done(0, "container is not running")},
       "",
       0,
       false,
       "command failed to run: container is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d;
    StreamRelay<ExecOutputChunk> relay;
    ScriptedAgent agent(d, relay, c.script);
    auto r = RunCommandWithLimit(Context::Background(), d, relay, "srv", "db-1",
                                 std::chrono::seconds(10), kPsql, c.limit);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Output, c.output);
      EXPECT_EQ(r->ExitCode, c.exit_code);
      EXPECT_EQ(r->Truncated, c.truncated);
    }
    EXPECT_EQ(relay.Reserved(), 0u);

    auto sent = agent.Received(1);
    // Exactly one command: a run that reached its end sends no stop.
    ASSERT_EQ(sent.size(), 1u);
    const auto& exec = sent[0]->exec_start();
    // 16 random bytes written as lower-case hex give 32 digits.
    EXPECT_EQ(exec.request_id().size(), 32u);
    EXPECT_EQ(exec.request_id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(exec.server_id(), "srv");
    EXPECT_EQ(exec.container_id(), "db-1");
    EXPECT_EQ(std::vector<std::string>(exec.cmd().begin(), exec.cmd().end()), kPsql);
    EXPECT_EQ(exec.cols(), 250u);
    EXPECT_EQ(exec.rows(), 50u);
    EXPECT_FALSE(exec.host_shell());
  }
}

// The output received before the time-out is not handed back; the caller gets the error alone.
TEST(RunCommandWithLimit, TimeOutSendsStopWithTheSameRequestId) {
  Dispatcher d;
  StreamRelay<ExecOutputChunk> relay;
  ScriptedAgent agent(d, relay, {Out("partial output")});  // never finishes
  auto r = RunCommandWithLimit(Context::Background(), d, relay, "srv", "db",
                               std::chrono::milliseconds(1500), kPsql, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "command timed out after 1.5s");
  // The stop is queued before the call returns, but the agent's thread may take it a little later,
  // hence the wait for two commands.
  auto sent = agent.Received(2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[1]->has_stop_stream());
  EXPECT_EQ(sent[1]->stop_stream().request_id(), sent[0]->exec_start().request_id());
  EXPECT_EQ(relay.Reserved(), 0u);
}

// Past the cap a lost end (a reader behind a large output loses chunks) costs
// a few seconds, not the whole time-out, and the answer is still "cut".
TEST(RunCommandWithLimit, OutputPastTheCapWithoutItsEndIsStoppedAndCut) {
  Dispatcher d;
  StreamRelay<ExecOutputChunk> relay;
  ScriptedAgent agent(d, relay, {Out("abcdef")});  // its end never comes
  // The limit of 4 keeps "abcd" and starts the 5 s grace, far shorter than the 120 s time-out
  // given here.
  auto r = RunCommandWithLimit(Context::Background(), d, relay, "srv", "db",
                               std::chrono::seconds(120), kPsql, 4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "abcd");
  EXPECT_TRUE(r->Truncated);
  auto sent = agent.Received(2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[1]->has_stop_stream());
  EXPECT_EQ(relay.Reserved(), 0u);
}

TEST(RunCommandWithLimit, CallerCancelSendsNoStop) {
  Dispatcher d;
  StreamRelay<ExecOutputChunk> relay;
  ScriptedAgent agent(d, relay, {});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels after the agent took the exec_start, so the cancellation meets the wait for output and
  // not the send. The init-capture copies `cancel`, because a structured binding cannot be
  // captured directly before C++20.
  std::thread canceller([&, cancel = cancel] {
    agent.Received(1);
    cancel();
  });
  auto r = RunCommandWithLimit(ctx, d, relay, "srv", "db", std::chrono::seconds(30), kPsql, 1024);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  // Leaves time for a stray stop to be taken; Received(1) alone would return at once with the
  // exec_start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(agent.Received(1).size(), 1u) << "no stop command after the caller gave up";
  EXPECT_EQ(relay.Reserved(), 0u);
}

TEST(RunCommandWithLimit, SendFailuresAreReturnedUnchanged) {
  Dispatcher d;
  StreamRelay<ExecOutputChunk> relay;
  auto r = RunCommandWithLimit(Context::Background(), d, relay, "srv", "db",
                               std::chrono::seconds(1), kPsql, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAgentNotConnected));
  EXPECT_EQ(r.error().Message(), "agent not connected");

  // Must stay in scope, since its destructor would unregister the server and bring back the first
  // error.
  auto reg = d.Register("srv");  // nobody drains it
  // Eight messages fill the queue to its capacity, so the runner's exec_start is the ninth and is
  // refused.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.Send("srv", ControlMessage()));
  r = RunCommandWithLimit(Context::Background(), d, relay, "srv", "db", std::chrono::seconds(1),
                          kPsql, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent command queue full");
  EXPECT_EQ(relay.Reserved(), 0u);
}

}  // namespace
}  // namespace vl::deploy
