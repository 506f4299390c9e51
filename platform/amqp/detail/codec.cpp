/*
 * Converts field values, arrays, tables and message properties between our types and rabbitmq-c's
 * structures. Encoding borrows: strings become views into the source and containers are allocated
 * from the caller's pool, so both must outlive the use of the result. Decoding copies into owned
 * strings and containers, so its result does not depend on the library's memory. Containers may
 * nest, which is why the value and container functions call each other recursively.
 */
#include "platform/amqp/detail/codec.hpp"

#include <cstring>
#include <type_traits>

namespace platform::amqp::detail {
namespace {

// Declared ahead because arrays convert their elements with it, and it converts arrays in turn.
amqp_field_value_t to_amqp(const FieldValue& value, amqp_pool_t& pool);

amqp_array_t to_amqp_array(const FieldArray& array, amqp_pool_t& pool) {
    amqp_array_t out{};
    out.num_entries = static_cast<int>(array.size());
    // An empty array still asks for room for one entry, which avoids a zero-sized request;
    // num_entries stays 0, so that slot is not part of the array.
    out.entries = static_cast<amqp_field_value_t*>(
        amqp_pool_alloc(&pool, sizeof(amqp_field_value_t) * (array.empty() ? 1 : array.size())));
    for (std::size_t i = 0; i < array.size(); ++i) out.entries[i] = to_amqp(array[i], pool);
    return out;
}

// The alternative held by the variant alone picks the wire kind, with no widening: an int8_t of 5
// goes out as I8, not I64. The chain has no final else, so a new alternative in FieldValue needs a
// branch of its own here.
amqp_field_value_t to_amqp(const FieldValue& value, amqp_pool_t& pool) {
    amqp_field_value_t out{};
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.kind = AMQP_FIELD_KIND_VOID;
            } else if constexpr (std::is_same_v<T, bool>) {
                out.kind = AMQP_FIELD_KIND_BOOLEAN;
                out.value.boolean = v ? 1 : 0;
            } else if constexpr (std::is_same_v<T, std::int8_t>) {
                out.kind = AMQP_FIELD_KIND_I8;
                out.value.i8 = v;
            } else if constexpr (std::is_same_v<T, std::uint8_t>) {
                out.kind = AMQP_FIELD_KIND_U8;
                out.value.u8 = v;
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
                out.kind = AMQP_FIELD_KIND_I16;
                out.value.i16 = v;
            } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                out.kind = AMQP_FIELD_KIND_U16;
                out.value.u16 = v;
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                out.kind = AMQP_FIELD_KIND_I32;
                out.value.i32 = v;
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                out.kind = AMQP_FIELD_KIND_U32;
                out.value.u32 = v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.kind = AMQP_FIELD_KIND_I64;
                out.value.i64 = v;
            } else if constexpr (std::is_same_v<T, float>) {
                out.kind = AMQP_FIELD_KIND_F32;
                out.value.f32 = v;
            } else if constexpr (std::is_same_v<T, double>) {
                out.kind = AMQP_FIELD_KIND_F64;
                out.value.f64 = v;
            } else if constexpr (std::is_same_v<T, Decimal>) {
                // The scale counts decimal places: 12.34 is scale 2 with digits 1234.
                out.kind = AMQP_FIELD_KIND_DECIMAL;
                out.value.decimal = amqp_decimal_t{v.scale, v.digits};
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Text is sent as a view into the source value, without a copy. Since decoding
                // maps byte fields to std::string as well, a byte field that is decoded and
                // encoded again leaves as UTF8.
                out.kind = AMQP_FIELD_KIND_UTF8;
                out.value.bytes = bytes_of(v);
            } else if constexpr (std::is_same_v<T, Timestamp>) {
                // The separate Timestamp type keeps a point in time from being sent as a plain
                // integer.
                out.kind = AMQP_FIELD_KIND_TIMESTAMP;
                out.value.u64 = v.seconds;
            } else if constexpr (std::is_same_v<T, FieldArray>) {
                out.kind = AMQP_FIELD_KIND_ARRAY;
                out.value.array = to_amqp_array(v, pool);
            } else if constexpr (std::is_same_v<T, FieldTable>) {
                out.kind = AMQP_FIELD_KIND_TABLE;
                // The qualification matters: inside this unnamed namespace the FieldValue overload
                // hides the table one, so a plain to_amqp would not find it.
                out.value.table = detail::to_amqp(v, pool);
            }
        },
        value.value);
    return out;
}

// The reverse of the value encoder, keyed on the kind tag. Only the union member that belongs to
// the tag may be read, so each case has to name the matching one.
FieldValue from_amqp(const amqp_field_value_t& v) {
    switch (v.kind) {
        case AMQP_FIELD_KIND_BOOLEAN: return FieldValue(v.value.boolean != 0);
        case AMQP_FIELD_KIND_I8: return FieldValue(v.value.i8);
        case AMQP_FIELD_KIND_U8: return FieldValue(v.value.u8);
        case AMQP_FIELD_KIND_I16: return FieldValue(v.value.i16);
        case AMQP_FIELD_KIND_U16: return FieldValue(v.value.u16);
        case AMQP_FIELD_KIND_I32: return FieldValue(v.value.i32);
        case AMQP_FIELD_KIND_U32: return FieldValue(v.value.u32);
        case AMQP_FIELD_KIND_I64: return FieldValue(v.value.i64);
        // 'L' has no type of its own here; its values fit the unsigned reading of 'l' only up to
        // 2^63, which is what RabbitMQ sends anyway.
        case AMQP_FIELD_KIND_U64: return FieldValue(static_cast<std::int64_t>(v.value.u64));
        case AMQP_FIELD_KIND_F32: return FieldValue(v.value.f32);
        case AMQP_FIELD_KIND_F64: return FieldValue(v.value.f64);
        case AMQP_FIELD_KIND_DECIMAL: return FieldValue(Decimal{v.value.decimal.decimals, v.value.decimal.value});
        case AMQP_FIELD_KIND_UTF8:
        // The string is built from pointer and length, so embedded zero bytes survive, and it owns
        // its data once the library's buffer is reused.
        case AMQP_FIELD_KIND_BYTES: return FieldValue(std::string(view_of(v.value.bytes)));
        case AMQP_FIELD_KIND_TIMESTAMP: return FieldValue(Timestamp{v.value.u64});
        case AMQP_FIELD_KIND_ARRAY: {
            FieldArray array;
            array.reserve(static_cast<std::size_t>(v.value.array.num_entries));
            for (int i = 0; i < v.value.array.num_entries; ++i) {
                array.push_back(from_amqp(v.value.array.entries[i]));
            }
            return FieldValue(std::move(array));
        }
        case AMQP_FIELD_KIND_TABLE: return FieldValue(detail::from_amqp(v.value.table));
        // A void field lands here, and so does a kind with no case above: it becomes an empty
        // value and the rest of the table is still decoded.
        default: return FieldValue();
    }
}

// Returns a view of the string, not a copy, so the Properties must outlive the encoded structure.
// The flag is set whenever the optional is filled, even with an empty string, which keeps "present
// but empty" apart from "absent".
amqp_bytes_t copy_bytes(const std::optional<std::string>& s, amqp_flags_t flag, amqp_flags_t& flags) {
    if (!s) return amqp_empty_bytes;
    flags |= flag;
    return bytes_of(*s);
}

// The flag decides, not the length: without it the result is nullopt, and with it a zero-length
// value becomes an empty string.
std::optional<std::string> read_bytes(const amqp_basic_properties_t& p, amqp_flags_t flag, amqp_bytes_t b) {
    if ((p._flags & flag) == 0) return std::nullopt;
    return std::string(view_of(b));
}

}  // namespace

amqp_table_t to_amqp(const FieldTable& table, amqp_pool_t& pool) {
    amqp_table_t out{};
    const auto& entries = table.entries();
    out.num_entries = static_cast<int>(entries.size());
    // An empty table needs no pool memory: the count is 0 and the entries pointer stays null.
    if (entries.empty()) return out;
    out.entries = static_cast<amqp_table_entry_t*>(amqp_pool_alloc(&pool, sizeof(amqp_table_entry_t) * entries.size()));
    // Key and value are both assigned for each slot, as memory from a recycled pool may still hold
    // old contents.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out.entries[i].key = bytes_of(entries[i].key);
        out.entries[i].value = to_amqp(entries[i].value, pool);
    }
    return out;
}

FieldTable from_amqp(const amqp_table_t& table) {
    FieldTable out;
    for (int i = 0; i < table.num_entries; ++i) {
        out.set(std::string(view_of(table.entries[i].key)), from_amqp(table.entries[i].value));
    }
    return out;
}

void to_amqp(const Properties& p, amqp_basic_properties_t& out, amqp_pool_t& pool) {
    // Clears whatever the caller's structure held, so fields that are absent below do not keep
    // values from an earlier message.
    out = amqp_basic_properties_t{};
    amqp_flags_t flags = 0;
    out.content_type = copy_bytes(p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG, flags);
    out.content_encoding = copy_bytes(p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, flags);
    // A headers table that is present but empty still sets its flag, so it is sent as an empty
    // table.
    if (p.headers) {
        flags |= AMQP_BASIC_HEADERS_FLAG;
        out.headers = to_amqp(*p.headers, pool);
    }
    if (p.delivery_mode) {
        flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        out.delivery_mode = *p.delivery_mode;
    }
    if (p.priority) {
        flags |= AMQP_BASIC_PRIORITY_FLAG;
        out.priority = *p.priority;
    }
    out.correlation_id = copy_bytes(p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG, flags);
    out.reply_to = copy_bytes(p.reply_to, AMQP_BASIC_REPLY_TO_FLAG, flags);
    out.expiration = copy_bytes(p.expiration, AMQP_BASIC_EXPIRATION_FLAG, flags);
    out.message_id = copy_bytes(p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG, flags);
    if (p.timestamp) {
        flags |= AMQP_BASIC_TIMESTAMP_FLAG;
        out.timestamp = *p.timestamp;
    }
    out.type = copy_bytes(p.type, AMQP_BASIC_TYPE_FLAG, flags);
    out.user_id = copy_bytes(p.user_id, AMQP_BASIC_USER_ID_FLAG, flags);
    out.app_id = copy_bytes(p.app_id, AMQP_BASIC_APP_ID_FLAG, flags);
    // The encoder writes only the properties whose bit is set here; a field filled in without its
    // flag would be left out of the message.
    out._flags = flags;
}

Properties from_amqp(const amqp_basic_properties_t& p) {
    Properties out;
    if (p._flags == 0) return out;
    out.content_type = read_bytes(p, AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
    out.content_encoding = read_bytes(p, AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
    // An unflagged field carries no meaning and must not be read as a value: a priority of 0 with
    // its flag decodes to 0, without it to nullopt.
    if (p._flags & AMQP_BASIC_HEADERS_FLAG) out.headers = from_amqp(p.headers);
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.delivery_mode = p.delivery_mode;
    if (p._flags & AMQP_BASIC_PRIORITY_FLAG) out.priority = p.priority;
    out.correlation_id = read_bytes(p, AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
    out.reply_to = read_bytes(p, AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
    out.expiration = read_bytes(p, AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
    out.message_id = read_bytes(p, AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
    if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.timestamp = p.timestamp;
    out.type = read_bytes(p, AMQP_BASIC_TYPE_FLAG, p.type);
    out.user_id = read_bytes(p, AMQP_BASIC_USER_ID_FLAG, p.user_id);
    out.app_id = read_bytes(p, AMQP_BASIC_APP_ID_FLAG, p.app_id);
    return out;
}

}  // namespace platform::amqp::detail
