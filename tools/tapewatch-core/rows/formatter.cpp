/*
 * Turns numbers and alert types into the short texts of a row. The number formatters test the
 * largest unit first and choose it from the unrounded value, so a result just under a step can
 * read as 1000 of the smaller unit. The float column is put together from the share count
 * formatter and the short interest.
 */
#include "tools/tapewatch-core/rows/formatter.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tapewatch::core {
namespace {

namespace qt = quorvalis::types;

}  // namespace

// fmt's fixed notation rounds the exact value of the double, ties to even, which is the rounding
// the row texts are defined with (2,500 shares give 2K, $999.5 gives $1000).

std::string format_float(std::int64_t shares) {
    // 999,999 shares are below the million step and round to "1000K". Negative counts fail every
    // step and are written out in full.
    if (shares >= 1'000'000'000) return fmt::format("{:.1f}B", static_cast<double>(shares) / 1'000'000'000.0);
    if (shares >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(shares) / 1'000'000.0);
    if (shares >= 1'000) return fmt::format("{:.0f}K", static_cast<double>(shares) / 1'000.0);
    return fmt::format("{}", shares);
}

std::string format_market_cap(double dollars) {
    if (dollars >= 1'000'000'000.0) return fmt::format("${:.1f}B", dollars / 1'000'000'000.0);
    if (dollars >= 1'000'000.0) return fmt::format("${:.0f}M", dollars / 1'000'000.0);
    if (dollars >= 1'000.0) return fmt::format("${:.0f}K", dollars / 1'000.0);
    // fmt writes "nan"; the row text has always spelled it "NaN".
    if (std::isnan(dollars)) return "$NaN";
    // NaN fails all three comparisons above, so it gets as far as the check before this line;
    // negative amounts also end here, -5 giving "$-5".
    return fmt::format("${:.0f}", dollars);
}

std::string format_volume(std::int64_t volume) {
    // Millions are the last step, so 2,300,000,000 gives "2300.0M".
    if (volume >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(volume) / 1'000'000.0);
    if (volume >= 1'000) return fmt::format("{:.0f}K", static_cast<double>(volume) / 1'000.0);
    return fmt::format("{}", volume);
}

std::optional<std::string> format_float_display(std::optional<std::int64_t> float_shares,
                                                std::optional<double> short_percent) {
    if (!float_shares) return std::nullopt;
    std::string text = format_float(*float_shares);
    // Appended without a space: 21,500,000 shares and 12.4 give "21.5M(12%)". Short interest
    // without a share count shows nothing.
    if (short_percent) text += fmt::format("({:.0f}%)", *short_percent);
    return text;
}

std::string_view alert_type_name(qt::AlertType type) {
    switch (type) {
        case qt::AlertType::HodBreak: return "HOD Break";
        case qt::AlertType::LodBreak: return "LOD Break";
        case qt::AlertType::VolumeAcceleration: return "Volume Accel";
        case qt::AlertType::TopReversal: return "Top Reversal";
        case qt::AlertType::BottomReversal: return "Bottom Reversal";
    }
    // Reached only by a value that is no enumerator; alert_type_letter answers '?' for the same
    // case.
    return "";
}

char32_t alert_type_letter(qt::AlertType type) {
    switch (type) {
        case qt::AlertType::HodBreak: return U'H';
        case qt::AlertType::LodBreak: return U'L';
        case qt::AlertType::VolumeAcceleration: return U'V';
        case qt::AlertType::TopReversal: return U'T';
        case qt::AlertType::BottomReversal: return U'B';
    }
    return U'?';
}

}  // namespace tapewatch::core
