#pragma once
// Key events and the decoder that turns the bytes a terminal sends in raw mode into them:
// printable characters (UTF-8), control keys (Ctrl+letter arrives as 0x01..0x1A), Alt+key
// (ESC followed by the key), Esc alone (an ESC that nothing follows in time), CSI and SS3
// sequences (arrows, Home/End, Insert/Delete, PageUp/PageDown, F1..F12, with xterm modifier
// parameters) and the kitty keyboard protocol's `CSI code;mods:kind u` (which also carries the
// repeat and release kinds).
//
// Pure and single-threaded: one decoder per byte stream.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::terminal {

enum class KeyCode : std::uint8_t {
    Char,  ///< `KeyEvent::ch` holds the character
    Enter,
    Tab,
    BackTab,
    Backspace,
    Esc,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    Function,  ///< `KeyEvent::function` holds 1..12
    Unknown,   ///< a sequence that is not a key this decoder knows (or bytes that are not UTF-8)
};

/// Held modifiers, as bits.
enum class KeyModifiers : std::uint8_t {
    None = 0,
    Shift = 1,
    Alt = 2,
    Control = 4,
    Super = 8,
};

constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(KeyModifiers set, KeyModifiers bit) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(bit)) != 0;
}

enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Unknown;
    char32_t ch = 0;            ///< for KeyCode::Char
    std::uint8_t function = 0;  ///< for KeyCode::Function
    KeyModifiers modifiers = KeyModifiers::None;
    KeyEventKind kind = KeyEventKind::Press;

    static constexpr KeyEvent character(char32_t c, KeyModifiers mods = KeyModifiers::None) {
        return KeyEvent{KeyCode::Char, c, 0, mods, KeyEventKind::Press};
    }
    static constexpr KeyEvent key(KeyCode code, KeyModifiers mods = KeyModifiers::None) {
        return KeyEvent{code, 0, 0, mods, KeyEventKind::Press};
    }

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// A readable form for test messages and logs, e.g. "Ctrl+c", "Alt+Up", "Esc", "F5 (release)".
std::string describe(const KeyEvent& key);

class KeyDecoder {
public:
    /// Decodes `bytes` after whatever was left incomplete by earlier calls; returns the keys
    /// completed. Sequences that are not keys (mouse, focus, paste markers) produce nothing.
    std::vector<KeyEvent> feed(std::string_view bytes);

    /// True while bytes wait for more: an ESC that may start a sequence or carry Alt, part of a
    /// sequence, part of a UTF-8 character.
    [[nodiscard]] bool has_pending() const noexcept { return !pending_.empty(); }

    /// Nothing more came in time: what is pending becomes keys (a lone ESC is Esc; ESC with '['
    /// or 'O' alone is Alt+'[' / Alt+'O'; anything else incomplete is Unknown).
    std::vector<KeyEvent> flush();

private:
    std::string pending_;
};

}  // namespace platform::terminal
