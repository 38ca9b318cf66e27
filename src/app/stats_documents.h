// The stats API's two documents, written from a snapshot of each GPU's figures: the Prometheus
// text exposition (/metrics) and one JSON object (/summary).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/gpu_listing.h"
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

// What the stats API shows: each GPU's figures; their total (one card's total is its figures);
// for a rig, what the supervisor adds per card (one entry per GPU, or none for one card); and the
// cards "nvidia-smi -L" listed, where the process has that list (none for a pinned instance).
struct StatsView {
  std::vector<MinerFigures> figures;
  MinerFigures total;
  std::vector<RigChild> children;
  std::vector<ListedGpu> listed;
};

// The view of one card's figures, which are its total too.
StatsView card_view(MinerFigures figures, std::vector<ListedGpu> listed = {});

// Every figure per GPU, labelled gpu and worker, the name and UUID of each GPU listed
// (miner_gpu_info), and build_info; through prometheus-cpp's registry and text serializer. With
// children, the supervisor's series per card.
std::string metrics_text(const StatsView& view, const BuildInfo& build);

// {"build":{...},"total":{...},"gpus":[{"gpu":0,"worker":"...","stale":false,...}]}, compact,
// members in a fixed order, the same for one card as for a rig: one card is never stale, has no
// restarts and no last exit. "total" holds the figures a total has (counters, rates, ratios).
std::string summary_json(const StatsView& view, const BuildInfo& build);

}  // namespace miner
