#pragma once
// The JSON readers of the enumerations an alert carries, by their wire names: one definition for
// every decoder that meets them (the broker's alert, the rows the WebSocket server formats).

#include "platform/json/decode.hpp"
#include "types/alerts/alert_enums.hpp"
#include "types/core/quality_tier.hpp"
#include "types/core/trading_session.hpp"

namespace quorvalis::types {

inline constexpr platform::json::EnumReader<AlertType, ALERT_TYPE_WIRE_NAMES.size()> read_alert_type{
    &ALERT_TYPE_WIRE_NAMES, "AlertType"};
inline constexpr platform::json::EnumReader<TradeRecommendation, TRADE_RECOMMENDATION_WIRE_NAMES.size()>
    read_recommendation{&TRADE_RECOMMENDATION_WIRE_NAMES, "TradeRecommendation"};
inline constexpr platform::json::EnumReader<QualityTier, QUALITY_TIER_WIRE_NAMES.size()> read_quality_tier{
    &QUALITY_TIER_WIRE_NAMES, "QualityTier"};
inline constexpr platform::json::EnumReader<TradingSession, TRADING_SESSION_WIRE_NAMES.size()> read_session{
    &TRADING_SESSION_WIRE_NAMES, "TradingSession"};

}  // namespace quorvalis::types
