#include "internal/shared/fault/fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <thread>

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

// A point on a thread other than the main one stops the process before that thread runs on.
TEST(FaultPoint, StopsTheThreadThatReachedThePoint) {
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VL_FAULT_POINT", "step:stop", 1);
      std::thread worker([&] {
        vl::fault::Point("step");
        (void)!write(fds[1], "x", 1);
      });
      pause();  // the main thread waits in the kernel, free to take a signal sent to the process
      _exit(0);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    ASSERT_TRUE(WIFSTOPPED(status));
    // Some time for a thread that ran on to write.
    usleep(20000);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), -1) << "round " << round;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
  }
}

}  // namespace
