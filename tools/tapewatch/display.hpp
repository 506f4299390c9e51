#pragma once
// The alert box: the state of the workspace (the kept rows in a RowStore, the mode, the find
// prompt, the marks of the footer) and what changes it (rows, news, the source's state, key
// commands). Frames are drawn by a Renderer and written in place in a fixed-height region of the
// terminal. The rows near the top keep their drawn lines, so a frame is mostly copies. Used by
// the event loop only; no call is thread-safe and none reports an error (output errors are the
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
#include "tools/tapewatch/commands.hpp"
#include "tools/tapewatch/key_dispatch.hpp"
#include "tools/tapewatch/renderer.hpp"
#include "tools/tapewatch/row_store.hpp"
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

/// What the footer says about the alert source. Only Live leaves the footer as it is.
enum class SourceState {
    Connecting,  ///< no connection yet: from the start until the first Connected
    Live,        ///< connected; alerts can arrive
    Offline,     ///< the connection was lost (Disconnected or Error), until the next Connected
    Replay,      ///< a recording is being played back
    ReplayDone,  ///< the recording has ended; nothing more will arrive
    Reclaiming,  ///< connected, waiting for the broker to drop this terminal's dead connection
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
    /// Whether a kept row is the same alert: the same body, every field alike (see RowStore).
    [[nodiscard]] bool keeps_alert(const core::AlertRow& row) const { return store_.holds(row); }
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
    /// evicted meanwhile cannot change it, until the highlight is first moved.
    void toggle_pause();
    [[nodiscard]] bool paused() const noexcept { return paused_; }
    /// While paused, moves the highlighted row through the kept rows and the view with it, and
    /// redraws; the footer then shows which rows are on screen. The view stays on the same rows
    /// as new ones arrive. Returns false (and does nothing) when not paused.
    bool scroll(ScrollMove move);
    /// The mode the keys are read in.
    [[nodiscard]] Mode mode() const noexcept;
    /// Applies the command of a key (Stop is the caller's) and redraws.
    void apply(const KeyCommand& command);
    /// Erases the region and leaves the cursor on its first line; auto-wrap is switched back on.
    void clear();
    /// A short message in the footer for a few seconds (an action that failed, a copy made).
    void notice(std::string text, Tone tone = Tone::Red);
    /// What Enter runs on the highlighted row; nothing when not set.
    void set_open_action(std::function<void(const core::AlertRow&)> open) { open_ = std::move(open); }
    /// The notification rules, for the session to give them a runner.
    [[nodiscard]] Notifier& notifier() noexcept { return notifier_; }
    /// The terminal's width: narrower than the box, a one-line notice takes the region's place
    /// until it is wide enough again. None (the start) draws the box.
    void set_columns(std::optional<std::size_t> columns);

    /// From here until `release_output`, bells are gathered and redraws only noted, so that a
    /// whole batch of rows gives one frame of the final state.
    void hold_output() noexcept { holding_ = true; }
    /// Writes the gathered bells, then one frame if anything asked for a redraw meanwhile, and
    /// writes directly again.
    void release_output();

    [[nodiscard]] const std::deque<core::AlertRow>& alerts() const noexcept { return store_.rows(); }
    [[nodiscard]] const RowStore& store() const noexcept { return store_; }

    /// Lines of the region: the row lines plus blank line, top border, column header, bottom border.
    [[nodiscard]] std::size_t region_height() const noexcept { return renderer_.region_height(); }
    /// The region of the last frame drawn, one line (ending in a line break) per entry, without
    /// the cursor movement that puts it in place.
    [[nodiscard]] std::vector<std::string_view> frame_lines() const {
        return Renderer::split_lines(std::string_view(frame_).substr(prefix_size_));
    }

private:
    void append_rows(std::string& frame) const;
    /// The rows of the browsed view: from the row `top` places below the newest.
    void append_rows_from(std::string& frame, std::size_t top) const;
    [[nodiscard]] std::size_t view_top() const noexcept;
    void append_footer(std::string& frame);
    /// A whole frame (or the clear), which may replace one the terminal has not begun to take.
    void write_frame(std::string_view frame);
    /// Writes `frame_`: in order when it is the first after a resize; otherwise only what changed
    /// since the frame before it when the screen still shows that one. Keeps a copy as the frame
    /// shown.
    void write_resized_or_frame();
    /// Leaves the frozen lines for a view of the kept rows, with the highlight at `from`'s row.
    void start_browsing();
    /// Pauses when not paused (a find or a jump leaves the live box).
    void pause_for_browsing();
    /// Moves the highlight to the next match of the find, older (`older`) or newer.
    void next_match(bool older);

    RowStore store_;
    Renderer renderer_;
    std::deque<std::string> drawn_;  // drawn_[i] holds the lines of the store's row i
    std::size_t display_lines_;
    core::DisplayMode display_mode_;
    core::RowFilter filter_;
    DisplayOutput output_;

    std::string frame_;  // reused by every render
    // The last frame written and its lines (offset, length, without the line break), kept to draw
    // the next one as its changes; empty when the screen may not show it (after the clear).
    std::string shown_;
    std::vector<std::pair<std::size_t, std::size_t>> shown_lines_;
    std::vector<std::pair<std::size_t, std::size_t>> frame_line_spans_;
    std::string changes_;
    std::vector<std::string_view> before_lines_;  // reused views into shown_ and frame_
    std::vector<std::string_view> after_lines_;
    bool holding_ = false;
    bool redraw_held_ = false;  // a redraw was asked for while output was held
    std::string held_;          // bytes gathered while output is held (the bells)

    // The footer's time of day, formatted once per second rather than once per frame.
    std::chrono::system_clock::time_point footer_second_ = std::chrono::system_clock::time_point::min();
    std::string footer_time_;

    SourceState state_ = SourceState::Connecting;
    std::chrono::steady_clock::time_point state_since_;

    RecordingState recording_ = RecordingState::Off;

    bool paused_ = false;
    std::string frozen_rows_;  // the row lines shown when the pause began
    bool frozen_ = false;      // the box shows them, until the highlight first moves
    std::size_t added_since_pause_ = 0;

    // Late rows kept since the trader last went to them: what the footer says was recovered.
    std::size_t late_unseen_ = 0;

    bool searching_ = false;       // the find prompt is open
    bool help_ = false;            // the help overlay is shown
    std::string query_;            // what the prompt holds
    std::string found_;            // the last find, for n and N
    bool paused_by_find_ = false;  // the prompt paused the live box, and Esc gives it back

    Notifier notifier_;
    std::size_t bells_held_ = 0;
    std::string notice_;
    Tone notice_tone_ = Tone::Red;
    std::chrono::steady_clock::time_point notice_until_{};
    std::optional<std::size_t> columns_;
    std::size_t drawn_width_ = 0;       // columns of the widest line of the last frame; 0: none yet
    bool drawn_narrow_ = false;         // the last frame was the narrow notice
    std::optional<std::size_t> climb_;  // after a resize: how far up the old region now starts
    std::size_t prefix_size_ = 0;       // bytes before the region's lines in frame_
    std::function<void(const core::AlertRow&)> open_;
};

}  // namespace tapewatch
