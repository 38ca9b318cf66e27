// Reading test fixtures from tests/fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace miner::test {

inline std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::string(MINER_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace miner::test
