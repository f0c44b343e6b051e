/*
 * Runs HeartbeatWriter against a real PostgreSQL store and checks what callers learn, what the
 * tables hold and which transaction wrote a row. Most tests build heartbeats with the fixture's
 * helpers, submit them and wait for the callbacks before reading the tables, because the writer
 * threads use the caller's structs until then. Where batching or stopping matters, a lock held on
 * one server's row keeps a writer busy, so the queue behind it has a known content. The last two
 * tests are comparisons: the same inventories or recorded heartbeats go through the writer and
 * through a simpler path, and the stored rows must be equal.
 */
#include "internal/quorlane/grpcserver/heartbeat_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>

#include "internal/quorlane/grpcserver/grpcserver_testing.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

// Builds heartbeats, sends them through a writer and reads back the stored names. The submitted
// structs belong to the test and must outlive their callbacks, which WriteAll ensures by waiting
// for every one.
class HeartbeatWriterTest : public DatabaseTest {
 protected:
  // The container id is derived from the name, so a name given twice makes an id listed twice,
  // which the store refuses. Without names the list is present but empty: an inventory of nothing,
  // not a heartbeat without inventory.
  store::HeartbeatWrite Write(const std::string& server, std::vector<std::string> names) {
    store::HeartbeatWrite w{.ServerID = server, .Snapshot = {.CPUPercent = 1}};
    w.HostSamples = {{.RecordedAt = std::chrono::system_clock::now(), .Snapshot = w.Snapshot}};
    w.Containers.emplace();
    for (const auto& n : names)
      w.Containers->push_back({.ContainerID = "id-" + n, .Name = n, .State = "running"});
    return w;
  }
  // Submits all at once and waits for every outcome.
  std::vector<Result<bool>> WriteAll(HeartbeatWriter& hw, std::vector<store::HeartbeatWrite*> ws) {
    // Sized once and never resized, since the callbacks refer to its elements from the writer
    // threads.
    std::vector<std::promise<Result<bool>>> done(ws.size());
    for (size_t i = 0; i < ws.size(); ++i) {
      // An empty digest goes with a heartbeat that has no list, and the writer then neither
      // compares nor remembers an inventory.
      std::string digest = ws[i]->Containers ? InventoryDigest(*ws[i]->Containers) : "";
      EXPECT_TRUE(hw.Submit(ws[i], digest,
                            [&done, i](Result<bool> r) { done[i].set_value(std::move(r)); }));
    }
    std::vector<Result<bool>> out;
    // Read in submission order, so out[i] is the outcome of ws[i] whatever order the writers
    // finished in.
    for (auto& d : done) out.push_back(d.get_future().get());
    return out;
  }
  // Sorted by name, so the result does not depend on row order. Without rows string_agg yields
  // NULL, which the tests expect to read as an empty text.
  std::string Names(const std::string& server) {
    return SqlText(
        "SELECT string_agg(name, ',' ORDER BY name) FROM server_containers "
        "WHERE server_id = '" +
        server + "'");
  }
};

// A batch holding a bad heartbeat fails as a whole, and writeBatch then writes its heartbeats one
// by one. How the five are split into batches depends on timing, but the outcomes must not.
TEST_F(HeartbeatWriterTest, EveryHeartbeatOfABatchLearnsItsOwnOutcome) {
  HeartbeatWriter hw(*store_, {.writers = 1});
  std::string a = NewServer().first, b = NewServer().first, retired = NewServer().first;
  ASSERT_TRUE(store_->RetireServer(ctx_, retired));
  auto wa = Write(a, {"web", "db"});
  auto wb = Write(b, {"x"});
  auto wr = Write(retired, {"y"});
  auto bad = Write(b, {"z"});
  // It gets a server of its own: under b's id it could not share a batch with wb, as a batch takes
  // one heartbeat per server.
  bad.ServerID = NewServer().first;
  bad.Snapshot.MemPercent = std::numeric_limits<double>::quiet_NaN();  // cannot be stored
  auto dup = Write(NewServer().first, {"same", "same"});               // a key violation

  auto r = WriteAll(hw, {&wa, &wb, &wr, &bad, &dup});
  ASSERT_TRUE(r[0]) << r[0].error().Message();
  EXPECT_TRUE(*r[0]);
  ASSERT_TRUE(r[1]) << r[1].error().Message();
  EXPECT_TRUE(*r[1]);
  // A retired server is no error: the result holds a value, and that value is false. The two
  // heartbeats after it hold an error instead.
  ASSERT_TRUE(r[2]);
  EXPECT_FALSE(*r[2]);
  EXPECT_FALSE(r[3]);
  EXPECT_FALSE(r[4]);
  EXPECT_EQ(Names(a), "db,web");
  EXPECT_EQ(Names(b), "x");
  // The first of the two equal rows must not stay behind when the second one violates the key.
  EXPECT_EQ(Names(dup.ServerID), "");
}

// Follows one server through the writer's memory: stored, renewed, changed, forgotten and failed.
// Every step waits for its outcome, and writeBatch updates the memory before it runs the
// callbacks, so the next step sees the digest of the last.
TEST_F(HeartbeatWriterTest, UnchangedInventoriesAreRenewedAndChangedOnesReplaced) {
  HeartbeatWriter hw(*store_, {.writers = 2});
  std::string a = NewServer().first;
  auto w = Write(a, {"web", "db"});
  ASSERT_TRUE(*WriteAll(hw, {&w})[0]);
  // The writer sets this flag in the caller's struct when it takes the heartbeat, so it means
  // something only after the outcome has arrived.
  EXPECT_FALSE(w.InventoryUnchanged);
  // The inventory's times as readers see them, distinct ones only.
  auto times = [&] {
    // Equal times collapse in the set, so a size of one means that all rows of the inventory carry
    // the same time.
    std::set<std::chrono::system_clock::time_point> out;
    for (const auto& c : *store_->ListContainers(ctx_, a)) out.insert(c.UpdatedAt);
    return out;
  };
  auto first = times();
  ASSERT_EQ(first.size(), 1u);

  // The same list again: only renewed.
  auto again = Write(a, {"web", "db"});
  ASSERT_TRUE(*WriteAll(hw, {&again})[0]);
  EXPECT_TRUE(again.InventoryUnchanged);
  EXPECT_EQ(Names(a), "db,web");
  auto renewed = times();
  ASSERT_EQ(renewed.size(), 1u);
  // A renewal still moves the time readers see, although the list itself was not written again.
  EXPECT_GT(*renewed.begin(), *first.begin());

  // A changed one, and one after the digest was forgotten: replaced in full.
  auto changed = Write(a, {"web"});
  ASSERT_TRUE(*WriteAll(hw, {&changed})[0]);
  EXPECT_FALSE(changed.InventoryUnchanged);
  EXPECT_EQ(Names(a), "web");
  // The rows are deleted behind the writer's back. With the digest still remembered, the same list
  // would count as unchanged, would only be renewed, and the table would stay empty.
  hw.Forget(a);
  Sql("DELETE FROM server_containers");
  auto afterForget = Write(a, {"web"});
  ASSERT_TRUE(*WriteAll(hw, {&afterForget})[0]);
  EXPECT_FALSE(afterForget.InventoryUnchanged);
  EXPECT_EQ(Names(a), "web");

  // A failed write forgets what was stored: the next one replaces in full.
  auto failing = Write(a, {"a", "a"});
  // The failure erases the remembered digest. The table still holds "web" and the next heartbeat
  // lists just that, yet it must not be taken for unchanged.
  EXPECT_FALSE(WriteAll(hw, {&failing})[0]);
  auto next = Write(a, {"web"});
  ASSERT_TRUE(*WriteAll(hw, {&next})[0]);
  EXPECT_FALSE(next.InventoryUnchanged);
}

// Four writers compete for twenty heartbeats of one server. The inFlight_ set lets only one of
// them be written at a time, and the queue is searched from its front, so they are stored in the
// order submitted.
TEST_F(HeartbeatWriterTest, HeartbeatsOfOneServerAreWrittenInTurnAndStopDrainsTheQueue) {
  std::string a = NewServer().first;
  std::vector<store::HeartbeatWrite> ws;
  // Filled completely before the first Submit, because a growing vector would move the structs the
  // writers point to.
  for (int i = 0; i < 20; ++i) ws.push_back(Write(a, {"c" + std::to_string(i)}));
  // Atomic because the callbacks run on several writer threads.
  std::atomic<int> ok{0};
  {
    HeartbeatWriter hw(*store_, {.writers = 4});
    for (auto& w : ws)
      ASSERT_TRUE(hw.Submit(&w, InventoryDigest(*w.Containers),
                            [&ok](Result<bool> r) { ok += r && *r ? 1 : 0; }));
    // Without a deadline the stop waits until the queue is drained, then joins the threads, so no
    // callback runs after it returns.
    hw.Stop();
    auto late = Write(a, {"late"});
    // Refused, so its callback is not run and the name "late" must not appear in the table.
    EXPECT_FALSE(hw.Submit(&late, "", [](Result<bool>) {}));
  }
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(Names(a), "c19");  // the last one queued is the last one written
  // One sample per heartbeat: all twenty were written, none dropped in favour of a newer one of
  // the same server.
  EXPECT_EQ(SqlText("SELECT count(*) FROM server_metric_samples"), "20");
}

// Adds outcomes that are awaited one at a time, for tests that hold a server's row locked and
// submit more while a writer is stuck on it.
class HeldWriterTest : public HeartbeatWriterTest {
 protected:
  // A submission whose outcome can be awaited.
  struct Outcome {
    // The order of the two members matters: the future is initialised from the promise, which must
    // therefore be constructed first. An Outcome must stay in place until its callback has run, as
    // Submit captures it by reference.
    std::promise<Result<bool>> promise;
    std::future<Result<bool>> future = promise.get_future();
  };
  // Needs a heartbeat with a list, since the digest is taken of it. A refused submission fails the
  // test here, and awaiting its outcome afterwards would never end.
  void Submit(HeartbeatWriter& hw, store::HeartbeatWrite& w, Outcome& o) {
    ASSERT_TRUE(hw.Submit(&w, InventoryDigest(*w.Containers),
                          [&o](Result<bool> r) { o.promise.set_value(std::move(r)); }));
  }
};

// The order is the point here: finish runs a batch's callbacks one after another, so the throwing
// one is submitted before the one whose outcome is awaited.
TEST_F(HeldWriterTest, ACallbackThatThrowsIsLoggedAndTheRestOfItsBatchStillLearnTheirs) {
  LogCapture logs;
  HeartbeatWriter hw(*store_, {.writers = 1, .log = logs.Logger()});
  std::string first = NewServer().first, a = NewServer().first, b = NewServer().first;
  // The one writer waits on `first` while `a` and `b` queue up: one batch then.
  RowHold hold(db_->URL(), "servers", first);
  auto wf = Write(first, {"f"}), wa = Write(a, {"x"}), wb = Write(b, {"y"});
  Outcome of;
  Submit(hw, wf, of);
  // Without this wait the writer might not have started yet and could take all three heartbeats as
  // one batch.
  WaitForLockWaiters(1);
  ASSERT_TRUE(hw.Submit(&wa, InventoryDigest(*wa.Containers),
                        [](Result<bool>) { throw std::runtime_error("callback failed"); }));
  Outcome ob;
  Submit(hw, wb, ob);
  hold.Release();
  EXPECT_TRUE(*of.future.get());
  auto rb = ob.future.get();
  ASSERT_TRUE(rb) << rb.error().Message();
  EXPECT_TRUE(*rb);
  // The second fragment is the kind that finish gives its guarded work, the third the text of the
  // exception.
  EXPECT_TRUE(logs.WaitFor({"work failed", "heartbeat written", "callback failed"}));
  // The callback runs after the write has ended, so its exception does not undo what was stored.
  EXPECT_EQ(Names(a), "x");
  // The writer goes on.
  auto again = Write(a, {"z"});
  EXPECT_TRUE(*WriteAll(hw, {&again})[0]);
  EXPECT_EQ(Names(a), "z");
}

// While the eager writers are busy, idle ones leave what trickles in to the
// next batch, so heartbeats that queue behind a transaction in progress share
// one transaction; a full batch waiting brings in another writer at once, so
// a backlog never waits for a busy one.
TEST_F(HeldWriterTest, HeartbeatsQueuedBehindABusyWriterShareOneBatchAndAFullBatchStartsAnother) {
  // With these options mayStart holds for an idle writer in two cases: none is writing, or at
  // least three heartbeats wait. While the first writer is held, one or two queued heartbeats
  // therefore stay queued and the third starts a second writer.
  HeartbeatWriter hw(*store_, {.writers = 3, .eager_writers = 1, .max_batch = 3});
  std::string first = NewServer().first;
  std::vector<std::string> full, later;
  for (int i = 0; i < 3; ++i) full.push_back(NewServer().first);
  for (int i = 0; i < 2; ++i) later.push_back(NewServer().first);
  RowHold hold(db_->URL(), "servers", first);
  auto wf = Write(first, {"f"});
  Outcome of;
  Submit(hw, wf, of);
  WaitForLockWaiters(1);

  std::vector<store::HeartbeatWrite> ws;
  ws.reserve(full.size() + later.size());
  for (const auto& id : full) ws.push_back(Write(id, {"a"}));
  for (const auto& id : later) ws.push_back(Write(id, {"b"}));
  // A full batch is written while the first writer is still held. A round
  // trip to the database between submissions gives an idle writer every
  // chance to take a heartbeat alone, as it would if it did not wait.
  std::vector<Outcome> fullDone(full.size()), laterDone(later.size());
  for (size_t i = 0; i < full.size(); ++i) {
    Submit(hw, ws[i], fullDone[i]);
    // No round trip after the last one: it completes the batch of three, which may start at once.
    if (i + 1 < full.size()) {
      EXPECT_EQ(SqlText("SELECT 1"), "1");
    }
  }
  for (auto& o : fullDone) {
    auto r = o.future.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r);
  }
  // The first heartbeat is still stuck, so the full batch must have been written by another
  // writer.
  EXPECT_EQ(of.future.wait_for(0s), std::future_status::timeout);
  // Less than a batch waits for the first writer, which takes it whole.
  for (size_t i = 0; i < later.size(); ++i) {
    // Two waiting are less than max_batch, and the held writer still counts in writing_, so the
    // idle writers leave them alone until the release.
    Submit(hw, ws[full.size() + i], laterDone[i]);
    EXPECT_EQ(SqlText("SELECT 1"), "1");
  }
  hold.Release();
  EXPECT_TRUE(*of.future.get());
  for (auto& o : laterDone) {
    auto r = o.future.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r);
  }
  // PostgreSQL keeps in xmin the transaction that wrote a row version. A heartbeat updates its
  // server's row, so servers written in one transaction share one value, and the distinct values
  // count the transactions.
  auto transactions = [&](const std::vector<std::string>& ids) {
    return SqlText(fmt::format("SELECT count(DISTINCT xmin::text) FROM servers WHERE id IN ('{}')",
                               fmt::join(ids, "', '")));
  };
  EXPECT_EQ(transactions(full), "1");
  EXPECT_EQ(transactions(later), "1");
  // One server from each group: the held heartbeat, the full batch and the later pair went in
  // three separate transactions.
  EXPECT_EQ(transactions({first, full[0], later[0]}), "3");
}

// With a single writer, one heartbeat is in progress and one queued when the deadline passes, and
// the two fail in different ways.
TEST_F(HeldWriterTest, AStopPastItsDeadlineEndsTheWriteInProgressAndFailsTheQueueUnwritten) {
  HeartbeatWriter hw(*store_, {.writers = 1});
  std::string a = NewServer().first, b = NewServer().first;
  RowHold hold(db_->URL(), "servers", a);
  auto wa = Write(a, {"x"}), wb = Write(b, {"y"});
  Outcome oa, ob;
  Submit(hw, wa, oa);
  WaitForLockWaiters(1);
  Submit(hw, wb, ob);
  // The database never answers within the grace.
  hw.Stop(vl::Clock::now() + 200ms);
  // Stop has joined the writer by now, so both outcomes are already set and neither call can hang.
  auto ra = oa.future.get(), rb = ob.future.get();
  // The batch's context is derived from the scope that Stop cancels, which ends the write waiting
  // for the lock. Its message comes from the store, so only the failure is checked.
  EXPECT_FALSE(ra);
  ASSERT_FALSE(rb);
  // This one never entered a batch. The writer finds abandon_ set when it returns and fails the
  // queue with its own message.
  EXPECT_NE(rb.error().Message().find("shutting down"), std::string::npos) << rb.error().Message();
  auto late = Write(b, {"late"});
  EXPECT_FALSE(hw.Submit(&late, "", [](Result<bool>) {}));
  hold.Release();
  // Counted after the release, so the lock is not what keeps the table empty.
  EXPECT_EQ(SqlText("SELECT count(*) FROM server_metric_samples"), "0");
}

// A heartbeat that the full queue turns away is written by its session
// itself. Its list may differ from the one the writers remember (same length,
// other rows): the next one they write must not take the remembered list for
// what is stored.
TEST_F(HeldWriterTest, AHeartbeatTheFullQueueTurnsAwayLeavesNoStaleMemoryOfItsInventory) {
  // The limit counts queued heartbeats, not those being written: one in progress and one waiting
  // make the next Submit fail.
  HeartbeatWriter hw(*store_, {.writers = 1, .max_queued = 1});
  std::string s = NewServer().first, first = NewServer().first, other = NewServer().first;
  auto listed = Write(s, {"web", "db"});
  // Leaves the writer with a remembered digest for this server, the one that could go stale.
  ASSERT_TRUE(*WriteAll(hw, {&listed})[0]);

  // The one writer waits on `first` and `other` fills the queue.
  RowHold hold(db_->URL(), "servers", first);
  auto wf = Write(first, {"f"}), wo = Write(other, {"o"});
  Outcome of, oo;
  Submit(hw, wf, of);
  WaitForLockWaiters(1);
  Submit(hw, wo, oo);
  auto elsewhere = Write(s, {"web", "cache"});
  // The refusal itself drops the remembered inventory of this server, so the caller need not call
  // Forget.
  ASSERT_FALSE(hw.Submit(&elsewhere, InventoryDigest(*elsewhere.Containers), [](Result<bool>) {}));
  ASSERT_TRUE(*store_->WriteHeartbeat(ctx_, elsewhere));  // as the session does
  ASSERT_EQ(Names(s), "cache,web");
  hold.Release();
  EXPECT_TRUE(*of.future.get());
  EXPECT_TRUE(*oo.future.get());

  // The list the writers stored last, again.
  auto back = Write(s, {"web", "db"});
  ASSERT_TRUE(*WriteAll(hw, {&back})[0]);
  // This list has the same digest as the first one. Were it still remembered, the heartbeat would
  // only renew the rows and "cache" would stay in place of "db".
  EXPECT_FALSE(back.InventoryUnchanged);
  EXPECT_EQ(Names(s), "db,web");
}

// Inventory changes written as the writer's difference (it stored the list
// before), as a fresh writer's comparison of every row (it knows nothing), and
// by the full replacement: all three store the same rows, and the difference
// leaves the rows it did not change untouched.
TEST_F(HeartbeatWriterTest, ChangedInventoriesStoreWhatAFullReplacementStores) {
  using store::ContainerState;
  // Fixed, so that rows built by separate calls are equal in every field not changed on purpose.
  const auto created = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  // Gives a value to the optional fields and to all three lists, so that a case can change or drop
  // any of them.
  auto full = [&](std::string id, std::string name, std::string status) {
    ContainerState c{.ContainerID = std::move(id),
                     .Name = std::move(name),
                     .State = "running",
                     .DeploymentID = "0b6c5f5e-8d36-4f51-9a35-3c9d1d6a7e01",
                     .Image = "app:1",
                     .ImageID = "sha256:ab",
                     .CreatedAt = created,
                     .Status = std::move(status)};
    c.Ports = {{.IP = "0.0.0.0", .PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"}};
    c.Networks = {{.Name = "app_default", .IPAddress = "172.18.0.2"}};
    c.Mounts = {{.Type = "volume", .Name = "data", .Source = "/v", .Destination = "/d"}};
    return c;
  };
  // The third status carries quotes and a backslash, which must come through unchanged however the
  // rows are encoded on their way to the database.
  const std::vector<ContainerState> base = {full("id-web", "web", "Up 1 hour"),
                                            full("id-db", "db", "Up 2 hours"),
                                            full("id-cache", "cache", "Up \"3\" \\ hours")};
  // Works on a copy of the base list, so no case sees another's change.
  auto with = [&](auto change) {
    auto l = base;
    change(l);
    return l;
  };
  struct Case {
    std::string name;
    std::vector<ContainerState> before, after;
    // Set where the store must refuse the second list; the rows of the first one then stay.
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"one status changes", base, with([](auto& l) { l[1].Status = "Up 3 hours"; })},
      {"one added", base, with([&](auto& l) { l.push_back(full("id-new", "new", "Created")); })},
      {"one gone", base, with([](auto& l) { l.erase(l.begin() + 2); })},
      {"one replaced by another", base,
       with([&](auto& l) { l[0] = full("id-web2", "web", "Up 1 second"); })},
      {"lists emptied (stored as NULL)", base, with([](auto& l) {
         l[0].Ports.clear();
         l[0].Networks.clear();
         l[2].Mounts.clear();
       })},
      {"deployment and creation time dropped", base, with([](auto& l) {
         l[0].DeploymentID.reset();
         l[0].CreatedAt.reset();
       })},
      {"reordered and renamed", base, with([](auto& l) {
         // The list's digest depends on the order, so this is not an unchanged inventory. Rows are
         // matched by id, however, so only the renamed one may be rewritten.
         std::reverse(l.begin(), l.end());
         l[0].Name = "cache-2";
       })},
      {"a port's number and a mount's mode", base, with([](auto& l) {
         l[0].Ports[0].PublicPort = 8081;
         l[1].Mounts[0].ReadWrite = true;
       })},
      {"invalid UTF-8 changes", with([](auto& l) { l[0].ContainerID = "id-\xff"; }),
       with([](auto& l) {
         // The id is the same before and after and is hashed in its sanitised form, the one
         // stored, so the row is recognised and only its status differs.
         l[0].ContainerID = "id-\xff";
         l[0].Status = "Up \xfe";
       })},
      {"all gone", base, {}},
      {"from none", {}, base},
      {"an id listed twice", base, with([](auto& l) { l.push_back(l[1]); }), true},
      {"two ids stored as one", with([](auto& l) { l[0].ContainerID = "id-\xff"; }),
       with([](auto& l) {
         // The two ids differ as bytes but are the same text once sanitised. markStored compares
         // the sanitised ids, finds one twice and leaves the list to the full comparison, which
         // fails on it.
         l[0].ContainerID = "id-\xff";
         l[1].ContainerID = "id-\xfe";
       }),
       true},
  };
  auto rows = [&](const std::string& server) {
    return SqlText(
        "SELECT coalesce(string_agg(concat_ws('|', container_id, name, state, deployment_id, "
        "image, image_id, created_at, status, ports, networks, mounts), E'\\n' ORDER BY "
        "container_id), '') FROM server_containers WHERE server_id = '" +
        server + "'");
  };
  // Row versions: a row the write left alone keeps its own.
  auto versions = [&](const std::string& server) {
    // Keyed by the stored id, so a lookup has to sanitise the listed id first.
    std::map<std::string, std::string> out;
    for (const auto& r :
         Sql("SELECT container_id, xmin::text FROM server_containers WHERE server_id = '" + server +
             "'"))
      out[r.Text(0)] = r.Text(1);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per path: the difference from the remembered list, the comparison of every row,
    // and the plain replacement that serves as reference.
    const std::string diffed = NewServer().first, compared = NewServer().first,
                      replaced = NewServer().first;
    HeartbeatWriter hw(*store_, {.writers = 1});
    auto write = [&](HeartbeatWriter& w, const std::string& server,
                     const std::vector<ContainerState>& list) {
      // An empty list first, so that the optional holds a value the next line can assign to. The
      // heartbeat is returned with the outcome because the writer leaves its findings in it.
      store::HeartbeatWrite hb = Write(server, {});
      *hb.Containers = list;
      auto r = WriteAll(w, {&hb})[0];
      return std::make_pair(r && *r, hb);
    };
    for (const auto& s : {diffed, compared}) ASSERT_TRUE(write(hw, s, c.before).first);
    ASSERT_TRUE(store_->ReplaceContainers(ctx_, replaced, c.before));
    const auto kept = versions(diffed);

    auto [ok, hb] = write(hw, diffed, c.after);
    // Created only now, with nothing remembered, although the server already has rows: the state
    // of a writer after a restart.
    HeartbeatWriter fresh(*store_, {.writers = 1});
    auto [okCompared, hbCompared] = write(fresh, compared, c.after);
    const bool okReplaced = store_->ReplaceContainers(ctx_, replaced, c.after).has_value();

    EXPECT_EQ(okReplaced, !c.fails);
    EXPECT_EQ(ok, okReplaced);
    EXPECT_EQ(okCompared, okReplaced);
    // Set whenever the writer had a list to compare with, even an empty one, as in the case "from
    // none". A list that names an id twice is left without it.
    EXPECT_EQ(hb.StoredRows.has_value(), !c.fails);
    EXPECT_FALSE(hbCompared.StoredRows);
    // Holds for the refused lists as well, where each server keeps what it had before.
    EXPECT_EQ(rows(diffed), rows(replaced));
    EXPECT_EQ(rows(compared), rows(replaced));
    auto listed = store_->ListContainers(ctx_, diffed);
    ASSERT_TRUE(listed);
    // Rows left alone must not look older than the rewritten ones: a reader sees one time for the
    // whole inventory.
    for (const auto& ct : *listed) EXPECT_EQ(ct.UpdatedAt, listed->front().UpdatedAt);
    if (!ok) continue;
    const auto now = versions(diffed);
    for (const auto& before : c.before) {
      for (const auto& after : c.after) {
        // A digest of a single row tells whether anything stored of it differs. Where nothing
        // does, the row must keep its version, which proves it was not rewritten with equal
        // content.
        if (InventoryDigest({before}) == InventoryDigest({after})) {
          EXPECT_EQ(now.at(json::SanitizeUTF8(after.ContainerID)),
                    kept.at(json::SanitizeUTF8(before.ContainerID)));
        }
      }
    }
  }

  // Rows written by another path in between: the writer's knowledge is stale
  // and every listed row is compared.
  const std::string a = NewServer().first;
  HeartbeatWriter hw(*store_, {.writers = 1});
  auto first = Write(a, {"web", "db"});
  ASSERT_TRUE(*WriteAll(hw, {&first})[0]);
  // The writer still remembers "web" and "db", but the table now holds only "other".
  ASSERT_TRUE(store_->ReplaceContainers(ctx_, a, {{.ContainerID = "id-other", .Name = "other"}}));
  auto next = Write(a, {"web", "db", "new"});
  ASSERT_TRUE(*WriteAll(hw, {&next})[0]);
  // The writer did mark rows as stored from its outdated memory, and the tables must come out
  // right all the same.
  EXPECT_TRUE(next.StoredRows);
  EXPECT_EQ(Names(a), "db,new,web");
}

// A recorded stretch of a small fleet's heartbeats: per round, each server's
// heartbeat with its inventory (statuses changing, containers coming and
// going, some rounds unchanged, one round without a list) and a sample per
// container at a time off the microsecond; one agent replays a round.
std::vector<std::vector<store::HeartbeatWrite>> recordedFleet(size_t servers, size_t rounds) {
  using store::ContainerState;
  // Whole seconds, so that the fraction of each sample's time is exactly what is added below.
  // Seven rounds of 20 seconds end well before now.
  const auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::minutes(30);
  std::vector<std::vector<store::HeartbeatWrite>> out(rounds);
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t s = 0; s < servers; ++s) {
      // The replaying agent sends round 3's heartbeat again as round 4.
      const size_t at = (s == 0 && r == 4) ? 3 : r;
      // Server 2 in round 1 gets base plus 20 s and 2,499 ns. PostgreSQL keeps microseconds, so
      // both paths have to shorten the 499 ns in the same way.
      const auto t =
          base + std::chrono::seconds(20 * at) + std::chrono::nanoseconds(1'000 * s + 499);
      store::HeartbeatWrite w{.ServerID = std::to_string(s),
                              .Snapshot = {.CPUPercent = 0.1 * static_cast<double>(at + s),
                                           .MemPercent = 33.3,
                                           .DiskPercent = 1e-3 * static_cast<double>(s)}};
      w.HostSamples = {{.RecordedAt = t, .Snapshot = w.Snapshot}};
      w.ContainerSampleTime = t;
      // Server 1 has 6 + 1 = 7 containers at first, 8 from round 2 on, and 8 - 2 = 6 from round 5
      // on. Containers thus come and go at the end of the list.
      const size_t n = 6 + (s % 3) + (at >= 2 ? 1 : 0) - (at >= 5 && s % 2 ? 2 : 0);
      std::vector<ContainerState> list;
      for (size_t c = 0; c < n; ++c) {
        // Container 5's id ends in a byte that is not valid UTF-8, so its row and its samples have
        // to be sanitised alike.
        ContainerState ct{.ContainerID = "c" + std::to_string(c) + (c == 5 ? "\xff" : ""),
                          .Name = "svc-" + std::to_string(c),
                          .State = c % 4 ? "running" : "exited",
                          .Image = "app:" + std::to_string(c % 2),
                          .ImageID = "sha256:" + std::to_string(c),
                          // Changes every other round for some containers only.
                          .Status = "Up " + std::to_string(c % 3 == 0 ? at / 2 : 0) + " min"};
        if (c % 2) ct.DeploymentID = "0b6c5f5e-8d36-4f51-9a35-3c9d1d6a7e0" + std::to_string(c % 10);
        if (c % 3) ct.CreatedAt = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + c));
        if (c % 2 == 0)
          ct.Ports = {{.IP = "0.0.0.0",
                       .PrivatePort = 80,
                       .PublicPort = static_cast<uint16_t>(c),
                       .Type = "tcp"}};
        if (c != 1) ct.Networks = {{.Name = "net", .IPAddress = "10.0.0." + std::to_string(c)}};
        // From round 3 on a known container gains a mount: a change inside a row whose id stays.
        if (c == 2 && at >= 3) ct.Mounts = {{.Type = "volume", .Name = "v", .Destination = "/d"}};
        list.push_back(ct);
        // Collected in the round without a list too, so samples that arrive without an inventory
        // are covered.
        w.ContainerSamples.push_back({.ContainerID = ct.ContainerID,
                                      .CPUPercent = 0.25 * static_cast<double>(c + at),
                                      .MemUsageBytes = static_cast<int64_t>(1'000'000 * (c + 1)),
                                      .MemLimitBytes = 1 << 30,
                                      .MemPercent = 0.1 * static_cast<double>(c),
                                      .NetRxBytes = static_cast<int64_t>(at * 100),
                                      .PIDs = static_cast<int64_t>(c + 1)});
      }
      // Round 2: one engine did not answer in time, so no list came.
      if (!(r == 2 && s == 1)) w.Containers = std::move(list);
      out[r].push_back(std::move(w));
    }
  }
  return out;
}

// One heartbeat a transaction, a statement per row: the server row, its
// sample, the inventory deleted and inserted again row by row, each container
// sample (a replayed one skipped).
void writeOneByOne(pg::Conn& c, const Context& ctx, const store::HeartbeatWrite& w) {
  auto tx = c.Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Message();
  // A failed statement is reported with its text and yields no rows, so the function goes on to
  // its end.
  auto exec = [&](std::string_view sql, const pg::Params& p) {
    auto r = c.ExecParams(ctx, sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? std::move(*r) : pg::Rows();
  };
  auto text = [](double v) { return fmt::format("{}", v); };
  // An empty list is stored as NULL, not as an empty JSON array.
  auto list = [](const auto& v) -> pg::Param {
    if (v.empty()) return std::nullopt;
    return json::Dump(json::Json(v));
  };
  auto updated = exec(
      "UPDATE servers SET status = 'online', last_heartbeat_at = now(), last_resources = $2 "
      "WHERE id = $1 AND removed_at IS NULL RETURNING id",
      {w.ServerID, *store::EncodeSnapshot(w.Snapshot)});
  // No row comes back for a removed or unknown server, and then nothing else of the heartbeat is
  // stored.
  if (updated.size() == 1) {
    for (const auto& h : w.HostSamples)
      exec(
          "INSERT INTO server_metric_samples (server_id, recorded_at, cpu_percent, mem_percent, "
          "disk_percent) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (server_id, recorded_at) DO "
          "NOTHING",
          {w.ServerID, FormatRFC3339(h.RecordedAt), text(h.Snapshot.CPUPercent),
           text(h.Snapshot.MemPercent), text(h.Snapshot.DiskPercent)});
    // Without a list the stored inventory stays as it is; an empty list would delete it.
    if (w.Containers) {
      exec("DELETE FROM server_containers WHERE server_id = $1", {w.ServerID});
      for (const auto& ct : *w.Containers) {
        pg::Param created = std::nullopt;
        if (ct.CreatedAt) created = FormatRFC3339(*ct.CreatedAt);
        pg::Param dep = std::nullopt;
        if (ct.DeploymentID) dep = *ct.DeploymentID;
        exec(
            "INSERT INTO server_containers (server_id, container_id, name, state, deployment_id, "
            "image, image_id, created_at, status, ports, networks, mounts) VALUES ($1, $2, $3, "
            "$4, $5, $6, $7, $8, $9, $10, $11, $12)",
            {w.ServerID, json::SanitizeUTF8(ct.ContainerID), ct.Name, ct.State, dep, ct.Image,
             ct.ImageID, created, ct.Status, list(ct.Ports), list(ct.Networks), list(ct.Mounts)});
      }
    }
    for (const auto& u : w.ContainerSamples)
      exec(
          "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
          "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, "
          "net_tx_bytes, block_read_bytes, block_write_bytes, pids) SELECT $1, $2, $3, $4, $5, "
          "$6, $7, $8, $9, $10, $11, $12 WHERE NOT EXISTS (SELECT 1 FROM container_metric_samples "
          "WHERE server_id = $1 AND recorded_at = $3 AND container_id = $2)",
          {w.ServerID, json::SanitizeUTF8(u.ContainerID), FormatRFC3339(w.ContainerSampleTime),
           text(u.CPUPercent), std::to_string(u.MemUsageBytes), std::to_string(u.MemLimitBytes),
           text(u.MemPercent), std::to_string(u.NetRxBytes), std::to_string(u.NetTxBytes),
           std::to_string(u.BlockReadBytes), std::to_string(u.BlockWriteBytes),
           std::to_string(u.PIDs)});
  }
  auto done = tx->Commit(ctx);
  ASSERT_TRUE(done) << done.error().Message();
}

// Two sets of servers receive the same recording, one through writeOneByOne and one through the
// writer, and must look the same to a reader afterwards.
TEST_F(HeartbeatWriterTest, BatchedHeartbeatsStoreWhatOneHeartbeatATransactionStores) {
  constexpr size_t kServers = 6, kRounds = 7;
  const auto rounds = recordedFleet(kServers, kRounds);
  std::vector<std::string> literal, batched;
  for (size_t s = 0; s < kServers; ++s) {
    literal.push_back(NewServer("literal-" + std::to_string(s)).first);
    batched.push_back(NewServer("batched-" + std::to_string(s)).first);
  }
  auto conn = pg::Conn::Connect(ctx_, db_->URL());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The writers as the server runs them: several, batches of whatever queued.
  HeartbeatWriter hw(*store_, {.writers = 3, .max_batch = 4});
  for (const auto& round : rounds) {
    // A copy, because the writer sets flags in the structs it is given and each needs its server's
    // real id. It lives until WriteAll has every outcome.
    std::vector<store::HeartbeatWrite> viaBatches = round;
    std::vector<store::HeartbeatWrite*> ws;
    for (size_t s = 0; s < kServers; ++s) {
      store::HeartbeatWrite one = round[s];
      one.ServerID = literal[s];
      writeOneByOne(*conn, ctx_, one);
      viaBatches[s].ServerID = batched[s];
      ws.push_back(&viaBatches[s]);
    }
    // A round ends before the next begins, so the writer compares each list with the one of the
    // round before.
    for (const auto& r : WriteAll(hw, ws)) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(*r);
    }
  }

  // Everything a reader sees of a server, but the times the database's clock set.
  auto rows = [&](const std::string& id) {
    const std::string q = "'" + id + "'";
    std::string out =
        SqlText("SELECT concat_ws('|', status, last_resources) FROM servers WHERE id = " + q);
    auto listed = store_->ListContainers(ctx_, id);
    EXPECT_TRUE(listed) << listed.error().Message();
    if (listed) {
      out += "\n" + std::to_string(listed->size());
      for (auto c : *listed) {
        c.UpdatedAt = {};
        // The digest covers the fields as ListContainers returns them, while the query below
        // compares the columns as stored. The id beside it shows which container differs.
        out += "\n" + InventoryDigest({c}) + " " + json::SanitizeUTF8(c.ContainerID);
      }
    }
    out +=
        "\n" +
        SqlText(
            "SELECT string_agg(concat_ws('|', container_id, name, state, deployment_id, image, "
            "image_id, created_at, status, ports, networks, mounts), E'\\n' ORDER BY container_id) "
            "FROM server_containers WHERE server_id = " +
            q);
    out += "\n" + SqlText(
                      "SELECT string_agg(concat_ws('|', recorded_at, cpu_percent, mem_percent, "
                      "disk_percent), "
                      "E'\\n' ORDER BY recorded_at) FROM server_metric_samples WHERE server_id = " +
                      q);
    out += "\n" + SqlText(
                      "SELECT string_agg(concat_ws('|', container_id, recorded_at, cpu_percent, "
                      "mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
                      "block_read_bytes, block_write_bytes, pids), E'\\n' ORDER BY container_id, "
                      "recorded_at) "
                      "FROM container_metric_samples WHERE server_id = " +
                      q);
    // writeOneByOne has no statement for this table, so whatever it holds must come out the same
    // without the test's doing. Whole rows are compared, whatever their columns.
    out += "\n" +
           SqlText(
               "SELECT string_agg(to_jsonb(r)::text, E'\\n' ORDER BY container_id, bucket) FROM "
               "(SELECT * FROM container_metric_rollups WHERE server_id = " +
               q + ") r");
    // The server's id is the one part that has to differ between the two sets. The spelling, with
    // a space after the colon, is how PostgreSQL prints jsonb.
    const std::string key = "\"server_id\": \"" + id + "\"";
    for (size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), "");
    return out;
  };
  for (size_t s = 0; s < kServers; ++s) {
    const std::string a = rows(literal[s]), b = rows(batched[s]);
    // Two empty texts would be equal as well, so the check after this one makes sure that
    // container rows were found.
    EXPECT_EQ(a, b) << "server " << s;
    // Seven rounds, one of them a replay: six samples a container.
    EXPECT_NE(a.find("c0|"), std::string::npos) << a;
  }
  // Server 0 sent round 3 again as round 4, with the same time, so its seven heartbeats leave 7 -
  // 1 = 6 samples.
  EXPECT_EQ(
      SqlText("SELECT count(*) FROM server_metric_samples WHERE server_id = '" + batched[0] + "'"),
      std::to_string(kRounds - 1));
}
}  // namespace
}  // namespace vl::grpcserver
