// The work of a pushed tip in --responsive mode: fetched by the long-poll thread the moment the
// push arrives, while the grinding thread stops the wave in flight, and decoded there with its
// mining input computed, so that the next job starts as soon as it is. The job loop takes the
// fetch's outcome as that of its own next fetch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mining/mining_host.h"
#include "net/http.h"
#include "net/pool_threads.h"
#include "util/error.h"
#include "util/stop_signal.h"

namespace miner {

class PushFetch final : public TipFollower {
 public:
  // Fetches the work for an address over a client: in the run, an HttpWorkSource's fetch.
  using Fetch = std::function<Result<FetchedWork>(HttpClient& client, std::string_view address)>;

  // Fetches for `address`, the payout address of the run's own jobs (a fee job's next job is most
  // likely one of them, and one pushed to during one of them most likely too).
  PushFetch(std::string address, Fetch fetch) : address_(std::move(address)), fetch_(std::move(fetch)) {}

  // Grinding thread: a job at `height` starts; the first push above its height is fetched for. An
  // outcome not taken, and a fetch still in flight, are dropped.
  void begin_job(std::uint64_t height);

  // Job loop: the outcome of the fetch the latest push above the last job's height brought
  // about, for a job for `address`, waiting for it while it is in flight (until `stop`, when given,
  // is requested: nothing then). Nothing, and the outcome is dropped, when there is none, for a job
  // for another address than the fetch's (not waited for), and when the work fetched is below the
  // pushed height: the loop then fetches as it would without a push.
  std::optional<Result<HandedWork>> take(std::string_view address, const StopSignal* stop);

  // Whether the loop waits for the fetch in flight before taking. mutex_ held.
  bool awaited(std::string_view address) const;

  // Long-poll thread: a tip at `height` is about to be published. Above the current job's height
  // and every height fetched for since it began, its fetch is claimed: from here on the next job
  // for the address waits for it (a job ended by that tip may look before follow() starts).
  // Without a job yet, nothing.
  void expect(std::uint64_t height) override;
  // Long-poll thread: a tip at `height` was published. When expect() claimed its fetch, fetches its
  // work over `fetch_client` here and now, and computes its mining input.
  void follow(std::uint64_t height, HttpClient& fetch_client) override;

 private:
  struct Job {
    std::uint64_t height = 0;
    std::uint64_t generation = 0;
  };

  const std::string address_;
  const Fetch fetch_;

  std::mutex mutex_;
  std::condition_variable settled_;  // a fetch in flight ended
  std::optional<Job> job_;           // the latest job begun; guarded by mutex_, as all below
  std::uint64_t generation_ = 0;
  std::uint64_t fetched_for_ = 0;  // the highest height fetched for during the job
  std::optional<Job> in_flight_;   // the job the fetch claimed or in flight was made during
  std::uint64_t claimed_ = 0;      // the height expect() claimed a fetch for, until follow() makes it
  std::optional<Result<HandedWork>> outcome_;
};

}  // namespace miner
