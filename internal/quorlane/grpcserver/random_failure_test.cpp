// A random source that fails: enrollment answers it, the process goes on.
// RAND_METHOD is the one way to make OpenSSL's generator fail on demand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "internal/quorlane/grpcserver/auth.h"
#include "internal/quorlane/grpcserver/grpcserver_testing.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

int failingBytes(unsigned char*, int) {
  return 0;
}
int failingStatus() {
  return 0;
}
const RAND_METHOD kFailing = {nullptr, failingBytes, nullptr, nullptr, failingBytes, failingStatus};

// Makes the generator fail for its lifetime.
class BrokenRandom {
 public:
  BrokenRandom() : old_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~BrokenRandom() { RAND_set_rand_method(old_); }

 private:
  const RAND_METHOD* old_;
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
