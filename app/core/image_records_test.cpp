// Image, network, volume and backup records, and formatBytes.

#include "app/core/image_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// The prefix counts only at the very start, so "xsha256:0123456789abcdef" is cut to its first 12
// characters, "xsha256:0123", and an id shorter than 12 comes back whole.
TEST(ImageRecords, ShortIdAndCreationTimes) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"sha256:0123456789abcdef", "0123456789ab"},
      {"0123456789ab", "0123456789ab"},
      {"sha256:abc", "abc"},
      {"xsha256:0123456789abcdef", "xsha256:0123"},
  };
  for (auto& c : cases) EXPECT_EQ(ImageSummary{.id = c.id}.shortId(), c.want) << c.id;

  auto image = mustDecode<ImageSummary>(R"({"serverId": "s", "serverName": "n", "id": "i",
    "repoDigests": ["d"]})");
  // An image without a creation time falls back to the epoch in its local form, whereas a volume
  // without one has no time at all.
  EXPECT_EQ(image.createdAt(), testing::utc("1970-01-01T00:00:00Z"));
  EXPECT_FALSE(image.createdAt().isUtc());
  auto volume = mustDecode<VolumeSummary>("{}");
  EXPECT_FALSE(volume.createdAt());
  EXPECT_TRUE(volume.orphaned);
  // The field counts seconds: 86400 is exactly one day after the epoch.
  EXPECT_EQ(mustDecode<VolumeSummary>(R"({"createdUnix": 86400})").createdAt(),
            testing::utc("1970-01-02T00:00:00Z"));
  EXPECT_TRUE(mustDecode<ImageUpdateStatus>(R"({"localDigest": "a"})").upToDate);
}

// A nested error carries its path, list position included, as in "layers[0]: sizeBytes: ...".
TEST(ImageRecords, ValidatedOnlyKeysStillFail) {
  struct Bad {
    std::string error;
    const char* want;
  } bad[] = {
      {decodeError<ImageDetail>(R"({"id": 5})"), "id: expected a string, got number"},
      {decodeError<ImageSummary>(R"({"serverId": "s", "serverName": "n", "id": "i",
        "repoDigests": [1]})"),
       "repoDigests[0]: expected a string, got number"},
      {decodeError<NetworkSummary>(R"({"labels": []})"), "labels: expected an object, got array"},
      {decodeError<ImageRollbackEntry>(R"({"id": "1", "previousImage": "a"})"),
       "capturedAt: required, missing or null"},
      {decodeError<RegistrySearchResult>(R"({"starCount": "many"})"),
       "starCount: expected a number, got string"},
      {decodeError<ImageDetail>(R"({"layers": [{"digest": "d", "sizeBytes": "1"}]})"),
       "layers[0]: sizeBytes: expected a number, got string"},
  };
  for (auto& b : bad) EXPECT_EQ(b.error, b.want);
  // A missing digest is accepted and reads as "", so the empty second layer still counts; only a
  // value of the wrong type fails.
  auto d = mustDecode<ImageDetail>(R"({"layers": [{"digest": "a"}, {}], "labels": {"x": "y"}})");
  EXPECT_EQ(d.layers.size(), 2u);
  EXPECT_EQ(d.layers[1].digest, "");
}

TEST(ImageRecords, Backup) {
  // The closing brace is left off so that each check can append its own keys before adding it.
  const char* base = R"({"id": "b", "deploymentId": "d", "status": "pending",
    "createdAt": "2026-01-01T00:00:00Z")";
  auto b = mustDecode<Backup>(std::string(base) + "}");
  EXPECT_EQ(b.origin, "manual");
  EXPECT_EQ(b.format, "volumes");
  EXPECT_FALSE(b.sizeBytes);
  EXPECT_FALSE(b.isTerminal());
  EXPECT_EQ(mustDecode<Backup>(std::string(base) + R"(, "sizeBytes": 2048})").sizeBytes, 2048);
  // A size must be written as an integer: 2048.0 is refused although its value is whole.
  EXPECT_EQ(decodeError<Backup>(std::string(base) + R"(, "sizeBytes": 2048.0})"),
            "sizeBytes: expected a whole number, got 2048.0");
  // Only the 13 characters of "completedAt: " are compared, which leaves the wording of the date
  // error free.
  EXPECT_EQ(decodeError<Backup>(std::string(base) + R"(, "completedAt": "later"})").substr(0, 13),
            "completedAt: ");
  // The status is matched by exact case, so "Completed" does not end a backup.
  for (auto [status, terminal] :
       {std::pair{"completed", true}, {"failed", true}, {"Completed", false}, {"running", false}})
    EXPECT_EQ(Backup{.status = status}.isTerminal(), terminal) << status;
}

// Below 10 units one decimal is shown unless the value is whole, and from 10 on there is none.
// 10239 bytes are 9.999 KB and round to "10.0 KB", while 10240 gives "10 KB". 14848 is 14.5 KB and
// rounds up to 15. TB is the largest unit, hence "2048 TB".
TEST(ImageRecords, FormatBytes) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {10 * 1024 - 1, "10.0 KB"},
      {10240, "10 KB"},
      {14848, "15 KB"},
      {1048576, "1 MB"},
      {int64_t(1) << 40, "1 TB"},
      {int64_t(2048) << 40, "2048 TB"},
      {1024 * 1024 + 512 * 1024 + 52429, "1.6 MB"},
  };
  for (auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace vl::app
