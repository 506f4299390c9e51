#pragma once
// The alert box: keeps the rows that pass the minimum tier, newest first, and redraws a
// fixed-height region of the terminal in place with ANSI sequences. Used by the event loop only;
// no call is thread-safe and none reports an error (output errors are ignored).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tapewatch-core/config.hpp"
#include "tools/tapewatch-core/formatter.hpp"
#include "tools/tapewatch-core/row_filter.hpp"
#include "types/core/quality_tier.hpp"

namespace tapewatch {

/// Where the display's bytes go and where it reads the time of day. The default writes to file
/// descriptors 1 (box, bell, cursor movement) and 2 (header) and reads the system clock; tests
/// capture the bytes and fix the clock.
struct DisplayOutput {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    std::function<std::chrono::system_clock::time_point()> now;

    static DisplayOutput terminal();
};

class TerminalDisplay {
public:
    /// Settings from `config.display`, the tier from `Config::min_quality_tier`, output to the
    /// terminal.
    explicit TerminalDisplay(const core::Config& config);
    TerminalDisplay(const core::Config& config, DisplayOutput output);

    static TerminalDisplay create(const core::Config& config) { return TerminalDisplay(config); }

    /// Header on standard error, then reserves the box's region on standard output. Once, before
    /// the first render.
    void print_header();
    /// Tier filter, bell for tier A, keeps the row newest first (evicting beyond max_alerts),
    /// redraws. A filtered row produces no output.
    void add_alert(core::AlertRow row);
    /// Marks every kept row of `symbol` with the news; redraws once when any row matched.
    void update_news_context(std::string_view symbol, std::string_view headline,
                             std::optional<std::string> news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment);
    /// Redraws the whole region in place, in one write.
    void render();
    /// Erases the region and leaves the cursor on its first line; auto-wrap is switched back on.
    void clear();

    [[nodiscard]] const std::deque<core::AlertRow>& alerts() const noexcept { return alerts_; }

    /// Lines of the region: the row lines plus blank line, top border, column header, bottom border.
    [[nodiscard]] std::size_t region_height() const noexcept;

private:
    void append_row(std::string& frame, const core::AlertRow& row) const;

    std::deque<core::AlertRow> alerts_;
    std::size_t max_alerts_;
    std::size_t display_lines_;
    bool audio_alerts_;
    core::DisplayMode display_mode_;
    core::RowFilter filter_;
    DisplayOutput output_;
};

/// Text from a message made safe to draw: every C0 control (ESC, CR, LF, TAB, BS...), DEL and C1
/// control, and every byte of invalid UTF-8, becomes one U+FFFD, so one character stays one
/// character and the text can neither move the cursor nor change the terminal's state.
std::string sanitize_text(std::string_view text);

}  // namespace tapewatch
