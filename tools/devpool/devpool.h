// The devpool service: every endpoint as a function from the request's parts to a reply, plus
// the timers: a new tip every block period on a fixed cadence from start-up (accepted blocks add
// tips of their own in between), a summary every summary period. The HTTP layer only
// routes; tests call these directly. Thread-safe, apart from the clock it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chain.h"
#include "pool_key.h"
#include "util/clock.h"
#include "util/console.h"
#include "verify.h"
#include "worker_stats.h"

namespace miner::devpool {

struct DevpoolConfig {
  ChainSettings chain;
  unsigned share_bits = 0;                                    // the share target's difficulty, for the stats
  Clock::Duration block_period = std::chrono::seconds(52);    // zero: tips move only after blocks
  Clock::Duration summary_period = std::chrono::seconds(10);  // zero: no summaries
  std::chrono::milliseconds longpoll_hold{30'000};            // how long a long-poll at the tip is held
  std::size_t longpoll_limit = 64;                            // long-polls held at once
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  // A tip's work document, sent as it is kept (without a copy per request) in place of `body`.
  std::shared_ptr<const std::string> document = nullptr;
};

class Devpool {
 public:
  // `clock` and `console` outlive the service.
  Devpool(const DevpoolConfig& config, const PoolKey& key, Clock& clock, Console& console);

  // GET /pool/work?address=&worker=&sig=: the work document, once the signature holds.
  Reply pool_work(const std::optional<std::string>& address, const std::optional<std::string>& worker,
                  const std::optional<std::string>& sig);
  // GET /api/work: the work document without share_target.
  Reply node_work();
  // GET /pool/longpoll?height=: at once when `height` is not the tip's; at the tip, held until
  // the tip moves or the hold time passes. Answers {"height":N} with the tip's height. At most
  // config.longpoll_limit are held at once (each holds a server thread); one more is answered at
  // once with the tip, as an off-tip one is.
  Reply long_poll(const std::optional<std::string>& height);
  // POST /pool/heartbeat.
  Reply heartbeat(std::string_view body);
  // POST /pool/share: a result below the share target.
  Reply share(std::string_view body);
  // POST /pool/submit: a result below the block target; an accepted one moves the tip.
  Reply block(std::string_view body);
  // POST /api/internal/submit_batch: a solved batch document on its own, below the block target.
  Reply node_block(std::string_view body);

  // Runs whatever timer is due: the timed tip move, the summary lines.
  void tick();
  // One "devpool: summary ..." line per worker.
  void print_summary();
  // Releases held long-polls; later ones are answered at once.
  void stop();

  Chain& chain() { return chain_; }

 private:
  Reply pool_result(std::string_view body, ResultKind kind);
  // `worker` as shown; `address` as parsed or, when it did not parse, as sent.
  Reply verified_result(const Batch& solved, ResultKind kind, const std::string& worker, const std::string& address,
                        Sender sender);
  // Counts and prints the rejection; `detail` is "nonce=N" or a reader's message.
  Reply reject(Rejection r, std::string_view what, const std::string& worker, const std::string& address, Sender sender,
               std::string_view detail);
  std::uint64_t timestamp();
  void print_tip(const Tip& tip, std::string_view cause);

  DevpoolConfig config_;
  PoolKey key_;
  Clock& clock_;
  Console& console_;
  Chain chain_;
  WorkerStats stats_;
  std::atomic<std::size_t> held_long_polls_{0};

  std::mutex timer_mutex_;
  Clock::Instant next_tip_at_;
  Clock::Instant next_summary_at_;
};

}  // namespace miner::devpool
