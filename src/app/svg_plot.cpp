/*
 * Draws a series of optional readings as an inline SVG line chart. svg_plot takes a value range
 * from plot_scale, writes the frame and the two range labels, then has plot_path turn the readings
 * into path data within that range. Missing and non-finite readings neither affect the range nor
 * get drawn; they leave gaps in the line.
 */
#include "app/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace miner {
namespace {

std::string coordinate(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Room above and below the path for the labels.
constexpr double kMargin = 14;

}  // namespace

PlotScale plot_scale(const std::vector<std::optional<double>>& points, bool from_zero) {
  std::optional<double> least, greatest;
  for (const auto& p : points) {
    if (!p || !std::isfinite(*p)) continue;
    least = least ? std::min(*least, *p) : *p;
    greatest = greatest ? std::max(*greatest, *p) : *p;
  }
  if (!greatest) return {};
  PlotScale scale;
  // Readings of 0 only give 0 to 1, so the range keeps a height; a greatest reading of 50 gives a
  // top of 55.
  if (from_zero) {
    scale.low = std::min(0.0, *least);
    scale.high = *greatest > scale.low ? *greatest * 1.1 : scale.low + 1;
    return scale;
  }
  scale.low = *least - 5;
  scale.high = *greatest + 5;
  return scale;
}

std::string plot_path(const std::vector<std::optional<double>>& points, const PlotFrame& frame, PlotScale scale) {
  // At least two slots, so that the step below does not divide by zero.
  const std::size_t slots = std::max<std::size_t>(frame.slots, 2);
  const std::size_t shown = std::min(points.size(), slots);
  const std::size_t first_point = points.size() - shown;
  // A short series ends at the right edge: 3 points in 5 slots at width 100 land at x 50, 75 and
  // 100. A long one loses its earliest points.
  const std::size_t first_slot = slots - shown;
  const double step = frame.width / static_cast<double>(slots - 1);
  const double span = scale.high > scale.low ? scale.high - scale.low : 1;
  const double inner = frame.height - 2 * kMargin;

  std::string d;
  bool in_segment = false;
  std::size_t segment_points = 0;
  auto end_segment = [&] {
    // A lone point is only a move, which strokes nothing; the zero-length line lets round or
    // square caps show it as a dot.
    if (in_segment && segment_points == 1) d += " h0";
    in_segment = false;
    segment_points = 0;
  };
  for (std::size_t i = 0; i < shown; ++i) {
    const std::optional<double>& p = points[first_point + i];
    if (!p || !std::isfinite(*p)) {
      end_segment();
      continue;
    }
    const double x = static_cast<double>(first_slot + i) * step;
    // SVG's y grows downwards, so scale.high lands kMargin below the top edge and scale.low
    // kMargin above the bottom one.
    const double y = kMargin + inner * (1 - (std::clamp(*p, scale.low, scale.high) - scale.low) / span);
    if (!d.empty() && !in_segment) d += ' ';
    d += in_segment ? " L" : "M";
    d += coordinate(x) + "," + coordinate(y);
    in_segment = true;
    ++segment_points;
  }
  end_segment();
  return d;
}

std::string svg_plot(const std::vector<std::optional<double>>& points, const PlotFrame& frame,
                     std::string (*label)(double), const std::string& attributes) {
  const PlotScale scale = plot_scale(points, frame.from_zero);
  const std::string w = coordinate(frame.width), h = coordinate(frame.height);
  // The attributes, like the label texts below, go in unescaped, so they must already be valid
  // markup.
  std::string out = "<svg viewBox=\"0 0 " + w + " " + h + "\" width=\"" + w + "\" height=\"" + h + "\" role=\"img\" " +
                    attributes + ">";
  out += "<rect class=\"frame\" x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h + "\"/>";
  const bool any = std::any_of(points.begin(), points.end(), [](const auto& p) { return p.has_value(); });
  if (any) {
    out += "<text x=\"4\" y=\"11\">" + label(scale.high) + "</text>";
    out += "<text x=\"4\" y=\"" + coordinate(frame.height - 3) + "\">" + label(scale.low) + "</text>";
  } else {
    out += "<text x=\"4\" y=\"" + coordinate(frame.height / 2) + "\">no points yet</text>";
  }
  out += "<path d=\"" + plot_path(points, frame, scale) + "\"/>";
  out += "</svg>";
  return out;
}

}  // namespace miner
