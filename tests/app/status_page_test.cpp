// The status page written from a fixed view: a row per card with its figures, dashes for what is
// not known, every outside text escaped, and the plots of the cards' history with their gaps.
#include "app/status_page.h"

#include <gtest/gtest.h>

#include "app/html_escape.h"
#include "app/svg_plot.h"
#include "util/clock.h"

namespace miner::test {
namespace {

using std::chrono::seconds;

constexpr const char* kDash = "\u2014";

TEST(HtmlEscapeTest, NothingFromOutsideCanOpenATagEndAnAttributeOrHideInTheSource) {
  const std::pair<std::string, std::string> cases[] = {
      {"rig-1", "rig-1"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"' onmouseover='x", "&#39; onmouseover=&#39;x"},
      {"&amp; stays text", "&amp;amp; stays text"},
      {"line\nbreak\x1b[31m red\x7f", "line\\nbreak\\x1b[31m red\\x7f"},
      {"Gr\xc3\xa4"
       "fin \xe2\x9c\x93",
       "Gr\xc3\xa4"
       "fin \xe2\x9c\x93"},  // UTF-8 kept
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(html_escape(given), want) << given;
}

TEST(SvgPlotTest, APathOverTheSlotsNewestAtTheRightWithANewSegmentAfterEachGap) {
  PlotFrame frame;
  frame.width = 300;
  frame.height = 128;  // 100 between the margins
  frame.slots = 4;
  const PlotScale scale{0, 100};
  EXPECT_EQ(plot_path({0.0, 100.0, std::nullopt, 50.0}, frame, scale), "M0.0,114.0 L100.0,14.0 M300.0,64.0 h0");
  // Fewer points than slots fill the right end; more keep the newest.
  EXPECT_EQ(plot_path({25.0, 75.0}, frame, scale), "M200.0,89.0 L300.0,39.0");
  EXPECT_EQ(plot_path({1.0, 2.0, 3.0, 4.0, 100.0, 0.0}, frame, scale),
            "M0.0,111.0 L100.0,110.0 L200.0,14.0 L300.0,114.0");
  EXPECT_EQ(plot_path({std::nullopt, std::nullopt}, frame, scale), "");
  // A value beyond the scale is drawn at its edge.
  EXPECT_EQ(plot_path({500.0}, frame, scale), "M300.0,14.0 h0");
}

TEST(SvgPlotTest, TheScaleStartsAtZeroForARateAndFitsATemperature) {
  EXPECT_EQ(plot_scale({std::nullopt, 100.0, 50.0}, true).low, 0);
  EXPECT_DOUBLE_EQ(plot_scale({std::nullopt, 100.0, 50.0}, true).high, 110);
  EXPECT_EQ(plot_scale({60.0, 70.0}, false).low, 55);
  EXPECT_EQ(plot_scale({60.0, 70.0}, false).high, 75);
  EXPECT_EQ(plot_scale({0.0, 0.0}, true).high, 1);  // a rate of zero all along
  EXPECT_EQ(plot_scale({std::nullopt}, false).high, 1);
}

// Two cards of a rig: card 0 reporting with card telemetry and a hostile name and worker, card 1
// stale without telemetry, its name from nvidia-smi's list.
class StatusPageTest : public ::testing::Test {
 protected:
  StatusPageTest() : history(clock, seconds(10), 6) {
    MinerFigures a;
    a.gpu = 0;
    a.worker = "rig-g0<b>";
    a.device_rate = 5630;
    a.pool_side = {5120, 3871, 6697};
    a.temperature = 61;
    a.thermal_state = "ok";
    a.gpu_name = "<script>alert(\"x\")</script> & 'co'";
    a.gpu_uuid = "GPU-1234";
    a.power_watts = 125;
    a.hashes_per_joule = 45.04;
    a.shares_accepted = 38;
    a.shares_stale = 1;
    a.shares_refused_server = 2;
    a.pool_reachable = false;
    MinerFigures b;
    b.gpu = 1;
    b.worker = "rig-g1";
    b.device_rate = 4000;  // from its last report, which is too old to show
    b.temperature = 70;
    b.thermal_state = "hot";
    b.power_watts = 99;
    b.shares_accepted = 7;
    view.figures = {a, b};
    view.children = {RigChild{false, 2, ChildExit::exited(75)}, RigChild{true, 0, std::nullopt}};
    view.listed = {{0, "Listed Card 0", "GPU-listed-0"}, {1, "Card \"1\"\x1b[31m", "GPU-listed-1"}};
    view.total = a;
    view.total.worker = "rig";
    view.total.device_rate = 5630;
    view.total.shares_accepted = 45;
  }

  // The row of the card with data-gpu `gpu`.
  std::string row(const std::string& page, int gpu) {
    const std::size_t start = page.find("<tr class=\"card");
    for (std::size_t at = start; at != std::string::npos; at = page.find("<tr class=\"card", at + 1)) {
      const std::string r = page.substr(at, page.find("</tr>", at) - at);
      if (r.find("data-gpu=\"" + std::to_string(gpu) + "\"") != std::string::npos) return r;
    }
    return "";
  }

  FakeClock clock;
  CardHistory history;
  StatsView view;
  BuildInfo build{"2.3.1", "cpu", false};
};

TEST_F(StatusPageTest, OneRowPerCardWithItsFiguresAndTheRigsTotal) {
  const std::string page = status_page_html(view, history, build);
  EXPECT_EQ(page.find("<tr class=\"card\" data-gpu=\"0\""), page.rfind("<tr class=\"card\" data-gpu=\"0\""));
  const std::string r0 = row(page, 0);
  for (const std::string& cell : {
           std::string("<td data-field=\"device_rate\" data-value=\"5630\">5.63 kH/s</td>"),
           std::string("<td data-field=\"pool_side_rate\" data-value=\"5120\">5.12 kH/s<small>90 %: 3.87 kH/s \u2013 "
                       "6.70 kH/s</small></td>"),
           std::string("<td data-field=\"temperature\" data-value=\"61\">61 \u00b0C</td>"),
           std::string("<td data-field=\"thermal_state\" class=\"text\">ok</td>"),
           std::string("<td data-field=\"power\" data-value=\"125\">125 W</td>"),
           std::string("<td data-field=\"efficiency\" data-value=\"45.04\">45.0 H/J</td>"),
           std::string("<td data-field=\"shares_accepted\" data-value=\"38\">38</td>"),
           std::string("<td data-field=\"shares_refused\" data-value=\"3\">3</td>"),
           std::string("<td data-field=\"restarts\" data-value=\"2\">2</td>"),
           std::string("<td data-field=\"last_exit\" class=\"text\">exit status: 75</td>"),
           std::string("<span class=\"uuid\" data-field=\"uuid\">GPU-1234</span>"),
       })
    EXPECT_NE(r0.find(cell), std::string::npos) << cell << "\n" << r0;
  const std::size_t total = page.find("<tr class=\"total\">");
  ASSERT_NE(total, std::string::npos);
  const std::string t = page.substr(total, page.find("</tr>", total) - total);
  EXPECT_NE(t.find("<td data-field=\"device_rate\" data-value=\"5630\">"), std::string::npos) << t;
  EXPECT_NE(t.find("<td data-field=\"shares_accepted\" data-value=\"45\">45</td>"), std::string::npos) << t;
  EXPECT_NE(t.find(">rig</td>"), std::string::npos) << t;
  EXPECT_NE(page.find("data-value=\"unreachable\">pool: not answering (GPU 0)"), std::string::npos) << page;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
}

TEST_F(StatusPageTest, WhatIsNotKnownIsADashNotAZero) {
  const std::string r1 = row(status_page_html(view, history, build), 1);
  ASSERT_FALSE(r1.empty());
  EXPECT_NE(r1.find("data-stale=\"true\""), std::string::npos);
  // A stale card's rates and readings are not current; its counters are.
  for (const char* field : {"device_rate", "pool_side_rate", "temperature", "thermal_state", "power", "efficiency"})
    EXPECT_NE(r1.find("data-field=\"" + std::string(field) + "\" class=\"" +
                      (std::string(field) == "thermal_state" ? "text unknown" : "unknown") + "\">" + kDash + "</td>"),
              std::string::npos)
        << field << "\n"
        << r1;
  EXPECT_NE(r1.find("<td data-field=\"shares_accepted\" data-value=\"7\">7</td>"), std::string::npos) << r1;
  EXPECT_NE(r1.find("<td data-field=\"last_exit\" class=\"text unknown\">" + std::string(kDash)), std::string::npos);

  // One card without card telemetry nor a reading: dashes, and no restarts or exits to show.
  MinerFigures lone;
  lone.worker = "solo";
  lone.device_rate = 0;
  lone.thermal_state = "unknown";
  const std::string page = status_page_html(card_view(lone), history, build);
  const std::string r = row(page, 0);
  for (const char* field : {"temperature", "power", "efficiency", "restarts"})
    EXPECT_NE(r.find("data-field=\"" + std::string(field) + "\" class=\"unknown\">" + kDash), std::string::npos)
        << field << "\n"
        << r;
  EXPECT_NE(r.find("<span data-field=\"name\">" + std::string(kDash) + "</span>"), std::string::npos) << r;
  EXPECT_NE(r.find("<td data-field=\"device_rate\" data-value=\"0\">0 H/s</td>"), std::string::npos) << r;
  EXPECT_NE(page.find("data-value=\"reachable\">pool: answering"), std::string::npos);
}

TEST_F(StatusPageTest, EveryTextFromOutsideIsEscaped) {
  ChildExit exit = ChildExit::killed(9);
  view.children[0].last_exit = exit;
  const std::string page = status_page_html(view, history, build);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;co&#39;"), std::string::npos);
  EXPECT_NE(page.find("rig-g0&lt;b&gt;"), std::string::npos);
  // The stale card's name is nvidia-smi's, as hostile as any.
  EXPECT_NE(row(page, 1).find("<span data-field=\"name\">Card &quot;1&quot;\\x1b[31m</span>"), std::string::npos)
      << row(page, 1);
  EXPECT_NE(page.find("signal: 9 (SIGKILL)"), std::string::npos);
  // Nothing is loaded from anywhere.
  for (const char* reference : {"src=", "href=", "<script", "<link", "url(", "@import"})
    EXPECT_EQ(page.find(reference), std::string::npos) << reference;
}

TEST_F(StatusPageTest, EachCardHasARatePlotAndATemperaturePlotFromItsHistory) {
  history.sample(view);  // card 1 is stale: a gap
  clock.advance(seconds(10));
  view.children[1].stale = false;
  history.sample(view);
  clock.advance(seconds(20));  // a period without a point
  view.figures[0].temperature.reset();
  history.sample(view);
  const std::string page = status_page_html(view, history, build);
  for (const char* svg : {"<svg viewBox=\"0 0 560.0 120.0\" width=\"560.0\" height=\"120.0\" role=\"img\" "
                          "class=\"rate\" data-gpu=\"0\" data-series=\"rate\" data-points=\"3\">",
                          "class=\"temperature\" data-gpu=\"0\" data-series=\"temperature\" data-points=\"2\">",
                          "class=\"rate\" data-gpu=\"1\" data-series=\"rate\" data-points=\"2\">",
                          "class=\"temperature\" data-gpu=\"1\" data-series=\"temperature\" data-points=\"2\">"})
    EXPECT_NE(page.find(svg), std::string::npos) << svg;
  // Six slots over 560: card 0's rate of 5630 at slots 2, 3 (after a gap at 4) and 5, all on the
  // scale's high tenth below the top.
  const std::size_t plot = page.find("data-gpu=\"0\" data-series=\"rate\"");
  const std::size_t path = page.find("<path d=\"", plot);
  ASSERT_NE(path, std::string::npos);
  EXPECT_EQ(page.substr(path, page.find("\"/>", path) - path), "<path d=\"M224.0,22.4 L336.0,22.4 M560.0,22.4 h0");
  EXPECT_NE(page.find("<h2>Last minute</h2>"), std::string::npos);
}

}  // namespace
}  // namespace miner::test
