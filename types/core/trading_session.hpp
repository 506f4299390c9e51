#pragma once
// The market session an alert was raised in.

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvalis::types {

enum class TradingSession { Premarket, Regular, Afterhours, Unknown };

/// Wire names in declared order; the ordinal of a session is its index here.
inline constexpr std::array<std::string_view, 4> TRADING_SESSION_WIRE_NAMES{"premarket", "regular", "afterhours",
                                                                            "unknown"};

[[nodiscard]] constexpr std::string_view wire_name(TradingSession session) noexcept {
    return TRADING_SESSION_WIRE_NAMES[static_cast<std::size_t>(session)];
}

}  // namespace quorvalis::types
