// Log stream, download and events over a real agent session, with the
// server's managed-database secrets masked by the real vault.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "internal/quorlane/api/containers/containers_testing.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/testsupport/time_scale.h"

namespace vl::api::testing {
namespace {

using httpserver::testing::WSClient;

// Drives the log stream, the download and the events over HTTP and WebSocket against a scripted
// agent, which picks its answer by container id. A request becomes a command with a request id,
// the agent's chunks come back under that id, and the stored secret is masked before the client
// reads the text. Ids that start with "held" are parked until a test answers them, which lets the
// download tests fix how many fetches are under way. The parked commands are shared between the
// agent's callback and the test thread under one mutex.
constexpr const char* kSecret = "s3cret-value";

class LogsTest : public ContainersTest {
 protected:
  // Has to run during the base SetUp, because SetUp uses the vault right after it. The vault is
  // built once, so the pointer handed out stays good if this is called again.
  void AdjustDeps(Deps& d) override {
    if (!vault_) {
      auto c = crypto::NewCipher(RandomBytes(32));
      ASSERT_TRUE(c);
      vault_.emplace(*st_, std::make_shared<const crypto::Cipher>(std::move(*c)));
    }
    d.vault = &*vault_;
  }

  void SetUp() override {
    // Downloads print times in the process's local zone. With UTC the offset is zero and is
    // written as "Z", which the expected bodies rely on; it is set before the base SetUp.
    setenv("TZ", "UTC", 1);
    tzset();
    ContainersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [id, agent] =
        ConnectAgent("host-a", [this](const v1::ControlMessage& m, ScriptedAgent& a) {
          if (m.has_stream_logs() && m.stream_logs().container_id().starts_with("held")) {
            // Answered when the test says so.
            std::lock_guard<std::mutex> g(held_mu_);
            // The command is copied, as it must outlive this callback; its request id is needed
            // for the later answer.
            held_.push_back(m.stream_logs());
            held_cv_.notify_all();
            return;
          }
          if (m.has_stream_logs()) answerLogs(m.stream_logs(), a);
          if (m.has_list_events()) answerEvents(m.list_events(), a);
        });
    ASSERT_NE(agent, nullptr);
    server_ = id;
    agent_ = agent;
    // A managed database of this server with a password the logs must not show.
    auto stack = Sql("INSERT INTO stacks (name, compose_yaml) VALUES ('s', 'x') RETURNING id");
    auto dep = Sql("INSERT INTO deployments (stack_id, server_id) VALUES ('" + stack[0].Text(0) +
                   "', '" + server_ + "') RETURNING id");
    auto db = Sql(
        "INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
        "primary_service, port, access, profile) VALUES ('d', 'postgres', '16', '" +
        dep[0].Text(0) + "', '" + server_ + "', 'db', 5432, 'local', 'development') RETURNING id");
    ASSERT_EQ(db.size(), 1u);
    // Both values are stored for the same database, yet the tests expect only the first to be
    // masked: "abcde" stays readable in the lines.
    for (const char* v : {kSecret, "abcde"})
      ASSERT_TRUE(vault_->Create(ctx_, v, "admin", "u", v, "", db[0].Text(0), std::nullopt));
  }

  // Known ids get special answers; other ids get one chunk with two lines and a second one that
  // ends the log. It is static and so uses no state of the fixture.
  static void answerLogs(const v1::StreamLogsCommand& c, ScriptedAgent& a) {
    auto send = [&](std::vector<std::pair<int64_t, std::string>> lines, bool done,
                    const std::string& err = "") {
      v1::AgentMessage reply;
      auto* ch = reply.mutable_log_chunk();
      // Without the id of the command, the chunk could not be matched to the request that waits
      // for it.
      ch->set_request_id(c.request_id());
      ch->set_container_id(c.container_id());
      for (auto& [ts, msg] : lines) {
        auto* l = ch->add_lines();
        l->set_timestamp_unix_nano(ts);
        l->set_stream("stdout");
        l->set_message(msg);
      }
      ch->set_done(done);
      ch->set_error_message(err);
      a.Send(reply);
    };
    const std::string& id = c.container_id();
    // The error travels in the final chunk, so the waiting request ends at once and not by its
    // timeout.
    if (id == "broken") return send({}, true, "Error: No such container: broken");
    if (id == "empty") return send({}, true);
    // No chunk here is marked done, so this stream ends only when the client leaves.
    if (id == "endless") return send({{1, "first"}}, false);
    // As much as was asked for, in chunks: numbered short lines, or 20 lines of 1 MiB.
    if (id == "flood") {
      for (int i = 1; i <= c.tail_lines(); i += 1000) {
        std::vector<std::pair<int64_t, std::string>> lines;
        for (int k = i; k < i + 1000 && k <= c.tail_lines(); k++)
          lines.push_back({0, "line " + std::to_string(k)});
        send(std::move(lines), false);
      }
      return send({}, true);
    }
    if (id == "wide") {
      // The number in front of each line shows afterwards which of them survived the cut.
      for (int i = 1; i <= 20; i++)
        send({{0, std::to_string(i) + std::string(1 << 20, 'w')}}, false);
      return send({}, true);
    }
    // The first time is half a second past 2026-12-15T17:00:00Z. The second line has none, which a
    // download prints as "?".
    send({{1797354000500000000, std::string("pw=") + kSecret + " twice " + kSecret},
          {0, "short abcde stays"}},
         false);
    // The final chunk also carries a line, so a reader that drops the text of done chunks would
    // fail the tests.
    send({{1797354001000000000, "bye from " + id}}, true);
  }

  static void answerEvents(const v1::ListEventsCommand& c, ScriptedAgent& a) {
    v1::AgentMessage reply;
    auto* r = reply.mutable_event_list_result();
    r->set_request_id(c.request_id());
    if (c.container_id() == "broken") {
      r->set_error_message("Error response from daemon: no such container");
    } else if (c.container_id() != "quiet") {
      for (const char* action : {"start", "die"}) {
        auto* e = r->add_events();
        // Derived from the requested start, so the response shows whether `since` reached the
        // agent.
        e->set_timestamp_unix(c.since_unix() + 1);
        e->set_type("container");
        e->set_action(action);
        e->set_container_id(c.container_id());
        e->set_container_name("web");
      }
    }
    a.Send(reply);
  }

  std::string Base() { return "/api/servers/" + server_ + "/containers/"; }

  // Answers the held log fetches that have come so far, each with one line
  // naming its container; how many.
  size_t AnswerHeld() {
    // The parked commands are swapped out under the lock and answered after it is released, so the
    // agent's callback can park new ones meanwhile.
    std::vector<v1::StreamLogsCommand> now;
    {
      std::lock_guard<std::mutex> g(held_mu_);
      now.swap(held_);
    }
    for (const auto& c : now) {
      v1::AgentMessage reply;
      auto* ch = reply.mutable_log_chunk();
      ch->set_request_id(c.request_id());
      ch->set_container_id(c.container_id());
      auto* l = ch->add_lines();
      l->set_stream("stdout");
      // The line gets no timestamp, so its download starts with "? [stdout] from held-".
      l->set_message("from " + c.container_id());
      ch->set_done(true);
      agent_->Send(reply);
    }
    return now.size();
  }
  // Counts the commands parked at this moment, not all that ever came: after AnswerHeld the count
  // starts from zero again. False means that the wait timed out.
  bool HeldReach(size_t n) {
    std::unique_lock<std::mutex> l(held_mu_);
    return held_cv_.wait_for(l, testsupport::Scaled(std::chrono::seconds(30)),
                             [&] { return held_.size() >= n; });
  }
  // Takes the answers of `downloads` as they come (`done` marks those taken),
  // checking each, until `want` have come or two (scaled) minutes have passed;
  // `between` runs before each look. How many came.
  size_t Collect(std::vector<std::future<ClientResponse>>& downloads, std::vector<bool>& done,
                 size_t want, const std::function<void(const ClientResponse&)>& check,
                 const std::function<void()>& between = {}) {
    // One pass looks at every download, so the count can end above `want` when more are ready
    // together; the callers compare it exactly and would notice.
    size_t got = 0;
    for (auto until =
             std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(120));
         got < want && std::chrono::steady_clock::now() < until;) {
      if (between) between();
      for (size_t i = 0; i < downloads.size(); ++i) {
        // The `done` mark is tested first because get() empties a future, and waiting on it again
        // would be undefined.
        if (done[i] ||
            downloads[i].wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
          continue;
        done[i] = true;
        check(downloads[i].get());
        ++got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
  // A viewer of its own, signed in without a password.
  std::string NewViewer(const std::string& email) {
    // Downloads are limited per user id, so tests that need many at once need users of their own.
    // A failure is recorded without stopping, since the function has to return a value.
    auto id = st_->CreateUser(ctx_, email, "unused", "viewer");
    EXPECT_TRUE(id) << id.error().Message();
    auto token = manager_->IssueToken(id.value_or(""), email, "viewer", 1);
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }

  // Guards `held_`, which the agent's callback fills and the test thread empties.
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  std::vector<v1::StreamLogsCommand> held_;

  // Empty until AdjustDeps fills it; the server's dependencies point into it.
  std::optional<vault::Vault> vault_;
  std::string server_;
  ScriptedAgent* agent_ = nullptr;
};

// The empty name in "c2,,c3" is skipped, which leaves three containers with the one in the path.
// Only the exact text "false" turns following off, so "False" still follows.
TEST_F(LogsTest, StreamMergesContainersMasksSecretsAndStopsEachStream) {
  auto ws =
      WSClient::Dial(addr_, Base() + "c1/logs/stream?token=" + viewer_ +
                                "&with=c2,,c3&follow=False&tail=5&since=2026-12-15T17:00:00Z");
  ASSERT_TRUE(ws) << ws.error().Message();
  std::map<std::string, int> frames;
  int done = 0;
  std::string masked =
      std::string("pw=") + std::string(vault::kMask) + " twice " + std::string(vault::kMask);
  // Frames of different containers may come in any order, so the loop counts ended containers and
  // sorts frames by id.
  while (done < 3) {
    auto f = (*ws)->Read(std::chrono::seconds(10));
    ASSERT_TRUE(f) << f.error().Message();
    auto j = nlohmann::json::parse(*f);
    std::string c = j["containerId"];
    ++frames[c];
    for (const auto& l : j["lines"]) EXPECT_EQ(l["containerId"], c);
    if (j["done"]) {
      ++done;
      EXPECT_EQ(j["lines"][0]["message"], "bye from " + c);
    } else {
      EXPECT_EQ(j["lines"][0]["message"], masked);
      EXPECT_EQ(j["lines"][0]["timestampUnixNano"], 1797354000500000000);
      EXPECT_EQ(j["lines"][1]["message"], "short abcde stays");
      EXPECT_FALSE(j.contains("error"));
    }
  }
  // Each container gives one frame with the masked lines and one with its end; none is lost or
  // doubled by the merge.
  EXPECT_EQ(frames, (std::map<std::string, int>{{"c1", 2}, {"c2", 2}, {"c3", 2}}));
  // Every container has ended: the server closes the stream.
  EXPECT_FALSE((*ws)->Read(std::chrono::seconds(10)));

  std::vector<std::string> ids;
  for (const auto& m : agent_->Received()) {
    if (!m.has_stream_logs()) continue;
    EXPECT_TRUE(m.stream_logs().follow());
    EXPECT_EQ(m.stream_logs().tail_lines(), 5);
    // 2026-12-15T17:00:00Z in Unix seconds; a bound that was not given is sent as 0.
    EXPECT_EQ(m.stream_logs().since_unix(), 1797354000);
    EXPECT_EQ(m.stream_logs().until_unix(), 0);
    ids.push_back(m.stream_logs().request_id());
  }
  ASSERT_EQ(ids.size(), 3u);
  // Every stream gets its own stop, even though the agent has already marked all three as done.
  for (const auto& id : ids) {
    EXPECT_TRUE(agent_->WaitFor([&](const v1::ControlMessage& m) {
      return m.has_stop_stream() && m.stop_stream().request_id() == id;
    }));
  }
  // The slots go right after the stop commands.
  for (int i = 0; i < 200 && link_.log_stream_relay.Reserved() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(link_.log_stream_relay.Reserved(), 0u);
}

// More containers than the agent's command queue holds: the sends wait for room.
TEST_F(LogsTest, StreamOfManyContainersWaitsForQueueRoom) {
  std::string with;
  // c1 is in the path and the loop adds c2 to c24, which makes 24 streams in one request.
  for (int i = 2; i <= 24; i++) with += (i > 2 ? "," : "") + ("c" + std::to_string(i));
  auto ws = WSClient::Dial(
      addr_, Base() + "c1/logs/stream?token=" + viewer_ + "&with=" + with + "&follow=false");
  ASSERT_TRUE(ws) << ws.error().Message();
  // A set, so that the loop ends when 24 different containers have ended, not after 24 final
  // frames.
  std::set<std::string> done;
  while (done.size() < 24) {
    auto f = (*ws)->Read(std::chrono::seconds(10));
    ASSERT_TRUE(f) << f.error().Message();
    auto j = nlohmann::json::parse(*f);
    if (j["done"]) done.insert(j["containerId"].get<std::string>());
  }
}

TEST_F(LogsTest, StreamEndsWhenTheClientGoesAndRefusesBeforeTheUpgrade) {
  auto ws = WSClient::Dial(addr_, Base() + "endless/logs/stream?token=" + admin_ + "&follow=false");
  ASSERT_TRUE(ws);
  // Once a line has been read the stream is known to be open, so what follows tests the client's
  // leaving and not a failed dial.
  auto first = (*ws)->Read(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  auto cmd = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_stream_logs(); });
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd->stream_logs().follow());
  // The default tail of a stream that names neither a tail nor a window.
  EXPECT_EQ(cmd->stream_logs().tail_lines(), 200);
  (*ws)->Close();
  EXPECT_TRUE(agent_->WaitFor([&](const v1::ControlMessage& m) {
    return m.has_stop_stream() && m.stop_stream().request_id() == cmd->stream_logs().request_id();
  }));
  for (int i = 0; i < 200 && link_.log_stream_relay.Reserved() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(link_.log_stream_relay.Reserved(), 0u);

  std::string offline = NewServer("host-b");
  // A plain GET can read these answers because they are written before the upgrade. For the
  // offline server two slots are already reserved when the first send fails, and both must be
  // given back.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {Base() + "c1/logs/stream", 401, "unauthorized\n"},
      {Base() + "c1/logs/stream?token=" + admin_ + "&tail=abc", 400, "invalid tail\n"},
      {Base() + "c1/logs/stream?token=" + admin_ + "&until=yesterday", 400, "invalid until\n"},
      {"/api/servers/" + offline + "/containers/c1/logs/stream?token=" + admin_ + "&with=c2", 409,
       "{\"error\":\"server not connected\"}\n"},
  };
  size_t before = agent_->Received().size();
  for (const auto& c : cases) {
    auto r = httpserver::testing::Fetch(addr_, "GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  // None of the refused requests sent a command to the connected agent; the last case went to
  // another server.
  EXPECT_EQ(agent_->Received().size(), before);
  EXPECT_EQ(link_.log_stream_relay.Reserved(), 0u);
}

TEST_F(LogsTest, DownloadWritesMaskedLinesAsAnAttachment) {
  auto r = Do("GET", Base() + "c1/logs/download?tail=50", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"c1-logs.txt\"");
  // The fraction loses its trailing zeros, so 500000000 ns prints as ".5", and a whole second
  // prints no fraction at all.
  EXPECT_EQ(r.body, "2026-12-15T17:00:00.5Z [stdout] pw=" + std::string(vault::kMask) + " twice " +
                        std::string(vault::kMask) +
                        "\n? [stdout] short abcde stays\n"
                        "2026-12-15T17:00:01Z [stdout] bye from c1\n");
  auto cmd = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_stream_logs(); });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->stream_logs().tail_lines(), 50);
  EXPECT_FALSE(cmd->stream_logs().follow());

  // Only [A-Za-z0-9_.-] of the path's id reaches the header.
  auto odd = Do("GET", Base() + "em%22p%3Bty/logs/download", admin_);
  EXPECT_EQ(odd.status, 200);
  // The id decodes to em"p;ty; without the quote and the semicolon, "empty" is left for the file
  // name.
  EXPECT_EQ(odd.headers.Get("Content-Disposition"), "attachment; filename=\"empty-logs.txt\"");
  auto empty = Do("GET", Base() + "empty/logs/download", admin_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  auto broken = Do("GET", Base() + "broken/logs/download", admin_);
  // An error that the agent reports for a log is answered with 504, while the same kind of error
  // for events gives 502.
  EXPECT_EQ(broken.status, 504);
  EXPECT_EQ(JSON(broken)["error"], "Error: No such container: broken");
  EXPECT_EQ(Do("GET", Base() + "c1/logs/download?since=x", admin_).body, "invalid since\n");
  auto offline =
      Do("GET", "/api/servers/" + NewServer("host-b") + "/containers/c/logs/download", admin_);
  EXPECT_EQ(offline.status, 409);
}

// A whole log (tail=-1) or a few very long lines never buffer past the caps:
// the oldest lines go, and the download says so in its first line.
TEST_F(LogsTest, DownloadIsCappedInLinesAndBytes) {
  // The 16 MiB holds for a whole log and also for the default tail: 2000 lines at 8389 bytes each
  // come to 16778000, which is clamped to 16777216. A shorter tail may name a smaller size.
  auto marker = [](int kept) {
    return "[cut at " + std::to_string(kept) +
           " lines: earlier lines left out; a download holds at most 50000 lines and 16 MiB]\n";
  };
  auto r = Do("GET", Base() + "flood/logs/download?tail=-1", viewer_);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  auto cmd = agent_->WaitFor([](const v1::ControlMessage& m) {
    return m.has_stream_logs() && m.stream_logs().container_id() == "flood";
  });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->stream_logs().tail_lines(), 50001);
  ASSERT_TRUE(r.body.starts_with(marker(50000) + "? [stdout] line 2\n"));
  EXPECT_TRUE(r.body.ends_with("? [stdout] line 50001\n"));
  // 50000 kept lines and the marker.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 50001);

  // Within the cap nothing is cut.
  r = Do("GET", Base() + "flood/logs/download?tail=3", viewer_);
  EXPECT_EQ(r.body, "? [stdout] line 1\n? [stdout] line 2\n? [stdout] line 3\n");

  r = Do("GET", Base() + "wide/logs/download", viewer_);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.starts_with(marker(15) + "? [stdout] 6w"));
  EXPECT_TRUE(r.body.ends_with("? [stdout] 20" + std::string(1 << 20, 'w') + "\n"));
  // The text may fill its cap; beyond that come the marker and at most 256 bytes for what is
  // written around the lines.
  EXPECT_LE(r.body.size(), (16u << 20) + marker(15).size() + 16 * 16);
}

// A chosen window without a tail of its own asks the agent for the window's
// newest lines, not the short default tail that fits a live view.
TEST_F(LogsTest, AWindowWithoutATailAsksForTheWindowsLines) {
  // A window raises the default tail to 5000 for a stream. For a download it becomes -1, which the
  // agent sees as 50001. A tail in the query wins over both.
  struct Case {
    std::string query;
    bool stream;
    int tail;
  } cases[] = {
      {"", true, 200},
      {"since=2026-12-15T17:00:00Z", true, 5000},
      {"until=2026-12-15T18:00:00Z", true, 5000},
      {"since=2026-12-15T17:00:00Z&tail=7", true, 7},
      {"", false, 2000},
      {"since=2026-12-15T17:00:00Z&until=2026-12-15T18:00:00Z", false, 50001},
      {"since=2026-12-15T17:00:00Z&tail=30", false, 30},
  };
  for (const auto& c : cases) {
    // The case's index makes the id unique, so the wait below finds this request's command and not
    // an earlier one.
    std::string id = "w" + std::to_string(&c - cases);
    if (c.stream) {
      auto ws = WSClient::Dial(
          addr_, Base() + id + "/logs/stream?token=" + viewer_ + "&follow=false&" + c.query);
      ASSERT_TRUE(ws) << ws.error().Message();
      // Reads until the server closes, which it does after the container's final chunk.
      while ((*ws)->Read(std::chrono::seconds(10))) {
      }
    } else {
      EXPECT_EQ(Do("GET", Base() + id + "/logs/download?" + c.query, viewer_).status, 200);
    }
    auto cmd = agent_->WaitFor([&](const v1::ControlMessage& m) {
      return m.has_stream_logs() && m.stream_logs().container_id() == id;
    });
    ASSERT_TRUE(cmd) << c.query;
    EXPECT_EQ(cmd->stream_logs().tail_lines(), c.tail)
        << (c.stream ? "stream " : "download ") << c.query;
  }
}

// A hundred whole-log downloads by 25 viewers at once, while the agent takes
// its time: the budget lets three fetch, 64 wait for their turn without a
// thread, and the rest are refused at once; sign-in answers meanwhile, and
// every download that waited is answered in the end.
TEST_F(LogsTest, DownloadsWaitTheirTurnWithoutHoldingAThread) {
  // Four each is as many as one caller may have, so the refusals below come from the full queue
  // and not from the limit per caller.
  constexpr int kViewers = 25, kEach = 4;
  std::vector<std::string> viewers;
  for (int v = 0; v < kViewers; ++v)
    viewers.push_back(NewViewer("dl" + std::to_string(v) + "@example.com"));
  // Declared after `viewers`, which the threads read: futures from std::async wait in their
  // destructors, so the threads end before the tokens are gone.
  std::vector<std::future<ClientResponse>> downloads;
  for (int v = 0; v < kViewers; ++v)
    for (int k = 0; k < kEach; ++k)
      downloads.push_back(std::async(std::launch::async, [&, v, k] {
        return Do("GET",
                  Base() + "held-" + std::to_string(v) + "-" + std::to_string(k) +
                      "/logs/download?tail=-1",
                  viewers[v]);
      }));
  // A whole log costs 16 MiB of text, 50000 × 160 bytes of records and a 1 MiB chunk, together
  // 25825792 bytes. Three fit the budget of 100663296 and a fourth would not.
  ASSERT_TRUE(HeldReach(3));
  // Refusals come at once, while the admitted ones still wait for the agent.
  std::vector<bool> done(downloads.size(), false);
  // Of 100 downloads, 3 fetch and 64 wait, which leaves 33 to refuse. Nothing has been answered
  // yet, so no place can come free while they are counted.
  size_t refused = Collect(downloads, done, 33, [&](const ClientResponse& r) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(JSON(r)["error"], "too many log downloads in progress; try again shortly");
    EXPECT_EQ(r.headers.Get("Retry-After"), "5");
  });
  EXPECT_EQ(refused, 33u);
  // The handler threads are free for everyone else.
  auto login =
      Do("POST", "/api/auth/login", "",
         nlohmann::json{{"email", "viewer@example.com"}, {"password", "password1"}}.dump());
  EXPECT_EQ(login.status, 200) << login.body;

  // The agent answers as the fetches come; each answer lets the next in.
  size_t answered = Collect(
      downloads, done, 67,
      [&](const ClientResponse& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body.rfind("? [stdout] from held-", 0), 0u) << r.body;
      },
      [&] { AnswerHeld(); });
  // The 3 that were fetching and the 64 that waited. AnswerHeld has to run before each look, since
  // the next fetches reach the agent only after earlier ones have given back their shares.
  EXPECT_EQ(answered, 67u);
}

// A download's share follows its tail: many short tails fetch side by side
// where whole logs take their turns. One caller has at most four downloads
// under way; a fifth is refused at once.
TEST_F(LogsTest, ShortTailsFetchSideBySideFourPerCaller) {
  std::vector<std::string> viewers;
  // Eight viewers with four downloads each give 32, which is also the number of threads that may
  // wait on agents at once.
  for (int v = 0; v < 8; ++v)
    viewers.push_back(NewViewer("tail" + std::to_string(v) + "@example.com"));
  std::vector<std::future<ClientResponse>> downloads;
  for (int v = 0; v < 8; ++v)
    for (int k = 0; k < 4; ++k)
      downloads.push_back(std::async(std::launch::async, [&, v, k] {
        return Do("GET",
                  Base() + "held-t" + std::to_string(v) + "-" + std::to_string(k) +
                      "/logs/download?tail=100",
                  viewers[v]);
      }));
  // All 32 reach the agent together: their shares fit the budget at once.
  ASSERT_TRUE(HeldReach(32));
  // Must be asked while the first viewer's four are still parked; once they are answered, there
  // would be room for it.
  auto fifth = Do("GET", Base() + "held-t0-4/logs/download?tail=100", viewers[0]);
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  EXPECT_EQ(JSON(fifth)["error"], "too many of your log downloads in progress; try again shortly");
  EXPECT_EQ(fifth.headers.Get("Retry-After"), "5");
  // One call is enough, as all 32 are parked already and the refused fifth never reached the
  // agent.
  AnswerHeld();
  for (auto& d : downloads) {
    auto r = d.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST_F(LogsTest, EventsAreListedAndAgentErrorsAre502) {
  auto r = Do("GET", Base() + "c1/events?since=2026-12-15T17:00:00Z", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  // The time is the requested start, 1797354000, plus the one second that the scripted agent adds.
  EXPECT_EQ(r.body,
            "[{\"timestampUnix\":1797354001,\"type\":\"container\",\"action\":\"start\","
            "\"containerId\":\"c1\",\"containerName\":\"web\"},{\"timestampUnix\":1797354001,"
            "\"type\":\"container\",\"action\":\"die\",\"containerId\":\"c1\",\"containerName\":"
            "\"web\"}]\n");
  // No events is a successful answer with an empty array, not an error.
  EXPECT_EQ(Do("GET", Base() + "quiet/events", viewer_).body, "[]\n");
  auto broken = Do("GET", Base() + "broken/events", admin_);
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(JSON(broken)["error"], "Error response from daemon: no such container");
  // Events take no tail, but the query is read by the same parser as for logs, so a malformed one
  // is still refused.
  EXPECT_EQ(Do("GET", Base() + "c1/events?tail=many", admin_).body, "invalid tail\n");
  auto offline = Do("GET", "/api/servers/" + NewServer("host-b") + "/containers/c/events", admin_);
  EXPECT_EQ(offline.status, 409);
  EXPECT_EQ(JSON(offline)["error"], "server not connected");
  // The waiter's slots are given back after success, an agent error and a failed send alike.
  EXPECT_EQ(link_.event_list_waiter.Reserved(), 0u);
}

}  // namespace
}  // namespace vl::api::testing
