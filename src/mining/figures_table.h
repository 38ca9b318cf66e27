// Every figure of MinerFigures in one table: its name, where it lives, what kind of figure it is,
// its unit and its help text, and how each document shows it. The status report's writer and
// parser, /summary, /metrics and a rig's total read the figures through this table alone, so a new
// figure is one entry here (and the code that records it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "mining/pool_side_rate.h"
#include "mining/stats.h"

namespace miner::figures {

enum class Kind {
  Counter,  // grows over the run; a rig's total is the sum of its cards'
  Rate,     // per second, now; a rig's total is the sum; not shown for a card gone stale
  Reading,  // the card's last reading; not shown for a card gone stale; no rig total
  Gauge,    // a level of the one card; no rig total
  Ratio,    // a share of the card's counters; a rig's total is the same share of the summed counters
  Text,     // a name or state; in /metrics the label of a series of value 1
};

// The nested object of /summary a figure sits in; a group's entries are consecutive in the table.
enum class Group { none, shares, blocks, pool_side };
constexpr std::string_view group_name(Group group) {
  constexpr std::string_view kNames[] = {"", "shares", "blocks", "pool_side_hashrate"};
  return kNames[static_cast<std::size_t>(group)];
}

// The member a figure is read from and written to; the pool-side ones are members of
// MinerFigures::pool_side. An absent optional is a figure not known yet.
using Member = std::variant<std::string MinerFigures::*, bool MinerFigures::*, std::uint32_t MinerFigures::*,
                            std::uint64_t MinerFigures::*, double MinerFigures::*,
                            std::optional<double> MinerFigures::*, std::optional<std::uint32_t> MinerFigures::*,
                            std::optional<ThrottleReasons> MinerFigures::*, double PoolSideRate::*>;

struct Entry {
  std::string_view name;  // in the status report
  Member member;
  Kind kind;
  std::string_view unit;  // Prometheus base unit: the end of the metric's name; empty for a count
  Group group;
  std::string_view summary;  // the member name in /summary, inside `group`
  std::string_view metric;   // the name of its series in /metrics
  // Positions in the status report and in /metrics, which keep the order the documents have
  // always had; the table's own order is /summary's. A new figure takes the next of each.
  std::uint8_t report_at;
  std::uint8_t metric_at;
  std::string_view help;  // of the metric series; the entries of one series share it
  // A label telling this figure from the others of its series ("class" "stale"), or, for a Text
  // figure, the label that carries the text ("kernel").
  std::string_view label = {};
  std::string_view label_value = {};
};

// The one series of the four refusal classes.
inline constexpr std::string_view kRefusedHelp =
    "Shares the pool answered with another status, by class: stale (409), 4xx, 5xx, other";

// In /summary order.
inline constexpr Entry kTable[] = {
    {"kernel", &MinerFigures::kernel, Kind::Text, "", Group::none, "kernel", "miner_kernel_info", 0, 8,
     "The kernel variant in use", "kernel"},
    {"wave", &MinerFigures::wave, Kind::Gauge, "", Group::none, "wave", "miner_wave_size", 2, 7, "Nonces per wave"},
    {"device_rate", &MinerFigures::device_rate, Kind::Rate, "hps", Group::none, "device_hashrate",
     "miner_device_hashrate_hps", 3, 0, "Hashes (whole chains) per second of the last hashrate line"},
    {"chains", &MinerFigures::chains, Kind::Counter, "", Group::none, "chains", "miner_chains_total", 4, 1,
     "Nonces (whole chains) of every completed wave"},
    {"waves", &MinerFigures::waves, Kind::Counter, "", Group::none, "waves", "miner_waves_total", 5, 2,
     "Waves run, completed or failed"},
    {"failed_waves", &MinerFigures::failed_waves, Kind::Counter, "", Group::none, "failed_waves",
     "miner_waves_failed_total", 6, 3, "Waves the device failed"},
    {"last_wave_seconds", &MinerFigures::last_wave_seconds, Kind::Gauge, "seconds", Group::none, "last_wave_seconds",
     "miner_last_wave_seconds", 18, 4, "Duration of the last wave"},
    {"device_busy_seconds", &MinerFigures::device_busy_seconds, Kind::Counter, "seconds", Group::none,
     "device_busy_seconds", "miner_device_busy_seconds_total", 19, 5,
     "Seconds the device spent in waves, completed or failed"},
    {"results_invalid", &MinerFigures::results_invalid, Kind::Counter, "", Group::none, "results_invalid",
     "miner_results_invalid_total", 17, 6, "Results whose hash the CPU check did not confirm (--verify-results)"},
    {"results_beyond_first", &MinerFigures::results_beyond_first, Kind::Counter, "", Group::none,
     "results_beyond_first", "miner_wave_results_beyond_first_total", 29, 29,
     "Results a wave kept besides its first (--responsive)"},
    {"results_dropped", &MinerFigures::results_dropped, Kind::Counter, "", Group::none, "results_dropped",
     "miner_wave_results_dropped_total", 30, 30, "Qualifying nonces a wave found beyond the results it keeps"},

    {"accepted", &MinerFigures::shares_accepted, Kind::Counter, "", Group::shares, "accepted",
     "miner_shares_accepted_total", 7, 9, "Shares the pool accepted"},
    {"accepted_work", &MinerFigures::accepted_work, Kind::Counter, "", Group::shares, "accepted_work",
     "miner_accepted_work_total", 38, 38,
     "Expected hashes (chains) behind the accepted shares and blocks, 2^256/share target each: its rate is the "
     "pool-side hashrate"},
    {"stale", &MinerFigures::shares_stale, Kind::Counter, "", Group::shares, "stale", "miner_shares_refused_total", 8,
     10, kRefusedHelp, "class", "stale"},
    {"refused_4xx", &MinerFigures::shares_refused_client, Kind::Counter, "", Group::shares, "refused_4xx",
     "miner_shares_refused_total", 9, 11, kRefusedHelp, "class", "4xx"},
    {"refused_5xx", &MinerFigures::shares_refused_server, Kind::Counter, "", Group::shares, "refused_5xx",
     "miner_shares_refused_total", 10, 12, kRefusedHelp, "class", "5xx"},
    {"refused_other", &MinerFigures::shares_refused_other, Kind::Counter, "", Group::shares, "refused_other",
     "miner_shares_refused_total", 11, 13, kRefusedHelp, "class", "other"},
    {"failed", &MinerFigures::shares_failed, Kind::Counter, "", Group::shares, "failed", "miner_shares_failed_total",
     12, 14, "Shares sent without an answer"},
    {"last_accepted_share_time", &MinerFigures::last_accepted_share_time, Kind::Gauge, "seconds", Group::shares,
     "last_accepted_time", "miner_last_accepted_share_timestamp_seconds", 24, 15,
     "Wall time of the last accepted share, 0 before the first"},
    {"shares_found", &MinerFigures::shares_found, Kind::Counter, "", Group::shares, "found", "miner_shares_found_total",
     31, 31, "Shares the device found"},
    {"shares_sent", &MinerFigures::shares_sent, Kind::Counter, "", Group::shares, "sent", "miner_shares_sent_total", 32,
     32, "Shares whose sending ended, answered or not"},
    {"shares_given_up", &MinerFigures::shares_given_up, Kind::Counter, "", Group::shares, "given_up",
     "miner_shares_given_up_total", 33, 33, "Shares never answered and no longer tried"},
    {"shares_waiting", &MinerFigures::shares_waiting, Kind::Gauge, "", Group::shares, "waiting", "miner_shares_waiting",
     34, 34, "Shares queued or being sent"},

    {"blocks_found", &MinerFigures::blocks_found, Kind::Counter, "", Group::blocks, "found", "miner_blocks_found_total",
     13, 16, "Blocks the device found"},
    {"blocks_accepted", &MinerFigures::blocks_accepted, Kind::Counter, "", Group::blocks, "accepted",
     "miner_blocks_accepted_total", 14, 17, "Blocks accepted"},
    {"blocks_refused", &MinerFigures::blocks_refused, Kind::Counter, "", Group::blocks, "refused",
     "miner_blocks_refused_total", 15, 18, "Blocks refused with a status"},
    {"blocks_failed", &MinerFigures::blocks_failed, Kind::Counter, "", Group::blocks, "failed",
     "miner_blocks_failed_total", 16, 19, "Blocks given up without an answer"},
    {"blocks_sent", &MinerFigures::blocks_sent, Kind::Counter, "", Group::blocks, "sent", "miner_blocks_sent_total", 35,
     35, "Blocks whose sending ended, answered or not"},
    {"blocks_given_up", &MinerFigures::blocks_given_up, Kind::Counter, "", Group::blocks, "given_up",
     "miner_blocks_given_up_total", 36, 36, "Blocks never answered and no longer tried"},
    {"blocks_waiting", &MinerFigures::blocks_waiting, Kind::Gauge, "", Group::blocks, "waiting", "miner_blocks_waiting",
     37, 37, "Blocks queued or being sent"},

    {"pool_side_rate", &PoolSideRate::rate, Kind::Rate, "hps", Group::pool_side, "estimate",
     "miner_pool_side_hashrate_hps", 26, 20,
     "Hashes (chains) per second the pool credits: accepted shares and blocks times 2^256/share target over the "
     "time mined"},
    {"pool_side_lower", &PoolSideRate::lower, Kind::Rate, "hps", Group::pool_side, "lower_90",
     "miner_pool_side_hashrate_lower_hps", 27, 21,
     "Lower end of the 90% Poisson interval of the pool-side hashrate, in hashes (chains) per second"},
    {"pool_side_upper", &PoolSideRate::upper, Kind::Rate, "hps", Group::pool_side, "upper_90",
     "miner_pool_side_hashrate_upper_hps", 28, 22,
     "Upper end of the 90% Poisson interval of the pool-side hashrate, in hashes (chains) per second"},

    {"lost_fraction", &MinerFigures::lost_fraction, Kind::Ratio, "ratio", Group::none, "lost_work_ratio",
     "miner_lost_work_ratio", 20, 23,
     "Results refused (stale included), unanswered or given up, of all results sent or given up"},
    {"temperature", &MinerFigures::temperature, Kind::Reading, "celsius", Group::none, "temperature",
     "miner_gpu_temperature_celsius", 25, 24, "The card's last temperature reading"},
    // The limit is a setting, shown beside the reading it is compared with and hidden with it.
    {"temperature_limit", &MinerFigures::temperature_limit, Kind::Reading, "celsius", Group::none, "temperature_limit",
     "miner_gpu_temperature_limit_celsius", 50, 50,
     "The thermal guard's limit (--temp-max): a reading at or above it is hot; absent while the guard is disabled"},
    {"thermal_state", &MinerFigures::thermal_state, Kind::Text, "", Group::none, "thermal_state", "miner_thermal_state",
     1, 25, "1 for the thermal guard's state: disabled, unknown, ok, hot or paused (--temp-resume)", "state"},
    {"pool_reachable", &MinerFigures::pool_reachable, Kind::Reading, "", Group::none, "pool_reachable",
     "miner_pool_reachable", 39, 39,
     "1 while the pool (or node) answers; 0 from a request it left unanswered until it answers one again"},
    // The card's telemetry, read through the driver's management library with --api-bind; a
    // name or UUID not read is an absent series (its text empty).
    {"gpu_name", &MinerFigures::gpu_name, Kind::Reading, "", Group::none, "name", "miner_gpu_name_info", 40, 40,
     "1 for the card's name as the driver's management library reads it", "name"},
    {"gpu_uuid", &MinerFigures::gpu_uuid, Kind::Reading, "", Group::none, "uuid", "miner_gpu_uuid_info", 41, 41,
     "1 for the card's UUID as the driver's management library reads it", "uuid"},
    {"power_watts", &MinerFigures::power_watts, Kind::Reading, "watts", Group::none, "power_watts",
     "miner_gpu_power_watts", 42, 42, "The card's power draw"},
    {"power_limit_watts", &MinerFigures::power_limit_watts, Kind::Reading, "watts", Group::none, "power_limit_watts",
     "miner_gpu_power_limit_watts", 43, 43, "The power limit the card enforces"},
    {"sm_clock_mhz", &MinerFigures::sm_clock_mhz, Kind::Reading, "megahertz", Group::none, "sm_clock_mhz",
     "miner_gpu_sm_clock_megahertz", 44, 44, "The card's SM clock"},
    {"memory_clock_mhz", &MinerFigures::memory_clock_mhz, Kind::Reading, "megahertz", Group::none, "memory_clock_mhz",
     "miner_gpu_memory_clock_megahertz", 45, 45, "The card's memory clock"},
    {"fan_percent", &MinerFigures::fan_percent, Kind::Reading, "percent", Group::none, "fan_percent",
     "miner_gpu_fan_speed_percent", 46, 46, "The card's fan speed, percent of its maximum"},
    {"utilization_percent", &MinerFigures::utilization_percent, Kind::Reading, "percent", Group::none,
     "utilization_percent", "miner_gpu_utilization_percent", 47, 47,
     "Percent of the last sample period a kernel ran on the card"},
    {"throttle_reasons", &MinerFigures::throttle_reasons, Kind::Reading, "", Group::none, "throttle_reasons",
     "miner_gpu_throttle_reasons", 48, 48,
     "The card's clock throttle reasons as the management library's bit mask (4 sw_power_cap, 8 hw_slowdown, 32 "
     "sw_thermal_slowdown, 64 hw_thermal_slowdown, 128 hw_power_brake_slowdown; 0 none)"},
    {"hashes_per_joule", &MinerFigures::hashes_per_joule, Kind::Reading, "", Group::none, "hashes_per_joule",
     "miner_device_hashes_per_joule", 49, 49, "The device hashrate over the card's power draw: hashes per joule"},
    {"fee_seconds", &MinerFigures::fee_seconds, Kind::Counter, "seconds", Group::none, "fee_seconds",
     "miner_fee_seconds_total", 21, 26, "Seconds mined for the developer fee"},
    {"uptime_seconds", &MinerFigures::uptime_seconds, Kind::Gauge, "seconds", Group::none, "uptime_seconds",
     "miner_uptime_seconds", 22, 27, "Seconds since mining started"},
    {"start_time", &MinerFigures::start_time, Kind::Gauge, "seconds", Group::none, "start_time",
     "miner_process_start_time_seconds", 23, 28, "Wall time the miner started"},
};
inline constexpr std::size_t kCount = std::size(kTable);

// Calls `use` with a reference to the member `member` names in `figures` (const when it is).
template <typename Figures, typename Use>
decltype(auto) with_value(const Member& member, Figures& figures, Use&& use) {
  return std::visit(
      [&](auto pointer) -> decltype(auto) {
        if constexpr (std::is_same_v<decltype(pointer), double PoolSideRate::*>)
          return use(figures.pool_side.*pointer);
        else
          return use(figures.*pointer);
      },
      member);
}

// `total` + `part`; a count's sum stops at its type's largest value instead of wrapping.
template <typename T>
constexpr void add_saturating(T& total, T part) {
  if constexpr (std::is_unsigned_v<T>)
    total = part > std::numeric_limits<T>::max() - total ? std::numeric_limits<T>::max() : total + part;
  else
    total += part;
}

// Adds `card`'s figures of the kinds a rig sums, counters and (with `rates`) rates, to `rig`'s.
inline void add_to_total(MinerFigures& rig, const MinerFigures& card, bool rates = true) {
  for (const Entry& e : kTable) {
    if (e.kind != Kind::Counter && !(rates && e.kind == Kind::Rate)) continue;
    std::visit(
        [&](auto pointer) {
          if constexpr (std::is_same_v<decltype(pointer), double PoolSideRate::*>)
            add_saturating(rig.pool_side.*pointer, card.pool_side.*pointer);
          else if constexpr (std::is_arithmetic_v<std::remove_reference_t<decltype(rig.*pointer)>> &&
                             !std::is_same_v<std::remove_reference_t<decltype(rig.*pointer)>, bool>)
            add_saturating(rig.*pointer, card.*pointer);
        },
        e.member);
  }
}

// The table's indices in the order `position` gives them: every position from 0 once.
template <std::uint8_t Entry::*position>
constexpr std::array<std::size_t, kCount> order_by() {
  std::array<std::size_t, kCount> order{};
  for (std::size_t i = 0; i < kCount; ++i) order[kTable[i].*position] = i;
  return order;
}

namespace check {

constexpr bool is_permutation(std::uint8_t Entry::*position) {
  std::array<bool, kCount> seen{};
  for (const Entry& e : kTable) {
    if (e.*position >= kCount || seen[e.*position]) return false;
    seen[e.*position] = true;
  }
  return true;
}

constexpr bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Prometheus naming: a counter's name ends in _total, and before it (or at the end of a gauge's)
// stands the unit.
constexpr bool metric_names_follow_units() {
  for (const Entry& e : kTable) {
    std::string_view name = e.metric;
    if (!name.starts_with("miner_")) return false;
    if (e.kind == Kind::Counter) {
      if (!ends_with(name, "_total")) return false;
      name.remove_suffix(std::string_view("_total").size());
    }
    if (!e.unit.empty() && !(ends_with(name, e.unit) && ends_with(name.substr(0, name.size() - e.unit.size()), "_")))
      return false;
  }
  return true;
}

constexpr bool groups_are_consecutive() {
  for (std::size_t i = 0; i < kCount; ++i)
    for (std::size_t j = i + 1; j < kCount; ++j)
      if (kTable[i].group != Group::none && kTable[j].group == kTable[i].group &&
          kTable[j - 1].group != kTable[i].group)
        return false;
  return true;
}

// What sums into a rig's total is a number.
constexpr bool totals_are_numbers() {
  for (const Entry& e : kTable)
    if ((e.kind == Kind::Counter || e.kind == Kind::Rate) &&
        !(std::holds_alternative<std::uint64_t MinerFigures::*>(e.member) ||
          std::holds_alternative<double MinerFigures::*>(e.member) ||
          std::holds_alternative<double PoolSideRate::*>(e.member)))
      return false;
  return true;
}

}  // namespace check

static_assert(check::is_permutation(&Entry::report_at), "report positions: each from 0 once");
static_assert(check::is_permutation(&Entry::metric_at), "metric positions: each from 0 once");
static_assert(check::metric_names_follow_units());
static_assert(check::groups_are_consecutive());
static_assert(check::totals_are_numbers());

}  // namespace miner::figures
