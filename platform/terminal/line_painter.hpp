#pragma once
// Redraws a fixed-height region of whole lines in place by writing only the lines that changed.
// A terminal has to parse every byte it is sent; a region that changes by one line per event
// should cost one line, not the whole region.
//
// The region is `height` lines drawn from where the cursor stands: between frames the cursor
// rests on the line just below the region. A whole frame is "cursor up height" followed by every
// line and a line break, so after it the cursor is back below the region. Every line must return
// to its first column and erase what it overwrites by itself (carriage return and erase to the
// end of line, as "\r\x1b[K"), and must leave the terminal's style as it found it: a line can
// then be redrawn alone. Lines contain no line break.
//
// Only relative cursor movement, line insertion and line deletion are used, so the region may
// sit anywhere on the screen without its position being known. A run of lines that moves as one
// (a list whose newest entry goes on top) is shifted by the terminal itself: deleting lines at one
// end of the run and inserting as many at the other leaves every line outside the run where it
// was, without setting a scroll region (which would need the region's position on the screen).
//
// What the painter cannot know is whether the screen still shows the frame it is given as
// `before`; callers draw a whole frame whenever that is in doubt.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform::terminal {

/// Lines of the region that move together, counted from the region's first line.
struct LineRun {
    std::size_t first = 0;
    std::size_t count = 0;
};

/// Appends to `out` the bytes that turn a screen showing `before` (as drawn, with the cursor below
/// the region) into one showing `after`, with the cursor again below the region. Both frames have
/// the same number of lines. Lines in `movable` may be shifted as one block when that writes fewer
/// bytes. Appends nothing when the frames are equal.
void paint_changes(std::span<const std::string_view> before, std::span<const std::string_view> after, LineRun movable,
                   std::string& out);

}  // namespace platform::terminal
