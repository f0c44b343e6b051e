#include "internal/quorlane/store/image_history.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

class ImageHistoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer();
  }
  std::vector<std::string> Images(const std::string& container) {
    auto l = st().ListImageRollbackHistory(ctx_, server_, container);
    EXPECT_TRUE(l) << l.error().Message();
    std::vector<std::string> out;
    for (const auto& e : l.value_or(std::vector<ImageRollbackEntry>{}))
      out.push_back(e.PreviousImage);
    return out;
  }
  void Recreate(ContainerRecreate r) {
    r.ServerID = server_;
    ASSERT_TRUE(st().RecordContainerRecreate(ctx_, r));
  }
  std::string server_;
};

TEST_F(ImageHistoryTest, RecreatesRekeyTrimAndRollBack) {
  EXPECT_TRUE(st().LatestImageRollbackHistory(ctx_, server_, "c1").error().Is(ErrNotFound));
  // Each recreate gives the container a new id; the history follows it.
  Recreate({.OldContainerID = "c1", .NewContainerID = "c2", .PreviousImage = "app:1"});
  Recreate({.OldContainerID = "c2", .NewContainerID = "c3", .PreviousImage = "app:2"});
  EXPECT_TRUE(Images("c1").empty());
  EXPECT_TRUE(Images("c2").empty());
  EXPECT_EQ(Images("c3"), (std::vector<std::string>{"app:2", "app:1"}));
  // The id before the last recreate (what a lagging list still shows) leads
  // to the container's history.
  EXPECT_EQ(st().RecreatedContainerID(ctx_, server_, "c2").value_or(""), "c3");
  EXPECT_TRUE(st().RecreatedContainerID(ctx_, server_, "c3").error().Is(ErrNotFound));
  // Same id, same image: only the trim runs.
  Recreate({.OldContainerID = "c3"});
  EXPECT_EQ(Images("c3").size(), 2u);

  // Keep 5: a sixth entry drops the oldest.
  for (int i = 3; i <= 6; ++i) {
    Recreate({.OldContainerID = "c3", .PreviousImage = fmt::format("app:{}", i)});
  }
  EXPECT_EQ(Images("c3"), (std::vector<std::string>{"app:6", "app:5", "app:4", "app:3", "app:2"}));

  // Rolling back twice returns to the image before the first rollback: each
  // consumes the newest entry and records the image it replaced. The container
  // runs app:7 now.
  auto newest = st().LatestImageRollbackHistory(ctx_, server_, "c3");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->PreviousImage, "app:6");
  EXPECT_TRUE(nlohmann::json(*newest).contains("capturedAt"));
  Recreate({.OldContainerID = "c3",
            .NewContainerID = "c4",
            .ConsumeEntryID = newest->ID,
            .PreviousImage = "app:7"});
  auto again = st().LatestImageRollbackHistory(ctx_, server_, "c4");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PreviousImage, "app:7");  // it now runs app:6
  Recreate({.OldContainerID = "c4",
            .NewContainerID = "c5",
            .ConsumeEntryID = again->ID,
            .PreviousImage = "app:6"});
  EXPECT_EQ(Images("c5"), (std::vector<std::string>{"app:6", "app:5", "app:4", "app:3", "app:2"}));

  // Keep 0 clears the history.
  Recreate({.OldContainerID = "c5", .Keep = 0});
  EXPECT_TRUE(Images("c5").empty());
}

TEST_F(ImageHistoryTest, AFailedRecreateChangesNothing) {
  Recreate({.OldContainerID = "c1", .PreviousImage = "app:1"});
  // The consumed entry id is not a UUID: the first statement fails and the
  // whole call is rolled back.
  EXPECT_FALSE(st().RecordContainerRecreate(ctx_, {.ServerID = server_,
                                                   .OldContainerID = "c1",
                                                   .NewContainerID = "c2",
                                                   .ConsumeEntryID = "not-a-uuid",
                                                   .PreviousImage = "app:2"}));
  // The insert fails (text that is not UTF-8) after the consume and the
  // re-keying ran: nothing remains of them.
  auto entry = st().LatestImageRollbackHistory(ctx_, server_, "c1");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(st().RecordContainerRecreate(ctx_, {.ServerID = server_,
                                                   .OldContainerID = "c1",
                                                   .NewContainerID = "c2",
                                                   .ConsumeEntryID = entry->ID,
                                                   .PreviousImage = "app:\xff"}));
  EXPECT_EQ(Images("c1"), std::vector<std::string>{"app:1"});
  EXPECT_TRUE(Images("c2").empty());
}

}  // namespace
}  // namespace vl::store
