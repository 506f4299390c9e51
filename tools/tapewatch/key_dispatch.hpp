#pragma once
// What a key means, by mode. Each mode owns its keys; Ctrl+C stops in every mode. Pure: the
// display applies the command, the event loop stops on Stop.
//
// - Live (the box follows the newest rows): q, Q, Esc, Ctrl+C stop; Space pauses; / opens the
//   find prompt; L goes to the late rows; ? shows the help.
// - Browse (paused, a row highlighted): as live, plus Up/k, Down/j, PgUp, PgDn, Home, End move
//   the highlight; n/N go to the next older/newer match of the last find; y copies the symbol;
//   Enter runs the open action; Space goes back to live.
// - Search (the find prompt in the footer): every printable key is text (q too); Backspace takes
//   one back; Enter goes to the newest match; Esc closes the prompt; Ctrl+C stops.
// - Help (the overlay): Ctrl+C stops; any other key closes it.

#include <cstdint>
#include <optional>

#include "platform/terminal/keys.hpp"
#include "tools/tapewatch/row_store.hpp"

namespace tapewatch {

enum class Mode : std::uint8_t { Live, Browse, Search, Help };

enum class Command : std::uint8_t {
    None,
    Stop,
    TogglePause,
    Move,  ///< `move` says where
    OpenSearch,
    SearchText,  ///< `ch` is typed into the prompt
    SearchBackspace,
    SearchSubmit,
    SearchCancel,
    NextMatch,      ///< the next older match
    PreviousMatch,  ///< the next newer match
    JumpLate,
    Copy,
    Open,
    ShowHelp,
    CloseHelp,
};

struct KeyCommand {
    Command command = Command::None;
    ScrollMove move = ScrollMove::LineDown;
    char32_t ch = 0;

    friend bool operator==(const KeyCommand&, const KeyCommand&) = default;
};

/// The command of one key in `mode`. Repeats count as presses; releases do nothing.
[[nodiscard]] KeyCommand dispatch(Mode mode, const platform::terminal::KeyEvent& key);

/// q, Q or Esc pressed with any modifiers, or c pressed with Control (Ctrl+C in raw mode).
/// Repeats and releases never stop.
[[nodiscard]] bool is_stop_key(const platform::terminal::KeyEvent& key);

/// Space pressed, alone or with Shift: pauses the box or resumes it.
[[nodiscard]] bool is_pause_key(const platform::terminal::KeyEvent& key);

/// Where a key moves the highlight in a paused box, if anywhere: Up/k and Down/j a row,
/// PageUp/PageDown a page, Home to the newest row, End to the oldest.
[[nodiscard]] std::optional<ScrollMove> scroll_move(const platform::terminal::KeyEvent& key);

}  // namespace tapewatch
