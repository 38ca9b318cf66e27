// The JSON bodies of the POST requests, written straight to compact text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/batch.h"

namespace miner {

// POST /pool/heartbeat: {"address":..,"hashrate":..,"sig":..,"worker":..}.
std::string heartbeat_body(std::string_view address, std::uint64_t hashrate, std::string_view sig,
                           std::string_view worker);

// POST /pool/share and /pool/submit: {"batch":..,"miner_addr":..,"sig":..,"worker":..} with
// the members of every object, the batch's included, in ascending byte order of their names.
std::string submission_body(const Batch& solved, std::string_view miner_addr, std::string_view sig,
                            std::string_view worker);

// POST /api/internal/submit_batch: the batch document alone, members in declaration order.
std::string node_submission_body(const Batch& solved);

}  // namespace miner
