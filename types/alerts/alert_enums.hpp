#pragma once
// The alert enumerations shared by the broker message and the display rows.

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvalis::types {

enum class AlertType { HodBreak, LodBreak, VolumeAcceleration, TopReversal, BottomReversal };

/// Wire names in declared order; also the "type" tags of `AlertDetails`.
inline constexpr std::array<std::string_view, 5> ALERT_TYPE_WIRE_NAMES{"hod_break", "lod_break", "volume_acceleration",
                                                                       "top_reversal", "bottom_reversal"};

enum class TradeRecommendation { Take, Caution, Pass };

inline constexpr std::array<std::string_view, 3> TRADE_RECOMMENDATION_WIRE_NAMES{"TAKE", "CAUTION", "PASS"};

[[nodiscard]] constexpr std::string_view wire_name(AlertType type) noexcept {
    return ALERT_TYPE_WIRE_NAMES[static_cast<std::size_t>(type)];
}

[[nodiscard]] constexpr std::string_view wire_name(TradeRecommendation recommendation) noexcept {
    return TRADE_RECOMMENDATION_WIRE_NAMES[static_cast<std::size_t>(recommendation)];
}

}  // namespace quorvalis::types
