// Scripted children for the supervisor's loop: each start is recorded, and the test ends a child,
// makes its state unreadable or lets it ignore a stop through the state it keeps after the
// supervisor has dropped the child. Not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "support/scripted_clock.h"
#include "util/child_process.h"

namespace miner::test {

// One started child, as the test sees and steers it.
struct FakeChildState {
  ChildCommand command;
  unsigned card = 0;  // the command's --gpu-index
  int pid = 0;
  std::size_t started_after_sleeps = 0;                 // the clock's sleeps before the start
  std::optional<ChildExit> exit;                        // none while it runs
  bool check_fails = false;                             // try_wait() fails
  bool ignores_stop = false;                            // keeps running after SIGINT or SIGTERM
  std::vector<std::pair<int, Clock::Instant>> signals;  // every signal sent, and when
};

class FakeSpawner final : public ChildSpawner {
 public:
  // The children take the time of their signals from `clock`.
  explicit FakeSpawner(ScriptedClock& clock) : clock_(clock) {}

  // Fails the attempts in `failing`; otherwise starts a child with the pid 4100 + the number of
  // children started before it, and runs `on_start` on its state.
  Result<std::unique_ptr<Child>> spawn(const ChildCommand& command) override;

  // The state of the `n`-th (0-based) child started for `card`, or null.
  std::shared_ptr<FakeChildState> nth(unsigned card, std::size_t n) const;
  // The card of each child started, in order.
  std::vector<unsigned> cards_started() const;

  std::set<std::size_t> failing;  // 0-based start attempts that fail
  std::size_t attempts = 0;
  std::vector<std::shared_ptr<FakeChildState>> started;
  std::function<void(FakeChildState&)> on_start;

 private:
  ScriptedClock& clock_;
};

}  // namespace miner::test
