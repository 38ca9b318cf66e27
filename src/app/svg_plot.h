// A series of the status page drawn as inline SVG: one path over a fixed number of slots, the
// newest at the right edge, a gap where a point is missing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace miner {

struct PlotFrame {
  double width = 560;
  double height = 120;
  std::size_t slots = 360;  // the points the plot has room for; fewer fill its right end
  bool from_zero = true;    // the scale starts at 0 (a rate), or fits the points (a temperature)
};

// The range the points are drawn against: [0 or a little below the least, a little above the
// greatest]; [0, 1] without a point.
struct PlotScale {
  double low = 0;
  double high = 1;
};
PlotScale plot_scale(const std::vector<std::optional<double>>& points, bool from_zero);

// The path data: "M x,y L x,y ..." with a new "M" after each gap, a lone point as "M x,y h0" (a
// dot under a round line cap); empty without a point. Coordinates to one decimal.
std::string plot_path(const std::vector<std::optional<double>>& points, const PlotFrame& frame, PlotScale scale);

// <svg> of the frame's size with a frame, the scale's ends as labels (written by `label`), and the
// path; `attributes` (already escaped) go into the svg element.
std::string svg_plot(const std::vector<std::optional<double>>& points, const PlotFrame& frame,
                     std::string (*label)(double), const std::string& attributes);

}  // namespace miner
