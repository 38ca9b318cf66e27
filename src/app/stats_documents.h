// The stats API's two documents, written from a snapshot of each GPU's figures: the Prometheus
// text exposition (/metrics) and one JSON object (/summary).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mining/stats.h"
#include "util/child_process.h"

namespace miner {

struct BuildInfo {
  std::string version;
  std::string device;  // "cuda" or "cpu"
  bool pool_locked = true;
};

// What a supervisor adds per card. A stale card's rates and temperature are not shown: its last
// report is too old for them to be current.
struct RigChild {
  bool stale = false;
  std::uint64_t restarts = 0;
  std::optional<ChildExit> last_exit;  // how the card's last instance ended; nothing before any has
};

// Every figure per GPU, labelled gpu and worker, plus build_info; through prometheus-cpp's registry
// and text serializer.
// `rig`, when not empty, has one entry per GPU.
std::string metrics_text(std::span<const MinerFigures> gpus, const BuildInfo& build,
                         std::span<const RigChild> rig = {});

// {"build":{...},"gpus":[{"gpu":0,"worker":"...",...}]}, compact, members in a fixed order.
// With `rig`: "stale", "restarts" and "last_exit" members per GPU.
std::string summary_json(std::span<const MinerFigures> gpus, const BuildInfo& build,
                         std::span<const RigChild> rig = {});

}  // namespace miner
