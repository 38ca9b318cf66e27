#include "app/stats_documents.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <cmath>
#include <functional>

#include "app/supervisor.h"
#include "core/json_write.h"

namespace miner {
namespace {

using Labels = std::map<std::string, std::string>;

Labels gpu_labels(const MinerFigures& f) { return {{"gpu", std::to_string(f.gpu)}, {"worker", f.worker}}; }

Labels with(Labels labels, const std::string& name, const std::string& value) {
  labels.emplace(name, value);
  return labels;
}

double as_double(std::uint64_t v) { return static_cast<double>(v); }

class MetricWriter {
 public:
  MetricWriter(prometheus::Registry& registry, std::span<const MinerFigures> gpus, std::span<const RigChild> rig)
      : registry_(registry), gpus_(gpus), rig_(rig) {}

  bool stale(std::size_t i) const { return i < rig_.size() && rig_[i].stale; }
  // A gauge of a current figure: not written for a stale GPU.
  void current_gauge(const std::string& name, const std::string& help,
                     const std::function<double(const MinerFigures&)>& value) {
    auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(registry_);
    for (std::size_t i = 0; i < gpus_.size(); ++i)
      if (!stale(i)) family.Add(gpu_labels(gpus_[i])).Set(value(gpus_[i]));
  }

  void gauge(const std::string& name, const std::string& help,
             const std::function<double(const MinerFigures&)>& value) {
    auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(registry_);
    for (const MinerFigures& f : gpus_) family.Add(gpu_labels(f)).Set(value(f));
  }
  void counter(const std::string& name, const std::string& help,
               const std::function<double(const MinerFigures&)>& value) {
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(registry_);
    for (const MinerFigures& f : gpus_) family.Add(gpu_labels(f)).Increment(value(f));
  }

 private:
  prometheus::Registry& registry_;
  std::span<const MinerFigures> gpus_;
  std::span<const RigChild> rig_;
};

// The status a shell would show for the exit: the code, or 128 + the signal.
double exit_status_value(const ChildExit& exit) { return exit.signaled ? 128.0 + exit.code : exit.code; }

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc() ? end : text);
}

// Writes "name":value members with the separating commas.
class JsonMembers {
 public:
  explicit JsonMembers(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }
  void u64(std::string_view name, std::uint64_t v) { append_u64(key(name), v); }
  void number(std::string_view name, double v) { append_number(key(name), v); }
  void text(std::string_view name, std::string_view v) { append_json_string(key(name), v); }
  void boolean(std::string_view name, bool v) { key(name) += v ? "true" : "false"; }
  void null(std::string_view name) { key(name) += "null"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string metrics_text(std::span<const MinerFigures> gpus, const BuildInfo& build, std::span<const RigChild> rig) {
  prometheus::Registry registry;
  MetricWriter m(registry, gpus, rig);
  m.current_gauge("miner_device_hashrate_hps", "Chains per second of the last hashrate line",
                  [](const MinerFigures& f) { return as_double(f.device_rate); });
  m.counter("miner_chains_total", "Nonces (whole chains) of every completed wave",
            [](const MinerFigures& f) { return as_double(f.chains); });
  m.counter("miner_waves_total", "Waves run, completed or failed",
            [](const MinerFigures& f) { return as_double(f.waves); });
  m.counter("miner_waves_failed_total", "Waves the device failed",
            [](const MinerFigures& f) { return as_double(f.failed_waves); });
  m.gauge("miner_last_wave_seconds", "Duration of the last wave",
          [](const MinerFigures& f) { return f.last_wave_seconds; });
  m.counter("miner_device_busy_seconds_total", "Seconds the device spent in waves, completed or failed",
            [](const MinerFigures& f) { return f.device_busy_seconds; });
  m.counter("miner_results_invalid_total", "Results whose hash the CPU check did not confirm (--verify-results)",
            [](const MinerFigures& f) { return as_double(f.results_invalid); });
  m.gauge("miner_wave_size", "Nonces per wave", [](const MinerFigures& f) { return as_double(f.wave); });
  auto& kernel =
      prometheus::BuildGauge().Name("miner_kernel_info").Help("The kernel variant in use").Register(registry);
  for (const MinerFigures& f : gpus) kernel.Add(with(gpu_labels(f), "kernel", f.kernel)).Set(1);

  m.counter("miner_shares_accepted_total", "Shares the pool accepted",
            [](const MinerFigures& f) { return as_double(f.shares_accepted); });
  auto& refused = prometheus::BuildCounter()
                      .Name("miner_shares_refused_total")
                      .Help("Shares the pool answered with another status, by class: stale (409), 4xx, 5xx, other")
                      .Register(registry);
  for (const MinerFigures& f : gpus) {
    refused.Add(with(gpu_labels(f), "class", "stale")).Increment(as_double(f.shares_stale));
    refused.Add(with(gpu_labels(f), "class", "4xx")).Increment(as_double(f.shares_refused_client));
    refused.Add(with(gpu_labels(f), "class", "5xx")).Increment(as_double(f.shares_refused_server));
    refused.Add(with(gpu_labels(f), "class", "other")).Increment(as_double(f.shares_refused_other));
  }
  m.counter("miner_shares_failed_total", "Shares sent without an answer",
            [](const MinerFigures& f) { return as_double(f.shares_failed); });
  m.gauge("miner_last_accepted_share_timestamp_seconds", "Wall time of the last accepted share, 0 before the first",
          [](const MinerFigures& f) { return f.last_accepted_share_time.value_or(0); });
  m.counter("miner_blocks_found_total", "Blocks found and sent",
            [](const MinerFigures& f) { return as_double(f.blocks_found); });
  m.counter("miner_blocks_accepted_total", "Blocks accepted",
            [](const MinerFigures& f) { return as_double(f.blocks_accepted); });
  m.counter("miner_blocks_refused_total", "Blocks refused with a status",
            [](const MinerFigures& f) { return as_double(f.blocks_refused); });
  m.counter("miner_blocks_failed_total", "Blocks given up without an answer",
            [](const MinerFigures& f) { return as_double(f.blocks_failed); });

  m.current_gauge("miner_pool_side_hashrate_hps", "Accepted shares times 2^256/share target over the time mined",
                  [](const MinerFigures& f) { return f.pool_side.rate; });
  m.current_gauge("miner_pool_side_hashrate_lower_hps",
                  "Lower end of the 90% Poisson interval of the pool-side hashrate",
                  [](const MinerFigures& f) { return f.pool_side.lower; });
  m.current_gauge("miner_pool_side_hashrate_upper_hps",
                  "Upper end of the 90% Poisson interval of the pool-side hashrate",
                  [](const MinerFigures& f) { return f.pool_side.upper; });
  m.gauge("miner_lost_work_ratio", "Results refused (stale included) or unanswered, of all results sent",
          [](const MinerFigures& f) { return f.lost_fraction; });

  auto& temperature = prometheus::BuildGauge()
                          .Name("miner_gpu_temperature_celsius")
                          .Help("The card's last temperature reading")
                          .Register(registry);
  for (std::size_t i = 0; i < gpus.size(); ++i)
    if (gpus[i].temperature && !m.stale(i)) temperature.Add(gpu_labels(gpus[i])).Set(as_double(*gpus[i].temperature));
  auto& thermal = prometheus::BuildGauge()
                      .Name("miner_thermal_state")
                      .Help("1 for the thermal guard's state: disabled, unknown, ok or hot")
                      .Register(registry);
  for (const MinerFigures& f : gpus) thermal.Add(with(gpu_labels(f), "state", f.thermal_state)).Set(1);
  m.counter("miner_fee_seconds_total", "Seconds mined for the developer fee",
            [](const MinerFigures& f) { return f.fee_seconds; });
  m.gauge("miner_uptime_seconds", "Seconds since mining started",
          [](const MinerFigures& f) { return f.uptime_seconds; });
  m.gauge("miner_process_start_time_seconds", "Wall time the miner started",
          [](const MinerFigures& f) { return f.start_time; });

  if (!rig.empty()) {
    auto& stale = prometheus::BuildGauge()
                      .Name("miner_stale")
                      .Help("1 while the GPU's instance has not reported recently: its rates are not shown")
                      .Register(registry);
    auto& restarts = prometheus::BuildCounter()
                         .Name("miner_restarts_total")
                         .Help("Restarts of the GPU's instance")
                         .Register(registry);
    auto& last_exit = prometheus::BuildGauge()
                          .Name("miner_last_exit_status")
                          .Help("How the GPU's last instance ended: its exit status, or 128 + the signal")
                          .Register(registry);
    for (std::size_t i = 0; i < gpus.size() && i < rig.size(); ++i) {
      stale.Add(gpu_labels(gpus[i])).Set(rig[i].stale ? 1 : 0);
      restarts.Add(gpu_labels(gpus[i])).Increment(as_double(rig[i].restarts));
      if (rig[i].last_exit) last_exit.Add(gpu_labels(gpus[i])).Set(exit_status_value(*rig[i].last_exit));
    }
  }

  prometheus::BuildGauge()
      .Name("miner_build_info")
      .Help("The build: version, device and whether it is pool-locked")
      .Register(registry)
      .Add(
          {{"version", build.version}, {"device", build.device}, {"pool_locked", build.pool_locked ? "true" : "false"}})
      .Set(1);
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

std::string summary_json(std::span<const MinerFigures> gpus, const BuildInfo& build, std::span<const RigChild> rig) {
  std::string out;
  JsonMembers top(out);
  {
    JsonMembers b(top.key("build"));
    b.text("version", build.version);
    b.text("device", build.device);
    b.boolean("pool_locked", build.pool_locked);
    b.close();
  }
  top.key("gpus") += '[';
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const MinerFigures& f = gpus[i];
    const RigChild* child = i < rig.size() ? &rig[i] : nullptr;
    const bool stale = child && child->stale;
    if (i > 0) out += ',';
    JsonMembers g(out);
    g.u64("gpu", f.gpu);
    g.text("worker", f.worker);
    if (child) {
      g.boolean("stale", child->stale);
      g.u64("restarts", child->restarts);
      if (child->last_exit)
        g.text("last_exit", exit_status_text(*child->last_exit));
      else
        g.null("last_exit");
    }
    g.text("kernel", f.kernel);
    g.u64("wave", f.wave);
    if (stale)
      g.null("device_hashrate");
    else
      g.u64("device_hashrate", f.device_rate);
    g.u64("chains", f.chains);
    g.u64("waves", f.waves);
    g.u64("failed_waves", f.failed_waves);
    g.number("last_wave_seconds", f.last_wave_seconds);
    g.number("device_busy_seconds", f.device_busy_seconds);
    g.u64("results_invalid", f.results_invalid);
    {
      JsonMembers s(g.key("shares"));
      s.u64("accepted", f.shares_accepted);
      s.u64("stale", f.shares_stale);
      s.u64("refused_4xx", f.shares_refused_client);
      s.u64("refused_5xx", f.shares_refused_server);
      s.u64("refused_other", f.shares_refused_other);
      s.u64("failed", f.shares_failed);
      if (f.last_accepted_share_time)
        s.number("last_accepted_time", *f.last_accepted_share_time);
      else
        s.null("last_accepted_time");
      s.close();
    }
    {
      JsonMembers b(g.key("blocks"));
      b.u64("found", f.blocks_found);
      b.u64("accepted", f.blocks_accepted);
      b.u64("refused", f.blocks_refused);
      b.u64("failed", f.blocks_failed);
      b.close();
    }
    if (stale) {
      g.null("pool_side_hashrate");
    } else {
      JsonMembers p(g.key("pool_side_hashrate"));
      p.number("estimate", f.pool_side.rate);
      p.number("lower_90", f.pool_side.lower);
      p.number("upper_90", f.pool_side.upper);
      p.close();
    }
    g.number("lost_work_ratio", f.lost_fraction);
    if (f.temperature && !stale)
      g.u64("temperature", *f.temperature);
    else
      g.null("temperature");
    g.text("thermal_state", f.thermal_state);
    g.number("fee_seconds", f.fee_seconds);
    g.number("uptime_seconds", f.uptime_seconds);
    g.number("start_time", f.start_time);
    g.close();
  }
  out += ']';
  top.close();
  return out;
}

}  // namespace miner
