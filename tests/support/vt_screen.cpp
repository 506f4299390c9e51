/*
 * Interprets a stream of terminal bytes and applies it to a grid of styled cells that can be read
 * back as text. feed splits the bytes into characters, control bytes and escape sequences, passing
 * characters to put and bracket sequences to csi; these share the cursor, the style in force and
 * the pending-wrap flag. Scrolling, inserting and deleting lines all keep the grid at rows_ lines
 * of cols_ cells, because the cell indexing is unchecked. Input the parser does not follow is
 * added to errors_ and parsing carries on.
 */
#include "tests/support/vt_screen.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tapewatch::test {
namespace {

// The count of a cursor or line sequence: absent or 0 mean 1.
std::size_t count_param(std::string_view params) {
    std::size_t n = 0;
    if (params.empty()) return 1;
    const auto [end, ec] = std::from_chars(params.data(), params.data() + params.size(), n);
    // 0 is the failure value, free for that use because a written 0 becomes 1. A number that
    // overflows or a list such as "2;3" ends here, and csi then records the sequence as unknown.
    if (ec != std::errc{} || end != params.data() + params.size()) return 0;
    return n == 0 ? 1 : n;
}

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // A stray continuation byte or invalid lead counts as one character, so feed always moves
    // forward.
    return 1;
}

}  // namespace

// Both sizes must be at least 1: the cursor starts in cell 0,0 and moves are limited to rows_ - 1
// and cols_ - 1.
VtScreen::VtScreen(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), cells_(rows, std::vector<Cell>(cols)) {}

void VtScreen::blank_line(std::vector<Cell>& line) const { line.assign(cols_, Cell{}); }

void VtScreen::put(std::string_view character) {
    // The wrap is put off until another character arrives. On 80 columns the 80th character leaves
    // the cursor in column 79, so a carriage return and line feed after it move down one line, not
    // two.
    if (wrap_pending_) {
        wrap_pending_ = false;
        col_ = 0;
        line_feed();
    }
    cells_[row_][col_] = Cell{std::string(character), style_};
    if (col_ + 1 < cols_) {
        ++col_;
    } else if (auto_wrap_) {
        wrap_pending_ = true;
    }
}

void VtScreen::line_feed() {
    wrap_pending_ = false;
    if (row_ + 1 < rows_) {
        ++row_;
        return;
    }
    // On the last line row_ stays put and the content moves up instead. The column is kept in
    // either case; only a carriage return or a wrap resets it.
    cells_.erase(cells_.begin());
    cells_.emplace_back();
    blank_line(cells_.back());
}

void VtScreen::csi(std::string_view params, char final, bool private_mode) {
    const auto unknown = [&] { errors_.push_back(fmt::format("ESC [{}{}{}", private_mode ? "?" : "", params, final)); };
    if (private_mode) {
        if (params == "7" && (final == 'h' || final == 'l')) {
            auto_wrap_ = final == 'h';
            wrap_pending_ = false;
        } else {
            unknown();
        }
        return;
    }
    if (final == 'm') {
        // Styles are kept as the parameters written since the last reset: two lines drawn with
        // the same sequences compare equal, which is all a comparison of two drawings needs.
        std::size_t start = 0;
        // The bound is <= so that empty parameters still give one pass, which resets the style.
        // "0;1;31" clears it and then builds "1;31".
        while (start <= params.size()) {
            const std::size_t end = std::min(params.find(';', start), params.size());
            const std::string_view p = params.substr(start, end - start);
            if (p.empty() || p == "0") {
                style_.clear();
            } else {
                if (!style_.empty()) style_ += ';';
                style_ += p;
            }
            start = end + 1;
        }
        return;
    }
    const std::size_t n = count_param(params);
    if (n == 0) {
        unknown();
        return;
    }
    wrap_pending_ = false;
    switch (final) {
        case 'A': row_ = row_ >= n ? row_ - n : 0; break;
        case 'B': row_ = std::min(row_ + n, rows_ - 1); break;
        case 'C': col_ = std::min(col_ + n, cols_ - 1); break;
        case 'D': col_ = col_ >= n ? col_ - n : 0; break;
        case 'K':
            if (!params.empty() && params != "0") {
                unknown();
                break;
            }
            for (std::size_t c = col_; c < cols_; ++c) cells_[row_][c] = Cell{};
            break;
        case 'J':
            if (!params.empty() && params != "0") {
                unknown();
                break;
            }
            for (std::size_t c = col_; c < cols_; ++c) cells_[row_][c] = Cell{};
            for (std::size_t r = row_ + 1; r < rows_; ++r) blank_line(cells_[r]);
            break;
        case 'L': {
            // Limited to the lines from the cursor down: with 5 rows, the cursor on row 3 and n =
            // 4, k is 2. Dropping the bottom k lines before inserting k blank ones keeps the row
            // count.
            const std::size_t k = std::min(n, rows_ - row_);
            cells_.erase(cells_.end() - static_cast<std::ptrdiff_t>(k), cells_.end());
            for (std::size_t i = 0; i < k; ++i) {
                std::vector<Cell> line;
                blank_line(line);
                cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(row_), std::move(line));
            }
            col_ = 0;
            break;
        }
        case 'M': {
            const std::size_t k = std::min(n, rows_ - row_);
            const auto at = cells_.begin() + static_cast<std::ptrdiff_t>(row_);
            cells_.erase(at, at + static_cast<std::ptrdiff_t>(k));
            for (std::size_t i = 0; i < k; ++i) {
                cells_.emplace_back();
                blank_line(cells_.back());
            }
            col_ = 0;
            break;
        }
        default: unknown();
    }
}

void VtScreen::feed(std::string_view input) {
    std::string joined;
    // input is pointed at joined, not at partial_, because partial_ is cleared here and assigned
    // again at the end while input is still being read.
    if (!partial_.empty()) {
        joined = partial_ + std::string(input);
        partial_.clear();
        input = joined;
    }
    std::size_t i = 0;
    while (i < input.size()) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c == 0x1b) {
            // Each break in this loop leaves i on the first byte of an incomplete sequence or
            // character, so the whole of it is kept for the next feed.
            if (i + 1 >= input.size()) break;
            if (input[i + 1] != '[') {
                errors_.push_back(fmt::format("ESC {}", input[i + 1]));
                i += 2;
                continue;
            }
            std::size_t j = i + 2;
            const bool private_mode = j < input.size() && input[j] == '?';
            if (private_mode) ++j;
            const std::size_t params_start = j;
            while (j < input.size() && ((input[j] >= '0' && input[j] <= '9') || input[j] == ';')) ++j;
            if (j >= input.size()) break;
            csi(input.substr(params_start, j - params_start), input[j], private_mode);
            i = j + 1;
            continue;
        }
        if (c == '\r') {
            col_ = 0;
            wrap_pending_ = false;
        } else if (c == '\n') {
            line_feed();
        } else if (c == '\a') {
            ++bells_;
        } else if (c < 0x20 || c == 0x7f) {
            errors_.push_back(fmt::format("control {:#04x}", c));
        } else {
            const std::size_t len = utf8_length(c);
            if (i + len > input.size()) break;
            put(input.substr(i, len));
            i += len;
            continue;
        }
        ++i;
    }
    // Empty when everything was consumed, since i then equals the input's size.
    partial_ = std::string(input.substr(i));
}

std::string VtScreen::line(std::size_t row) const {
    const auto& cells = cells_[row];
    std::size_t end = cells.size();
    while (end > 0 && cells[end - 1].text == " " && cells[end - 1].style.empty()) --end;
    std::string out;
    std::string style;
    for (std::size_t c = 0; c < end; ++c) {
        // Going back to no style is written as "{}", so the end of a styled run shows in the text
        // too.
        if (cells[c].style != style) {
            style = cells[c].style;
            out += '{';
            out += style;
            out += '}';
        }
        out += cells[c].text;
    }
    return out;
}

std::string VtScreen::dump() const {
    std::string out;
    for (std::size_t r = 0; r < rows_; ++r) fmt::format_to(std::back_inserter(out), "{:3}|{}\n", r, line(r));
    fmt::format_to(std::back_inserter(out), "cursor on row {}\n", row_);
    return out;
}

}  // namespace tapewatch::test
