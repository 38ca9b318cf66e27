// Small batch documents for reader tests, written as text with `$H` standing for a Hash32 array.
#pragma once

#include <string>

namespace miner::test {

// `$H` becomes 32 zero bytes as a JSON array; `$h` the bytes 0..31.
inline std::string expand(std::string text) {
  std::string zeros = "[0", counting = "[0";
  for (int i = 1; i < 32; ++i) {
    zeros += ",0";
    counting += "," + std::to_string(i);
  }
  zeros += "]";
  counting += "]";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'H' || text[i + 1] == 'h')) {
      out += text[i + 1] == 'H' ? zeros : counting;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A batch document holding `transactions` (a JSON array), followed by `more` members (",...").
inline std::string batch_text(const std::string& transactions, const std::string& more = "") {
  return expand(R"({"prev_corvane":$h,"transactions":)" + transactions +
                R"(,"extension":{"nonce":0,"final_hash":$H},"timestamp":1,"target":$H,"prev_header_hash":$H)" + more +
                "}");
}

// A batch whose one transaction is a Reveal with these inputs, witnesses and outputs (JSON arrays).
inline std::string reveal_batch(const std::string& inputs, const std::string& witnesses, const std::string& outputs) {
  return batch_text(R"([{"Reveal":{"inputs":)" + inputs + R"(,"witnesses":)" + witnesses + R"(,"outputs":)" + outputs +
                    R"(,"salt":$H}}])");
}

// A JSON byte array of `n` bytes, all `value`.
inline std::string byte_array(std::size_t n, int value = 7) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(value);
  }
  return text + "]";
}

}  // namespace miner::test
