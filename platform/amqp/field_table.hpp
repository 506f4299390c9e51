#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::amqp {

struct FieldValue;
struct FieldEntry;

/// An AMQP field table: ordered (key, value) entries, as queue arguments and message headers use.
/// Keys keep their insertion order on the wire; `set` replaces an existing key in place.
/// Note: g++ 12 rejects a braced table written inside a co_await expression ("array used as
/// initializer"); build it in a local variable first.
class FieldTable {
public:
    FieldTable() = default;
    FieldTable(std::initializer_list<FieldEntry> entries);

    /// Adds or replaces `key`.
    FieldTable& set(std::string key, FieldValue value);
    /// The value under `key`, or nullptr.
    const FieldValue* find(std::string_view key) const;

    const std::vector<FieldEntry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    friend bool operator==(const FieldTable&, const FieldTable&);

private:
    std::vector<FieldEntry> entries_;
};

/// A timestamp field ("T"): seconds since the Unix epoch.
struct Timestamp {
    std::uint64_t seconds = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

/// A decimal field ("D"): value = digits / 10^scale.
struct Decimal {
    std::uint8_t scale = 0;
    std::uint32_t digits = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

using FieldArray = std::vector<FieldValue>;

/// One field value. The C++ type picks the wire type:
/// bool "t", int8_t "b", uint8_t "B", int16_t "s", uint16_t "u", int32_t "I", uint32_t "i",
/// int64_t "l" (RabbitMQ's x-message-ttl), float "f", double "d", Decimal "D", std::string "S"
/// (long string), Timestamp "T", FieldArray "A", FieldTable "F", std::monostate "V" (void).
struct FieldValue {
    using Variant = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                                 std::int32_t, std::uint32_t, std::int64_t, float, double, Decimal, std::string,
                                 Timestamp, FieldArray, FieldTable>;
    Variant value;

    FieldValue() = default;
    template <typename T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, FieldValue>) &&
                 (!std::is_pointer_v<std::decay_t<T>>)  // "text" goes to the const char* overload
    FieldValue(T&& v) : value(std::forward<T>(v)) {}
    /// A C string is a long string, never a bool.
    FieldValue(const char* s) : value(std::string(s)) {}
    FieldValue(std::string_view s) : value(std::string(s)) {}

    template <typename T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

struct FieldEntry {
    std::string key;
    FieldValue value;
    friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

}  // namespace platform::amqp
