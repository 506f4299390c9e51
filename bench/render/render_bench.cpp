// Time per redraw and bytes per frame for 3 and 20 display lines in both modes, the cost of adding
// a row (drawn once, when it arrives), and the cost of building a row from an evaluated alert.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAPEWATCH_BUILD_BENCH=ON -DTAPEWATCH_BUILD_TESTS=OFF
//   cmake --build build-bench -j2 --target bench_render
//   build-bench/bench/render/bench_render

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tools/tapewatch/display.hpp"
#include "types/alerts/evaluated_alert.hpp"

namespace {

using namespace std::chrono_literals;
using tapewatch::core::AlertRow;

constexpr std::string_view EXAMPLE = R"({"recommendation": "TAKE", "confidence_score": 0.82, "total_points": 7,
  "historical_win_rate": 0.64, "sample_size": 212, "reasoning": ["Volume 3.1x average", "Clean break of premarket high"],
  "evaluation_latency_us": 950, "quality_tier": "A", "company_name": "Example Therapeutics Inc",
  "industry": "Biotechnology", "sector": "Healthcare", "avg_volume": 845000, "gap_percent": 12.5,
  "previous_close": 3.88, "session_open": 4.12, "short_percent": 8.2, "market_cap": 152000000.0, "country": "US",
  "float_shares": 21500000, "true_hod": 4.35, "watchlist_source": "premarket_gappers", "reverse_split_date": null,
  "is_etf": false, "shortable_indicator": 3.0, "shortable_shares": 150000, "dollar_volume": 5400000.0,
  "has_breaking_news": true, "breaking_news_keywords": ["FDA"], "news_sentiment": 0.6,
  "latest_news_ts": "2025-03-14T12:02:00Z", "news_headline": "Example Therapeutics receives FDA clearance",
  "is_contract_news": false, "subscription_type": "premium", "symbol": "EXTH",
  "timestamp": "2025-03-14T13:45:12.250Z", "alert_type": "hod_break", "price": 4.37, "volume": 2310000,
  "volume_ratio": 3.1, "session": "regular", "data_source": null,
  "details": {"type": "hod_break", "previous_hod": 4.35, "percent_above_hod": 0.46, "break_count": 2,
              "bar_timestamp": "2025-03-14T13:45:00Z", "first_break_ts": "2025-03-14T13:31:00Z",
              "acceleration_ratio": 2.4}})";

quorvalis::types::EvaluatedAlert example_alert() {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    auto alert = quorvalis::types::EvaluatedAlert::from_json_bytes(EXAMPLE);
    if (!alert) std::abort();
    return *alert;
}

// args: display mode (0 compact, 1 standard), display lines. Every shown line is a full row; half
// the rows carry news so both second-line kinds are drawn.
void BM_Render(benchmark::State& state) {
    const auto evaluated = example_alert();
    tapewatch::core::Config config;
    config.display.display_mode =
        state.range(0) == 0 ? tapewatch::core::DisplayMode::Compact : tapewatch::core::DisplayMode::Standard;
    config.display.display_lines = static_cast<std::size_t>(state.range(1));
    config.display.audio_alerts = false;
    std::size_t bytes = 0;
    std::size_t writes = 0;
    tapewatch::DisplayOutput output{
        .out =
            [&](std::string_view s) {
                bytes += s.size();
                ++writes;
            },
        .err = [](std::string_view) {},
        .now = [] { return std::chrono::system_clock::now(); },
    };
    tapewatch::TerminalDisplay display(config, output);
    display.set_source_state(tapewatch::SourceState::Live);  // the footer of a connected source
    for (std::int64_t i = 0; i < state.range(1); ++i) {
        AlertRow row = AlertRow::from_evaluated(evaluated);
        row.has_breaking_news = i % 2 == 0;
        display.add_alert(std::move(row));
    }
    bytes = 0;
    writes = 0;
    for (auto _ : state) display.render();
    state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(writes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Render)->ArgNames({"standard", "lines"})->Args({0, 3})->Args({0, 20})->Args({1, 3})->Args({1, 20});

// A row arriving at a full 20-line standard box: its lines are drawn, the oldest row evicted,
// and the frame redrawn: whole (changes 0) or as the lines that changed (changes 1).
void BM_AddAlert(benchmark::State& state) {
    const auto evaluated = example_alert();
    tapewatch::core::Config config;
    config.display.display_mode = tapewatch::core::DisplayMode::Standard;
    config.display.display_lines = 20;
    config.display.max_alerts = 1000;
    config.display.audio_alerts = false;
    std::size_t bytes = 0;
    tapewatch::DisplayOutput output{
        .out =
            [&](std::string_view s) {
                benchmark::DoNotOptimize(s.data());
                bytes += s.size();
            },
        .err = [](std::string_view) {},
        .now = [] { return std::chrono::system_clock::now(); },
    };
    // arg 1: the screen is known to show the last frame, so only what changed is written.
    if (state.range(0) == 1) output.frame_intact = [](std::size_t) { return true; };
    tapewatch::TerminalDisplay display(config, output);
    display.set_source_state(tapewatch::SourceState::Live);
    AlertRow row = AlertRow::from_evaluated(evaluated);
    for (std::size_t i = 0; i < config.display.max_alerts; ++i) display.add_alert(row);
    bytes = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        // Each row differs from the one before, as at a desk.
        row.price = 1.0 + static_cast<double>(n++ % 1000) / 100.0;
        display.add_alert(row);
    }
    state.counters["bytes_per_alert"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AddAlert)->ArgName("changes")->Arg(0)->Arg(1);

void BM_FromEvaluated(benchmark::State& state) {
    const auto evaluated = example_alert();
    for (auto _ : state) {
        AlertRow row = AlertRow::from_evaluated(evaluated);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_FromEvaluated);

}  // namespace
