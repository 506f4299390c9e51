#pragma once
// The number and name formatters the alert rows use: share counts, market caps, volumes, the
// float column, alert type names and letters. Pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/alerts/alert_enums.hpp"

namespace tapewatch::core {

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
