// What every batch the readers accept must satisfy: both writers give text that reads back as
// the same batch, and the sorted form is exactly what a value tree with sorted objects prints.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/batch.h"
#include "core/json_write.h"
#include "core/work_document.h"
#include "fuzz_check.h"

namespace miner::test {

inline void check_batch_round_trip(const Batch& batch) {
  std::string declared;
  write_batch(declared, batch);
  const Result<Batch> again = read_batch_text(declared);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value() == batch);

  std::string sorted;
  write_batch_sorted(sorted, batch);
  const Result<Batch> again_sorted = read_batch_text(sorted);
  FUZZ_CHECK(again_sorted.ok());
  FUZZ_CHECK(again_sorted.value() == batch);
  FUZZ_CHECK(nlohmann::json::parse(declared).dump() == sorted);
}

// Text a reader accepted is one valid JSON document, by an independent parser.
inline void check_valid_json(std::string_view text) { FUZZ_CHECK(nlohmann::json::accept(text)); }

}  // namespace miner::test
