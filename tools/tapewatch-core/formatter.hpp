#pragma once
// Alert rows: the display-ready form of one alert, built from an evaluated alert on the broker
// path or decoded from the JSON the WebSocket server sends, plus the number formatters the rows
// use. Everything here is plain data and pure functions; any thread may call it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/time/time.hpp"
#include "types/alerts/alert_enums.hpp"
#include "types/alerts/evaluated_alert.hpp"
#include "types/core/quality_tier.hpp"

namespace tapewatch::core {

using platform::time::Instant;
using platform::time::LocalDateTime;

/// One alert as the terminal shows it. Field order and names are those of the WebSocket row
/// object; texts are owned, copying a row copies them.
struct AlertRow {
    LocalDateTime timestamp;
    std::optional<LocalDateTime> bar_timestamp;
    std::string symbol;
    quorvalis::types::AlertType alert_type{};
    char32_t alert_type_code = U'?';
    std::string alert_type_display;
    double price = 0.0;
    double move_amount = 0.0;
    double move_percent = 0.0;
    std::int64_t volume = 0;
    std::string volume_display;
    double volume_ratio = 0.0;
    quorvalis::types::QualityTier tier{};
    std::string tier_display;
    std::string details;
    std::optional<std::string> country;
    std::optional<std::string> float_display;
    std::optional<std::int64_t> float_shares;
    std::optional<double> short_percent;
    std::optional<Instant> reverse_split_date;
    std::optional<std::string> market_cap_display;
    std::optional<std::string> company_name;
    std::optional<std::string> sector;
    std::optional<std::string> industry;
    std::optional<std::string> data_source;
    quorvalis::types::TradeRecommendation recommendation{};
    double confidence_score = 0.0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::vector<std::string> reversal_signals;
    std::vector<std::string> breaking_news_keywords;
    bool has_breaking_news = false;
    std::optional<float> news_sentiment;
    std::optional<std::string> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<std::string> subscription_type;
    std::optional<std::uint32_t> break_count;
    std::optional<double> acceleration_ratio;
    std::optional<double> break_velocity;
    std::optional<double> move_from_close;

    /// The row of an enriched alert alone: evaluation fields neutral (CAUTION, 0.0, none, empty).
    /// Times are converted with the local zone in force now. Never fails.
    static AlertRow from_enriched(const quorvalis::types::EnrichedAlert& enriched);
    /// `from_enriched` plus the evaluation's recommendation, confidence, win rate, sample size
    /// and reasoning. Never fails. Called by the event loop for each broker alert.
    static AlertRow from_evaluated(const quorvalis::types::EvaluatedAlert& evaluated);

    /// Decodes a row from its JSON object (the "data" member of the WebSocket envelope): keys
    /// matched by name, unknown keys ignored, required fields checked in a fixed order, then the
    /// defaults applied. Date-times are converted to the local zone (reverse_split_date stays
    /// UTC). The error is the first bad member or missing field; no partial row escapes.
    /// The value must come from a `platform::json::Parser` owned by the calling thread.
    static std::expected<AlertRow, platform::json::Error> from_json(const platform::json::Value& value);
    /// The same from one complete JSON document (parsed with a parser of the calling thread).
    static std::expected<AlertRow, platform::json::Error> from_json_bytes(std::string_view text);

    friend bool operator==(const AlertRow&, const AlertRow&) = default;
};

/// Short text of a share count: 1.2B, 21.5M, 46K, 850.
std::string format_float(std::int64_t shares);
/// Short dollar text of a market capitalisation: $2.5B, $152M, $1K, $980.
std::string format_market_cap(double dollars);
/// Short text of a traded volume: 2.3M (no billions step), 46K, 999.
std::string format_volume(std::int64_t volume);
/// The float column's text: format_float of the shares, with "(N%)" of the short interest when
/// known; none without a share count.
std::optional<std::string> format_float_display(std::optional<std::int64_t> float_shares,
                                                std::optional<double> short_percent);
/// Display name and code letter of an alert type: "HOD Break"/H, "LOD Break"/L, ...
std::string_view alert_type_name(quorvalis::types::AlertType type);
char32_t alert_type_letter(quorvalis::types::AlertType type);

}  // namespace tapewatch::core
