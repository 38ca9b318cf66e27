#include "app/stats_documents.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "app/supervisor.h"
#include "core/json_object.h"
#include "mining/figures_table.h"
#include "util/printable.h"

namespace miner {
namespace {

using Labels = std::map<std::string, std::string>;
using figures::Entry;
using figures::Kind;

// A label value as console lines show text: each control character written out ("\x1b"), so
// none reaches a terminal or a log that shows the exposition. A line feed stays one: the
// serializer writes it as the format's own "\n", and the backslash and the quote as "\\" and "\"".
std::string escaped_label(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out += printable(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

Labels gpu_labels(const MinerFigures& f) {
  return {{"gpu", std::to_string(f.gpu)}, {"worker", escaped_label(f.worker)}};
}

double as_double(std::uint64_t v) { return static_cast<double>(v); }

// Rates and readings are current figures: not shown for a card whose last report is too old.
bool hidden_when_stale(const Entry& e) { return e.kind == Kind::Rate || e.kind == Kind::Reading; }

// The figures a total has: the summed ones and their ratios.
bool in_total(const Entry& e) { return e.kind == Kind::Counter || e.kind == Kind::Rate || e.kind == Kind::Ratio; }

// A figure's sample in /metrics; nothing for a reading not taken yet. A gauge not known yet
// (the last accepted share before the first) reads 0.
struct SampleValue {
  Kind kind;
  // A text's series has value 1, its text the label; a reading's empty text has none.
  std::optional<double> operator()(const std::string& v) const {
    if (kind == Kind::Reading && v.empty()) return std::nullopt;
    return 1;
  }
  std::optional<double> operator()(ThrottleReasons v) const { return as_double(v.mask); }
  std::optional<double> operator()(bool v) const { return v ? 1 : 0; }
  std::optional<double> operator()(std::uint32_t v) const { return as_double(v); }
  std::optional<double> operator()(std::uint64_t v) const { return as_double(v); }
  std::optional<double> operator()(double v) const { return v; }
  template <typename T>
  std::optional<double> operator()(const std::optional<T>& v) const {
    if (v) return (*this)(*v);
    if (kind == Kind::Reading) return std::nullopt;
    return 0.0;
  }
};

// Writes the figures' series: one metric family per metric name.
class MetricWriter {
 public:
  MetricWriter(prometheus::Registry& registry, std::span<const MinerFigures> gpus, std::span<const RigChild> rig)
      : registry_(registry), gpus_(gpus), rig_(rig) {}

  bool stale(std::size_t i) const { return i < rig_.size() && rig_[i].stale; }

  // The family of `entries` (table indices), which share one metric name: each GPU's samples of
  // them, GPU by GPU.
  void series(std::span<const std::size_t> entries) {
    const Entry& head = figures::kTable[entries.front()];
    const std::string name(head.metric), help(head.help);
    if (head.kind == Kind::Counter) {
      auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(registry_);
      add(family, entries, [](prometheus::Counter& c, double v) { c.Increment(v); });
    } else {
      auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(registry_);
      add(family, entries, [](prometheus::Gauge& g, double v) { g.Set(v); });
    }
  }

 private:
  template <typename Family, typename Record>
  void add(Family& family, std::span<const std::size_t> entries, Record record) {
    for (std::size_t i = 0; i < gpus_.size(); ++i) {
      const MinerFigures& f = gpus_[i];
      for (const std::size_t index : entries) {
        const Entry& e = figures::kTable[index];
        if (hidden_when_stale(e) && stale(i)) continue;
        const auto value = figures::with_value(e.member, f, SampleValue{e.kind});
        if (!value) continue;
        Labels labels = gpu_labels(f);
        if (std::holds_alternative<std::string MinerFigures::*>(e.member))
          labels.emplace(e.label, escaped_label(f.*std::get<std::string MinerFigures::*>(e.member)));
        else if (!e.label.empty())
          labels.emplace(e.label, e.label_value);
        record(family.Add(labels), *value);
      }
    }
  }

  prometheus::Registry& registry_;
  std::span<const MinerFigures> gpus_;
  std::span<const RigChild> rig_;
};

// The status a shell would show for the exit: the code, or 128 + the signal.
double exit_status_value(const ChildExit& exit) { return exit.signaled ? 128.0 + exit.code : exit.code; }

// One figure as a member of a GPU's /summary object: null when not known yet or hidden.
struct SummaryMember {
  JsonObject& object;
  std::string_view name;
  Kind kind;
  void operator()(const std::string& v) const {
    if (kind == Kind::Reading && v.empty())
      object.null(name);
    else
      object.text(name, v);
  }
  // {"mask":12,"names":["sw_power_cap","hw_slowdown"]}
  void operator()(ThrottleReasons v) const {
    JsonObject reasons = object.object(name);
    reasons.u64("mask", v.mask);
    std::string& out = reasons.key("names");
    out += '[';
    bool first = true;
    for (const std::string& reason : throttle_reason_names(v.mask)) {
      if (!first) out += ',';
      first = false;
      out += '"' + reason + '"';  // the names are plain words
    }
    out += ']';
    reasons.close();
  }
  void operator()(bool v) const { object.boolean(name, v); }
  void operator()(std::uint32_t v) const { object.u64(name, v); }
  void operator()(std::uint64_t v) const { object.u64(name, v); }
  void operator()(double v) const { object.number(name, v); }
  template <typename T>
  void operator()(const std::optional<T>& v) const {
    if (v)
      (*this)(*v);
    else
      object.null(name);
  }
};

// The figures of one GPU, or with `total` those a total has, in table order, each group as a
// nested object; a stale card's hidden figures are null, and so is a group of hidden figures alone.
void write_summary_figures(JsonObject& g, const MinerFigures& f, bool stale, bool total = false) {
  const auto& table = figures::kTable;
  for (std::size_t i = 0; i < figures::kCount;) {
    const figures::Group group = table[i].group;
    std::size_t end = i + 1;
    while (group != figures::Group::none && end < figures::kCount && table[end].group == group) ++end;
    if (total && std::none_of(table + i, table + end, in_total)) {
      i = end;
      continue;
    }
    const bool all_hidden = std::all_of(table + i, table + end, hidden_when_stale);
    if (group != figures::Group::none && stale && all_hidden) {
      g.null(figures::group_name(group));
      i = end;
      continue;
    }
    std::optional<JsonObject> nested;
    if (group != figures::Group::none) nested.emplace(g.object(figures::group_name(group)));
    JsonObject& into = nested ? *nested : g;
    for (; i < end; ++i) {
      if (total && !in_total(table[i])) continue;
      if (stale && hidden_when_stale(table[i]))
        into.null(table[i].summary);
      else
        figures::with_value(table[i].member, f, SummaryMember{into, table[i].summary, table[i].kind});
    }
    if (nested) nested->close();
  }
}

}  // namespace

StatsView card_view(MinerFigures figures, std::vector<ListedGpu> listed) {
  StatsView view;
  view.total = figures;
  view.figures.push_back(std::move(figures));
  view.listed = std::move(listed);
  return view;
}

std::string metrics_text(const StatsView& view, const BuildInfo& build) {
  const std::span<const MinerFigures> gpus = view.figures;
  const std::span<const RigChild> rig = view.children;
  prometheus::Registry registry;
  MetricWriter m(registry, gpus, rig);
  static constexpr auto kOrder = figures::order_by<&Entry::metric_at>();
  for (std::size_t first = 0; first < kOrder.size();) {
    std::size_t last = first + 1;
    while (last < kOrder.size() && figures::kTable[kOrder[last]].metric == figures::kTable[kOrder[first]].metric)
      ++last;
    m.series(std::span(kOrder).subspan(first, last - first));
    first = last;
  }

  if (!rig.empty()) {
    auto& stale = prometheus::BuildGauge()
                      .Name("miner_card_reports_stale")
                      .Help(
                          "1 while the card's instance has sent the supervisor no status report for 6 s, or "
                          "none since it started: its rates, temperature and pool reachability are not shown")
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

  if (!view.listed.empty()) {
    auto& info = prometheus::BuildGauge()
                     .Name("miner_gpu_info")
                     .Help("1 for the card's name and UUID as nvidia-smi -L lists them")
                     .Register(registry);
    for (const MinerFigures& f : gpus) {
      const auto card = std::find_if(view.listed.begin(), view.listed.end(),
                                     [&](const ListedGpu& listed) { return listed.index == f.gpu; });
      if (card == view.listed.end()) continue;
      Labels labels = gpu_labels(f);
      labels.emplace("name", escaped_label(card->name));
      labels.emplace("uuid", escaped_label(card->uuid));
      info.Add(labels).Set(1);
    }
  }

  prometheus::BuildGauge()
      .Name("miner_build_info")
      .Help("The build: version, device and whether it is pool-locked")
      .Register(registry)
      .Add({{"version", escaped_label(build.version)},
            {"device", escaped_label(build.device)},
            {"pool_locked", build.pool_locked ? "true" : "false"}})
      .Set(1);
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

std::string summary_json(const StatsView& view, const BuildInfo& build) {
  std::string out;
  JsonObject top(out, NonFinite::Null);
  {
    JsonObject b = top.object("build");
    b.text("version", build.version);
    b.text("device", build.device);
    b.boolean("pool_locked", build.pool_locked);
    b.close();
  }
  {
    JsonObject t = top.object("total");
    write_summary_figures(t, view.total, false, true);
    t.close();
  }
  top.key("gpus") += '[';
  for (std::size_t i = 0; i < view.figures.size(); ++i) {
    const MinerFigures& f = view.figures[i];
    const RigChild child = i < view.children.size() ? view.children[i] : RigChild{};
    if (i > 0) out += ',';
    JsonObject g(out, NonFinite::Null);
    g.u64("gpu", f.gpu);
    g.text("worker", f.worker);
    g.boolean("stale", child.stale);
    g.u64("restarts", child.restarts);
    if (child.last_exit)
      g.text("last_exit", exit_status_text(*child.last_exit));
    else
      g.null("last_exit");
    write_summary_figures(g, f, child.stale);
    g.close();
  }
  out += ']';
  top.close();
  return out;
}

}  // namespace miner
