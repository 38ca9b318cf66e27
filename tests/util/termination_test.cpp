/*
 * Sends real SIGTERM and SIGINT to the test process and checks that sleeps on an
 * InterruptibleClock end early. The clock works on an installed TerminationSignals, which records
 * the first signal and puts the former handling back when destroyed. Each test installs its own,
 * and its scope must end before the next can install.
 */
#include "util/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/stop_signal.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(TerminationSignalsTest, SignalDuringSleepEndsItAndIsRecorded) {
  auto signals = TerminationSignals::install();
  ASSERT_TRUE(signals.ok()) << signals.error().one_line();
  InterruptibleClock clock(**signals);
  EXPECT_EQ((*signals)->signal(), 0);

  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    kill(getpid(), SIGTERM);
  });
  const auto start = Steady::now();
  // The 60 s sleep should end after about 100 ms; the 30 s bound leaves room for a slow machine.
  clock.sleep(60s);
  const auto slept = Steady::now() - start;
  sender.join();
  EXPECT_LT(slept, 30s);
  EXPECT_EQ((*signals)->signal(), SIGTERM);

  // The wake-up is used up: a later sleep lasts its full time.
  const auto again = Steady::now();
  clock.sleep(50ms);
  EXPECT_GE(Steady::now() - again, 50ms);
}

TEST(TerminationSignalsTest, SignalJustBeforeSleepStillEndsItAndTheFirstSignalIsKept) {
  auto signals = TerminationSignals::install();
  ASSERT_TRUE(signals.ok());
  InterruptibleClock clock(**signals);
  // raise() returns only after the handler has run, so both signals have arrived before the sleep
  // starts. The wake-up must therefore be remembered, and the later SIGTERM must not replace
  // SIGINT.
  raise(SIGINT);
  raise(SIGTERM);
  const auto start = Steady::now();
  clock.sleep(60s);
  EXPECT_LT(Steady::now() - start, 30s);
  EXPECT_EQ((*signals)->signal(), SIGINT);
}

TEST(TerminationSignalsTest, OneAtATimeAndPreviousHandlingRestored) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  {
    auto signals = TerminationSignals::install();
    ASSERT_TRUE(signals.ok());
    // While the first object lives, a second install must fail, not take over the handlers.
    EXPECT_FALSE(TerminationSignals::install().ok());
    struct sigaction during {};
    sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  // The block above has destroyed its object, so the handler seen at the start must be back.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_TRUE(TerminationSignals::install().ok());
}

TEST(TerminationSignalsTest, StoppableSleepEndsAtAStopRequestOrASignal) {
  auto signals = TerminationSignals::install();
  ASSERT_TRUE(signals.ok());
  InterruptibleClock clock(**signals);
  StopSignal stop;

  std::thread requester([&] {
    std::this_thread::sleep_for(100ms);
    stop.request();
  });
  auto start = Steady::now();
  EXPECT_TRUE(stop.sleep_for(clock, 60s));
  EXPECT_LT(Steady::now() - start, 30s);
  requester.join();

  // A fresh StopSignal is needed, as the first one stays requested and would end every sleep at
  // once.
  StopSignal other;
  raise(SIGTERM);
  start = Steady::now();
  EXPECT_FALSE(other.sleep_for(clock, 60s));  // the signal ended it, not a stop
  EXPECT_LT(Steady::now() - start, 30s);
  // The signal's wake-up was spent on the sleep before, so this one runs its full length.
  EXPECT_FALSE(other.sleep_for(clock, 30ms));
  EXPECT_GE(Steady::now() - start, 30ms);
}

}  // namespace
}  // namespace miner::test
