#pragma once
// Table-driven decoding of records, the one way this program decodes a JSON object into a struct:
// one `Field` per key, in declared order, each with its presence rule and a reader that stores the
// value into the record. The alert, its details, news contexts, display rows, the WebSocket
// envelope and its status message are all decoded this way.
//
//     struct Thing { std::string name; std::optional<double> size; std::int32_t count = 0; };
//     constexpr json::FieldTable<Thing, 3> THING_FIELDS{{{
//         PLATFORM_JSON_FIELD(Thing, name, json::Presence::Required),
//         PLATFORM_JSON_FIELD(Thing, size, json::Presence::Optional),
//         PLATFORM_JSON_FIELD(Thing, count, json::Presence::Defaulted),   // absent: the member's initialiser
//     }}};
//
//     std::expected<Thing, json::Error> thing = json::read_record(value, THING_FIELDS, "struct Thing");
//
// `read_record` is `ObjectReader::open`, then `read_fields` (members in document order; a repeated
// key fails with "duplicate field `name`"), then `check_required` ("missing field `name`"); decoders
// that need more (several records in one object, a tag among the members) call those three
// themselves. Keys outside the table are ignored, or handed to `set_aside` in document order when
// one is given. A field's reader is the default one for the member's type (PLATFORM_JSON_FIELD),
// an explicit `Value -> std::expected<T, Error>` (PLATFORM_JSON_FIELD_WITH), or one that fills the
// member in place (PLATFORM_JSON_FIELD_INTO). Keys are found with a hash table built at compile
// time (`KeyIndex`).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/decode.hpp"

namespace platform::json {

/// Whether a key may be absent: a Required one missing fails with "missing field `{}`"; an Optional
/// or Defaulted one missing leaves the member as it was initialised. What null means is the
/// reader's business: the default reader of an std::optional member (how Optional fields are
/// declared) takes null as none, every other reader fails on it, Required and Defaulted fields
/// included.
enum class Presence { Required, Optional, Defaulted };

template <class Record>
struct Field {
    using Read = Status (*)(const Value& value, Record& out);
    // The fast path's reader (see LazyValue); null when the field has none, which sends every
    // record with this key to the full path.
    using ReadLazy = bool (*)(LazyValue& value, Record& out);

    std::string_view name;
    Presence presence;
    Read read;
    ReadLazy read_lazy = nullptr;

    constexpr Field(std::string_view field_name, Presence field_presence, Read reader, ReadLazy lazy_reader = nullptr)
        : name(field_name), presence(field_presence), read(reader), read_lazy(lazy_reader) {}
};

/// A field read with `read_into`'s default reader for the member's type.
#define PLATFORM_JSON_FIELD(Record, member, presence)                                                                  \
    ::platform::json::Field<Record> {                                                                                  \
        #member, presence,                                                                                             \
            [](const ::platform::json::Value& v, Record& r) -> ::platform::json::Status {                              \
                return ::platform::json::read_into(v, r.member);                                                       \
            },                                                                                                         \
            [](::platform::json::LazyValue& v, Record& r) -> bool { return ::platform::json::read_lazy(v, r.member); } \
    }

/// A field read with an explicit reader (`const Value& -> std::expected<T, Error>`). A reader that
/// also takes `(LazyValue&, T&) -> bool` (an EnumReader, say) reads the fast path too.
#define PLATFORM_JSON_FIELD_WITH(Record, member, presence, reader)                        \
    ::platform::json::Field<Record> {                                                     \
        #member, presence,                                                                \
            [](const ::platform::json::Value& v, Record& r) -> ::platform::json::Status { \
                return ::platform::json::read_into(v, r.member, reader);                  \
            },                                                                            \
            [](::platform::json::LazyValue& v, Record& r) -> bool {                       \
                return ::platform::json::read_lazy_with(v, r.member, reader);             \
            }                                                                             \
    }

/// A field read in place by `reader` (`(const Value&, T& member) -> Status`), for a member that is
/// costly to build elsewhere and move in (a variant of records, say). A reader that also takes
/// `(LazyValue&, T&) -> bool` reads the fast path too.
#define PLATFORM_JSON_FIELD_INTO(Record, member, presence, reader)                        \
    ::platform::json::Field<Record> {                                                     \
        #member, presence,                                                                \
            [](const ::platform::json::Value& v, Record& r) -> ::platform::json::Status { \
                return reader(v, r.member);                                               \
            },                                                                            \
            [](::platform::json::LazyValue& v, Record& r) -> bool {                       \
                return ::platform::json::read_lazy_in_place(v, r.member, reader);         \
            }                                                                             \
    }

/// A fixed set of key names with a lookup that costs one multiplication and, for a key of the set,
/// one comparison; built at compile time. Key lookup is the hot spot of decoding records with many
/// keys.
///
/// A key is hashed from its length and its first, middle and last bytes, packed into one word and
/// multiplied by a seed; the top bits pick a slot of an open-addressed table at least four times
/// the size of the set. The constructor tries seeds until no two names share a slot (names alike
/// in those four always do, and then simply take the next free slot), so a known key is found at
/// its first slot and an unknown one usually stops at an empty slot.
template <std::size_t N>
class KeyIndex {
public:
    constexpr explicit KeyIndex(const std::array<std::string_view, N>& names) : names_(names) {
        // Names that hash alike under every seed share a chain whatever the seed: no search beats that.
        std::size_t floor = 0;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < i; ++j) floor += pack(names[j]) == pack(names[i]) ? 1 : 0;
        std::size_t best_steps = std::numeric_limits<std::size_t>::max();
        std::uint32_t candidate = 0x9E3779B1U;
        for (int attempt = 0; attempt < SEED_ATTEMPTS && best_steps > floor; ++attempt) {
            const std::size_t steps = fill(candidate);
            if (steps < best_steps) {
                best_steps = steps;
                seed_ = candidate;
            }
            candidate = candidate * 0x2C1B3C6DU + 0x297A2D39U;
            candidate |= 1U;
        }
        fill(seed_);
    }

    /// Index of `key` in the names, -1 when it is none of them.
    [[nodiscard]] constexpr int find(std::string_view key) const noexcept {
        for (std::size_t h = hash(key, seed_);; h = (h + 1) & MASK) {
            const int slot = slots_[h];
            if (slot < 0) return -1;
            if (same(names_[static_cast<std::size_t>(slot)], key)) return slot;
        }
    }

    /// The same, trying the names at `hint` and after it first: writers list keys in declared
    /// order, so the name after the previous key's is the likely one (or the one after that, when
    /// an optional key is left out), and checking two is cheaper than hashing.
    [[nodiscard]] [[gnu::always_inline]] constexpr int find(std::string_view key, std::size_t hint) const noexcept {
        if (hint < N && same(names_[hint], key)) return static_cast<int>(hint);
        // The next one, when an optional key before it was left out.
        if (hint + 1 < N && same(names_[hint + 1], key)) return static_cast<int>(hint + 1);
        return find(key);
    }

    /// Slots a lookup of a known name passes before its own, summed over the names: 0 when every
    /// name sits in its first slot.
    [[nodiscard]] constexpr std::size_t displaced() const noexcept {
        std::size_t steps = 0;
        for (std::size_t h = 0; h < SLOTS; ++h)
            if (slots_[h] >= 0) steps += (h - hash(names_[static_cast<std::size_t>(slots_[h])], seed_)) & MASK;
        return steps;
    }

private:
    static constexpr std::size_t SLOTS = std::bit_ceil(N * 4 < 16 ? std::size_t{16} : N * 4);
    static constexpr std::size_t MASK = SLOTS - 1;
    static constexpr int BITS = std::countr_zero(SLOTS);
    static constexpr int SEED_ATTEMPTS = 512;

    // Lays the names out for `seed`; returns the total displacement.
    constexpr std::size_t fill(std::uint32_t seed) {
        slots_.fill(-1);
        std::size_t steps = 0;
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t h = hash(names_[i], seed);
            while (slots_[h] >= 0) {
                h = (h + 1) & MASK;
                ++steps;
            }
            slots_[h] = static_cast<std::int16_t>(i);
        }
        return steps;
    }

    // Keys are short: compare them a word at a time instead of calling memcmp.
    [[gnu::always_inline]] static constexpr bool same(std::string_view a, std::string_view b) noexcept {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        if (std::is_constant_evaluated() || n < 4) {
            for (std::size_t i = 0; i < n; ++i)
                if (a[i] != b[i]) return false;
            return true;
        }
        if (n < 8) {
            const auto word = [](const char* p) {
                std::uint32_t w;
                std::memcpy(&w, p, sizeof w);
                return w;
            };
            return ((word(a.data()) ^ word(b.data())) | (word(a.data() + n - 4) ^ word(b.data() + n - 4))) == 0;
        }
        const auto word = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        // The first and last eight bytes cover keys up to 16 long; longer ones loop over the rest.
        std::uint64_t diff = (word(a.data()) ^ word(b.data())) | (word(a.data() + n - 8) ^ word(b.data() + n - 8));
        for (std::size_t i = 8; i + 8 < n; i += 8) diff |= word(a.data() + i) ^ word(b.data() + i);
        return diff == 0;
    }

    // The length and the first, middle and last bytes of a key in one word.
    static constexpr std::uint32_t pack(std::string_view key) noexcept {
        const std::size_t n = key.size();
        if (n == 0) return 0;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(key[i])); };
        return byte(0) | byte(n - 1) << 8 | byte(n / 2) << 16 | static_cast<std::uint32_t>(n & 0xff) << 24;
    }

    static constexpr std::size_t hash(std::string_view key, std::uint32_t seed) noexcept {
        return static_cast<std::size_t>((pack(key) * seed) >> (32 - BITS));
    }

    std::array<std::string_view, N> names_;
    std::array<std::int16_t, SLOTS> slots_{};
    std::uint32_t seed_ = 0;
};

/// A record's fields with their key index, built at compile time:
///     constexpr json::FieldTable<Thing, 3> THING_FIELDS{{{ PLATFORM_JSON_FIELD(...), ... }}};
template <class Record, std::size_t N>
struct FieldTable {
    std::array<Field<Record>, N> fields;
    KeyIndex<N> index;

    constexpr FieldTable(const std::array<Field<Record>, N>& list) : fields(list), index(names_of(list)) {}

    [[nodiscard]] constexpr int find(std::string_view key) const noexcept { return index.find(key); }
    [[nodiscard]] constexpr const Field<Record>& operator[](std::size_t i) const noexcept { return fields[i]; }
    [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }

    /// One bit per Required field, as SeenFields numbers them.
    [[nodiscard]] constexpr std::uint64_t required() const noexcept {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].presence == Presence::Required) bits |= std::uint64_t{1} << i;
        return bits;
    }

private:
    static constexpr std::array<std::string_view, N> names_of(const std::array<Field<Record>, N>& list) {
        std::array<std::string_view, N> names{};
        for (std::size_t i = 0; i < N; ++i) names[i] = list[i].name;
        return names;
    }
};

/// Walks `members` (an ObjectReader or a range of Member) in order: a key of `fields` is read at
/// once (a repeated one fails with "duplicate field"), any other member goes to `set_aside` when
/// given. Stops at the first failure.
template <class Record, std::size_t N, class Members>
[[nodiscard]] Status read_fields(const Members& members, const FieldTable<Record, N>& fields, Record& out,
                                 SeenFields& seen, std::vector<Member>* set_aside = nullptr) {
    static_assert(N <= 64, "SeenFields holds 64 fields");
    for (const Member& member : members) {
        const int index = fields.find(member.key);
        if (index < 0) {
            if (set_aside != nullptr) set_aside->push_back(member);
            continue;
        }
        if (!seen.insert(index)) [[unlikely]]
            return std::unexpected(SeenFields::duplicate(member));
        if (Status read = fields[static_cast<std::size_t>(index)].read(member.value, out); !read) [[unlikely]]
            return read;
    }
    return {};
}

/// The first Required field of the table that was not seen, as "missing field `{}`" at the
/// object's closing brace.
template <class Record, std::size_t N>
[[nodiscard]] Status check_required(const ObjectReader& object, const FieldTable<Record, N>& fields,
                                    const SeenFields& seen) {
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].presence == Presence::Required && !seen.has(static_cast<int>(i)))
            return std::unexpected(object.missing(fields[i].name));
    return {};
}

/// A record from an object: `fields` read in document order (unknown keys ignored), then the
/// Required ones checked in declared order. Not an object: "invalid type: {found}, expected
/// {expected}". Fields absent from the object keep their values in `out`.
template <class Record, std::size_t N>
[[nodiscard]] std::expected<Record, Error> read_record(const Value& value, const FieldTable<Record, N>& fields,
                                                       std::string_view expected, Record out = Record{}) {
    auto object = ObjectReader::open(value, expected);
    if (!object) return std::unexpected(std::move(object.error()));
    SeenFields seen;
    if (Status read = read_fields(*object, fields, out, seen); !read) return std::unexpected(std::move(read.error()));
    if (Status complete = check_required(*object, fields, seen); !complete)
        return std::unexpected(std::move(complete.error()));
    return out;
}

/// The array form of a record: exactly N values in declared order (null allowed only where the
/// field is Optional). Any other count fails with "invalid length {count}, expected {expected}",
/// after the values present have been read.
template <class Record, std::size_t N>
[[nodiscard]] Status read_tuple(const ArrayReader& array, const FieldTable<Record, N>& fields, Record& out,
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
