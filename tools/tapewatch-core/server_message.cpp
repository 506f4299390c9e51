/*
 * Turns one JSON text into a ServerMessage, or into an error string. The text is parsed, the
 * envelope is read as an object with "type" and "data" or as a two-element array, and the
 * resulting tag picks the payload decoder. The first failure ends the decode and comes back as its
 * message text.
 */
#include "tools/tapewatch-core/server_message.hpp"

#include <array>
#include <functional>
#include <optional>
#include <utility>

namespace tapewatch::core {

namespace json = platform::json;

namespace {

enum class Variant { Alert, NewsContext, Status, Ping };
// Same order as Variant: a name's position is its sole link to the enumerator, so reorder or
// extend both together.
constexpr std::array<std::string_view, 4> VARIANT_NAMES{"Alert", "NewsContext", "Status", "Ping"};
// The positions matter: decode_root treats index 0 as the tag and the other index as the payload.
constexpr std::array<std::string_view, 2> ENVELOPE_KEYS{"type", "data"};
constexpr std::array<std::string_view, 1> STATUS_KEYS{"connected"};
constexpr std::string_view ENVELOPE_NAME = "adjacently tagged enum ServerMessage";

using Decoded = std::expected<ServerMessage, std::string>;

std::unexpected<std::string> fail(const json::Error& error) { return std::unexpected(error.message); }

Decoded decode_status(const json::Value& data) {
    auto object = json::ObjectReader::open(data, "struct variant ServerMessage::Status");
    if (!object) return fail(object.error());
    StatusMessage status;
    json::SeenFields seen;
    for (const json::Member& member : *object) {
        const int field = json::field_index(STATUS_KEYS, member.key);
        // Unknown keys are skipped, so extra fields in a status don't make it fail.
        if (field < 0) continue;
        json::Status ok = seen.mark(field, member);
        if (ok) ok = json::read_into(member.value, status.connected);
        if (!ok) return fail(ok.error());
    }
    // Index 0 is "connected" in STATUS_KEYS. An empty object ends here with an error instead of
    // returning a default status.
    if (!seen.has(0)) return fail(object->missing("connected"));
    return status;
}

Decoded decode_alert(const json::Value& data) {
    auto row = AlertRow::from_json(data);
    if (!row) return fail(row.error());
    return AlertRowWrapper{std::move(*row)};
}

// `data` is absent when the envelope had no "data" key; `where` positions a missing-data error.
Decoded decode_payload(Variant variant, const std::optional<json::Value>& data,
                       const std::function<json::Error()>& missing_data) {
    // Ping is settled before the missing-data check because it needs no payload: {"type":"Ping"}
    // and a null "data" both pass, while "data":{} is an error.
    if (variant == Variant::Ping) {
        if (data && !data->is_null()) return fail(data->invalid_type("unit variant ServerMessage::Ping"));
        return PingMessage{};
    }
    if (!data) return fail(missing_data());
    switch (variant) {
    case Variant::Alert:
        return decode_alert(*data);
    case Variant::NewsContext: {
        auto news = quorvalis::types::NewsContext::from_json(*data);
        if (!news) return fail(news.error());
        return std::move(*news);
    }
    case Variant::Status:
        return decode_status(*data);
    case Variant::Ping:
        break;
    }
    return PingMessage{};
}

Decoded decode_array(const json::Value& root) {
    auto array = json::ArrayReader::open(root, ENVELOPE_NAME);
    if (!array) return fail(array.error());
    // Checked before the iterator is read twice below; ["Ping"] fails here, while ["Ping", null]
    // goes through.
    if (array->size() != 2) return fail(root.invalid_length(array->size(), ENVELOPE_NAME));
    auto it = array->begin();
    auto tag = *it;
    auto data = *++it;
    auto variant = json::read_enum<Variant>(tag, VARIANT_NAMES, "ServerMessage");
    if (!variant) return fail(variant.error());
    return decode_payload(*variant, data, [&] { return root.invalid_length(1, ENVELOPE_NAME); });
}

Decoded decode_root(const json::Value& root) {
    if (root.kind() == json::Kind::Array) return decode_array(root);
    auto object = json::ObjectReader::open(root, ENVELOPE_NAME);
    if (!object) return fail(object.error());

    std::optional<Variant> variant;
    std::optional<json::Value> data;
    json::SeenFields seen;
    for (const json::Member& member : *object) {
        const int field = json::field_index(ENVELOPE_KEYS, member.key);
        if (field < 0) continue;
        json::Status ok = seen.mark(field, member);
        if (!ok) return fail(ok.error());
        if (field == 0) {
            auto tag = json::read_enum<Variant>(member.value, VARIANT_NAMES, "ServerMessage");
            if (!tag) return fail(tag.error());
            variant = *tag;
        } else {
            // Held until the type is known: the type may come after it.
            data = member.value;
        }
    }
    // Checked after the whole object is walked, since keys come in any order. For
    // {"data":5,"type":"Status"} the 5 is held, the tag is read, and decode_status then rejects
    // the 5.
    if (!variant) return fail(object->missing("type"));
    return decode_payload(*variant, data, [&] { return object->missing("data"); });
}

}  // namespace

std::expected<ServerMessage, std::string> ServerMessageDecoder::decode(std::string_view text) {
    auto root = parser_.parse(text);
    if (!root) return fail(root.error());
    return decode_root(*root);
}

std::expected<ServerMessage, std::string> decode_server_message(std::string_view text) {
    // One decoder per thread keeps its parser between calls, so concurrent callers share no parser
    // and need no lock.
    thread_local ServerMessageDecoder decoder;
    return decoder.decode(text);
}

}  // namespace tapewatch::core
