/*
 * Turns the text of one feed message into a ServerMessage variant or an error string. Decoding
 * runs in two stages: the root value is read into an Envelope as an object or a two-element array,
 * then decode_payload picks the payload decoder by the type found. Both forms meet in
 * decode_payload, so the rules for payloads are the same for each. JSON errors pass through fail,
 * which keeps just the message text.
 */
#include "tools/tapewatch-core/sources/websocket/server_message.hpp"

#include <array>
#include <optional>
#include <utility>

#include "platform/json/record.hpp"

namespace tapewatch::core {

namespace json = platform::json;

namespace {

using json::Presence;

enum class Variant { Alert, NewsContext, Status, Ping };
// The names stand in the order of the enumerators in Variant; change both together.
constexpr std::array<std::string_view, 4> VARIANT_NAMES{"Alert", "NewsContext", "Status", "Ping"};
constexpr std::string_view ENVELOPE_NAME = "adjacently tagged enum ServerMessage";

using Decoded = std::expected<ServerMessage, std::string>;

std::unexpected<std::string> fail(const json::Error& error) { return std::unexpected(error.message); }

// "type" and "data" in either order: the payload is held as a value until the type is known.
struct Envelope {
    // The default is only a placeholder, since the field is required and a missing "type" ends
    // decoding before decode_payload.
    Variant type = Variant::Ping;
    std::optional<json::Value> data;  // absent when the envelope had no "data" key; null is kept
};

std::expected<Variant, json::Error> read_variant(const json::Value& v) {
    return json::read_enum<Variant>(v, VARIANT_NAMES, "ServerMessage");
}

json::Status hold_data(const json::Value& v, Envelope& envelope) {
    envelope.data = v;
    return {};
}

// The object form and the array form [type, data] share the table.
constexpr json::FieldTable<Envelope, 2> ENVELOPE_FIELDS{{{
    PLATFORM_JSON_FIELD_WITH(Envelope, type, Presence::Required, read_variant),
    json::Field<Envelope>{"data", Presence::Optional, hold_data},
}}};

constexpr json::FieldTable<StatusMessage, 1> STATUS_FIELDS{{{
    PLATFORM_JSON_FIELD(StatusMessage, connected, Presence::Required),
}}};

Decoded decode_status(const json::Value& data) {
    auto status = json::read_record(data, STATUS_FIELDS, "struct variant ServerMessage::Status");
    if (!status) return fail(status.error());
    return *status;
}

Decoded decode_alert(const json::Value& data) {
    auto row = AlertRow::from_json(data);
    if (!row) return fail(row.error());
    return AlertRowWrapper{std::move(*row)};
}

// `missing_data` positions the error when a variant that needs a payload came without one.
template <class MissingData>
Decoded decode_payload(const Envelope& envelope, MissingData&& missing_data) {
    const std::optional<json::Value>& data = envelope.data;
    // Ping is settled before the check for missing data because it alone may come without a
    // payload. An explicit null counts as no payload; anything else, such as {}, is a type error.
    if (envelope.type == Variant::Ping) {
        if (data && !data->is_null()) return fail(data->invalid_type("unit variant ServerMessage::Ping"));
        return PingMessage{};
    }
    // Only an absent key counts as missing. With {"type":"Alert","data":null} the optional holds a
    // null value, so the row decoder rejects it instead.
    if (!data) return fail(missing_data());
    switch (envelope.type) {
        case Variant::Alert: return decode_alert(*data);
        case Variant::NewsContext: {
            auto news = quorvalis::types::NewsContext::from_json(*data);
            if (!news) return fail(news.error());
            return std::move(*news);
        }
        case Variant::Status: return decode_status(*data);
        // Ping has returned above; the case is listed so that the switch names each enumerator.
        case Variant::Ping: break;
    }
    return PingMessage{};
}

Decoded decode_array(const json::Value& root) {
    auto array = json::ArrayReader::open(root, ENVELOPE_NAME);
    if (!array) return fail(array.error());
    // The length is checked before either element is read.
    if (array->size() != 2) return fail(root.invalid_length(array->size(), ENVELOPE_NAME));
    Envelope envelope;
    if (json::Status read = json::read_tuple(*array, ENVELOPE_FIELDS, envelope, ENVELOPE_NAME); !read)
        return fail(read.error());
    return decode_payload(envelope, [&] { return root.invalid_length(1, ENVELOPE_NAME); });
}

Decoded decode_root(const json::Value& root) {
    // Only an array takes the tuple path. A string or number goes on to ObjectReader, whose open
    // reports the wrong type.
    if (root.kind() == json::Kind::Array) return decode_array(root);
    auto object = json::ObjectReader::open(root, ENVELOPE_NAME);
    if (!object) return fail(object.error());
    Envelope envelope;
    json::SeenFields seen;
    if (json::Status read = json::read_fields(*object, ENVELOPE_FIELDS, envelope, seen); !read)
        return fail(read.error());
    // Checked after all keys are read, because "type" may come last. "data" is optional here, as
    // whether it is needed depends on the type.
    if (json::Status complete = json::check_required(*object, ENVELOPE_FIELDS, seen); !complete)
        return fail(complete.error());
    return decode_payload(envelope, [&] { return object->missing("data"); });
}

}  // namespace

std::expected<ServerMessage, std::string> ServerMessageDecoder::decode(std::string_view text) {
    auto root = parser_.parse(text);
    if (!root) return fail(root.error());
    return decode_root(*root);
}

std::expected<ServerMessage, std::string> decode_server_message(std::string_view text) {
    // Built on a thread's first call and kept for its later ones, so threads share no parser and
    // need no lock.
    thread_local ServerMessageDecoder decoder;
    return decoder.decode(text);
}

}  // namespace tapewatch::core
