/*
 * Runs the long-poll and heartbeat loops and the object that owns their two threads. Each
 * long-poll pass asks with the current tip, publishes the height that comes back and returns a
 * pause, which the loop sleeps out or replaces with its own pacing. The heartbeat loop shares only
 * the hashrate cell with the rest of the program. One stop signal reaches the loops, their sleeps
 * and their clients, so a single request ends both threads.
 */
#include "net/pool_threads.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "net/request_urls.h"

namespace miner {

Clock::Duration long_poll_once(HttpClient& client, std::string_view pool_base_url, TipSignal& tip,
                               const Published& published) {
  const std::uint64_t height = tip.tip();
  const LongPollAnswer answer = long_poll(client, pool_base_url, height);
  switch (answer.kind) {
    case LongPollAnswer::Kind::NoAnswer:
      return kLongPollNoResponsePause;
    case LongPollAnswer::Kind::NotFound:
      return kLongPollNotFoundPause;
    case LongPollAnswer::Kind::Answered:
      break;
  }
  // An answer without a height, such as a 500 with an HTML body, publishes nothing and still
  // returns zero, so only the pacing in long_poll_loop slows the repeats.
  if (answer.height) {
    if (published.expect) published.expect(*answer.height);
    tip.publish(*answer.height);
    if (published.follow) published.follow(*answer.height);
  }
  return Clock::Duration::zero();
}

void long_poll_loop(HttpClient& client, Clock& clock, std::string_view pool_base_url, TipSignal& tip,
                    const StopSignal& stop, const KeepGoing& keep_going, const Published& published) {
  int quick_answers = 0;  // in a row
  while (!stop.requested() && keep_going()) {
    const Clock::Instant started = clock.now();
    const Clock::Duration pause = long_poll_once(client, pool_base_url, tip, published);
    if (pause > Clock::Duration::zero()) {  // no answer, or 404: paused long enough
      quick_answers = 0;
      if (stop.sleep_for(clock, pause)) return;
      continue;
    }
    // Covers the whole pass, the follow callback included, so a quick answer followed by a slow
    // work fetch counts as slow and resets the row.
    const Clock::Duration took = clock.now() - started;
    quick_answers = took <= kLongPollQuickAnswer ? quick_answers + 1 : 0;
    // With answers taking 0.2 s, the first two are followed at once and the third sleeps the
    // remaining 0.8 s. An answer of exactly 1 s still counts as quick but leaves nothing to sleep.
    if (quick_answers >= kLongPollQuickAnswersBeforePacing && took < kLongPollQuickAnswer &&
        stop.sleep_for(clock, kLongPollQuickAnswer - took))
      return;
  }
}

void heartbeat_loop(HttpClient& client, Clock& clock, const HeartbeatIdentity& identity,
                    const std::atomic<std::uint64_t>& hashrate_cell, const StopSignal& stop,
                    const KeepGoing& keep_going) {
  while (!stop.requested() && keep_going()) {
    if (stop.sleep_for(clock, kHeartbeatInterval)) return;
    // Relaxed is enough: the number is reported by itself and no other data is read on the
    // strength of it.
    send_heartbeat(client, identity, hashrate_cell.load(std::memory_order_relaxed));
  }
}

namespace {

template <typename Body>
std::thread spawn(Body body, Console& console) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    std::abort();
  }
}

}  // namespace

// long_poll_base_ is cut from identity_, not from the moved-from parameter, which relies on
// identity_ being declared before it.
PoolThreads::PoolThreads(HeartbeatIdentity identity, TipSignal& tip, const std::atomic<std::uint64_t>& hashrate_cell,
                         StoppableHttpClientFactory make_client, Clock& clock, Console& console, TipFollower* follower)
    : identity_(std::move(identity)),
      long_poll_base_(trim_base_url(identity_.pool_base_url)),
      tip_(tip),
      hashrate_(hashrate_cell),
      make_client_(std::move(make_client)),
      clock_(clock),
      console_(console),
      follower_(follower) {}

void PoolThreads::start() {
  // Assigning to a std::thread that is still joinable terminates the process, so a second call
  // must not reach the spawns. The flag stays set even when no client could be built.
  if (started_) return;
  started_ = true;
  if (auto client = make_client_(kHeartbeatClientLimits, stop_)) {
    heartbeat_ = spawn(
        [this, client = std::move(client).value()] { heartbeat_loop(*client, clock_, identity_, hashrate_, stop_); },
        console_);
  }
  if (auto client = make_client_(kLongPollClientLimits, stop_)) {
    std::unique_ptr<HttpClient> fetch_client;
    // Failing to build this client costs only the follower its news; the long-poll thread still
    // starts.
    if (follower_ != nullptr) {
      if (auto made = make_client_(kFetchClientLimits, stop_)) fetch_client = std::move(made).value();
    }
    long_poll_ = spawn(
        [this, client = std::move(client).value(), fetch_client = std::move(fetch_client)] {
          Published published;
          if (fetch_client) {
            published.expect = [this](std::uint64_t height) { follower_->expect(height); };
            // The client is captured by reference because std::function needs a copyable callable
            // and a unique_ptr is not. It refers to the thread's own closure, which outlives the
            // loop.
            published.follow = [this, &fetch_client](std::uint64_t height) {
              follower_->follow(height, *fetch_client);
            };
          }
          long_poll_loop(*client, clock_, long_poll_base_, tip_, stop_, forever, published);
        },
        console_);
  }
}

void PoolThreads::stop() {
  // Must precede the joins, since the loops run with `forever` and end only through the stop. The
  // joinable checks cover a thread that never started and the destructor's call after an explicit
  // stop.
  stop_.request();
  if (long_poll_.joinable()) long_poll_.join();
  if (heartbeat_.joinable()) heartbeat_.join();
}

}  // namespace miner
