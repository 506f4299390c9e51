#pragma once
// What the box looks like: the lines of one row, the frame's fixed lines, the footer, and the
// whole frame put together from them. State in, bytes out: nothing here keeps rows or reads
// the clock. Each line of the region is one string ending in a line break and starting with the
// line reset, so a frame can be written whole or line by line.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"
#include "tools/tapewatch-core/rows/row_filter.hpp"

namespace tapewatch {

/// The colour a footer mark is drawn in.
enum class Tone { Yellow, Red, Blue, Green, Magenta, Cyan };

/// One mark of the footer, between the count and the stop key. When the footer is wider than
/// the box, the marks of the lowest priority are left out first.
struct FooterMark {
    std::string text;  ///< ASCII only: bytes count columns
    Tone tone = Tone::Yellow;
    int priority = 0;  ///< higher stays longer
};

/// What the footer shows.
struct FooterInput {
    std::string_view time;  ///< "%H:%M:%S"
    std::size_t alerts = 0;
    std::vector<FooterMark> marks;  ///< in the order shown
};

class Renderer {
public:
    /// Lines of the box's inner width.
    static constexpr std::size_t INNER_WIDTH = 100;
    /// Columns of a whole box line, borders included.
    static constexpr std::size_t BOX_WIDTH = INNER_WIDTH + 2;

    Renderer(std::size_t display_lines, core::DisplayMode mode, bool colour, const core::RowFilter& filter);

    [[nodiscard]] std::size_t display_lines() const noexcept { return display_lines_; }
    [[nodiscard]] std::size_t lines_per_row() const noexcept { return mode_ == core::DisplayMode::Standard ? 2 : 1; }
    /// The row lines plus blank line, top border, column header, bottom border.
    [[nodiscard]] std::size_t region_height() const noexcept { return display_lines_ * lines_per_row() + 4; }
    [[nodiscard]] bool colour() const noexcept { return colour_; }

    /// The lines of one row (two in standard mode). Every field is cut to its column, so a row
    /// line is never wider than the box. The highlighted row is drawn in reverse video with a
    /// `>` in its gutter.
    [[nodiscard]] std::string draw_row(const core::AlertRow& row, bool highlighted = false) const;
    /// An empty line of the box.
    [[nodiscard]] const std::string& empty_line() const noexcept { return empty_line_; }
    /// The first three lines of the region: the blank line, the top border, the column header.
    [[nodiscard]] const std::string& top_lines() const noexcept { return top_lines_; }
    /// What goes before the region's lines in a whole frame: auto-wrap off and the cursor up to
    /// the region's first line.
    [[nodiscard]] const std::string& frame_prefix() const noexcept { return frame_prefix_; }
    /// The bottom border with the footer text in it.
    void append_footer(std::string& out, const FooterInput& input) const;
    /// The FILTER mark in at most `room` columns, when a filter is set (empty otherwise).
    [[nodiscard]] std::string filter_mark(std::size_t room) const;
    [[nodiscard]] bool filtering() const noexcept { return !filter_lead_.empty(); }
    /// The help overlay in place of the row lines: each entry a key and what it does, two to a
    /// line when the box has fewer lines than entries; as many as fit.
    void append_help(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> entries) const;
    /// Erases the region and leaves the cursor on its first line; auto-wrap back on.
    [[nodiscard]] std::string clear_bytes() const;
    /// A one-line notice drawn in place of the region when the window is too narrow for the box,
    /// cut to `columns`.
    [[nodiscard]] std::string narrow_notice(std::size_t columns) const;

    /// The lines of a region's text (each ending in a line break), for a painter that writes
    /// only the lines that changed.
    [[nodiscard]] static std::vector<std::string_view> split_lines(std::string_view region);

private:
    std::size_t display_lines_;
    core::DisplayMode mode_;
    bool colour_;
    core::RowFilter filter_;
    std::string filter_lead_;   // "FILTER" and the tier
    std::string filter_types_;  // the type letters, when not all of them
    std::string top_lines_;
    std::string frame_prefix_;
    std::string empty_line_;
};

/// Text from a message made safe to draw: every C0 control (ESC, CR, LF, TAB, BS...), DEL and C1
/// control, and every byte of invalid UTF-8, becomes one U+FFFD, so one character stays one
/// character and the text can neither move the cursor nor change the terminal's state.
std::string sanitize_text(std::string_view text);

}  // namespace tapewatch
