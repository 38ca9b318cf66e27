#include "app/option_suggestion.h"

#include <algorithm>

namespace miner {
namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest_option(std::string_view given, const std::vector<std::string>& known) {
  given = given.substr(0, given.find('='));
  if (given.size() < 3 || std::find(known.begin(), known.end(), given) != known.end()) return std::nullopt;
  std::vector<std::string> starting;
  for (const std::string& name : known)
    if (name.starts_with(given)) starting.push_back(name);
  if (starting.size() == 1) return starting.front();
  if (!starting.empty()) return std::nullopt;  // the start of several names: no guess
  // Short names are near too many others: one edit for up to four letters, two beyond.
  const std::size_t limit = given.size() - 2 <= 4 ? 1 : 2;
  std::optional<std::string> best;
  std::size_t best_distance = limit + 1;
  for (const std::string& name : known) {
    const std::size_t distance = edit_distance(given, name);
    if (distance < best_distance) {
      best_distance = distance;
      best = name;
    }
  }
  return best;
}

}  // namespace miner
