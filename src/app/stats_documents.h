// The stats API's two documents, written from a snapshot of each GPU's figures: the Prometheus
// text exposition (/metrics) and one JSON object (/summary).
#pragma once

#include <span>
#include <string>

#include "mining/stats.h"

namespace miner {

struct BuildInfo {
  std::string version;
  std::string device;  // "cuda" or "cpu"
  bool pool_locked = true;
};

// Every figure per GPU, labelled gpu and worker, plus build_info; through prometheus-cpp's registry
// and text serializer.
std::string metrics_text(std::span<const MinerFigures> gpus, const BuildInfo& build);

// {"build":{...},"gpus":[{"gpu":0,"worker":"...",...}]}, compact, members in a fixed order.
std::string summary_json(std::span<const MinerFigures> gpus, const BuildInfo& build);

}  // namespace miner
