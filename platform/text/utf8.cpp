/*
 * Encodes, validates, counts, cuts and cleans UTF-8. Validation and clean-up walk the text with
 * decode, one character at a time; counting and cutting do not decode but recognise the start of a
 * character by its top two bits, and so rely on valid input.
 */
#include "platform/text/utf8.hpp"

#include <cstring>

namespace platform::text {
namespace {

// The top bit of each of eight bytes; the test gives the same answer in either byte order.
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Bytes from `i` on up to the first one that is not ASCII, eight at a time: most text is ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) noexcept {
    while (i + 8 <= bytes.size()) {
        std::uint64_t word;
        // memcpy, because `i` need not be aligned for an eight-byte read.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        // The byte loop finds the exact place: with é at offset 10 this stops at 8, and the loop
        // goes on to 10.
        if ((word & HIGH_BITS) != 0) break;
        i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For é, 0xE9: 0xC0 | 3 is C3, then 0x80 | 0x29 is A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

bool is_valid(std::string_view bytes) noexcept {
    std::size_t i = skip_ascii(bytes, 0);
    while (i < bytes.size()) {
        // The loop condition keeps the argument non-empty, as decode requires.
        const Decoded d = decode(bytes.substr(i));
        if (d.status != DecodeStatus::Ok) return false;
        i = skip_ascii(bytes, i + d.length);
    }
    return true;
}

std::size_t char_count(std::string_view utf8) noexcept {
    std::size_t n = 0;
    for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string_view first_chars(std::string_view utf8, std::size_t count) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // Cutting at the start of the next character keeps all bytes of the last one wanted.
            if (seen == count) return utf8.substr(0, i);
            ++seen;
        }
    }
    return utf8;
}

std::string sanitize(std::string_view text) {
    std::string out;
    // Only a first estimate: a replacement takes three bytes where a bad byte took one.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text.substr(i));
        if (d.status != DecodeStatus::Ok) {
            // One replacement per byte: the bytes after a broken lead are judged on their own.
            out += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        if (is_control(d.code_point))
            out += REPLACEMENT_CHARACTER;
        else
            out.append(text.substr(i, d.length));
        i += d.length;
    }
    return out;
}

}  // namespace platform::text
