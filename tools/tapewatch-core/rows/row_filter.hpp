#pragma once
// Which rows the display keeps: a minimum quality tier, a set of symbols and a set of alert
// types. A row that fails any of the three is dropped before it reaches the box. Plain data;
// any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"
#include "types/alerts/alert_enums.hpp"
#include "types/core/quality_tier.hpp"

namespace tapewatch::core {

/// The alert type letters in display order, as the header shows them.
inline constexpr std::string_view ALERT_TYPE_LETTERS = "HLVTB";

/// A set of alert types, one bit per `AlertType`.
class AlertTypeSet {
public:
    static AlertTypeSet all() { return AlertTypeSet(0x1F); }
    static AlertTypeSet none() { return AlertTypeSet(0); }

    void add(quorvalis::types::AlertType type) { bits_ |= bit(type); }
    [[nodiscard]] bool contains(quorvalis::types::AlertType type) const { return (bits_ & bit(type)) != 0; }
    /// The letters of the set in display order ("HLVTB" for all of them).
    [[nodiscard]] std::string letters() const;

    friend bool operator==(const AlertTypeSet&, const AlertTypeSet&) = default;

private:
    explicit AlertTypeSet(std::uint8_t bits) : bits_(bits) {}
    static std::uint8_t bit(quorvalis::types::AlertType type) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(type));
    }
    std::uint8_t bits_;
};

/// Reads a type list: letters from H L V T B in any case, written together ("HL"), separated by
/// commas ("h,l") or both ("HL,V"); blanks around an item are ignored. An empty item (also an
/// empty text) or an unknown letter is refused with a text that says which.
std::expected<AlertTypeSet, std::string> parse_alert_types(std::string_view text);

/// Punctuation a symbol may hold besides ASCII letters and digits (BRK.B, BRK-B, BF/B, ^VIX, ES=F).
inline constexpr std::string_view SYMBOL_PUNCTUATION = ".-/^=";

/// True for a character a symbol may hold.
bool is_symbol_char(char c);

/// Reads a symbol list into upper-case symbols: commas, blanks or both separate them ("AAPL,MSFT",
/// "AAPL MSFT", "AAPL, MSFT"). An empty comma-separated item (also an empty text) or a character
/// that cannot be in a symbol (`;`, quotes, controls...) is refused with a text that says which.
std::expected<std::vector<std::string>, std::string> parse_symbols(std::string_view text);

/// The same reading, keeping each symbol as written (views into `text`).
std::expected<std::vector<std::string_view>, std::string> split_symbols(std::string_view text);

/// One symbol as the filter compares it: blanks trimmed, upper case. Empty when nothing is left.
std::string normalize_symbol(std::string_view symbol);

struct RowFilter {
    quorvalis::types::QualityTier min_tier = quorvalis::types::QualityTier::C;
    /// Upper case; empty lets every symbol through.
    std::vector<std::string> symbols;
    AlertTypeSet types = AlertTypeSet::all();

    /// The filter `config.display` describes (min_tier, symbols, types).
    static RowFilter from_config(const Config& config);

    /// What the filter holds back, for the trader: "tier B or better, symbols AAPL,MSFT, types HL",
    /// only the parts that are set; empty when every row passes.
    [[nodiscard]] std::string describe() const;

    /// True when the row is at least as good as the minimum tier, its symbol is listed (case
    /// does not matter) and its type is one of the chosen ones.
    [[nodiscard]] bool accepts(const AlertRow& row) const;
};

}  // namespace tapewatch::core
