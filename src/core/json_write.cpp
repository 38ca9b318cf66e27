#include "core/json_write.h"

#include <charconv>

namespace miner {

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    char buf[4];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, bytes[i]);
    out.append(buf, end);
  }
  out.push_back(']');
}

}  // namespace miner
