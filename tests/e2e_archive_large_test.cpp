// Archives past 2^31 and 2^32 bytes through the real vl-quorlane and the
// agent's own transfer client: a 3 GiB upload recorded with its exact size and
// downloaded whole, declared lengths past 32 bits, and a download past 4 GiB.
// Every byte depends on its offset, so a length or offset cut to 32 bits
// anywhere on the way shows as a wrong size or digest. Bytes are generated as
// they are sent and hashed as they come back: the only copy is the server's
// archive, removed with the server's folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <vector>

#include "internal/agent/stream/transfer.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/sha256_stream.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

// 3 GiB and an odd tail, so no boundary of a buffer, a chunk or a power of two
// lines up with the end.
constexpr uint64_t kArchiveBytes = (uint64_t{3} << 30) + 4099;

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The `n` bytes of the pattern from offset `at`: each a function of its offset.
void FillPattern(uint64_t at, char* out, size_t n) {
  for (size_t i = 0; i < n;) {
    uint64_t word = Mix((at + i) / 8);
    size_t skip = (at + i) % 8;
    size_t k = std::min<size_t>(8 - skip, n - i);
    std::memcpy(out + i, reinterpret_cast<const char*>(&word) + skip, k);
    i += k;
  }
}

// The pattern as a stream of `size` bytes.
class Pattern {
 public:
  explicit Pattern(uint64_t size) : size_(size) {}
  // The next bytes into `out`, 0 at the end.
  size_t Fill(char* out, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - at_));
    FillPattern(at_, out, n);
    at_ += n;
    return n;
  }

 private:
  uint64_t size_;
  uint64_t at_ = 0;
};

// The real server with a server record whose agent credential the test holds
// and a deployment of it; backups of it wait for their archives.
class LargeArchiveE2E : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    if (IsSkipped()) return;
    auto st = store::Store::Open(ctx_, sys_->DatabaseURL());
    ASSERT_TRUE(st) << st.error().Message();
    st_ = std::move(*st);
    // Backups are made in the running server's term, as if by it.
    auto term = st_->CurrentEpoch(ctx_);
    ASSERT_TRUE(term) << term.error().Message();
    st_->SetFencing(*term, nullptr);
    credential_ = RandomToken();
    auto server = st_->CreateServer(ctx_, "large-archive", "linux", "amd64", "1.0.0",
                                    Sha256Hex(credential_), std::nullopt);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = *server;
    auto file = st_->CreateComposeFile(ctx_, "large-archive",
                                       "services:\n  data:\n    image: busybox\n", "");
    ASSERT_TRUE(file) << file.error().Message();
    auto deployment = st_->InsertDeployment(ctx_, {.ComposeFileID = *file, .ServerID = server_});
    ASSERT_TRUE(deployment) << deployment.error().Message();
    deployment_ = *deployment;
  }
  std::string NewBackup() {
    auto id = st_->CreateBackup(ctx_, deployment_, server_, "", "manual", false, "volumes");
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  std::string BlobTarget(const std::string& backup) {
    return "/api/agent/backups/" + backup + "/blob";
  }
  nlohmann::json Record(const std::string& backup) {
    auto got = Call("GET", "/api/backups/" + backup);
    EXPECT_EQ(got.status, 200) << got.body;
    return nlohmann::json::parse(got.body, nullptr, false);
  }
  fs::path ArchiveOf(const std::string& backup) { return dir_ / "backups" / (backup + ".tar"); }
  // The archive as the agent's client downloads it: its length and SHA-256
  // (an error text in place of the digest when the download failed).
  struct Downloaded {
    uint64_t bytes = 0;
    std::string digest;
    bool operator==(const Downloaded&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Downloaded& d) {
      return o << d.bytes << " bytes, " << d.digest;
    }
  };
  Downloaded Download(const std::string& backup) {
    auto client = agent::stream::backupHTTPClient("");
    if (!client) return {0, client.error().Message()};
    Sha256Stream hash;
    Downloaded got;
    auto st = agent::stream::downloadBlob(ctx_, **client, sys_->BaseURL() + BlobTarget(backup),
                                          credential_, [&](std::string_view d) {
                                            got.bytes += d.size();
                                            hash.Update(d);
                                            return Ok();
                                          });
    got.digest = st ? hash.FinishHex() : st.error().Message() + Logs();
    return got;
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<store::Store> st_;
  std::string credential_, server_, deployment_;
};

// The status code of the answer to a PUT that declares `declared` bytes and
// sends `body`, then stops sending ("" without an answer).
std::string PutDeclared(const std::string& addr, const std::string& target,
                        const std::string& credential, uint64_t declared, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      credential + "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
                      body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t k; (k = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, k);
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return "";
  return answer.substr(9, 3);
}

// Declared lengths past 32 bits are taken whole: a length cut to its low bits
// would take the short body for a complete archive, or let one past the cap.
TEST_F(LargeArchiveE2E, DeclaredLengthsPastThirtyTwoBits) {
  struct Case {
    std::string name;
    uint64_t declared;
    std::string body;
    std::string status;  // empty: whatever the server answers when it gives up
  } cases[] = {
      // 2^32 + 5: the five bytes alone are no archive.
      {"short of its length", (uint64_t{1} << 32) + 5, "12345", ""},
      // 2^40 + 1, past the server's default cap of 1 TiB: refused unread.
      {"past the cap", (uint64_t{1} << 40) + 1, "", "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string backup = NewBackup();
    std::string status = PutDeclared(http_, BlobTarget(backup), credential_, c.declared, c.body);
    if (!c.status.empty()) {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_NE(status, "204");
    EXPECT_TRUE(Eventually([&] { return Record(backup).value("status", "") == "failed"; }, 10s))
        << Record(backup).dump();
    EXPECT_FALSE(Record(backup).contains("sizeBytes"));
    EXPECT_FALSE(fs::exists(ArchiveOf(backup)));
  }
}

TEST_F(LargeArchiveE2E, ArchivePastTwoGiBGoesUpAndComesBackWhole) {
  const std::string backup = NewBackup();
  const std::string url = sys_->BaseURL() + BlobTarget(backup);

  auto client = agent::stream::backupHTTPClient("");
  ASSERT_TRUE(client) << client.error().Message();
  Pattern out(kArchiveBytes);
  Sha256Stream sent;
  auto up = agent::stream::uploadBlob(ctx_, **client, url, credential_, [&](char* b, size_t n) {
    size_t k = out.Fill(b, n);
    sent.Update(std::string_view(b, k));
    return Result<size_t>(k);
  });
  ASSERT_TRUE(up) << up.error().Message() << Logs();
  const std::string want = sent.FinishHex();

  auto record = Record(backup);
  EXPECT_EQ(record.value("status", ""), "completed") << record.dump();
  ASSERT_TRUE(record.contains("sizeBytes")) << record.dump();
  EXPECT_EQ(record["sizeBytes"].get<uint64_t>(), kArchiveBytes);
  const fs::path archive = ArchiveOf(backup);
  struct stat sb {};
  ASSERT_EQ(::stat(archive.c_str(), &sb), 0) << archive;
  EXPECT_EQ(static_cast<uint64_t>(sb.st_size), kArchiveBytes);

  EXPECT_EQ(Download(backup), (Downloaded{kArchiveBytes, want}));
}

// An archive past 2^32 bytes comes back whole. It cannot be uploaded within
// the disk a test may take, so it is laid into the archive store as a sparse
// file the way an upload leaves one (the archive, its SHA-256 in hex and a
// line feed beside it, the record completed): pattern blocks around 0, 2^31,
// 2^32 and the end, holes (zeros) between. An offset cut to 32 bits reads the
// start's block in place of the one at 2^32.
TEST_F(LargeArchiveE2E, SparseArchivePastFourGiBComesBackWhole) {
  constexpr uint64_t kBlock = 1 << 20;
  constexpr uint64_t kSize = (uint64_t{1} << 32) + kBlock + 4099;
  auto written = [&](uint64_t block) {
    for (uint64_t at : {uint64_t{0}, uint64_t{1} << 31, uint64_t{1} << 32, kSize})
      if (block * kBlock + kBlock > at - std::min(at, kBlock) && block * kBlock <= at) return true;
    return false;
  };
  const std::string backup = NewBackup();
  const fs::path archive = ArchiveOf(backup);
  std::vector<char> buf(kBlock);
  Sha256Stream whole;
  {
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << archive << ": " << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (uint64_t b = 0; b * kBlock < kSize; ++b) {
      size_t n = static_cast<size_t>(std::min(kBlock, kSize - b * kBlock));
      if (written(b)) {
        FillPattern(b * kBlock, buf.data(), n);
        ASSERT_EQ(::pwrite(fd, buf.data(), n, static_cast<off_t>(b * kBlock)),
                  static_cast<ssize_t>(n));
      } else {
        std::fill_n(buf.data(), n, '\0');
      }
      whole.Update(std::string_view(buf.data(), n));
    }
    ASSERT_EQ(::close(fd), 0);
  }
  const std::string want = whole.FinishHex();
  {
    std::ofstream sum(archive.string() + ".sha256");
    sum << want << "\n";
  }
  ASSERT_TRUE(st_->CompleteBackupUpload(ctx_, backup, archive.string(), kSize));
  EXPECT_EQ(Record(backup)["sizeBytes"].get<uint64_t>(), kSize);

  EXPECT_EQ(Download(backup), (Downloaded{kSize, want}));
}

}  // namespace
}  // namespace vl::e2e
