#pragma once
// Table-driven decoding of records: one `Field` per key, in declared order, each with its presence
// rule and a reader that stores the value into the record. Built on decode.hpp for decoders with
// many keys (alerts, news contexts, display rows, server messages).
//
//     struct Thing { std::string name; std::optional<double> size; std::int32_t count = 0; };
//     constexpr std::array<json::Field<Thing>, 3> THING_FIELDS{{
//         PLATFORM_JSON_FIELD(Thing, name, json::Presence::Required),
//         PLATFORM_JSON_FIELD(Thing, size, json::Presence::Optional),
//         PLATFORM_JSON_FIELD(Thing, count, json::Presence::Defaulted),   // absent: the member's initialiser
//     }};
//
//     auto object = json::ObjectReader::open(value, "struct Thing");   // then:
//     Thing out;
//     json::SeenFields seen;
//     if (auto s = json::read_fields(*object, THING_FIELDS, out, seen); !s) return std::unexpected(s.error());
//     if (auto s = json::check_required(*object, THING_FIELDS, seen); !s) return std::unexpected(s.error());
//
// Keys outside the table are ignored, or handed to `set_aside` in document order when one is given.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "platform/json/decode.hpp"

namespace platform::json {

/// Required: present and not null. Optional: absent or null give none (an std::optional member).
/// Defaulted: absent keeps the member's initial value; null fails.
enum class Presence { Required, Optional, Defaulted };

template <class Record>
struct Field {
    std::string_view name;
    Presence presence;
    Status (*read)(const Value& value, Record& out);
};

/// A field read with `read_into`'s default reader for the member's type.
#define PLATFORM_JSON_FIELD(Record, member, presence)                                          \
    ::platform::json::Field<Record> {                                                           \
        #member, presence, [](const ::platform::json::Value& v, Record& r) -> ::platform::json::Status { \
            return ::platform::json::read_into(v, r.member);                                    \
        }                                                                                       \
    }

/// A field read with an explicit reader (`const Value& -> std::expected<T, Error>`).
#define PLATFORM_JSON_FIELD_WITH(Record, member, presence, reader)                             \
    ::platform::json::Field<Record> {                                                           \
        #member, presence, [](const ::platform::json::Value& v, Record& r) -> ::platform::json::Status { \
            return ::platform::json::read_into(v, r.member, reader);                            \
        }                                                                                       \
    }

template <class Record, std::size_t N>
[[nodiscard]] constexpr int field_index(const std::array<Field<Record>, N>& fields, std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].name == key) return static_cast<int>(i);
    return -1;
}

/// Walks `members` (an ObjectReader or a range of Member) in order: a key of `fields` is read at
/// once (a repeated one fails with "duplicate field"), any other member goes to `set_aside` when
/// given. Stops at the first failure.
template <class Record, std::size_t N, class Members>
[[nodiscard]] Status read_fields(const Members& members, const std::array<Field<Record>, N>& fields, Record& out,
                                 SeenFields& seen, std::vector<Member>* set_aside = nullptr) {
    static_assert(N <= 64, "SeenFields holds 64 fields");
    for (const Member& member : members) {
        const int index = field_index(fields, member.key);
        if (index < 0) {
            if (set_aside != nullptr) set_aside->push_back(member);
            continue;
        }
        if (Status marked = seen.mark(index, member); !marked) return marked;
        if (Status read = fields[static_cast<std::size_t>(index)].read(member.value, out); !read) return read;
    }
    return {};
}

/// The first Required field of the table that was not seen, as "missing field `{}`" at the
/// object's closing brace.
template <class Record, std::size_t N>
[[nodiscard]] Status check_required(const ObjectReader& object, const std::array<Field<Record>, N>& fields,
                                    const SeenFields& seen) {
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].presence == Presence::Required && !seen.has(static_cast<int>(i)))
            return std::unexpected(object.missing(fields[i].name));
    return {};
}

/// The array form of a record: exactly N values in declared order (null allowed only where the
/// field is Optional). Any other count fails with "invalid length {count}, expected {expected}",
/// after the values present have been read.
template <class Record, std::size_t N>
[[nodiscard]] Status read_tuple(const ArrayReader& array, const std::array<Field<Record>, N>& fields, Record& out,
                                std::string_view expected) {
    std::size_t index = 0;
    for (const Value element : array) {
        if (index == N) break;
        if (Status read = fields[index].read(element, out); !read) return read;
        ++index;
    }
    if (array.size() != N) return std::unexpected(array.value().invalid_length(array.size(), expected));
    return {};
}

}  // namespace platform::json
