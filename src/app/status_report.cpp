#include "app/status_report.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/json_write.h"

namespace miner {
namespace {

struct Counter {
  std::string_view name;
  std::uint64_t MinerFigures::*member;
};
constexpr Counter kCounters[] = {
    {"device_rate", &MinerFigures::device_rate},
    {"chains", &MinerFigures::chains},
    {"waves", &MinerFigures::waves},
    {"failed_waves", &MinerFigures::failed_waves},
    {"accepted", &MinerFigures::shares_accepted},
    {"stale", &MinerFigures::shares_stale},
    {"refused_4xx", &MinerFigures::shares_refused_client},
    {"refused_5xx", &MinerFigures::shares_refused_server},
    {"refused_other", &MinerFigures::shares_refused_other},
    {"failed", &MinerFigures::shares_failed},
    {"blocks_found", &MinerFigures::blocks_found},
    {"blocks_accepted", &MinerFigures::blocks_accepted},
    {"blocks_refused", &MinerFigures::blocks_refused},
    {"blocks_failed", &MinerFigures::blocks_failed},
    {"results_invalid", &MinerFigures::results_invalid},
};

struct Figure {
  std::string_view name;
  double MinerFigures::*member;
};
constexpr Figure kFigures[] = {
    {"last_wave_seconds", &MinerFigures::last_wave_seconds},
    {"device_busy_seconds", &MinerFigures::device_busy_seconds},
    {"lost_fraction", &MinerFigures::lost_fraction},
    {"fee_seconds", &MinerFigures::fee_seconds},
    {"uptime_seconds", &MinerFigures::uptime_seconds},
    {"start_time", &MinerFigures::start_time},
};

constexpr std::size_t kMaxText = 64;

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) value = 0;
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc() ? end : text);
}

class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }
  void u64(std::string_view name, std::uint64_t v) { append_u64(key(name), v); }
  void number(std::string_view name, double v) { append_double(key(name), v); }
  void optional(std::string_view name, const std::optional<double>& v) {
    if (v) number(name, *v);
  }
  void text(std::string_view name, std::string_view v) { append_json_string(key(name), v.substr(0, kMaxText)); }

 private:
  std::string& out_;
  bool first_ = true;
};

Error bad(std::string_view what) { return Error("status report: " + std::string(what)); }

}  // namespace

std::string encode_status_report(const StatusReport& report) {
  const MinerFigures& f = report.figures;
  std::string out;
  Members m(out);
  m.text("kernel", f.kernel);
  m.text("thermal_state", f.thermal_state);
  m.u64("wave", f.wave);
  for (const Counter& c : kCounters) m.u64(c.name, f.*c.member);
  for (const Figure& d : kFigures) m.number(d.name, f.*d.member);
  m.optional("last_accepted_share_time", f.last_accepted_share_time);
  if (f.temperature) m.u64("temperature", *f.temperature);
  m.number("pool_side_rate", f.pool_side.rate);
  m.number("pool_side_lower", f.pool_side.lower);
  m.number("pool_side_upper", f.pool_side.upper);
  m.optional("wave_in_flight_seconds", report.wave_in_flight_seconds);
  m.optional("longest_wave_seconds", report.longest_wave_seconds);
  m.optional("last_wave_age_seconds", report.last_wave_age_seconds);
  out += '}';
  return out;  // every member is bounded: the texts are cut, the numbers at most 24 characters
}

Result<StatusReport> parse_status_report(std::string_view line) {
  if (line.size() >= kMaxStatusReport) return bad("too long");
  namespace od = simdjson::ondemand;
  const simdjson::padded_string text(line);
  od::parser parser;
  od::document doc;
  if (parser.iterate(text).get(doc)) return bad("not JSON");
  od::object object;
  if (doc.get_object().get(object)) return bad("not an object");
  StatusReport report;
  MinerFigures& f = report.figures;
  auto number = [](od::value v, double& out) {
    double d = 0;
    if (v.get_double().get(d) || !std::isfinite(d) || d < 0) return false;
    out = d;
    return true;
  };
  auto optional = [&](od::value v, std::optional<double>& out) {
    double d = 0;
    if (!number(v, d)) return false;
    out = d;
    return true;
  };
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return bad("unreadable member name");
    od::value value;
    if (field.value().get(value)) return bad("unreadable value");
    bool read = true;
    bool known = false;
    if (key == "kernel" || key == "thermal_state") {
      known = true;
      std::string_view s;
      read = !value.get_string().get(s) && s.size() <= kMaxText;
      if (read) (key == "kernel" ? f.kernel : f.thermal_state) = std::string(s);
    } else if (key == "wave" || key == "temperature") {
      known = true;
      std::uint64_t n = 0;
      read = !value.get_uint64().get(n) && n <= UINT32_MAX;
      if (read && key == "wave") f.wave = static_cast<std::uint32_t>(n);
      if (read && key == "temperature") f.temperature = static_cast<std::uint32_t>(n);
    } else if (key == "pool_side_rate") {
      known = true, read = number(value, f.pool_side.rate);
    } else if (key == "pool_side_lower") {
      known = true, read = number(value, f.pool_side.lower);
    } else if (key == "pool_side_upper") {
      known = true, read = number(value, f.pool_side.upper);
    } else if (key == "last_accepted_share_time") {
      known = true, read = optional(value, f.last_accepted_share_time);
    } else if (key == "wave_in_flight_seconds") {
      known = true, read = optional(value, report.wave_in_flight_seconds);
    } else if (key == "longest_wave_seconds") {
      known = true, read = optional(value, report.longest_wave_seconds);
    } else if (key == "last_wave_age_seconds") {
      known = true, read = optional(value, report.last_wave_age_seconds);
    }
    for (const Counter& c : kCounters)
      if (!known && key == c.name) {
        known = true;
        read = !value.get_uint64().get(f.*c.member);
      }
    for (const Figure& d : kFigures)
      if (!known && key == d.name) {
        known = true;
        read = number(value, f.*d.member);
      }
    // An unknown member's value is passed over by the iteration.
    if (!read) return bad("bad value of " + std::string(key.substr(0, kMaxText)));
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return bad("trailing text");
  return report;
}

}  // namespace miner
