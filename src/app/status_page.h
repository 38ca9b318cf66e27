// The stats API's status page (GET /): one self-contained HTML document for a person at a
// browser, written from the same view as the other documents and from the cards' last hour. No
// script, no style sheet, font or image from elsewhere: inline CSS, inline SVG, and a reload of
// its own every kStatusPageReloadSeconds.
#pragma once

#include <string>

#include "app/card_history.h"
#include "app/stats_documents.h"

namespace miner {

inline constexpr int kStatusPageReloadSeconds = 10;

// The answer's headers besides Content-Type: nothing may load but the page's own styles and
// data: images, and no copy of it is kept.
inline constexpr const char* kStatusPageHeaders =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n";

// One row per card (device rate, pool-side rate and its interval, temperature and thermal state,
// power, hashes per joule, shares accepted and refused, restarts, last exit), the rig's total,
// whether the pool answers, and per card a plot of the device rate and one of the temperature
// from `history`. A figure not known (no reading, no card telemetry, a stale card's current
// ones) is a dash. Every cell carries data-field, and a number its value in data-value.
std::string status_page_html(const StatsView& view, const CardHistory& history, const BuildInfo& build);

}  // namespace miner
