/*
 * Runs the build queries against a real store and checks how reports, finishes and sweeps of older
 * revisions combine in one row. Each test gets a fresh server, user and deployment from the
 * fixture, inserts builds there, changes them through the public calls and reads the row back to
 * compare. Raw SQL appears just where those calls cannot measure or produce the wanted state.
 */
#include "internal/quorlane/store/image_builds.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

class ImageBuildsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or skip in the base set-up returns from that function alone, so it has to be
    // checked again here before the helpers use the store.
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer();
    user_ = NewUser("builder@example.com");
    deployment_ = NewDeployment(server_);
  }
  std::string Insert(int64_t revision = 1, const std::string& tag = "app:1",
                     std::map<std::string, std::string> args = {}) {
    // Builds of one test share the server and deployment and differ in revision, tag and
    // arguments. GitRepositoryID is left out and stays empty, so these builds have no repository.
    auto id = st().InsertImageBuild(ctx_, {.DeploymentID = deployment_,
                                           .Revision = revision,
                                           .ServerID = server_,
                                           .Service = "web",
                                           .ImageTag = tag,
                                           .GitCommit = "abc",
                                           .ContextPath = ".",
                                           .Dockerfile = "Dockerfile",
                                           .BuildArgs = std::move(args),
                                           .CreatedBy = user_});
    EXPECT_TRUE(id) << id.error().Message();
    // The expectation above is not fatal: after a failed insert the test goes on with an empty id.
    return id.value_or("");
  }
  ImageBuild Get(const std::string& id) {
    auto b = st().GetImageBuild(ctx_, id);
    EXPECT_TRUE(b) << b.error().Message();
    return b.value_or(ImageBuild{});
  }
  void Update(const std::string& id, BuildUpdate u) {
    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not the
    // calling test.
    ASSERT_TRUE(st().UpdateImageBuild(ctx_, id, u));
  }
  std::string server_, user_, deployment_;
};

TEST_F(ImageBuildsTest, MergeRules) {
  std::string id = Insert(1, "app:1", {{"TOKEN", "vault:x"}, {"A", "1"}});
  auto b = Get(id);
  EXPECT_EQ(b.Status, "queued");
  // The map was given as TOKEN, A; the names come back sorted.
  EXPECT_EQ(b.BuildArgNames, (std::vector<std::string>{"A", "TOKEN"}));
  EXPECT_EQ(b.CreatedByEmail, "builder@example.com");
  auto j = nlohmann::json(b);
  // Searches the whole serialised text, so the value may not turn up under any key. Labels and the
  // start time are left out while empty or unset.
  EXPECT_FALSE(j.dump().find("vault:x") != std::string::npos);
  EXPECT_FALSE(j.contains("labels"));
  EXPECT_FALSE(j.contains("startedAt"));

  // A chunk alone appends and leaves status, message and times.
  Update(id, {.Log = "one\n", .LogSeq = 1});
  b = Get(id);
  EXPECT_EQ(b.Log, "one\n");
  EXPECT_EQ(b.Status, "queued");
  // Output alone is no sign of a start: StartedAt stays unset until a status such as "cloning"
  // arrives.
  EXPECT_FALSE(b.StartedAt);
  // A message without status replaces the message of an active build.
  Update(id, {.Status = "cloning", .Message = "cloning repo", .Log = "two\n", .LogSeq = 2});
  Update(id, {.Message = "still cloning"});
  b = Get(id);
  EXPECT_EQ(b.Status, "cloning");
  EXPECT_EQ(b.StatusMessage, "still cloning");
  ASSERT_TRUE(b.StartedAt);
  auto started = *b.StartedAt;
  // Repeated or older chunks are dropped; a bare sequence number still counts.
  Update(id, {.Log = "two\n", .LogSeq = 2});
  Update(id, {.Log = "zero\n", .LogSeq = 0});
  // Moves the stored number from 2 to 5 without text, so the chunk numbered 5 that follows counts
  // as a repeat and is dropped. Number 6 is accepted although 3 and 4 never came: a chunk has to
  // be newer, not adjacent.
  Update(id, {.LogSeq = 5});
  Update(id, {.Log = "five\n", .LogSeq = 5});
  Update(id, {.Status = "building", .Log = "six\n", .LogSeq = 6, .ImageID = "sha256:1"});
  b = Get(id);
  EXPECT_EQ(b.Log, "one\ntwo\nsix\n");
  EXPECT_EQ(b.LogSeq, 6);
  EXPECT_EQ(b.StartedAt, started);  // set once
  Update(id, {.LogSeq = 3});
  EXPECT_EQ(Get(id).LogSeq, 6);  // never decreases
  // The image id never goes back to empty, the reused flag never back to false.
  Update(id, {.Reused = true});
  // This report carries the defaults, an empty ImageID and Reused false, which must not overwrite
  // what is stored.
  Update(id, {.Status = "building"});
  b = Get(id);
  EXPECT_EQ(b.ImageID, "sha256:1");
  EXPECT_TRUE(b.Reused);

  // A cancel wins; a later success keeps the status but merges the rest.
  EXPECT_TRUE(st().FinishImageBuild(ctx_, id, "cancelled", "by user").value());
  // Kept to show that the late success below does not move the finish time.
  auto finished = Get(id).FinishedAt;
  ASSERT_TRUE(finished);
  Update(id, {.Status = "succeeded",
              .Message = "done",
              .Log = "late\n",
              .LogSeq = 7,
              .ImageID = "sha256:2"});
  b = Get(id);
  EXPECT_EQ(b.Status, "cancelled");
  EXPECT_EQ(b.StatusMessage, "by user");
  EXPECT_EQ(b.FinishedAt, finished);
  EXPECT_EQ(b.Log, "one\ntwo\nsix\nlate\n");
  EXPECT_EQ(b.ImageID, "sha256:2");
  // False is a normal result, not an error, both for a build that has already ended and, in the
  // next line, for an unknown id.
  EXPECT_FALSE(st().FinishImageBuild(ctx_, id, "failed", "timeout").value());
  EXPECT_FALSE(st().FinishImageBuild(ctx_, NewUUID(), "failed", "x").value());
  auto state = st().GetImageBuildState(ctx_, id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "cancelled");
  EXPECT_TRUE(state->Reused);
  // Reading an unknown id is ErrNotFound, while reporting on one succeeds without effect.
  EXPECT_TRUE(st().GetImageBuildState(ctx_, NewUUID()).error().Is(ErrNotFound));
  EXPECT_TRUE(st().UpdateImageBuild(ctx_, NewUUID(), {.Status = "failed"}));

  EXPECT_TRUE(IsFinalBuildStatus("superseded"));
  EXPECT_FALSE(IsFinalBuildStatus("Succeeded"));
  EXPECT_FALSE(IsFinalBuildStatus("building"));
}

TEST_F(ImageBuildsTest, LogKeepsItsLastMebibyte) {
  std::string id = Insert();
  // Multi-byte characters: the cap counts characters, not bytes.
  std::string head;
  // 524000 pairs make 1048000 characters but 1572000 bytes in UTF-8, so the first chunk fits a
  // limit in characters and would already exceed the same limit in bytes.
  for (int i = 0; i < 1048000 / 2; ++i) head += "é.";
  Update(id, {.Log = head, .LogSeq = 1});
  std::string tail(1000, 'z');
  Update(id, {.Log = tail, .LogSeq = 2});
  // Measured in the database because char_length counts characters, whereas std::string::size
  // would count bytes. 1048000 + 1000 - 1048576 leaves 424 to drop, an even number, so the kept
  // text starts on a whole pair.
  auto rows = Sql(("SELECT char_length(log), left(log, 2), right(log, 1) FROM image_builds "
                   "WHERE id = '" +
                   id + "'")
                      .c_str());
  EXPECT_EQ(rows[0].Int(0), kBuildLogMaxChars);
  // The first 424 characters (212 pairs) are gone; a cut by bytes would have
  // kept fewer characters and split a pair.
  EXPECT_EQ(rows[0].Text(1), "é.");
  EXPECT_EQ(rows[0].Text(2), "z");
}

TEST_F(ImageBuildsTest, ConcurrentFinishAndReportHaveOneWinner) {
  std::string id = Insert();
  Update(id, {.Status = "building", .LogSeq = 1});
  constexpr int kN = 12;
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    // Threads 0, 3, 6 and 9 report success; the other eight try to finish, odd ones with "failed"
    // and even ones with "cancelled". The index is captured by value because the loop goes on
    // changing it.
    ts.emplace_back([&, i] {
      if (i % 3 == 0) {
        EXPECT_TRUE(st().UpdateImageBuild(ctx_, id, {.Status = "succeeded", .Message = "ok"}));
        return;
      }
      auto r =
          st().FinishImageBuild(ctx_, id, i % 2 ? "failed" : "cancelled", fmt::format("{}", i));
      // Checks that the call worked; losing the race is a valid outcome and shows in the value
      // tested next.
      EXPECT_TRUE(r);
      if (r && *r) ++won;
    });
  }
  for (auto& t : ts) t.join();
  auto b = Get(id);
  EXPECT_TRUE(IsFinalBuildStatus(b.Status));
  EXPECT_LE(won, 1);
  // Either one finisher won and its status stands, or a success report came first and no finisher
  // won. A mismatch would mean that a final status had been overwritten.
  EXPECT_EQ(won == 1, b.Status != "succeeded");
  ASSERT_TRUE(b.FinishedAt);
}

TEST_F(ImageBuildsTest, SupersedeListsAndTagLookup) {
  std::string old1 = Insert(1, "app:1");
  std::string old2 = Insert(1, "app:1");
  std::string done = Insert(1, "app:1");
  std::string current = Insert(2, "app:2");
  Update(old2, {.Status = "building"});
  EXPECT_TRUE(st().FinishImageBuild(ctx_, done, "failed", "x").value());
  // The bound is exclusive: revision 2 itself stays queued. Of the three builds of revision 1, the
  // queued and the building one are ended, and the failed one is neither changed nor returned.
  auto superseded = st().SupersedeActiveBuilds(ctx_, deployment_, 2, "newer revision");
  ASSERT_TRUE(superseded);
  ASSERT_EQ(superseded->size(), 2u);
  for (const auto& a : *superseded) {
    // Accepts the two ids in either order, as the header promises none.
    EXPECT_TRUE(a.ID == old1 || a.ID == old2);
    EXPECT_EQ(a.ServerID, server_);
  }
  EXPECT_EQ(Get(old1).Status, "superseded");
  EXPECT_EQ(Get(old1).StatusMessage, "newer revision");
  EXPECT_TRUE(Get(old1).FinishedAt);
  EXPECT_EQ(Get(done).Status, "failed");
  EXPECT_EQ(Get(current).Status, "queued");
  // A "building" report after being superseded sets the start but not the status.
  Update(old1, {.Status = "building"});
  EXPECT_EQ(Get(old1).Status, "superseded");
  EXPECT_TRUE(Get(old1).StartedAt);

  auto list = st().ListDeploymentBuilds(ctx_, deployment_, 50);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);
  for (const auto& b : *list) EXPECT_TRUE(b.Log.empty());
  EXPECT_EQ(st().ListDeploymentBuilds(ctx_, deployment_, 2)->size(), 2u);
  EXPECT_EQ(st().ListDeploymentBuilds(ctx_, deployment_, 0)->size(), 4u);
  // Without arguments the names are an empty array, not a missing key as with empty labels.
  EXPECT_EQ(nlohmann::json((*list)[0])["buildArgNames"], nlohmann::json::array());

  // The tag lookup ignores every build that did not succeed, however recent.
  EXPECT_TRUE(st().LatestBuildForTag(ctx_, "app:1").error().Is(ErrNotFound));
  std::string ok = Insert(3, "app:1");
  // Goes from queued straight to succeeded; this single report also sets the finish time checked
  // below.
  Update(ok, {.Status = "succeeded", .Log = "built", .LogSeq = 1, .ImageID = "sha256:9"});
  // A newer build of the same tag, still queued, that the lookup has to pass over.
  Insert(4, "app:1");
  auto latest = st().LatestBuildForTag(ctx_, "app:1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, ok);
  EXPECT_TRUE(latest->Log.empty());
  EXPECT_TRUE(latest->FinishedAt);

  // A column that does not decode fails the read.
  Sql(("UPDATE image_builds SET labels = '{\"a\": 1}' WHERE id = '" + ok + "'").c_str());
  // The label value is valid JSON but a number, which a map of strings cannot hold. The read must
  // fail instead of returning the build with its labels missing.
  EXPECT_FALSE(st().GetImageBuild(ctx_, ok));
}

}  // namespace
}  // namespace vl::store
