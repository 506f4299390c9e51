#pragma once
// The quality tier of an alert. "A" is the best tier and the lowest value, so a minimum-tier filter
// keeps a row when `tier <= minimum`.

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvalis::types {

enum class QualityTier { A, B, C };

/// Wire names in declared order; the ordinal of a tier is its index here.
inline constexpr std::array<std::string_view, 3> QUALITY_TIER_WIRE_NAMES{"A", "B", "C"};

/// "A", "B" or "C".
[[nodiscard]] constexpr std::string_view wire_name(QualityTier tier) noexcept {
    return QUALITY_TIER_WIRE_NAMES[static_cast<std::size_t>(tier)];
}

}  // namespace quorvalis::types
