#pragma once
// UTF-8 as this program meets it: text from messages, keys from the terminal, configuration files.
// One decoder of one code point, and what is built on it: validation, character counts and cuts,
// and the clean-up that makes outside text safe to draw on a terminal.
//
// Everything here is pure and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

/// U+FFFD, what stands in for a byte that is not text or a character that must not be drawn.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

enum class DecodeStatus : std::uint8_t {
    Ok,         ///< a whole, valid character
    Invalid,    ///< not UTF-8: a stray byte, a broken sequence, an overlong form, a surrogate, past U+10FFFF
    Truncated,  ///< the start of a valid sequence that the bytes end in the middle of
};

struct Decoded {
    char32_t code_point = 0;  ///< valid only with DecodeStatus::Ok
    /// Ok: the character's bytes. Invalid: the bytes that make up the fault (a lead byte that starts
    /// nothing: 1; a sequence broken by a byte that does not continue it: the bytes before that
    /// one; a well-formed sequence that is no character: all of it). Truncated: every byte given.
    std::size_t length = 0;
    DecodeStatus status = DecodeStatus::Invalid;
};

/// The code point at the start of `bytes`, which must not be empty. The sequence's shape comes
/// from its lead byte (110xxxxx: 2 bytes, 1110xxxx: 3, 11110xxx: 4); then shortest form, no
/// surrogates and at most U+10FFFF are required.
[[nodiscard]] constexpr Decoded decode(std::string_view bytes) noexcept {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return Decoded{b0, 1, DecodeStatus::Ok};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return Decoded{0, 1, DecodeStatus::Invalid};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return Decoded{0, bytes.size(), DecodeStatus::Truncated};
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) return Decoded{0, i, DecodeStatus::Invalid};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Decoded{0, length, DecodeStatus::Invalid};
    return Decoded{cp, length, DecodeStatus::Ok};
}

/// The UTF-8 form of `c`, which must be a Unicode scalar value.
[[nodiscard]] std::string encode(char32_t c);

/// Whether all of `bytes` is valid UTF-8 (an empty text is).
[[nodiscard]] bool is_valid(std::string_view bytes) noexcept;

/// C0 controls (U+0000-U+001F, escape, line feed and tab among them), DEL and C1 controls
/// (U+0080-U+009F): what can move a terminal's cursor or change its state.
[[nodiscard]] constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// Characters of valid UTF-8 (code points, not display columns).
[[nodiscard]] std::size_t char_count(std::string_view utf8) noexcept;

/// The first `count` characters of valid UTF-8; all of it when it has no more.
[[nodiscard]] std::string_view first_chars(std::string_view utf8, std::size_t count) noexcept;

/// Text from outside made safe to draw: every control character (see is_control) and every byte
/// of invalid UTF-8 becomes one U+FFFD, so one character stays one character and the text can
/// neither move the cursor nor change the terminal's state. Valid text without controls comes
/// back unchanged.
[[nodiscard]] std::string sanitize(std::string_view text);

}  // namespace platform::text
