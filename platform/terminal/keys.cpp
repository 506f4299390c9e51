/*
 * Splits a terminal's byte stream into key events. `feed` appends to `pending_` and parses from
 * its front, one item at a time, choosing the plain, CSI or SS3 parser by the first two bytes. A
 * parser either asks for more bytes, which ends the loop and keeps the rest for the next call, or
 * says how many bytes it used and which key, if any, they make. The decoder has no clock: its
 * caller decides when an unfinished item has waited long enough and calls `flush`.
 */
#include "platform/terminal/keys.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace platform::terminal {

namespace {

namespace text = platform::text;

constexpr char ESC = '\x1b';
// Longer than any key sequence; a run this long without a final byte is garbage, not a key.
constexpr std::size_t MAX_SEQUENCE = 32;

// Three outcomes: more bytes needed (nothing consumed), bytes consumed with a key, or bytes
// consumed silently. Unless `incomplete` is set, `consumed` must be at least 1, or the loop in
// `feed` would never advance.
struct Parsed {
    bool incomplete = false;
    std::size_t consumed = 0;
    std::optional<KeyEvent> key;
};

Parsed incomplete() { return Parsed{true, 0, std::nullopt}; }
Parsed done(std::size_t n, std::optional<KeyEvent> key) { return Parsed{false, n, key}; }
// Unlike `done` with no key, this reports the dropped bytes to the consumer as an event.
Parsed unknown(std::size_t n) { return done(n, KeyEvent::key(KeyCode::Unknown)); }

// One UTF-8 character (or an ASCII/control byte) at the start of `b`.
Parsed parse_plain(std::string_view b) {
    const auto c = static_cast<unsigned char>(b[0]);
    // Tested before the control range below, which would otherwise turn Tab (0x09), line feed
    // (0x0a) and carriage return (0x0d) into Ctrl+i, Ctrl+j and Ctrl+m.
    switch (c) {
        case '\r':
        case '\n': return done(1, KeyEvent::key(KeyCode::Enter));
        case '\t': return done(1, KeyEvent::key(KeyCode::Tab));
        case 0x7f: return done(1, KeyEvent::key(KeyCode::Backspace));
        case 0x00: return done(1, KeyEvent::character(U' ', KeyModifiers::Control));
        default: break;
    }
    // The control byte is the letter's place in the alphabet: 0x03 gives 'a' + 2, Ctrl+c.
    if (c >= 0x01 && c <= 0x1a) return done(1, KeyEvent::character(U'a' + (c - 1), KeyModifiers::Control));
    // 0x1c to 0x1f become Ctrl+4 to Ctrl+7. The gap at 0x1b is ESC, which `parse_one` handles
    // before it gets here.
    if (c >= 0x1c && c <= 0x1f) return done(1, KeyEvent::character(U'4' + (c - 0x1c), KeyModifiers::Control));
    if (c < 0x80) return done(1, KeyEvent::character(c));

    // A broken sequence drops the bytes up to the fault; a cut one waits for the rest.
    const text::Decoded decoded = text::decode(b);
    switch (decoded.status) {
        case text::DecodeStatus::Ok: return done(decoded.length, KeyEvent::character(decoded.code_point));
        case text::DecodeStatus::Truncated: return incomplete();
        case text::DecodeStatus::Invalid: break;
    }
    return unknown(decoded.length);
}

// The whole text must be a number: empty text, a trailing character ("5x") or a value too large
// for unsigned gives the fallback, never a partial result.
unsigned number_or(std::string_view text, unsigned fallback) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return fallback;
    return value;
}

// "mods[:kind]" of xterm and kitty: mods is 1 + bits (Shift 1, Alt 2, Control 4, Super 8).
void apply_modifier_param(std::string_view param, KeyEvent& key) {
    auto colon = param.find(':');
    const unsigned mods = number_or(param.substr(0, colon), 1);
    // The guard keeps a 0 from wrapping around in the subtraction. "5" gives 4, Control; the mask
    // drops bits above Super, so 69 (68 = 64 + 4) is Control as well. Combining with the bits
    // already set keeps the Shift of a BackTab.
    if (mods > 1) key.modifiers = key.modifiers | static_cast<KeyModifiers>((mods - 1) & 0x0f);
    if (colon != std::string_view::npos) {
        switch (number_or(param.substr(colon + 1), 1)) {
            case 2: key.kind = KeyEventKind::Repeat; break;
            case 3: key.kind = KeyEventKind::Release; break;
            default: break;
        }
    }
}

// Shared by CSI and SS3, so both ESC [ A and ESC O A are Up.
std::optional<KeyEvent> key_for_letter(char final) {
    switch (final) {
        case 'A': return KeyEvent::key(KeyCode::Up);
        case 'B': return KeyEvent::key(KeyCode::Down);
        case 'C': return KeyEvent::key(KeyCode::Right);
        case 'D': return KeyEvent::key(KeyCode::Left);
        case 'H': return KeyEvent::key(KeyCode::Home);
        case 'F': return KeyEvent::key(KeyCode::End);
        case 'P': return KeyEvent{KeyCode::Function, 0, 1};
        case 'Q': return KeyEvent{KeyCode::Function, 0, 2};
        case 'R': return KeyEvent{KeyCode::Function, 0, 3};
        case 'S': return KeyEvent{KeyCode::Function, 0, 4};
        default: return std::nullopt;
    }
}

std::optional<KeyEvent> key_for_tilde(unsigned n) {
    switch (n) {
        case 1:
        case 7: return KeyEvent::key(KeyCode::Home);
        case 2: return KeyEvent::key(KeyCode::Insert);
        case 3: return KeyEvent::key(KeyCode::Delete);
        case 4:
        case 8: return KeyEvent::key(KeyCode::End);
        case 5: return KeyEvent::key(KeyCode::PageUp);
        case 6: return KeyEvent::key(KeyCode::PageDown);
        default: break;
    }
    // A table because the codes have gaps: 15 is F5 but 17 is F6, and 21 is F10 but 23 is F11.
    static constexpr struct {
        unsigned code;
        std::uint8_t f;
    } functions[] = {{11, 1}, {12, 2}, {13, 3}, {14, 4},  {15, 5},  {17, 6},
                     {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
    for (auto [code, f] : functions)
        if (code == n) return KeyEvent{KeyCode::Function, 0, f};
    return std::nullopt;
}

std::optional<KeyEvent> key_for_kitty(unsigned code) {
    switch (code) {
        case 9: return KeyEvent::key(KeyCode::Tab);
        case 13: return KeyEvent::key(KeyCode::Enter);
        case 27: return KeyEvent::key(KeyCode::Esc);
        case 127: return KeyEvent::key(KeyCode::Backspace);
        default: break;
    }
    // Surrogates are not characters, and 57344 to 63743 is the private-use range where the kitty
    // protocol puts its functional keys. Neither may pass as typed text; the caller reports them
    // as Unknown.
    if (code >= 0x20 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) && !(code >= 57344 && code <= 63743))
        return KeyEvent::character(static_cast<char32_t>(code));
    return std::nullopt;
}

// `b` starts with ESC '['.
Parsed parse_csi(std::string_view b) {
    std::size_t i = 2;
    for (; i < b.size(); ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c >= 0x40 && c <= 0x7e) break;            // final byte
        // The offending byte is not consumed, so it can begin a new item: ESC [ 1 followed by ESC
        // [ A gives Unknown, then Up.
        if (c < 0x20 || c > 0x3f) return unknown(i);  // not a sequence byte: drop what came so far
        if (i >= MAX_SEQUENCE) return unknown(i);
    }
    // Nothing is remembered between calls: the next `feed` scans the sequence again from its ESC.
    if (i >= b.size()) return incomplete();
    const char final = b[i];
    const std::size_t n = i + 1;
    const std::string_view params = b.substr(2, i - 2);

    // Private-parameter sequences (SGR mouse '<', DEC replies '?') and focus events are not keys.
    if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>' || params[0] == '='))
        return done(n, std::nullopt);
    if (params.empty() && (final == 'I' || final == 'O')) return done(n, std::nullopt);

    std::string_view first = params;
    std::string_view rest;
    // The first field names the key, the second holds modifiers and kind, and further fields are
    // cut off. "97;5:3" followed by 'u' splits into "97" and "5:3": the release of Ctrl+a.
    if (auto semi = params.find(';'); semi != std::string_view::npos) {
        first = params.substr(0, semi);
        rest = params.substr(semi + 1);
        if (auto semi2 = rest.find(';'); semi2 != std::string_view::npos) rest = rest.substr(0, semi2);
    }

    std::optional<KeyEvent> key;
    if (final == '~') {
        const unsigned code = number_or(first.substr(0, first.find(':')), 0);
        // Just the markers are swallowed; the pasted text between them is decoded as ordinary
        // keys.
        if (code == 200 || code == 201) return done(n, std::nullopt);  // paste markers
        key = key_for_tilde(code);
    } else if (final == 'u') {
        // Kitty may add alternate codes after a colon; in "97:65" the 97 before it is the key.
        key = key_for_kitty(number_or(first.substr(0, first.find(':')), 0));
    } else if (final == 'Z') {
        // The final byte itself means Shift+Tab, so Shift is set even when no modifier field was
        // sent.
        key = KeyEvent::key(KeyCode::BackTab, KeyModifiers::Shift);
    } else {
        key = key_for_letter(final);
    }
    if (!key) return unknown(n);
    if (!rest.empty()) apply_modifier_param(rest, *key);
    return done(n, key);
}

// `b` starts with ESC 'O'.
Parsed parse_ss3(std::string_view b) {
    // An SS3 key is exactly three bytes. With two, this may still be Alt+O, which `flush` settles
    // if nothing follows.
    if (b.size() < 3) return incomplete();
    auto key = key_for_letter(b[2]);
    if (!key) return unknown(3);
    return done(3, key);
}

// `b` must not be empty. A lone ESC is left pending, since it may be Esc, the start of a sequence
// or the prefix of Alt.
Parsed parse_one(std::string_view b) {
    if (b[0] != ESC) return parse_plain(b);
    if (b.size() == 1) return incomplete();
    if (b[1] == '[') return parse_csi(b);
    if (b[1] == 'O') return parse_ss3(b);
    // ESC ESC: the first is Esc on its own; the second starts afresh.
    if (b[1] == ESC) return done(1, KeyEvent::key(KeyCode::Esc));
    Parsed inner = parse_plain(b.substr(1));
    // Returned with nothing consumed, so the ESC stays in front of the cut UTF-8 character and Alt
    // is not lost when the rest arrives.
    if (inner.incomplete) return inner;
    if (inner.key) inner.key->modifiers = inner.key->modifiers | KeyModifiers::Alt;
    // Counts the ESC that was cut off before parsing: ESC x consumes 2 bytes and gives Alt+x.
    inner.consumed += 1;
    return inner;
}

}  // namespace

std::vector<KeyEvent> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<KeyEvent> keys;
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        Parsed p = parse_one(std::string_view(pending_).substr(pos));
        if (p.incomplete) break;
        if (p.key) keys.push_back(*p.key);
        pos += p.consumed;
    }
    // Erased once, after the loop, so positions stay valid while parsing. Feeding "a" ESC "["
    // returns 'a' and keeps two bytes; a later "A" then completes Up.
    pending_.erase(0, pos);
    return keys;
}

std::vector<KeyEvent> KeyDecoder::flush() {
    std::vector<KeyEvent> keys;
    if (pending_.empty()) return keys;
    // `feed` has consumed each complete item, so what remains is the start of a single one and
    // makes one key whatever its length: ESC [ 1 gives one Unknown.
    if (pending_ == "\x1b")
        keys.push_back(KeyEvent::key(KeyCode::Esc));
    else if (pending_ == "\x1b[")
        keys.push_back(KeyEvent::character(U'[', KeyModifiers::Alt));
    else if (pending_ == "\x1bO")
        keys.push_back(KeyEvent::character(U'O', KeyModifiers::Alt));
    else
        keys.push_back(KeyEvent::key(KeyCode::Unknown));
    pending_.clear();
    return keys;
}

std::string describe(const KeyEvent& key) {
    std::string out;
    if (has(key.modifiers, KeyModifiers::Control)) out += "Ctrl+";
    if (has(key.modifiers, KeyModifiers::Alt)) out += "Alt+";
    if (has(key.modifiers, KeyModifiers::Shift)) out += "Shift+";
    if (has(key.modifiers, KeyModifiers::Super)) out += "Super+";
    // Indexed by the value of `KeyCode`, so the entries must keep the order of the enum. "Char"
    // and "F" only hold their places, as the switch handles those two codes itself.
    static constexpr const char* names[] = {"Char",   "Enter",    "Tab",    "BackTab", "Backspace", "Esc",
                                            "Left",   "Right",    "Up",     "Down",    "Home",      "End",
                                            "PageUp", "PageDown", "Insert", "Delete",  "F",         "Unknown"};
    switch (key.code) {
        case KeyCode::Char:
            // Characters outside this ASCII range are shown by code point, at least four hex
            // digits: 0xe9 becomes "U+00E9".
            if (key.ch < 0x80 && key.ch >= 0x20)
                out += static_cast<char>(key.ch);
            else
                out += fmt::format("U+{:04X}", static_cast<std::uint32_t>(key.ch));
            break;
        case KeyCode::Function: out += fmt::format("F{}", key.function); break;
        default: out += names[static_cast<int>(key.code)]; break;
    }
    if (key.kind == KeyEventKind::Repeat) out += " (repeat)";
    if (key.kind == KeyEventKind::Release) out += " (release)";
    return out;
}

}  // namespace platform::terminal
