#pragma once
// A model of a terminal's screen, for tests that check what bytes do to a screen rather than the
// bytes themselves: two ways of drawing the same thing must leave the same screen. It knows the
// sequences the program writes and nothing more: printable UTF-8, carriage return, line feed,
// bell, cursor up/down/forward/back (CSI A B C D), erase in line and below (CSI K, CSI J), insert
// and delete lines (CSI L, CSI M), styles (CSI m) and auto-wrap (CSI ?7h / ?7l). Anything else is
// recorded as an error, so a test fails when the program starts writing something the model does
// not follow.
//
// Behaviour follows xterm: a line feed on the last line scrolls the screen up; with auto-wrap off
// a character at the right margin overwrites the last column; with it on, the next character
// wraps; insert and delete work from the cursor's line to the screen's bottom and put the cursor
// in the first column; a cursor move stops at the screen's edge.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tapewatch::test {

class VtScreen {
public:
    VtScreen(std::size_t rows, std::size_t cols);

    void feed(std::string_view bytes);

    /// One line as text and style: each cell's character, preceded by its style in braces when it
    /// differs from the previous cell's. Trailing blank, unstyled cells are left out.
    [[nodiscard]] std::string line(std::size_t row) const;
    /// Every line, numbered, one per text line; for failure messages and comparisons.
    [[nodiscard]] std::string dump() const;
    [[nodiscard]] std::size_t cursor_row() const noexcept { return row_; }
    [[nodiscard]] std::size_t bells() const noexcept { return bells_; }
    /// Sequences the model does not know, as they were written.
    [[nodiscard]] const std::vector<std::string>& errors() const noexcept { return errors_; }

private:
    struct Cell {
        std::string text = " ";
        std::string style;
    };

    void put(std::string_view character);
    void line_feed();
    void csi(std::string_view params, char final, bool private_mode);
    void blank_line(std::vector<Cell>& line) const;

    std::size_t rows_;
    std::size_t cols_;
    std::vector<std::vector<Cell>> cells_;
    std::size_t row_ = 0;
    std::size_t col_ = 0;
    bool wrap_pending_ = false;
    bool auto_wrap_ = true;
    std::string style_;  // the SGR parameters in force, as written since the last reset
    std::size_t bells_ = 0;
    std::vector<std::string> errors_;
    std::string partial_;  // an escape sequence or UTF-8 character cut between two feeds
};

}  // namespace tapewatch::test
