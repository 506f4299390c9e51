// Decoding an alert row from the JSON object the WebSocket server sends. The server formatted the
// row already; nothing here recomputes a value, it only checks kinds and presence.

#include <array>
#include <string_view>
#include <utility>

#include "platform/json/decode.hpp"
#include "platform/time/time.hpp"
#include "tools/tapewatch-core/formatter.hpp"

namespace tapewatch::core {
namespace {

namespace json = platform::json;
namespace qt = quorvalis::types;

// Each enumerator's value is the position of its key in KEYS, so SYMBOL is 2 and KEYS[2] is
// "symbol". from_json casts the index it finds straight to Field, so the two lists must keep the
// same order. A new field needs an entry at the same place in both and a case in read_field, plus
// one in REQUIRED if a row may not come without it.
enum Field : int {
    TIMESTAMP,
    BAR_TIMESTAMP,
    SYMBOL,
    ALERT_TYPE,
    ALERT_TYPE_CODE,
    ALERT_TYPE_DISPLAY,
    PRICE,
    MOVE_AMOUNT,
    MOVE_PERCENT,
    VOLUME,
    VOLUME_DISPLAY,
    VOLUME_RATIO,
    TIER,
    TIER_DISPLAY,
    DETAILS,
    COUNTRY,
    FLOAT_DISPLAY,
    FLOAT_SHARES,
    SHORT_PERCENT,
    REVERSE_SPLIT_DATE,
    MARKET_CAP_DISPLAY,
    COMPANY_NAME,
    SECTOR,
    INDUSTRY,
    DATA_SOURCE,
    RECOMMENDATION,
    CONFIDENCE_SCORE,
    HISTORICAL_WIN_RATE,
    SAMPLE_SIZE,
    REASONING,
    REVERSAL_SIGNALS,
    BREAKING_NEWS_KEYWORDS,
    HAS_BREAKING_NEWS,
    NEWS_SENTIMENT,
    LATEST_NEWS_TS,
    NEWS_HEADLINE,
    SUBSCRIPTION_TYPE,
    BREAK_COUNT,
    ACCELERATION_RATIO,
    BREAK_VELOCITY,
    MOVE_FROM_CLOSE,
};

// Indexed by Field, in both directions: a member's key is looked up here to get its field, and a
// missing field's name is read back from here. The explicit length of 41 stops a surplus key from
// compiling, but a forgotten one would only leave an empty key at the end, and one put in the
// wrong place would send values to the wrong member.
constexpr std::array<std::string_view, 41> KEYS{
    "timestamp",          "bar_timestamp",       "symbol",          "alert_type",        "alert_type_code",
    "alert_type_display", "price",               "move_amount",     "move_percent",      "volume",
    "volume_display",     "volume_ratio",        "tier",            "tier_display",      "details",
    "country",            "float_display",       "float_shares",    "short_percent",     "reverse_split_date",
    "market_cap_display", "company_name",        "sector",          "industry",          "data_source",
    "recommendation",     "confidence_score",    "historical_win_rate", "sample_size",   "reasoning",
    "reversal_signals",   "breaking_news_keywords", "has_breaking_news", "news_sentiment", "latest_news_ts",
    "news_headline",      "subscription_type",   "break_count",     "acceleration_ratio", "break_velocity",
    "move_from_close",
};

// The order here decides which missing field is reported: a row without "symbol" and "price" fails
// on "symbol", wherever the other keys stood. Fields not listed, such as BAR_TIMESTAMP or
// BREAK_COUNT, may be absent and then keep the default of AlertRow.
constexpr std::array<Field, 17> REQUIRED{
    TIMESTAMP, SYMBOL,       ALERT_TYPE,   ALERT_TYPE_CODE, ALERT_TYPE_DISPLAY, PRICE,          MOVE_AMOUNT,
    MOVE_PERCENT, VOLUME,    VOLUME_DISPLAY, VOLUME_RATIO, TIER,              TIER_DISPLAY,   DETAILS,
    RECOMMENDATION, CONFIDENCE_SCORE, REASONING,
};

// Two steps, of which only the first can fail: the instant is read as sent, then converted with
// the local zone of this machine. The same JSON can therefore give different local times on two
// terminals.
std::expected<LocalDateTime, json::Error> read_local(const json::Value& value) {
    auto instant = json::read_instant(value);
    if (!instant) return std::unexpected(std::move(instant.error()));
    return platform::time::to_local(*instant);
}

// One character means one code point, whatever its length in bytes.
std::expected<char32_t, json::Error> read_char(const json::Value& value) {
    std::string_view text;
    // The kind is tested first, so the string is extracted only from a JSON string; a number or
    // null is reported as a wrong type, not as a bad value.
    if (value.kind() != json::Kind::String || value.element().get_string().get(text) != simdjson::SUCCESS) {
        return std::unexpected(value.invalid_type("a character"));
    }
    // The parser has validated the UTF-8, so the lead byte gives the length.
    const auto lead = text.empty() ? 0U : static_cast<unsigned char>(text[0]);
    // The lead byte's range gives the length of the sequence: below 0x80 one byte, below 0xE0 two,
    // below 0xF0 three, otherwise four. For "é", bytes C3 A9, the lead 0xC3 gives 2.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The size must be exactly that of the first code point, which refuses longer texts: "HL" has
    // the lead 0x48, so length 1, but two bytes.
    if (text.empty() || text.size() != length) return std::unexpected(value.invalid_value("a character"));
    // The mask drops the length marker from the lead byte, then each following byte adds its low
    // six bits. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9, the code point of "é".
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return c;
}

// Writes one member into the row field of its own type, with a reader passed along where the type
// alone does not say how to decode. The switch has no default, so a compiler that checks enum
// switches can point out a Field without a case.
json::Status read_field(Field field, const json::Value& v, AlertRow& row) {
    switch (field) {
        case TIMESTAMP: return json::read_into(v, row.timestamp, read_local);
        case BAR_TIMESTAMP: return json::read_into(v, row.bar_timestamp, read_local);
        case SYMBOL: return json::read_into(v, row.symbol);
        case ALERT_TYPE:
            return json::read_into(v, row.alert_type, [](const json::Value& x) {
                return json::read_enum<qt::AlertType>(x, qt::ALERT_TYPE_WIRE_NAMES, "AlertType");
            });
        case ALERT_TYPE_CODE: return json::read_into(v, row.alert_type_code, read_char);
        case ALERT_TYPE_DISPLAY: return json::read_into(v, row.alert_type_display);
        case PRICE: return json::read_into(v, row.price);
        case MOVE_AMOUNT: return json::read_into(v, row.move_amount);
        case MOVE_PERCENT: return json::read_into(v, row.move_percent);
        case VOLUME: return json::read_into(v, row.volume);
        case VOLUME_DISPLAY: return json::read_into(v, row.volume_display);
        case VOLUME_RATIO: return json::read_into(v, row.volume_ratio);
        case TIER:
            return json::read_into(v, row.tier, [](const json::Value& x) {
                return json::read_enum<qt::QualityTier>(x, qt::QUALITY_TIER_WIRE_NAMES, "QualityTier");
            });
        case TIER_DISPLAY: return json::read_into(v, row.tier_display);
        case DETAILS: return json::read_into(v, row.details);
        case COUNTRY: return json::read_into(v, row.country);
        case FLOAT_DISPLAY: return json::read_into(v, row.float_display);
        case FLOAT_SHARES: return json::read_into(v, row.float_shares);
        case SHORT_PERCENT: return json::read_into(v, row.short_percent);
        // Unlike the two timestamps this is read without read_local and stays an Instant. A date
        // sent as midnight UTC would otherwise show as the day before in any zone west of UTC.
        case REVERSE_SPLIT_DATE: return json::read_into(v, row.reverse_split_date);
        case MARKET_CAP_DISPLAY: return json::read_into(v, row.market_cap_display);
        case COMPANY_NAME: return json::read_into(v, row.company_name);
        case SECTOR: return json::read_into(v, row.sector);
        case INDUSTRY: return json::read_into(v, row.industry);
        case DATA_SOURCE: return json::read_into(v, row.data_source);
        case RECOMMENDATION:
            return json::read_into(v, row.recommendation, [](const json::Value& x) {
                return json::read_enum<qt::TradeRecommendation>(x, qt::TRADE_RECOMMENDATION_WIRE_NAMES,
                                                                "TradeRecommendation");
            });
        case CONFIDENCE_SCORE: return json::read_into(v, row.confidence_score);
        case HISTORICAL_WIN_RATE: return json::read_into(v, row.historical_win_rate);
        case SAMPLE_SIZE: return json::read_into(v, row.sample_size);
        case REASONING: return json::read_into(v, row.reasoning);
        case REVERSAL_SIGNALS: return json::read_into(v, row.reversal_signals);
        case BREAKING_NEWS_KEYWORDS: return json::read_into(v, row.breaking_news_keywords);
        case HAS_BREAKING_NEWS: return json::read_into(v, row.has_breaking_news);
        case NEWS_SENTIMENT: return json::read_into(v, row.news_sentiment);
        // Kept as text: the row holds this time as a string, so it is neither converted to local
        // time nor turned into an Instant.
        case LATEST_NEWS_TS: return json::read_into(v, row.latest_news_ts);
        case NEWS_HEADLINE: return json::read_into(v, row.news_headline);
        case SUBSCRIPTION_TYPE: return json::read_into(v, row.subscription_type);
        case BREAK_COUNT: return json::read_into(v, row.break_count);
        case ACCELERATION_RATIO: return json::read_into(v, row.acceleration_ratio);
        case BREAK_VELOCITY: return json::read_into(v, row.break_velocity);
        case MOVE_FROM_CLOSE: return json::read_into(v, row.move_from_close);
    }
    return {};
}

}  // namespace

// Members are handled in the order the document has them, so a bad value is reported before any
// missing field is looked for. The row is local and returned only at the end, so an error discards
// what was filled in.
std::expected<AlertRow, json::Error> AlertRow::from_json(const json::Value& value) {
    auto object = json::ObjectReader::open(value, "struct AlertRow");
    if (!object) return std::unexpected(std::move(object.error()));
    // Every field starts at its default: empty lists, false, none.
    AlertRow row;
    json::SeenFields seen;
    for (const json::Member& member : *object) {
        const int field = json::field_index(KEYS, member.key);
        // Skipped before the bookkeeping, so a key this build does not know can neither fail the
        // row nor count as seen.
        if (field < 0) continue;
        // The value is read only once `mark` has accepted the member; a refusal from either step
        // ends the decoding with that error.
        json::Status status = seen.mark(field, member);
        if (status) status = read_field(static_cast<Field>(field), member.value, row);
        if (!status) return std::unexpected(std::move(status.error()));
    }
    // Has to wait until the whole object is read, since the keys may come in any order.
    for (const Field field : REQUIRED) {
        if (!seen.has(field)) return std::unexpected(object->missing(KEYS[field]));
    }
    return row;
}

std::expected<AlertRow, json::Error> AlertRow::from_json_bytes(std::string_view text) {
    // One parser per thread, reused from call to call, so threads never share one. The row owns
    // its texts and stays valid when the next call parses another document.
    thread_local json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return from_json(*root);
}

}  // namespace tapewatch::core
