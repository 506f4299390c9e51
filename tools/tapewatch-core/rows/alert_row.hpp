#pragma once
// An alert row: the display-ready form of one alert, built from an evaluated alert on the broker
// path (alert_row.cpp) or decoded from the JSON the WebSocket server sends (row_json.cpp). Plain
// data and pure functions; any thread may call them.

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
    /// Missed while the terminal was away and shown after it came back, not as it happened.
    bool late = false;

    /// The row of an enriched alert alone: evaluation fields neutral (CAUTION, 0.0, none, empty).
    /// Times are converted with the local zone in force now. Never fails.
    static AlertRow from_enriched(const quorvalis::types::EnrichedAlert& enriched);
    /// `from_enriched` plus the evaluation's recommendation, confidence, win rate, sample size
    /// and reasoning. Never fails. Called by the event loop for each broker alert.
    static AlertRow from_evaluated(const quorvalis::types::EvaluatedAlert& evaluated);
    /// The same, taking the alert's strings and lists instead of copying them.
    static AlertRow from_evaluated(quorvalis::types::EvaluatedAlert&& evaluated);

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

}  // namespace tapewatch::core
