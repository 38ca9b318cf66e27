// A CLI11 check for numeric options: plain decimal within the range of T. The parser alone also
// takes 0x.., 0b.. and digit separators, saturates some out-of-range values and reads a leading 0
// as octal, so a value that passes is handed on in its canonical form ("010" as "10").
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace miner {

template <typename T>
CLI::Validator decimal() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::string_view digits = value;
        if (std::is_signed_v<T> && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
        const bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!plain) return "expected a decimal number, got '" + value + "'";
        T parsed{};
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (ec != std::errc() || end != value.data() + value.size())
          return "'" + value + "' is out of range (" + std::to_string(std::numeric_limits<T>::min()) + " to " +
                 std::to_string(std::numeric_limits<T>::max()) + ")";
        value = std::to_string(parsed);
        return std::string();
      },
      "", "decimal");
}

}  // namespace miner
