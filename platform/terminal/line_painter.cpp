#include "platform/terminal/line_painter.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace platform::terminal {
namespace {

// A shift of the movable run: positive moves its lines down (new lines appear at its top),
// negative moves them up.
using Shift = std::ptrdiff_t;

// What the screen shows at line `i` after the run has been shifted, or nothing for a line the
// shift left blank.
std::optional<std::string_view> shifted(std::span<const std::string_view> before, LineRun run, Shift shift,
                                        std::size_t i) {
    if (shift == 0 || i < run.first || i >= run.first + run.count) return before[i];
    const auto from = static_cast<std::ptrdiff_t>(i) - shift;
    if (from < static_cast<std::ptrdiff_t>(run.first) || from >= static_cast<std::ptrdiff_t>(run.first + run.count))
        return std::nullopt;
    return before[static_cast<std::size_t>(from)];
}

std::size_t repaint_cost(std::span<const std::string_view> before, std::span<const std::string_view> after, LineRun run,
                         Shift shift) {
    std::size_t cost = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto shown = shifted(before, run, shift, i);
        if (!shown || *shown != after[i]) cost += after[i].size() + 1;
    }
    // Deleting and inserting lines, with the moves between them.
    if (shift != 0) cost += 16;
    return cost;
}

// The cursor, as a line of the region; `height` is the resting line below it.
struct Cursor {
    std::size_t line;
    std::string& out;

    void move_to(std::size_t target) {
        if (target < line) {
            const std::size_t n = line - target;
            if (n == 1) {
                out += "\x1b[A";
            } else {
                fmt::format_to(std::back_inserter(out), "\x1b[{}A", n);
            }
        } else if (target > line) {
            // A line feed above the region's last line never scrolls: the resting line below the
            // region is on the screen. Cursor down would do as well, but is longer.
            const std::size_t n = target - line;
            if (n <= 4) {
                out.append(n, '\n');
            } else {
                fmt::format_to(std::back_inserter(out), "\x1b[{}B", n);
            }
        }
        line = target;
    }
};

void delete_lines(Cursor& cursor, std::size_t at, std::size_t n) {
    cursor.move_to(at);
    fmt::format_to(std::back_inserter(cursor.out), "\x1b[{}M", n);
}

void insert_lines(Cursor& cursor, std::size_t at, std::size_t n) {
    cursor.move_to(at);
    fmt::format_to(std::back_inserter(cursor.out), "\x1b[{}L", n);
}

}  // namespace

void paint_changes(std::span<const std::string_view> before, std::span<const std::string_view> after, LineRun movable,
                   std::string& out) {
    const std::size_t height = after.size();
    if (before.size() != height) return;
    movable.first = std::min(movable.first, height);
    movable.count = std::min(movable.count, height - movable.first);

    // The shifts worth trying are the ones that put the run's old first line where it now is,
    // or its new first line where it was: a list that gained or lost entries at the top.
    Shift best = 0;
    std::size_t best_cost = repaint_cost(before, after, movable, 0);
    if (best_cost == 0) return;
    const auto consider = [&](Shift shift) {
        const std::size_t cost = repaint_cost(before, after, movable, shift);
        if (cost < best_cost) {
            best = shift;
            best_cost = cost;
        }
    };
    const std::size_t first = movable.first;
    for (std::size_t j = 1; j < movable.count; ++j) {
        if (after[first + j] == before[first]) {
            consider(static_cast<Shift>(j));
            break;
        }
    }
    for (std::size_t j = 1; j < movable.count; ++j) {
        if (before[first + j] == after[first]) {
            consider(-static_cast<Shift>(j));
            break;
        }
    }

    Cursor cursor{height, out};
    const std::size_t end = first + movable.count;
    if (best > 0) {
        // Delete first, so what is pushed off the screen's bottom by the insertion is the blank
        // lines the deletion pulled in, never a line below the run.
        const auto n = static_cast<std::size_t>(best);
        delete_lines(cursor, end - n, n);
        insert_lines(cursor, first, n);
    } else if (best < 0) {
        const auto n = static_cast<std::size_t>(-best);
        delete_lines(cursor, first, n);
        insert_lines(cursor, end - n, n);
    }
    for (std::size_t i = 0; i < height; ++i) {
        const auto shown = shifted(before, movable, best, i);
        if (shown && *shown == after[i]) continue;
        cursor.move_to(i);
        out += after[i];
    }
    cursor.move_to(height);
}

}  // namespace platform::terminal
