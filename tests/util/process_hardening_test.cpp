#include "util/process_hardening.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace miner::test {
namespace {

// What a child saw of itself around harden_process(), one bit a fault, as its exit status.
enum ChildFault {
  kNotDumpableBefore = 1,  // the check would prove nothing
  kHardeningFailed = 2,
  kStillDumpable = 4,
  kCoreLimitLeft = 8,
};

int harden_in_this_child() {
  int faults = 0;
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) faults |= kNotDumpableBefore;
  if (!harden_process()) faults |= kHardeningFailed;
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) faults |= kStillDumpable;
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) faults |= kCoreLimitLeft;
  return faults;
}

// In a child, so that the test process keeps its own flag and limits.
TEST(ProcessHardeningTest, LeavesNoCoreLimitAndClearsDumpable) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(harden_in_this_child());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "faults (see ChildFault): " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace miner::test
