/*
 * Turns one key event into a KeyCommand for the current mode, keeping no state between calls.
 * dispatch drops releases and tests Ctrl+C first, then lets Help and Search answer for themselves.
 * Live and Browse share one chain of tests, which Live leaves before the row keys. The order of
 * the tests decides the meaning of a key that several modes use, such as Esc or Enter.
 */
#include "tools/tapewatch/key_dispatch.hpp"

namespace tapewatch {

using platform::terminal::KeyCode;
using platform::terminal::KeyEvent;
using platform::terminal::KeyEventKind;
using platform::terminal::KeyModifiers;

namespace {

bool is_ctrl_c(const KeyEvent& key) {
    return key.kind == KeyEventKind::Press && key.code == KeyCode::Char && (key.ch == U'c' || key.ch == U'C') &&
           platform::terminal::has(key.modifiers, KeyModifiers::Control);
}

// A character typed without Control or Alt (Shift is part of the character).
bool is_plain_char(const KeyEvent& key, char32_t ch) {
    // The kind is not tested: dispatch has already dropped releases, so a held key matches again
    // on each repeat.
    return key.code == KeyCode::Char && key.ch == ch &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Control) &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Alt);
}

bool is_printable(const KeyEvent& key) {
    // Blank (0x20) is the lowest character let through; 0x7F is DEL, a control character above
    // that range.
    return key.code == KeyCode::Char && key.ch >= 0x20 && key.ch != 0x7F &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Control) &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Alt);
}

KeyCommand command(Command c) { return KeyCommand{.command = c}; }

}  // namespace

bool is_stop_key(const KeyEvent& key) {
    if (key.kind != KeyEventKind::Press) return false;
    if (key.code == KeyCode::Esc) return true;
    if (key.code != KeyCode::Char) return false;
    if (key.ch == U'q' || key.ch == U'Q') return true;
    return key.ch == U'c' && platform::terminal::has(key.modifiers, KeyModifiers::Control);
}

bool is_pause_key(const KeyEvent& key) {
    // Press only, so holding Space toggles once instead of flipping back and forth with each
    // repeat.
    return key.kind == KeyEventKind::Press && key.code == KeyCode::Char && key.ch == U' ' &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Control) &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Alt);
}

std::optional<ScrollMove> scroll_move(const KeyEvent& key) {
    if (key.kind == KeyEventKind::Release) return std::nullopt;
    switch (key.code) {
        case KeyCode::Up: return ScrollMove::LineUp;
        case KeyCode::Down: return ScrollMove::LineDown;
        case KeyCode::PageUp: return ScrollMove::PageUp;
        case KeyCode::PageDown: return ScrollMove::PageDown;
        case KeyCode::Home: return ScrollMove::Newest;
        case KeyCode::End: return ScrollMove::Oldest;
        case KeyCode::Char:
            // Letters move only when bare: Shift, too, rules them out here, while the arrow and
            // page keys above ignore modifiers.
            if (key.modifiers != KeyModifiers::None) return std::nullopt;
            if (key.ch == U'k') return ScrollMove::LineUp;
            if (key.ch == U'j') return ScrollMove::LineDown;
            return std::nullopt;
        default: return std::nullopt;
    }
}

KeyCommand dispatch(Mode mode, const KeyEvent& key) {
    if (key.kind == KeyEventKind::Release) return {};
    // Must precede the switch: Help would take Ctrl+C as a key that closes it, and Search would
    // ignore it.
    if (is_ctrl_c(key)) return command(Command::Stop);
    switch (mode) {
        case Mode::Help: return command(Command::CloseHelp);
        case Mode::Search:
            if (key.code == KeyCode::Esc) return command(Command::SearchCancel);
            if (key.code == KeyCode::Enter) return command(Command::SearchSubmit);
            if (key.code == KeyCode::Backspace) return command(Command::SearchBackspace);
            // q (0x71) ends up here as text, because Search returns before is_stop_key is asked.
            if (is_printable(key)) return KeyCommand{.command = Command::SearchText, .ch = key.ch};
            return {};
        case Mode::Live:
        case Mode::Browse: break;
    }
    // A repeat of q or Esc fails this test and matches nothing below, so it yields the empty
    // command.
    if (is_stop_key(key)) return command(Command::Stop);
    if (is_pause_key(key)) return command(Command::TogglePause);
    if (is_plain_char(key, U'/')) return command(Command::OpenSearch);
    if (is_plain_char(key, U'?')) return command(Command::ShowHelp);
    if (is_plain_char(key, U'L')) return command(Command::JumpLate);
    // Everything below acts on the highlighted row or the last find, so in Live those keys yield
    // None.
    if (mode == Mode::Live) return {};
    if (const auto move = scroll_move(key)) return KeyCommand{.command = Command::Move, .move = *move};
    if (is_plain_char(key, U'n')) return command(Command::NextMatch);
    if (is_plain_char(key, U'N')) return command(Command::PreviousMatch);
    if (is_plain_char(key, U'y')) return command(Command::Copy);
    if (key.code == KeyCode::Enter) return command(Command::Open);
    return {};
}

}  // namespace tapewatch
