/*
 * Checks the host readings and the sample buffer, mostly against hand-written files, so the
 * expected figures can be worked out from the input. The collector tests lay small proc files in a
 * temporary folder, construct the Collector so that it takes its baseline, rewrite stat and
 * compare the next figure with the difference. The buffer tests use a sample's index as its CPU
 * figure and read back which indexes remain and in what order.
 */
#include "internal/agent/health/health.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/shared/files/files.h"
#include "internal/shared/testsupport/tempdir.h"
#include "internal/shared/testsupport/tmpfs.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// path is a reference into dir, so dir has to stay declared before it.
struct TempDir {
  testsupport::TempDir dir{"agent-health"};
  const std::string& path = dir.path();
  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next Collect reads it. A second Write of the same name replaces the first.
    std::ofstream(path + "/" + name) << content;
  }
};

// Used memory is worked out from MemAvailable: 2000000 - 500000 = 1500000 kB, or 75 %. MemFree is
// tiny, so a figure taken from it would come out near 100 % and fail the test.
const char* kMemInfo =
    "MemTotal:        2000000 kB\nMemFree:  100 kB\nMemAvailable:     500000 kB\n";

TEST(CollectorTest, FiguresFromProcFiles) {
  TempDir proc;
  proc.Write("meminfo", kMemInfo);
  // user nice system idle iowait irq softirq steal
  proc.Write("stat",
             "cpu  100 0 100 700 100 0 0 0\ncpu0 50 0 50 350 50 0 0 0\ncpu1 50 0 50 350 50 0 0 "
             "0\nintr 1\n");
  // Construction takes the baseline, so stat must exist before this line. The zero window lets the
  // next Collect measure at once.
  Collector c(proc.path, "/", 0s);
  // Against the baseline, user grows by 60 and system by 40, which is the busy part; idle and
  // iowait grow by 50 each and count only towards the total of 200.
  proc.Write("stat", "cpu  160 0 140 750 150 0 0 0\ncpu0 1 0 0 0 0 0 0 0\ncpu1 1 0 0 0 0 0 0 0\n");
  auto got = c.Collect(Context::Background());
  EXPECT_FALSE(got.error) << got.error->Message();
  const HostFigures& f = got.figures;
  // 100 busy of 200 since the reading taken at construction.
  EXPECT_DOUBLE_EQ(f.CPUPercent, 50.0);
  EXPECT_EQ(f.NumCPUs, 2u);
  EXPECT_EQ(f.TotalMemoryBytes, 2000000ull * 1024);
  EXPECT_EQ(f.UsedMemoryBytes, 1500000ull * 1024);
  EXPECT_DOUBLE_EQ(f.MemPercent, 75.0);
  EXPECT_GT(f.TotalDiskBytes, 0u);
  ASSERT_TRUE(f.UsedDiskBytes.has_value());
  EXPECT_GT(f.DiskPercent, 0.0);
  // No time passed since the last reading: 0, not a division by zero.
  EXPECT_DOUBLE_EQ(c.Collect(Context::Background()).figures.CPUPercent, 0.0);
}

TEST(CollectorTest, CPUFiguresCoverARealWindow) {
  TempDir proc;
  proc.Write("meminfo", kMemInfo);
  proc.Write("stat", "cpu  100 0 100 700 100 0 0 0\ncpu0 1 0 0 0 0 0 0 0\n");
  // With a two second window the first Collect waits, and the write made after 100 ms falls well
  // inside it.
  Collector c(proc.path, "/", 2s);
  // The counters move only after the first reading was asked for: a figure over
  // the few microseconds since the baseline would say 0.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    proc.Write("stat", "cpu  160 0 140 750 150 0 0 0\ncpu0 1 0 0 0 0 0 0 0\n");
  });
  auto first = c.Collect(Context::Background());
  later.join();
  EXPECT_DOUBLE_EQ(first.figures.CPUPercent, 50.0);
  // A reading right after another repeats the figure instead of measuring nothing.
  proc.Write("stat", "cpu  160 0 140 1750 150 0 0 0\ncpu0 1 0 0 0 0 0 0 0\n");
  // Only idle grew, by 1000, so a fresh measurement would give 0; 50 shows that the last figure
  // was repeated.
  EXPECT_DOUBLE_EQ(c.Collect(Context::Background()).figures.CPUPercent, 50.0);
}

TEST(CollectorTest, FailedReadingsLeaveZerosAndNameTheFirst) {
  TempDir proc;
  proc.Write("stat", "cpu  1 0 1 7 1 0 0 0\ncpu0 1 0 1 7 1 0 0 0\n");
  // Memory and disk both fail here: there is no meminfo and the disk path does not exist. The
  // message has to start with the memory failure, the first of the two.
  Collector c(proc.path, "/nonexistent-disk");
  auto got = c.Collect(Context::Background());
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->Message(), ::testing::StartsWith("health collection: mem: "));
  EXPECT_EQ(got.figures.TotalMemoryBytes, 0u);
  EXPECT_FALSE(got.figures.UsedMemoryBytes.has_value());
  EXPECT_FALSE(got.figures.UsedDiskBytes.has_value());
  EXPECT_EQ(got.figures.NumCPUs, 1u);

  EXPECT_FALSE(TotalMemory(Context::Background(), proc.path));
  proc.Write("meminfo", kMemInfo);
  EXPECT_EQ(*TotalMemory(Context::Background(), proc.path), 2000000ull * 1024);
}

TEST(CollectorTest, RealHost) {
  Collector c;
  auto got = c.Collect(Context::Background());
  EXPECT_FALSE(got.error) << got.error->Message();
  EXPECT_GT(got.figures.NumCPUs, 0u);
  EXPECT_GT(got.figures.TotalMemoryBytes, 0u);
  EXPECT_GE(got.figures.CPUPercent, 0.0);
  EXPECT_LE(got.figures.CPUPercent, 100.0);
}

TEST(SampleTest, JSONFormWithLocalOffsetAndOptionalMembers) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 17:00 UTC in December is 18:00 in Berlin, hence the +01:00 below.
  auto t = *vl::ParseRFC3339("2026-12-15T17:00:00.25Z");
  // The zero totals and the unset used memory are left out of the JSON, while used disk, which is
  // set, is written.
  Sample s{t, HostFigures{12.5, 50, 25, 0, 4, 0, std::nullopt, 1024}};
  EXPECT_EQ(
      EncodeSample(s),
      R"({"recordedAt":"2026-12-15T18:00:00.25+01:00","cpuPercent":12.5,"memPercent":50.0,"diskPercent":25.0,"numCpus":4,"usedDiskBytes":1024})");
  auto back = DecodeSample(EncodeSample(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->RecordedAt, t);
  EXPECT_EQ(back->Figures.NumCPUs, 4u);
  EXPECT_FALSE(back->Figures.UsedMemoryBytes.has_value());
  EXPECT_EQ(back->Figures.UsedDiskBytes, 1024u);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalRFC3339(t), "2026-12-15T17:00:00.25Z");
}

// Samples one second apart whose CPU figure is the index, which lets a test tell which ones
// survived.
Sample sampleAt(int i) {
  Sample s;
  s.RecordedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000 + i));
  s.Figures.CPUPercent = i;
  return s;
}

TEST(BufferTest, CapsKeepsOrderAndDrains) {
  TempDir dir;
  Buffer b(dir.path + "/" + kBufferFileName, 5);
  // Samples 0 to 6 go into a buffer of 5, so 0 and 1 fall out and 2 to 6 stay.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.Append(sampleAt(i)));
  struct stat st {};
  ASSERT_EQ(::stat(b.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = b.readAll();
  ASSERT_EQ(r.samples.size(), 5u);
  EXPECT_DOUBLE_EQ(r.samples.front().Figures.CPUPercent, 2);  // the two oldest were dropped
  EXPECT_DOUBLE_EQ(r.samples.back().Figures.CPUPercent, 6);

  auto drained = b.DrainAll();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), 5u);
  EXPECT_FALSE(fs::exists(b.Path()));
  auto again = b.DrainAll();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(BufferTest, DefaultCapIs500) {
  TempDir dir;
  Buffer b(dir.path + "/" + kBufferFileName);
  std::vector<Sample> many;
  // writeAll fills the file to the cap in one go; the Append after it is what pushes sample 0 out.
  for (int i = 0; i < 500; ++i) many.push_back(sampleAt(i));
  ASSERT_TRUE(b.writeAll(many));
  ASSERT_TRUE(b.Append(sampleAt(500)));
  auto r = b.readAll();
  ASSERT_EQ(r.samples.size(), 500u);
  EXPECT_DOUBLE_EQ(r.samples.front().Figures.CPUPercent, 1);
}

TEST(BufferTest, CorruptLinesAreSkipped) {
  TempDir dir;
  Buffer b(dir.path + "/" + kBufferFileName);
  dir.Write(kBufferFileName,
            EncodeSample(sampleAt(1)) + "\n{broken\n" + EncodeSample(sampleAt(2)) + "\n");
  auto d = b.DrainAll();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  // A file with nothing readable is left where it is.
  dir.Write(kBufferFileName, "garbage\n");
  d = b.DrainAll();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_TRUE(fs::exists(b.Path()));
  // An unreadable buffer (a directory in its place) is an error and nothing is written.
  Buffer bad(dir.path);
  EXPECT_FALSE(bad.Append(sampleAt(3)));
}

TEST(BufferTest, FullDiskKeepsTheNewestSamples) {
  VL_REQUIRE_TMPFS(disk, 16 * 1024);
  Buffer b(*disk / kBufferFileName);
  size_t dropped = 0;
  const int n = 400;  // far more than 16 KiB holds
  for (int i = 0; i < n; ++i) {
    auto r = b.Append(sampleAt(i));
    ASSERT_TRUE(r) << "sample " << i << ": " << r.error().Message();
    // Append reports how many samples it gave up; the sum has to account for those no longer in
    // the file.
    dropped += *r;
  }
  EXPECT_GT(dropped, 0u);
  auto r = b.readAll();
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.samples.size() + dropped, static_cast<size_t>(n));
  // What is left is the newest run, oldest first, ending with the last sample.
  for (size_t i = 0; i < r.samples.size(); ++i)
    EXPECT_DOUBLE_EQ(r.samples[i].Figures.CPUPercent, static_cast<double>(dropped + i));

  // Not even one more sample fits: the append fails as a full disk, nothing is torn.
  disk->Fill();
  std::vector<Sample> two{sampleAt(1), sampleAt(2)};
  auto full = Buffer(*disk / "other.jsonl").writeNewest(two);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(vl::files::ErrNoSpace)) << full.error().Message();
}

}  // namespace
}  // namespace vl::agent::health
