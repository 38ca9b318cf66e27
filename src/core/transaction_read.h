// Readers for the records inside a batch, over the shared JSON reader (internal to core).
#pragma once

#include "core/json_read.h"
#include "core/transaction.h"

namespace miner {

// Each returns false with the failure recorded in `r`; `out` is then unspecified.
bool read_transaction(json::Reader& r, json::od::value v, Transaction& out);
bool read_coinbase_output(json::Reader& r, json::od::value v, CoinbaseOutput& out);
bool read_input_reveal(json::Reader& r, json::od::value v, InputReveal& out);
bool read_output(json::Reader& r, json::od::value v, Output& out);
bool read_witness(json::Reader& r, json::od::value v, Witness& out);

}  // namespace miner
