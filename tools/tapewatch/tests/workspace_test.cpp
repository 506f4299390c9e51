// The parts of the box alone: the row store (identity, eviction, browse position) and the
// renderer (fields cut to their columns, the footer's marks fitted by priority).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/text/utf8.hpp"
#include "tools/tapewatch/commands.hpp"
#include "tools/tapewatch/renderer.hpp"
#include "tools/tapewatch/row_store.hpp"

namespace {

using tapewatch::FooterInput;
using tapewatch::FooterMark;
using tapewatch::Renderer;
using tapewatch::RowStore;
using tapewatch::ScrollMove;
using tapewatch::Tone;
using tapewatch::core::AlertRow;

AlertRow row(std::string symbol, double price = 1.0) {
    AlertRow r;
    r.symbol = std::move(symbol);
    r.price = price;
    r.alert_type_code = U'H';
    r.tier_display = "A";
    r.volume_display = "1.0M";
    return r;
}

// Visible text: escape sequences and carriage returns removed.
std::string visible(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            std::size_t j = i + 1;
            if (j < s.size() && s[j] == '[') {
                ++j;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
            }
            i = j;
            continue;
        }
        if (s[i] != '\r' && s[i] != '\n') out += s[i];
    }
    return out;
}

TEST(RowStore, IdentityEvictionAndNumbers) {
    struct Case {
        const char* name;
        std::size_t max_rows;
        std::vector<AlertRow> pushed;
        AlertRow probe;
        bool held;
        std::size_t size;
        // The store is asked once (any probe) after this many rows, before the rest are pushed:
        // rows indexed by then and evicted later must leave the index, and later ones join it.
        std::size_t asked_after = 0;
    };
    const std::vector<Case> cases = {
        {"the same body is held", 3, {row("A"), row("B")}, row("A"), true, 2},
        {"asked before: an evicted row is forgotten", 2, {row("A"), row("B"), row("C")}, row("A"), false, 2, 2},
        {"asked before: a row kept since is found", 2, {row("A"), row("B"), row("C")}, row("C"), true, 2, 2},
        {"asked before: of two alike the evicted one goes, the other holds",
         2,
         {row("A"), row("A"), row("B")},
         row("A"),
         true,
         2,
         2},
        {"asked before: both alike evicted", 2, {row("A"), row("A"), row("B"), row("C")}, row("A"), false, 2, 2},
        {"another price is another alert", 3, {row("A", 1.0)}, row("A", 1.5), false, 1},
        {"evicted rows are forgotten", 2, {row("A"), row("B"), row("C")}, row("A"), false, 2},
        {"one of two alike evicted: the other still holds it", 2, {row("A"), row("A"), row("B")}, row("A"), true, 2},
        {"none kept at all", 0, {row("A")}, row("A"), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowStore store(c.max_rows);
        for (std::size_t i = 0; i < c.pushed.size(); ++i) {
            if (c.asked_after > 0 && i == c.asked_after) (void)store.holds(row("Z"));
            store.push(c.pushed[i]);
            EXPECT_LE(store.indexed(), store.size());
        }
        EXPECT_EQ(store.holds(c.probe), c.held);
        EXPECT_LE(store.indexed(), store.size());
        EXPECT_EQ(store.size(), c.size);
        EXPECT_EQ(store.total(), c.pushed.size());
        if (!store.empty()) {
            EXPECT_EQ(store.rows().front().symbol, c.pushed.back().symbol);
        }
    }
}

TEST(RowStore, TheHighlightMovesAndTheViewFollows) {
    // Ten rows (index 0 the newest), four shown.
    struct Case {
        const char* name;
        std::vector<ScrollMove> moves;
        std::size_t cursor;
        std::size_t top;
    };
    const std::vector<Case> cases = {
        {"the first move shows where it starts", {ScrollMove::LineDown}, 0, 0},
        {"down within the page", {ScrollMove::LineDown, ScrollMove::LineDown}, 1, 0},
        {"down below the page", {ScrollMove::LineDown, ScrollMove::PageDown, ScrollMove::LineDown}, 5, 2},
        {"to the oldest", {ScrollMove::Oldest}, 9, 6},
        {"to the oldest and a page up", {ScrollMove::Oldest, ScrollMove::PageUp}, 5, 5},
        {"up stops at the newest", {ScrollMove::Oldest, ScrollMove::Newest, ScrollMove::LineUp}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowStore store(10);
        for (int i = 0; i < 10; ++i) store.push(row("R" + std::to_string(i)));
        for (const auto m : c.moves) store.move(m, 4, 0);
        ASSERT_TRUE(store.cursor().has_value());
        EXPECT_EQ(*store.cursor(), c.cursor);
        EXPECT_EQ(store.view_top(4, 0), c.top);
    }
    RowStore empty(10);
    empty.move(ScrollMove::LineDown, 4, 0);
    EXPECT_FALSE(empty.cursor().has_value()) << "no row, no highlight";
    EXPECT_EQ(empty.view_top(4, 3), 0U);
}

TEST(Renderer, EveryFieldIsCutToItsColumn) {
    struct Case {
        const char* name;
        std::function<void(AlertRow&)> change;
        std::string shown;  // must appear in the row's first line
    };
    const std::vector<Case> cases = {
        {"a 4 MB symbol", [](AlertRow& r) { r.symbol = std::string(4 << 20, 'S'); }, " SSSSS… "},
        {"a long volume text", [](AlertRow& r) { r.volume_display = "2500.0M"; }, " 2500.…("},
        {"a price too wide loses its cents", [](AlertRow& r) { r.price = 123456.78; }, " $123457 "},
        {"a price too wide for any digits", [](AlertRow& r) { r.price = 1e12; }, " ######## "},
        {"a long country", [](AlertRow& r) { r.country = "USAX"; }, " US… "},
        {"a long float", [](AlertRow& r) { r.float_display = "123456789012345"; }, " 1234567890… "},
        {"a long tier text", [](AlertRow& r) { r.tier_display = "AAA"; }, " … "},
    };
    tapewatch::core::RowFilter filter;
    for (const auto mode : {tapewatch::core::DisplayMode::Compact, tapewatch::core::DisplayMode::Standard}) {
        const Renderer renderer(3, mode, true, filter);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            AlertRow r = row("X");
            c.change(r);
            const std::string lines = renderer.draw_row(r);
            EXPECT_LT(lines.size(), 2000U);
            const auto split = Renderer::split_lines(lines);
            ASSERT_EQ(split.size(), renderer.lines_per_row());
            EXPECT_NE(visible(split[0]).find(c.shown), std::string::npos) << visible(split[0]);
            for (const auto line : split) EXPECT_EQ(platform::text::char_count(visible(line)), Renderer::BOX_WIDTH);
        }
    }
}

TEST(Renderer, FooterMarksFitTheWidthByPriority) {
    const auto marks = [](std::vector<std::pair<std::string, int>> list) {
        std::vector<FooterMark> out;
        for (auto& [text, priority] : list) out.push_back({text, Tone::Yellow, priority});
        return out;
    };
    struct Case {
        const char* name;
        std::vector<FooterMark> marks;
        std::vector<std::string> shown;
        std::vector<std::string> left_out;
    };
    const std::string wide(40, 'W');
    const std::vector<Case> cases = {
        {"all fit",
         marks({{"OFFLINE 3s", 90}, {"PAUSED +0", 70}, {"REC", 40}}),
         {"OFFLINE 3s", "PAUSED +0", "REC"},
         {}},
        {"the lowest goes first",
         marks({{"HIGH" + wide, 90}, {"LOW" + wide, 10}, {"MID" + wide, 50}}),
         {"HIGH", "- q "},
         {"LOW", "MID"}},
        {"seven marks and more never overflow",
         marks({{"A" + wide, 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}, {"F", 6}, {"G", 7}, {"H" + wide, 8}}),
         {"H" + wide, "G", "- q "},
         {"A" + wide}},
    };
    tapewatch::core::RowFilter filter;
    const Renderer renderer(3, tapewatch::core::DisplayMode::Compact, false, filter);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        renderer.append_footer(out, FooterInput{.time = "09:46:00", .alerts = 7, .marks = c.marks});
        const std::string text = visible(out);
        EXPECT_EQ(platform::text::char_count(text), Renderer::BOX_WIDTH) << text;
        for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << text;
        for (const auto& s : c.left_out) EXPECT_EQ(text.find(s), std::string::npos) << text;
    }
}

TEST(Commands, PlaceholdersAreReplacedInsideTheirOwnArgument) {
    AlertRow r = row("ABC", 4.5);
    r.company_name = "$(touch pwned); 'x";
    r.tier_display = "A";
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"open", "{symbol}"}, {"open", "ABC"}},
        {{"p", "--company={company}", "{type}{tier}", "${price}"},
         {"p", "--company=$(touch pwned); 'x", "HA", "$4.50"}},
        {{"p", "{symbol} {count}"}, {"p", "ABC 7"}},
        {{"p", "{unknown}", "{", "}{symbol", "{{symbol}}"}, {"p", "{unknown}", "{", "}{symbol", "{ABC}"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tapewatch::expand_placeholders(c.argv, r, 7), c.expected);
    // A value is never scanned again, and a huge one is cut.
    AlertRow sneaky = row("{company}");
    sneaky.company_name = std::string(1 << 20, 'C');
    const auto out = tapewatch::expand_placeholders({"p", "{symbol}", "{company}"}, sneaky);
    EXPECT_EQ(out[1], "{company}");
    EXPECT_EQ(out[2].size(), 4096U);
}

TEST(Notifier, RulesSelectByKindAndABurstGivesOneCommandWithItsCount) {
    using Clock = tapewatch::Notifier::Clock;
    const auto config = [](const char* toml) {
        auto c = tapewatch::core::Config::from_toml(std::string("[agent]\n[display]\n") + toml, "test");
        EXPECT_TRUE(c.has_value());
        return c.value_or(tapewatch::core::Config{});
    };
    AlertRow a = row("AAA");
    a.tier = quorvalis::types::QualityTier::A;
    AlertRow b = row("BBB");
    b.tier = quorvalis::types::QualityTier::B;
    AlertRow low = row("LOW");
    low.tier = quorvalis::types::QualityTier::C;
    low.alert_type_code = U'L';

    // No rule: one bell for tier A, none otherwise; audio_alerts off silences it.
    tapewatch::Notifier plain(config(""));
    EXPECT_EQ(plain.on_row(a, Clock::now()), 1U);
    EXPECT_EQ(plain.on_row(b, Clock::now()), 0U);
    tapewatch::Notifier quiet(config("audio_alerts = false\n"));
    EXPECT_EQ(quiet.on_row(a, Clock::now()), 0U);

    tapewatch::Notifier rules(
        config("[[notify]]\ntiers = \"A\"\ncommand = [\"n\", \"{symbol}\", \"{count}\"]\n"
               "interval_ms = 1000\n[[notify]]\ntypes = [\"L\"]\nsymbols = [\"low\"]\nbell = 3\n"));
    std::vector<std::vector<std::string>> ran;
    rules.set_runner([&](const std::vector<std::string>& argv) {
        ran.push_back(argv);
        return true;
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(rules.on_row(a, t0), 0U);
    for (int i = 0; i < 499; ++i) rules.on_row(a, t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(rules.on_row(b, t0), 0U);
    EXPECT_EQ(rules.on_row(low, t0), 3U);
    rules.tick(t0 + std::chrono::milliseconds(999));
    ASSERT_EQ(ran.size(), 1U) << "the burst waits for the interval";
    rules.tick(t0 + std::chrono::milliseconds(1000));
    const std::vector<std::vector<std::string>> expected = {{"n", "AAA", "1"}, {"n", "AAA", "499"}};
    EXPECT_EQ(ran, expected);
    rules.tick(t0 + std::chrono::seconds(5));
    EXPECT_EQ(ran.size(), 2U);
}

TEST(Config, ActionsAndNotifyRulesAreArgumentVectors) {
    struct Case {
        const char* toml;
        bool ok;
        const char* error;  // part of the message when not ok
    };
    const std::vector<Case> cases = {
        {"[actions]\nopen = [\"xdg-open\", \"{symbol}\"]\n", true, ""},
        {"[actions]\nopen = \"xdg-open {symbol}\"\n", false, "`actions.open`"},
        {"[actions]\nopen = []\n", false, "a program and its arguments"},
        {"[actions]\nopen = [\"\"]\n", false, "a program and its arguments"},
        {"[[notify]]\ntiers = \"AB\"\nbell = 2\n", true, ""},
        {"[[notify]]\ntiers = \"D\"\n", false, "`notify.tiers`"},
        {"[[notify]]\ntypes = [\"H\", \"X\"]\n", false, "`notify.types`"},
        {"[[notify]]\nbell = -1\n", false, "`notify.bell`"},
        {"[[notify]]\ncommand = [1]\n", false, "`notify.command`"},
        {"notify = 3\n", false, "`notify`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto config = tapewatch::core::Config::from_toml(std::string(c.toml) + "[agent]\n[display]\n", "test");
        EXPECT_EQ(config.has_value(), c.ok);
        if (!config) {
            std::string chain;
            for (const auto& m : config.error().chain()) chain += m + "\n";
            EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
        }
    }
}

}  // namespace
