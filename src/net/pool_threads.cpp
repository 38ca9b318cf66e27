#include "net/pool_threads.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "net/request_urls.h"

namespace miner {

Clock::Duration long_poll_once(HttpClient& client, std::string_view pool_base_url,
                               std::atomic<std::uint64_t>& tip_cell) {
  TipSignal tip(tip_cell);
  return long_poll_once(client, pool_base_url, tip);
}

Clock::Duration long_poll_once(HttpClient& client, std::string_view pool_base_url, TipSignal& tip) {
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
  if (answer.height) tip.publish(*answer.height);
  return Clock::Duration::zero();
}

void long_poll_loop(HttpClient& client, Clock& clock, std::string_view pool_base_url,
                    std::atomic<std::uint64_t>& tip_cell, const KeepGoing& keep_going) {
  TipSignal tip(tip_cell);
  long_poll_loop(client, clock, pool_base_url, tip, keep_going);
}

void long_poll_loop(HttpClient& client, Clock& clock, std::string_view pool_base_url, TipSignal& tip,
                    const KeepGoing& keep_going) {
  int quick_answers = 0;  // in a row
  while (keep_going()) {
    const Clock::Instant started = clock.now();
    const Clock::Duration pause = long_poll_once(client, pool_base_url, tip);
    if (pause > Clock::Duration::zero()) {  // no answer, or 404: paused long enough
      quick_answers = 0;
      clock.sleep(pause);
      continue;
    }
    const Clock::Duration took = clock.now() - started;
    quick_answers = took <= kLongPollQuickAnswer ? quick_answers + 1 : 0;
    if (quick_answers >= kLongPollQuickAnswersBeforePacing && took < kLongPollQuickAnswer)
      clock.sleep(kLongPollQuickAnswer - took);
  }
}

void heartbeat_loop(HttpClient& client, Clock& clock, const HeartbeatIdentity& identity,
                    const std::atomic<std::uint64_t>& hashrate_cell, const KeepGoing& keep_going) {
  while (keep_going()) {
    clock.sleep(kHeartbeatInterval);
    send_heartbeat(client, identity, hashrate_cell.load(std::memory_order_relaxed));
  }
}

namespace {

template <typename Body>
void spawn_detached(Body body, Console& console) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    std::abort();
  }
}

}  // namespace

void start_pool_threads(const HeartbeatIdentity& identity, SharedCell tip_cell, SharedCell hashrate_cell,
                        const HttpClientFactory& make_client, std::shared_ptr<Clock> clock, Console& console) {
  auto tip = std::make_shared<TipSignal>(*tip_cell);
  start_pool_threads(identity, std::move(tip_cell), std::move(tip), std::move(hashrate_cell), make_client,
                     std::move(clock), console);
}

void start_pool_threads(const HeartbeatIdentity& identity, SharedCell tip_cell, std::shared_ptr<TipSignal> tip,
                        SharedCell hashrate_cell, const HttpClientFactory& make_client, std::shared_ptr<Clock> clock,
                        Console& console) {
  if (auto client = make_client(kHeartbeatClientLimits)) {
    spawn_detached([client = std::move(client).value(), identity, cell = std::move(hashrate_cell),
                    clock] { heartbeat_loop(*client, *clock, identity, *cell); },
                   console);
  }
  if (auto client = make_client(kLongPollClientLimits)) {
    spawn_detached(
        [client = std::move(client).value(), base = trim_base_url(identity.pool_base_url), cell = std::move(tip_cell),
         tip = std::move(tip), clock = std::move(clock)] {
          (void)cell;  // held for the signal, which refers to it
          long_poll_loop(*client, *clock, base, *tip);
        },
        console);
  }
}

}  // namespace miner
