#include "tools/tapewatch/renderer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "platform/time/time.hpp"

namespace tapewatch {
namespace {

using quorvalis::types::QualityTier;

constexpr std::string_view LINE_RESET = "\r\x1b[K";

// The styles the header and the box use. Without colour every one is empty, so the same code
// draws the same characters and cursor movements with no styling at all.
struct Palette {
    std::string_view reset;
    std::string_view bold;
    std::string_view dim;
    std::string_view green;
    std::string_view red;
    std::string_view blue;
    std::string_view magenta;
    std::string_view cyan;
    std::string_view yellow;
};

constexpr Palette COLOURED{
    .reset = "\x1b[0m",
    .bold = "\x1b[1m",
    .dim = "\x1b[2m",
    .green = "\x1b[92m",
    .red = "\x1b[91m",
    .blue = "\x1b[94m",
    .magenta = "\x1b[95m",
    .cyan = "\x1b[36m",
    .yellow = "\x1b[93m",
};
constexpr Palette UNCOLOURED{};

const Palette& palette(bool colour) { return colour ? COLOURED : UNCOLOURED; }
// Lines longer than the terminal must not wrap: a wrapped line would make the region taller than
// the cursor-up of the next frame reaches, and every redraw would then creep down the screen.
constexpr std::string_view AUTO_WRAP_OFF = "\x1b[?7l";
constexpr std::string_view AUTO_WRAP_ON = "\x1b[?7h";
constexpr std::string_view HORIZONTAL = "─";

constexpr const char* TIME_OF_DAY = "%H:%M:%S";
constexpr std::size_t INNER_WIDTH = Renderer::INNER_WIDTH;
constexpr std::size_t HEADLINE_WIDTH = 82;
constexpr std::size_t COMPANY_WIDTH = 85;
constexpr std::size_t NEWS_WIDTH = 12;
constexpr std::string_view SECOND_LINE_INDENT = "              ";  // 14 blanks

using platform::text::char_count;
using platform::text::first_chars;

// Longer than `limit` characters: the first `keep` characters and "...".
std::string cut(std::string text, std::size_t limit, std::size_t keep) {
    if (char_count(text) <= limit) return text;
    std::string out(first_chars(text, keep));
    out += "...";
    return out;
}

void pad_left_aligned(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
}

void pad_right_aligned(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    out += text;
}

void repeat(std::string& out, std::string_view piece, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) out += piece;
}

// `count` horizontal rule characters (at most the box's inner width), in one copy.
void rule(std::string& out, std::size_t count) {
    static const std::string full = [] {
        std::string s;
        repeat(s, HORIZONTAL, INNER_WIDTH);
        return s;
    }();
    out.append(full, 0, std::min(count, INNER_WIDTH) * HORIZONTAL.size());
}

std::string_view tier_colour(const Palette& p, QualityTier tier) {
    switch (tier) {
        case QualityTier::A: return p.green;
        case QualityTier::B: return p.yellow;
        case QualityTier::C: return p.dim;
    }
    return p.dim;
}

std::string_view type_colour(const Palette& p, char32_t code) {
    switch (code) {
        case U'H': return p.green;
        case U'L': return p.red;
        case U'V': return p.blue;
        case U'T': return p.magenta;
        case U'B': return p.cyan;
        default: return {};
    }
}

std::string_view news_colour(const Palette& p, std::optional<float> sentiment) {
    // Compared in single precision: the sentiment is a float, and 0.7f is below the double 0.7,
    // so a message saying 0.7 must still count as positive.
    if (sentiment && *sentiment >= 0.7F) return p.green;
    if (sentiment && *sentiment <= -0.7F) return p.red;
    return p.yellow;
}

std::string optional_text(const std::optional<std::string>& text, std::string_view absent) {
    return text ? sanitize_text(*text) : std::string(absent);
}

std::string news_column(const core::AlertRow& row, std::size_t width = NEWS_WIDTH) {
    std::string out;
    if (!row.has_breaking_news || row.breaking_news_keywords.empty()) {
        out.append(width, ' ');
        return out;
    }
    std::string joined;
    for (std::size_t i = 0; i < row.breaking_news_keywords.size(); ++i) {
        if (i != 0) joined += ',';
        joined += row.breaking_news_keywords[i];
    }
    // The fit test counts the message's bytes; the cut counts characters.
    const bool fits = joined.size() <= width;
    std::string shown = sanitize_text(joined);
    if (!fits) {
        shown = std::string(first_chars(shown, width - 3)) + "...";
    }
    pad_left_aligned(out, shown, width);
    return out;
}

std::string company_text(const core::AlertRow& row) {
    const std::string company = row.company_name ? cut(sanitize_text(*row.company_name), 30, 27) : "--";
    std::string sector_industry;
    if (row.sector && row.industry) {
        sector_industry = fmt::format("{}/{}", sanitize_text(*row.sector), sanitize_text(*row.industry));
        sector_industry = cut(std::move(sector_industry), 34, 32);
    } else if (row.sector) {
        sector_industry = sanitize_text(*row.sector);
    } else if (row.industry) {
        sector_industry = sanitize_text(*row.industry);
    } else {
        sector_industry = "--";
    }
    const std::string source = optional_text(row.data_source, "--");
    return cut(fmt::format("{} | {} | {}", company, sector_industry, source), COMPANY_WIDTH, 82);
}

void open_line(std::string& frame, const Palette& p) {
    frame += LINE_RESET;
    frame += p.cyan;
    frame += "│";
    frame += p.reset;
    frame += ' ';
}

void close_line(std::string& frame, const Palette& p) {
    frame += p.cyan;
    frame += "│";
    frame += p.reset;
    frame += '\n';
}

void cursor_up(std::string& frame, std::size_t lines) { fmt::format_to(std::back_inserter(frame), "\x1b[{}A", lines); }

// The text cut to `width` characters, its last one an ellipsis when anything was left out, so a
// value never widens its column.
std::string fit(std::string text, std::size_t width) {
    if (char_count(text) <= width) return text;
    if (width == 0) return {};
    std::string out(first_chars(text, width - 1));
    out += "…";
    return out;
}

// A number that does not fit its column loses its decimals first, then shows as a run of '#'
// (as a spreadsheet does): cutting digits would show a different number.
std::string fit_number(std::string exact, std::string whole, std::size_t width) {
    if (exact.size() <= width) return exact;
    if (whole.size() <= width) return whole;
    return std::string(width, '#');
}

constexpr std::string_view REVERSE = "\x1b[7m";

// Reverse video over the inside of each line of `lines` (not the borders), and a '>' in the
// gutter: the reverse is put back after every reset inside the line.
std::string highlight(const std::string& lines, const Palette& p) {
    const std::string open = fmt::format("{}{}{}{} ", LINE_RESET, p.cyan, "│", p.reset);
    const std::string close = fmt::format("{}{}{}\n", p.cyan, "│", p.reset);
    std::string out;
    out.reserve(lines.size() + 128);
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size() - 1;
        const std::string_view line(lines.data() + at, end + 1 - at);
        at = end + 1;
        if (!line.starts_with(open) || !line.ends_with(close)) {
            out += line;
            continue;
        }
        std::string_view inside = line.substr(open.size(), line.size() - open.size() - close.size());
        out += LINE_RESET;
        out += p.cyan;
        out += "│";
        out += p.reset;
        out += REVERSE;
        out += p.bold;
        out += '>';
        for (;;) {
            const std::size_t r = p.reset.empty() ? std::string_view::npos : inside.find(p.reset);
            if (r == std::string_view::npos) {
                out += inside;
                break;
            }
            out += inside.substr(0, r + p.reset.size());
            out += REVERSE;
            inside.remove_prefix(r + p.reset.size());
        }
        out += "\x1b[0m";
        out += close;
    }
    return out;
}

}  // namespace

std::string sanitize_text(std::string_view text) { return platform::text::sanitize(text); }

Renderer::Renderer(std::size_t display_lines, core::DisplayMode mode, bool colour, const core::RowFilter& filter)
    : display_lines_(display_lines), mode_(mode), colour_(colour), filter_(filter) {
    // The trader must be able to tell a quiet market from a filter that holds rows back.
    const bool filters_symbols = !filter_.symbols.empty();
    const bool filters_types = filter_.types != core::AlertTypeSet::all();
    if (filter_.min_tier != QualityTier::C || filters_symbols || filters_types) {
        filter_lead_ = "FILTER";
        if (filter_.min_tier == QualityTier::A) filter_lead_ += " >=A";
        if (filter_.min_tier == QualityTier::B) filter_lead_ += " >=B";
        if (filters_types) filter_types_ = filter_.types.letters();
    }

    // What every frame starts with never changes: put it together once.
    const Palette& p = palette(colour_);
    frame_prefix_ += AUTO_WRAP_OFF;
    cursor_up(frame_prefix_, region_height());

    top_lines_ += LINE_RESET;
    top_lines_ += '\n';
    top_lines_ += LINE_RESET;
    top_lines_ += p.cyan;
    top_lines_ += "┌─ ALERTS ";
    repeat(top_lines_, HORIZONTAL, 91);
    top_lines_ += "┐";
    top_lines_ += p.reset;
    top_lines_ += '\n';

    open_line(top_lines_, p);
    fmt::format_to(std::back_inserter(top_lines_),
                   "{}(ALRT)      T {:<6} {:>8} {:>8} {:>14} {:>3} {:>11} {:>5} T {:>8} {:<12}{}", p.dim, "SYMBOL",
                   "PRICE", "MOVE%", "VOLUME", "CTY", "FLOAT", "RS", "BARTIME", "NEWS", p.reset);
    close_line(top_lines_, p);

    empty_line_ += LINE_RESET;
    empty_line_ += p.cyan;
    empty_line_ += "│";
    empty_line_.append(INNER_WIDTH, ' ');
    empty_line_ += "│";
    empty_line_ += p.reset;
    empty_line_ += '\n';
}

std::string Renderer::draw_row(const core::AlertRow& row, bool highlighted) const {
    const Palette& p = palette(colour_);
    std::string frame;
    frame.reserve(mode_ == core::DisplayMode::Standard ? 640 : 320);
    open_line(frame, p);
    // A late row must not pass for a live one: its time stands out, and the news column starts
    // with LATE (the row has no spare column).
    fmt::format_to(std::back_inserter(frame), "{}({}){}", row.late ? p.yellow : p.dim,
                   platform::time::format_local(row.timestamp, TIME_OF_DAY), p.reset);
    const std::string code = sanitize_text(platform::text::encode(row.alert_type_code));
    fmt::format_to(std::back_inserter(frame), "  {}{}{}", type_colour(p, row.alert_type_code), fit(code, 1), p.reset);

    frame += ' ';
    frame += tier_colour(p, row.tier);
    pad_left_aligned(frame, fit(sanitize_text(row.symbol), 6), 6);
    frame += p.reset;

    frame += ' ';
    pad_right_aligned(frame, fit_number(fmt::format("${:.2f}", row.price), fmt::format("${:.0f}", row.price), 8), 8);
    frame += ' ';
    pad_right_aligned(
        frame, fit_number(fmt::format("{:+.2f}%", row.move_percent), fmt::format("{:+.0f}%", row.move_percent), 8), 8);

    frame += ' ';
    pad_right_aligned(frame, fit(sanitize_text(row.volume_display), 6), 6);
    frame += '(';
    pad_right_aligned(frame, row.volume_ratio >= 999.95 ? std::string(">999") : fmt::format("{:.1f}", row.volume_ratio),
                      5);
    frame += "x)";

    frame += ' ';
    pad_right_aligned(frame, fit(optional_text(row.country, "---"), 3), 3);
    frame += ' ';
    pad_right_aligned(frame, fit(optional_text(row.float_display, "--"), 11), 11);

    frame += ' ';
    if (row.reverse_split_date) {
        // The split date is a calendar day announced in UTC; shown in UTC so no zone shifts it.
        frame += platform::time::format_local(platform::time::LocalDateTime{*row.reverse_split_date, 0}, "%m/%d");
    } else {
        frame.append(5, ' ');
    }

    fmt::format_to(std::back_inserter(frame), " {}{}{}", tier_colour(p, row.tier),
                   fit(sanitize_text(row.tier_display), 1), p.reset);
    fmt::format_to(
        std::back_inserter(frame), " {}{}{}", p.dim,
        row.bar_timestamp ? platform::time::format_local(*row.bar_timestamp, TIME_OF_DAY) : std::string("--------"),
        p.reset);
    frame += ' ';
    if (row.late) {
        fmt::format_to(std::back_inserter(frame), "{}{}LATE{} ", p.bold, p.yellow, p.reset);
        frame += news_column(row, NEWS_WIDTH - 5);
    } else {
        frame += news_column(row);
    }
    close_line(frame, p);

    if (mode_ == core::DisplayMode::Standard) {
        open_line(frame, p);
        if (row.has_breaking_news) {
            frame += SECOND_LINE_INDENT;
            frame += news_colour(p, row.news_sentiment);
            frame += ">> ";
            const std::string headline = row.news_headline ? cut(sanitize_text(*row.news_headline), HEADLINE_WIDTH, 79)
                                                           : "Breaking news available";
            pad_left_aligned(frame, headline, HEADLINE_WIDTH);
            frame += p.reset;
        } else {
            frame += p.dim;
            frame += SECOND_LINE_INDENT;
            pad_left_aligned(frame, company_text(row), COMPANY_WIDTH);
            frame += p.reset;
        }
        close_line(frame, p);
    }
    return highlighted ? highlight(frame, p) : frame;
}

std::string Renderer::filter_mark(std::size_t room) const {
    std::string out;
    if (filter_lead_.empty()) return out;
    const auto& symbols = filter_.symbols;
    std::size_t fixed = filter_lead_.size() + (filter_types_.empty() ? 0 : 1 + filter_types_.size());
    std::size_t shown = symbols.size();
    if (!symbols.empty()) {
        // " A,B,C": one blank, the symbols and a comma between each two.
        std::size_t all = 1;
        for (const auto& symbol : symbols) all += symbol.size() + 1;
        --all;
        if (fixed + all > room) {
            // Keep whole symbols and say how many are left out: " A,B,+12".
            std::size_t used = 1;
            shown = 0;
            for (const auto& symbol : symbols) {
                const std::size_t left = symbols.size() - shown - 1;
                const std::size_t more = left == 0 ? 0 : fmt::formatted_size(",+{}", left);
                if (fixed + used + symbol.size() + more > room) break;
                used += symbol.size() + 1;
                ++shown;
            }
        }
    }
    out += filter_lead_;
    for (std::size_t i = 0; i < shown; ++i) {
        out += i == 0 ? ' ' : ',';
        out += symbols[i];
    }
    if (shown < symbols.size())
        fmt::format_to(std::back_inserter(out), "{}+{}", shown == 0 ? " " : ",", symbols.size() - shown);
    if (!filter_types_.empty()) {
        out += ' ';
        out += filter_types_;
    }
    return out;
}

void Renderer::append_footer(std::string& frame, const FooterInput& input) const {
    const Palette& p = palette(colour_);
    const auto colour_of = [&](Tone tone) -> std::string_view {
        switch (tone) {
            case Tone::Yellow: return p.yellow;
            case Tone::Red: return p.red;
            case Tone::Blue: return p.blue;
            case Tone::Green: return p.green;
            case Tone::Magenta: return p.magenta;
            case Tone::Cyan: return p.cyan;
        }
        return p.yellow;
    };
    // Every character of the footer is ASCII, so bytes count columns.
    std::string lead = fmt::format(" {} - {} alerts ({}) - ", input.time, input.alerts,
                                   mode_ == core::DisplayMode::Standard ? "standard" : "compact");
    constexpr std::string_view SEPARATOR = " - ";
    constexpr std::string_view TAIL = "q ";

    // The marks that fit: the lowest priority goes first while the footer is wider than the box;
    // among equals the later one goes first.
    std::vector<bool> shown(input.marks.size(), true);
    const auto width = [&] {
        std::size_t n = lead.size() + TAIL.size();
        for (std::size_t i = 0; i < input.marks.size(); ++i)
            if (shown[i]) n += input.marks[i].text.size() + SEPARATOR.size();
        return n;
    };
    while (width() > INNER_WIDTH) {
        std::size_t drop = input.marks.size();
        for (std::size_t i = 0; i < input.marks.size(); ++i) {
            if (shown[i] && (drop == input.marks.size() || input.marks[i].priority <= input.marks[drop].priority))
                drop = i;
        }
        if (drop == input.marks.size()) break;
        shown[drop] = false;
    }
    std::size_t footer_chars = width();
    std::string filter;
    if (!filter_lead_.empty()) {
        // Last, and cut to what room is left: as many symbols as fit, then how many more there are.
        const std::size_t room =
            footer_chars + SEPARATOR.size() < INNER_WIDTH ? INNER_WIDTH - footer_chars - SEPARATOR.size() : 0;
        filter = filter_mark(room);
        footer_chars += filter.size() + SEPARATOR.size();
    }
    const std::size_t run = footer_chars < INNER_WIDTH ? INNER_WIDTH - footer_chars : 0;

    frame += LINE_RESET;
    frame += p.cyan;
    frame += "└";
    rule(frame, run / 2);
    frame += p.dim;
    frame += lead;
    const auto put = [&](std::string_view text, std::string_view colour) {
        frame += p.reset;
        frame += colour;
        frame += text;
        frame += p.reset;
        frame += p.dim;
        frame += SEPARATOR;
    };
    for (std::size_t i = 0; i < input.marks.size(); ++i)
        if (shown[i]) put(input.marks[i].text, colour_of(input.marks[i].tone));
    if (!filter.empty()) put(filter, p.magenta);
    frame += TAIL;
    frame += p.cyan;
    rule(frame, run - run / 2);
    frame += "┘";
    frame += p.reset;
    frame += '\n';
}

void Renderer::append_help(std::string& out,
                           std::span<const std::pair<std::string_view, std::string_view>> entries) const {
    const Palette& p = palette(colour_);
    const std::size_t lines = display_lines_ * lines_per_row();
    const std::size_t per_line = entries.size() > lines ? 2 : 1;
    const std::size_t cell = INNER_WIDTH / per_line;
    std::size_t at = 0;
    for (std::size_t line = 0; line < lines; ++line) {
        std::string text;
        for (std::size_t k = 0; k < per_line && at < entries.size(); ++k, ++at) {
            std::string entry = fmt::format(" {:<14} {}", entries[at].first, entries[at].second);
            entry = fit(std::move(entry), cell);
            pad_left_aligned(text, entry, cell);
        }
        out += LINE_RESET;
        out += p.cyan;
        out += "│";
        out += p.reset;
        pad_left_aligned(out, text, INNER_WIDTH);
        out += p.cyan;
        out += "│";
        out += p.reset;
        out += '\n';
    }
}

std::string Renderer::clear_bytes() const {
    const std::size_t height = region_height();
    std::string frame;
    cursor_up(frame, height);
    frame += '\r';
    for (std::size_t i = 0; i < height; ++i) frame += "\x1b[K\n";
    cursor_up(frame, height);
    frame += '\r';
    frame += AUTO_WRAP_ON;
    return frame;
}

std::string Renderer::narrow_notice(std::size_t columns) const {
    std::string text = fmt::format("tapewatch needs {} columns; widen the window", BOX_WIDTH);
    return std::string(LINE_RESET) + fit(std::move(text), columns) + '\n';
}

std::vector<std::string_view> Renderer::split_lines(std::string_view region) {
    std::vector<std::string_view> lines;
    while (!region.empty()) {
        const std::size_t end = region.find('\n');
        const std::size_t n = end == std::string_view::npos ? region.size() : end + 1;
        lines.push_back(region.substr(0, n));
        region.remove_prefix(n);
    }
    return lines;
}

}  // namespace tapewatch
