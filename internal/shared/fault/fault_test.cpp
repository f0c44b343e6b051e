#include "internal/shared/fault/fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs `points` in a child with VL_FAULT_POINT=armed and returns how it ended:
// the signal that stopped or killed it, or 0 when it ran through.
int runChild(const char* armedValue, std::initializer_list<const char*> points) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VL_FAULT_POINT", armedValue, 1);
    for (const char* p : points) vl::fault::Point(p);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return WSTOPSIG(status);
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return 0;
}

TEST(FaultPoint, EndsTheProcessOnlyAtAnArmedPoint) {
  struct Case {
    const char* armed;
    std::initializer_list<const char*> points;
    int want;
  };
  const Case cases[] = {
      {"", {"backup.quiesced"}, 0},
      {"restore.begun", {"backup.quiesced", "restore"}, 0},
      {"backup.quiesced", {"before", "backup.quiesced"}, SIGKILL},
      {"a,backup.quiesced", {"backup.quiesced"}, SIGKILL},
      {"rollout.created:stop", {"rollout.created"}, SIGSTOP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runChild(c.armed, c.points), c.want) << "armed=" << c.armed;
  }
}

}  // namespace
