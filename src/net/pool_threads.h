// The two pool notification threads: the long-poll, which publishes each new tip height
// in the tip cell, and the heartbeat, which reports the hashrate cell every 12 seconds.
// Each loop is a plain function over its seams; one pass of each is a function of its own
// so tests drive them with a fake client and a fake clock. The requests themselves are in
// net/pool_protocol.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "net/http.h"
#include "net/pool_protocol.h"
#include "net/tip_signal.h"
#include "util/clock.h"
#include "util/console.h"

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

// One long-poll: asks with the height in `tip_cell`, stores any height the answer carries
// (smaller ones too) and returns the pause before the next request: 3 s after no response,
// 30 s after a 404, none after any other status.
Clock::Duration long_poll_once(HttpClient& client, std::string_view pool_base_url,
                               std::atomic<std::uint64_t>& tip_cell);
// The same, publishing the answer's height through `tip` (whose cell it asks with).
Clock::Duration long_poll_once(HttpClient& client, std::string_view pool_base_url, TipSignal& tip);

// Asked before every pass; the threads pass `forever`, tests a counter.
using KeepGoing = std::function<bool()>;
inline bool forever() { return true; }

// long_poll_once after long_poll_once, with its pauses and the pacing of quick answers.
void long_poll_loop(HttpClient& client, Clock& clock, std::string_view pool_base_url,
                    std::atomic<std::uint64_t>& tip_cell, const KeepGoing& keep_going = forever);
void long_poll_loop(HttpClient& client, Clock& clock, std::string_view pool_base_url, TipSignal& tip,
                    const KeepGoing& keep_going = forever);

// Sleeps 12 s, then sends the current hashrate; the first heartbeat leaves 12 s after start.
void heartbeat_loop(HttpClient& client, Clock& clock, const HeartbeatIdentity& identity,
                    const std::atomic<std::uint64_t>& hashrate_cell, const KeepGoing& keep_going = forever);

// The cells the pool threads share with the main thread; they live as long as any holder.
using SharedCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Starts the heartbeat thread, then the long-poll thread, each detached with its own
// client (built here: 5 s, bodies dropped unread; 35 s, bodies up to 64 KiB) and its own
// copies of the texts. A thread whose client cannot be built is skipped without a word. If the system refuses a thread,
// "failed to spawn thread: <reason>" goes to standard error and the process aborts.
void start_pool_threads(const HeartbeatIdentity& identity, SharedCell tip_cell, SharedCell hashrate_cell,
                        const HttpClientFactory& make_client, std::shared_ptr<Clock> clock, Console& console);
// The same, the long-poll publishing through `tip`, a signal over `tip_cell`.
void start_pool_threads(const HeartbeatIdentity& identity, SharedCell tip_cell, std::shared_ptr<TipSignal> tip,
                        SharedCell hashrate_cell, const HttpClientFactory& make_client, std::shared_ptr<Clock> clock,
                        Console& console);

}  // namespace miner
