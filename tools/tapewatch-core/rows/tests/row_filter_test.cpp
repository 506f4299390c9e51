/*
 * Checks the filter that decides which alert rows get through, starting with the texts it is
 * configured from. The two list parsers are tested directly, both for what they read and for the
 * exact wording of their refusals. The remaining tests build a filter from a Config and ask it
 * either to describe itself or to judge rows, so the spelling of settings and their effect are
 * checked together.
 */
#include "tools/tapewatch-core/rows/row_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvalis::types::AlertType;
using quorvalis::types::QualityTier;
using tapewatch::core::AlertRow;
using tapewatch::core::Config;
using tapewatch::core::parse_alert_types;
using tapewatch::core::parse_symbols;
using tapewatch::core::RowFilter;

// Letters may stand together, be split by commas, or both, and blanks around an item are dropped.
// The result is a set: "HHh" yields one H, and "b,t" reads back as TB because the display order H,
// L, V, T, B replaces the order typed.
TEST(RowFilter, TypeListsAcceptLettersInAnyCaseTogetherOrSeparated) {
    struct Case {
        const char* text;
        const char* letters;  // the set read, in display order
    };
    const Case cases[] = {
        {"HLVTB", "HLVTB"}, {"h", "H"}, {"b,t", "TB"}, {"HL,v", "HLV"}, {" h , L ", "HL"}, {"HHh", "H"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto set = parse_alert_types(c.text);
        ASSERT_TRUE(set.has_value()) << set.error();
        EXPECT_EQ(set->letters(), c.letters);
    }
}

// Items are counted from 1, and a comma at the end opens one more, so "H," fails at item 2. Blanks
// are trimmed around an item but refused inside it, unlike in symbol lists. The message quotes the
// trimmed item in the case it was typed, with control bytes written as escapes.
TEST(RowFilter, BadTypeListsAreRefusedSayingWhy) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "item 1 of the type list is empty"},
        {"H,,L", "item 2 of the type list is empty"},
        {"H,", "item 2 of the type list is empty"},
        {"HX", "unknown alert type `X` in `HX`, expected letters from H, L, V, T, B"},
        {"H L", "unknown alert type ` ` in `H L`, expected letters from H, L, V, T, B"},
        {"h, lq", "unknown alert type `q` in `lq`, expected letters from H, L, V, T, B"},
        {"H\x1b", "unknown alert type `\\x1B` in `H\\x1B`, expected letters from H, L, V, T, B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto set = parse_alert_types(c.text);
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), c.error);
    }
}

// Spaces and tabs separate symbols as commas do, and a run of them makes no empty item, but a
// missing item beside a comma is an error. A line break is refused rather than taken as a
// separator. Accepted symbols come back in upper case and in the order given.
TEST(RowFilter, SymbolListsSplitAtCommasOrBlanksAndRefuseWhatCannotBeASymbol) {
    using Symbols = std::vector<std::string>;
    struct Case {
        const char* text;
        Symbols symbols;    // when error is empty
        const char* error;  // the refusal
    };
    // The first unusable byte is the one reported. The last case starts with a two-byte UTF-8
    // letter, so the message names its first byte, \xC3, and not the whole letter.
    const Case cases[] = {
        {"aapl, Msft ,TSLA", {"AAPL", "MSFT", "TSLA"}, ""},
        {"AAPL MSFT", {"AAPL", "MSFT"}, ""},
        {"AAPL  MSFT\tTSLA", {"AAPL", "MSFT", "TSLA"}, ""},
        {"AAPL, MSFT TSLA,  nvda", {"AAPL", "MSFT", "TSLA", "NVDA"}, ""},
        {"brk.b BRK-B bf/b ^vix es=f", {"BRK.B", "BRK-B", "BF/B", "^VIX", "ES=F"}, ""},
        {"", {}, "item 1 of the symbol list is empty"},
        {"AAPL, ", {}, "item 2 of the symbol list is empty"},
        {"AAPL,,MSFT", {}, "item 2 of the symbol list is empty"},
        {"AAPL;MSFT", {}, "`;` in `AAPL;MSFT` cannot be in a symbol; separate symbols with commas or spaces"},
        {"AAPL MS|FT", {}, "`|` in `MS|FT` cannot be in a symbol; separate symbols with commas or spaces"},
        {"'AAPL'", {}, "`'` in `'AAPL'` cannot be in a symbol; separate symbols with commas or spaces"},
        {"AAPL\nMSFT", {}, "`\\x0A` in `AAPL\\x0AMSFT` cannot be in a symbol; separate symbols with commas or spaces"},
        {"AAPL\x1b[2J", {}, "`\\x1B` in `AAPL\\x1B[2J` cannot be in a symbol; separate symbols with commas or spaces"},
        {"\xc3\x84PPL", {}, "`\\xC3` in `\\xC3\\x84PPL` cannot be in a symbol; separate symbols with commas or spaces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto symbols = parse_symbols(c.text);
        // An empty error text marks the cases that must parse.
        if (*c.error == '\0') {
            ASSERT_TRUE(symbols.has_value()) << symbols.error();
            EXPECT_EQ(*symbols, c.symbols);
        } else {
            ASSERT_FALSE(symbols.has_value());
            EXPECT_EQ(symbols.error(), c.error);
        }
    }
}

// A setting that lets everything pass adds nothing to the text, so tier C, no symbols and all five
// types describe as empty. Tier A has nothing above it and drops the words "or better". Symbols
// and types are shown normalized: "l,h" becomes HL.
TEST(RowFilter, DescribesOnlyWhatItHoldsBack) {
    struct Case {
        const char* tier;
        std::vector<std::string> symbols;
        const char* types;
        const char* text;
    };
    const Case cases[] = {
        {"C", {}, "HLVTB", ""},
        {"c", {}, "bthlv", ""},
        {"A", {}, "HLVTB", "tier A"},
        {"b", {}, "HLVTB", "tier B or better"},
        {"C", {"aapl", "MSFT"}, "HLVTB", "symbols AAPL,MSFT"},
        {"C", {}, "l,h", "types HL"},
        {"B", {"aapl"}, "V", "tier B or better, symbols AAPL, types V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Config config;
        config.display.min_tier = c.tier;
        config.display.symbols = c.symbols;
        config.display.types = c.types;
        EXPECT_EQ(RowFilter::from_config(config).describe(), c.text);
    }
}

// Sets just the three fields that the cases vary; the others stay as a default row has them.
AlertRow row(const char* symbol, AlertType type, QualityTier tier) {
    AlertRow r;
    r.symbol = symbol;
    r.alert_type = type;
    r.tier = tier;
    return r;
}

// Settings and rows are deliberately in mixed case, so each accepted row also shows that case is
// ignored.
TEST(RowFilter, ARowMustPassTierSymbolAndType) {
    Config config;
    config.display.min_tier = "b";
    config.display.symbols = {"aapl", "MSFT"};
    config.display.types = "h,v";
    const RowFilter filter = RowFilter::from_config(config);
    struct Case {
        const char* name;
        AlertRow row;
        bool accepted;
    };
    // Each refused row fails exactly one of the three conditions, so a condition that stopped
    // working would show up by name. AAP is refused because symbols are compared whole, not by
    // prefix.
    const Case cases[] = {
        {"all three pass", row("AAPL", AlertType::HodBreak, QualityTier::A), true},
        {"symbol case does not matter", row("msft", AlertType::VolumeAcceleration, QualityTier::B), true},
        {"tier below the minimum", row("AAPL", AlertType::HodBreak, QualityTier::C), false},
        {"symbol not listed", row("TSLA", AlertType::HodBreak, QualityTier::A), false},
        {"type not chosen", row("AAPL", AlertType::LodBreak, QualityTier::A), false},
        {"prefix of a listed symbol", row("AAP", AlertType::HodBreak, QualityTier::A), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter.accepts(c.row), c.accepted);
    }
}

// Uses tier C, the lowest, so the default minimum tier is shown to hold nothing back either.
TEST(RowFilter, DefaultsLetEverySymbolAndTypeThrough) {
    const RowFilter filter = RowFilter::from_config(Config{});
    for (auto type : {AlertType::HodBreak, AlertType::LodBreak, AlertType::VolumeAcceleration, AlertType::TopReversal,
                      AlertType::BottomReversal}) {
        EXPECT_TRUE(filter.accepts(row("ANY", type, QualityTier::C)));
    }
}

}  // namespace
