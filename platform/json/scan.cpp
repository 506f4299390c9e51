/*
 * Checks JSON text byte by byte without building a document, and finds where a value reached by
 * member and element indexes stands in the text. Validator::run walks nested containers in one
 * loop with an explicit bracket stack, while key, scalar, string and number move the shared cursor
 * i_ forward and hand back the first fault, which ends the walk; an empty optional means success.
 * The skip_string and skip_value helpers and locate assume text that is already valid, which lets
 * them step over strings and brackets with far simpler loops.
 */
#include "platform/json/scan.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/json/decode.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json::detail {
namespace {

namespace text = platform::text;

// The reason for text that ends early depends on what was expected next: `[1` gives EOF_LIST, but
// `[1,` gives EOF_VALUE.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// Letters of either case count from 10, so 'b' gives 11; hex4 relies on -1 to reject anything
// else.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Past the bytes of a string that need no look: ASCII other than controls, quote and backslash,
// eight at a time. Strings are most of a message's bytes, and most of them are plain ASCII.
std::size_t skip_plain(std::string_view t, std::size_t i) noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    // A byte of `v` is zero; a byte of `v` is below `n` (n <= 128): exact as to whether, not which.
    const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
    // A byte below `n` wraps on subtraction and gains its high bit: 0x1F - 0x20 gives 0xFF. `& ~v`
    // drops bytes whose high bit was set already. A borrow can wrongly flag the byte above a real
    // hit, but not without that hit.
    const auto has_below = [](std::uint64_t v, std::uint64_t n) { return (v - ONES * n) & ~v & HIGH; };
    while (i + 8 <= t.size()) {
        std::uint64_t w;
        // memcpy allows a read from any alignment. Byte order does not matter, since the test
        // treats the eight bytes alike.
        std::memcpy(&w, t.data() + i, sizeof w);
        // XOR with a repeated character turns its matches into zero bytes. On a hit `i` stays at
        // the start of the block, because the mask does not tell reliably which byte it was.
        if (((w & HIGH) | has_below(w, 0x20) | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\'))) != 0) break;
        i += 8;
    }
    // Finds the exact stopping byte in a block that was hit, and handles a tail shorter than eight
    // bytes.
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++i;
    }
    return i;
}

// `consumed` counts the bytes read up to and including the offending one, which is how the
// position of a syntax error is reported.
class Validator {
public:
    explicit Validator(std::string_view text) : t_(text) {}
    // One value at `start`, at most `limit` containers deep, followed by `,`, `}`, `]` or the end.
    Validator(std::string_view text, std::size_t start, std::size_t limit)
        : t_(text), i_(start), limit_(limit), one_value_(true) {}

    // `want_value` is the whole state besides the stack: true when a value must start at the
    // cursor, false when one has just ended and a comma, a closing bracket or the end must follow.
    std::optional<SyntaxError> run() {
        // Holds the opening bracket of each container still open. limit_ must not exceed
        // MAX_DEPTH, the number of slots here.
        std::array<char, MAX_DEPTH> stack{};
        std::size_t depth = 0;
        bool want_value = true;
        skip_ws();
        while (true) {
            if (want_value) {
                if (eof()) return at_end(EOF_VALUE);
                const char c = t_[i_];
                if (c == '{' || c == '[') {
                    // Tested before the push, so `depth` stays a valid index; a limit of 0 refuses
                    // any container.
                    if (depth == limit_) return at(i_, "recursion limit exceeded");
                    stack[depth++] = c;
                    ++i_;
                    skip_ws();
                    if (c == '{') {
                        if (eof()) return at_end(EOF_OBJECT);
                        if (t_[i_] == '}') {
                            ++i_;
                            --depth;
                            want_value = false;
                            continue;
                        }
                        if (auto e = key()) return e;
                    } else {
                        if (eof()) return at_end(EOF_LIST);
                        // An empty container is a finished value. Otherwise `want_value` stays
                        // true and the next turn reads the first element, or the first member's
                        // value once key() has passed its colon.
                        if (t_[i_] == ']') {
                            ++i_;
                            --depth;
                            want_value = false;
                        }
                    }
                    continue;
                }
                if (auto e = scalar()) return e;
                want_value = false;
                continue;
            }
            skip_ws();
            if (depth == 0) {
                if (eof()) return std::nullopt;
                // A value inside a container ends where the container goes on or closes; anything
                // else (`0.5/`) would be read by a tokenizer as part of the value's own token.
                if (one_value_ && (t_[i_] == ',' || t_[i_] == '}' || t_[i_] == ']')) return std::nullopt;
                return at(i_, "trailing characters");
            }
            // `depth` is above 0 here, so the subtraction cannot wrap.
            const char top = stack[depth - 1];
            if (eof()) return at_end(top == '{' ? EOF_OBJECT : EOF_LIST);
            const char c = t_[i_];
            if (c == ',') {
                ++i_;
                skip_ws();
                if (eof()) return at_end(EOF_VALUE);
                // Caught here to give `[1,]` its own reason; otherwise the bracket would be
                // reported as a missing value or key.
                if (t_[i_] == (top == '{' ? '}' : ']')) return at(i_, "trailing comma");
                if (top == '{') {
                    if (auto e = key()) return e;
                }
                want_value = true;
            } else if (c == (top == '{' ? '}' : ']')) {
                ++i_;
                --depth;
            } else {
                return at(i_, top == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

private:
    bool eof() const noexcept { return i_ >= t_.size(); }
    void skip_ws() noexcept {
        while (!eof() && is_ws(t_[i_])) ++i_;
    }
    std::optional<SyntaxError> at(std::size_t offset, std::string_view reason) const {
        return SyntaxError{std::string(reason), static_cast<std::ptrdiff_t>(offset)};
    }
    // End of input: reported at the last byte, or nowhere for an empty text.
    std::optional<SyntaxError> at_end(std::string_view reason) const {
        // The size is made signed before subtracting, so an empty text gives -1 and not a huge
        // unsigned number.
        return SyntaxError{std::string(reason), static_cast<std::ptrdiff_t>(t_.size()) - 1};
    }

    // At a member's key: a string, then a colon; leaves the cursor on the value.
    std::optional<SyntaxError> key() {
        // Both callers have ruled out the end of input, so this read is in range.
        if (t_[i_] != '"') return at(i_, "key must be a string");
        if (auto e = string()) return e;
        skip_ws();
        if (eof()) return at_end(EOF_OBJECT);
        if (t_[i_] != ':') return at(i_, "expected `:`");
        ++i_;
        skip_ws();
        return std::nullopt;
    }

    std::optional<SyntaxError> scalar() {
        const char c = t_[i_];
        if (c == '"') return string();
        if (c == '-' || is_digit(c)) return number();
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return at(i_, "expected value");
    }

    // Reports the first byte that differs: `trve` fails at offset 2. What follows the word is left
    // to run(), so `truex` fails there as trailing characters.
    std::optional<SyntaxError> literal(std::string_view word) {
        for (const char expected : word) {
            if (eof()) return at_end(EOF_VALUE);
            if (t_[i_] != expected) return at(i_, "expected ident");
            ++i_;
        }
        return std::nullopt;
    }

    // Walks the grammar first and converts only to test the range. A fault in the grammar points
    // at the offending byte, a range fault at the number's first byte.
    std::optional<SyntaxError> number() {
        const std::size_t start = i_;
        if (t_[i_] == '-') ++i_;
        if (eof()) return at_end("invalid number");
        if (t_[i_] == '0') {
            ++i_;
            // No leading zeros: `01` fails at its second digit, while `0`, `0.5` and `0e1` pass.
            if (!eof() && is_digit(t_[i_])) return at(i_, "invalid number");
        } else if (is_digit(t_[i_])) {
            while (!eof() && is_digit(t_[i_])) ++i_;
        } else {
            return at(i_, "invalid number");
        }
        bool integer = true;
        if (!eof() && t_[i_] == '.') {
            integer = false;
            ++i_;
            if (eof()) return at_end(EOF_VALUE);
            if (!is_digit(t_[i_])) return at(i_, "invalid number");
            while (!eof() && is_digit(t_[i_])) ++i_;
        }
        if (!eof() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            integer = false;
            ++i_;
            if (!eof() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (eof()) return at_end(EOF_VALUE);
            if (!is_digit(t_[i_])) return at(i_, "invalid number");
            while (!eof() && is_digit(t_[i_])) ++i_;
        }
        // The C conversion functions need a terminating null, which a view into the text does not
        // promise.
        const std::string literal(t_.substr(start, i_ - start));
        if (integer) {
            // Integers are held in 64 bits: below the signed minimum or above the unsigned maximum
            // they do not fit.
            errno = 0;
            // The sign picks the range: 18446744073709551615 passes as unsigned, while
            // -9223372036854775809 overflows the signed conversion. errno is cleared beforehand
            // because success leaves it untouched.
            if (literal[0] == '-')
                (void)std::strtoll(literal.c_str(), nullptr, 10);
            else
                (void)std::strtoull(literal.c_str(), nullptr, 10);
            if (errno == ERANGE) return at(start, "number out of range");
        } else {
            errno = 0;
            const double v = std::strtod(literal.c_str(), nullptr);
            // ERANGE may also mean underflow, which is accepted: `1e-400` passes and `1e400`,
            // which becomes infinite, does not.
            if (errno == ERANGE && std::isinf(v)) return at(start, "number out of range");
        }
        return std::nullopt;
    }

    std::optional<SyntaxError> string() {
        ++i_;  // the opening quote
        while (true) {
            if (eof()) return at_end(EOF_STRING);
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return std::nullopt;
            }
            if (c == '\\') {
                ++i_;
                if (eof()) return at_end(EOF_STRING);
                const char e = t_[i_];
                if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                    ++i_;
                    continue;
                }
                if (e != 'u') return at(i_, "invalid escape");
                ++i_;
                auto first = hex4();
                if (!first) return first.error();
                // hex4 leaves the cursor past the four digits, so `i_ - 1` is the last of them.
                if (*first >= 0xDC00 && *first <= 0xDFFF) return at(i_ - 1, "lone leading surrogate in hex escape");
                if (*first >= 0xD800 && *first <= 0xDBFF) {
                    if (eof()) return at_end(EOF_STRING);
                    if (t_[i_] != '\\' || i_ + 1 >= t_.size() || t_[i_ + 1] != 'u')
                        return at(i_, "unexpected end of hex escape");
                    i_ += 2;
                    auto second = hex4();
                    if (!second) return second.error();
                    if (*second < 0xDC00 || *second > 0xDFFF) return at(i_ - 1, "lone leading surrogate in hex escape");
                }
                continue;
            }
            if (c < 0x20) return at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                // The current byte is known to be plain, so the fast skip starts after it; it may
                // return the end of the text, which the next turn reports.
                i_ = skip_plain(t_, i_ + 1);
                continue;
            }
            const text::Decoded decoded = text::decode(t_.substr(i_));
            if (decoded.status != text::DecodeStatus::Ok) return at(i_, "invalid unicode code point");
            i_ += decoded.length;
        }
    }

    // Reads exactly four digits, giving 0 to 0xFFFF: `00e9` gives 233. The error side is an
    // optional so that string() can return it unchanged.
    std::expected<int, std::optional<SyntaxError>> hex4() {
        int value = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return std::unexpected(at_end(EOF_STRING));
            const int h = hex_value(t_[i_]);
            if (h < 0) return std::unexpected(at(i_, "invalid escape"));
            value = value * 16 + h;
            ++i_;
        }
        return value;
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t limit_ = MAX_DEPTH;
    // Lets run() stop at a comma or closing bracket that belongs to an enclosing container.
    bool one_value_ = false;
};

std::size_t skip_ws(std::string_view t, std::size_t i) noexcept {
    while (i < t.size() && is_ws(t[i])) ++i;
    return i;
}

// Expects the opening quote at `i` and returns one past the closing one. A backslash takes the
// next byte with it, so `"a\"b"` ends at 6. That step can overshoot the end, hence the clamp.
std::size_t skip_string(std::string_view t, std::size_t i) noexcept {
    ++i;
    while (i < t.size() && t[i] != '"') i += (t[i] == '\\') ? 2 : 1;
    return i < t.size() ? i + 1 : t.size();
}

// One past the end of the value starting at `i`.
std::size_t skip_value(std::string_view t, std::size_t i) noexcept {
    if (i >= t.size()) return t.size();
    const char c = t[i];
    if (c == '"') return skip_string(t, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char d = t[i];
            if (d == '"') {
                i = skip_string(t, i);
                continue;
            }
            // Both bracket kinds share one counter, which is enough when the text is valid.
            // Strings were skipped above, so a bracket inside one does not count.
            if (d == '{' || d == '[')
                ++depth;
            else if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return t.size();
    }
    while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
    return i;
}

}  // namespace

std::optional<SyntaxError> find_syntax_error(std::string_view text) { return Validator(text).run(); }

// An offset at or past the end is not a value, and the test keeps the cursor from starting outside
// the text.
bool valid_value_at(std::string_view text, std::size_t offset, std::size_t limit) {
    return offset < text.size() && !Validator(text, offset, limit).run();
}

std::optional<std::size_t> locate(std::string_view t, std::span<const std::uint32_t> path, Spot spot) {
    std::size_t i = skip_ws(t, 0);
    std::optional<std::size_t> key_end;
    // Each step enters the container at `i` and leaves `i` on the chosen child. In `{"a": [1,
    // "x"]}` the path {0, 1} goes from 0 to 6 to 10. An empty path means the root.
    for (const std::uint32_t step : path) {
        if (i >= t.size()) return std::nullopt;
        const char open = t[i];
        if (open != '{' && open != '[') return std::nullopt;
        const char close = open == '{' ? '}' : ']';
        i = skip_ws(t, i + 1);
        for (std::uint32_t index = 0;; ++index) {
            // Catches an empty container; a step past the last child ends below, where no comma
            // follows.
            if (i >= t.size() || t[i] == close) return std::nullopt;
            // Without the reset, an array element would report the key of the object member around
            // it.
            key_end.reset();
            if (open == '{') {
                i = skip_string(t, i);
                key_end = i - 1;
                i = skip_ws(t, i);
                if (i >= t.size() || t[i] != ':') return std::nullopt;
                i = skip_ws(t, i + 1);
            }
            if (index == step) break;
            i = skip_ws(t, skip_value(t, i));
            if (i >= t.size() || t[i] != ',') return std::nullopt;
            i = skip_ws(t, i + 1);
        }
    }
    if (i >= t.size()) return std::nullopt;
    const bool container = t[i] == '{' || t[i] == '[';
    switch (spot) {
        case Spot::KeyEnd:
            // The root and array elements have no key and fall through to the value's last byte.
            if (key_end) return key_end;
            break;
        case Spot::ValueEnd:
            if (container) return i;
            break;
        case Spot::ContainerEnd: break;
    }
    // Serves a container's closing bracket and a scalar's last byte alike. In the example above,
    // path {0} gives 6 for ValueEnd and 13 for ContainerEnd.
    const std::size_t end = skip_value(t, i);
    return end == 0 ? 0 : end - 1;
}

}  // namespace platform::json::detail
