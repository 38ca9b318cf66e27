/*
 * Pairs a thread with the callback that ends it.
 */
#include "util/owned_thread.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace miner {

void OwnedThread::start(std::function<void()> body, std::function<void()> stop, Console& console) {
  stop_ = std::move(stop);
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    std::abort();
  }
}

void OwnedThread::stop_and_join() {
  // After a join the thread is no longer joinable, so a repeated call returns here without running
  // stop_ again.
  if (!thread_.joinable()) return;
  if (stop_) stop_();
  thread_.join();
}

}  // namespace miner
