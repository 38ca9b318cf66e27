/*
 * Turns a StatusReport into one JSON object and back. Both directions rest on figures::kTable:
 * figures::with_value hands a table entry's figure to WriteFigure or ReadFigure, whose overload
 * for its type does the work. share_work and the three wave times are handled by name beside the
 * table. An absent optional is left out when writing and stays empty when reading, while one bad
 * value fails the whole report.
 */
#include "app/status_report.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "core/json_object.h"
#include "mining/figures_table.h"

namespace miner {
namespace {

// In bytes, and shared by both directions: a text cut by WriteFigure is just short enough for
// ReadFigure.
constexpr std::size_t kMaxText = 64;
// Places in figures::kTable, ordered by report_at. Only the writer follows this order; the reader
// takes members in any.
constexpr auto kSendOrder = figures::order_by<&figures::Entry::report_at>();

Error bad(std::string_view what) { return Error("status report: " + std::string(what)); }

// One figure as a member of the report; an absent one is left out.
struct WriteFigure {
  JsonObject& m;
  std::string_view name;
  void operator()(const std::string& v) const { m.text(name, std::string_view(v).substr(0, kMaxText)); }
  void operator()(bool v) const { m.boolean(name, v); }
  void operator()(std::uint32_t v) const { m.u64(name, v); }
  void operator()(std::uint64_t v) const { m.u64(name, v); }
  void operator()(double v) const { m.number(name, v); }
  void operator()(ThrottleReasons v) const { m.u64(name, v.mask); }
  template <typename T>
  void operator()(const std::optional<T>& v) const {
    if (v) (*this)(*v);
  }
};

namespace od = simdjson::ondemand;

// Reads a member's value into a figure of its type: a text of at most kMaxText bytes, a
// non-negative integer within the figure's range, a finite non-negative number.
struct ReadFigure {
  od::value& value;
  bool operator()(std::string& out) const {
    std::string_view s;
    // get() returns an error code, so true means failure. The view leads into the parser's memory,
    // hence the copy into out.
    if (value.get_string().get(s) || s.size() > kMaxText) return false;
    out = std::string(s);
    return true;
  }
  bool operator()(bool& out) const { return !value.get_bool().get(out); }
  bool operator()(ThrottleReasons& out) const { return !value.get_uint64().get(out.mask); }
  bool operator()(std::uint64_t& out) const { return !value.get_uint64().get(out); }
  bool operator()(std::uint32_t& out) const {
    std::uint64_t n = 0;
    // Read as 64 bits first, so that 4294967296 is refused instead of wrapping to 0.
    if (value.get_uint64().get(n) || n > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  bool operator()(double& out) const {
    double d = 0;
    if (value.get_double().get(d) || !std::isfinite(d) || d < 0) return false;
    out = d;
    return true;
  }
  // A member that is present must hold a value: null fails like any wrong kind. The figure is set
  // only after the read succeeds.
  template <typename T>
  bool operator()(std::optional<T>& out) const {
    T v{};
    if (!(*this)(v)) return false;
    out = v;
    return true;
  }
};

}  // namespace

std::string encode_status_report(const StatusReport& report) {
  std::string out;
  JsonObject m(out, NonFinite::Zero);
  for (const std::size_t i : kSendOrder) {
    const figures::Entry& e = figures::kTable[i];
    figures::with_value(e.member, report.figures, WriteFigure{m, e.name});
  }
  // These four names are repeated in parse_status_report. With a rename on one side only, the
  // reader would pass the member over as unknown and no error would show it.
  WriteFigure{m, "share_work"}(report.figures.share_work);
  WriteFigure{m, "wave_in_flight_seconds"}(report.wave_in_flight_seconds);
  WriteFigure{m, "longest_wave_seconds"}(report.longest_wave_seconds);
  WriteFigure{m, "last_wave_age_seconds"}(report.last_wave_age_seconds);
  m.close();
  return out;  // every member is bounded: the texts are cut, the numbers at most 24 characters
}

Result<StatusReport> parse_status_report(std::string_view line) {
  if (line.size() >= kMaxStatusReport) return bad("too long");
  // simdjson may read past the end of its input, so the line is copied with padding. This copy and
  // the parser must outlive every view and value taken from them below.
  const simdjson::padded_string text(line);
  od::parser parser;
  od::document doc;
  // On-demand parsing does not check the whole document here; errors further in surface as members
  // are read, so each step below tests its own result.
  if (parser.iterate(text).get(doc)) return bad("not JSON");
  od::object object;
  if (doc.get_object().get(object)) return bad("not an object");
  StatusReport report;
  // A member given twice is read twice and the last one stands. An empty object passes and gives a
  // default report.
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return bad("unreadable member name");
    od::value value;
    if (field.value().get(value)) return bad("unreadable value");
    const ReadFigure read{value};
    bool ok = true;
    if (key == "share_work") {
      ok = read(report.figures.share_work);
    } else if (key == "wave_in_flight_seconds") {
      ok = read(report.wave_in_flight_seconds);
    } else if (key == "longest_wave_seconds") {
      ok = read(report.longest_wave_seconds);
    } else if (key == "last_wave_age_seconds") {
      ok = read(report.last_wave_age_seconds);
    } else {
      const auto* entry = std::find_if(std::begin(figures::kTable), std::end(figures::kTable),
                                       [&](const figures::Entry& e) { return e.name == key; });
      // An unknown member's value is passed over by the iteration.
      if (entry != std::end(figures::kTable)) ok = figures::with_value(entry->member, report.figures, read);
    }
    // The name comes from the sender, so it is cut to keep the message short.
    if (!ok) return bad("bad value of " + std::string(key.substr(0, kMaxText)));
  }
  // OUT_OF_BOUNDS means the input is used up; anything after the closing brace, such as a second
  // object, is refused.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return bad("trailing text");
  return report;
}

}  // namespace miner
