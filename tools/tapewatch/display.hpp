#pragma once
// The alert box: keeps the rows that pass the filters, newest first, and redraws a fixed-height
// region of the terminal in place with ANSI sequences. Each row's lines are drawn once, when it
// arrives or its news changes, and frames are put together from them. The footer says when the
// source is not live, when the box is paused and where a paused view has been scrolled to. Used
// by the event loop only; no call is thread-safe and none reports an error (output errors are the
// writer's to report).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/terminal/frame_writer.hpp"
#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"
#include "tools/tapewatch-core/rows/row_filter.hpp"
#include "types/core/quality_tier.hpp"

namespace tapewatch {

/// Where the display's bytes go, where it reads the time, and whether it may colour them. The
/// default writes to file descriptors 1 (box, bell, cursor movement) and 2 (header) and reads the
/// system clocks; tests capture the bytes and fix the clocks.
struct DisplayOutput {
    /// Bytes that must all arrive in order (the bell, the region's first lines).
    std::function<void(std::string_view)> out;
    /// A whole frame, which may replace a frame the terminal has not begun to take yet; `out`
    /// when not set.
    std::function<void(std::string_view)> frame = {};
    std::function<void(std::string_view)> err;
    /// The time of day shown in the footer.
    std::function<std::chrono::system_clock::time_point()> now;
    /// How long the source has been in its state is measured on this clock, which never jumps.
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
    /// Whether the screen still shows, whole and undisturbed, the last frame given to `frame`, on a
    /// terminal taller than the given number of lines: a frame may then be drawn as the lines that
    /// changed. Absent, or false on any doubt, and the frame is drawn whole.
    std::function<bool(std::size_t)> frame_intact = {};
    /// Colours, dim and bold in the header and the box; off when the user asked for none
    /// (NO_COLOR). Everything else (cursor movement, the bell) is the same either way.
    bool colour = true;
    /// The writer behind `out` and `frame` on a terminal, for the session to start and stop;
    /// none in tests that capture the bytes.
    std::shared_ptr<platform::terminal::FrameWriter> writer = {};

    /// Box and bell to `out_fd` through a FrameWriter, header to `err_fd`.
    static DisplayOutput terminal(bool colour = true, int out_fd = 1, int err_fd = 2);
};

/// Where a paused view moves: up is towards newer rows (the top of the box), Home to the oldest
/// row kept.
enum class ScrollMove { LineUp, LineDown, PageUp, PageDown, Oldest };

/// What the footer says about the alert source. Only Live leaves the footer as it is.
enum class SourceState {
    Connecting,  ///< no connection yet: from the start until the first Connected
    Live,        ///< connected; alerts can arrive
    Offline,     ///< the connection was lost (Disconnected or Error), until the next Connected
    Replay,      ///< a recording is being played back
    ReplayDone,  ///< the recording has ended; nothing more will arrive
};

/// What the footer says about the recording (`--record`). Off draws nothing.
enum class RecordingState {
    Off,     ///< nothing is being recorded
    On,      ///< every message received is being recorded
    Failed,  ///< the recording stopped (a failed write, a backlog): shown until the program ends
};

class TerminalDisplay {
public:
    /// Settings from `config.display`, the tier from `Config::min_quality_tier`, output to the
    /// terminal.
    /// The footer shows the active filter (tier, symbols, types) whenever one is set, and `REC`
    /// when a recorder is installed (see core::install_recorder) at construction.
    explicit TerminalDisplay(const core::Config& config);
    TerminalDisplay(const core::Config& config, DisplayOutput output);

    /// Header on standard error, then reserves the box's region on standard output. Once, before
    /// the first render.
    void print_header();
    /// Filters, bell for tier A, keeps the row newest first (evicting beyond max_alerts),
    /// redraws. A filtered row produces no output. Returns whether the row was kept.
    bool add_alert(core::AlertRow row);
    /// Whether a kept row is the same alert: same symbol, type and time.
    [[nodiscard]] bool keeps_alert(const core::AlertRow& row) const;
    /// Marks every kept row of `symbol` with the news; redraws once when any row matched.
    void update_news_context(std::string_view symbol, std::string_view headline, std::optional<std::string> news_time,
                             const std::vector<std::string>& keywords, std::optional<float> sentiment);
    /// Redraws the whole region in place, in one write (once, at the release, while output is held).
    void render();
    /// Records where the source stands; redraws when that changed. Coming back to Live after
    /// Offline logs how long the source was away.
    void set_source_state(SourceState state);
    [[nodiscard]] SourceState source_state() const noexcept { return state_; }
    /// Records whether the session is being recorded; redraws when that changed. Failed is
    /// final: a recording that stopped does not start again.
    void set_recording(RecordingState state);
    [[nodiscard]] RecordingState recording() const noexcept { return recording_; }
    /// Freezes the box on the lines it shows, or thaws it onto the newest rows; redraws. While
    /// paused rows are still filtered, kept (up to max_alerts), counted and rung for; the footer
    /// shows how many arrived since the pause. The frozen box holds copies of its lines, so rows
    /// evicted meanwhile cannot change it.
    void toggle_pause();
    [[nodiscard]] bool paused() const noexcept { return paused_; }
    /// While paused, moves the view through the kept rows and redraws; the footer then shows
    /// which rows are on screen. The view stays on the same rows as new ones arrive. Returns
    /// false (and does nothing) when not paused.
    bool scroll(ScrollMove move);
    /// Erases the region and leaves the cursor on its first line; auto-wrap is switched back on.
    void clear();

    /// From here until `release_output`, bells are gathered and redraws only noted, so that a
    /// whole batch of rows gives one frame of the final state.
    void hold_output() noexcept { holding_ = true; }
    /// Writes the gathered bells, then one frame if anything asked for a redraw meanwhile, and
    /// writes directly again.
    void release_output();

    [[nodiscard]] const std::deque<core::AlertRow>& alerts() const noexcept { return alerts_; }

    /// Lines of the region: the row lines plus blank line, top border, column header, bottom border.
    [[nodiscard]] std::size_t region_height() const noexcept;

private:
    /// The lines of one row (two in standard mode), ready to be copied into a frame.
    [[nodiscard]] std::string draw_row(const core::AlertRow& row) const;
    void append_rows(std::string& frame) const;
    /// The rows of the scrolled view: from the row `top` places below the newest.
    void append_rows_from(std::string& frame, std::size_t top) const;
    /// Where the scrolled view starts, counted from the newest row.
    [[nodiscard]] std::size_t view_top() const noexcept;
    void append_footer(std::string& frame);
    /// The FILTER mark in at most `room` columns when it can be cut that far.
    void append_filter_mark(fmt::memory_buffer& out, std::size_t room) const;
    /// Writes `bytes`, or gathers them while output is held.
    void emit(std::string_view bytes);
    /// A whole frame (or the clear), which may replace one the terminal has not begun to take.
    void write_frame(std::string_view frame);
    /// Writes `frame_`, or only what changed since the frame before it when the screen still shows
    /// that one; then keeps it as the frame shown.
    void write_box();

    std::deque<core::AlertRow> alerts_;
    std::deque<std::string> drawn_;  // drawn_[i] holds the lines of alerts_[i]
    std::size_t max_alerts_;
    std::size_t display_lines_;
    bool audio_alerts_;
    core::DisplayMode display_mode_;
    core::RowFilter filter_;
    DisplayOutput output_;

    std::string frame_start_;         // auto-wrap off, cursor up, blank line, top border, column header
    std::string empty_line_;          // an empty line of the box
    std::string frame_;               // reused by every render
    std::size_t frame_lines_at_ = 0;  // where the first line starts, after the cursor movement
    // The last frame written and its lines (offset, length), kept to draw the next one as its
    // changes; empty when the screen may not show it (after the clear).
    std::string shown_;
    std::vector<std::pair<std::size_t, std::size_t>> shown_lines_;
    std::vector<std::pair<std::size_t, std::size_t>> frame_line_spans_;
    std::string changes_;
    std::vector<std::string_view> before_lines_;  // reused views into shown_ and frame_
    std::vector<std::string_view> after_lines_;
    bool holding_ = false;
    bool redraw_held_ = false;  // a redraw was asked for while output was held
    std::string held_;          // bells gathered while output is held

    // The footer's time of day, formatted once per second rather than once per frame.
    std::chrono::system_clock::time_point footer_second_ = std::chrono::system_clock::time_point::min();
    std::string footer_time_;

    SourceState state_ = SourceState::Connecting;
    std::chrono::steady_clock::time_point state_since_;

    RecordingState recording_ = RecordingState::Off;
    // The active filter as the footer shows it, empty when every row passes; the symbols are
    // kept apart so that a long list can be cut to the footer's width.
    std::string filter_lead_;   // "FILTER" and the tier
    std::string filter_types_;  // the type letters, when not all of them

    bool paused_ = false;
    std::string frozen_rows_;  // the row lines shown when the pause began
    std::size_t added_since_pause_ = 0;
    // Rows ever kept: the row at index i is number kept_total_ - 1 - i, which does not change as
    // newer rows push it down, so a scrolled view is pinned to a row's number.
    std::uint64_t kept_total_ = 0;
    std::optional<std::uint64_t> view_top_number_;  // set once a paused view has been scrolled

    // Late rows kept since the last live one: what the footer says was recovered after an outage.
    std::size_t late_recovered_ = 0;
};

/// Text from a message made safe to draw: every C0 control (ESC, CR, LF, TAB, BS...), DEL and C1
/// control, and every byte of invalid UTF-8, becomes one U+FFFD, so one character stays one
/// character and the text can neither move the cursor nor change the terminal's state.
std::string sanitize_text(std::string_view text);

}  // namespace tapewatch
