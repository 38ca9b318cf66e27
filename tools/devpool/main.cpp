// Entry of corvane-devpool: options, the public key of this build's signing seed, the HTTP server,
// and the main thread as the timer until SIGINT or SIGTERM stops everything cleanly.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/hex.h"
#include "devpool.h"
#include "difficulty.h"
#include "http_endpoints.h"
#include "limited_server.h"
#include "options.h"
#include "pool_public_key.h"
#include "util/clock.h"
#include "util/console.h"

namespace {

using namespace miner;
using namespace miner::devpool;

// Bounds how late a due timer is noticed while the loop is idle. A stop signal ends the wait
// early, so it does not delay shutdown.
constexpr std::chrono::milliseconds kTickPeriod{100};

// The share difficulty is passed on twice, as a target for checking hashes and as a bit count for
// the statistics; both must come from the same option. Fields not set here, such as
// longpoll_limit, keep their defaults.
DevpoolConfig config_of(const DevpoolOptions& o) {
  DevpoolConfig c;
  c.chain.shape = o.shape;
  // For example, 8 bits gives a first byte of 0x01 followed by zeros, which a hash is below only
  // when its first byte is zero.
  c.chain.block_target = target_for_bits(o.block_bits);
  c.chain.share_target = target_for_bits(o.share_bits);
  c.chain.start_height = o.start_height;
  c.share_bits = o.share_bits;
  c.block_period = saturating_seconds(o.block_secs);
  c.summary_period = saturating_seconds(o.summary_secs);
  c.longpoll_hold = std::chrono::duration_cast<std::chrono::milliseconds>(saturating_seconds(o.longpoll_secs));
  return c;
}

ServerLimits limits_of(const DevpoolOptions& o) {
  ServerLimits l;
  l.request_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(saturating_seconds(o.request_secs));
  l.connections_per_address = o.conns_per_address;
  return l;
}

// Waits up to `period` for SIGINT or SIGTERM (blocked in every thread); the signal, or 0.
int wait_for_stop_signal(const sigset_t& signals, std::chrono::milliseconds period) {
  // Split into seconds and a remainder because tv_nsec must stay below one billion: 1500 ms
  // becomes 1 s and 500'000'000 ns.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const int sig = sigtimedwait(&signals, nullptr, &timeout);
  // sigtimedwait returns -1 on a timeout or an interruption; both become 0, which the caller takes
  // as time for another tick.
  return sig > 0 ? sig : 0;
}

int run(int argc, char** argv, Console& console) {
  OptionsOutcome parsed = parse_devpool_options(argc, argv, console);
  if (!parsed.options) return parsed.exit_status;
  const DevpoolOptions& options = *parsed.options;

  auto key = PoolKey::from_public_key(build::kPoolPublicKey, build::kPoolSigDomain);
  if (!key) {
    console.err("Error: " + key.error().multi_line());
    return 1;
  }

  // Blocked before any thread starts, so only the main thread's sigtimedwait receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads started later inherit this mask. Left unblocked, either signal would end the process
  // by its default action, skipping the shutdown steps and the last summary.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declaration order matters: locals are destroyed in reverse, so the server goes before the pool
  // its routes refer to, and the pool before its clock.
  SystemClock clock;
  Devpool pool(config_of(options), *key, clock, console);
  LimitedServer server(limits_of(options));
  route_endpoints(server, pool);

  int port = options.port;
  // Port 0 lets the system choose, and the chosen port is what gets printed. Failure of either
  // form ends as a port of 0 or less, handled once below.
  if (port == 0) {
    port = server.bind_to_any_port(options.listen);
  } else if (!server.bind_to_port(options.listen, port)) {
    port = -1;
  }
  if (port <= 0) {
    console.err("Error: cannot listen on " + options.listen + ":" + std::to_string(options.port));
    return 1;
  }

  console.out("devpool: listening on http://" + options.listen + ":" + std::to_string(port));
  console.out("devpool: block target " + std::to_string(options.block_bits) + " bits (" +
              encode_hex(target_for_bits(options.block_bits)) + "), share target " +
              std::to_string(options.share_bits) + " bits (" + encode_hex(target_for_bits(options.share_bits)) +
              "), tip every " + (options.block_secs ? std::to_string(options.block_secs) + " s" : "block only") +
              " and after each block");
  console.out("devpool: tip height=" + std::to_string(pool.chain().tip()->height));

  // listen_after_bind blocks until the server stops, so it gets its own thread and this one stays
  // free for timers and signals. The port is already bound, so a bind failure has been reported
  // before this point.
  std::thread serving([&server] { server.listen_after_bind(); });
  int sig = 0;
  while ((sig = wait_for_stop_signal(signals, kTickPeriod)) == 0) pool.tick();

  // Long-polls are released first, since a worker held in one could otherwise keep the join
  // waiting for up to the hold time. The final summary follows the join, so it includes results
  // from requests that were still being served.
  pool.stop();
  server.stop();
  serving.join();
  pool.print_summary();
  console.out(std::string("devpool: stopped (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  miner::StdConsole console;
  return run(argc, argv, console);
}
