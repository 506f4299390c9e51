#pragma once
// Strict, typed decoding of JSON records on simdjson's DOM, with the error texts users see.
//
// The whole text is parsed and checked first (syntax, nesting depth, nothing but white space after
// the value); records are then read from the tree with the typed readers below. Source positions
// are not kept on the tree: when a reader fails, the failing value's line and column are found by
// re-scanning the text along the value's path, so success costs nothing extra.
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
// The pieces below are what the table decoder is made of, for readers the tables do not cover:
// `ObjectReader` and `ArrayReader` walk a value's members and elements, the typed readers check
// one value each, and `Value::error` positions any other complaint.
//
// Threads: a `Parser` and every `Value` read from it belong to one thread at a time. A `Value` stays
// valid until the next `parse` on its parser or the parser's destruction.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

/// One JSON value of a parsed document, with its path from the root for positions on failure.
class Value {
public:
    [[nodiscard]] Kind kind() const noexcept {
        switch (element_.type()) {
            case simdjson::dom::element_type::NULL_VALUE: return Kind::Null;
            case simdjson::dom::element_type::BOOL: return Kind::Boolean;
            case simdjson::dom::element_type::INT64: return Kind::Integer;
            case simdjson::dom::element_type::UINT64: return Kind::UnsignedInteger;
            case simdjson::dom::element_type::DOUBLE: return Kind::Float;
            case simdjson::dom::element_type::STRING: return Kind::String;
            case simdjson::dom::element_type::ARRAY: return Kind::Array;
            case simdjson::dom::element_type::OBJECT: return Kind::Object;
        }
        return Kind::Null;
    }
    [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
    /// The underlying simdjson element, for readers this header does not offer.
    [[nodiscard]] simdjson::dom::element element() const noexcept { return element_; }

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

    /// The child at `index` (member or element) of this object or array.
    [[nodiscard]] Value child(simdjson::dom::element element, std::uint32_t index) const noexcept {
        Value out = *this;
        out.element_ = element;
        if (depth_ < PATH_CAPACITY) out.path_[depth_] = index;
        ++out.depth_;
        return out;
    }

    enum class Spot { ValueEnd, KeyEnd, ContainerEnd };
    /// `reason` positioned at a spot of this value: its last character, its key (when it is an
    /// object member) or the closing bracket (when it is an object or array).
    [[nodiscard]] Error error_at(Spot spot, std::string reason) const;

private:
    friend class Parser;
    static constexpr std::size_t PATH_CAPACITY = 8;

    simdjson::dom::element element_;
    std::string_view source_;  // the parser's copy of the text
    std::uint32_t depth_ = 0;  // path length; beyond PATH_CAPACITY positions are unknown
    std::array<std::uint32_t, PATH_CAPACITY> path_{};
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
    [[nodiscard]] static std::expected<ObjectReader, Error> open(const Value& value, std::string_view expected);

    class iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        Member operator*() const { return Member{it_.key(), parent_->child(it_.value(), index_)}; }
        iterator& operator++() noexcept {
            ++it_;
            ++index_;
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return it_ == other.it_; }

    private:
        friend class ObjectReader;
        iterator(const Value* parent, simdjson::dom::object::iterator it) noexcept : parent_(parent), it_(it) {}
        const Value* parent_;
        simdjson::dom::object::iterator it_;
        std::uint32_t index_ = 0;
    };

    [[nodiscard]] iterator begin() const noexcept { return iterator(&value_, object_.begin()); }
    [[nodiscard]] iterator end() const noexcept { return iterator(&value_, object_.end()); }
    [[nodiscard]] std::size_t size() const noexcept { return object_.size(); }
    [[nodiscard]] const Value& value() const noexcept { return value_; }

    /// "missing field `{key}`", positioned at the object's closing brace.
    [[nodiscard]] Error missing(std::string_view key) const;

private:
    ObjectReader(const Value& value, simdjson::dom::object object) : value_(value), object_(object) {}
    Value value_;
    simdjson::dom::object object_;
};

/// Walks one array's elements in order.
class ArrayReader {
public:
    /// `value` must be an array, else "invalid type: {found}, expected {expected}".
    [[nodiscard]] static std::expected<ArrayReader, Error> open(const Value& value, std::string_view expected);

    class iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        Value operator*() const { return parent_->child(*it_, index_); }
        iterator& operator++() noexcept {
            ++it_;
            ++index_;
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return it_ == other.it_; }

    private:
        friend class ArrayReader;
        iterator(const Value* parent, simdjson::dom::array::iterator it) noexcept : parent_(parent), it_(it) {}
        const Value* parent_;
        simdjson::dom::array::iterator it_;
        std::uint32_t index_ = 0;
    };

    [[nodiscard]] iterator begin() const noexcept { return iterator(&value_, array_.begin()); }
    [[nodiscard]] iterator end() const noexcept { return iterator(&value_, array_.end()); }
    [[nodiscard]] std::size_t size() const noexcept { return array_.size(); }
    [[nodiscard]] const Value& value() const noexcept { return value_; }

private:
    ArrayReader(const Value& value, simdjson::dom::array array) : value_(value), array_(array) {}
    Value value_;
    simdjson::dom::array array_;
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
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (bits_ & bit) [[unlikely]]
            return std::unexpected(duplicate(member));
        bits_ |= bit;
        return {};
    }
    [[nodiscard]] bool has(int index) const noexcept { return (bits_ >> index) & 1U; }

private:
    static Error duplicate(const Member& member);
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

    /// Spare bytes past the end of a text that `parse_in_place` needs to read it without a copy.
    static constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;

    /// The simdjson kernel in use ("haswell", "westmere", "fallback", ...).
    [[nodiscard]] static std::string_view kernel_name();

private:
    // Parses `source`, which has PADDING readable bytes past its end.
    [[nodiscard]] std::expected<Value, Error> parse_padded(std::string_view source);

    std::unique_ptr<simdjson::dom::parser> parser_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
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
    if (value.element().get_string().get(text) != simdjson::SUCCESS)
        return std::unexpected(value.invalid_type(std::string("enum ").append(type_name)));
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

namespace detail {
// The common case inline, straight into the field: the value has the kind the field wants and fits.
// Anything else (a wrong kind, out of range) returns false and goes to the out-of-line reader,
// which decides and words the error; this only has to agree with it on what it accepts.
template <class T>
inline bool read_fast(simdjson::dom::element element, T& out) noexcept {
    using simdjson::dom::element_type;
    if constexpr (std::is_same_v<T, bool>) {
        if (element.type() != element_type::BOOL) return false;
        out = element.get_bool().value_unsafe();
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        switch (element.type()) {
            case element_type::DOUBLE: out = static_cast<T>(element.get_double().value_unsafe()); return true;
            case element_type::INT64: out = static_cast<T>(element.get_int64().value_unsafe()); return true;
            case element_type::UINT64: out = static_cast<T>(element.get_uint64().value_unsafe()); return true;
            default: return false;
        }
    } else if constexpr (std::is_integral_v<T>) {
        if (element.type() == element_type::INT64) {
            const std::int64_t v = element.get_int64().value_unsafe();
            if constexpr (std::is_signed_v<T>) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
            } else {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
            }
            out = static_cast<T>(v);
            return true;
        }
        if (element.type() == element_type::UINT64) {
            const std::uint64_t v = element.get_uint64().value_unsafe();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(v);
            return true;
        }
        return false;
    } else {
        return false;
    }
}
}  // namespace detail

template <class T>
Status read_into(const Value& value, T& field) {
    if constexpr (detail::is_optional<T>::value) {
        using U = typename T::value_type;
        if (value.is_null()) {
            field.reset();
            return {};
        }
        if constexpr (std::is_same_v<U, std::string>) {
            std::string_view text;
            if (value.element().get_string().get(text) == simdjson::SUCCESS) {
                field.emplace(text);
                return {};
            }
        } else if constexpr (std::is_arithmetic_v<U>) {
            U v{};
            if (detail::read_fast(value.element(), v)) {
                field = v;
                return {};
            }
        }
        return read_into(value, field, detail::read_default<U>);
    } else {
        if constexpr (std::is_same_v<T, std::string>) {
            std::string_view text;
            if (value.element().get_string().get(text) == simdjson::SUCCESS) {
                field.assign(text);
                return {};
            }
        } else if constexpr (std::is_arithmetic_v<T>) {
            if (detail::read_fast(value.element(), field)) return {};
        }
        return read_into(value, field, detail::read_default<T>);
    }
}

}  // namespace platform::json
