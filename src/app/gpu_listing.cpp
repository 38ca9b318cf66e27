#include "app/gpu_listing.h"

#include <algorithm>
#include <string_view>

#include "core/text.h"
#include "util/printable.h"

namespace miner {
namespace {

constexpr std::string_view kUuidOpen = " (UUID: ";

// The card of a line past its "GPU ": "0: NAME (UUID: GPU-...)", or nothing for another form.
std::optional<ListedGpu> listed_card(std::string_view rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 || rest.substr(digits, 2) != ": ") return std::nullopt;
  ListedGpu card;
  for (const char c : rest.substr(0, digits)) card.index = card.index * 10 + static_cast<unsigned>(c - '0');
  const std::string_view described = trim_unicode_whitespace(rest.substr(digits + 2));
  const std::size_t open = described.rfind(kUuidOpen);
  if (open == std::string_view::npos || !described.ends_with(')')) return std::nullopt;
  const std::string_view name = trim_unicode_whitespace(described.substr(0, open));
  const std::size_t uuid_at = open + kUuidOpen.size();
  const std::string_view uuid = described.substr(uuid_at, described.size() - 1 - uuid_at);
  if (name.empty() || uuid.empty() || uuid.find_first_of(" ()") != std::string_view::npos) return std::nullopt;
  card.name = std::string(name);
  card.uuid = std::string(uuid);
  return card;
}

}  // namespace

GpuListing list_gpus(CommandRunner& runner) {
  auto listed = runner.run("nvidia-smi", {"-L"});
  GpuListing listing;
  unsigned count = 0;
  if (listed) {
    // Only "GPU " matters to the count, which no replacement of invalid UTF-8 can create or
    // destroy, and invalid bytes are never white space: the raw bytes give the decoded text's
    // answer. A name is kept as its bytes came, as any other label value is.
    std::string_view rest = listed->out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim_leading_unicode_whitespace(line);
      if (!line.starts_with("GPU ")) continue;
      ++count;
      auto card = listed_card(line.substr(4));
      if (card && std::none_of(listing.gpus.begin(), listing.gpus.end(),
                               [&](const ListedGpu& g) { return g.index == card->index; }))
        listing.gpus.push_back(std::move(*card));
    }
  }
  if (count > 0) {
    listing.cards = count;
    return listing;
  }
  listing.gpus.clear();
  if (!listed) {
    listing.problem = listed.error().one_line();
    return listing;
  }
  const std::string& said = listed->out.empty() ? listed->err : listed->out;
  const std::string first = printable_body(said.substr(0, said.find('\n')), 120);
  if (!listed->exited)
    listing.problem = "ended by a signal";
  else if (listed->exit_code != 0)
    listing.problem = "exit status " + std::to_string(listed->exit_code) + (first.empty() ? "" : ": " + first);
  else
    listing.problem = first.empty() ? std::string("no card listed") : "no card listed: " + first;
  return listing;
}

unsigned count_gpus(CommandRunner& runner) { return list_gpus(runner).cards; }

}  // namespace miner
