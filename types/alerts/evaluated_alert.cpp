#include "types/alerts/evaluated_alert.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/json/record.hpp"
#include "types/alerts/enum_readers.hpp"

namespace quorvalis::types {
namespace {

namespace json = platform::json;
using json::Presence;

json::Status read_details(const json::Value& v, AlertDetails& out);

constexpr json::FieldTable<EvaluatedAlert, 7> EVALUATED_FIELDS{{{
    PLATFORM_JSON_FIELD_WITH(EvaluatedAlert, recommendation, Presence::Required, read_recommendation),
    PLATFORM_JSON_FIELD(EvaluatedAlert, confidence_score, Presence::Required),
    PLATFORM_JSON_FIELD(EvaluatedAlert, total_points, Presence::Defaulted),
    PLATFORM_JSON_FIELD(EvaluatedAlert, historical_win_rate, Presence::Optional),
    PLATFORM_JSON_FIELD(EvaluatedAlert, sample_size, Presence::Optional),
    PLATFORM_JSON_FIELD(EvaluatedAlert, reasoning, Presence::Required),
    PLATFORM_JSON_FIELD(EvaluatedAlert, evaluation_latency_us, Presence::Required),
}}};

constexpr json::FieldTable<EnrichedAlert, 26> ENRICHED_FIELDS{{{
    PLATFORM_JSON_FIELD_WITH(EnrichedAlert, quality_tier, Presence::Required, read_quality_tier),
    PLATFORM_JSON_FIELD(EnrichedAlert, company_name, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, industry, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, sector, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, avg_volume, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, gap_percent, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, previous_close, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, session_open, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, short_percent, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, market_cap, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, country, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, float_shares, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, true_hod, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, watchlist_source, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, reverse_split_date, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, is_etf, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, shortable_indicator, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, shortable_shares, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, dollar_volume, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, has_breaking_news, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, breaking_news_keywords, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, news_sentiment, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, latest_news_ts, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, news_headline, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, is_contract_news, Presence::Optional),
    PLATFORM_JSON_FIELD(EnrichedAlert, subscription_type, Presence::Optional),
}}};

constexpr json::FieldTable<Alert, 9> ALERT_FIELDS{{{
    PLATFORM_JSON_FIELD(Alert, symbol, Presence::Required),
    PLATFORM_JSON_FIELD(Alert, timestamp, Presence::Required),
    PLATFORM_JSON_FIELD_WITH(Alert, alert_type, Presence::Required, read_alert_type),
    PLATFORM_JSON_FIELD(Alert, price, Presence::Required),
    PLATFORM_JSON_FIELD(Alert, volume, Presence::Required),
    PLATFORM_JSON_FIELD(Alert, volume_ratio, Presence::Required),
    PLATFORM_JSON_FIELD_WITH(Alert, session, Presence::Required, read_session),
    PLATFORM_JSON_FIELD_INTO(Alert, details, Presence::Required, read_details),
    PLATFORM_JSON_FIELD(Alert, data_source, Presence::Optional),
}}};

constexpr json::FieldTable<HodBreak, 6> HOD_BREAK_FIELDS{{{
    PLATFORM_JSON_FIELD(HodBreak, previous_hod, Presence::Required),
    PLATFORM_JSON_FIELD(HodBreak, percent_above_hod, Presence::Required),
    PLATFORM_JSON_FIELD(HodBreak, break_count, Presence::Required),
    PLATFORM_JSON_FIELD(HodBreak, bar_timestamp, Presence::Optional),
    PLATFORM_JSON_FIELD(HodBreak, first_break_ts, Presence::Optional),
    PLATFORM_JSON_FIELD(HodBreak, acceleration_ratio, Presence::Optional),
}}};

constexpr json::FieldTable<LodBreak, 5> LOD_BREAK_FIELDS{{{
    PLATFORM_JSON_FIELD(LodBreak, previous_lod, Presence::Required),
    PLATFORM_JSON_FIELD(LodBreak, percent_below_lod, Presence::Required),
    PLATFORM_JSON_FIELD(LodBreak, break_count, Presence::Required),
    PLATFORM_JSON_FIELD(LodBreak, bar_timestamp, Presence::Optional),
    PLATFORM_JSON_FIELD(LodBreak, first_break_ts, Presence::Optional),
}}};

constexpr json::FieldTable<VolumeAcceleration, 7> VOLUME_ACCELERATION_FIELDS{{{
    PLATFORM_JSON_FIELD(VolumeAcceleration, acceleration_ratio, Presence::Required),
    PLATFORM_JSON_FIELD(VolumeAcceleration, early_volume_avg, Presence::Required),
    PLATFORM_JSON_FIELD(VolumeAcceleration, recent_volume_avg, Presence::Required),
    PLATFORM_JSON_FIELD(VolumeAcceleration, recent_volume_total, Presence::Required),
    PLATFORM_JSON_FIELD(VolumeAcceleration, window_seconds, Presence::Required),
    PLATFORM_JSON_FIELD(VolumeAcceleration, price_change_pct, Presence::Optional),
    PLATFORM_JSON_FIELD(VolumeAcceleration, bar_timestamp, Presence::Optional),
}}};

constexpr json::FieldTable<TopReversal, 7> TOP_REVERSAL_FIELDS{{{
    PLATFORM_JSON_FIELD(TopReversal, tier, Presence::Required),
    PLATFORM_JSON_FIELD(TopReversal, gain_from_recent_low_pct, Presence::Required),
    PLATFORM_JSON_FIELD(TopReversal, hod, Presence::Required),
    PLATFORM_JSON_FIELD(TopReversal, hod_breaks, Presence::Required),
    PLATFORM_JSON_FIELD(TopReversal, signals, Presence::Required),
    PLATFORM_JSON_FIELD(TopReversal, rsi, Presence::Optional),
    PLATFORM_JSON_FIELD(TopReversal, message, Presence::Required),
}}};

constexpr json::FieldTable<BottomReversal, 7> BOTTOM_REVERSAL_FIELDS{{{
    PLATFORM_JSON_FIELD(BottomReversal, tier, Presence::Required),
    PLATFORM_JSON_FIELD(BottomReversal, decline_from_recent_high_pct, Presence::Required),
    PLATFORM_JSON_FIELD(BottomReversal, lod, Presence::Required),
    PLATFORM_JSON_FIELD(BottomReversal, lod_breaks, Presence::Required),
    PLATFORM_JSON_FIELD(BottomReversal, signals, Presence::Required),
    PLATFORM_JSON_FIELD(BottomReversal, rsi, Presence::Optional),
    PLATFORM_JSON_FIELD(BottomReversal, message, Presence::Required),
}}};

// The members of a details object other than its tag; "type" is not a field of any variant.
struct UntaggedMembers {
    const json::ObjectReader& object;

    struct iterator {
        json::ObjectReader::iterator it, end;
        void skip_tag() {
            while (it != end && (*it).key == "type") ++it;
        }
        json::Member operator*() const { return *it; }
        iterator& operator++() {
            ++it;
            skip_tag();
            return *this;
        }
        bool operator==(const iterator& other) const { return it == other.it; }
    };
    iterator begin() const {
        iterator i{object.begin(), object.end()};
        i.skip_tag();
        return i;
    }
    iterator end() const { return iterator{object.end(), object.end()}; }
};

// The variant is built where it stays: on failure the whole record is dropped anyway.
template <class Variant, std::size_t N>
json::Status read_variant(const json::ObjectReader& object, const json::FieldTable<Variant, N>& fields,
                          AlertDetails& details) {
    Variant& out = details.emplace<Variant>();
    json::SeenFields seen;
    if (auto s = json::read_fields(UntaggedMembers{object}, fields, out, seen); !s) return s;
    return json::check_required(object, fields, seen);
}

json::Status read_details(const json::Value& v, AlertDetails& out) {
    auto object = json::ObjectReader::open(v, "internally tagged enum AlertDetails");
    if (!object) return std::unexpected(std::move(object.error()));

    // The tag may stand anywhere among the members; it is found first.
    std::optional<json::Member> tag;
    for (const json::Member& member : *object) {
        if (member.key != "type") continue;
        if (tag) return std::unexpected(member.value.error_at(json::Value::Spot::KeyEnd, "duplicate field `type`"));
        tag = member;
    }
    if (!tag) return std::unexpected(object->missing("type"));

    std::size_t variant = 0;
    const json::Value& t = tag->value;
    switch (t.kind()) {
        case json::Kind::String: {
            std::string_view name;
            (void)t.get_string(name);  // a string, as its kind says
            const int index = json::field_index(ALERT_TYPE_WIRE_NAMES, name);
            if (index < 0) return std::unexpected(t.error(json::unknown_variant_text(name, ALERT_TYPE_WIRE_NAMES)));
            variant = static_cast<std::size_t>(index);
            break;
        }
        case json::Kind::Integer:
        case json::Kind::UnsignedInteger: {
            // The ordinal form of the tag.
            auto ordinal = json::read_u64(t);
            if (!ordinal || *ordinal >= ALERT_TYPE_WIRE_NAMES.size())
                return std::unexpected(t.invalid_value("variant index 0 <= i < 5"));
            variant = static_cast<std::size_t>(*ordinal);
            break;
        }
        default: return std::unexpected(t.invalid_type("variant identifier"));
    }

    switch (static_cast<AlertType>(variant)) {
        case AlertType::HodBreak: return read_variant(*object, HOD_BREAK_FIELDS, out);
        case AlertType::LodBreak: return read_variant(*object, LOD_BREAK_FIELDS, out);
        case AlertType::VolumeAcceleration: return read_variant(*object, VOLUME_ACCELERATION_FIELDS, out);
        case AlertType::TopReversal: return read_variant(*object, TOP_REVERSAL_FIELDS, out);
        case AlertType::BottomReversal: return read_variant(*object, BOTTOM_REVERSAL_FIELDS, out);
    }
    return std::unexpected(t.invalid_value("variant index 0 <= i < 5"));
}

// The three records share one JSON object. Decoding is defined level by level: the alert's own
// keys first (and their required-key check), then the enrichment's keys among the rest, then the
// alert's; so a fault of an outer level, or a missing outer key, is reported before anything about
// an inner one, and within a level the first fault in document order wins. One walk gives the same
// result: every member goes to its level at once, each level keeps its first fault, and a fault
// makes the walk ignore its own and the inner levels from then on.
constexpr std::size_t EVALUATED_COUNT = EVALUATED_FIELDS.size();
constexpr std::size_t ENRICHED_COUNT = ENRICHED_FIELDS.size();
constexpr std::size_t ALERT_COUNT = ALERT_FIELDS.size();
constexpr std::size_t ALL_COUNT = EVALUATED_COUNT + ENRICHED_COUNT + ALERT_COUNT;

constexpr std::array<std::string_view, ALL_COUNT> all_names() {
    std::array<std::string_view, ALL_COUNT> names{};
    std::size_t n = 0;
    for (const auto& f : EVALUATED_FIELDS.fields) names[n++] = f.name;
    for (const auto& f : ENRICHED_FIELDS.fields) names[n++] = f.name;
    for (const auto& f : ALERT_FIELDS.fields) names[n++] = f.name;
    return names;
}
constexpr json::KeyIndex<ALL_COUNT> ALL_KEYS{all_names()};

// Each key of ALL_KEYS as its level's field, read into the whole record; the field tables stay the
// one place the fields are declared, these only route to them.
using Reader = json::Status (*)(const json::Value&, EvaluatedAlert&);
using LazyReader = bool (*)(json::LazyValue&, EvaluatedAlert&);
struct Route {
    std::uint8_t level;
    std::uint8_t index;  // within its level's table
    Reader read;
    LazyReader read_lazy;
};
template <std::size_t... I>
constexpr std::array<Route, ALL_COUNT> make_routes(std::index_sequence<I...>) {
    return {
        {Route{I < EVALUATED_COUNT                    ? std::uint8_t{0}
               : I < EVALUATED_COUNT + ENRICHED_COUNT ? std::uint8_t{1}
                                                      : std::uint8_t{2},
               static_cast<std::uint8_t>(I < EVALUATED_COUNT                    ? I
                                         : I < EVALUATED_COUNT + ENRICHED_COUNT ? I - EVALUATED_COUNT
                                                                                : I - EVALUATED_COUNT - ENRICHED_COUNT),
               [](const json::Value& v, EvaluatedAlert& r) -> json::Status {
                   if constexpr (I < EVALUATED_COUNT)
                       return EVALUATED_FIELDS[I].read(v, r);
                   else if constexpr (I < EVALUATED_COUNT + ENRICHED_COUNT)
                       return ENRICHED_FIELDS[I - EVALUATED_COUNT].read(v, r.enriched);
                   else
                       return ALERT_FIELDS[I - EVALUATED_COUNT - ENRICHED_COUNT].read(v, r.enriched.alert);
               },
               [](json::LazyValue& v, EvaluatedAlert& r) -> bool {
                   if constexpr (I < EVALUATED_COUNT)
                       return EVALUATED_FIELDS[I].read_lazy(v, r);
                   else if constexpr (I < EVALUATED_COUNT + ENRICHED_COUNT)
                       return ENRICHED_FIELDS[I - EVALUATED_COUNT].read_lazy(v, r.enriched);
                   else if constexpr (ALERT_FIELDS[I - EVALUATED_COUNT - ENRICHED_COUNT].read_lazy != nullptr)
                       return ALERT_FIELDS[I - EVALUATED_COUNT - ENRICHED_COUNT].read_lazy(v, r.enriched.alert);
                   else
                       return false;
               }}...}};
}
constexpr std::array<Route, ALL_COUNT> ROUTES = make_routes(std::make_index_sequence<ALL_COUNT>{});

using Result = std::expected<EvaluatedAlert, json::Error>;

// The record is built in place inside the caller's result (no move of the large record at the end),
// afresh: whatever the fast path left in it is dropped.
void decode(const json::Value& root, Result& result) {
    result = Result(std::in_place);
    auto fail = [&](json::Error error) { result = std::unexpected(std::move(error)); };
    auto object = json::ObjectReader::open(root, "struct EvaluatedAlert");
    if (!object) return fail(std::move(object.error()));

    EvaluatedAlert& out = *result;
    std::array<json::SeenFields, 3> seen{};
    std::array<std::optional<json::Error>, 3> fault{};
    std::size_t live_levels = 3;  // levels at or beyond a fault's level are no longer read

    std::size_t next = 0;
    for (const json::Member& member : *object) {
        const int id = ALL_KEYS.find(member.key, next);
        if (id < 0) continue;
        next = static_cast<std::size_t>(id) + 1;
        const Route& route = ROUTES[static_cast<std::size_t>(id)];
        const std::size_t level = route.level;
        if (level >= live_levels) continue;
        if (!seen[level].insert(route.index)) [[unlikely]] {
            fault[level] = json::SeenFields::duplicate(member);
        } else if (json::Status status = route.read(member.value, out); !status) [[unlikely]] {
            fault[level] = std::move(status.error());
        } else {
            continue;
        }
        live_levels = level;
        if (level == 0) break;
    }

    if (fault[0]) return fail(std::move(*fault[0]));
    if (auto s = json::check_required(*object, EVALUATED_FIELDS, seen[0]); !s) return fail(std::move(s.error()));
    if (fault[1]) return fail(std::move(*fault[1]));
    if (auto s = json::check_required(*object, ENRICHED_FIELDS, seen[1]); !s) return fail(std::move(s.error()));
    if (fault[2]) return fail(std::move(*fault[2]));
    if (auto s = json::check_required(*object, ALERT_FIELDS, seen[2]); !s) return fail(std::move(s.error()));
}

// ---- the fast path: the same tables, read on demand ----
//
// It takes a message only when the full path would take it and read the same record: every member
// is read by its field's lazy reader or, unknown, checked as the full parse would check it; a
// repeated key, a missing required one or anything unusual (an escaped key, say) gives up, and the
// full path decides. Keeping to that is what lets it skip the DOM's tape.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A key that is none of the names may still be one of them written with escapes, which only the
// full path decodes.
bool escaped(std::string_view key) { return key.find('\\') != std::string_view::npos; }

// Which variant the tag at `at` names, read from the text as a hint (see LazyValue::member_hint).
std::optional<std::size_t> tag_hint(std::string_view source, std::size_t at) {
    while (at < source.size() && is_space(source[at])) ++at;
    if (at >= source.size()) return std::nullopt;
    if (source[at] == '"') {
        std::size_t end = at + 1;
        while (end < source.size() && source[end] != '"' && source[end] != '\\') ++end;
        if (end >= source.size() || source[end] != '"') return std::nullopt;
        const int index = json::field_index(ALERT_TYPE_WIRE_NAMES, source.substr(at + 1, end - at - 1));
        if (index < 0) return std::nullopt;
        return static_cast<std::size_t>(index);
    }
    if (source[at] >= '0' && source[at] < '0' + static_cast<int>(ALERT_TYPE_WIRE_NAMES.size()))
        return static_cast<std::size_t>(source[at] - '0');
    return std::nullopt;
}

// The tag read for real: the variant it names when the full path would take it.
std::optional<std::size_t> read_tag_lazy(json::LazyValue& value) {
    std::string_view name;
    if (value.string(name)) {
        const int index = json::field_index(ALERT_TYPE_WIRE_NAMES, name);
        if (index < 0) return std::nullopt;
        return static_cast<std::size_t>(index);
    }
    std::uint64_t ordinal = 0;
    if (!value.number(ordinal) || ordinal >= ALERT_TYPE_WIRE_NAMES.size()) return std::nullopt;
    return static_cast<std::size_t>(ordinal);
}

template <class Variant, std::size_t N>
bool read_variant_lazy(json::LazyObject& object, const json::FieldTable<Variant, N>& fields, std::size_t variant,
                       AlertDetails& details) {
    Variant& out = details.emplace<Variant>();
    json::SeenFields seen;
    bool tagged = false;
    std::size_t next = 0;
    json::LazyValue& value = object.value();
    for (;;) {
        std::string_view key;
        switch (object.next(key)) {
            case json::LazyObject::Step::Member: break;
            case json::LazyObject::Step::End: return tagged && seen.has_all(fields.required());
            case json::LazyObject::Step::Fault: return false;
        }
        if (key == "type") {
            if (tagged || read_tag_lazy(value) != variant) return false;
            tagged = true;
            continue;
        }
        const int index = fields.index.find(key, next);
        if (index < 0) {
            // Inside the root object and the details one.
            if (escaped(key) || !value.skip(2)) return false;
            continue;
        }
        next = static_cast<std::size_t>(index) + 1;
        const auto& f = fields[static_cast<std::size_t>(index)];
        if (!seen.insert(index) || f.read_lazy == nullptr || !f.read_lazy(value, out)) return false;
    }
}

bool read_details_lazy(json::LazyValue& value, AlertDetails& out) {
    // The tag may stand anywhere among the members, and the fields are read as they come: a look
    // ahead tells the variant first (usually at once: the tag comes first).
    const std::string_view source = value.source();
    const auto tag_at = value.member_hint("type");
    if (!tag_at) return false;
    const auto variant = tag_hint(source, *tag_at);
    if (!variant) return false;
    std::optional<json::LazyObject> object;
    if (!json::LazyObject::open(value, object)) return false;
    switch (static_cast<AlertType>(*variant)) {
        case AlertType::HodBreak: return read_variant_lazy(*object, HOD_BREAK_FIELDS, *variant, out);
        case AlertType::LodBreak: return read_variant_lazy(*object, LOD_BREAK_FIELDS, *variant, out);
        case AlertType::VolumeAcceleration:
            return read_variant_lazy(*object, VOLUME_ACCELERATION_FIELDS, *variant, out);
        case AlertType::TopReversal: return read_variant_lazy(*object, TOP_REVERSAL_FIELDS, *variant, out);
        case AlertType::BottomReversal: return read_variant_lazy(*object, BOTTOM_REVERSAL_FIELDS, *variant, out);
    }
    return false;
}

constexpr int DETAILS_KEY = ALL_KEYS.find("details");

bool decode_lazy(json::LazyValue& root, EvaluatedAlert& out) {
    std::optional<json::LazyObject> object;
    if (!json::LazyObject::open(root, object)) return false;
    std::array<json::SeenFields, 3> seen{};
    std::size_t next = 0;
    for (;;) {
        std::string_view key;
        switch (object->next(key)) {
            case json::LazyObject::Step::Member: break;
            case json::LazyObject::Step::End:
                return seen[0].has_all(EVALUATED_FIELDS.required()) && seen[1].has_all(ENRICHED_FIELDS.required()) &&
                       seen[2].has_all(ALERT_FIELDS.required());
            case json::LazyObject::Step::Fault: return false;
        }
        const int id = ALL_KEYS.find(key, next);
        if (id < 0) {
            if (escaped(key) || !root.skip(1)) return false;
            continue;
        }
        next = static_cast<std::size_t>(id) + 1;
        const Route& route = ROUTES[static_cast<std::size_t>(id)];
        if (!seen[route.level].insert(route.index)) return false;
        const bool read =
            id == DETAILS_KEY ? read_details_lazy(root, out.enriched.alert.details) : route.read_lazy(root, out);
        if (!read) return false;
    }
}

// One parser per thread keeps its buffers between messages; nothing of a message outlives the call.
json::Parser& thread_parser() {
    thread_local json::Parser parser;
    return parser;
}

}  // namespace

std::expected<EvaluatedAlert, platform::json::Error> EvaluatedAlert::from_json_bytes(
    std::span<const std::uint8_t> bytes) {
    return from_json_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The fast path first; whatever it does not take whole is decoded again in full, which alone words
// errors, so a message is accepted or refused, and its record or error read, as the full path does.
std::expected<EvaluatedAlert, platform::json::Error> EvaluatedAlert::from_json_bytes(std::string_view text) {
    json::Parser& parser = thread_parser();
    Result result(std::in_place);
    if (parser.read_lazily(text, [&](json::LazyValue& root) { return decode_lazy(root, *result); })) return result;
    auto root = parser.parse(text);
    if (!root) {
        result = std::unexpected(std::move(root.error()));
        return result;
    }
    decode(*root, result);
    return result;
}

std::expected<EvaluatedAlert, platform::json::Error> EvaluatedAlert::from_json_string(const std::string& text) {
    json::Parser& parser = thread_parser();
    Result result(std::in_place);
    if (parser.read_lazily_in_place(text, [&](json::LazyValue& root) { return decode_lazy(root, *result); }))
        return result;
    auto root = parser.parse_in_place(text);
    if (!root) {
        result = std::unexpected(std::move(root.error()));
        return result;
    }
    decode(*root, result);
    return result;
}

std::expected<EvaluatedAlert, platform::json::Error> EvaluatedAlert::from_json_in_full(std::string_view text) {
    Result result(std::in_place);
    auto root = thread_parser().parse(text);
    if (!root) {
        result = std::unexpected(std::move(root.error()));
        return result;
    }
    decode(*root, result);
    return result;
}

}  // namespace quorvalis::types
