/*
 * Decides which alert rows pass, by quality tier, alert type and symbol. The two list parsers
 * share one splitter and return an error text for the first bad item. A type letter's position in
 * ALERT_TYPE_LETTERS is its AlertType value, which both parsing and printing rely on. Symbols are
 * normalized when stored and again when compared, so case and outer blanks do not matter.
 */
#include "tools/tapewatch-core/row_filter.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tapewatch::core {

namespace {

using quorvalis::types::AlertType;

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Calls `item` for every comma-separated item, trimmed; stops at the first refusal.
template <class F>
std::expected<void, std::string> for_each_item(std::string_view text, std::string_view what, F&& item) {
    // Counts from 1 for the error text: "H,,L" and "H," both fail at item 2. An empty text is one
    // empty item and fails at item 1.
    std::size_t index = 0;
    for (;;) {
        const auto comma = text.find(',');
        const auto piece = trim(text.substr(0, comma));
        ++index;
        if (piece.empty()) return std::unexpected(fmt::format("item {} of the {} is empty", index, what));
        if (auto ok = item(piece); !ok) return ok;
        if (comma == std::string_view::npos) return {};
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string AlertTypeSet::letters() const {
    std::string out;
    for (std::size_t i = 0; i < ALERT_TYPE_LETTERS.size(); ++i)
        if (contains(static_cast<AlertType>(i))) out.push_back(ALERT_TYPE_LETTERS[i]);
    return out;
}

// Letters may be run together or separated, in either case: "hl, V" means the same as "H,L,V".
std::expected<AlertTypeSet, std::string> parse_alert_types(std::string_view text) {
    AlertTypeSet set = AlertTypeSet::none();
    auto ok = for_each_item(text, "type list", [&](std::string_view piece) -> std::expected<void, std::string> {
        for (const char c : piece) {
            // toupper is undefined for negative values, which a plain char can hold, hence the
            // unsigned cast.
            const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const auto at = ALERT_TYPE_LETTERS.find(upper);
            // NUL is refused by name, so the result does not depend on whether the letter table
            // contains one.
            if (at == std::string_view::npos || upper == '\0')
                return std::unexpected(
                    fmt::format("unknown alert type `{}`, expected letters from H, L, V, T, B", piece));
            set.add(static_cast<AlertType>(at));
        }
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return set;
}

std::string normalize_symbol(std::string_view symbol) {
    std::string out(trim(symbol));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return out;
}

// Keeps order and duplicates, which is harmless because the filter only asks whether a symbol is
// present.
std::expected<std::vector<std::string>, std::string> parse_symbols(std::string_view text) {
    std::vector<std::string> symbols;
    auto ok = for_each_item(text, "symbol list", [&](std::string_view piece) -> std::expected<void, std::string> {
        symbols.push_back(normalize_symbol(piece));
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return symbols;
}

RowFilter RowFilter::from_config(const Config& config) {
    RowFilter filter;
    filter.min_tier = config.min_quality_tier();
    // Entries are not split at commas here: each one is taken as a single symbol.
    for (const auto& symbol : config.display.symbols) filter.symbols.push_back(normalize_symbol(symbol));
    // The loader has checked the text already; a hand-built Config with a bad one filters nothing.
    filter.types = parse_alert_types(config.display.types).value_or(AlertTypeSet::all());
    return filter;
}

bool RowFilter::accepts(const AlertRow& row) const {
    // A is the best tier and the lowest value: a row passes when it is at least as good.
    if (static_cast<int>(row.tier) > static_cast<int>(min_tier)) return false;
    if (!types.contains(row.alert_type)) return false;
    // An empty list means every symbol passes, not none; returning here also avoids building a
    // string for the comparison.
    if (symbols.empty()) return true;
    const std::string symbol = normalize_symbol(row.symbol);
    return std::find(symbols.begin(), symbols.end(), symbol) != symbols.end();
}

}  // namespace tapewatch::core
