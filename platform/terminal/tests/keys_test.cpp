/*
 * Checks a KeyDecoder against a table of byte strings and the keys they stand for. The table is
 * used twice: each entry is decoded whole, then again cut in two at every inner byte position, and
 * both must give the same keys. feed() returns the keys that are already certain, while flush()
 * settles what is still pending, such as a lone ESC. The remaining tests look at that pending
 * state directly, including a sequence that grows too long.
 */
#include "platform/terminal/keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::terminal::KeyCode;
using platform::terminal::KeyDecoder;
using platform::terminal::KeyEvent;
using platform::terminal::KeyEventKind;
using platform::terminal::KeyModifiers;

constexpr auto Ctrl = KeyModifiers::Control;
constexpr auto Alt = KeyModifiers::Alt;
constexpr auto Shift = KeyModifiers::Shift;

KeyEvent ch(char32_t c, KeyModifiers m = KeyModifiers::None) { return KeyEvent::character(c, m); }
KeyEvent key(KeyCode c, KeyModifiers m = KeyModifiers::None) { return KeyEvent::key(c, m); }
// Built member by member: the character is 0 and the number carries the key, so fn(5) is F5.
KeyEvent fn(std::uint8_t n, KeyModifiers m = KeyModifiers::None) { return KeyEvent{KeyCode::Function, 0, n, m}; }
KeyEvent kind(KeyEvent k, KeyEventKind kd) {
    k.kind = kd;
    return k;
}

std::string describe_all(const std::vector<KeyEvent>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + platform::terminal::describe(k);
    return out;
}

struct Case {
    const char* name;
    // A std::string and not a C string, because input may contain a zero byte; such an entry must
    // give its length, as Ctrl+Space does, or it would end at the zero.
    std::string bytes;
    std::vector<KeyEvent> keys;  // after feed and, when something is pending, flush
};

const std::vector<Case>& cases() {
    // In the CSI entries the modifier parameter is 1 plus a bit set (Shift 1, Alt 2, Ctrl 4):
    // "1;5C" is Ctrl+Right, "1;2A" Shift+Up and "15;3~" Alt+F5. In the kitty entries 113 is the
    // code of q, and the number after the colon is the kind, 2 for repeat and 3 for release. The
    // literal after "\xff" is separate because a hex escape takes every hex digit that follows,
    // and the letter a is one.
    static const std::vector<Case> all = {
        {"plain letters", "qQx", {ch('q'), ch('Q'), ch('x')}},
        {"UTF-8 two, three and four bytes", "é€😀", {ch(U'é'), ch(U'€'), ch(U'😀')}},
        {"Ctrl+C and Ctrl+Q as control bytes", "\x03\x11", {ch('c', Ctrl), ch('q', Ctrl)}},
        {"Enter, Tab, Backspace",
         "\r\n\t\x7f",
         {key(KeyCode::Enter), key(KeyCode::Enter), key(KeyCode::Tab), key(KeyCode::Backspace)}},
        {"Ctrl+Space and Ctrl+backslash", std::string("\x00\x1c", 2), {ch(' ', Ctrl), ch('4', Ctrl)}},
        {"Esc alone", "\x1b", {key(KeyCode::Esc)}},
        {"Esc Esc", "\x1b\x1b", {key(KeyCode::Esc), key(KeyCode::Esc)}},
        {"Alt+q", "\x1bq", {ch('q', Alt)}},
        {"Alt+Ctrl+c", "\x1b\x03", {ch('c', Ctrl | Alt)}},
        {"Alt+é", "\x1b\xc3\xa9", {ch(U'é', Alt)}},
        {"arrows (CSI)",
         "\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"arrows (SS3)", "\x1bOA\x1bOD", {key(KeyCode::Up), key(KeyCode::Left)}},
        {"Ctrl+Right and Shift+Up", "\x1b[1;5C\x1b[1;2A", {key(KeyCode::Right, Ctrl), key(KeyCode::Up, Shift)}},
        {"Home End Insert Delete PageUp PageDown",
         "\x1b[H\x1b[F\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp),
          key(KeyCode::PageDown)}},
        {"function keys", "\x1bOP\x1b[15~\x1b[24~\x1b[15;3~", {fn(1), fn(5), fn(12), fn(5, Alt)}},
        {"BackTab", "\x1b[Z", {key(KeyCode::BackTab, Shift)}},
        {"kitty keys with kinds",
         "\x1b[113u\x1b[99;5u\x1b[27u\x1b[113;1:3u\x1b[113;1:2u",
         {ch('q'), ch('c', Ctrl), key(KeyCode::Esc), kind(ch('q'), KeyEventKind::Release),
          kind(ch('q'), KeyEventKind::Repeat)}},
        {"mouse, focus and paste markers are not keys", "\x1b[<0;3;4M\x1b[I\x1b[O\x1b[200~x\x1b[201~", {ch('x')}},
        {"unknown CSI final", "\x1b[5yq", {key(KeyCode::Unknown), ch('q')}},
        {"invalid UTF-8 lead and bad continuation",
         "\xff"
         "a\xc3q",
         {key(KeyCode::Unknown), ch('a'), key(KeyCode::Unknown), ch('q')}},
        {"overlong and surrogate encodings", "\xc0\xaf\xed\xa0\x80", {key(KeyCode::Unknown), key(KeyCode::Unknown)}},
        {"incomplete CSI at the end: Alt+[", "\x1b[", {ch('[', Alt)}},
        {"incomplete UTF-8 at the end", "\xe2\x82", {key(KeyCode::Unknown)}},
    };
    return all;
}

// Treats the bytes as the end of the input: flush() turns whatever is still pending into keys,
// which go after the ones feed() returned.
std::vector<KeyEvent> decode(KeyDecoder& d, const std::string& bytes) {
    auto keys = d.feed(bytes);
    auto rest = d.flush();
    keys.insert(keys.end(), rest.begin(), rest.end());
    return keys;
}

TEST(KeyDecoder, BytesBecomeTheirKeys) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new decoder for each entry, so bytes left pending by one cannot change the next.
        KeyDecoder d;
        const auto got = decode(d, c.bytes);
        EXPECT_EQ(got, c.keys) << "got: " << describe_all(got) << "\nwant: " << describe_all(c.keys);
        EXPECT_FALSE(d.has_pending());
    }
}

TEST(KeyDecoder, ASequenceSplitAtAnyByteDecodesTheSame) {
    // A read may end anywhere; the decoder must wait for the rest instead of guessing.
    for (const auto& c : cases()) {
        // For the three bytes of an arrow the cuts are 1 and 2. An entry of a single byte has no
        // inner position and is passed over.
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
            KeyDecoder d;
            auto keys = d.feed(c.bytes.substr(0, cut));
            // Only the second part is flushed. Flushing after the first would settle too early:
            // "\x1b" cut from "[A" would become Esc followed by two letters instead of Up.
            auto more = decode(d, c.bytes.substr(cut));
            keys.insert(keys.end(), more.begin(), more.end());
            EXPECT_EQ(keys, c.keys) << "got: " << describe_all(keys);
        }
    }
}

TEST(KeyDecoder, AnEscapeWaitsForWhatFollowsUntilFlushed) {
    KeyDecoder d;
    EXPECT_TRUE(d.feed("\x1b").empty());
    EXPECT_TRUE(d.has_pending());
    EXPECT_EQ(d.feed("[A"), std::vector<KeyEvent>{key(KeyCode::Up)});
    EXPECT_TRUE(d.feed("\x1b").empty());
    EXPECT_EQ(d.flush(), std::vector<KeyEvent>{key(KeyCode::Esc)});
    EXPECT_FALSE(d.has_pending());
}

TEST(KeyDecoder, AnEndlessSequenceIsCutInsteadOfSwallowingInput) {
    KeyDecoder d;
    // A hundred digits are all valid parameters, so without a limit the decoder would hold them
    // while waiting for a final byte. What the digits after the cut turn into is left open: only
    // the first key and the empty pending state are checked.
    auto keys = d.feed("\x1b[" + std::string(100, '1') + "q");
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), key(KeyCode::Unknown));
    EXPECT_FALSE(d.has_pending());
}

}  // namespace
