/*
 * Builds the status page as one string, appended in page order: head, pool line, table, plots,
 * footer. status_page_html drives it: card_row turns each entry of view.figures into a table row,
 * total_row adds the last row from view.total, and plot draws two figures per card from the
 * history. Small helpers format the numbers, and cell writes a dash wherever it is handed no text.
 * Text from the view and the build is escaped as it becomes markup, so cell takes finished HTML
 * and must not escape it again. Nothing is kept between calls.
 */
#include "app/status_page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/html_escape.h"
#include "app/supervisor.h"
#include "app/svg_plot.h"

namespace miner {
namespace {

constexpr const char* kDash = "\u2014";

// The class names are those the functions below write (stale, total, unknown, hot, up, down,
// temperature), so a rename has to be made on both sides. The sheet sits in the page itself
// because kStatusPageHeaders lets no outside style load.
constexpr const char* kStyle =
    "body{font:13px/1.4 system-ui,sans-serif;margin:16px 20px;color:#1d2430;background:#f6f7f9}"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:20px 0 8px}"
    ".meta{color:#5a6472;margin:0 0 12px}"
    "table{border-collapse:collapse;background:#fff;width:100%}"
    "th,td{padding:4px 6px;border-bottom:1px solid #dde1e6;text-align:right;white-space:nowrap;vertical-align:top}"
    "th{background:#eceff3;font-weight:600}"
    "td.text,th.text{text-align:left}td[data-field=card]{white-space:normal;min-width:12em}td.unknown{color:#8a94a3}"
    "tr.stale td{color:#8a94a3}tr.total td{font-weight:600;border-top:2px solid #b8c0cc}"
    ".uuid{display:block;color:#5a6472;font-size:11px}small{display:block;color:#5a6472;font-size:11px}"
    ".pool{margin:10px 0;font-weight:600}.pool.down{color:#b3261e}.pool.up{color:#1e7a3c}"
    ".hot{color:#b3261e;font-weight:600}"
    ".plots{display:flex;flex-wrap:wrap;gap:12px}"
    "figure{margin:0;background:#fff;padding:8px;border:1px solid #dde1e6}"
    "figcaption{font-size:12px;color:#5a6472;margin-bottom:4px}"
    "svg{max-width:100%;height:auto}svg rect.frame{fill:#fbfcfd;stroke:#dde1e6}"
    "svg path{fill:none;stroke:#2563c9;stroke-width:1.5;stroke-linecap:round;stroke-linejoin:round}"
    "svg.temperature path{stroke:#c2410c}svg text{font-size:10px;fill:#5a6472}"
    "footer{margin-top:16px;color:#8a94a3;font-size:12px}";

// The shortest text that reads back as `v`, for data-value.
std::string number(double v) {
  // to_chars would write inf or nan here; null is easier for a reader of data-value to tell from a
  // number.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // The shortest form may be one with an exponent: 100000 gives 1e+05, which a reader of
  // data-value has to accept. It takes at most 24 characters for a double, so the buffer is large
  // enough.
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Three significant digits or so, with a metric prefix: "5.63 kH/s".
std::string with_prefix(double v, const char* unit) {
  static constexpr const char* kPrefixes[] = {"", "k", "M", "G", "T", "P"};
  std::size_t p = 0;
  // The limit is 999.5, not 1000, because from there on rounding would show four digits: 999.5
  // becomes 0.9995 k and is shown as 1.00 k. The loop ends at the last prefix, so a still larger
  // value just gets more digits.
  while (std::abs(v) >= 999.5 && p + 1 < std::size(kPrefixes)) {
    v /= 1000;
    ++p;
  }
  // The steps sit where rounding would add a digit: 9.994 keeps two decimals (9.99), 9.995 gets
  // one (10.0) and 99.5 gets none (100).
  const int decimals = std::abs(v) >= 99.5 ? 0 : std::abs(v) >= 9.995 ? 1 : 2;
  // Without this, zero would be shown as 0.00.
  if (v == 0) return std::string("0 ") + unit;
  return fixed(v, decimals) + " " + kPrefixes[p] + unit;
}

std::string rate_label(double v) { return html_escape(with_prefix(v, "H/s")); }
std::string temperature_label(double v) { return fixed(v, 0) + " \u00b0C"; }

// One cell: its field, its shown text (already escaped) and its value for machines; a dash when
// the text is nothing.
std::string cell(const char* field, const std::optional<std::string>& shown, const std::optional<double>& value = {},
                 const char* css = nullptr) {
  std::string out = "<td data-field=\"";
  out += field;
  out += "\"";
  std::string classes = css ? css : "";
  // Added to the caller's class, not put in its place: an absent worker gets "text unknown" and
  // stays aligned left.
  if (!shown) classes += classes.empty() ? "unknown" : " unknown";
  if (!classes.empty()) out += " class=\"" + classes + "\"";
  // The value is left out along with the text, so a dash never carries a number.
  if (shown && value) out += " data-value=\"" + number(*value) + "\"";
  out += ">";
  out += shown ? *shown : kDash;
  out += "</td>";
  return out;
}

// An empty string counts as not known: the nothing returned here makes cell write its dash.
std::optional<std::string> text_of(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return html_escape(s);
}

// The result is markup, the rate with its interval in a small element, so it goes to cell as it
// is.
std::string pool_side_text(const PoolSideRate& p) {
  return with_prefix(p.rate, "H/s") + "<small>90 %: " + with_prefix(p.lower, "H/s") + " \u2013 " +
         with_prefix(p.upper, "H/s") + "</small>";
}

// Matches by the GPU's index, not by its place in the list. The pointer leads into view.listed and
// holds only as long as that does; null when the card is not listed.
const ListedGpu* listed_card(const StatsView& view, std::uint32_t gpu) {
  const auto it =
      std::find_if(view.listed.begin(), view.listed.end(), [&](const ListedGpu& l) { return l.index == gpu; });
  return it == view.listed.end() ? nullptr : &*it;
}

// Writes the row of view.figures[i]; i must be in range. A stale card's rates and readings become
// dashes, while its share counts, restarts and last exit stay. The cells must keep the order of
// the header in status_page_html, thirteen in all.
std::string card_row(const StatsView& view, std::size_t i) {
  const MinerFigures& f = view.figures[i];
  // children is matched to figures by position and may be shorter or empty; a default RigChild
  // then takes the place of the absent entry.
  const RigChild child = i < view.children.size() ? view.children[i] : RigChild{};
  const bool current = !child.stale;  // a stale card's rates and readings are not current
  const ListedGpu* listed = listed_card(view, f.gpu);
  // The driver's name and UUID, or nvidia-smi's listing of the card.
  const std::string name = current && !f.gpu_name.empty() ? f.gpu_name : listed ? listed->name : "";
  // Name and UUID fall back separately, so a reported name can stand beside a listed UUID.
  const std::string uuid = current && !f.gpu_uuid.empty() ? f.gpu_uuid : listed ? listed->uuid : "";

  std::string row = "<tr class=\"card";
  if (child.stale) row += " stale";
  row += "\" data-gpu=\"" + std::to_string(f.gpu) + "\" data-stale=\"" + (child.stale ? "true" : "false") + "\">";
  std::string gpu_text = std::to_string(f.gpu);
  if (child.stale) gpu_text += " <small>no report</small>";
  row += cell("gpu", gpu_text, f.gpu);
  // Built by hand and not with cell, because name and UUID each need a data-field of their own
  // inside the one table cell. Without a name its span holds the dash; without a UUID its span is
  // left out.
  std::string card = "<td data-field=\"card\" class=\"text\"><span data-field=\"name\">" +
                     (name.empty() ? std::string(kDash) : html_escape(name)) + "</span>";
  if (!uuid.empty()) card += "<span class=\"uuid\" data-field=\"uuid\">" + html_escape(uuid) + "</span>";
  row += card + "</td>";
  row += cell("worker", text_of(f.worker), {}, "text");
  if (current) {
    row +=
        cell("device_rate", with_prefix(static_cast<double>(f.device_rate), "H/s"), static_cast<double>(f.device_rate));
    row += cell("pool_side_rate", pool_side_text(f.pool_side), f.pool_side.rate);
  } else {
    row += cell("device_rate", std::nullopt);
    row += cell("pool_side_rate", std::nullopt);
  }
  const std::optional<std::uint32_t> temperature = current ? f.temperature : std::nullopt;
  row += temperature ? cell("temperature", std::to_string(*temperature) + " \u00b0C", *temperature)
                     : cell("temperature", std::nullopt);
  // The state may be left over from a card that no longer reports, so the red class below also
  // asks for current.
  const bool hot = f.thermal_state == "hot" || f.thermal_state == "paused";
  row += cell("thermal_state", current ? text_of(f.thermal_state) : std::nullopt, {},
              hot && current ? "text hot" : "text");
  const std::optional<double> power = current ? f.power_watts : std::nullopt;
  row += power ? cell("power", fixed(*power, 0) + " W", *power) : cell("power", std::nullopt);
  const std::optional<double> efficiency = current ? f.hashes_per_joule : std::nullopt;
  row +=
      efficiency ? cell("efficiency", with_prefix(*efficiency, "H/J"), *efficiency) : cell("efficiency", std::nullopt);
  // data-value goes through a double, which is exact for counts up to 2^53.
  row += cell("shares_accepted", std::to_string(f.shares_accepted), static_cast<double>(f.shares_accepted));
  row += cell("shares_refused", std::to_string(f.shares_refused()), static_cast<double>(f.shares_refused()));
  // Dashes and not zeros: a 0 would say that restarts are being counted.
  if (view.children.empty()) {  // one card: no supervisor restarts it
    row += cell("restarts", std::nullopt);
    row += cell("last_exit", std::nullopt, {}, "text");
  } else {
    row += cell("restarts", std::to_string(child.restarts), static_cast<double>(child.restarts));
    row += cell("last_exit",
                child.last_exit ? std::optional(html_escape(exit_status_text(*child.last_exit))) : std::nullopt, {},
                "text");
  }
  return row + "</tr>";
}

// Takes its sums from view.total and adds up nothing itself. The empty cells stand under
// temperature, thermal, power and efficiency, and under restarts and last exit, so that the row
// keeps the header's thirteen columns.
std::string total_row(const StatsView& view) {
  const MinerFigures& t = view.total;
  std::string row = "<tr class=\"total\">";
  row += "<td data-field=\"gpu\" class=\"text\">" + std::string(view.children.empty() ? "total" : "rig") + "</td>";
  row += cell("card", std::to_string(view.figures.size()) + (view.figures.size() == 1 ? " card" : " cards"),
              static_cast<double>(view.figures.size()), "text");
  row += cell("worker", text_of(t.worker), {}, "text");
  row +=
      cell("device_rate", with_prefix(static_cast<double>(t.device_rate), "H/s"), static_cast<double>(t.device_rate));
  row += cell("pool_side_rate", pool_side_text(t.pool_side), t.pool_side.rate);
  row += "<td></td><td></td><td></td><td></td>";
  row += cell("shares_accepted", std::to_string(t.shares_accepted), static_cast<double>(t.shares_accepted));
  row += cell("shares_refused", std::to_string(t.shares_refused()), static_cast<double>(t.shares_refused()));
  row += "<td></td><td></td></tr>";
  return row;
}

// Whether the pool answers every card that reports; which ones it does not.
std::string pool_line(const StatsView& view) {
  std::vector<std::uint32_t> down;
  bool any_current = false;
  for (std::size_t i = 0; i < view.figures.size(); ++i) {
    // A stale card says nothing current about the pool, so it counts neither as answered nor as
    // down.
    if (i < view.children.size() && view.children[i].stale) continue;
    any_current = true;
    if (!view.figures[i].pool_reachable) down.push_back(view.figures[i].gpu);
  }
  // Asked before down.empty(): with no current card that list is empty too, and the page would
  // claim that the pool answers.
  if (!any_current)
    return "<p class=\"pool\" data-field=\"pool\" data-value=\"unknown\">pool: " + std::string(kDash) +
           " (no card reports)</p>";
  if (down.empty()) return "<p class=\"pool up\" data-field=\"pool\" data-value=\"reachable\">pool: answering</p>";
  std::string cards;
  // Cards 0 and 2 give "GPU 0, GPU 2".
  for (const std::uint32_t gpu : down) cards += (cards.empty() ? "GPU " : ", GPU ") + std::to_string(gpu);
  return "<p class=\"pool down\" data-field=\"pool\" data-value=\"unreachable\">pool: not answering (" + cards +
         "): results are being lost</p>";
}

std::string plot(const std::vector<HistoryPoint>& points, std::size_t capacity, std::uint32_t gpu, bool rate) {
  std::vector<std::optional<double>> values;
  values.reserve(points.size());
  // A point without a reading stays in as an empty value, so the points after it keep their
  // places.
  for (const HistoryPoint& p : points) values.push_back(rate ? p.rate : p.temperature);
  // data-points counts readings, not points: three points of which one is empty give 2.
  const auto shown = std::count_if(values.begin(), values.end(), [](const auto& v) { return v.has_value(); });
  PlotFrame frame;
  // The capacity, not the number of points so far, so the frame's slots stay the same while the
  // history fills.
  frame.slots = capacity;
  frame.from_zero = rate;
  const std::string series = rate ? "rate" : "temperature";
  const std::string attributes = "class=\"" + series + "\" data-gpu=\"" + std::to_string(gpu) + "\" data-series=\"" +
                                 series + "\" data-points=\"" + std::to_string(shown) + "\"";
  return "<figure><figcaption>GPU " + std::to_string(gpu) + (rate ? " device rate" : " temperature") + "</figcaption>" +
         svg_plot(values, frame, rate ? rate_label : temperature_label, attributes) + "</figure>";
}

// "hour", "N minutes", "minute", "N seconds" (whole ones, the unit the largest that divides it).
std::string span_text(Clock::Duration d) {
  // For one, the number is dropped so that the text fits its sentences: "Last hour", "One point
  // every minute".
  const auto whole = [](long long n, const char* unit) {
    return n == 1 ? std::string(unit) : std::to_string(n) + " " + unit + "s";
  };
  // The units are tried from the largest down: 5,400,000 ms is no whole number of hours and gives
  // "90 minutes", 90,000 ms gives "90 seconds", 1,500 ms gives "1.50 seconds". Every unit divides
  // zero, so the ms > 0 tests keep it from becoming "0 hours"; it ends as "0 seconds".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms > 0 && ms % 3'600'000 == 0) return whole(ms / 3'600'000, "hour");
  if (ms > 0 && ms % 60'000 == 0) return whole(ms / 60'000, "minute");
  if (ms % 1000 == 0) return whole(ms / 1000, "second");
  return fixed(static_cast<double>(ms) / 1000, 2) + " seconds";
}

}  // namespace

std::string status_page_html(const StatsView& view, const CardHistory& history, const BuildInfo& build) {
  const std::string worker = html_escape(view.total.worker);
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kStatusPageReloadSeconds) + "\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<title>" + worker + " \u2014 corvane-gpu-miner</title>";
  out += "<style>" + std::string(kStyle) + "</style></head>\n<body>";
  out += "<h1>corvane-gpu-miner: " + worker + "</h1>";
  out += "<p class=\"meta\">version " + html_escape(build.version) + ", " + html_escape(build.device) + " device, " +
         std::to_string(view.figures.size()) + (view.figures.size() == 1 ? " card" : " cards") + "</p>";
  out += pool_line(view);
  out +=
      "<table><thead><tr><th>GPU</th><th class=\"text\">card</th><th class=\"text\">worker</th>"
      "<th>device rate</th><th>pool-side rate</th><th>temperature</th><th class=\"text\">thermal</th>"
      "<th>power</th><th>efficiency</th><th>accepted</th><th>refused</th><th>restarts</th>"
      "<th class=\"text\">last exit</th></tr></thead>\n<tbody>";
  for (std::size_t i = 0; i < view.figures.size(); ++i) out += card_row(view, i) + "\n";
  out += "</tbody><tfoot>" + total_row(view) + "</tfoot></table>\n";

  // The time the history can hold, not what it holds yet: a period of 10 s and a capacity of 360
  // give "Last hour" from the first page on.
  const Clock::Duration span = history.period() * static_cast<std::int64_t>(history.capacity());
  out += "<h2>Last " + span_text(span) + "</h2><div class=\"plots\">";
  for (std::size_t i = 0; i < view.figures.size(); ++i) {
    // The history is asked by the card's place in view.figures, while the caption shows its GPU
    // number, so the history must be kept in the same order as the figures.
    const std::vector<HistoryPoint> points = history.points(i);
    out += plot(points, history.capacity(), view.figures[i].gpu, true);
    out += plot(points, history.capacity(), view.figures[i].gpu, false);
  }
  // Takes the same constant as the refresh tag in the head, so the interval stated here is the one
  // the browser is given.
  out += "</div>\n<footer>One point every " + span_text(history.period()) + "; this page reloads every " +
         std::to_string(kStatusPageReloadSeconds) +
         " s. The same figures: /summary (JSON), /metrics (Prometheus).</footer>";
  out += "</body></html>\n";
  return out;
}

}  // namespace miner
