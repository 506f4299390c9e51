/*
 * Reads the user's type and symbol lists and decides which rows pass the filter. Both parsers run
 * on `for_each_item`, which splits at commas and hands each trimmed item to a callback; the first
 * refusal ends the parse with a text for the user. Symbols are brought to one form by
 * `normalize_symbol` both when the filter is built from the configuration and when a row is
 * tested, so the comparison itself is a plain equality.
 */
#include "tools/tapewatch-core/rows/row_filter.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tapewatch::core {

namespace {

using quorvalis::types::AlertType;

// Returns a view into the caller's text. Only spaces and tabs count as blank; a line break stays
// and is left to the caller's character check.
std::string_view trim(std::string_view text) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Calls `item` for every comma-separated item, trimmed; stops at the first refusal.
template <class F>
std::expected<void, std::string> for_each_item(std::string_view text, std::string_view what, F&& item) {
    std::size_t index = 0;
    for (;;) {
        const auto comma = text.find(',');
        // Without a further comma the length is npos and the piece is all that remains. An empty
        // text is thus one empty item, and "h," fails on item 2.
        const auto piece = trim(text.substr(0, comma));
        ++index;
        if (piece.empty()) return std::unexpected(fmt::format("item {} of the {} is empty", index, what));
        if (auto ok = item(piece); !ok) return ok;
        if (comma == std::string_view::npos) return {};
        text.remove_prefix(comma + 1);
    }
}

// A user's text quoted back in an error: bytes that would upset the terminal are written as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Tested as unsigned, since a plain char may be negative for bytes from 0x80 up. "é" is
        // written as \xC3\xA9, byte by byte.
        if (u < 0x20 || u >= 0x7F)
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", u);
        else
            out.push_back(c);
    }
    return out;
}

std::string printable(char c) { return printable(std::string_view(&c, 1)); }

}  // namespace

std::string AlertTypeSet::letters() const {
    std::string out;
    // The index serves as both enum value and letter position, so AlertType must number its values
    // from 0 in the order of ALERT_TYPE_LETTERS.
    for (std::size_t i = 0; i < ALERT_TYPE_LETTERS.size(); ++i)
        if (contains(static_cast<AlertType>(i))) out.push_back(ALERT_TYPE_LETTERS[i]);
    return out;
}

std::expected<AlertTypeSet, std::string> parse_alert_types(std::string_view text) {
    AlertTypeSet set = AlertTypeSet::none();
    auto ok = for_each_item(text, "type list", [&](std::string_view piece) -> std::expected<void, std::string> {
        for (const char c : piece) {
            // toupper is defined only for unsigned char values and EOF, hence the cast before the
            // call.
            const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const auto at = ALERT_TYPE_LETTERS.find(upper);
            if (at == std::string_view::npos || upper == '\0')
                return std::unexpected(
                    fmt::format("unknown alert type `{}` in `{}`, expected letters from H, L, V, T, B", printable(c),
                                printable(piece)));
            // The letter's position is the enum value: "l" becomes 'L', found at 1, and sets bit
            // 1. A repeated letter sets the same bit again and changes nothing.
            set.add(static_cast<AlertType>(at));
        }
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return set;
}

// Only changes blanks and case; it does not check that the characters can be in a symbol.
std::string normalize_symbol(std::string_view symbol) {
    std::string out(trim(symbol));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return out;
}

bool is_symbol_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || SYMBOL_PUNCTUATION.find(c) != std::string_view::npos;
}

// The views point into `text`, which must outlive the result. Order and duplicates are kept as
// written.
std::expected<std::vector<std::string_view>, std::string> split_symbols(std::string_view text) {
    std::vector<std::string_view> symbols;
    auto ok = for_each_item(text, "symbol list", [&](std::string_view piece) -> std::expected<void, std::string> {
        // Blanks separate symbols as commas do: "AAPL MSFT" is two symbols, never one that
        // cannot match. Anything else that cannot be in a symbol is a typo worth refusing, since
        // a filter that matches nothing empties the box without a word.
        for (std::size_t at = 0; at < piece.size();) {
            if (piece[at] == ' ' || piece[at] == '\t') {
                ++at;
                continue;
            }
            // With no blank left the search gives npos, and the minimum turns that into the end of
            // the piece. In "AAPL MSFT" the first symbol runs from 0 to 4 and the second from 5 to
            // 9.
            const auto end = std::min(piece.find_first_of(" \t", at), piece.size());
            const auto symbol = piece.substr(at, end - at);
            for (const char c : symbol) {
                if (is_symbol_char(c)) continue;
                return std::unexpected(
                    fmt::format("`{}` in `{}` cannot be in a symbol; separate symbols with commas or spaces",
                                printable(c), printable(symbol)));
            }
            symbols.push_back(symbol);
            at = end;
        }
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return symbols;
}

std::expected<std::vector<std::string>, std::string> parse_symbols(std::string_view text) {
    auto split = split_symbols(text);
    if (!split) return std::unexpected(std::move(split.error()));
    std::vector<std::string> symbols;
    symbols.reserve(split->size());
    // normalize_symbol makes an owned copy, so this result, unlike the split one, does not depend
    // on `text`.
    for (const auto symbol : *split) symbols.push_back(normalize_symbol(symbol));
    return symbols;
}

std::string RowFilter::describe() const {
    std::string out;
    const auto add = [&](std::string_view part) {
        if (!out.empty()) out += ", ";
        out += part;
    };
    // C, the default minimum, adds no part, so a filter left at its defaults gives an empty text.
    if (min_tier != quorvalis::types::QualityTier::C)
        add(min_tier == quorvalis::types::QualityTier::A ? "tier A" : "tier B or better");
    if (!symbols.empty()) add(fmt::format("symbols {}", fmt::join(symbols, ",")));
    if (types != AlertTypeSet::all()) add(fmt::format("types {}", types.letters()));
    return out;
}

RowFilter RowFilter::from_config(const Config& config) {
    RowFilter filter;
    filter.min_tier = config.min_quality_tier();
    // Rows are compared in upper case, so a lower-case symbol stored as configured would never
    // match.
    for (const auto& symbol : config.display.symbols) filter.symbols.push_back(normalize_symbol(symbol));
    // The loader has checked the text already; a hand-built Config with a bad one filters nothing.
    filter.types = parse_alert_types(config.display.types).value_or(AlertTypeSet::all());
    return filter;
}

bool RowFilter::accepts(const AlertRow& row) const {
    // A is the best tier and the lowest value: a row passes when it is at least as good.
    if (static_cast<int>(row.tier) > static_cast<int>(min_tier)) return false;
    if (!types.contains(row.alert_type)) return false;
    // An empty list means no restriction, not that nothing matches; leaving here also saves
    // building the upper-case copy.
    if (symbols.empty()) return true;
    // The row's symbol is kept as received, so it is brought to the filter's form for the
    // comparison while the row stays unchanged.
    const std::string symbol = normalize_symbol(row.symbol);
    return std::find(symbols.begin(), symbols.end(), symbol) != symbols.end();
}

}  // namespace tapewatch::core
