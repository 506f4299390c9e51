/*
 * Runs tables of byte strings through the decoder, the validator, the counting and cutting
 * functions and the sanitizer, and compares each answer with one written out by hand. The
 * functions are also checked against each other: sanitized text must pass the validator, and
 * encoded code points must decode to themselves. The tests share no state beyond constants, so a
 * new case is just a new row in the table it belongs to.
 */
#include "platform/text/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using platform::text::DecodeStatus;
namespace text = platform::text;

constexpr std::string_view R = text::REPLACEMENT_CHARACTER;

// Decoding names the fault and how many bytes it spans, because the key decoder drops exactly
// those bytes and waits for more only on a truncated sequence.
TEST(Utf8, DecodeReadsOneCodePointAndSaysWhatIsWrong) {
    // `code_point` is compared only where the status is Ok; the 0 in the other rows is a filler.
    struct Case {
        const char* name;
        std::string_view bytes;
        DecodeStatus status;
        std::size_t length;
        char32_t code_point;
    };
    // The lead byte fixes the length before the value is judged. E2 82 AC gives 0x2, 0x02 and
    // 0x2C, six bits a step, so 0x20AC. C0 AF gives 0x2F, below the two-byte minimum 0x80, so both
    // bytes are the fault. F5 still has the four-byte pattern and fails only on its value, with
    // length 4, while F8 matches no pattern and has length 1. Literals such as "\xC3" "A" are
    // split because a hex escape would take the A as another digit, and the NUL row passes its
    // length because a plain literal would end at the NUL.
    const Case cases[] = {
        {"ASCII", "a", DecodeStatus::Ok, 1, U'a'},
        {"NUL", std::string_view("\0x", 2), DecodeStatus::Ok, 1, 0},
        {"only the first character", "ab", DecodeStatus::Ok, 1, U'a'},
        {"two bytes", "\xC3\xA9", DecodeStatus::Ok, 2, U'\u00E9'},
        {"smallest two-byte", "\xC2\x80", DecodeStatus::Ok, 2, 0x80},
        {"three bytes", "\xE2\x82\xAC", DecodeStatus::Ok, 3, U'\u20AC'},
        {"last before the surrogates", "\xED\x9F\xBF", DecodeStatus::Ok, 3, 0xD7FF},
        {"first after the surrogates", "\xEE\x80\x80", DecodeStatus::Ok, 3, 0xE000},
        {"four bytes", "\xF0\x9F\x98\x80", DecodeStatus::Ok, 4, U'\U0001F600'},
        {"largest code point", "\xF4\x8F\xBF\xBF", DecodeStatus::Ok, 4, 0x10FFFF},
        {"lone continuation byte", "\x80", DecodeStatus::Invalid, 1, 0},
        {"lead byte of five", "\xF8\x88\x80\x80\x80", DecodeStatus::Invalid, 1, 0},
        {"0xFF", "\xFF", DecodeStatus::Invalid, 1, 0},
        {"broken at the second byte",
         "\xC3"
         "A",
         DecodeStatus::Invalid, 1, 0},
        {"broken at the third byte",
         "\xE2\x82"
         "A",
         DecodeStatus::Invalid, 2, 0},
        {"broken at the fourth byte",
         "\xF0\x9F\x98"
         "A",
         DecodeStatus::Invalid, 3, 0},
        {"overlong two-byte", "\xC0\xAF", DecodeStatus::Invalid, 2, 0},
        {"overlong C1 lead", "\xC1\xBF", DecodeStatus::Invalid, 2, 0},
        {"overlong three-byte", "\xE0\x80\xAF", DecodeStatus::Invalid, 3, 0},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", DecodeStatus::Invalid, 4, 0},
        {"high surrogate", "\xED\xA0\x80", DecodeStatus::Invalid, 3, 0},
        {"low surrogate", "\xED\xBF\xBF", DecodeStatus::Invalid, 3, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", DecodeStatus::Invalid, 4, 0},
        {"F5 lead", "\xF5\x80\x80\x80", DecodeStatus::Invalid, 4, 0},
        {"lead alone", "\xC3", DecodeStatus::Truncated, 1, 0},
        {"three-byte missing one", "\xE2\x82", DecodeStatus::Truncated, 2, 0},
        {"four-byte missing two", "\xF0\x9F", DecodeStatus::Truncated, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const text::Decoded d = text::decode(c.bytes);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.length, c.length);
        if (c.status == DecodeStatus::Ok) {
            EXPECT_EQ(d.code_point, c.code_point);
        }
    }
}

TEST(Utf8, ValidationAcceptsOnlyWholeCharactersOnEitherSideOfLongAsciiRuns) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // 21 is two steps of eight and five single bytes, so what follows the run starts in the middle
    // of a word. With 0xFF at offset 21 and more text behind it, the word from 16 to 23 holds the
    // bad byte.
    const std::string ascii(21, 'x');  // longer than the eight-byte steps of the ASCII path
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", ascii, true},
        {"every length of character", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"characters between ASCII runs", ascii + "\xC3\xA9" + ascii + "\xF0\x9F\x98\x80" + ascii, true},
        {"stray byte after a long run", ascii + "\x80", false},
        {"stray byte inside a long run", ascii + "\xFF" + ascii, false},
        {"truncated at the end", ascii + "\xE2\x82", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"overlong", "\xC0\xAF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"NUL is text", std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Truncated input is as invalid as broken input here: there are no further bytes to wait
        // for.
        EXPECT_EQ(text::is_valid(c.bytes), c.valid);
    }
}

TEST(Utf8, CountsAndCutsCharactersNotBytes) {
    struct Case {
        std::string_view text;
        std::size_t count;
        std::size_t cut_at;
        std::string_view cut;
    };
    // Cuts fall only where a character starts. In the last row characters start at bytes 0, 3 and
    // 7, so the first two take 7 bytes. A count of 0 gives an empty text, and one past the end
    // gives the whole text.
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 0, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 3, "abc"},
        {"abc", 3, 9, "abc"},
        {"\xC3\xA9t\xC3\xA9", 3, 1, "\xC3\xA9"},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, 2, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::char_count(c.text), c.count);
        EXPECT_EQ(text::first_chars(c.text, c.cut_at), c.cut);
    }
}

// Each control and each bad byte becomes exactly one U+FFFD, so widths computed on the result hold.
TEST(Utf8, SanitizeReplacesControlsAndEveryInvalidByte) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // A std::string, so that the expected values can be joined with +.
    const std::string r(R);
    // A control is one replacement however many bytes it has, a fault is one for each byte: C2 85
    // decodes to U+0085 and becomes one, C0 AF decodes to nothing and becomes two. Of an escape
    // sequence only the escape byte goes; the "[2J" after it is ordinary text.
    const Case cases[] = {
        {"plain text unchanged", "AAPL Inc. \xE2\x82\xAC \xF0\x9F\x98\x80", "AAPL Inc. \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"escape sequence", "a\x1b[2Jb", "a" + r + "[2Jb"},
        {"line feed, carriage return, tab", "a\nb\rc\td", "a" + r + "b" + r + "c" + r + "d"},
        {"NUL", std::string("a\0b", 3), "a" + r + "b"},
        {"DEL", "a\x7f", "a" + r},
        {"C1 control U+0085 and CSI U+009B", "\xC2\x85\xC2\x9B", r + r},
        {"U+00A0 is no control", "\xC2\xA0", "\xC2\xA0"},
        {"stray continuation bytes", "\x80\xBF", r + r},
        {"overlong: each byte", "\xC0\xAF", r + r},
        {"surrogate: each byte", "\xED\xA0\x80", r + r + r},
        {"F5 lead: each byte", "\xF5\x80\x80\x80", r + r + r + r},
        {"truncated at the end", "ab\xE2\x82", "ab" + r + r},
        {"broken sequence keeps the byte after it",
         "\xE2\x82"
         "A",
         r + r + "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::sanitize(c.text), c.expected);
        // Holds for broken input too, because the replacement is itself valid UTF-8.
        EXPECT_TRUE(text::is_valid(text::sanitize(c.text)));
    }
}

// The values sit on both sides of each change in length (0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
// and 0x10000), beside the surrogate gap and at both ends of the range.
TEST(Utf8, EncodeIsTheInverseOfDecode) {
    for (const char32_t c :
         {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
          char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        const std::string bytes = text::encode(c);
        const text::Decoded d = text::decode(bytes);
        EXPECT_EQ(d.status, DecodeStatus::Ok);
        // Shows that encode wrote one character and nothing after it.
        EXPECT_EQ(d.length, bytes.size());
        EXPECT_EQ(d.code_point, c);
    }
}

}  // namespace
