// Integers beyond 64 bits. A work document keeps its "batch" as any JSON value, which holds such
// an integer as a double; simdjson's parsers reject it as text that is no JSON at all, so the
// readers recognise it themselves inside a batch.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace miner::json {

// `token` is a JSON integer (-?(0|[1-9][0-9]*)) outside the int64 and uint64 ranges whose value a
// double still holds (at most about 1.8e308 in magnitude).
bool is_wide_integer(std::string_view token);

// Replaces each wide integer of the JSON value that starts at `text[from]` (white space may precede
// it) by "0" and spaces, the same length, so that a parser's verdict on the result is its verdict on
// the text with those integers taken as JSON. Strings are left alone; the scan ends with that value,
// or at the end of `text` when its brackets never close, and changes nothing else.
void zero_wide_integers(std::span<char> text, std::size_t from);

}  // namespace miner::json
