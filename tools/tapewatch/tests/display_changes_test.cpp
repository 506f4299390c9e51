// The box drawn as the lines that changed must leave the screen a whole redraw would. Random
// sequences of rows, news, ticks, batches, pauses, scrolls and source changes go to two displays
// with the same settings and clocks: one draws only changes, the other every frame whole. Both
// write into a model of a terminal, and after every step the two screens must be the same.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tests/support/vt_screen.hpp"
#include "tools/tapewatch/display.hpp"

namespace {

using namespace std::chrono_literals;
using quorvalis::types::QualityTier;
using tapewatch::DisplayOutput;
using tapewatch::ScrollMove;
using tapewatch::SourceState;
using tapewatch::TerminalDisplay;
using tapewatch::core::AlertRow;
using tapewatch::core::Config;
using tapewatch::core::DisplayMode;
using tapewatch::test::VtScreen;

constexpr auto DAY = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14};
const char* const SYMBOLS[] = {"EXTH", "ABCD", "ZZ", "LONGSYMBOL", "Q", "MULTI"};
constexpr char32_t TYPES[] = {U'H', U'L', U'V', U'T', U'B'};

struct Clocks {
    std::chrono::system_clock::time_point now{DAY + 13h + 45min};
    std::chrono::steady_clock::time_point steady{};
};

// One display and the screen it draws on.
struct Drawn {
    VtScreen screen;
    std::size_t bytes = 0;
    bool intact = true;  // what the display is told about the screen before each frame
    TerminalDisplay display;

    Drawn(const Config& config, Clocks& clocks, std::size_t rows, std::size_t cols, bool changes)
        : screen(rows, cols), display(config, output(clocks, changes)) {}

    DisplayOutput output(Clocks& clocks, bool changes) {
        const auto write = [this](std::string_view s) {
            bytes += s.size();
            screen.feed(s);
        };
        DisplayOutput out{
            .out = write,
            .frame = write,
            .err = [](std::string_view) {},
            .now = [&clocks] { return clocks.now; },
            .steady_now = [&clocks] { return clocks.steady; },
        };
        if (changes) out.frame_intact = [this](std::size_t) { return intact; };
        return out;
    }
};

AlertRow random_row(std::mt19937& rng, const Clocks& clocks) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    AlertRow row;
    row.timestamp = platform::time::to_local(clocks.now - std::chrono::seconds(pick(30)));
    if (pick(4) != 0) row.bar_timestamp = platform::time::to_local(DAY + 13h + 45min);
    row.symbol = SYMBOLS[pick(std::size(SYMBOLS))];
    row.alert_type_code = TYPES[pick(std::size(TYPES))];
    row.price = 1.0 + static_cast<double>(pick(10000)) / 100.0;
    row.move_percent = static_cast<double>(pick(2000)) / 100.0 - 10.0;
    row.volume_display = fmt::format("{}.{}M", pick(10), pick(10));
    row.volume_ratio = static_cast<double>(pick(50000)) / 10.0;
    const QualityTier tiers[] = {QualityTier::A, QualityTier::B, QualityTier::C};
    row.tier = tiers[pick(3)];
    row.tier_display = row.tier == QualityTier::A ? "A" : row.tier == QualityTier::B ? "B" : "C";
    if (pick(3) != 0) row.country = "US";
    if (pick(3) != 0) row.float_display = "21.5M(8%)";
    if (pick(2) != 0) row.company_name = "Example Therapeutics Inc";
    if (pick(2) != 0) row.sector = "Healthcare";
    if (pick(5) == 0) {
        row.has_breaking_news = true;
        row.breaking_news_keywords = {"FDA"};
        row.news_headline = "Cleared";
    }
    row.late = pick(10) == 0;
    return row;
}

struct Setting {
    const char* name;
    DisplayMode mode;
    std::size_t lines;
    std::size_t max_alerts;
    std::string min_tier;
    std::size_t cols;        // the screen's width; under 102 the box is cut at the right margin
    std::size_t rows_below;  // screen lines below the region: 1 puts it at the screen's bottom
};

// Replays `steps` random steps; on the first difference, fails with the steps that led to it.
void replay(const Setting& setting, unsigned seed, int steps) {
    Config config;
    config.display.display_mode = setting.mode;
    config.display.display_lines = setting.lines;
    config.display.max_alerts = setting.max_alerts;
    config.display.min_tier = setting.min_tier;
    config.display.audio_alerts = true;
    Clocks clocks;
    const std::size_t lines_per_row = setting.mode == DisplayMode::Standard ? 2 : 1;
    const std::size_t rows = setting.lines * lines_per_row + 4 + setting.rows_below;
    Drawn changes(config, clocks, rows, setting.cols, true);
    Drawn whole(config, clocks, rows, setting.cols, false);
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

    std::vector<std::string> done;
    const auto both = [&](auto&& action) {
        action(changes.display);
        action(whole.display);
    };
    both([](TerminalDisplay& d) { d.print_header(); });
    both([](TerminalDisplay& d) { d.render(); });
    for (int step = 0; step < steps; ++step) {
        // Most steps are what a quiet desk sees: a row, a tick. The rest exercise every other
        // way the box changes.
        std::size_t what = pick(24);
        changes.intact = pick(25) != 0;
        if (!changes.intact) {
            // Something the display did not write reached the screen (or a frame never did):
            // the next frame, a tick's, must put it right.
            done.emplace_back("(screen disturbed)");
            changes.screen.feed("\x1b[2A\rdisturbed\x1b[2B");
            what = 7;
        }
        if (what < 7) {
            const AlertRow row = random_row(rng, clocks);
            done.push_back(fmt::format("row {}", row.symbol));
            both([&](TerminalDisplay& d) { d.add_alert(row); });
        } else if (what < 12) {
            const auto ms = std::chrono::milliseconds(pick(1500));
            done.push_back(fmt::format("tick +{}ms", ms.count()));
            clocks.now += ms;
            clocks.steady += ms;
            both([](TerminalDisplay& d) { d.render(); });
        } else if (what < 14) {
            const std::size_t n = 1 + pick(6);
            std::vector<AlertRow> batch;
            for (std::size_t i = 0; i < n; ++i) batch.push_back(random_row(rng, clocks));
            done.push_back(fmt::format("batch of {}", n));
            both([&](TerminalDisplay& d) {
                d.hold_output();
                for (const auto& row : batch) d.add_alert(row);
                d.release_output();
            });
        } else if (what == 14) {
            const char* symbol = SYMBOLS[pick(std::size(SYMBOLS))];
            const std::optional<float> sentiment =
                pick(2) == 0 ? std::nullopt : std::optional<float>(static_cast<float>(pick(3)) - 1.0F);
            done.push_back(fmt::format("news {}", symbol));
            both([&](TerminalDisplay& d) {
                d.update_news_context(symbol, "Headline for the symbol", std::nullopt, {"merger", "FDA"}, sentiment);
            });
        } else if (what == 15) {
            done.emplace_back("pause/resume");
            both([](TerminalDisplay& d) { d.toggle_pause(); });
        } else if (what < 18) {
            const ScrollMove moves[] = {ScrollMove::LineUp, ScrollMove::LineDown, ScrollMove::PageUp,
                                        ScrollMove::PageDown, ScrollMove::Oldest};
            const std::size_t m = pick(std::size(moves));
            done.push_back(fmt::format("scroll {}", m));
            both([&](TerminalDisplay& d) { d.scroll(moves[m]); });
        } else if (what == 19) {
            using tapewatch::Command;
            const bool open = changes.display.mode() != tapewatch::Mode::Help;
            done.emplace_back(open ? "help" : "close help");
            both([&](TerminalDisplay& d) { d.apply({.command = open ? Command::ShowHelp : Command::CloseHelp}); });
        } else if (what == 20) {
            using tapewatch::Command;
            const char32_t letter = U"EAZQM"[pick(5)];
            const bool submit = pick(3) != 0;
            done.push_back(fmt::format("find {}{}", static_cast<char>(letter), submit ? "" : ", cancelled"));
            both([&](TerminalDisplay& d) {
                d.apply({.command = Command::OpenSearch});
                d.apply({.command = Command::SearchText, .ch = letter});
                d.apply({.command = submit ? Command::SearchSubmit : Command::SearchCancel});
            });
        } else if (what == 21) {
            using tapewatch::Command;
            const Command commands[] = {Command::NextMatch, Command::PreviousMatch, Command::JumpLate};
            const std::size_t c = pick(std::size(commands));
            done.push_back(fmt::format("key command {}", c));
            both([&](TerminalDisplay& d) { d.apply({.command = commands[c]}); });
        } else if (what == 22) {
            // Narrower than the box: a notice takes the region's place.
            const std::optional<std::size_t> widths[] = {std::nullopt, 80, 160};
            const std::size_t w = pick(std::size(widths));
            done.push_back(fmt::format("window width {}", widths[w] ? static_cast<int>(*widths[w]) : 0));
            both([&](TerminalDisplay& d) { d.set_columns(widths[w]); });
        } else {
            const SourceState states[] = {SourceState::Connecting, SourceState::Live, SourceState::Offline};
            const std::size_t s = pick(std::size(states));
            done.push_back(fmt::format("source state {}", s));
            both([&](TerminalDisplay& d) { d.set_source_state(states[s]); });
        }
        ASSERT_TRUE(changes.screen.errors().empty()) << changes.screen.errors().front();
        const std::string got = changes.screen.dump();
        const std::string want = whole.screen.dump();
        if (got != want) {
            FAIL() << setting.name << ", seed " << seed << ": the screens differ after step " << step << "; steps:\n  "
                   << fmt::format("{}", fmt::join(done, "\n  ")) << "\ndrawn by changes:\n"
                   << got << "drawn whole:\n"
                   << want;
        }
        EXPECT_EQ(changes.screen.bells(), whole.screen.bells());
    }
    // Most steps change one row or the footer: drawing only those must write far less, even in a
    // box of one row.
    EXPECT_LT(changes.bytes * 2, whole.bytes) << setting.name << ", seed " << seed;
}

TEST(DisplayChanges, RandomStepsLeaveTheScreenAWholeRedrawWould) {
    spdlog::set_level(spdlog::level::warn);  // the source's comings and goings, twice per step
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    const Setting settings[] = {
        {"standard, 5 rows", DisplayMode::Standard, 5, 12, "C", 110, 16},
        {"compact, 8 rows, tier B and up, at the screen's bottom", DisplayMode::Compact, 8, 30, "B", 110, 1},
        {"standard, 1 row", DisplayMode::Standard, 1, 3, "C", 110, 3},
        {"compact, 20 rows, fewer kept than shown", DisplayMode::Compact, 20, 6, "C", 110, 5},
        {"standard, 4 rows, narrow screen", DisplayMode::Standard, 4, 20, "C", 60, 2},
    };
    for (const auto& setting : settings) {
        for (const unsigned seed : {1U, 2U, 3U, 4U}) replay(setting, seed, 400);
    }
}

}  // namespace
