// The two pool notification threads: the long-poll, which publishes each new tip height
// through the tip signal, and the heartbeat, which reports the hashrate cell every 12 seconds.
// Each loop is a plain function over its seams; one pass of each is a function of its own
// so tests drive them with a fake client and a fake clock. PoolThreads owns the two threads.
// The requests themselves are in net/pool_protocol.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/http.h"
#include "net/pool_protocol.h"
#include "net/tip_signal.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/stop_signal.h"

namespace miner {

inline constexpr Clock::Duration kLongPollNoResponsePause = std::chrono::seconds(3);
inline constexpr Clock::Duration kLongPollNotFoundPause = std::chrono::seconds(30);
inline constexpr Clock::Duration kHeartbeatInterval = std::chrono::seconds(12);
// A pool that answers every long-poll at once is not asked ever faster: after this many
// answers in a row that each came back within kLongPollQuickAnswer, each request starts no
// sooner than kLongPollQuickAnswer after the one before it started, until an answer takes
// longer again.
inline constexpr int kLongPollQuickAnswersBeforePacing = 3;
inline constexpr Clock::Duration kLongPollQuickAnswer = std::chrono::seconds(1);

// Told each height a long-poll publishes, on the long-poll thread: `expect` right before the
// publish, `follow` right after it (each when set).
struct Published {
  std::function<void(std::uint64_t height)> expect;
  std::function<void(std::uint64_t height)> follow;
};

// One long-poll: asks with the height `tip` holds, publishes any height the answer carries
// (smaller ones too), tells it to `published` around the publish, and returns the pause before
// the next request: 3 s after no response, 30 s after a 404, none after any other status.
Clock::Duration long_poll_once(HttpClient& client, std::string_view pool_base_url, TipSignal& tip,
                               const Published& published = {});

// Asked before every pass; the threads pass `forever`, tests a counter.
using KeepGoing = std::function<bool()>;
inline bool forever() { return true; }

// long_poll_once after long_poll_once, with its pauses and the pacing of quick answers, until
// `stop` is requested (a pause ends at the request).
void long_poll_loop(HttpClient& client, Clock& clock, std::string_view pool_base_url, TipSignal& tip,
                    const StopSignal& stop, const KeepGoing& keep_going = forever, const Published& published = {});

// What follows the pushed tips on the long-poll thread (--responsive: the next job's work is
// fetched there the moment a push arrives).
class TipFollower {
 public:
  virtual ~TipFollower() = default;
  // Long-poll thread: `height` is about to be published. What the follower will do for it is
  // settled here, before the grinding thread can see the tip and end its job.
  virtual void expect(std::uint64_t height) = 0;
  // Long-poll thread: `height` was just published, expect() told of it first. `fetch_client` is
  // the thread's own client for work fetches (kFetchClientLimits), whose requests the threads'
  // stop cuts. The next long-poll leaves once this returns.
  virtual void follow(std::uint64_t height, HttpClient& fetch_client) = 0;
};

// Sleeps 12 s, then sends the current hashrate; the first heartbeat leaves 12 s after start.
// Ends when `stop` is requested, without a heartbeat after it.
void heartbeat_loop(HttpClient& client, Clock& clock, const HeartbeatIdentity& identity,
                    const std::atomic<std::uint64_t>& hashrate_cell, const StopSignal& stop,
                    const KeepGoing& keep_going = forever);

// A cell shared with threads that are never stopped; it lives as long as any holder.
using SharedCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Owns the heartbeat and long-poll threads of a run. The references must outlive it. Its
// methods are called from the owner's thread.
class PoolThreads {
 public:
  // `follower`, when given, is told every published height on the long-poll thread.
  PoolThreads(HeartbeatIdentity identity, TipSignal& tip, const std::atomic<std::uint64_t>& hashrate_cell,
              StoppableHttpClientFactory make_client, Clock& clock, Console& console, TipFollower* follower = nullptr);
  ~PoolThreads() { stop(); }
  PoolThreads(const PoolThreads&) = delete;
  PoolThreads& operator=(const PoolThreads&) = delete;

  // Starts the heartbeat thread, then the long-poll thread, each with its own client (built here
  // with this object's stop: 5 s, bodies dropped unread; 35 s, bodies up to 64 KiB), and with a
  // follower a work-fetch client for it on the long-poll thread (15 s, 128 MiB; without one the
  // follower is not told). A thread whose client cannot be built is skipped without a word. If the system refuses a
  // thread, "failed to spawn thread: <reason>" goes to standard error and the process aborts. Once only.
  void start();
  // Requests the stop, which cuts a request in flight (the follower's fetch too) and ends the
  // pauses, and returns once both threads are joined, the long-poll first. Idempotent; nothing is
  // printed.
  void stop();

 private:
  HeartbeatIdentity identity_;
  std::string long_poll_base_;
  TipSignal& tip_;
  const std::atomic<std::uint64_t>& hashrate_;
  StoppableHttpClientFactory make_client_;
  Clock& clock_;
  Console& console_;
  TipFollower* follower_;
  StopSignal stop_;
  bool started_ = false;
  std::thread heartbeat_;
  std::thread long_poll_;
};

}  // namespace miner
