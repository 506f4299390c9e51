#pragma once
// The broker's alert message: an `EvaluatedAlert` whose `enriched` and `enriched.alert` members sit
// flattened in the same JSON object, with the per-type `details` as the one nested object.
//
// Decoding keeps no state and may run on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/time/time.hpp"
#include "types/alerts/alert_enums.hpp"
#include "types/core/quality_tier.hpp"
#include "types/core/trading_session.hpp"

namespace quorvalis::types {

using Instant = platform::time::Instant;

struct HodBreak {
    double previous_hod = 0.0;
    double percent_above_hod = 0.0;
    std::uint32_t break_count = 0;
    std::optional<Instant> bar_timestamp;
    std::optional<Instant> first_break_ts;
    std::optional<double> acceleration_ratio;

    friend bool operator==(const HodBreak&, const HodBreak&) = default;
};

struct LodBreak {
    double previous_lod = 0.0;
    double percent_below_lod = 0.0;
    std::uint32_t break_count = 0;
    std::optional<Instant> bar_timestamp;
    std::optional<Instant> first_break_ts;

    friend bool operator==(const LodBreak&, const LodBreak&) = default;
};

struct VolumeAcceleration {
    double acceleration_ratio = 0.0;
    std::int64_t early_volume_avg = 0;
    std::int64_t recent_volume_avg = 0;
    std::int64_t recent_volume_total = 0;
    std::uint32_t window_seconds = 0;
    std::optional<double> price_change_pct;
    std::optional<Instant> bar_timestamp;

    friend bool operator==(const VolumeAcceleration&, const VolumeAcceleration&) = default;
};

struct TopReversal {
    std::string tier;  // free text, not a QualityTier
    double gain_from_recent_low_pct = 0.0;
    double hod = 0.0;
    std::uint64_t hod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;

    friend bool operator==(const TopReversal&, const TopReversal&) = default;
};

struct BottomReversal {
    std::string tier;  // free text, not a QualityTier
    double decline_from_recent_high_pct = 0.0;
    double lod = 0.0;
    std::uint64_t lod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;

    friend bool operator==(const BottomReversal&, const BottomReversal&) = default;
};

/// Internally tagged by "type" (an `AlertType` wire name or its ordinal 0-4); the index of the
/// alternative equals the `AlertType` ordinal of its tag.
using AlertDetails = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal, BottomReversal>;

/// The `AlertType` named by a details value's tag.
[[nodiscard]] inline AlertType details_type(const AlertDetails& details) noexcept {
    return static_cast<AlertType>(details.index());
}

struct Alert {
    std::string symbol;
    Instant timestamp{};
    AlertType alert_type = AlertType::HodBreak;
    double price = 0.0;
    std::int64_t volume = 0;
    double volume_ratio = 0.0;
    TradingSession session = TradingSession::Unknown;
    AlertDetails details;
    std::optional<std::string> data_source;

    friend bool operator==(const Alert&, const Alert&) = default;
};

struct EnrichedAlert {
    QualityTier quality_tier = QualityTier::C;
    std::optional<std::string> company_name;
    std::optional<std::string> industry;
    std::optional<std::string> sector;
    std::optional<std::int64_t> avg_volume;
    std::optional<double> gap_percent;
    std::optional<double> previous_close;
    std::optional<double> session_open;
    std::optional<double> short_percent;
    std::optional<double> market_cap;
    std::optional<std::string> country;
    std::optional<std::int64_t> float_shares;
    std::optional<double> true_hod;
    std::optional<std::string> watchlist_source;
    std::optional<Instant> reverse_split_date;
    std::optional<bool> is_etf;
    std::optional<double> shortable_indicator;
    std::optional<std::int64_t> shortable_shares;
    std::optional<double> dollar_volume;
    std::optional<bool> has_breaking_news;
    std::optional<std::vector<std::string>> breaking_news_keywords;
    std::optional<float> news_sentiment;
    std::optional<Instant> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<bool> is_contract_news;
    std::optional<std::string> subscription_type;
    Alert alert;

    friend bool operator==(const EnrichedAlert&, const EnrichedAlert&) = default;
};

struct EvaluatedAlert {
    TradeRecommendation recommendation = TradeRecommendation::Pass;
    double confidence_score = 0.0;
    std::int32_t total_points = 0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::uint64_t evaluation_latency_us = 0;
    EnrichedAlert enriched;

    friend bool operator==(const EvaluatedAlert&, const EvaluatedAlert&) = default;

    /// Decodes the body of one broker message (one UTF-8 JSON document). On failure returns the
    /// error whose `message` names the problem (e.g. "missing field `price` at line 1 column 812");
    /// no partial record is produced. Stateless; callable from any thread.
    [[nodiscard]] static std::expected<EvaluatedAlert, platform::json::Error> from_json_bytes(
        std::span<const std::uint8_t> bytes);
    [[nodiscard]] static std::expected<EvaluatedAlert, platform::json::Error> from_json_bytes(std::string_view text);
    /// The same, reading `text` where it lies when it has platform::json::Parser::PADDING bytes of
    /// spare capacity (a broker delivery's body has), else from a copy.
    [[nodiscard]] static std::expected<EvaluatedAlert, platform::json::Error> from_json_string(const std::string& text);
    /// The same through the full parse alone, without the fast path the others try first: for the
    /// tests and the fuzzing that hold the two paths to one result.
    [[nodiscard]] static std::expected<EvaluatedAlert, platform::json::Error> from_json_in_full(std::string_view text);
};

}  // namespace quorvalis::types
