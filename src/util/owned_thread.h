// A thread together with the means to end it: when the owner lets it go, `stop` is called and the
// thread joined.
#pragma once

#include <functional>
#include <thread>

#include "util/console.h"

namespace miner {

class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(std::function<void()> body, std::function<void()> stop, Console& console) {
    start(std::move(body), std::move(stop), console);
  }
  ~OwnedThread() { stop_and_join(); }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Runs `body` on a new thread (none may be running); `stop` must make it return soon. If the
  // system refuses the thread, "failed to spawn thread: <reason>" goes to standard error and the
  // process aborts.
  void start(std::function<void()> body, std::function<void()> stop, Console& console);
  // Idempotent; returns once the thread has ended.
  void stop_and_join();

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace miner
