// What "nvidia-smi -L" lists: how many cards, and each card's name and UUID.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace miner {

// One card of the list, from its line "GPU 0: NVIDIA GeForce RTX 3060 (UUID: GPU-...)".
struct ListedGpu {
  unsigned index = 0;
  std::string name;
  std::string uuid;
  bool operator==(const ListedGpu&) const = default;
};

// What "nvidia-smi -L" listed: the cards, never less than 1 (also when the tool cannot run), and
// when it listed none, why: the tool's error, its exit status and first line, or that it listed
// no card. `gpus` holds the name and UUID of each card whose line has both, in the order listed;
// a card's line of another form counts the card alone.
struct GpuListing {
  unsigned cards = 1;
  std::optional<std::string> problem;
  std::vector<ListedGpu> gpus;
};
GpuListing list_gpus(CommandRunner& runner);

// list_gpus(runner).cards.
unsigned count_gpus(CommandRunner& runner);

}  // namespace miner
