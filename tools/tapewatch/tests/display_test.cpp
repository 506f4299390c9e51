/*
 * Drives TerminalDisplay through its public calls, with captured output and clocks set by the
 * test, and checks the bytes it writes. Rows built by make_row and its variants go to a display
 * whose DisplayOutput points at a Capture; each write becomes one entry, so tests can count writes
 * as well as compare them. Frames are compared with stored fixtures, or taken apart by
 * visible_lines, row_lines and footer_of to check widths, rows and footer marks. The Capture must
 * outlive the display that writes to it, and many tests clear it after set-up, because state
 * changes and new rows draw frames of their own.
 */
#include "tools/tapewatch/display.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tools/tapewatch-core/recording/recorder.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Byte-exact frames live in tests/fixtures. Set TAPEWATCH_UPDATE_FIXTURES=1 to rewrite them from
// the current output; check every rewritten file by eye (`cat -v`) before committing it.

namespace {

using namespace std::chrono_literals;
using quorvalis::types::QualityTier;
using tapewatch::DisplayOutput;
using tapewatch::SourceState;
using tapewatch::TerminalDisplay;
using tapewatch::core::AlertRow;
using tapewatch::core::Config;
using tapewatch::core::DisplayMode;

// New York is on daylight time on this date, four hours behind UTC, so a row at 13:45 UTC reads
// 09:45. Moving the date to the other side of a clock change would shift the times in the fixtures
// and in the footer checks by an hour.
constexpr auto DAY = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14};

// Takes an offset from midnight UTC, not from local midnight: utc(13h + 45min) is 13:45 UTC, which
// the display shows as 09:45.
platform::time::Instant utc(std::chrono::nanoseconds since_midnight) { return DAY + since_midnight; }

// Stands in for the terminal and both clocks. The callbacks made by output() keep a pointer to
// this object, so it must stay at its address and outlive the display; the tests declare it first,
// which makes it the last of the two to be destroyed.
struct Capture {
    std::vector<std::string> out;  // one entry per write
    std::string err;
    // Starts at the clock's epoch and stands still until a test adds to it, so the seconds counted
    // in the footer depend on nothing but the amounts added.
    std::chrono::steady_clock::time_point steady;  // moved by hand

    // Leaves the separate frame writer and the frame_intact callback unset. Frames therefore
    // arrive in `out` together with bells, and each is drawn whole instead of as the lines that
    // changed. The wall clock is fixed at 13:46 UTC, which is why footers read 09:46:00 however
    // far `steady` is moved.
    DisplayOutput output(bool colour = true) {
        return DisplayOutput{
            .out = [this](std::string_view s) { out.emplace_back(s); },
            .err = [this](std::string_view s) { err += s; },
            .now = [] { return std::chrono::system_clock::time_point(utc(13h + 46min)); },
            .steady_now = [this] { return steady; },
            .colour = colour,
        };
    }
    // Joins the writes and so loses their boundaries. Checks on how many writes were made, or on a
    // bell being a write of its own, have to look at `out` itself.
    std::string all_out() const {
        std::string s;
        for (const auto& w : out) s += w;
        return s;
    }
};

// The defaults keep out of a test's way: tier C lets rows of tiers A, B and C through, and 1000
// kept rows are far more than a test adds. Audio is on by default, so a tier-A row costs two
// writes, the bell and the frame, which matters wherever writes are counted.
Config make_config(DisplayMode mode, std::size_t lines, std::size_t max_alerts = 1000, std::string min_tier = "C",
                   bool audio = true) {
    Config config;
    config.display.display_mode = mode;
    config.display.display_lines = lines;
    config.display.max_alerts = max_alerts;
    config.display.min_tier = std::move(min_tier);
    config.display.audio_alerts = audio;
    return config;
}

// A complete HOD-break row as the broker path makes it; cases change what they test.
AlertRow make_row(std::string symbol = "EXTH") {
    AlertRow row;
    // Shown as 09:45:12, with the quarter second dropped.
    // KeyCommandsFindJumpToLateRowsAndShowTheHelp measures a row prefix containing that very time,
    // so a change here has to be made there too.
    row.timestamp = platform::time::to_local(utc(13h + 45min + 12s + 250ms));
    row.bar_timestamp = platform::time::to_local(utc(13h + 45min));
    row.symbol = std::move(symbol);
    row.alert_type = quorvalis::types::AlertType{};
    // The display's rows are told apart in the tests by this code followed by the symbol, as in "H
    // OLD ". Searches for that text depend on the code staying H unless typed() replaces it.
    row.alert_type_code = U'H';
    row.alert_type_display = "HOD Break";
    row.price = 4.37;
    row.move_amount = 0.02;
    row.move_percent = 0.46;
    row.volume = 2'310'000;
    row.volume_display = "2.3M";
    row.volume_ratio = 3.1;
    // Tier A is what rings the bell when audio is on. Tests that count writes rely on this
    // default.
    row.tier = QualityTier::A;
    row.tier_display = "A";
    row.details = "Lvl: $4.35";
    row.country = "US";
    row.float_display = "21.5M(8%)";
    row.company_name = "Example Therapeutics Inc";
    row.sector = "Healthcare";
    row.industry = "Biotechnology";
    return row;
}

// Overwrites the four news fields as given, so passing no sentiment clears one the row already
// had. That differs from update_news_context on the display, which keeps the earlier sentiment.
// The news time is left as it was.
AlertRow with_news(AlertRow row, std::vector<std::string> keywords, std::optional<std::string> headline,
                   std::optional<float> sentiment) {
    row.has_breaking_news = true;
    row.breaking_news_keywords = std::move(keywords);
    row.news_headline = std::move(headline);
    row.news_sentiment = sentiment;
    return row;
}

// Changes the code, the tier and the tier's text together, because the row carries the tier both
// as a value and as text. The descriptive type fields keep the values from make_row, so a row with
// code L still carries "HOD Break" as its type text.
AlertRow typed(char32_t code, QualityTier tier, std::string symbol) {
    AlertRow row = make_row(std::move(symbol));
    row.alert_type_code = code;
    row.tier = tier;
    row.tier_display = tier == QualityTier::A ? "A" : tier == QualityTier::B ? "B" : "C";
    return row;
}

// Visible text of one frame: escape sequences and carriage returns removed, split into lines.
std::vector<std::string> visible_lines(const std::string& frame) {
    // Copies what is left after dropping escapes, then splits at newlines. Blank lines in the
    // middle are kept, and a final newline adds no extra line, so a frame in which each line ends
    // in a newline gives as many entries as the region has lines.
    std::string text;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] == '\x1b') {
            std::size_t j = i + 1;
            if (j < frame.size() && frame[j] == '[') {
                // Steps over the bracket before looking for the final byte. The bracket is 0x5B,
                // which itself lies in the range 0x40 to 0x7E, so without this step the scan would
                // stop at once and leave the parameters in the text. For ESC [ 7 A the scan passes
                // 7 (0x37) and stops at A (0x41).
                ++j;
                while (j < frame.size() && !(frame[j] >= 0x40 && frame[j] <= 0x7E)) ++j;
            }
            // Leaves the index on the sequence's last byte, and the loop's own increment moves
            // past it. An ESC not followed by a bracket takes just the one byte after it along.
            i = j;
            continue;
        }
        if (frame[i] == '\r') continue;
        text += frame[i];
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts the bytes that start a UTF-8 character by skipping continuation bytes, which have the
// form 10xxxxxx. "DÉ" is three bytes and counts as 2. The result is a number of code points, not
// of bytes or terminal cells.
std::size_t chars(const std::string& s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string fixture_path(const std::string& name) {
    return std::string(TAPEWATCH_SOURCE_DIR) + "/tools/tapewatch/tests/fixtures/" + name;
}

// In update mode the file is written first and then read back, so the comparison passes and the
// new content still has to be checked by eye. The failing ASSERT for a missing fixture returns
// from this helper alone; the calling test carries on with its remaining checks.
void expect_fixture(const std::string& name, const std::string& actual) {
    const std::string path = fixture_path(name);
    if (const char* update = std::getenv("TAPEWATCH_UPDATE_FIXTURES");
        update != nullptr && std::string(update) == "1") {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened again for reading. Binary mode on both sides keeps carriage
        // returns and newlines exactly as the display wrote them.
        std::ofstream(path, std::ios::binary) << actual;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing fixture " << path;
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(expected, actual) << "frame differs from " << path;
}

// SetUp runs before each test of this class, so the zone is in place before a row's time is turned
// into local time. The variable belongs to the whole process and is not put back afterwards.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Rows and the footer show New York wall-clock time; 13:45 UTC is 09:45 EDT that day.
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
};

// One row of the fixture table. The name doubles as the fixture's file name, with ".frame" added,
// so renaming a case means renaming its file.
struct FrameCase {
    std::string name;
    Config config;
    std::function<std::vector<AlertRow>()> rows;  // added oldest first
    // Turns on the check that each line below the first is 102 characters wide. It is set in each
    // case of the table, also where values are too long, because those are cut to their columns
    // and the width must still hold.
    bool full_width;                              // every value fits its column
};

// Each case fills a fresh display and then asks for one more frame, which is compared with its
// fixture. The checks on line count, control bytes and width come on top, so that a fixture
// rewritten with a broken frame would still fail on those points.
TEST_F(DisplayTest, FramesMatchFixturesByteForByte) {
    const std::vector<FrameCase> cases = {
        {"compact_types_and_tiers", make_config(DisplayMode::Compact, 5),
         [] {
             // Five rows for five lines, with each of the codes H, L, V, T and B once and the
             // three tiers spread over them. The last row added, BOTB, is drawn at the top.
             return std::vector<AlertRow>{typed(U'H', QualityTier::A, "HODA"), typed(U'L', QualityTier::B, "LODB"),
                                          typed(U'V', QualityTier::C, "VOLC"), typed(U'T', QualityTier::A, "TOPA"),
                                          typed(U'B', QualityTier::B, "BOTB")};
         },
         true},
        {"standard_news_and_company", make_config(DisplayMode::Standard, 3),
         [] {
             // Two rows in a box with room for three, so the place of the third stays empty while
             // the region keeps its full height. One row shows company details on its second line,
             // the other news.
             return std::vector<AlertRow>{
                 make_row("COMP"),
                 with_news(make_row("EXTH"), {"FDA"}, "Example Therapeutics receives FDA clearance", 0.6F)};
         },
         true},
        {"standard_news_colours", make_config(DisplayMode::Standard, 5),
         [] {
             // Takes the sentiment limits at their edges. 0.7F is stored as about 0.69999999,
             // slightly below the double 0.7, so comparing it with a double limit would make the
             // first row neutral and, in the same way, the second. The limits have to be compared
             // as floats for the edge rows to count as their headlines say.
             return std::vector<AlertRow>{
                 with_news(make_row("POS"), {"FDA"}, "exactly 0.7 counts as positive", 0.7F),
                 with_news(make_row("NEG"), {"lawsuit"}, "exactly -0.7 counts as negative", -0.7F),
                 with_news(make_row("MID"), {"PR"}, "0.69 is neutral", 0.69F),
                 with_news(make_row("NONE"), {"PR"}, "no sentiment is neutral", std::nullopt),
                 with_news(make_row("NOHL"), {"PR"}, std::nullopt, std::nullopt),
             };
         },
         true},
        {"standard_long_texts_cut", make_config(DisplayMode::Standard, 5),
         [] {
             // The rows sit on both sides of the length limits. The first company name has 50
             // characters and is over 30, while the one in the row OVER has exactly 30. For sector
             // and industry, 22 + 16 plus one separator gives 39, over the limit, and 21 + 11 plus
             // one gives 33, under it.
             AlertRow long_company = make_row("LONG");
             long_company.company_name = "Consolidated Intercontinental Holdings Corporation";  // > 30
             long_company.sector = "Consumer Discretionary";
             long_company.industry = "Leisure Products";  // joined 39 >= 35
             long_company.data_source = "polygon";
             AlertRow sector_only = make_row("SECT");
             sector_only.industry.reset();
             sector_only.data_source = "benzinga";
             // Has no company, sector or industry, which leaves the second line of the row with
             // nothing of the company to show. The line must still be drawn at full width.
             AlertRow bare = make_row("BARE");
             bare.company_name.reset();
             bare.sector.reset();
             bare.industry.reset();
             AlertRow overflow = make_row("OVER");
             overflow.company_name = "Exactly Thirty Characters Inc.";
             overflow.sector = "Health Care Equipment";
             overflow.industry = "Instruments";  // joined 33, kept
             overflow.data_source = "a-data-source-name-long-enough-to-overflow";
             AlertRow long_headline = with_news(make_row("HEAD"), {"FDA"}, std::string(83, 'h'), 0.9F);
             return std::vector<AlertRow>{long_company, sector_only, bare, overflow, long_headline};
         },
         true},
        {"compact_news_column", make_config(DisplayMode::Compact, 6),
         [] {
             AlertRow no_flag = make_row("NOFL");
             no_flag.breaking_news_keywords = {"FDA"};  // keywords without the flag show nothing
             // Separates a width measured in characters from one measured in bytes. EXACT joins to
             // "FDA,merger,X", 12 by either measure. WIDE is 13 characters in 14 bytes, and SHORT
             // is 7 characters in 14 bytes, so code that measured bytes would treat SHORT as too
             // long although it has room to spare.
             return std::vector<AlertRow>{
                 with_news(make_row("TWO"), {"FDA", "merger"}, "h", 0.0F),
                 with_news(make_row("LIST"), {"earnings", "guidance", "merger"}, "h", 0.0F),
                 with_news(make_row("EXACT"), {"FDA", "merger", "X"}, "h", 0.0F),  // 12 bytes
                 with_news(make_row("WIDE"), {"Übernahme", "FDA"}, "h", 0.0F),     // 14 bytes, 13 chars
                 with_news(make_row("SHORT"), {"ÄÄÄÄÄÄÄ"}, "h", 0.0F),             // 14 bytes, 7 chars
                 no_flag,
             };
         },
         true},
        {"compact_missing_and_ratio", make_config(DisplayMode::Compact, 4),
         [] {
             AlertRow missing = make_row("MISS");
             missing.country.reset();
             missing.float_display.reset();
             missing.bar_timestamp.reset();
             // Together with 999.95 in the row CAP this brackets the point where a ratio with one
             // decimal no longer fits in three digits before the point: 999.94 rounds to 999.9,
             // while 999.95 lies on the edge of 1000.0.
             missing.volume_ratio = 999.94;
             // Negative zero keeps its sign in ordinary number formatting and comes out as
             // "-0.00", so it is a value of its own to test, apart from plain zero.
             missing.move_percent = -0.0;
             AlertRow capped = make_row("CAP");
             capped.volume_ratio = 999.95;
             // The moment is 8 March at 02:00 UTC. New York's clocks went forward on 9 March that
             // year, so the offset here is still five hours and the local time is 7 March, 21:00.
             // A date taken from local time would be a day off.
             capped.reverse_split_date = utc(2h) - std::chrono::days(6);  // 03/08 in UTC, still 03/07 in New York
             capped.move_percent = -12.0;
             capped.price = 1234.5;
             return std::vector<AlertRow>{missing, capped};
         },
         true},
        // Values wider than their columns are cut to them: no message widens the box.
        {"compact_wide_values_cut", make_config(DisplayMode::Compact, 1),
         [] {
             AlertRow wide = make_row("TOOLONGSYM");
             wide.volume_display = "2500.0M";
             wide.price = 123456.78;
             return std::vector<AlertRow>{wide};
         },
         true},
        {"compact_zero_lines", make_config(DisplayMode::Compact, 0), [] { return std::vector<AlertRow>{make_row()}; },
         true},
        {"standard_max_alerts_zero", make_config(DisplayMode::Standard, 2, 0),
         [] { return std::vector<AlertRow>{make_row()}; }, true},
        {"compact_eviction", make_config(DisplayMode::Compact, 3, 2),
         [] {
             // Two rows are kept and three can be shown. Adding NEW drops OLD, so the frame holds
             // NEW above MID and one empty place.
             return std::vector<AlertRow>{make_row("OLD"), make_row("MID"), make_row("NEW")};
         },
         true},
        {"standard_multibyte", make_config(DisplayMode::Standard, 2),
         [] {
             // Mixes letters of two and three bytes into the columns and the second line. Cutting
             // or padding by bytes would either split a character or make these lines too short.
             AlertRow row = make_row("ÄÖÜ");
             row.country = "DÉ";
             row.company_name = "Société Générale Société Générale Société";  // 42 chars, cut at 27
             row.sector = "Finanças";
             row.industry = "Bancos";
             row.data_source = "東京";
             AlertRow news = with_news(make_row("ÆØÅ"), {"fusión"}, "Fusión — acuerdo “histórico” ✓", -0.9F);
             return std::vector<AlertRow>{row, news};
         },
         true},
        {"standard_hostile_texts", make_config(DisplayMode::Standard, 2),
         [] {
             // Puts control characters into the fields a row draws: screen clearing, cursor moves,
             // a window-title sequence, backspaces, line breaks and broken UTF-8. Drawn raw they
             // would move the cursor out of the region or add lines to it; the line count and the
             // check for bytes below 0x20 rest on their being replaced.
             AlertRow row = make_row("\x1b[2J");
             row.alert_type_code = U'\x1b';
             row.country = "\r\n";
             row.volume_display = "1\b\b\bM";
             // The literal is in two parts because a hex escape takes as many hex digits as follow
             // it. Written in one piece, the 3 and the 1 would be read as part of the escape,
             // giving a value too large for a char.
             row.float_display =
                 "\x9b"
                 "31m";
             row.tier_display = "\x07";
             row.company_name = "Evil\x1b]0;pwned\x07 Inc";
             row.sector = "\t";
             row.industry = "\x7f";
             row.data_source = "bad\xff\xfe utf8 \xc3";
             AlertRow news = with_news(make_row("NEWS\x1b"), {"\x1b[31m", "x\ny"},
                                       "\x1b[2J\x1b[H headline \xc2\x9b"
                                       "1A moved \r",
                                       0.0F);
             return std::vector<AlertRow>{row, news};
         },
         true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        TerminalDisplay display(c.config, capture.output());
        // A new display starts as Connecting, which would add a mark and a seconds count to the
        // footer of each fixture.
        display.set_source_state(SourceState::Live);
        for (auto& row : c.rows()) display.add_alert(std::move(row));
        // Adding the rows has already drawn a frame for each, with a bell before those of tier A.
        // Clearing leaves just the frame of the render below, which the single-write check needs.
        capture.out.clear();
        display.render();
        ASSERT_EQ(capture.out.size(), 1U) << "a frame must reach the terminal in one write";
        const std::string& frame = capture.out.front();
        expect_fixture(c.name + ".frame", frame);

        const auto lines = visible_lines(frame);
        ASSERT_EQ(lines.size(), display.region_height());
        EXPECT_EQ(lines.front(), "");
        // Starts at 1 because the region's first line is blank by design and was checked just
        // above; the width rule does not apply to it.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            // The cast matters: where char is signed, the bytes of a multi-byte character are
            // negative and would fail a comparison with 0x20.
            for (const char ch : lines[i]) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "control byte drawn";
            if (c.full_width) {
                EXPECT_EQ(chars(lines[i]), 102U);
            }
        }
    }
}

// The header text goes to standard error, while the region is reserved on standard output by
// writing one newline per line. The first frame then climbs exactly that many lines. If the two
// numbers differed, the box would overwrite what stands above it or leave a gap.
TEST_F(DisplayTest, HeaderGoesToStandardErrorAndReservesTheRegion) {
    struct Case {
        DisplayMode mode;
        std::size_t lines;
        // Four lines plus the rows, which take two lines each in standard mode and one in compact:
        // 3 * 2 + 4 = 10, 3 + 4 = 7, and 4 when no rows are shown.
        std::size_t reserved;
    };
    for (const Case c :
         {Case{DisplayMode::Standard, 3, 10}, Case{DisplayMode::Compact, 3, 7}, Case{DisplayMode::Compact, 0, 4}}) {
        SCOPED_TRACE(c.reserved);
        Capture capture;
        TerminalDisplay display(make_config(c.mode, c.lines), capture.output());
        display.print_header();
        expect_fixture("header.stderr", capture.err);
        EXPECT_EQ(capture.all_out(), std::string(c.reserved, '\n'));
        capture.out.clear();
        display.render();
        // A frame turns auto-wrap off, climbs to the region's top, returns to the first column,
        // and erases each line before going on. With wrapping off, a line too wide for the
        // terminal cannot spill over and push the rest of the frame down.
        EXPECT_TRUE(capture.all_out().starts_with("\x1b[?7l\x1b[" + std::to_string(c.reserved) + "A\r\x1b[K\n"));
    }
}

TEST_F(DisplayTest, ClearErasesTheRegionAndRestoresAutoWrap) {
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Compact, 2), capture.output());
    display.add_alert(make_row());
    capture.out.clear();
    display.clear();
    // Two compact rows make a region of six lines. Erasing walks down through them, one newline
    // each, so a second climb of six is needed to leave the cursor at the region's top. The last
    // sequence turns auto-wrap back on, which the frames had switched off.
    std::string expected = "\x1b[6A\r";
    for (int i = 0; i < 6; ++i) expected += "\x1b[K\n";
    expected += "\x1b[6A\r\x1b[?7h";
    EXPECT_EQ(capture.all_out(), expected);
}

// The bell needs both tier A and audio, and a row must first pass the filter. The table also
// covers the setting's spelling: "b" filters like "B", and an empty setting lets tier C through.
TEST_F(DisplayTest, TierFilterAndBell) {
    struct Case {
        std::string min_tier;
        QualityTier row_tier;
        bool audio;
        bool kept;
        bool bell;
    };
    const std::vector<Case> cases = {
        {"A", QualityTier::A, true, true, true},   {"A", QualityTier::B, true, false, false},
        {"A", QualityTier::C, true, false, false}, {"B", QualityTier::A, false, true, false},
        {"B", QualityTier::B, true, true, false},  {"B", QualityTier::C, true, false, false},
        {"C", QualityTier::C, true, true, false},  {"C", QualityTier::A, true, true, true},
        {"b", QualityTier::C, true, false, false}, {"", QualityTier::C, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_tier + " " + std::to_string(static_cast<int>(c.row_tier)) + (c.audio ? " audio" : ""));
        Capture capture;
        TerminalDisplay display(make_config(DisplayMode::Compact, 3, 1000, c.min_tier, c.audio), capture.output());
        display.add_alert(typed(U'H', c.row_tier, "TIER"));
        EXPECT_EQ(display.alerts().size(), c.kept ? 1U : 0U);
        if (!c.kept) {
            EXPECT_TRUE(capture.out.empty()) << "a filtered row draws nothing";
            continue;
        }
        // The bell is a separate write that comes before the frame. The check at the end of the
        // loop therefore expects the first bell at offset 0 of the joined output, or none at all.
        ASSERT_EQ(capture.out.size(), c.bell ? 2U : 1U);
        if (c.bell) {
            EXPECT_EQ(capture.out.front(), "\a");
        }
        EXPECT_EQ(capture.all_out().find('\a'), c.bell ? 0U : std::string::npos);
    }
}

// With nothing kept, the row still passes the filter, rings and causes a redraw, but the frame
// counts 0 alerts. Keeping a row is thus not a condition for the bell.
TEST_F(DisplayTest, MaxAlertsZeroRingsThenDropsEveryRow) {
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Compact, 3, 0), capture.output());
    display.add_alert(make_row());
    EXPECT_TRUE(display.alerts().empty());
    ASSERT_EQ(capture.out.size(), 2U);
    EXPECT_EQ(capture.out[0], "\a");
    EXPECT_NE(capture.out[1].find(" 0 alerts (compact) "), std::string::npos);
}

TEST_F(DisplayTest, HeldOutputGivesOneBellThenOneFrameOfTheFinalState) {
    // A batch of rows and a state change with output held: one bell for the batch, then one frame,
    // byte for byte the frame the final state draws.
    struct Arrival {
        char32_t code;
        QualityTier tier;
        const char* symbol;
    };
    const Arrival arrivals[] = {
        {U'H', QualityTier::A, "AAA"}, {U'L', QualityTier::C, "BBB"}, {U'V', QualityTier::A, "CCC"}};
    Capture held;
    TerminalDisplay display(make_config(DisplayMode::Standard, 2, 1000, "C", true), held.output());
    display.hold_output();
    // The first row goes in before the state change and the other two after it, so the change
    // falls in the middle of the batch. Two tier-A rows would ring twice if they were not held.
    display.add_alert(typed(arrivals[0].code, arrivals[0].tier, arrivals[0].symbol));
    display.set_source_state(SourceState::Live);
    for (const auto& a : {arrivals[1], arrivals[2]}) display.add_alert(typed(a.code, a.tier, a.symbol));
    display.render();  // a timer tick in the batch is one more redraw asked for, no more
    EXPECT_TRUE(held.out.empty()) << "nothing is written while held";
    display.release_output();
    display.release_output();  // nothing asked for meanwhile: nothing written
    ASSERT_EQ(held.out.size(), 2U);
    EXPECT_EQ(held.out[0], "\a") << "the bells of one batch ring once";

    Capture final_state;
    // Audio is off here, so this display writes frames alone and its last one can be compared
    // directly. The frames can match byte for byte because both wall clocks are fixed at the same
    // time. Its capacity is two rows, so AAA is kept but not shown in either display.
    TerminalDisplay same(make_config(DisplayMode::Standard, 2, 1000, "C", false), final_state.output());
    same.set_source_state(SourceState::Live);
    for (const auto& a : arrivals) same.add_alert(typed(a.code, a.tier, a.symbol));
    EXPECT_EQ(held.out[1], final_state.out.back());
}

TEST_F(DisplayTest, AloneOnAnIdleScreenARowIsDrawnAtOnceWithTheSameBytesHeldOrNot) {
    // The loop holds output around every batch, also a batch of one row.
    const auto draw = [](bool held) {
        // The capture is cleared after the state change, so what is returned is caused by the row
        // alone. Comparing the lists instead of the joined text also checks that bell and frame
        // stay separate writes when output is held.
        Capture capture;
        TerminalDisplay display(make_config(DisplayMode::Compact, 3, 1000, "C", true), capture.output());
        display.set_source_state(SourceState::Live);
        capture.out.clear();
        if (held) display.hold_output();
        display.add_alert(typed(U'H', QualityTier::A, "ONE"));
        if (held) display.release_output();
        return capture.out;
    };
    const auto direct = draw(false);
    EXPECT_EQ(direct.size(), 2U) << "the bell, then the frame";
    EXPECT_EQ(draw(true), direct);
}

TEST_F(DisplayTest, NewsContextReachesEveryRowOfTheSymbol) {
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Standard, 3), capture.output());
    // This row is added first and so ends up at index 2, with OTHR at 1 and the newer EXTH at 0.
    // It already has a sentiment, a news time and a keyword, to show which of them an update
    // without values replaces.
    AlertRow earlier = make_row("EXTH");
    earlier.news_sentiment = -0.8F;
    earlier.latest_news_ts = "2025-03-14T11:00:00+00:00";
    earlier.breaking_news_keywords = {"old"};
    display.add_alert(earlier);
    display.add_alert(make_row("OTHR"));
    display.add_alert(make_row("EXTH"));

    capture.out.clear();
    // The symbol has to match in full and in the same case. Without a match no row changes, and no
    // frame is drawn either.
    display.update_news_context("EXT", "partial symbols do not match", std::nullopt, {"x"}, 0.9F);
    display.update_news_context("exth", "case matters", std::nullopt, {"x"}, 0.9F);
    EXPECT_TRUE(capture.out.empty()) << "no matching row, nothing drawn";

    // The update is sparse on purpose. An empty keyword list and an absent time replace what the
    // row had, while an absent sentiment leaves the earlier one: index 2 keeps -0.8 and index 0,
    // which had none, still has none.
    display.update_news_context("EXTH", "FDA clears drug", std::nullopt, {}, std::nullopt);
    EXPECT_EQ(capture.out.size(), 1U) << "one redraw for all matching rows";
    // Bound once and used again after the second update, so it relies on alerts() giving access to
    // the kept rows themselves. Index 0 is the newest row.
    const auto& rows = display.alerts();
    for (const std::size_t i : {0U, 2U}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rows[i].has_breaking_news);
        EXPECT_EQ(rows[i].news_headline, "FDA clears drug");
        EXPECT_EQ(rows[i].latest_news_ts, std::nullopt) << "an absent news time clears the old one";
        EXPECT_TRUE(rows[i].breaking_news_keywords.empty());
    }
    EXPECT_EQ(rows[2].news_sentiment, -0.8F) << "no sentiment keeps the earlier one";
    EXPECT_EQ(rows[0].news_sentiment, std::nullopt);
    EXPECT_FALSE(rows[1].has_breaking_news);
    // The kept negative sentiment still colours the news line red.
    EXPECT_NE(capture.out[0].find("\x1b[91m>> FDA clears drug"), std::string::npos);

    display.update_news_context("EXTH", "second", "2025-03-14T12:02:00+00:00", {"FDA", "merger"}, 0.1F);
    EXPECT_EQ(rows[0].latest_news_ts, "2025-03-14T12:02:00+00:00");
    EXPECT_EQ(rows[0].breaking_news_keywords, (std::vector<std::string>{"FDA", "merger"}));
    EXPECT_EQ(rows[2].news_sentiment, 0.1F);
}

// Everything that is a style: an SGR sequence (ESC [ ... m).
std::string without_styles(const std::string& bytes) {
    // Removes colour, dim and bold but leaves cursor moves, line erases and auto-wrap switches in
    // place, unlike visible_lines. "\x1b[92mREC\x1b[0m" becomes "REC", while "\x1b[7A" stays
    // because its final byte is not m, and "\x1b[?7l" stays because the question mark ends the run
    // of digits.
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) ++j;
            if (j < bytes.size() && bytes[j] == 'm') {
                i = j;
                continue;
            }
        }
        out += bytes[i];
    }
    return out;
}

// The rows part of a frame: the visible lines between the column header and the footer.
std::vector<std::string> row_lines(const std::string& frame) {
    // Drops the blank line and the two lines down to the column header at the top, and the footer
    // at the bottom. The frame must have at least four lines, so a bell's write must not be passed
    // in. In standard mode each row takes two entries of the result.
    auto lines = visible_lines(frame);
    return {lines.begin() + 3, lines.end() - 1};
}

std::string footer_of(const std::string& frame) { return visible_lines(frame).back(); }

// Like FrameCase, but a function plays the whole lead-up, so a case can change the source's state,
// pause, and move the steady clock between calls. The name is again the fixture's file name.
struct StateCase {
    std::string name;
    Config config;
    bool colour;
    std::function<void(TerminalDisplay&, Capture&)> play;  // leaves the display ready for one render
};

TEST_F(DisplayTest, FooterStatesPauseAndNoColourMatchFixtures) {
    const std::vector<StateCase> cases = {
        {"compact_connecting_footer", make_config(DisplayMode::Compact, 2), true,
         [](TerminalDisplay& d, Capture& c) {
             d.add_alert(make_row("EARLY"));
             // Just short of four seconds. The footer counts whole seconds and drops the rest, so
             // this has to read as 3 and not be rounded up to 4.
             c.steady += 3s + 999ms;
         }},
        {"compact_offline_footer", make_config(DisplayMode::Compact, 2), true,
         [](TerminalDisplay& d, Capture& c) {
             d.set_source_state(SourceState::Live);
             d.add_alert(make_row("KEPT"));
             d.set_source_state(SourceState::Offline);
             c.steady += 12s;
         }},
        {"standard_replay_footer", make_config(DisplayMode::Standard, 1), true,
         [](TerminalDisplay& d, Capture& c) {
             d.set_source_state(SourceState::Replay);
             d.add_alert(make_row("PLAY"));
             // Time passes here to show that it leaves no trace: the replay marks carry no
             // seconds, unlike CONNECTING and OFFLINE.
             c.steady += 30s;
         }},
        {"standard_replay_done_footer", make_config(DisplayMode::Standard, 1), true,
         [](TerminalDisplay& d, Capture& c) {
             d.set_source_state(SourceState::Replay);
             d.add_alert(make_row("PLAY"));
             d.set_source_state(SourceState::ReplayDone);
             c.steady += 30s;
         }},
        {"compact_paused_footer", make_config(DisplayMode::Compact, 3), true,
         [](TerminalDisplay& d, Capture&) {
             d.set_source_state(SourceState::Live);
             d.add_alert(make_row("SEEN1"));
             d.add_alert(make_row("SEEN2"));
             // The pause falls between the rows, so the box keeps SEEN2 and SEEN1 although it has
             // room for a third row. The three that follow show up in the footer's count and not
             // in the box.
             d.toggle_pause();
             for (const char* s : {"NEW1", "NEW2", "NEW3"}) d.add_alert(make_row(s));
         }},
        {"compact_offline_and_paused_footer", make_config(DisplayMode::Compact, 2), true,
         [](TerminalDisplay& d, Capture& c) {
             d.set_source_state(SourceState::Live);
             d.add_alert(make_row("SEEN"));
             d.toggle_pause();
             d.add_alert(make_row("NEW"));
             d.set_source_state(SourceState::Offline);
             c.steady += 125s;
         }},
        {"standard_no_colour", make_config(DisplayMode::Standard, 4), false,
         [](TerminalDisplay& d, Capture&) {
             d.set_source_state(SourceState::Live);
             d.add_alert(typed(U'L', QualityTier::C, "LOWC"));
             d.add_alert(typed(U'V', QualityTier::B, "MIDB"));
             d.add_alert(with_news(make_row("NEWS"), {"FDA"}, "Example Therapeutics receives FDA clearance", 0.9F));
         }},
        {"compact_no_colour_offline_paused", make_config(DisplayMode::Compact, 2), false,
         [](TerminalDisplay& d, Capture& c) {
             d.add_alert(make_row("SEEN"));
             d.toggle_pause();
             d.add_alert(make_row("NEW"));
             d.set_source_state(SourceState::Offline);
             c.steady += 7s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        TerminalDisplay display(c.config, capture.output(c.colour));
        c.play(display, capture);
        // Removes the frames and bells of the lead-up. The steady clock may have moved since the
        // last of them, so the render below is the first to show the final seconds count.
        capture.out.clear();
        display.render();
        ASSERT_EQ(capture.out.size(), 1U) << "a frame must reach the terminal in one write";
        const std::string& frame = capture.out.front();
        expect_fixture(c.name + ".frame", frame);
        if (!c.colour) {
            EXPECT_EQ(without_styles(frame), frame) << "no colour, dim or bold without colour";
        }
        const auto lines = visible_lines(frame);
        ASSERT_EQ(lines.size(), display.region_height());
        for (std::size_t i = 1; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            EXPECT_EQ(chars(lines[i]), 102U) << "the rule around the footer shrinks as its text grows";
        }
    }
}

AlertRow late(AlertRow row) {
    row.late = true;
    return row;
}

// A late row carries a LATE mark inside its fixed width, and the footer counts such rows. The
// cases cover the mark beside news keywords of different lengths, in both modes, and without
// colour.
TEST_F(DisplayTest, LateRowsAndTheRecoveredCountMatchFixtures) {
    const std::vector<StateCase> cases = {
        // Read back after an outage, before the source is live again; news keywords keep what
        // room the LATE mark leaves them.
        {"compact_late_rows_recovered", make_config(DisplayMode::Compact, 4), true,
         [](TerminalDisplay& d, Capture&) {
             d.set_source_state(SourceState::Live);
             // This row arrives before the outage and is not late, so the footer's count must
             // cover the three after it and leave this one out.
             d.add_alert(make_row("SEEN"));
             d.set_source_state(SourceState::Offline);
             d.add_alert(late(make_row("MISS1")));
             d.add_alert(late(with_news(make_row("MISS2"), {"FDA"}, "headline", 0.9F)));
             d.add_alert(late(with_news(make_row("MISS3"), {"earnings", "guidance"}, "headline", std::nullopt)));
             d.set_source_state(SourceState::Live);
         }},
        // A live row after them does not end the count; the late rows keep their mark.
        {"standard_late_then_live", make_config(DisplayMode::Standard, 3), true,
         [](TerminalDisplay& d, Capture&) {
             d.set_source_state(SourceState::Live);
             d.add_alert(late(make_row("MISS")));
             d.add_alert(make_row("LIVE"));
         }},
        {"compact_late_no_colour", make_config(DisplayMode::Compact, 2), false,
         [](TerminalDisplay& d, Capture& c) {
             // The source is left as Connecting here, so the late count and the connecting mark
             // with its two seconds appear in the same footer.
             d.add_alert(late(make_row("MISS")));
             c.steady += 2s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        TerminalDisplay display(c.config, capture.output(c.colour));
        c.play(display, capture);
        capture.out.clear();
        display.render();
        ASSERT_EQ(capture.out.size(), 1U);
        const std::string& frame = capture.out.front();
        expect_fixture(c.name + ".frame", frame);
        const auto lines = visible_lines(frame);
        ASSERT_EQ(lines.size(), display.region_height());
        for (std::size_t i = 1; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            EXPECT_EQ(chars(lines[i]), 102U) << "a late row keeps the row's width";
        }
    }
}

TEST_F(DisplayTest, WithoutColourOnlyTheStylesAreMissing) {
    // The same session drawn twice: every byte but the styles is the same, cursor moves, bell and
    // auto-wrap switches included.
    auto session = [](bool colour) {
        Capture capture;
        TerminalDisplay display(make_config(DisplayMode::Standard, 3), capture.output(colour));
        display.print_header();
        display.add_alert(typed(U'T', QualityTier::A, "TOPA"));
        display.set_source_state(SourceState::Live);
        display.add_alert(with_news(make_row("NEWS"), {"FDA"}, "headline", -0.9F));
        display.toggle_pause();
        display.add_alert(typed(U'B', QualityTier::C, "BOTC"));
        display.set_source_state(SourceState::Offline);
        display.toggle_pause();
        display.clear();
        return std::pair{capture.err, capture.all_out()};
    };
    const auto [coloured_err, coloured_out] = session(true);
    const auto [plain_err, plain_out] = session(false);
    expect_fixture("header_no_colour.stderr", plain_err);
    EXPECT_EQ(without_styles(coloured_err), plain_err);
    EXPECT_EQ(without_styles(coloured_out), plain_out);
    // Guards the comparisons above: if the colour setting had no effect at all, the two outputs
    // would be equal with or without stripping and the test would show nothing.
    EXPECT_NE(coloured_out, plain_out);
    EXPECT_NE(plain_out.find('\a'), std::string::npos) << "the bell rings without colour too";
}

// Follows one display through its source states, checking the footer text, the number of writes
// per change and the log. The capture of the log is set up before the display, so lines logged at
// any point of the session are counted.
TEST_F(DisplayTest, SourceStateShowsInTheFooterAndCountsUp) {
    tapewatch::test::LogCapture log;
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Compact, 1), capture.output());
    auto footer = [&] {
        capture.out.clear();
        display.render();
        return footer_of(capture.out.back());
    };
    // Returns how many writes the state change itself makes, with earlier ones cleared: 1 for a
    // real change and 0 when the state is set to what it already was.
    auto writes_for = [&](SourceState state) {
        capture.out.clear();
        display.set_source_state(state);
        return capture.out.size();
    };
    EXPECT_EQ(display.source_state(), SourceState::Connecting);
    EXPECT_NE(footer().find(" 09:46:00 - 0 alerts (compact) - CONNECTING 0s - q "), std::string::npos);
    capture.steady += 3s;
    EXPECT_NE(footer().find(" - CONNECTING 3s - q "), std::string::npos);

    EXPECT_EQ(writes_for(SourceState::Live), 1U) << "a change is drawn at once";
    EXPECT_NE(footer().find(" 09:46:00 - 0 alerts (compact) - q "), std::string::npos);
    EXPECT_EQ(writes_for(SourceState::Live), 0U) << "no change, no redraw";

    capture.steady += 40s;
    EXPECT_EQ(writes_for(SourceState::Offline), 1U);
    EXPECT_NE(footer().find(" - OFFLINE 0s - q "), std::string::npos);
    capture.steady += 1500ms;
    EXPECT_NE(footer().find(" - OFFLINE 1s - q "), std::string::npos);
    // An error after the loss is the same outage: its time keeps counting.
    EXPECT_EQ(writes_for(SourceState::Offline), 0U);
    // 1.5 s and 10.5 s add up to 12 s since the loss. Had the second Offline restarted the clock,
    // the footer would read 10s, and the log line after the return would be wrong in the same way.
    capture.steady += 10500ms;
    EXPECT_NE(footer().find(" - OFFLINE 12s - q "), std::string::npos);
    EXPECT_EQ(log.count(spdlog::level::info, "Source live again after 12s offline"), 0U);

    EXPECT_EQ(writes_for(SourceState::Live), 1U);
    EXPECT_EQ(footer().find("OFFLINE"), std::string::npos);
    EXPECT_EQ(log.count(spdlog::level::info, "Source live again after 12s offline"), 1U);
    // The session has gone live twice by now, first from Connecting and then from Offline, and
    // just the second one logs a line.
    EXPECT_EQ(log.lines().size(), 1U) << "only a return from offline is logged";

    for (const auto& [state, text] : {std::pair{SourceState::Replay, " - REPLAY - q "},
                                      std::pair{SourceState::ReplayDone, " - REPLAY DONE - q "}}) {
        SCOPED_TRACE(text);
        display.set_source_state(state);
        // More than a minute goes by in each replay state, yet the expected text has no seconds in
        // it.
        capture.steady += 65s;
        EXPECT_NE(footer().find(text), std::string::npos);
    }
}

// While paused, the rows on screen stay as they were, but new rows are still kept, rung for and
// counted, and news still reaches the kept rows. The filter is B so that a tier-C row can show
// what is not counted. Resuming shows the result of it all in one frame.
TEST_F(DisplayTest, PauseFreezesTheBoxAndLosesNothing) {
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Compact, 6, 1000, "B"), capture.output());
    display.set_source_state(SourceState::Live);
    display.add_alert(make_row("OLD"));
    capture.out.clear();
    display.toggle_pause();
    ASSERT_TRUE(display.paused());
    ASSERT_EQ(capture.out.size(), 1U) << "pausing redraws at once";
    const auto frozen = row_lines(capture.out.back());
    EXPECT_NE(footer_of(capture.out.back()).find(" - 1 alerts (compact) - PAUSED +0 - FILTER >=B - q "),
              std::string::npos);

    capture.out.clear();
    const std::vector<std::string> symbols = {"NEW1", "NEW2", "NEW3", "NEW4"};
    for (const auto& s : symbols) display.add_alert(make_row(s));
    display.add_alert(typed(U'H', QualityTier::C, "LOWC"));  // filtered: neither kept nor counted
    display.update_news_context("OLD", "news while paused", std::nullopt, {"FDA"}, 0.9F);
    // Four rows give a bell and a frame each, and the news update one frame more: 4 * 2 + 1 = 9.
    // The filtered row adds nothing.
    ASSERT_EQ(capture.out.size(), symbols.size() * 2 + 1) << "every tier-A row still rings and redraws";
    for (std::size_t i = 0; i < capture.out.size(); ++i) {
        // A bell is a write without lines, and row_lines needs a whole frame.
        if (capture.out[i] == "\a") continue;
        EXPECT_EQ(row_lines(capture.out[i]), frozen) << "write " << i;
    }
    // Five kept is OLD plus the four new rows. The number after PAUSED covers arrivals since the
    // pause that passed the filter, so LOWC is missing from both.
    EXPECT_NE(footer_of(capture.out.back()).find(" - 5 alerts (compact) - PAUSED +4 - FILTER >=B - q "),
              std::string::npos);
    EXPECT_EQ(display.alerts().size(), 5U);

    capture.out.clear();
    display.toggle_pause();
    ASSERT_EQ(capture.out.size(), 1U);
    const auto rows = row_lines(capture.out.back());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        EXPECT_NE(rows[i].find("H " + symbols[symbols.size() - 1 - i] + " "), std::string::npos) << rows[i];
    }
    EXPECT_NE(rows[4].find("H OLD "), std::string::npos);
    EXPECT_NE(rows[4].find(" FDA "), std::string::npos) << "news that came during the pause shows after it";
    EXPECT_NE(footer_of(capture.out.back()).find(" - 5 alerts (compact) - FILTER >=B - q "), std::string::npos);
}

TEST_F(DisplayTest, RowsEvictedDuringAPauseStayInTheFrozenBox) {
    // max_alerts 3: five rows during the pause evict every row the frozen box shows. The box
    // keeps its own copies, so it still shows exactly what it showed; the resumed box shows the
    // newest three.
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Standard, 3, 3), capture.output());
    display.set_source_state(SourceState::Live);
    for (const char* s : {"A", "B", "C"}) display.add_alert(make_row(s));
    display.toggle_pause();
    const auto frozen = row_lines(capture.out.back());
    for (const char* s : {"D", "E", "F", "G", "H"}) display.add_alert(make_row(s));
    EXPECT_EQ(row_lines(capture.out.back()), frozen);
    // The two counts measure different things: 3 is how many rows are kept, capped by max_alerts,
    // and +5 is how many arrived during the pause, including D and E, which have already been
    // dropped again.
    EXPECT_NE(footer_of(capture.out.back()).find(" - 3 alerts (standard) - PAUSED +5 - q "), std::string::npos);
    ASSERT_EQ(display.alerts().size(), 3U);
    EXPECT_EQ(display.alerts().front().symbol, "H");

    display.toggle_pause();
    const auto rows = row_lines(capture.out.back());
    // Standard rows take two lines, so the rows start at 0, 2 and 4. In "H H " the first letter is
    // the type code and the second the symbol.
    EXPECT_NE(rows[0].find("H H "), std::string::npos);
    EXPECT_NE(rows[2].find("H G "), std::string::npos);
    EXPECT_NE(rows[4].find("H F "), std::string::npos);
}

// The symbols a frame shows, top to bottom (rows named "R" and two digits).
std::vector<std::string> shown_rows(const std::string& frame) {
    // Looks for a space, an R and a digit, and takes three characters from the R on: " R08" gives
    // "R08". The digit keeps other text with a word starting in R from being taken for a row. Just
    // the first " R" of a line is looked at, and the length check keeps the reads inside the line.
    std::vector<std::string> rows;
    for (const auto& line : visible_lines(frame)) {
        const auto at = line.find(" R");
        if (at != std::string::npos && at + 4 <= line.size() && std::isdigit(static_cast<unsigned char>(line[at + 2])))
            rows.push_back(line.substr(at + 1, 3));
    }
    return rows;
}

TEST_F(DisplayTest, APausedViewMovesAHighlightThroughTheKeptRowsAndFollowsIt) {
    using tapewatch::ScrollMove;
    // Ten rows kept (R10 newest), three shown; paused after R08, so the frozen view shows R08-R06.
    // The first move puts the highlight on the view's top row; the view then follows it.
    struct Case {
        const char* name;
        std::vector<ScrollMove> moves;
        // The display keeps ten rows and is full when the moves are made, so each arrival pushes
        // the oldest one out. One arrival moves R08 to R06 from places 3-5 to 4-6 while the same
        // rows stay on screen.
        int arrive_after;  // rows added after the moves (R11, ...): the view stays on its rows
        std::vector<std::string> shown;
        std::string rows_mark;    // empty: no ROWS mark
        std::string highlighted;  // empty: no row highlighted
    };
    // The first move just puts the highlight on R08, whichever way it points; later moves count
    // from there. Two page-downs therefore move once by three rows, to R05, and the view follows
    // to R07-R05, places 4-6. With two arrivals after End, R01 and R02 are dropped, so the
    // highlight ends on R03, the oldest row left.
    const std::vector<Case> cases = {
        {"no move: the frozen view, no mark", {}, 0, {"R08", "R07", "R06"}, "", ""},
        {"the first move shows the highlight",
         {ScrollMove::LineDown},
         0,
         {"R08", "R07", "R06"},
         "ROWS 3-5 OF 10",
         "R08"},
        {"down within the view",
         {ScrollMove::LineDown, ScrollMove::LineDown},
         0,
         {"R08", "R07", "R06"},
         "ROWS 3-5 OF 10",
         "R07"},
        {"down past the view's bottom moves the view",
         {ScrollMove::LineDown, ScrollMove::LineDown, ScrollMove::LineDown, ScrollMove::LineDown},
         0,
         {"R07", "R06", "R05"},
         "ROWS 4-6 OF 10",
         "R05"},
        {"up past the view's top",
         {ScrollMove::LineUp, ScrollMove::LineUp},
         0,
         {"R09", "R08", "R07"},
         "ROWS 2-4 OF 10",
         "R09"},
        {"a page down",
         {ScrollMove::PageDown, ScrollMove::PageDown},
         0,
         {"R07", "R06", "R05"},
         "ROWS 4-6 OF 10",
         "R05"},
        {"up past the newest stops there",
         {ScrollMove::PageUp, ScrollMove::PageUp, ScrollMove::PageUp},
         0,
         {"R10", "R09", "R08"},
         "ROWS 1-3 OF 10",
         "R10"},
        {"Home: the newest", {ScrollMove::Newest}, 0, {"R10", "R09", "R08"}, "ROWS 1-3 OF 10", "R10"},
        {"End: the oldest kept", {ScrollMove::Oldest}, 0, {"R03", "R02", "R01"}, "ROWS 8-10 OF 10", "R01"},
        {"down past the oldest stops there",
         {ScrollMove::Oldest, ScrollMove::PageDown, ScrollMove::LineDown},
         0,
         {"R03", "R02", "R01"},
         "ROWS 8-10 OF 10",
         "R01"},
        {"new rows push the view's rows down, not the view",
         {ScrollMove::LineDown},
         1,
         {"R08", "R07", "R06"},
         "ROWS 4-6 OF 10",
         "R08"},
        {"eviction under the view: the oldest kept stay on screen",
         {ScrollMove::Oldest},
         2,
         {"R05", "R04", "R03"},
         "ROWS 8-10 OF 10",
         "R03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        TerminalDisplay display(make_config(DisplayMode::Compact, 3, 10, "C", false), capture.output(false));
        display.set_source_state(SourceState::Live);
        const auto add = [&](int n) { display.add_alert(make_row(fmt::format("R{:02}", n))); };
        for (int n = 1; n <= 8; ++n) add(n);
        // Pausing after R08 and then adding two more leaves the view at places 3 to 5 of ten. That
        // gives the moves room both upwards and downwards.
        display.toggle_pause();
        add(9);
        add(10);
        // A move in a paused box reports true even where it cannot go further, as at the newest or
        // the oldest row.
        for (const auto move : c.moves) EXPECT_TRUE(display.scroll(move));
        for (int n = 11; n < 11 + c.arrive_after; ++n) add(n);
        const std::string footer = footer_of(capture.out.back());
        EXPECT_EQ(shown_rows(capture.out.back()), c.shown);
        if (c.rows_mark.empty()) {
            EXPECT_EQ(footer.find("ROWS"), std::string::npos) << footer;
        } else {
            // R09 and R10 came after the pause, hence the 2 before any rows a case adds itself.
            // The trailing "- q" checks that no further mark stands between the rows mark and the
            // stop key.
            EXPECT_NE(footer.find(fmt::format("PAUSED +{} - {} - q", 2 + c.arrive_after, c.rows_mark)),
                      std::string::npos)
                << footer;
        }
        std::string highlighted;
        for (const auto& line : visible_lines(capture.out.back())) {
            // The marker replaces the space after the left border. Reading the symbol with at(0)
            // makes a highlight on a line without a row name throw instead of passing unnoticed.
            // If no line is marked, the string stays empty, which is what the cases without a
            // highlight expect.
            if (line.starts_with("│>")) highlighted = shown_rows(line + "\n").at(0);
        }
        EXPECT_EQ(highlighted, c.highlighted);
        for (const auto& line : visible_lines(capture.out.back())) EXPECT_EQ(chars(line), line.empty() ? 0U : 102U);

        // Space goes back to the live box: the newest rows, no marks, no highlight.
        display.toggle_pause();
        // Resuming goes to the newest row, R10 plus the arrivals of the case, and not to where the
        // view was left.
        EXPECT_EQ(shown_rows(capture.out.back()).front(), fmt::format("R{:02}", 10 + c.arrive_after));
        EXPECT_EQ(footer_of(capture.out.back()).find("ROWS"), std::string::npos);
        for (const auto& line : visible_lines(capture.out.back())) EXPECT_FALSE(line.starts_with("│>")) << line;
    }
}

TEST_F(DisplayTest, MovingInAPausedBoxWithNoRowsKeepsTheRegionInPlace) {
    // A filter that matches nothing, then Space and moves: every frame must be as tall as the
    // cursor-up it starts with, or the box climbs over what is above it.
    for (const auto mode : {DisplayMode::Compact, DisplayMode::Standard}) {
        Capture capture;
        TerminalDisplay display(make_config(mode, 5, 1000, "A"), capture.output());
        display.add_alert(typed(U'H', QualityTier::C, "LOW"));
        display.toggle_pause();
        for (const auto move : {tapewatch::ScrollMove::LineUp, tapewatch::ScrollMove::LineDown,
                                tapewatch::ScrollMove::PageDown, tapewatch::ScrollMove::Oldest})
            EXPECT_TRUE(display.scroll(move));
        // The loop below would pass without checking anything if no frame had been captured. The
        // heights it expects are 9 lines in compact mode and 14 in standard.
        ASSERT_FALSE(capture.out.empty());
        for (const auto& frame : capture.out) {
            EXPECT_TRUE(frame.starts_with(fmt::format("\x1b[?7l\x1b[{}A", display.region_height()))) << frame;
            EXPECT_EQ(visible_lines(frame).size(), display.region_height());
        }
    }
}

TEST_F(DisplayTest, ANarrowWindowShowsANoticeAndTheBoxComesBack) {
    // Compact, 3 lines: a region of 7. Each step: the width, how far the frame climbs, whether the
    // box is drawn.
    struct Step {
        std::size_t columns;
        std::string starts;
        bool box;
    };
    // The order of the steps matters, since how far a frame climbs depends on what the step before
    // left on the screen. Going from 120 to 80 columns, each of the six box lines of 102
    // characters takes two screen lines and the blank one stays single: 1 + 6 * 2 = 13. The other
    // steps climb the plain 7.
    const std::vector<Step> steps = {
        {160, "\x1b[?7l\x1b[7A\x1b[J", true},   // 160 after an unknown width: the region as drawn
        {120, "\x1b[?7l\x1b[7A\x1b[J", true},   // the box still fits: nothing was split
        {80, "\x1b[?7l\x1b[13A\x1b[J", false},  // every box line but the first blank one split in two
        {60, "\x1b[?7l\x1b[7A\x1b[J", false},   // the notice fitted 80 and is cut to 60
        {160, "\x1b[?7l\x1b[7A\x1b[J", true},
    };
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Compact, 3), capture.output());
    display.set_source_state(SourceState::Live);
    display.add_alert(make_row("WIDE"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.columns);
        capture.out.clear();
        display.set_columns(step.columns);
        ASSERT_EQ(capture.out.size(), 1U);
        const std::string& frame = capture.out.front();
        EXPECT_TRUE(frame.starts_with(step.starts)) << frame;
        const auto lines = visible_lines(frame);
        ASSERT_EQ(lines.size(), display.region_height());
        // Index 3 is the first row line, after the blank line, the top of the box and the column
        // header. The row's symbol is there when the box is drawn and absent when the notice takes
        // its place.
        EXPECT_EQ(lines[3].find("WIDE") != std::string::npos, step.box);
        // Where the box is drawn the limit is its own 102 characters, even though the window is
        // wider. The stricter check against the window's width applies to the notice alone.
        for (const auto& line : lines) EXPECT_LE(chars(line), std::max<std::size_t>(step.columns, 102));
        if (!step.box) {
            EXPECT_EQ(lines[0].substr(0, std::min<std::size_t>(step.columns, 20)),
                      std::string("tapewatch needs 102 columns").substr(0, std::min<std::size_t>(step.columns, 20)));
            for (const auto& line : lines) EXPECT_LE(chars(line), step.columns);
        }
        // The next frame climbs the region's own height again.
        capture.out.clear();
        // The larger climb belongs to the one frame after the width changed. Repeating it would
        // climb over lines above the region, so a plain render must go back to 7.
        display.render();
        EXPECT_TRUE(capture.out.front().starts_with("\x1b[?7l\x1b[7A")) << capture.out.front();
    }
}

// Sends whole key sequences to a display and checks the mode, the highlighted row and the footer
// they end in. Opening the prompt or the help changes the mode; closing the help or cancelling the
// search in these cases leads back to the live box.
TEST_F(DisplayTest, KeyCommandsFindJumpToLateRowsAndShowTheHelp) {
    using tapewatch::Command;
    using tapewatch::KeyCommand;
    using tapewatch::Mode;
    const auto just = [](Command c) { return KeyCommand{.command = c}; };
    // Turns text into one SearchText command per char, so it is meant for ASCII. A letter such as
    // q reaches the prompt as text here, because the command is already chosen; mapping keys to
    // commands is not part of this test.
    const auto type = [](const std::string& text) {
        std::vector<KeyCommand> keys;
        for (const char ch : text) keys.push_back(KeyCommand{.command = Command::SearchText, .ch = char32_t(ch)});
        return keys;
    };
    struct Case {
        const char* name;
        std::vector<KeyCommand> keys;
        Mode mode;
        std::string highlighted;  // symbol of the row marked '>', empty: none
        // Checked if not empty; the same goes for the text that must be absent. An empty string
        // means that the case says nothing about it.
        std::string in_footer;
        std::string not_in_footer;
    };
    // R01..R08 with ABC1 (older), ABC2 (newer) and a late row among them; five lines shown.
    const auto then = [](std::vector<KeyCommand> a, std::vector<KeyCommand> b) {
        // Takes both lists by value and returns the joined one, so the calls can be nested to
        // build longer sequences without changing their parts.
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"the prompt opens in the footer and pauses", {just(Command::OpenSearch)}, Mode::Search, "", "/_", ""},
        {"q is text in the prompt", then({just(Command::OpenSearch)}, type("q")), Mode::Search, "", "/q_", ""},
        {"Enter goes to the newest match, any case",
         then(then({just(Command::OpenSearch)}, type("abc")), {just(Command::SearchSubmit)}), Mode::Browse, "ABC2",
         "/abc 1 OF 2", "/abc_"},
        {"n goes to the next older match",
         then(then({just(Command::OpenSearch)}, type("ABC")), {just(Command::SearchSubmit), just(Command::NextMatch)}),
         Mode::Browse, "ABC1", "/ABC 2 OF 2", ""},
        {"N comes back",
         then(then({just(Command::OpenSearch)}, type("ABC")),
              {just(Command::SearchSubmit), just(Command::NextMatch), just(Command::PreviousMatch)}),
         Mode::Browse, "ABC2", "/ABC 1 OF 2", ""},
        {"no match says so", then(then({just(Command::OpenSearch)}, type("ZZ")), {just(Command::SearchSubmit)}),
         Mode::Browse, "", "NO ZZ", ""},
        {"Esc closes the prompt and gives the live box back",
         then(then({just(Command::OpenSearch)}, type("AB")), {just(Command::SearchCancel)}), Mode::Live, "", "",
         "PAUSED"},
        {"before L the late count shows", {}, Mode::Live, "", "LATE 1", ""},
        {"L goes to the late row and ends the count",
         {just(Command::JumpLate)},
         Mode::Browse,
         "LATE",
         "ROWS",
         "LATE 1"},
        {"the help", {just(Command::ShowHelp)}, Mode::Help, "", "", ""},
        {"any key closes the help", {just(Command::ShowHelp), just(Command::CloseHelp)}, Mode::Live, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        TerminalDisplay display(make_config(DisplayMode::Compact, 5), capture.output(false));
        display.set_source_state(SourceState::Live);
        // Newest first, the rows are R08, R07, R06, R05, ABC2, R04, LATE, R03, R02, ABC1, R01.
        // Five are shown, so ABC2 is just in view, while ABC1 and the late row are below it.
        // Reaching those two means that the view has to move.
        for (const char* s : {"R01", "ABC1", "R02", "R03"}) display.add_alert(make_row(s));
        display.add_alert(late(make_row("LATE")));
        for (const char* s : {"R04", "ABC2", "R05", "R06", "R07", "R08"}) display.add_alert(make_row(s));
        for (const auto& key : c.keys) display.apply(key);
        // Draws once more after the keys, so the last captured write is a frame of the final state
        // even for the case that sends no keys.
        display.render();
        EXPECT_EQ(display.mode(), c.mode);
        const auto lines = visible_lines(capture.out.back());
        std::string highlighted;
        for (const auto& line : lines) {
            // Skips the border, the marker, the time and the type code by the byte length of that
            // prefix, then takes four bytes. The border is a multi-byte character, so counting
            // characters would be off. It works because the time from make_row is the same in each
            // row and the symbols to be found are four letters long.
            if (line.starts_with("│>")) highlighted = line.substr(std::string("│>(09:45:12)  H ").size(), 4);
        }
        EXPECT_EQ(highlighted, c.highlighted);
        const std::string foot = lines.back();
        if (!c.in_footer.empty()) {
            EXPECT_NE(foot.find(c.in_footer), std::string::npos) << foot;
        }
        if (!c.not_in_footer.empty()) {
            EXPECT_EQ(foot.find(c.not_in_footer), std::string::npos) << foot;
        }
        const bool help_shown = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("find a symbol") != std::string::npos;
        });
        EXPECT_EQ(help_shown, c.mode == Mode::Help);
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(chars(lines[i]), 102U) << lines[i];
    }
}

TEST_F(DisplayTest, ScrollingALiveBoxDoesNothing) {
    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Compact, 3), capture.output());
    display.add_alert(make_row("R01"));
    capture.out.clear();
    EXPECT_FALSE(display.scroll(tapewatch::ScrollMove::Oldest));
    EXPECT_TRUE(capture.out.empty());
}

// Plays a redelivery after the kept row was changed by news. The comparison must use the row as it
// arrived, or the news would make an identical body look new. The late flag does not count as a
// difference, since the same alert may come live first and be read back later.
TEST_F(DisplayTest, KeepsAlertKnowsARowByItsWholeBody) {
    // A redelivery is the same body; an alert that differs in any field is another alert, even
    // with the same symbol, type and time.
    struct Case {
        const char* name;
        std::function<void(AlertRow&)> change;
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {"the same body", [](AlertRow&) {}, true},
        {"the same body read back late", [](AlertRow& r) { r.late = true; }, true},
        {"another price only", [](AlertRow& r) { r.price += 0.01; }, false},
        {"another symbol", [](AlertRow& r) { r.symbol = "OTHER"; }, false},
        {"another type", [](AlertRow& r) { r.alert_type_code = U'L'; }, false},
        {"another time", [](AlertRow& r) { r.timestamp.instant += 1s; }, false},
        {"another volume text", [](AlertRow& r) { r.volume_display = "2.4M"; }, false},
        {"another company", [](AlertRow& r) { r.company_name = "Other Inc"; }, false},
        {"a reason more", [](AlertRow& r) { r.reasoning.push_back("why"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        // Keeping three rows lets the three rows added at the end of the case push this one out.
        // What is known about a row must go with it, so the same body is then new again.
        TerminalDisplay display(make_config(DisplayMode::Compact, 3, 3), capture.output());
        const AlertRow kept = make_row("SAME");
        display.add_alert(kept);
        // News attached to the kept row after it arrived does not make it another alert.
        display.update_news_context("SAME", "headline", std::nullopt, {"FDA"}, 0.9F);
        // Copied from the row as it was sent, without the news the display has attached to its own
        // copy since. Each case then changes this copy.
        AlertRow again = kept;
        c.change(again);
        EXPECT_EQ(display.keeps_alert(again), c.duplicate);
        // Once evicted, it is no longer known.
        for (const char* s : {"E1", "E2", "E3"}) display.add_alert(make_row(s));
        EXPECT_FALSE(display.keeps_alert(again));
    }
}

// Needs no display and no time zone, so it stands outside the fixture class. The output must have
// no byte a terminal could act on, and valid text has to pass unchanged.
TEST(SanitizeText, ControlsAndBrokenUtf8BecomeOneVisibleCharacterEach) {
    // U+FFFD, the replacement character, in UTF-8. It is built once because a hex escape followed
    // by text such as "b" or "a" would swallow those letters as digits.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // A valid character that is a control counts once, so the two bytes C2 80 give one
    // replacement. Broken sequences count per byte: E0 80 AF gives three and F4 90 80 80 gives
    // four. The text with a zero byte is built with its length, as it would otherwise end at that
    // byte.
    const std::vector<Case> cases = {
        {"plain ASCII", "plain ASCII"},
        {"Ünïcødé 東京 ✓ 😀", "Ünïcødé 東京 ✓ 😀"},
        {"\x1b[2J", r + "[2J"},
        {std::string("a\0b", 3), "a" + r + "b"},
        {"\r\n\t\b\x07\x7f", r + r + r + r + r + r},
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", r + r + r + "\xc2\xa0"},  // C1 range, then NBSP kept
        {"\xff\xfe", r + r},
        {"\xc3", r},                          // truncated sequence
        {"\xc0\xaf", r + r},                  // overlong '/'
        {"\xe0\x80\xaf", r + r + r},          // overlong, three bytes
        {"\xed\xa0\x80", r + r + r},          // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xe2\x82", r + r},                  // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tapewatch::sanitize_text(c.in), c.out);
    }
}

// Footer columns: every character of the footer is one column wide.
std::size_t columns(const std::string& line) {
    return static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The footer has one fixed width to share between the count, the state marks and the filter. The
// filter text is the part that gives way: it is cut at whole symbols, and the state marks stay. A
// setting that excludes nothing, tier C with the five types and no symbols, leaves no mark.
TEST_F(DisplayTest, FooterNamesTheActiveFilterWithinTheBoxWidth) {
    struct Case {
        const char* name;
        std::string tier;
        std::vector<std::string> symbols;
        std::string types;
        const char* mark;  // between the count and the stop key; empty: no mark at all
    };
    std::vector<std::string> many;
    // Thirty symbols of five characters, far too many for the box. In the cut case the first seven
    // are named and the remaining 23 are given as a number: 7 + 23 = 30.
    for (int i = 0; i < 30; ++i) many.push_back(fmt::format("SYM{:02}", i));
    const Case cases[] = {
        {"no filter", "C", {}, "HLVTB", ""},
        {"tier", "a", {}, "HLVTB", " - FILTER >=A - q "},
        {"symbols and types", "C", {"aapl", "MSFT"}, "h,l", " - FILTER AAPL,MSFT HL - q "},
        {"everything", "B", {"AAPL"}, "V", " - FILTER >=B AAPL V - q "},
        // Too many symbols for the box: whole symbols as far as they fit, then how many more.
        {"cut to the width", "B", many, "HL", " - FILTER >=B SYM00,SYM01,SYM02,SYM03,SYM04,SYM05,SYM06,+23 HL - q "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = make_config(DisplayMode::Compact, 2, 1000, c.tier);
        // The table gives symbols in lower case and types with a comma, and the expected marks
        // show them normalised: "aapl" as AAPL, and "h,l" as HL.
        config.display.symbols = c.symbols;
        config.display.types = c.types;
        Capture capture;
        TerminalDisplay display(config, capture.output());
        display.set_source_state(SourceState::Live);
        capture.out.clear();
        display.render();
        const std::string footer = footer_of(capture.out.back());
        if (*c.mark == '\0') {
            EXPECT_EQ(footer.find("FILTER"), std::string::npos);
            EXPECT_NE(footer.find(" - 0 alerts (compact) - q "), std::string::npos) << footer;
        } else {
            EXPECT_NE(footer.find(c.mark), std::string::npos) << footer;
        }
        EXPECT_EQ(columns(footer), 102U) << footer;
        // A filter that does not fit even cut still leaves the state marks in view.
        display.set_source_state(SourceState::Offline);
        // Going offline and pausing adds two marks to a footer that the filter may already fill.
        // In the cut case the symbols have to give up more room, while the line stays at 102
        // columns.
        display.toggle_pause();
        const std::string busy = footer_of(capture.out.back());
        EXPECT_NE(busy.find(" - OFFLINE 0s - PAUSED +0 - "), std::string::npos) << busy;
        EXPECT_EQ(columns(busy), 102U) << busy;
    }
}

TEST_F(DisplayTest, FooterShowsRecordingUntilItFailsThenFailedForGood) {
    const std::string temp = ::testing::TempDir() + "display_rec_test.rec";
    std::remove(temp.c_str());
    // A file left by an earlier run is removed first, so the recorder starts from a clean name.
    // The display is built while this recorder is installed, because that is when it takes its
    // recording state.
    auto recorder = tapewatch::core::Recorder::open(temp);
    ASSERT_TRUE(recorder.has_value()) << recorder.error().report();
    tapewatch::core::install_recorder(std::shared_ptr<tapewatch::core::Recorder>(std::move(*recorder)));

    Capture capture;
    TerminalDisplay display(make_config(DisplayMode::Compact, 2), capture.output());
    // The installed recorder is shared by the whole process, so it is taken out as soon as the
    // display exists and before the checks; a failing one then leaves nothing behind for later
    // tests. The display still reports On, which shows that it holds the state itself.
    tapewatch::core::install_recorder(nullptr);
    std::remove(temp.c_str());
    EXPECT_EQ(display.recording(), tapewatch::RecordingState::On) << "a recorder installed at start shows REC";
    display.set_source_state(SourceState::Live);
    const std::string on = capture.out.back();
    EXPECT_NE(footer_of(on).find(" - 0 alerts (compact) - REC - q "), std::string::npos) << footer_of(on);
    EXPECT_NE(on.find("\x1b[92mREC\x1b[0m"), std::string::npos) << "green while it records";

    capture.out.clear();
    display.set_recording(tapewatch::RecordingState::Failed);
    ASSERT_EQ(capture.out.size(), 1U) << "the failure is drawn at once";
    const std::string failed = capture.out.back();
    EXPECT_NE(footer_of(failed).find(" - 0 alerts (compact) - REC FAILED - q "), std::string::npos);
    EXPECT_NE(failed.find("\x1b[91mREC FAILED\x1b[0m"), std::string::npos) << "red once it stopped";
    EXPECT_EQ(columns(footer_of(failed)), 102U);

    capture.out.clear();
    // Failed is final: a later On changes neither the state nor the screen, so nothing is written.
    // The footer goes on showing that the recording is incomplete.
    display.set_recording(tapewatch::RecordingState::On);
    EXPECT_EQ(display.recording(), tapewatch::RecordingState::Failed) << "a stopped recording never resumes";
    EXPECT_TRUE(capture.out.empty());
}

}  // namespace
