// A random source that fails: enrollment answers it, the process goes on.
#include <cerrno>

#include "internal/quorlane/grpcserver/auth.h"
#include "internal/quorlane/grpcserver/grpcserver_testing.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

long failingSource(void*, size_t, unsigned) {
  errno = EIO;
  return -1;
}

// Makes the generator fail for its lifetime.
class BrokenRandom {
 public:
  BrokenRandom() { SetRandomSourceForTesting(&failingSource); }
  ~BrokenRandom() { SetRandomSourceForTesting(nullptr); }
};

TEST_F(DatabaseTest, EnrollmentAnswersAFailingRandomSource) {
  const std::string token = NewToken();
  LogCapture logs;
  std::expected<Enrolled, Refusal> r;
  {
    BrokenRandom broken;
    EXPECT_FALSE(TryRandomHex(16));
    r = Enroll(ctx_, *store_, logs.Logger(), {.token = token, .hostname = "h"});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 13);
  EXPECT_EQ(r.error().message, "failed to generate agent credential");
  // The token was not spent: enrollment works once the source recovers.
  auto again = Enroll(ctx_, *store_, logs.Logger(), {.token = token, .hostname = "h"});
  ASSERT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace vl::grpcserver
