// Random edits of a work document, for the readers' robustness tests.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "support/fixtures.h"

namespace miner::test {

// The fixture with every transaction and output variant, in compact form.
inline std::string compact_every_variant() {
  return nlohmann::ordered_json::parse(read_fixture("work/every-variant.json")).dump();
}

// `text` after one to three edits at random places, each a byte replaced, removed or inserted,
// a new byte taken from `alphabet`.
inline std::string randomly_edited(std::string text, std::string_view alphabet, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = rng() % text.size();
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        text[at] = c;
        break;
      case 1:
        text.erase(at, 1);
        break;
      default:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
    }
  }
  return text;
}

}  // namespace miner::test
