#pragma once
// The market session an alert was raised in.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvalis::types {

enum class TradingSession { Premarket, Regular, Afterhours, Unknown };

/// Wire names in declared order; the ordinal of a session is its index here.
inline constexpr std::array<std::string_view, 4> TRADING_SESSION_WIRE_NAMES{"premarket", "regular", "afterhours",
                                                                           "unknown"};

[[nodiscard]] constexpr std::string_view wire_name(TradingSession session) noexcept {
    return TRADING_SESSION_WIRE_NAMES[static_cast<std::size_t>(session)];
}

/// The session whose wire name is exactly `name` (case-sensitive), none otherwise.
[[nodiscard]] constexpr std::optional<TradingSession> trading_session_from_wire(std::string_view name) noexcept {
    for (std::size_t i = 0; i < TRADING_SESSION_WIRE_NAMES.size(); ++i)
        if (TRADING_SESSION_WIRE_NAMES[i] == name) return static_cast<TradingSession>(i);
    return std::nullopt;
}

}  // namespace quorvalis::types
