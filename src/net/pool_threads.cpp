#include "net/pool_threads.h"

#include <simdjson.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "net/request_bodies.h"
#include "net/request_urls.h"

namespace miner {

std::optional<std::uint64_t> read_long_poll_height(std::string_view body) {
  simdjson::dom::parser parser;
  const simdjson::padded_string text{body};
  simdjson::dom::object object;
  if (parser.parse(text).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::uint64_t> height;
  for (const auto field : object) {
    if (field.key != "height") continue;
    std::uint64_t value = 0;
    if (height || field.value.get_uint64().get(value) != simdjson::SUCCESS) return std::nullopt;
    height = value;
  }
  return height;
}

Clock::Duration long_poll_once(HttpClient& client, std::string_view pool_base_url,
                               std::atomic<std::uint64_t>& tip_cell) {
  const std::uint64_t height = tip_cell.load(std::memory_order_relaxed);
  auto response = client.get(long_poll_url(pool_base_url, height));
  if (!response) return kLongPollNoResponsePause;
  if (response->status == 404) return kLongPollNotFoundPause;
  if (const auto tip = read_long_poll_height(response->body)) tip_cell.store(*tip, std::memory_order_relaxed);
  return Clock::Duration::zero();
}

void send_heartbeat(HttpClient& client, const HeartbeatIdentity& identity, std::uint64_t hashrate) {
  const std::string sig = sign_pool_address(identity.address_text, identity.signer);
  const std::string body = heartbeat_body(identity.address_text, hashrate, sig, identity.worker);
  // Heartbeats are fire and forget: no status, no body, no failure is looked at.
  static_cast<void>(client.post_json(request_url(identity.pool_base_url, kPoolHeartbeatPath), body));
}

void long_poll_loop(HttpClient& client, Clock& clock, std::string_view pool_base_url,
                    std::atomic<std::uint64_t>& tip_cell, const KeepGoing& keep_going) {
  while (keep_going()) {
    const Clock::Duration pause = long_poll_once(client, pool_base_url, tip_cell);
    if (pause > Clock::Duration::zero()) clock.sleep(pause);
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
  if (auto client = make_client(kHeartbeatTimeLimit)) {
    spawn_detached([client = std::move(client).value(), identity, cell = std::move(hashrate_cell),
                    clock] { heartbeat_loop(*client, *clock, identity, *cell); },
                   console);
  }
  if (auto client = make_client(kLongPollTimeLimit)) {
    spawn_detached(
        [client = std::move(client).value(), base = trim_base_url(identity.pool_base_url), cell = std::move(tip_cell),
         clock = std::move(clock)] { long_poll_loop(*client, *clock, base, *cell); },
        console);
  }
}

}  // namespace miner
