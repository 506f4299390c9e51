#include "platform/terminal/line_painter.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/vt_screen.hpp"

namespace {

using platform::terminal::LineRun;
using platform::terminal::paint_changes;
using tapewatch::test::VtScreen;

// A line as the box draws one: back to the first column, erased, styled pieces that end reset.
std::string line(std::string_view text) { return fmt::format("\r\x1b[K\x1b[36m|\x1b[0m {}\x1b[36m|\x1b[0m", text); }

std::vector<std::string> lines(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> out;
    for (const auto t : texts) out.push_back(line(t));
    return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& frame) { return {frame.begin(), frame.end()}; }

std::string whole(const std::vector<std::string>& frame) {
    std::string out = fmt::format("\x1b[{}A", frame.size());
    for (const auto& l : frame) {
        out += l;
        out += '\n';
    }
    return out;
}

std::string changes(const std::vector<std::string>& before, const std::vector<std::string>& after, LineRun run) {
    std::string out;
    paint_changes(views(before), views(after), run, out);
    return out;
}

// Where the region sits on the screen, and how wide the screen is.
struct Placement {
    const char* name;
    std::size_t rows;
    std::size_t cols;
    std::size_t lines_above;  // header lines written before the region is reserved
    bool text_below;          // a line of text under the region's resting line
};

// Draws the same history on two screens, ending one with the changes and the other with a whole
// redraw, and expects the same screen and cursor row.
void expect_same_screen(const Placement& place, const std::vector<std::string>& before,
                        const std::vector<std::string>& after, LineRun run) {
    SCOPED_TRACE(place.name);
    const auto draw = [&](bool by_changes) {
        VtScreen screen(place.rows, place.cols);
        screen.feed("\x1b[?7l");
        for (std::size_t i = 0; i < place.lines_above; ++i) screen.feed(fmt::format("header {}\r\n", i));
        screen.feed(std::string(before.size(), '\n'));
        if (place.text_below) screen.feed("\n\rbelow\x1b[A");
        screen.feed(whole(before));
        screen.feed(by_changes ? changes(before, after, run) : whole(after));
        EXPECT_TRUE(screen.errors().empty()) << screen.errors().front();
        return screen.dump();
    };
    EXPECT_EQ(draw(true), draw(false));
}

const Placement PLACEMENTS[] = {
    {"region at the top of a tall screen", 40, 80, 0, true},
    {"region at the bottom of a screen it fills", 9, 80, 3, false},
    {"region under a header that scrolled off", 12, 80, 20, false},
    {"screen narrower than the lines", 20, 12, 2, true},
};

TEST(LinePainter, ChangesLeaveTheScreenAWholeRedrawWould) {
    // Region: a title, five rows that move together, a footer.
    const LineRun run{1, 5};
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"nothing changed", lines({"T", "r1", "r2", "", "", "", "F 1"}), lines({"T", "r1", "r2", "", "", "", "F 1"})},
        {"footer only", lines({"T", "r1", "", "", "", "", "F 1"}), lines({"T", "r1", "", "", "", "", "F 2"})},
        {"a new row on top", lines({"T", "r3", "r2", "r1", "", "", "F 3"}),
         lines({"T", "r4", "r3", "r2", "r1", "", "F 4"})},
        {"a new row pushes the oldest out", lines({"T", "r5", "r4", "r3", "r2", "r1", "F"}),
         lines({"T", "r6", "r5", "r4", "r3", "r2", "F"})},
        {"three new rows at once", lines({"T", "r5", "r4", "r3", "r2", "r1", "F"}),
         lines({"T", "r8", "r7", "r6", "r5", "r4", "F"})},
        {"two-line rows", lines({"T", "a1", "a2", "b1", "b2", "", "F"}),
         lines({"T", "c1", "c2", "a1", "a2", "b1", "F"})},
        {"the view scrolled back by one", lines({"T", "r5", "r4", "r3", "r2", "r1", "F"}),
         lines({"T", "r4", "r3", "r2", "r1", "r0", "F"})},
        {"a new row and news on an older one", lines({"T", "r3", "r2", "r1", "", "", "F"}),
         lines({"T", "r4", "r3", "r2 news", "r1", "", "F"})},
        {"everything different", lines({"T", "a", "b", "c", "d", "e", "F"}),
         lines({"U", "v", "w", "x", "y", "z", "G"})},
        {"a line as wide as the screen", lines({"T", "short", "", "", "", "", "F"}),
         lines({"T", std::string(30, 'w'), "short", "", "", "", "F"})},
        {"multibyte text", lines({"T", "│ä", "", "", "", "", "F"}), lines({"T", "─ö", "│ä", "", "", "", "F"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& place : PLACEMENTS) expect_same_screen(place, c.before, c.after, run);
    }
}

TEST(LinePainter, WritesOnlyTheLinesThatChanged) {
    const LineRun run{1, 5};
    const auto before = lines({"T", "r3", "r2", "r1", "", "", "F 3"});
    struct Case {
        const char* name;
        std::vector<std::string> after;
        std::vector<std::string> written;  // lines whose text must be in the output
        bool shifts;                       // rows moved by the terminal (delete and insert)
    };
    const Case cases[] = {
        {"equal frames write nothing", before, {}, false},
        {"footer only", lines({"T", "r3", "r2", "r1", "", "", "F 4"}), lines({"F 4"}), false},
        {"a new row: the row and the footer", lines({"T", "r4", "r3", "r2", "r1", "", "F 4"}), lines({"r4", "F 4"}),
         true},
        {"news on one row: that row", lines({"T", "r3", "r2 news", "r1", "", "", "F 3"}), lines({"r2 news"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = changes(before, c.after, run);
        std::size_t expected = 0;
        for (const auto& l : c.written) {
            EXPECT_NE(out.find(l), std::string::npos) << l;
            expected += l.size();
        }
        // Beyond the lines themselves only cursor moves and the shift: a few bytes a line.
        EXPECT_LE(out.size(), expected + 24) << out;
        EXPECT_EQ(out.find("\x1b[1L") != std::string::npos, c.shifts) << out;
        if (c.written.empty()) {
            EXPECT_EQ(out, "");
        }
    }
}

}  // namespace
