#pragma once
// Strict, typed decoding of JSON records on simdjson's DOM, with the error texts users see.
//
// The whole text is parsed and checked first (syntax, nesting depth, nothing but white space after
// the value); records are then read from simdjson's tape with the typed readers below. A `Value` is
// only its place on the tape; source positions are not kept: when a reader fails, the value's path
// from the root is worked out from that place and the text is re-scanned along it for the line and
// column, so success costs nothing extra.
//
// Usage, decoding `{"name": "x", "size": 3}` into `struct Thing { std::string name; std::optional<std::uint32_t> size;
// }` the way every record here is decoded: a field table (platform/json/record.hpp) names each key, its presence rule
// and its reader; `read_record` walks the object once.
//
//     namespace json = platform::json;
//     constexpr json::FieldTable<Thing, 2> THING_FIELDS{{{
//         PLATFORM_JSON_FIELD(Thing, name, json::Presence::Required),   // absent: "missing field `name`"
//         PLATFORM_JSON_FIELD(Thing, size, json::Presence::Optional),   // absent or null: none
//     }}};
//
//     json::Parser parser;                       // reuse one per thread
//     auto root = parser.parse(text);            // syntax errors: "EOF while parsing an object at line 1 column 9"
//     if (!root) ...;
//     std::expected<Thing, json::Error> thing = json::read_record(*root, THING_FIELDS, "struct Thing");
//     // fails with e.g. "duplicate field `name` at line 1 column 20", or for "size": "3"
//     // "invalid type: string \"3\", expected u32 at line 1 column 25"
//
// A decoder read for every message can try the fast path first: `Parser::read_lazily` runs only
// simdjson's first stage (the structural index) and hands the root to the lazy readers
// (`LazyValue`, `read_lazy`, the `read_lazy` of each field), which read values straight from the
// text without building the tape. That path only ever says yes or no; on no, the text is parsed in
// full and decoded as above, so errors and accepted records are the full path's.
//
// The pieces below are what the table decoder is made of, for readers the tables do not cover:
// `ObjectReader` and `ArrayReader` walk a value's members and elements, the typed readers check
// one value each, and `Value::error` positions any other complaint.
//
// Threads: a `Parser` and every `Value` read from it belong to one thread at a time. A `Value` stays
// valid until the next `parse` on its parser or the parser's destruction.

#include <array>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "platform/time/time.hpp"

namespace platform::json {

/// Arrays and objects may nest this deep, the outermost counting as the first.
inline constexpr std::size_t MAX_DEPTH = 127;

/// A decode failure: one human-readable text, with its position when known.
struct Error {
    std::string message;     ///< the reason, followed by " at line L column C" when the position is known
    std::size_t line = 0;    ///< 1-based; 0 when unknown
    std::size_t column = 0;  ///< 1-based; 0 when unknown

    /// An error without position.
    [[nodiscard]] static Error plain(std::string reason);
    /// An error at a known position (1-based line and column).
    [[nodiscard]] static Error at(std::string reason, std::size_t line, std::size_t column);

    /// The reason alone, without the position suffix.
    [[nodiscard]] std::string_view reason() const noexcept;
    /// `Error("missing field `x`", line: 1, column: 9)`.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Error&, const Error&) = default;
};

using Status = std::expected<void, Error>;

enum class Kind { Null, Boolean, Integer, UnsignedInteger, Float, String, Array, Object };

namespace detail {

// A parsed document as the readers see it: simdjson's tape (one 64-bit word per scalar, key and
// bracket, the type's character in the top byte; a number's value in the word after it), its
// string buffer (each string as a 32-bit length and the bytes), and the text it was parsed from.
// Reading the tape directly keeps a typed read to a load and a comparison or two.
struct Document {
    static constexpr std::uint64_t PAYLOAD = 0x00FF'FFFF'FFFF'FFFF;
    static constexpr std::uint32_t COUNT = 0xFF'FFFF;  // a container's count saturates here

    const std::uint64_t* tape = nullptr;
    const std::uint8_t* strings = nullptr;
    std::string_view source;
    const simdjson::dom::document* dom = nullptr;

    [[nodiscard]] char type(std::uint32_t index) const noexcept { return static_cast<char>(tape[index] >> 56); }
    /// The index just past the value at `index` (past a container's closing bracket).
    [[nodiscard]] std::uint32_t after(std::uint32_t index) const noexcept {
        const std::uint64_t word = tape[index];
        switch (static_cast<char>(word >> 56)) {
            case '[':
            case '{': return static_cast<std::uint32_t>(word);
            case 'l':
            case 'u':
            case 'd': return index + 2;
            default: return index + 1;
        }
    }
    /// The text of the string (or key) at `index`.
    [[nodiscard]] std::string_view string_at(std::uint32_t index) const noexcept {
        const std::uint8_t* at = strings + (tape[index] & PAYLOAD);
        std::uint32_t length = 0;
        std::memcpy(&length, at, sizeof length);
        return {reinterpret_cast<const char*>(at + sizeof length), length};
    }
    template <class T>
    [[nodiscard]] T number_at(std::uint32_t index) const noexcept {
        return std::bit_cast<T>(tape[index + 1]);
    }
};

}  // namespace detail

/// One JSON value of a parsed document: its place on the parser's tape. Nothing else is kept for
/// positions on failure; the path from the root is worked out from that place when needed.
class Value {
public:
    [[nodiscard]] Kind kind() const noexcept {
        switch (type()) {
            case 'n': return Kind::Null;
            case 't':
            case 'f': return Kind::Boolean;
            case 'l': return Kind::Integer;
            case 'u': return Kind::UnsignedInteger;
            case 'd': return Kind::Float;
            case '"': return Kind::String;
            case '[': return Kind::Array;
            case '{': return Kind::Object;
            default: return Kind::Null;
        }
    }
    [[nodiscard]] bool is_null() const noexcept { return type() == 'n'; }

    /// The string's text, without a copy; false (and `text` untouched) when this is not a string.
    [[nodiscard]] bool get_string(std::string_view& text) const noexcept {
        if (type() != '"') return false;
        text = doc_->string_at(index_);
        return true;
    }

    /// The common case of the typed readers, inline: a boolean into bool, or a number into an
    /// arithmetic type that holds it (integers: only integer literals within range; floats: any
    /// number). False otherwise, leaving `out` untouched; the typed reader then words the failure.
    template <class T>
    [[nodiscard]] bool get_number(T& out) const noexcept;

    /// The same value as a simdjson element, for readers this header does not offer. It is found
    /// by walking from the root: not for hot paths.
    [[nodiscard]] simdjson::dom::element element() const;

    /// What was found, in the words of error texts: `string "abc"`, "integer `5`",
    /// "floating point `3.0`", "boolean `true`", "null", "map", "sequence".
    [[nodiscard]] std::string describe() const;

    /// `reason` positioned at the end of this value.
    [[nodiscard]] Error error(std::string reason) const;
    /// "invalid type: {describe()}, expected {expected}".
    [[nodiscard]] Error invalid_type(std::string_view expected) const;
    /// "invalid value: {describe()}, expected {expected}".
    [[nodiscard]] Error invalid_value(std::string_view expected) const;
    /// "invalid length {length}, expected {expected}".
    [[nodiscard]] Error invalid_length(std::size_t length, std::string_view expected) const;

    enum class Spot { ValueEnd, KeyEnd, ContainerEnd };
    /// `reason` positioned at a spot of this value: its last character, its key (when it is an
    /// object member) or the closing bracket (when it is an object or array).
    [[nodiscard]] Error error_at(Spot spot, std::string reason) const;

private:
    friend class Parser;
    friend class ObjectReader;
    friend class ArrayReader;
    // Values nested deeper than this get errors without a position.
    static constexpr std::size_t PATH_CAPACITY = 8;

    Value(const detail::Document* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
    [[nodiscard]] char type() const noexcept { return doc_->type(index_); }
    // Member or element indexes from the root down to this value.
    [[nodiscard]] std::vector<std::uint32_t> path() const;

    const detail::Document* doc_ = nullptr;  // the parser's
    std::uint32_t index_ = 0;                // this value's word on the tape
};

/// One member of an object, in document order.
struct Member {
    std::string_view key;
    Value value;
};

/// Walks one object's members once, in document order.
class ObjectReader {
public:
    /// `value` must be an object, else "invalid type: {found}, expected {expected}".
    [[nodiscard]] static std::expected<ObjectReader, Error> open(const Value& value, std::string_view expected) {
        if (value.type() != '{') [[unlikely]]
            return std::unexpected(value.invalid_type(expected));
        return ObjectReader(value);
    }

    class iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        Member operator*() const noexcept { return Member{doc_->string_at(index_), Value(doc_, index_ + 1)}; }
        iterator& operator++() noexcept {
            index_ = doc_->after(index_ + 1);
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return index_ == other.index_; }

    private:
        friend class ObjectReader;
        iterator(const detail::Document* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
        const detail::Document* doc_;
        std::uint32_t index_;  // the member's key
    };

    [[nodiscard]] iterator begin() const noexcept { return iterator(value_.doc_, value_.index_ + 1); }
    [[nodiscard]] iterator end() const noexcept { return iterator(value_.doc_, end_); }
    [[nodiscard]] std::size_t size() const noexcept {
        return static_cast<std::size_t>((value_.doc_->tape[value_.index_] >> 32) & detail::Document::COUNT);
    }
    [[nodiscard]] const Value& value() const noexcept { return value_; }

    /// "missing field `{key}`", positioned at the object's closing brace.
    [[nodiscard]] Error missing(std::string_view key) const;

private:
    explicit ObjectReader(const Value& value) noexcept
        : value_(value), end_(static_cast<std::uint32_t>(value.doc_->tape[value.index_]) - 1) {}
    Value value_;
    std::uint32_t end_;  // the closing brace
};

/// Walks one array's elements in order.
class ArrayReader {
public:
    /// `value` must be an array, else "invalid type: {found}, expected {expected}".
    [[nodiscard]] static std::expected<ArrayReader, Error> open(const Value& value, std::string_view expected) {
        if (value.type() != '[') [[unlikely]]
            return std::unexpected(value.invalid_type(expected));
        return ArrayReader(value);
    }

    class iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        Value operator*() const noexcept { return Value(doc_, index_); }
        iterator& operator++() noexcept {
            index_ = doc_->after(index_);
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return index_ == other.index_; }

    private:
        friend class ArrayReader;
        iterator(const detail::Document* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
        const detail::Document* doc_;
        std::uint32_t index_;  // the element
    };

    [[nodiscard]] iterator begin() const noexcept { return iterator(value_.doc_, value_.index_ + 1); }
    [[nodiscard]] iterator end() const noexcept { return iterator(value_.doc_, end_); }
    [[nodiscard]] std::size_t size() const noexcept {
        return static_cast<std::size_t>((value_.doc_->tape[value_.index_] >> 32) & detail::Document::COUNT);
    }
    [[nodiscard]] const Value& value() const noexcept { return value_; }

private:
    explicit ArrayReader(const Value& value) noexcept
        : value_(value), end_(static_cast<std::uint32_t>(value.doc_->tape[value.index_]) - 1) {}
    Value value_;
    std::uint32_t end_;  // the closing bracket
};

/// Index of `key` in a fixed list of field names, -1 when it is none of them.
template <std::size_t N>
[[nodiscard]] constexpr int field_index(const std::array<std::string_view, N>& names, std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == key) return static_cast<int>(i);
    return -1;
}

/// Which of up to 64 fields an object has shown, for the duplicate and missing checks.
class SeenFields {
public:
    /// Records field `index`; "duplicate field `{key}`" at the key when it was seen before.
    [[nodiscard]] Status mark(int index, const Member& member) {
        if (!insert(index)) [[unlikely]]
            return std::unexpected(duplicate(member));
        return {};
    }
    /// Records field `index`: false when it was seen before (see `duplicate`).
    [[nodiscard]] bool insert(int index) noexcept {
        const std::uint64_t bit = std::uint64_t{1} << index;
        const bool fresh = (bits_ & bit) == 0;
        bits_ |= bit;
        return fresh;
    }
    [[nodiscard]] bool has(int index) const noexcept { return (bits_ >> index) & 1U; }
    /// Every field in `mask` (bit i for field i) was seen.
    [[nodiscard]] bool has_all(std::uint64_t mask) const noexcept { return (bits_ & mask) == mask; }

    /// "duplicate field `{key}`", positioned at the member's key.
    [[nodiscard]] static Error duplicate(const Member& member);

private:
    std::uint64_t bits_ = 0;
};

// Typed readers. Each checks the JSON kind (null included) and the range, and fails with the
// position of the value. Integers accept only integer literals (no fraction, no exponent) inside
// the kind's range; the float kinds accept every number; f32 rounds to single precision.
[[nodiscard]] std::expected<std::string, Error> read_string(const Value& value);
[[nodiscard]] std::expected<bool, Error> read_bool(const Value& value);
[[nodiscard]] std::expected<double, Error> read_f64(const Value& value);
[[nodiscard]] std::expected<float, Error> read_f32(const Value& value);
[[nodiscard]] std::expected<std::int32_t, Error> read_i32(const Value& value);
[[nodiscard]] std::expected<std::int64_t, Error> read_i64(const Value& value);
[[nodiscard]] std::expected<std::uint32_t, Error> read_u32(const Value& value);
[[nodiscard]] std::expected<std::uint64_t, Error> read_u64(const Value& value);
/// An array of strings; an empty array is valid.
[[nodiscard]] std::expected<std::vector<std::string>, Error> read_string_list(const Value& value);
/// RFC 3339 text with an offset (see platform::time::parse_rfc3339); failures carry its reason.
[[nodiscard]] std::expected<platform::time::Instant, Error> read_instant(const Value& value);

/// An enumeration given by its exact wire name; `names` are the wire names in declared order and
/// the result is the enumerator with that ordinal. Another string fails with
/// "unknown variant `{}`, expected one of `A`, `B`, `C`"; another kind with an invalid type
/// expecting "enum {type_name}".
template <class E, std::size_t N>
[[nodiscard]] std::expected<E, Error> read_enum(const Value& value, const std::array<std::string_view, N>& names,
                                                std::string_view type_name);

/// Text in double quotes with quotes, backslashes and control characters escaped: how error
/// texts (here and in the error kinds built on them) show a string.
[[nodiscard]] std::string quoted(std::string_view text);

/// "unknown variant `{found}`, expected ..." listing `names` the way the readers do.
[[nodiscard]] std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names);

/// Reads `value` into `field` with the reader for the field's type (string, bool, double, float,
/// the four integer kinds, list of strings, Instant). An std::optional field takes null as none.
template <class T>
[[nodiscard]] Status read_into(const Value& value, T& field);

/// The same with an explicit reader (`value -> std::expected<T, Error>`), e.g. for enumerations.
template <class T, class Read>
[[nodiscard]] Status read_into(const Value& value, T& field, Read&& read);

/// A value read on demand: straight from the text, once, in document order, walking the structural
/// index of simdjson's first stage (the offset of every bracket, colon, comma and value start, the
/// text already checked for UTF-8 and closed strings) with no tape built. The lazy readers below
/// are the fast path of the record decoders: each either takes its value whole and checked, or
/// says no, and a no sends the caller back to the full parse, which alone words errors. A lazy
/// reader must therefore never take what the typed readers above refuse, nor read a value
/// differently; where a form is rare and its reading subtle (an exponent, over 19 digits, minus
/// zero), it says no rather than repeat the full parse's rules.
///
/// A `LazyValue` is the cursor of one walk, standing at the next value to read. Each reader
/// consumes that value when it says yes; after a no the walk is abandoned. The text it walks has
/// `Parser::PADDING` readable bytes past its end, so a reader may look a few bytes past a token.
class LazyValue {
public:
    /// The value is null (consumed); false leaves any other value in place.
    [[nodiscard]] [[gnu::always_inline]] bool null() noexcept {
        if (!literal("null")) return false;
        ++at_;
        return true;
    }
    /// A boolean.
    [[nodiscard]] [[gnu::always_inline]] bool boolean(bool& out) noexcept {
        if (literal("true"))
            out = true;
        else if (literal("false"))
            out = false;
        else
            return false;
        ++at_;
        return true;
    }
    /// A string's text with its escapes decoded; valid until the walk ends.
    [[nodiscard]] [[gnu::always_inline]] bool string(std::string_view& out) noexcept {
        std::string_view raw;
        if (!raw_string(raw)) return false;
        if (escapes_ && has_backslash(raw) && !unescape(raw)) [[unlikely]]
            return false;
        out = raw;
        ++at_;
        return true;
    }
    /// A number into an arithmetic type, by `Value::get_number`'s kind and range rules.
    template <class T>
    [[nodiscard]] bool number(T& out) noexcept;
    /// An array of strings (cleared first; partly filled on a no).
    [[nodiscard]] bool strings(std::vector<std::string>& out);
    /// Skips a value of any kind after checking it as the full parse would, `depth` being the
    /// number of containers it stands in.
    [[nodiscard]] bool skip(std::size_t depth);

    /// The text the walk reads.
    [[nodiscard]] std::string_view source() const noexcept { return text_; }
    /// Byte offset of the value of the first member spelt exactly `key` (escapes not decoded), when
    /// the value is an object: a look ahead over the structural index that consumes nothing and
    /// trusts nothing, for a reader that needs one member before the others (a tag). Only a hint:
    /// the reader checks the member again when it reaches it.
    [[nodiscard]] std::optional<std::size_t> member_hint(std::string_view key) const noexcept;

private:
    friend class Parser;
    friend class LazyObject;
    LazyValue(std::string_view text, const std::uint32_t* index, std::uint32_t count, char* scratch,
              const simdjson::internal::dom_parser_implementation* strings) noexcept
        : text_(text),
          index_(index),
          count_(count),
          escapes_(std::memchr(text.data(), '\\', text.size()) != nullptr),
          scratch_(scratch),
          strings_(strings) {}

    static bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // The character that starts the value (or bracket, colon, comma) at the cursor; 0 past the
    // end: there the first stage's last offset is the text's length, and the text ends in a 0 (the
    // padding's first byte, or a std::string's terminator), which no reader takes, so that none
    // looks further.
    [[nodiscard]] [[gnu::always_inline]] char peek() const noexcept { return text_[index_[at_]]; }
    // Whether a token that ends at `end` ends there: the next structural character, or white
    // space (what follows white space up to the next structural character is white space too,
    // else the first stage would have marked it).
    [[nodiscard]] [[gnu::always_inline]] bool ends_at(const char* end) const noexcept {
        return end == text_.data() + index_[at_ + 1] || is_space(*end);
    }
    // The literal `word` stands at the cursor, alone.
    [[nodiscard]] [[gnu::always_inline]] bool literal(std::string_view word) const noexcept {
        if (peek() != word[0]) return false;
        const char* at = text_.data() + index_[at_];
        return std::memcmp(at, word.data(), word.size()) == 0 && ends_at(at + word.size());
    }
    // The string at the cursor as written, between its quotes; not consumed. Its closing quote is
    // the last quote before the next structural character: the first stage marks anything but
    // white space after a string.
    [[nodiscard]] [[gnu::always_inline]] bool raw_string(std::string_view& out) const noexcept {
        if (peek() != '"') return false;
        const char* open = text_.data() + index_[at_];
        const char* close = text_.data() + index_[at_ + 1] - 1;
        while (close > open && is_space(*close)) --close;
        if (close == open || *close != '"') return false;
        out = std::string_view(open + 1, static_cast<std::size_t>(close - open - 1));
        return true;
    }
    // Strings are short and seldom escaped: eight bytes at a time beats a call to memchr. The
    // last few bytes are read as a whole word too (the text is padded, so that word stays inside
    // it), with the bytes past the string masked off: a loop over them would stop at a different
    // place for every string, which the processor cannot foresee.
    [[nodiscard]] [[gnu::always_inline]] static bool has_backslash(std::string_view raw) noexcept {
        const char* p = raw.data();
        std::size_t n = raw.size();
        if constexpr (std::endian::native != std::endian::little) {
            return std::memchr(p, '\\', n) != nullptr;
        } else {
            constexpr std::uint64_t ONES = 0x0101'0101'0101'0101ULL;
            constexpr std::uint64_t HIGH = 0x8080'8080'8080'8080ULL;
            // Flags the bytes of `word` that are backslashes, exactly as to whether any is; a false
            // flag only ever follows a true one, in a later byte.
            const auto backslashes = [](const char* at) {
                std::uint64_t word;
                std::memcpy(&word, at, sizeof word);
                word ^= ONES * '\\';
                return (word - ONES) & ~word & HIGH;
            };
            std::uint64_t found = 0;
            for (; n >= 8; p += 8, n -= 8) found |= backslashes(p);
            if (n != 0) found |= backslashes(p) & ((std::uint64_t{1} << (8 * n)) - 1);
            return found != 0;
        }
    }
    // `raw` with its escapes decoded by the full parse's own string reader, into the scratch
    // buffer; false on an escape that reader refuses.
    bool unescape(std::string_view& raw) noexcept;

    std::string_view text_;
    const std::uint32_t* index_;  // structural offsets; index_[count_] is the text's length
    std::uint32_t count_;
    std::uint32_t at_ = 0;
    // Whether the text has a backslash anywhere: one pass over the whole text, at the speed of
    // memchr, spares the check of every string in the common message that has none.
    bool escapes_;
    char* scratch_;  // unescaped strings, one after another
    const simdjson::internal::dom_parser_implementation* strings_;
};

/// Walks one object's members with a `LazyValue`: `open` takes the opening brace, then each `next`
/// gives the next member's key as written (escapes not decoded) and leaves the cursor at its value,
/// which the caller must read or skip before the next call.
class LazyObject {
public:
    enum class Step { Member, End, Fault };

    /// The value at the cursor is an object (its brace consumed).
    [[nodiscard]] static bool open(LazyValue& value, std::optional<LazyObject>& out) noexcept {
        if (value.peek() != '{') return false;
        ++value.at_;
        out.emplace(LazyObject(value));
        return true;
    }
    [[nodiscard]] [[gnu::always_inline]] Step next(std::string_view& key) noexcept {
        LazyValue& v = value_;
        char c = v.peek();
        if (c == '}') {
            ++v.at_;
            return Step::End;
        }
        if (!first_) {
            if (c != ',') return Step::Fault;
            ++v.at_;
            c = v.peek();
        }
        first_ = false;
        if (!v.raw_string(key)) return Step::Fault;
        ++v.at_;
        if (v.peek() != ':') return Step::Fault;
        ++v.at_;
        return Step::Member;
    }
    [[nodiscard]] LazyValue& value() noexcept { return value_; }

private:
    explicit LazyObject(LazyValue& value) noexcept : value_(value) {}
    LazyValue& value_;
    bool first_ = true;
};

/// Reads `value` into `field` as `read_into` would; false (and `field` in any state) when the value
/// is not one the typed reader takes, or the text around it is at fault.
template <class T>
[[nodiscard]] bool read_lazy(LazyValue& value, T& field);

/// The same with an explicit reader: one that also offers `(LazyValue&, T&) -> bool` is used;
/// any other makes this false, so that the full path reads the field.
template <class T, class Read>
[[nodiscard]] bool read_lazy_with(LazyValue& value, T& field, const Read& read);

/// The same for a reader that fills the member in place: one that also takes
/// `(LazyValue&, T&) -> bool` is used; with any other this is false.
template <class T, class Read>
[[nodiscard]] bool read_lazy_in_place(LazyValue& value, T& field, const Read& read) {
    if constexpr (std::is_invocable_r_v<bool, const Read&, LazyValue&, T&>)
        return read(value, field);
    else
        return false;
}

/// An enumeration field's reader for both paths: `read_enum` on a parsed value, and the same names
/// on a lazy one.
template <class E, std::size_t N>
struct EnumReader {
    const std::array<std::string_view, N>* names;
    std::string_view type_name;

    [[nodiscard]] std::expected<E, Error> operator()(const Value& value) const {
        return read_enum<E>(value, *names, type_name);
    }
    [[nodiscard]] bool operator()(LazyValue& value, E& out) const;
};

/// Whether the value at byte `offset` of `text` is one valid JSON value, nested inside `depth`
/// containers already: what the full parse would have checked of a value the lazy path skips.
[[nodiscard]] bool valid_value_at(std::string_view text, std::size_t offset, std::size_t depth);

/// Reuses its buffers across documents; one per thread.
class Parser {
public:
    Parser();
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    /// Parses one JSON text: one value, then only white space (space, tab, line feed, carriage
    /// return). The text is copied; the returned root stays valid until the next `parse`.
    /// Failures: the reader's reason ("EOF while parsing an object", "expected value",
    /// "key must be a string", "invalid number", "number out of range", "trailing characters",
    /// "recursion limit exceeded", ...) with its line and column.
    [[nodiscard]] std::expected<Value, Error> parse(std::string_view text);
    [[nodiscard]] std::expected<Value, Error> parse(std::span<const std::uint8_t> bytes) {
        return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    /// As `parse`, but without the copy when `text` has at least `PADDING` bytes of spare
    /// capacity past its end (the parser reads a little beyond a document's end): the document is
    /// then read where it lies, and `text` must stay unchanged until the next `parse`. Without the
    /// spare capacity it is copied as `parse` does.
    [[nodiscard]] std::expected<Value, Error> parse_in_place(const std::string& text);

    /// Reads `text` on demand: `read(LazyValue& root)` reads the root value and says whether it
    /// took everything. True only when it did and nothing but white space follows the root. False
    /// says nothing about why: `parse` then finds out. The text is copied as `parse` copies it.
    template <class Read>
    [[nodiscard]] bool read_lazily(std::string_view text, Read&& read) {
        return read_lazily_padded(hold(text), std::forward<Read>(read));
    }
    /// The same without the copy when `text` has `PADDING` spare bytes (see `parse_in_place`).
    template <class Read>
    [[nodiscard]] bool read_lazily_in_place(const std::string& text, Read&& read) {
        if (text.capacity() - text.size() < PADDING)
            return read_lazily(std::string_view(text), std::forward<Read>(read));
        return read_lazily_padded(text, std::forward<Read>(read));
    }

    /// Spare bytes past the end of a text that `parse_in_place` needs to read it without a copy.
    static constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;

    /// The simdjson kernel in use ("haswell", "westmere", "fallback", ...).
    [[nodiscard]] static std::string_view kernel_name();

private:
    // Parses `source`, which has PADDING readable bytes past its end.
    [[nodiscard]] std::expected<Value, Error> parse_padded(std::string_view source);
    // `text` copied into the buffer, zeroed padding after it.
    [[nodiscard]] std::string_view hold(std::string_view text);
    // The first stage alone on `source` (PADDING readable bytes past its end): a cursor at the
    // root value, or none when the stage refuses the text (bad UTF-8, an unclosed string, ...).
    [[nodiscard]] std::optional<LazyValue> index(std::string_view source);

    template <class Read>
    [[nodiscard]] bool read_lazily_padded(std::string_view source, Read&& read) {
        std::optional<LazyValue> root = index(source);
        if (!root || !read(*root)) return false;
        // Past the root value, no token may be left.
        return root->at_ == root->count_;
    }

    std::unique_ptr<simdjson::dom::parser> parser_;
    std::unique_ptr<char[]> scratch_;  // the lazy walk's unescaped strings
    std::size_t scratch_capacity_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    detail::Document document_;  // what the Values of the last parse point to
};

/// Line and column (1-based; the column counts bytes) of byte `offset` in `text`.
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};
[[nodiscard]] Position position_of(std::string_view text, std::size_t offset) noexcept;

// ---- template bodies ----

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::expected<T, Error> read_default(const Value& value) {
    if constexpr (std::is_same_v<T, std::string>)
        return read_string(value);
    else if constexpr (std::is_same_v<T, bool>)
        return read_bool(value);
    else if constexpr (std::is_same_v<T, double>)
        return read_f64(value);
    else if constexpr (std::is_same_v<T, float>)
        return read_f32(value);
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return read_i32(value);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return read_i64(value);
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return read_u32(value);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return read_u64(value);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return read_string_list(value);
    else if constexpr (std::is_same_v<T, platform::time::Instant>)
        return read_instant(value);
    else
        static_assert(sizeof(T) == 0, "no default reader for this type; pass one to read_into");
}
}  // namespace detail

template <class E, std::size_t N>
std::expected<E, Error> read_enum(const Value& value, const std::array<std::string_view, N>& names,
                                  std::string_view type_name) {
    std::string_view text;
    if (!value.get_string(text)) return std::unexpected(value.invalid_type(std::string("enum ").append(type_name)));
    // Wire names nearly always differ in length or first letter: pick the candidate on those two
    // without branching (which name comes varies from message to message), then check it in full.
    if (!text.empty()) {
        std::size_t candidate = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const bool alike = names[i].size() == text.size() && !names[i].empty() && names[i][0] == text[0];
            candidate = alike ? i : candidate;
        }
        if (N > 0 && names[candidate] == text) return static_cast<E>(candidate);
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::unexpected(value.error(unknown_variant_text(text, names)));
}

template <class T, class Read>
Status read_into(const Value& value, T& field, Read&& read) {
    if constexpr (detail::is_optional<T>::value) {
        if (value.is_null()) {
            field.reset();
            return {};
        }
    }
    auto result = read(value);
    if (!result) return std::unexpected(std::move(result.error()));
    field = std::move(*result);
    return {};
}

template <class T>
bool Value::get_number(T& out) const noexcept {
    const std::uint64_t word = doc_->tape[index_];
    const char type = static_cast<char>(word >> 56);
    if constexpr (std::is_same_v<T, bool>) {
        if (type != 't' && type != 'f') return false;
        out = type == 't';
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        switch (type) {
            case 'd': out = static_cast<T>(doc_->number_at<double>(index_)); return true;
            case 'l': out = static_cast<T>(doc_->number_at<std::int64_t>(index_)); return true;
            case 'u': out = static_cast<T>(doc_->number_at<std::uint64_t>(index_)); return true;
            default: return false;
        }
    } else if constexpr (std::is_integral_v<T>) {
        if (type == 'l') {
            const std::int64_t v = doc_->number_at<std::int64_t>(index_);
            if constexpr (std::is_signed_v<T>) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
            } else {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
            }
            out = static_cast<T>(v);
            return true;
        }
        if (type == 'u') {
            const std::uint64_t v = doc_->number_at<std::uint64_t>(index_);
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(v);
            return true;
        }
        return false;
    } else {
        static_assert(sizeof(T) == 0, "get_number reads booleans and arithmetic types");
    }
}

namespace detail {
// A list of strings straight into `out`, without a list built elsewhere and moved in. False when
// the value is not an array of strings (`out` then partly filled): the typed reader words why.
inline bool get_strings(const Value& value, std::vector<std::string>& out) {
    if (value.kind() != Kind::Array) return false;
    const auto array = ArrayReader::open(value, "a sequence");
    out.clear();
    out.reserve(array->size());
    for (const Value element : *array) {
        std::string_view text;
        if (!element.get_string(text)) return false;
        out.emplace_back(text);
    }
    return true;
}
}  // namespace detail

namespace detail {
// Whatever the inline cases of `read_into` below do not take (null where it is not allowed, a
// wrong kind, a number out of range): out of line, so that those cases inline into each field's
// reader.
template <class T>
[[gnu::noinline]] Status read_other(const Value& value, T& field) {
    if constexpr (is_optional<T>::value)
        return read_into(value, field, read_default<typename T::value_type>);
    else
        return read_into(value, field, read_default<T>);
}
}  // namespace detail

namespace detail {
// The common cases of `read_into`, inline: true when the value was of the member's kind and in
// range and is stored; false leaves the rest (and the wording of the failure) to `read_other`.
template <class T>
bool read_usual(const Value& value, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        std::string_view text;
        if (!value.get_string(text)) return false;
        out.assign(text);
        return true;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value.get_number(out);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return get_strings(value, out);
    } else if constexpr (std::is_same_v<T, platform::time::Instant>) {
        std::string_view text;
        if (!value.get_string(text)) return false;
        if (platform::time::read_usual_rfc3339(text, out)) return true;
        const auto instant = platform::time::parse_rfc3339(text);
        if (!instant) return false;
        out = *instant;
        return true;
    } else {
        return false;
    }
}
}  // namespace detail

template <class T>
Status read_into(const Value& value, T& field) {
    if constexpr (detail::is_optional<T>::value) {
        if (value.is_null()) {
            field.reset();
            return {};
        }
        if (detail::read_usual(value, field.emplace())) return {};
        field.reset();
    } else {
        if (detail::read_usual(value, field)) return {};
    }
    return detail::read_other(value, field);
}

namespace detail {
// Powers of ten that doubles hold exactly.
inline constexpr std::array<double, 23> EXACT_POWERS_OF_TEN{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace detail

template <class T>
bool LazyValue::number(T& out) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
        return boolean(out);
    } else {
        static_assert(std::is_arithmetic_v<T>, "number reads arithmetic types");
        if (at_ >= count_) return false;
        // Only -?(0|[1-9][0-9]*)(\.[0-9]+)? with at most 19 digits, so that the digits fit one
        // 64-bit word: an exponent, or more digits, is left to the full parse.
        const char* const start = text_.data() + index_[at_];
        const char* p = start;
        const bool negative = *p == '-';
        p += negative ? 1 : 0;
        const auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
        const char* const first = p;
        std::uint64_t mantissa = 0;  // wraps past 19 digits, and is then not used
        if (*p == '0')
            ++p;
        else
            for (; digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        if (p == first) return false;
        std::size_t digits = static_cast<std::size_t>(p - first);
        std::size_t fraction = 0;
        if (*p == '.') {
            const char* const point = ++p;
            for (; digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
            fraction = static_cast<std::size_t>(p - point);
            if (fraction == 0) return false;
            digits += fraction;
        }
        // Minus zero, whose kind and sign are the full parse's business, is left to it too.
        if (digits > 19 || !ends_at(p) || (negative && mantissa == 0)) return false;

        if (fraction == 0) {
            if (digits > 18) return false;  // an integer literal of at most 18 digits: the full parse's signed integer
            const std::int64_t v =
                negative ? -static_cast<std::int64_t>(mantissa) : static_cast<std::int64_t>(mantissa);
            if constexpr (std::is_floating_point_v<T>) {
                out = static_cast<T>(v);
            } else if constexpr (std::is_signed_v<T>) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
                out = static_cast<T>(v);
            } else {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
                out = static_cast<T>(v);
            }
            ++at_;
            return true;
        }
        if constexpr (!std::is_floating_point_v<T>) {
            return false;  // a floating point literal: the typed reader refuses it
        } else {
            // Both paths round to the nearest double. Digits that a double holds exactly, divided
            // by an exact power of ten, are one correctly rounded division; the rest goes through
            // from_chars, which rounds correctly too.
            double d = 0;
            if (mantissa <= (std::uint64_t{1} << 53)) {
                d = static_cast<double>(mantissa) / detail::EXACT_POWERS_OF_TEN[fraction];
                if (negative) d = -d;
            } else {
                const auto [end, error] = std::from_chars(start, p, d);
                if (error != std::errc{} || end != p) return false;
            }
            out = static_cast<T>(d);
            ++at_;
            return true;
        }
    }
}

inline bool LazyValue::strings(std::vector<std::string>& out) {
    if (peek() != '[') return false;
    ++at_;
    out.clear();
    // As many elements as commas before the closing bracket, plus one: a list of strings has no
    // other structural characters (anything else fails below, after the reservation).
    std::uint32_t end = at_;
    while (end < count_ && (text_[index_[end]] == '"' || text_[index_[end]] == ',')) ++end;
    out.reserve((end - at_ + 1) / 2);
    if (peek() == ']') {
        ++at_;
        return true;
    }
    for (;;) {
        std::string_view text;
        if (!string(text)) return false;
        out.emplace_back(text);
        const char next = peek();
        ++at_;
        if (next == ']') return true;
        if (next != ',') return false;
    }
}

template <class T>
bool read_lazy(LazyValue& value, T& field) {
    if constexpr (detail::is_optional<T>::value) {
        if (value.null()) {
            field.reset();
            return true;
        }
        if constexpr (std::is_same_v<typename T::value_type, std::string>) {
            // Built from the text at once, not assigned into an empty string.
            std::string_view text;
            if (!value.string(text)) return false;
            field.emplace(text);
            return true;
        } else {
            return read_lazy(value, field.emplace());
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::string_view text;
        if (!value.string(text)) return false;
        field.assign(text);
        return true;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value.number(field);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return value.strings(field);
    } else if constexpr (std::is_same_v<T, platform::time::Instant>) {
        std::string_view text;
        if (!value.string(text)) return false;
        if (platform::time::read_usual_rfc3339(text, field)) return true;
        const auto instant = platform::time::parse_rfc3339(text);
        if (!instant) return false;
        field = *instant;
        return true;
    } else {
        static_assert(sizeof(T) == 0, "no lazy reader for this type");
    }
}

template <class T, class Read>
bool read_lazy_with(LazyValue& value, T& field, const Read& read) {
    if constexpr (detail::is_optional<T>::value) {
        if (value.null()) {
            field.reset();
            return true;
        }
        return read_lazy_with(value, field.emplace(), read);
    } else if constexpr (std::is_invocable_r_v<bool, const Read&, LazyValue&, T&>) {
        return read(value, field);
    } else {
        return false;
    }
}

template <class E, std::size_t N>
bool EnumReader<E, N>::operator()(LazyValue& value, E& out) const {
    std::string_view text;
    if (!value.string(text)) return false;
    // The candidate picked by length and first letter without branching, as `read_enum` does, then
    // checked in full; only when that fails are the names tried one by one.
    if (!text.empty()) {
        std::size_t candidate = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const std::string_view name = (*names)[i];
            const bool alike = name.size() == text.size() && !name.empty() && name[0] == text[0];
            candidate = alike ? i : candidate;
        }
        if (N > 0 && (*names)[candidate] == text) {
            out = static_cast<E>(candidate);
            return true;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if ((*names)[i] == text) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

}  // namespace platform::json
