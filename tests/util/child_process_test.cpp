/*
 * Starts real programs through SystemChildSpawner and checks what they are given, how they end and
 * how a failed start is reported. The shell scripts do their checks inside the child and answer
 * with an exit code: 7 means that all held, so an ordinary 0 or 1 cannot pass for success. The
 * last two tests cover the decoding of wait statuses and the path of the running program.
 */
#include "util/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace miner::test {
namespace {

using namespace std::chrono_literals;

// Polls until the child has ended; fails the test after 10 s.
ChildExit wait_for_exit(Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = child.try_wait();
    EXPECT_TRUE(state.ok());
    if (state.ok() && state->has_value()) return **state;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "child still running";
  // Kills the child so that it does not go on running after the failed test; the caller gets a
  // default ChildExit.
  child.send_signal(SIGKILL);
  return {};
}

TEST(SystemChildSpawnerTest, ArgumentsExitCodeAndEnvironmentOverrides) {
  setenv("CHILD_TEST_REPLACED", "old", 1);
  setenv("CHILD_TEST_KEPT", "kept", 1);
  SystemChildSpawner spawner;
  // The argument after -c's script becomes $0, so " two words " is $1, and its spaces show that it
  // was passed on unsplit. The grep count of 1 shows that the override replaced the old variable
  // instead of adding a second entry.
  auto child = spawner.spawn(
      {"/bin/sh",
       {"-c",
        "[ \"$1\" = ' two words ' ] && [ \"$CHILD_TEST_REPLACED\" = new ] && [ \"$CHILD_TEST_ADDED\" = added ] && "
        "[ \"$CHILD_TEST_KEPT\" = kept ] && [ \"$(env | grep -c ^CHILD_TEST_REPLACED=)\" = 1 ] && exit 7; exit 1",
        "sh", " two words "},
       {{"CHILD_TEST_REPLACED", "new"}, {"CHILD_TEST_ADDED", "added"}}});
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  EXPECT_EQ(wait_for_exit(**child), ChildExit::exited(7));
  // Once ended, the answer stays (the process has been reaped).
  EXPECT_EQ(**(*child)->try_wait(), ChildExit::exited(7));
}

TEST(SystemChildSpawnerTest, SignalEndsARunningChild) {
  SystemChildSpawner spawner;
  auto child = spawner.spawn({"/bin/sleep", {"30"}, {}});
  ASSERT_TRUE(child.ok());
  // Asked before the signal, to show that a running child gives a successful result without a
  // value.
  auto state = (*child)->try_wait();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->has_value());
  (*child)->send_signal(SIGKILL);
  EXPECT_EQ(wait_for_exit(**child), ChildExit::killed(SIGKILL));
}

TEST(SystemChildSpawnerTest, ProgramThatCannotBeExecutedFailsToStart) {
  SystemChildSpawner spawner;
  auto missing = spawner.spawn({"/nonexistent/corvane-gpu-miner", {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // This file exists but is not executable, which gives a different error from the missing one.
  // Both must come from spawn() itself, not as a child's exit code.
  auto not_executable = spawner.spawn({std::string(MINER_FIXTURES_DIR) + "/help-short.txt", {}, {}});
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error().message(), "Permission denied");
}

// The death signal follows the thread that started the child, so a thread is enough to show it.
TEST(SystemChildSpawnerTest, ChildIsSentSigtermWhenItsStarterEnds) {
  SystemChildSpawner spawner;
  std::unique_ptr<Child> child;
  std::thread([&] {
    auto started = spawner.spawn({"/bin/sleep", {"30"}, {}});
    ASSERT_TRUE(started.ok());
    child = std::move(started.value());
  }).join();
  // An ASSERT inside the thread's lambda leaves only the lambda, so a failed start has to be
  // caught here before the pointer is used.
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(wait_for_exit(*child), ChildExit::killed(SIGTERM));
}

TEST(SystemChildSpawnerTest, ChildInheritsNoDescriptorButTheStandardThree) {
  const int inheritable = socket(AF_INET, SOCK_STREAM, 0);  // as a library may open one: no close-on-exec
  // A number below 3 would make the script test a standard stream instead.
  ASSERT_GE(inheritable, 3);
  SystemChildSpawner spawner;
  auto child = spawner.spawn(
      {"/bin/sh",
       {"-c", "[ -e /proc/self/fd/" + std::to_string(inheritable) + " ] && exit 1; [ -e /proc/self/fd/2 ] && exit 7"},
       {}});
  // Closed only after the spawn, since the descriptor must be open at that moment for the child to
  // be able to inherit it.
  close(inheritable);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  EXPECT_EQ(wait_for_exit(**child), ChildExit::exited(7));
}

TEST(ChildExitTest, FromWaitStatus) {
  int status = 0;
  const pid_t pid = fork();
  // _exit() skips the exit handlers and buffer flushing that the forked copy of the test program
  // would otherwise repeat.
  if (pid == 0) _exit(75);
  waitpid(pid, &status, 0);
  EXPECT_EQ(ChildExit::from_wait_status(status), ChildExit::exited(75));
  // Put together by hand, so no real crash is needed: signal 11 with the core-dump bit 0x80 is
  // 139.
  EXPECT_EQ(ChildExit::from_wait_status(SIGSEGV | 0x80), ChildExit::killed(SIGSEGV, true));  // Linux layout
}

TEST(CurrentExecutableTest, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->front(), '/');
  EXPECT_TRUE(exe->ends_with("/util_test")) << *exe;
}

}  // namespace
}  // namespace miner::test
