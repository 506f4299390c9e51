#include "tools/alertgen/generator.hpp"

#include <array>
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "types/alerts/evaluated_alert.hpp"

namespace {

using alertgen::DocumentKind;
using alertgen::Generator;
using quorvalis::types::EvaluatedAlert;

const auto NOW = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{13} +
                 std::chrono::minutes{45} + std::chrono::milliseconds{12'250};

// What a long valid stream must exercise for the display and the decoder to be tried in full.
struct Coverage {
    std::set<std::size_t> detail_variants;
    std::set<int> tiers;
    bool keywords = false, headline = false, no_float = false, with_float = false, no_country = false,
         reverse_split = false, null_win_rate = false, no_total_points = false, reversal_without_rsi = false;
};

TEST(Generator, EveryValidDocumentDecodesAndTheStreamCoversEveryShape) {
    for (std::uint64_t seed : {1ULL, 7ULL, 123456789ULL}) {
        SCOPED_TRACE(seed);
        Generator gen({.seed = seed});
        Coverage seen;
        for (std::uint64_t seq = 0; seq < 2000; ++seq) {
            const auto doc = gen.next(seq, NOW);
            ASSERT_EQ(doc.kind, DocumentKind::Valid);
            auto decoded = EvaluatedAlert::from_json_bytes(doc.body);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message << "\n" << doc.body;
            const auto& e = decoded->enriched;
            EXPECT_EQ(e.alert.symbol, doc.symbol);
            EXPECT_EQ(e.alert.timestamp, NOW);
            EXPECT_GT(e.alert.price, 0.0);
            EXPECT_GT(e.alert.volume, 0);
            // The details tag follows the alert type, as the agents publish them.
            EXPECT_EQ(static_cast<std::size_t>(e.alert.alert_type), e.alert.details.index());
            seen.detail_variants.insert(e.alert.details.index());
            seen.tiers.insert(static_cast<int>(e.quality_tier));
            if (e.has_breaking_news.value_or(false) && e.breaking_news_keywords && !e.breaking_news_keywords->empty())
                seen.keywords = true;
            if (e.news_headline) seen.headline = true;
            (e.float_shares ? seen.with_float : seen.no_float) = true;
            if (!e.country) seen.no_country = true;
            if (e.reverse_split_date) seen.reverse_split = true;
            if (!decoded->historical_win_rate) seen.null_win_rate = true;
            if (doc.body.find("\"total_points\"") == std::string::npos) seen.no_total_points = true;
            if (const auto* top = std::get_if<quorvalis::types::TopReversal>(&e.alert.details); top && !top->rsi)
                seen.reversal_without_rsi = true;
        }
        EXPECT_EQ(seen.detail_variants.size(), 5u);
        EXPECT_EQ(seen.tiers.size(), 3u);
        EXPECT_TRUE(seen.keywords && seen.headline && seen.no_float && seen.with_float && seen.no_country &&
                    seen.reverse_split && seen.null_win_rate && seen.no_total_points && seen.reversal_without_rsi);
    }
}

TEST(Generator, TheSameSeedGivesTheSameStream) {
    Generator a({.seed = 42, .malformed_fraction = 0.2});
    Generator b({.seed = 42, .malformed_fraction = 0.2});
    Generator c({.seed = 43, .malformed_fraction = 0.2});
    bool differs = false;
    for (std::uint64_t seq = 0; seq < 200; ++seq) {
        const auto da = a.next(seq, NOW);
        ASSERT_EQ(da.body, b.next(seq, NOW).body);
        differs = differs || da.body != c.next(seq, NOW).body;
    }
    EXPECT_TRUE(differs);
}

TEST(Generator, MalformedDocumentsAreRefusedAndValidOnesAmongThemAreNot) {
    Generator gen({.seed = 5, .malformed_fraction = 0.3});
    std::set<DocumentKind> kinds;
    int malformed = 0;
    constexpr int N = 3000;
    for (std::uint64_t seq = 0; seq < N; ++seq) {
        const auto doc = gen.next(seq, NOW);
        const bool ok = EvaluatedAlert::from_json_bytes(doc.body).has_value();
        SCOPED_TRACE(std::string(alertgen::kind_name(doc.kind)) + ": " + doc.body);
        EXPECT_EQ(ok, doc.kind == DocumentKind::Valid);
        kinds.insert(doc.kind);
        if (doc.kind != DocumentKind::Valid) ++malformed;
    }
    EXPECT_EQ(kinds.size(), 6u);
    EXPECT_NEAR(static_cast<double>(malformed) / N, 0.3, 0.05);
}

TEST(Generator, MarkedDocumentsCarryTheirSequenceInSymbolAndExtraKeys) {
    Generator gen({.seed = 9, .mark = true});
    for (std::uint64_t seq : {0ULL, 1ULL, 42ULL, 99999ULL, 100000ULL}) {
        SCOPED_TRACE(seq);
        // The generator is asked out of order on purpose: the mark depends on the sequence only.
        const auto doc = gen.next(seq, NOW);
        auto decoded = EvaluatedAlert::from_json_bytes(doc.body);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->enriched.alert.symbol, alertgen::marked_symbol(seq));
        EXPECT_NE(doc.body.find("\"alertgen_seq\":" + std::to_string(seq) + ","), std::string::npos);
        EXPECT_NE(doc.body.find("\"alertgen_sent_unix_ns\":1741959912250000000"), std::string::npos);
    }
    EXPECT_EQ(alertgen::marked_symbol(42), "Q00042");
    EXPECT_EQ(alertgen::marked_symbol(100042), "Q00042");
}

}  // namespace
