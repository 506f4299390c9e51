#include "tools/tapewatch/display.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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

constexpr const char* FOOTER_TIME = "%H:%M:%S";
constexpr std::string_view BLANK_LINE = "\r\x1b[K\n";
// How long standard error is given for one text (the header, the farewell).
constexpr std::chrono::milliseconds ERR_PATIENCE{250};
// How long a notice stays in the footer.
constexpr std::chrono::seconds NOTICE_TIME{4};
// The longest find the prompt takes: longer than any symbol.
constexpr std::size_t MAX_QUERY = 16;
// The most bytes of a symbol put on the clipboard.
constexpr std::size_t MAX_COPY = 256;

// Footer priorities: what stays when the footer is too narrow for every mark.
constexpr int PRIORITY_PROMPT = 100;
constexpr int PRIORITY_NOTICE = 95;
constexpr int PRIORITY_SOURCE = 90;
constexpr int PRIORITY_LATE = 80;
constexpr int PRIORITY_PAUSED = 70;
constexpr int PRIORITY_FIND = 60;
constexpr int PRIORITY_ROWS = 50;
constexpr int PRIORITY_REC = 40;

long long whole_seconds(std::chrono::steady_clock::duration d) {
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Text for the footer, which counts bytes as columns: printable ASCII only, cut to `limit`.
std::string ascii(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text) {
        if (out.size() == limit) break;
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

bool starts_with_folded(std::string_view symbol, std::string_view prefix) {
    if (prefix.size() > symbol.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(symbol[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::string base64(std::string_view bytes) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const auto n =
            (static_cast<unsigned char>(bytes[i]) << 16) | (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += two ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Every key, for the help overlay: key, then what it does.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> HELP = {{
    {"q Esc Ctrl+C", "stop"},
    {"Space", "pause / back to live"},
    {"Up k / Down j", "move the highlight"},
    {"PgUp / PgDn", "a page up / down"},
    {"Home / End", "newest / oldest row"},
    {"/", "find a symbol (prefix)"},
    {"Enter (find)", "go to the newest match"},
    {"n / N", "next older / newer match"},
    {"Esc (find)", "close the prompt"},
    {"L", "go to the late rows"},
    {"y", "copy the symbol (OSC 52)"},
    {"Enter", "run the open action"},
    {"?", "this help"},
    {"any key", "close this help"},
}};

}  // namespace

namespace {

// Whether the screen behind `fd` still shows the writer's last frame as it was drawn. Any doubt
// means no: output that is not a terminal (a file, a pipe: what reads it may not keep a screen),
// a frame still waiting (the next one replaces it), output dropped since the last look (the frame
// the changes would be drawn over never arrived), a window resized since the last look (the
// terminal may have cut or moved what it showed) or one too short for the region (the whole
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
        // Standard error is the terminal too, and one that has stopped reading must not hold the
        // program: the header and the farewell get a bounded wait, never a blocking write. A
        // broken terminal is not the caller's problem, so its failure goes nowhere.
        .err = [err_fd](std::string_view bytes) { (void)platform::net::write_within(err_fd, bytes, ERR_PATIENCE); },
        .now = [] { return std::chrono::system_clock::now(); },
        .steady_now = [] { return std::chrono::steady_clock::now(); },
        .frame_intact = intact,
        .colour = colour,
        .writer = writer,
    };
}

TerminalDisplay::TerminalDisplay(const core::Config& config) : TerminalDisplay(config, DisplayOutput::terminal()) {}

TerminalDisplay::TerminalDisplay(const core::Config& config, DisplayOutput output)
    : store_(config.display.max_alerts),
      renderer_(config.display.display_lines, config.display.display_mode, output.colour,
                core::RowFilter::from_config(config)),
      display_lines_(config.display.display_lines),
      display_mode_(config.display.display_mode),
      filter_(core::RowFilter::from_config(config)),
      output_(std::move(output)),
      state_since_(output_.steady_now()),
      notifier_(config) {
    if (core::recording_status() != core::RecordingStatus::None) recording_ = RecordingState::On;
}

void TerminalDisplay::print_header() {
    const bool c = output_.colour;
    const std::string_view reset = c ? "\x1b[0m" : "", bold = c ? "\x1b[1m" : "", dim = c ? "\x1b[2m" : "",
                           green = c ? "\x1b[92m" : "", red = c ? "\x1b[91m" : "", blue = c ? "\x1b[94m" : "",
                           magenta = c ? "\x1b[95m" : "", cyan = c ? "\x1b[36m" : "", yellow = c ? "\x1b[93m" : "";
    std::string header;
    fmt::format_to(std::back_inserter(header), "{}Tapewatch{}\n", bold, reset);
    fmt::format_to(std::back_inserter(header), "{}Monitoring: quorvalis.alerts.evaluated{}\n", dim, reset);
    header += '\n';
    fmt::format_to(std::back_inserter(header), "{}Alert Types:{}\n", dim, reset);
    fmt::format_to(std::back_inserter(header),
                   "  {}H{} HOD Break  {}L{} LOD Break  {}V{} Vol Accel  {}T{} Top Rev  {}B{} Bot Rev\n", green, reset,
                   red, reset, blue, reset, magenta, reset, cyan, reset);
    header += '\n';
    fmt::format_to(std::back_inserter(header), "{}Quality Tiers:{}\n", dim, reset);
    fmt::format_to(std::back_inserter(header), "  {}A{} High  {}B{} Medium  {}C{} Low\n", green, reset, yellow, reset,
                   dim, reset);
    header += '\n';
    fmt::format_to(std::back_inserter(header), "{}Columns:{}\n", dim, reset);
    header += "  RS = Reverse Split Date (if recent)\n";
    header += "  NEWS = Breaking News Keywords\n";
    header += '\n';
    output_.err(header);

    // Auto-wrap is switched off by the first render, not here: start-up can still fail between the
    // header and the loop, and would then leave the terminal without wrapping.
    output_.out(std::string(region_height(), '\n'));
}

bool TerminalDisplay::add_alert(core::AlertRow row) {
    if (!filter_.accepts(row)) return false;
    // Late rows stay counted until the trader goes to them: a live row after them does not
    // make them seen.
    if (row.late) ++late_unseen_;
    if (const std::size_t bells = notifier_.on_row(row, output_.steady_now()); bells > 0) {
        // Within a batch the bells become one burst: a batch of rows rings as one row does.
        if (holding_) {
            bells_held_ = std::max(bells_held_, bells);
        } else {
            output_.out(std::string(bells, '\a'));
        }
    }
    if (paused_) ++added_since_pause_;
    // Only the rows that fit the box keep their drawn lines: rows only ever move down, so one
    // pushed out of view is never drawn again.
    if (display_lines_ > 0) drawn_.push_front(renderer_.draw_row(row));
    store_.push(std::move(row));
    while (drawn_.size() > std::min(display_lines_, store_.size())) drawn_.pop_back();
    render();
    // Kept even when max_alerts is zero: it went where kept rows go, and is evicted at once.
    return true;
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string> news_time,
                                          const std::vector<std::string>& keywords, std::optional<float> sentiment) {
    bool changed = false;
    for (std::size_t i = 0; i < store_.size(); ++i) {
        auto& row = store_.row(i);
        if (row.symbol != symbol) continue;
        row.has_breaking_news = true;
        row.news_headline = std::string(headline);
        row.latest_news_ts = news_time;
        row.breaking_news_keywords = keywords;
        if (sentiment) row.news_sentiment = sentiment;
        if (i < drawn_.size()) drawn_[i] = renderer_.draw_row(row);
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

void TerminalDisplay::set_recording(RecordingState state) {
    if (state == recording_ || recording_ == RecordingState::Failed) return;
    recording_ = state;
    render();
}

void TerminalDisplay::toggle_pause() {
    paused_ = !paused_;
    if (paused_) {
        // A copy, not a view into the rows: rows evicted while paused must not change it.
        frozen_rows_.clear();
        append_rows(frozen_rows_);
        frozen_ = true;
        added_since_pause_ = 0;
    } else {
        frozen_rows_ = std::string();
        frozen_ = false;
        store_.reset_position();
        searching_ = false;
        paused_by_find_ = false;
    }
    render();
}

std::size_t TerminalDisplay::view_top() const noexcept {
    // Before the first move the view is where the pause froze it: the rows added since sit above.
    return store_.view_top(display_lines_, added_since_pause_);
}

void TerminalDisplay::start_browsing() {
    // Once moved, the view shows the kept rows themselves, not the copy taken at the pause.
    frozen_rows_ = std::string();
    frozen_ = false;
}

void TerminalDisplay::pause_for_browsing() {
    if (paused_) return;
    toggle_pause();
}

bool TerminalDisplay::scroll(ScrollMove move) {
    if (!paused_) return false;
    store_.move(move, display_lines_, view_top());
    start_browsing();
    render();
    return true;
}

Mode TerminalDisplay::mode() const noexcept {
    if (help_) return Mode::Help;
    if (searching_) return Mode::Search;
    return paused_ ? Mode::Browse : Mode::Live;
}

void TerminalDisplay::next_match(bool older) {
    if (found_.empty() || store_.empty()) return;
    const auto& rows = store_.rows();
    const std::size_t from = store_.cursor().value_or(view_top());
    if (older) {
        for (std::size_t i = from + 1; i < rows.size(); ++i) {
            if (starts_with_folded(rows[i].symbol, found_)) return store_.select(i, display_lines_);
        }
    } else {
        for (std::size_t i = std::min(from, rows.size()); i-- > 0;) {
            if (starts_with_folded(rows[i].symbol, found_)) return store_.select(i, display_lines_);
        }
    }
}

void TerminalDisplay::apply(const KeyCommand& key) {
    switch (key.command) {
        case Command::None:
        case Command::Stop: return;
        case Command::TogglePause: toggle_pause(); return;
        case Command::Move: scroll(key.move); return;
        case Command::OpenSearch:
            paused_by_find_ = !paused_;
            pause_for_browsing();
            searching_ = true;
            query_.clear();
            break;
        case Command::SearchText:
            if (key.ch >= 0x20 && key.ch < 0x7F && query_.size() < MAX_QUERY) query_ += static_cast<char>(key.ch);
            break;
        case Command::SearchBackspace:
            if (!query_.empty()) query_.pop_back();
            break;
        case Command::SearchCancel:
            searching_ = false;
            if (paused_by_find_) {
                paused_by_find_ = false;
                toggle_pause();
                return;
            }
            break;
        case Command::SearchSubmit: {
            searching_ = false;
            paused_by_find_ = false;
            found_ = query_;
            if (found_.empty()) break;
            const auto& rows = store_.rows();
            const auto hit = std::find_if(rows.begin(), rows.end(), [&](const core::AlertRow& r) {
                return starts_with_folded(r.symbol, found_);
            });
            if (hit == rows.end()) {
                notice(fmt::format("NO {}", ascii(found_, MAX_QUERY)), Tone::Yellow);
                return;
            }
            start_browsing();
            store_.select(static_cast<std::size_t>(hit - rows.begin()), display_lines_);
            break;
        }
        case Command::NextMatch:
        case Command::PreviousMatch:
            start_browsing();
            next_match(key.command == Command::NextMatch);
            break;
        case Command::JumpLate: {
            const auto& rows = store_.rows();
            // From the highlight on, the next older late row; from the newest when none is older.
            const std::size_t from = paused_ && store_.cursor() ? *store_.cursor() + 1 : 0;
            auto hit = std::find_if(rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows.size())), rows.end(),
                                    [](const core::AlertRow& r) { return r.late; });
            if (hit == rows.end())
                hit = std::find_if(rows.begin(), rows.end(), [](const core::AlertRow& r) { return r.late; });
            if (hit == rows.end()) {
                late_unseen_ = 0;
                break;
            }
            pause_for_browsing();
            start_browsing();
            store_.select(static_cast<std::size_t>(hit - rows.begin()), display_lines_);
            late_unseen_ = 0;
            break;
        }
        case Command::Copy: {
            const auto at = store_.cursor();
            if (!at) return;
            const std::string& symbol = store_.rows()[*at].symbol;
            // OSC 52: the terminal (or tmux with set-clipboard) puts it on the clipboard, over ssh too.
            output_.out(fmt::format("\x1b]52;c;{}\a", base64(std::string_view(symbol).substr(0, MAX_COPY))));
            notice(fmt::format("COPIED {}", ascii(symbol, 12)), Tone::Green);
            return;
        }
        case Command::Open: {
            const auto at = store_.cursor();
            if (!at || !open_) return;
            open_(store_.rows()[*at]);
            break;
        }
        case Command::ShowHelp: help_ = true; break;
        case Command::CloseHelp: help_ = false; break;
    }
    render();
}

void TerminalDisplay::notice(std::string text, Tone tone) {
    notice_ = ascii(text, 60);
    notice_tone_ = tone;
    notice_until_ = output_.steady_now() + NOTICE_TIME;
    render();
}

void TerminalDisplay::set_columns(std::optional<std::size_t> columns) {
    if (columns == columns_) return;
    columns_ = columns;
    if (columns && *columns > 0 && drawn_width_ > 0) {
        // Terminals that reflow (tmux, VTE, kitty) split each line wider than the new width into
        // several when the window narrows: the next frame must go up past all of them, and
        // erases what is below so no piece of the old region stays behind. (A terminal that cuts
        // lines instead loses a few lines above the region once; nothing climbs after that.)
        const auto lines = [&](std::size_t width) {
            return std::max<std::size_t>(1, (width + *columns - 1) / *columns);
        };
        const std::size_t height = region_height();
        climb_ = drawn_narrow_ ? lines(drawn_width_) + (height - 1) : 1 + (height - 1) * lines(drawn_width_);
    }
    render();
}

void TerminalDisplay::append_rows(std::string& frame) const {
    const std::size_t lines_per_row = renderer_.lines_per_row();
    for (const auto& lines : drawn_) frame += lines;
    for (std::size_t i = drawn_.size() * lines_per_row; i < display_lines_ * lines_per_row; ++i)
        frame += renderer_.empty_line();
}

void TerminalDisplay::append_rows_from(std::string& frame, std::size_t top) const {
    const std::size_t lines_per_row = renderer_.lines_per_row();
    const auto cursor = store_.cursor();
    const auto& rows = store_.rows();
    std::size_t shown = 0;
    for (std::size_t i = top; i < rows.size() && shown < display_lines_; ++i, ++shown) {
        if (cursor && *cursor == i) {
            frame += renderer_.draw_row(rows[i], true);
        } else if (i < drawn_.size()) {
            // Rows near the top keep their drawn lines; older ones are drawn for this view only.
            frame += drawn_[i];
        } else {
            frame += renderer_.draw_row(rows[i]);
        }
    }
    for (std::size_t i = shown * lines_per_row; i < display_lines_ * lines_per_row; ++i)
        frame += renderer_.empty_line();
}

void TerminalDisplay::append_footer(std::string& frame) {
    const auto now = output_.now();
    if (const auto second = std::chrono::floor<std::chrono::seconds>(now); second != footer_second_) {
        footer_second_ = second;
        footer_time_ =
            platform::time::format_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(second), FOOTER_TIME);
    }
    FooterInput in{.time = footer_time_, .alerts = store_.size(), .marks = {}};
    auto& marks = in.marks;
    // None while live and not paused, so the usual footer is unchanged.
    if (state_ != SourceState::Live) {
        const auto seconds = whole_seconds(output_.steady_now() - state_since_);
        switch (state_) {
            case SourceState::Connecting:
                marks.push_back({fmt::format("CONNECTING {}s", seconds), Tone::Yellow, PRIORITY_SOURCE});
                break;
            case SourceState::Offline:
                marks.push_back({fmt::format("OFFLINE {}s", seconds), Tone::Red, PRIORITY_SOURCE});
                break;
            case SourceState::Reclaiming:
                marks.push_back({fmt::format("RECLAIMING {}s", seconds), Tone::Yellow, PRIORITY_SOURCE});
                break;
            case SourceState::Replay:
            case SourceState::ReplayDone:
                // Not an alarm: a recording is what the user asked for.
                marks.push_back(
                    {state_ == SourceState::Replay ? "REPLAY" : "REPLAY DONE", Tone::Blue, PRIORITY_SOURCE});
                break;
            case SourceState::Live: break;
        }
    }
    if (!notice_.empty()) {
        if (output_.steady_now() < notice_until_) {
            marks.push_back({notice_, notice_tone_, PRIORITY_NOTICE});
        } else {
            notice_.clear();
        }
    }
    if (searching_) marks.push_back({fmt::format("/{}_", query_), Tone::Cyan, PRIORITY_PROMPT});
    if (paused_) marks.push_back({fmt::format("PAUSED +{}", added_since_pause_), Tone::Yellow, PRIORITY_PAUSED});
    if (paused_ && !searching_ && !found_.empty() && !frozen_) {
        std::size_t total = 0;
        std::size_t rank = 0;
        const auto cursor = store_.cursor();
        const auto& rows = store_.rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!starts_with_folded(rows[i].symbol, found_)) continue;
            ++total;
            if (cursor && i == *cursor) rank = total;
        }
        marks.push_back(
            {rank > 0 ? fmt::format("/{} {} OF {}", found_, rank, total) : fmt::format("/{} - OF {}", found_, total),
             Tone::Cyan, PRIORITY_FIND});
    }
    if (paused_ && store_.positioned()) {
        const std::size_t top = view_top();
        const std::size_t last = std::min(top + display_lines_, store_.size());
        marks.push_back({fmt::format("ROWS {}-{} OF {}", std::min(top + 1, last), last, store_.size()), Tone::Yellow,
                         PRIORITY_ROWS});
    }
    if (late_unseen_ > 0) marks.push_back({fmt::format("LATE {}", late_unseen_), Tone::Yellow, PRIORITY_LATE});
    if (recording_ != RecordingState::Off) {
        marks.push_back({recording_ == RecordingState::On ? "REC" : "REC FAILED",
                         recording_ == RecordingState::On ? Tone::Green : Tone::Red, PRIORITY_REC});
    }
    renderer_.append_footer(frame, in);
}

void TerminalDisplay::render() {
    if (holding_) {
        redraw_held_ = true;
        return;
    }
    // Commands held back by their rule's interval run once it has passed.
    notifier_.tick(output_.steady_now());
    frame_.clear();
    if (climb_) {
        frame_ += fmt::format("\x1b[?7l\x1b[{}A\x1b[J", *climb_);
    } else {
        frame_ += renderer_.frame_prefix();
    }
    prefix_size_ = frame_.size();
    if (columns_ && *columns_ < Renderer::BOX_WIDTH) {
        // A box wider than the window would wrap and the region would no longer be where the
        // cursor goes back to: one line that fits says why, and the rest of the region is blank.
        const std::string notice = renderer_.narrow_notice(*columns_);
        frame_ += notice;
        for (std::size_t i = 1; i < region_height(); ++i) {
            frame_ += BLANK_LINE;
        }
        drawn_narrow_ = true;
        // Its visible columns: without the line reset (4 characters) and the line break.
        drawn_width_ = std::max<std::size_t>(1, platform::text::char_count(notice) - 5);
        write_resized_or_frame();
        return;
    }
    drawn_narrow_ = false;
    drawn_width_ = Renderer::BOX_WIDTH;
    frame_ += renderer_.top_lines();
    if (help_) {
        renderer_.append_help(frame_, HELP);
    } else if (paused_ && frozen_) {
        frame_ += frozen_rows_;
    } else if (paused_) {
        append_rows_from(frame_, view_top());
    } else {
        append_rows(frame_);
    }
    append_footer(frame_);
    write_resized_or_frame();
}

void TerminalDisplay::write_resized_or_frame() {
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
    split(frame_, prefix_size_, frame_line_spans_);
    if (climb_) {
        // In order, never replaced by a later frame: the frames after it climb the usual height.
        climb_.reset();
        output_.out(frame_);
    } else {
        std::string_view bytes = frame_;
        const std::size_t height = region_height();
        if (!shown_.empty() && frame_line_spans_.size() == height && shown_lines_.size() == height &&
            output_.frame_intact && output_.frame_intact(height)) {
            before_lines_.resize(height);
            after_lines_.resize(height);
            for (std::size_t i = 0; i < height; ++i) {
                before_lines_[i] = std::string_view(shown_).substr(shown_lines_[i].first, shown_lines_[i].second);
                after_lines_[i] =
                    std::string_view(frame_).substr(frame_line_spans_[i].first, frame_line_spans_[i].second);
            }
            changes_.clear();
            // The rows move as one below the blank line, the top border and the column header.
            platform::terminal::paint_changes(before_lines_, after_lines_,
                                              {3, display_lines_ * renderer_.lines_per_row()}, changes_);
            if (changes_.size() < frame_.size()) bytes = changes_;
        }
        if (!bytes.empty()) write_frame(bytes);
    }
    shown_.assign(frame_);
    shown_lines_.assign(frame_line_spans_.begin(), frame_line_spans_.end());
}

void TerminalDisplay::write_frame(std::string_view frame) {
    if (output_.frame) {
        output_.frame(frame);
    } else {
        output_.out(frame);
    }
}

void TerminalDisplay::release_output() {
    holding_ = false;
    if (bells_held_ > 0) {
        held_.append(bells_held_, '\a');
        bells_held_ = 0;
    }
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
    // The clear takes the place of a frame not yet written: drawing it first would be wasted.
    release_output();
    write_frame(renderer_.clear_bytes());
    shown_.clear();
}

}  // namespace tapewatch
