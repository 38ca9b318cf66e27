// The grind and job loops over fakes, in either mode: the default mode's inline host, or
// --responsive's host, with the poll and temperature steps taken by the test (no threads).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "mining/inline_host.h"
#include "mining/mining_context.h"
#include "mining/responsive.h"
#include "support/fake_command.h"
#include "tests/mining/fakes.h"

namespace miner::test {

// The payout address of the rig's pool mode.
inline const std::string kRigUser(64, 'a');

// Pool mode for kRigUser: waves of 100 nonces in 64-thread blocks, a poll every 5 s.
inline RunConfig rig_pool_config(bool responsive) {
  RunConfig c;
  c.worker = "rig";
  c.wave = 100;
  c.tpb = 64;
  c.poll_interval = 5;
  c.responsive = responsive;
  c.mode = PoolMode{"http://127.0.0.1:8090", Address{}, kRigUser};
  return c;
}

struct LoopRig {
  explicit LoopRig(RunConfig c)
      : config(std::move(c)), ctx{config,      clock,  console,     device, work,
                                  mode_host(), events, thermometer, tip,    hashrate_cell} {}

  RunConfig config;
  FakeClock clock;
  RecordingConsole console;
  FakeCommandRunner commands;
  FakeDevice device{clock};
  FakeWorkSource work;
  RecordingSink sink;
  RecordingEvents events;
  std::atomic<std::uint64_t> tip_cell{0};
  std::atomic<std::uint64_t> hashrate_cell{0};
  // Its abort raises the device's flag, as the run's does with --responsive.
  TipSignal tip{tip_cell, [this] { device.raise_abort(); }};
  Thermometer thermometer{commands, config.gpu_index, events};
  // The temperature thread's reading (--responsive's, or the default mode's once the tool timed
  // out), taken by the test with temperature.read_now(); the default mode's starts are counted.
  Thermometer watch_thermometer{commands, config.gpu_index, events};
  TemperatureWatch temperature{watch_thermometer, clock};
  struct CountedReads final : TemperatureReads {
    void start() override { ++starts; }
    int starts = 0;
  } reads;
  InlineHost inline_host{config, clock, console, work, sink, events, thermometer, temperature, reads};
  // --responsive: what the poll thread fetches.
  FakeWorkSource poll_work;
  PollWatch poll{poll_work, clock, console, config.poll_interval, tip};
  // --responsive: what a pushed tip's follower fetches (the client it is handed is not used).
  FakeWorkSource push_work;
  PushFetch push{kRigUser, [this](HttpClient&, std::string_view address) { return push_work.fetch(address); }};
  ThermalGuard guard{config, clock, console};
  SubmissionQueue submissions{clock, console, events, &tip};
  ResponsiveHost responsive_host{device, tip, poll, push, temperature, guard, submissions};
  MiningContext ctx;

  // The host of the configured mode.
  MiningHost& mode_host() {
    if (config.responsive) return responsive_host;
    return inline_host;
  }
  std::vector<std::string> out() const { return console.texts(Stream::Out); }
  std::vector<std::string> err() const { return console.texts(Stream::Err); }
};

}  // namespace miner::test
