#include "tools/tapewatch/display.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/net/write_all.hpp"
#include "platform/terminal/line_painter.hpp"
#include "platform/text/utf8.hpp"
#include "platform/time/time.hpp"
#include "tools/tapewatch-core/recording/recorder.hpp"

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
constexpr std::size_t INNER_WIDTH = 100;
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

long long whole_seconds(std::chrono::steady_clock::duration d) {
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::string sanitize_text(std::string_view text) { return platform::text::sanitize(text); }

namespace {

// Whether the screen behind `fd` still shows the writer's last frame as it was drawn. Any doubt
// means no: output that is not a terminal (a file, a pipe, a recording of the session is read
// back as a whole), a frame still waiting (the next one replaces it), output dropped since the last
// look (the frame the changes would be drawn over never arrived), a window resized since the last
// look (the terminal may have reflowed or cut it) or one too short for the region (the whole
// frame's move up stops at the top, and the screen no longer matches it).
struct TerminalIntact {
    std::shared_ptr<platform::terminal::FrameWriter> writer;
    int fd;
    bool tty;
    std::size_t losses = 0;
    unsigned short rows = 0;
    unsigned short cols = 0;

    bool operator()(std::size_t height) {
        if (!tty || writer->frame_waiting()) return false;
        bool intact = true;
        if (const auto now = writer->losses(); now != losses) {
            losses = now;
            intact = false;
        }
        winsize size{};
        if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return false;
        if (size.ws_row != rows || size.ws_col != cols) {
            rows = size.ws_row;
            cols = size.ws_col;
            intact = false;
        }
        return intact && rows > height;
    }
};

}  // namespace

DisplayOutput DisplayOutput::terminal(bool colour, int out_fd, int err_fd) {
    auto writer = std::make_shared<platform::terminal::FrameWriter>(out_fd);
    TerminalIntact intact{.writer = writer, .fd = out_fd, .tty = ::isatty(out_fd) == 1};
    return DisplayOutput{
        .out = [writer](std::string_view bytes) { writer->write(bytes); },
        .frame = [writer](std::string_view bytes) { writer->write_frame(bytes); },
        // Standard error may share its open file with a non-blocking standard input; the helper
        // waits for a slow terminal rather than leave half an escape sequence. A broken terminal
        // is not the caller's problem, so its failure goes nowhere.
        .err = [err_fd](std::string_view bytes) { (void)platform::net::write_all(err_fd, bytes); },
        .now = [] { return std::chrono::system_clock::now(); },
        .steady_now = [] { return std::chrono::steady_clock::now(); },
        .frame_intact = intact,
        .colour = colour,
        .writer = writer,
    };
}

TerminalDisplay::TerminalDisplay(const core::Config& config) : TerminalDisplay(config, DisplayOutput::terminal()) {}

TerminalDisplay::TerminalDisplay(const core::Config& config, DisplayOutput output)
    : max_alerts_(config.display.max_alerts),
      display_lines_(config.display.display_lines),
      audio_alerts_(config.display.audio_alerts),
      display_mode_(config.display.display_mode),
      filter_(core::RowFilter::from_config(config)),
      output_(std::move(output)),
      state_since_(output_.steady_now()) {
    if (core::recording_status() != core::RecordingStatus::None) recording_ = RecordingState::On;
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
    const Palette& p = palette(output_.colour);
    frame_start_ += AUTO_WRAP_OFF;
    cursor_up(frame_start_, region_height());
    frame_lines_at_ = frame_start_.size();
    frame_start_ += LINE_RESET;
    frame_start_ += '\n';

    frame_start_ += LINE_RESET;
    frame_start_ += p.cyan;
    frame_start_ += "┌─ ALERTS ";
    repeat(frame_start_, HORIZONTAL, 91);
    frame_start_ += "┐";
    frame_start_ += p.reset;
    frame_start_ += '\n';

    open_line(frame_start_, p);
    fmt::format_to(std::back_inserter(frame_start_),
                   "{}(ALRT)      T {:<6} {:>8} {:>8} {:>14} {:>3} {:>11} {:>5} T {:>8} {:<12}{}", p.dim, "SYMBOL",
                   "PRICE", "MOVE%", "VOLUME", "CTY", "FLOAT", "RS", "BARTIME", "NEWS", p.reset);
    close_line(frame_start_, p);

    empty_line_ += LINE_RESET;
    empty_line_ += p.cyan;
    empty_line_ += "│";
    empty_line_.append(INNER_WIDTH, ' ');
    empty_line_ += "│";
    empty_line_ += p.reset;
    empty_line_ += '\n';
}

std::size_t TerminalDisplay::region_height() const noexcept {
    const std::size_t lines_per_row = display_mode_ == core::DisplayMode::Standard ? 2 : 1;
    return display_lines_ * lines_per_row + 4;
}

void TerminalDisplay::print_header() {
    const Palette& p = palette(output_.colour);
    std::string header;
    fmt::format_to(std::back_inserter(header), "{}Tapewatch{}\n", p.bold, p.reset);
    fmt::format_to(std::back_inserter(header), "{}Monitoring: quorvalis.alerts.evaluated{}\n", p.dim, p.reset);
    header += '\n';
    fmt::format_to(std::back_inserter(header), "{}Alert Types:{}\n", p.dim, p.reset);
    fmt::format_to(std::back_inserter(header),
                   "  {}H{} HOD Break  {}L{} LOD Break  {}V{} Vol Accel  {}T{} Top Rev  {}B{} Bot Rev\n", p.green,
                   p.reset, p.red, p.reset, p.blue, p.reset, p.magenta, p.reset, p.cyan, p.reset);
    header += '\n';
    fmt::format_to(std::back_inserter(header), "{}Quality Tiers:{}\n", p.dim, p.reset);
    fmt::format_to(std::back_inserter(header), "  {}A{} High  {}B{} Medium  {}C{} Low\n", p.green, p.reset, p.yellow,
                   p.reset, p.dim, p.reset);
    header += '\n';
    fmt::format_to(std::back_inserter(header), "{}Columns:{}\n", p.dim, p.reset);
    header += "  RS = Reverse Split Date (if recent)\n";
    header += "  NEWS = Breaking News Keywords\n";
    header += '\n';
    output_.err(header);

    // Auto-wrap is switched off by the first render, not here: start-up can still fail between the
    // header and the loop, and would then leave the terminal without wrapping.
    output_.out(std::string(region_height(), '\n'));
}

bool TerminalDisplay::add_alert(core::AlertRow row) {
    // The recovered count stands until the first live alert after an outage.
    if (!row.late) late_recovered_ = 0;
    if (!filter_.accepts(row)) return false;
    if (row.late) ++late_recovered_;
    if (row.tier == QualityTier::A && audio_alerts_) emit("\a");
    if (paused_) ++added_since_pause_;
    // Only the rows that fit the box keep their drawn lines: rows only ever move down, so one
    // pushed out of view is never drawn again.
    if (display_lines_ > 0) drawn_.push_front(draw_row(row));
    alerts_.push_front(std::move(row));
    ++kept_total_;
    while (alerts_.size() > max_alerts_) alerts_.pop_back();
    while (drawn_.size() > std::min(display_lines_, alerts_.size())) drawn_.pop_back();
    render();
    // Kept even when max_alerts is zero: it went where kept rows go, and is evicted at once.
    return true;
}

bool TerminalDisplay::keeps_alert(const core::AlertRow& row) const {
    return std::any_of(alerts_.begin(), alerts_.end(), [&](const core::AlertRow& kept) {
        return kept.timestamp == row.timestamp && kept.alert_type_code == row.alert_type_code &&
               kept.symbol == row.symbol;
    });
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string> news_time,
                                          const std::vector<std::string>& keywords, std::optional<float> sentiment) {
    bool changed = false;
    for (std::size_t i = 0; i < alerts_.size(); ++i) {
        auto& row = alerts_[i];
        if (row.symbol != symbol) continue;
        row.has_breaking_news = true;
        row.news_headline = std::string(headline);
        row.latest_news_ts = news_time;
        row.breaking_news_keywords = keywords;
        if (sentiment) row.news_sentiment = sentiment;
        if (i < drawn_.size()) drawn_[i] = draw_row(row);
        changed = true;
    }
    if (changed) render();
}

void TerminalDisplay::set_source_state(SourceState state) {
    if (state == state_) return;
    const auto now = output_.steady_now();
    if (state == SourceState::Live && state_ == SourceState::Offline) {
        spdlog::info("Source live again after {}s offline", whole_seconds(now - state_since_));
    }
    state_ = state;
    state_since_ = now;
    render();
}

void TerminalDisplay::toggle_pause() {
    paused_ = !paused_;
    if (paused_) {
        // A copy, not a view into the rows: rows evicted while paused must not change it.
        frozen_rows_.clear();
        append_rows(frozen_rows_);
        added_since_pause_ = 0;
    } else {
        frozen_rows_ = std::string();
        view_top_number_.reset();
    }
    render();
}

std::size_t TerminalDisplay::view_top() const noexcept {
    // Before the first move the view is where the pause froze it: the rows added since sit above.
    const std::size_t top =
        view_top_number_ ? static_cast<std::size_t>(kept_total_ - 1 - *view_top_number_) : added_since_pause_;
    const std::size_t last_page = alerts_.size() > display_lines_ ? alerts_.size() - display_lines_ : 0;
    return std::min(top, last_page);
}

bool TerminalDisplay::scroll(ScrollMove move) {
    if (!paused_) return false;
    const std::size_t top = view_top();
    const std::size_t last_page = alerts_.size() > display_lines_ ? alerts_.size() - display_lines_ : 0;
    const std::size_t page = std::max<std::size_t>(display_lines_, 1);
    std::size_t next = top;
    switch (move) {
        case ScrollMove::LineUp: next = top > 0 ? top - 1 : 0; break;
        case ScrollMove::LineDown: next = std::min(top + 1, last_page); break;
        case ScrollMove::PageUp: next = top > page ? top - page : 0; break;
        case ScrollMove::PageDown: next = std::min(top + page, last_page); break;
        case ScrollMove::Oldest: next = last_page; break;
    }
    if (alerts_.empty()) {
        view_top_number_.reset();
    } else {
        view_top_number_ = kept_total_ - 1 - next;
    }
    // Once moved, the view shows the kept rows themselves, not the copy taken at the pause.
    frozen_rows_ = std::string();
    render();
    return true;
}

std::string TerminalDisplay::draw_row(const core::AlertRow& row) const {
    const Palette& p = palette(output_.colour);
    std::string frame;
    frame.reserve(display_mode_ == core::DisplayMode::Standard ? 640 : 320);
    open_line(frame, p);
    // A late row must not pass for a live one: its time stands out, and the news column starts
    // with LATE (the row has no spare column).
    fmt::format_to(std::back_inserter(frame), "{}({}){}", row.late ? p.yellow : p.dim,
                   platform::time::format_local(row.timestamp, TIME_OF_DAY), p.reset);
    const std::string code = sanitize_text(platform::text::encode(row.alert_type_code));
    fmt::format_to(std::back_inserter(frame), "  {}{}{}", type_colour(p, row.alert_type_code), code, p.reset);

    frame += ' ';
    frame += tier_colour(p, row.tier);
    pad_left_aligned(frame, sanitize_text(row.symbol), 6);
    frame += p.reset;

    frame += ' ';
    pad_right_aligned(frame, fmt::format("${:.2f}", row.price), 8);
    frame += ' ';
    pad_right_aligned(frame, fmt::format("{:+.2f}%", row.move_percent), 8);

    frame += ' ';
    pad_right_aligned(frame, sanitize_text(row.volume_display), 6);
    frame += '(';
    pad_right_aligned(frame, row.volume_ratio >= 999.95 ? std::string(">999") : fmt::format("{:.1f}", row.volume_ratio),
                      5);
    frame += "x)";

    frame += ' ';
    pad_right_aligned(frame, optional_text(row.country, "---"), 3);
    frame += ' ';
    pad_right_aligned(frame, optional_text(row.float_display, "--"), 11);

    frame += ' ';
    if (row.reverse_split_date) {
        // The split date is a calendar day announced in UTC; shown in UTC so no zone shifts it.
        frame += platform::time::format_local(platform::time::LocalDateTime{*row.reverse_split_date, 0}, "%m/%d");
    } else {
        frame.append(5, ' ');
    }

    fmt::format_to(std::back_inserter(frame), " {}{}{}", tier_colour(p, row.tier), sanitize_text(row.tier_display),
                   p.reset);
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

    if (display_mode_ != core::DisplayMode::Standard) return frame;

    open_line(frame, p);
    if (row.has_breaking_news) {
        frame += SECOND_LINE_INDENT;
        frame += news_colour(p, row.news_sentiment);
        frame += ">> ";
        const std::string headline =
            row.news_headline ? cut(sanitize_text(*row.news_headline), HEADLINE_WIDTH, 79) : "Breaking news available";
        pad_left_aligned(frame, headline, HEADLINE_WIDTH);
        frame += p.reset;
    } else {
        frame += p.dim;
        frame += SECOND_LINE_INDENT;
        pad_left_aligned(frame, company_text(row), COMPANY_WIDTH);
        frame += p.reset;
    }
    close_line(frame, p);
    return frame;
}

void TerminalDisplay::append_rows(std::string& frame) const {
    const std::size_t lines_per_row = display_mode_ == core::DisplayMode::Standard ? 2 : 1;
    for (const auto& lines : drawn_) frame += lines;
    for (std::size_t i = drawn_.size() * lines_per_row; i < display_lines_ * lines_per_row; ++i) frame += empty_line_;
}

void TerminalDisplay::append_rows_from(std::string& frame, std::size_t top) const {
    const std::size_t lines_per_row = display_mode_ == core::DisplayMode::Standard ? 2 : 1;
    std::size_t shown = 0;
    for (std::size_t i = top; i < alerts_.size() && shown < display_lines_; ++i, ++shown) {
        // Rows near the top keep their drawn lines; older ones are drawn for this view only.
        if (i < drawn_.size()) {
            frame += drawn_[i];
        } else {
            frame += draw_row(alerts_[i]);
        }
    }
    for (std::size_t i = shown * lines_per_row; i < display_lines_ * lines_per_row; ++i) frame += empty_line_;
}

void TerminalDisplay::append_filter_mark(fmt::memory_buffer& out, std::size_t room) const {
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
    out.append(filter_lead_.data(), filter_lead_.data() + filter_lead_.size());
    for (std::size_t i = 0; i < shown; ++i) {
        out.push_back(i == 0 ? ' ' : ',');
        out.append(symbols[i].data(), symbols[i].data() + symbols[i].size());
    }
    if (shown < symbols.size())
        fmt::format_to(std::back_inserter(out), "{}+{}", shown == 0 ? " " : ",", symbols.size() - shown);
    if (!filter_types_.empty()) {
        out.push_back(' ');
        out.append(filter_types_.data(), filter_types_.data() + filter_types_.size());
    }
}

void TerminalDisplay::set_recording(RecordingState state) {
    if (state == recording_ || recording_ == RecordingState::Failed) return;
    recording_ = state;
    render();
}

void TerminalDisplay::append_footer(std::string& frame) {
    const Palette& p = palette(output_.colour);
    const auto now = output_.now();
    if (const auto second = std::chrono::floor<std::chrono::seconds>(now); second != footer_second_) {
        footer_second_ = second;
        footer_time_ =
            platform::time::format_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(second), TIME_OF_DAY);
    }
    // Every character of the footer is ASCII, so bytes count columns.
    fmt::memory_buffer lead;
    fmt::format_to(std::back_inserter(lead), " {} - {} alerts ({}) - ", footer_time_, alerts_.size(),
                   display_mode_ == core::DisplayMode::Standard ? "standard" : "compact");

    // Marks between the count and the stop key, each in its own colour; none while live and
    // not paused, so the usual footer is unchanged.
    struct Mark {
        fmt::memory_buffer text;
        std::string_view colour;
    };
    std::array<Mark, 6> marks;
    std::size_t mark_count = 0;
    if (state_ != SourceState::Live) {
        Mark& mark = marks[mark_count++];
        const auto seconds = whole_seconds(output_.steady_now() - state_since_);
        switch (state_) {
            case SourceState::Connecting:
                fmt::format_to(std::back_inserter(mark.text), "CONNECTING {}s", seconds);
                mark.colour = p.yellow;
                break;
            case SourceState::Offline:
                fmt::format_to(std::back_inserter(mark.text), "OFFLINE {}s", seconds);
                mark.colour = p.red;
                break;
            case SourceState::Replay:
            case SourceState::ReplayDone:
                // Not an alarm: a recording is what the user asked for.
                fmt::format_to(std::back_inserter(mark.text), "{}",
                               state_ == SourceState::Replay ? "REPLAY" : "REPLAY DONE");
                mark.colour = p.blue;
                break;
            case SourceState::Live: break;
        }
    }
    if (paused_) {
        Mark& mark = marks[mark_count++];
        fmt::format_to(std::back_inserter(mark.text), "PAUSED +{}", added_since_pause_);
        mark.colour = p.yellow;
    }
    if (paused_ && view_top_number_) {
        Mark& mark = marks[mark_count++];
        const std::size_t top = view_top();
        const std::size_t last = std::min(top + display_lines_, alerts_.size());
        fmt::format_to(std::back_inserter(mark.text), "ROWS {}-{} OF {}", std::min(top + 1, last), last,
                       alerts_.size());
        mark.colour = p.yellow;
    }
    if (late_recovered_ > 0) {
        Mark& mark = marks[mark_count++];
        fmt::format_to(std::back_inserter(mark.text), "{} late recovered", late_recovered_);
        mark.colour = p.yellow;
    }
    if (recording_ != RecordingState::Off) {
        Mark& mark = marks[mark_count++];
        const std::string_view text = recording_ == RecordingState::On ? "REC" : "REC FAILED";
        mark.text.append(text.data(), text.data() + text.size());
        mark.colour = recording_ == RecordingState::On ? p.green : p.red;
    }

    constexpr std::string_view SEPARATOR = " - ";
    constexpr std::string_view TAIL = "q ";
    std::size_t footer_chars = lead.size() + TAIL.size();
    for (std::size_t i = 0; i < mark_count; ++i) footer_chars += marks[i].text.size() + SEPARATOR.size();
    if (!filter_lead_.empty()) {
        // Last, since it is the one cut to the box's width: as many symbols as fit, then how
        // many more there are.
        Mark& mark = marks[mark_count++];
        const std::size_t room =
            footer_chars + SEPARATOR.size() < INNER_WIDTH ? INNER_WIDTH - footer_chars - SEPARATOR.size() : 0;
        append_filter_mark(mark.text, room);
        mark.colour = p.magenta;
        footer_chars += mark.text.size() + SEPARATOR.size();
    }
    const std::size_t run = footer_chars < INNER_WIDTH ? INNER_WIDTH - footer_chars : 0;

    frame += LINE_RESET;
    frame += p.cyan;
    frame += "└";
    rule(frame, run / 2);
    frame += p.dim;
    frame.append(lead.data(), lead.size());
    for (std::size_t i = 0; i < mark_count; ++i) {
        frame += p.reset;
        frame += marks[i].colour;
        frame.append(marks[i].text.data(), marks[i].text.size());
        frame += p.reset;
        frame += p.dim;
        frame += SEPARATOR;
    }
    frame += TAIL;
    frame += p.cyan;
    rule(frame, run - run / 2);
    frame += "┘";
    frame += p.reset;
    frame += '\n';
}

void TerminalDisplay::render() {
    if (holding_) {
        redraw_held_ = true;
        return;
    }
    frame_.clear();
    frame_ += frame_start_;
    if (paused_ && view_top_number_) {
        append_rows_from(frame_, view_top());
    } else if (paused_) {
        frame_ += frozen_rows_;
    } else {
        append_rows(frame_);
    }
    append_footer(frame_);
    write_box();
}

void TerminalDisplay::write_box() {
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    const auto split = [](std::string_view frame, std::size_t at, Spans& spans) {
        spans.clear();
        while (at < frame.size()) {
            const std::size_t end = frame.find('\n', at);
            if (end == std::string_view::npos) break;
            spans.emplace_back(at, end - at);
            at = end + 1;
        }
    };
    split(frame_, frame_lines_at_, frame_line_spans_);
    std::string_view bytes = frame_;
    const std::size_t height = region_height();
    if (!shown_.empty() && frame_line_spans_.size() == height && shown_lines_.size() == height &&
        output_.frame_intact && output_.frame_intact(height)) {
        auto& before = before_lines_;
        auto& after = after_lines_;
        before.resize(height);
        after.resize(height);
        for (std::size_t i = 0; i < height; ++i) {
            before[i] = std::string_view(shown_).substr(shown_lines_[i].first, shown_lines_[i].second);
            after[i] = std::string_view(frame_).substr(frame_line_spans_[i].first, frame_line_spans_[i].second);
        }
        const std::size_t lines_per_row = display_mode_ == core::DisplayMode::Standard ? 2 : 1;
        changes_.clear();
        // The rows move as one below the blank line, the top border and the column header.
        platform::terminal::paint_changes(before, after, {3, display_lines_ * lines_per_row}, changes_);
        if (changes_.size() < frame_.size()) bytes = changes_;
    }
    if (!bytes.empty()) write_frame(bytes);
    std::swap(shown_, frame_);
    std::swap(shown_lines_, frame_line_spans_);
}

void TerminalDisplay::write_frame(std::string_view frame) {
    if (output_.frame) {
        output_.frame(frame);
    } else {
        output_.out(frame);
    }
}

void TerminalDisplay::emit(std::string_view bytes) {
    if (holding_) {
        held_ += bytes;
    } else {
        output_.out(bytes);
    }
}

void TerminalDisplay::release_output() {
    holding_ = false;
    if (!held_.empty()) {
        output_.out(held_);
        held_.clear();
    }
    if (redraw_held_) {
        redraw_held_ = false;
        render();
    }
}

void TerminalDisplay::clear() {
    const std::size_t height = region_height();
    std::string frame;
    cursor_up(frame, height);
    frame += '\r';
    for (std::size_t i = 0; i < height; ++i) frame += "\x1b[K\n";
    cursor_up(frame, height);
    frame += '\r';
    frame += AUTO_WRAP_ON;
    // The clear takes the place of a frame not yet written: drawing it first would be wasted.
    release_output();
    write_frame(frame);
    shown_.clear();
}

}  // namespace tapewatch
