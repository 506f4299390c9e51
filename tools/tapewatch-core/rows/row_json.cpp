// Decoding an alert row from the JSON object the WebSocket server sends. The server formatted the
// row already; nothing here recomputes a value, it only checks kinds and presence.

#include <array>
#include <string_view>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/text/utf8.hpp"
#include "platform/time/time.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"
#include "types/alerts/enum_readers.hpp"

namespace tapewatch::core {
namespace {

namespace json = platform::json;
namespace qt = quorvalis::types;

using json::Presence;

// Only the instant survives from the text: the offset written there is used to find it, then the
// local zone supplies the offset kept in the row. With New York as the local zone,
// "2025-03-14T13:45:00Z" gives 13:45 UTC with an offset of -4 hours. A failed read is passed on
// unchanged, so the caller sees the error of the instant reader.
std::expected<LocalDateTime, json::Error> read_local(const json::Value& value) {
    auto instant = json::read_instant(value);
    if (!instant) return std::unexpected(std::move(instant.error()));
    return platform::time::to_local(*instant);
}

// One character means one code point, whatever its length in bytes.
std::expected<char32_t, json::Error> read_char(const json::Value& value) {
    std::string_view text;
    // The kind is checked before the content, so the number 72 is refused as an invalid type,
    // while an empty or too long string is refused as an invalid value.
    if (!value.get_string(text)) return std::unexpected(value.invalid_type("a character"));
    // The parser has validated the UTF-8: one decode tells whether the text is one character.
    if (text.empty()) return std::unexpected(value.invalid_value("a character"));
    const platform::text::Decoded decoded = platform::text::decode(text);
    // The decoder reads one code point from the front and reports its length in bytes; comparing
    // that with the whole size refuses anything left over. "HB" decodes to a length of 1 out of 2
    // and is refused, while "é" decodes to 2 out of 2 and passes.
    if (decoded.status != platform::text::DecodeStatus::Ok || decoded.length != text.size())
        return std::unexpected(value.invalid_value("a character"));
    return decoded.code_point;
}

// Declared order is the order of the missing-field check. Every field not Required starts at its
// default: empty lists, false, none.
constexpr json::FieldTable<AlertRow, 41> ROW_FIELDS{{{
    PLATFORM_JSON_FIELD_WITH(AlertRow, timestamp, Presence::Required, read_local),
    PLATFORM_JSON_FIELD_WITH(AlertRow, bar_timestamp, Presence::Optional, read_local),
    PLATFORM_JSON_FIELD(AlertRow, symbol, Presence::Required),
    PLATFORM_JSON_FIELD_WITH(AlertRow, alert_type, Presence::Required, qt::read_alert_type),
    PLATFORM_JSON_FIELD_WITH(AlertRow, alert_type_code, Presence::Required, read_char),
    PLATFORM_JSON_FIELD(AlertRow, alert_type_display, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, price, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, move_amount, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, move_percent, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, volume, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, volume_display, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, volume_ratio, Presence::Required),
    PLATFORM_JSON_FIELD_WITH(AlertRow, tier, Presence::Required, qt::read_quality_tier),
    PLATFORM_JSON_FIELD(AlertRow, tier_display, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, details, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, country, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, float_display, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, float_shares, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, short_percent, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, reverse_split_date, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, market_cap_display, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, company_name, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, sector, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, industry, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, data_source, Presence::Optional),
    PLATFORM_JSON_FIELD_WITH(AlertRow, recommendation, Presence::Required, qt::read_recommendation),
    PLATFORM_JSON_FIELD(AlertRow, confidence_score, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, historical_win_rate, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, sample_size, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, reasoning, Presence::Required),
    PLATFORM_JSON_FIELD(AlertRow, reversal_signals, Presence::Defaulted),
    PLATFORM_JSON_FIELD(AlertRow, breaking_news_keywords, Presence::Defaulted),
    PLATFORM_JSON_FIELD(AlertRow, has_breaking_news, Presence::Defaulted),
    PLATFORM_JSON_FIELD(AlertRow, news_sentiment, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, latest_news_ts, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, news_headline, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, subscription_type, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, break_count, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, acceleration_ratio, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, break_velocity, Presence::Optional),
    PLATFORM_JSON_FIELD(AlertRow, move_from_close, Presence::Optional),
}}};

}  // namespace

// The table drives the whole decoding, so a new field of the row needs an entry there, and the
// table's size changed with it. The text passed last is what an error names as expected when the
// value is not an object, as in "expected struct AlertRow". The value may be the root of a
// document or a member inside a larger one.
std::expected<AlertRow, json::Error> AlertRow::from_json(const json::Value& value) {
    return json::read_record(value, ROW_FIELDS, "struct AlertRow");
}

// Parses a complete text and hands its root to from_json, so both entry points apply the same
// field rules. Text that does not parse returns the parser's error before any field is looked at.
std::expected<AlertRow, json::Error> AlertRow::from_json_bytes(std::string_view text) {
    // One parser is kept per thread and used again by later calls there, so concurrent calls from
    // different threads do not share its state.
    thread_local json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return from_json(*root);
}

}  // namespace tapewatch::core
