/*
 * Checks how alerts become display rows and how numbers become their short texts. One JSON
 * document is followed through parsing and from_evaluated, then its enriched part goes through
 * from_enriched to show what is lost without the evaluation. The later row tests skip JSON and
 * build small alerts with enriched_with, changing the details variant, price or times. Tests of
 * row times use the fixture, because a row carries the local UTC offset and so depends on the
 * process time zone; the number and name tests need no zone and stand outside it.
 */
#include "tools/tapewatch-core/rows/formatter.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace qt = quorvalis::types;
using tapewatch::core::AlertRow;
using tapewatch::core::Instant;

// Midnight UTC on a day when New York is already on daylight time, which is why rows dated from it
// expect an offset of -4 hours.
constexpr auto DAY = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14};
// The argument counts from midnight UTC, not local midnight: utc(13h + 45min) is 09:45 in New
// York.
Instant utc(std::chrono::nanoseconds since_midnight) { return DAY + since_midnight; }

class FormatterTest : public ::testing::Test {
protected:
    // TZ belongs to the whole process, so it is set again before each test of the fixture,
    // replacing whatever the machine had. tzset makes the C library take up the new value; without
    // a fixed zone the expected offsets would depend on where the tests run.
    void SetUp() override {
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
};

// The evaluated HOD break the evaluation agents publish, as one document.
constexpr std::string_view EXAMPLE = R"({
  "recommendation": "TAKE", "confidence_score": 0.82, "total_points": 7, "historical_win_rate": 0.64,
  "sample_size": 212, "reasoning": ["Volume 3.1x average", "Clean break of premarket high"],
  "evaluation_latency_us": 950, "quality_tier": "A", "company_name": "Example Therapeutics Inc",
  "industry": "Biotechnology", "sector": "Healthcare", "avg_volume": 845000, "gap_percent": 12.5,
  "previous_close": 3.88, "session_open": 4.12, "short_percent": 8.2, "market_cap": 152000000.0,
  "country": "US", "float_shares": 21500000, "true_hod": 4.35, "watchlist_source": "premarket_gappers",
  "reverse_split_date": null, "is_etf": false, "shortable_indicator": 3.0, "shortable_shares": 150000,
  "dollar_volume": 5400000.0, "has_breaking_news": true, "breaking_news_keywords": ["FDA"],
  "news_sentiment": 0.6, "latest_news_ts": "2025-03-14T12:02:00Z",
  "news_headline": "Example Therapeutics receives FDA clearance", "is_contract_news": false,
  "subscription_type": "premium", "symbol": "EXTH", "timestamp": "2025-03-14T13:45:12.250Z",
  "alert_type": "hod_break", "price": 4.37, "volume": 2310000, "volume_ratio": 3.1, "session": "regular",
  "data_source": null,
  "details": {"type": "hod_break", "previous_hod": 4.35, "percent_above_hod": 0.46, "break_count": 2,
              "bar_timestamp": "2025-03-14T13:45:00Z", "first_break_ts": "2025-03-14T13:31:00Z",
              "acceleration_ratio": 2.4}
})";

// The expected values fall into two groups: those carried over unchanged, compared exactly, and
// those derived from several inputs, where the arithmetic is noted beside the check.
TEST_F(FormatterTest, WorkedExampleOfAnEvaluatedHodBreak) {
    auto alert = qt::EvaluatedAlert::from_json_bytes(EXAMPLE);
    // This has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(alert.has_value()) << alert.error().message;
    const AlertRow row = AlertRow::from_evaluated(*alert);

    EXPECT_EQ(row.timestamp.instant, utc(13h + 45min + 12s + 250ms));
    EXPECT_EQ(row.timestamp.offset_seconds, -4 * 3600) << "New York is on daylight time on March 14";
    ASSERT_TRUE(row.bar_timestamp.has_value());
    EXPECT_EQ(row.bar_timestamp->instant, utc(13h + 45min));
    // The bar time comes from the details object as UTC text and gets the local offset just as the
    // alert's own time does.
    EXPECT_EQ(row.bar_timestamp->offset_seconds, -4 * 3600);
    EXPECT_EQ(row.symbol, "EXTH");
    EXPECT_EQ(row.alert_type, qt::AlertType::HodBreak);
    EXPECT_EQ(row.alert_type_code, U'H');
    EXPECT_EQ(row.alert_type_display, "HOD Break");
    EXPECT_EQ(row.price, 4.37);
    // 4.37 - 4.35 is not exactly 0.02 in binary floating point, so this derived amount needs a
    // tolerance.
    EXPECT_NEAR(row.move_amount, 0.02, 1e-12);
    // The percentage is taken from percent_above_hod as it stands. Working it out from the prices
    // would give about 0.4598, and this exact comparison would fail.
    EXPECT_EQ(row.move_percent, 0.46);
    EXPECT_EQ(row.volume, 2'310'000);
    EXPECT_EQ(row.volume_display, "2.3M");
    EXPECT_EQ(row.volume_ratio, 3.1);
    EXPECT_EQ(row.tier, qt::QualityTier::A);
    EXPECT_EQ(row.tier_display, "A");
    EXPECT_EQ(row.details, "Lvl: $4.35");
    EXPECT_EQ(row.country, "US");
    // Two inputs meet in this text: 21,500,000 shares become 21.5M, and the short percentage 8.2
    // is rounded to a whole 8.
    EXPECT_EQ(row.float_display, "21.5M(8%)");
    EXPECT_EQ(row.float_shares, 21'500'000);
    EXPECT_EQ(row.short_percent, 8.2);
    EXPECT_EQ(row.reverse_split_date, std::nullopt);
    EXPECT_EQ(row.market_cap_display, "$152M");
    EXPECT_EQ(row.company_name, "Example Therapeutics Inc");
    EXPECT_EQ(row.sector, "Healthcare");
    EXPECT_EQ(row.industry, "Biotechnology");
    EXPECT_EQ(row.data_source, std::nullopt);
    EXPECT_EQ(row.recommendation, qt::TradeRecommendation::Take);
    EXPECT_EQ(row.confidence_score, 0.82);
    EXPECT_EQ(row.historical_win_rate, 0.64);
    EXPECT_EQ(row.sample_size, 212);
    EXPECT_EQ(row.reasoning, (std::vector<std::string>{"Volume 3.1x average", "Clean break of premarket high"}));
    EXPECT_TRUE(row.reversal_signals.empty());
    EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"FDA"});
    EXPECT_TRUE(row.has_breaking_news);
    // The field is a float, so the expected value needs the F suffix: 0.6 as a double is a
    // different number from 0.6 as a float.
    EXPECT_EQ(row.news_sentiment, 0.6F);
    // The row holds this time as text, and the Z of the input comes out as +00:00.
    EXPECT_EQ(row.latest_news_ts, "2025-03-14T12:02:00+00:00");
    EXPECT_EQ(row.news_headline, "Example Therapeutics receives FDA clearance");
    EXPECT_EQ(row.subscription_type, "premium");
    EXPECT_EQ(row.break_count, 2U);
    EXPECT_EQ(row.acceleration_ratio, 2.4);
    ASSERT_TRUE(row.break_velocity.has_value());
    // From the first break at 13:31:00 to the alert at 13:45:12.250 is 852.25 seconds, cut to 852
    // whole seconds or 14.2 minutes. Two breaks over 14.2 minutes give about 0.1408 breaks per
    // minute.
    EXPECT_DOUBLE_EQ(*row.break_velocity, 2.0 / (852.0 / 60.0));
    ASSERT_TRUE(row.move_from_close.has_value());
    // The move is measured from the previous close: (4.37 - 3.88) / 3.88 * 100 is about 12.6289
    // percent.
    EXPECT_NEAR(*row.move_from_close, 12.6289, 1e-4);

    // Without the evaluation, the same alert gets neutral evaluation fields.
    const AlertRow plain = AlertRow::from_enriched(alert->enriched);
    // The document says TAKE, 0.82, 0.64 and 212, but those belong to the evaluation, which
    // from_enriched never receives. It falls back to Caution, a zero score and no statistics
    // rather than reporting an error.
    EXPECT_EQ(plain.recommendation, qt::TradeRecommendation::Caution);
    EXPECT_EQ(plain.confidence_score, 0.0);
    EXPECT_EQ(plain.historical_win_rate, std::nullopt);
    EXPECT_EQ(plain.sample_size, std::nullopt);
    EXPECT_TRUE(plain.reasoning.empty());
    // The details text depends on the alert alone, so both paths must produce the same one.
    EXPECT_EQ(plain.details, row.details);
}

struct TextCase {
    double input;
    std::string expected;
};

// Volumes go from plain digits to K at 1,000 and to M at 1,000,000, and stay in M however large
// they grow. The unit is chosen before rounding, so 999,999 becomes 1000K and not 1.0M. Negative
// volumes get no unit at all.
TEST(NumberTexts, VolumeHasNoBillionsStep) {
    // Exact ties go to the even digit: 1,500 and 2,500 both give 2K, 3,500 gives 4K, and 1,250,000
    // gives 1.2M. 1,350,000 gives 1.4M because 1.35 is stored slightly above the tie.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"},
        {999, "999"},
        {1'000, "1K"},
        {1'500, "2K"},
        {2'500, "2K"},
        {3'500, "4K"},
        {999'999, "1000K"},
        {1'000'000, "1.0M"},
        {1'250'000, "1.2M"},
        {1'350'000, "1.4M"},
        {2'310'000, "2.3M"},
        {2'500'000'000, "2500.0M"},
        {3'000'000'000, "3000.0M"},
        {-5, "-5"},
        {-1'500'000, "-1500000"},
    };
    for (const auto& [volume, expected] : cases) {
        SCOPED_TRACE(volume);
        EXPECT_EQ(tapewatch::core::format_volume(volume), expected);
    }
}

// Unlike volumes, share counts have a B step from 1,000,000,000. Here too the unit is settled
// before rounding, so 999,999,999 stays in millions as 1000.0M, while one share more gives 1.0B.
TEST(NumberTexts, FloatShares) {
    // 21,250,000 is an exact tie at one decimal and goes to the even digit, 21.2M. The largest
    // 64-bit count checks that the top unit takes any size: it is about 9223372036.85 billion,
    // shown as 9223372036.9B. Negative counts keep plain digits.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {850, "850"},
        {0, "0"},
        {-42, "-42"},
        {-2'000'000'000, "-2000000000"},
        {1'000, "1K"},
        {1'500, "2K"},
        {2'500, "2K"},
        {45'600, "46K"},
        {999'999, "1000K"},
        {1'000'000, "1.0M"},
        {21'500'000, "21.5M"},
        {21'250'000, "21.2M"},
        {999'999'999, "1000.0M"},
        {1'000'000'000, "1.0B"},
        {1'230'000'000, "1.2B"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
    };
    for (const auto& [shares, expected] : cases) {
        SCOPED_TRACE(shares);
        EXPECT_EQ(tapewatch::core::format_float(shares), expected);
    }
}

// Market caps show whole numbers below a billion and one decimal from there on, so a million reads
// $1M and a billion $1.0B. The unit is again chosen before rounding: 999,999 gives $1000K, and
// 999.5 gives $1000 without a K.
TEST(NumberTexts, MarketCap) {
    // Whole dollars also round ties to even: 998.5 gives 998, 0.5 gives 0 and 1.5 gives 2.
    // Negative amounts get no unit, and the sign survives rounding, so -0.4 becomes $-0. NaN has a
    // text of its own and is not an error.
    const std::vector<TextCase> cases = {
        {152'000'000.0, "$152M"},
        {2'450'000'000.0, "$2.5B"},
        {980.0, "$980"},
        {999'999.0, "$1000K"},
        {999.5, "$1000"},
        {998.5, "$998"},
        {0.5, "$0"},
        {1.5, "$2"},
        {1'000.0, "$1K"},
        {1'000'000.0, "$1M"},
        {1e9, "$1.0B"},
        {0.0, "$0"},
        {-2'500'000.0, "$-2500000"},
        {-0.4, "$-0"},
        {std::nan(""), "$NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(tapewatch::core::format_market_cap(c.input), c.expected);
    }
}

// The share count decides whether there is a text at all: without it the result is none, even when
// a short percentage is known. A percentage of 0.0 is still shown as (0%), so zero and absent stay
// distinct. Ties go to even, with 2.5 giving 2% and 3.5 giving 4%.
TEST(NumberTexts, FloatWithShortInterest) {
    struct Case {
        std::optional<std::int64_t> shares;
        std::optional<double> short_percent;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {21'500'000, 8.2, "21.5M(8%)"},
        {21'500'000, std::nullopt, "21.5M"},
        {std::nullopt, 8.2, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {850, 2.5, "850(2%)"},
        {850, 3.5, "850(4%)"},
        {45'600, 0.0, "46K(0%)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.value_or("none"));
        EXPECT_EQ(tapewatch::core::format_float_display(c.shares, c.short_percent), c.expected);
    }
}

// Names and letters are functions of the enum alone, so no alert has to be built to test them.
TEST(NumberTexts, AlertTypeNamesAndLetters) {
    struct Case {
        qt::AlertType type;
        std::string_view name;
        char32_t letter;
    };
    for (const Case& c :
         {Case{qt::AlertType::HodBreak, "HOD Break", U'H'}, Case{qt::AlertType::LodBreak, "LOD Break", U'L'},
          Case{qt::AlertType::VolumeAcceleration, "Volume Accel", U'V'},
          Case{qt::AlertType::TopReversal, "Top Reversal", U'T'},
          Case{qt::AlertType::BottomReversal, "Bottom Reversal", U'B'}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tapewatch::core::alert_type_name(c.type), c.name);
        EXPECT_EQ(tapewatch::core::alert_type_letter(c.type), c.letter);
    }
}

// Builds the smallest alert the row tests need. The default price and previous close match the
// worked example, so a hod break expects the same move from close. Pass an empty previous close to
// test its absence.
qt::EnrichedAlert enriched_with(qt::AlertDetails details, double price = 4.37,
                                std::optional<double> previous_close = 3.88) {
    qt::EnrichedAlert enriched;
    enriched.quality_tier = qt::QualityTier::B;
    enriched.previous_close = previous_close;
    enriched.alert.symbol = "TEST";
    enriched.alert.timestamp = utc(13h + 45min);
    // The type is taken from the variant's position, so this holds only while the alternatives of
    // AlertDetails stand in the same order as the enumerators of AlertType. Reordering either one
    // would give rows the wrong name and letter.
    enriched.alert.alert_type = static_cast<qt::AlertType>(details.index());
    enriched.alert.price = price;
    enriched.alert.volume = 1'000;
    enriched.alert.volume_ratio = 1.0;
    enriched.alert.details = std::move(details);
    return enriched;
}

// The same conversion is run over every kind of details, with the edge cases of the break velocity
// in front. It pins down which row fields each kind fills and which it leaves empty.
TEST_F(FormatterTest, DetailsVariantsDecideMoveDetailsAndBreakFields) {
    // Must equal the timestamp that enriched_with sets, because the cases place their first breaks
    // relative to it and the expected velocities follow from that distance.
    const Instant ts = utc(13h + 45min);
    struct Case {
        std::string name;
        qt::EnrichedAlert enriched;
        double move_amount;
        double move_percent;
        // Marks a percentage of -0.0. It compares equal to 0.0, so the expected number alone could
        // not tell them apart.
        bool negative_zero_percent;
        std::string details;
        bool bar_time;
        std::vector<std::string> signals;
        std::optional<std::uint32_t> break_count;
        std::optional<double> acceleration_ratio;
        std::optional<double> break_velocity;
        std::optional<double> move_from_close;
    };
    // Fixes the level at 4.35, the percentage at 0.46 and the bar time at 12 seconds before the
    // alert, leaving just the inputs of the velocity and the acceleration to vary.
    const auto hod = [&](std::uint32_t count, std::optional<Instant> first, std::optional<double> accel = 2.4) {
        return qt::HodBreak{4.35, 0.46, count, ts - 12s, first, accel};
    };
    // Expected for hod breaks with a usable previous close. The other kinds expect none although
    // their previous close is set too, and a close of 0 also gives none, since it would be the
    // divisor.
    const double close_move = (4.37 - 3.88) / 3.88 * 100.0;
    // Velocity is breaks per minute over whole elapsed seconds: 3 breaks in 30 seconds give 3 /
    // 0.5 = 6.0, and 30.9 seconds count as 30 and give the same. It is absent with fewer than two
    // breaks, with no first break time, with a first break after the alert, or with less than a
    // full second between them. Two breaks in 60 seconds give 2.0.
    std::vector<Case> cases = {
        {"hod break, 3 breaks in 30 s",
         enriched_with(hod(3, ts - 30s)),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         3U,
         2.4,
         6.0,
         close_move},
        {"hod break, elapsed truncated to whole seconds",
         enriched_with(hod(3, ts - 30s - 900ms)),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         3U,
         2.4,
         6.0,
         close_move},
        // Times from the wire as far apart as they can be: the elapsed time saturates instead
        // of overflowing (the sanitizer build checks it).
        {"hod break, first break at the earliest instant",
         enriched_with(hod(3, Instant::min())),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         3U,
         2.4,
         3.0 / (static_cast<double>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count()) /
                60.0),
         close_move},
        {"hod break, first break at the latest instant has no velocity",
         enriched_with(hod(3, Instant::max())),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         3U,
         2.4,
         std::nullopt,
         close_move},
        {"hod break, one break has no velocity",
         enriched_with(hod(1, ts - 30s)),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         1U,
         2.4,
         std::nullopt,
         close_move},
        {"hod break, no first break time",
         enriched_with(hod(2, std::nullopt, std::nullopt)),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         2U,
         std::nullopt,
         std::nullopt,
         close_move},
        {"hod break, first break after the alert",
         enriched_with(hod(2, ts + 5s)),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         2U,
         2.4,
         std::nullopt,
         close_move},
        {"hod break, under a second elapsed",
         enriched_with(hod(2, ts - 900ms)),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         2U,
         2.4,
         std::nullopt,
         close_move},
        {"hod break, previous close 0",
         enriched_with(hod(2, ts - 60s), 4.37, 0.0),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         2U,
         2.4,
         2.0,
         std::nullopt},
        {"hod break, no previous close",
         enriched_with(hod(2, ts - 60s), 4.37, std::nullopt),
         4.37 - 4.35,
         0.46,
         false,
         "Lvl: $4.35",
         true,
         {},
         2U,
         2.4,
         2.0,
         std::nullopt},
        {"hod break, level rounds half to even",
         enriched_with(qt::HodBreak{4.125, 1.0, 2, std::nullopt, std::nullopt, std::nullopt}),
         4.37 - 4.125,
         1.0,
         false,
         "Lvl: $4.12",
         false,
         {},
         2U,
         std::nullopt,
         std::nullopt,
         close_move},
        {"lod break, zero percent gives negative zero",
         enriched_with(qt::LodBreak{4.40, 0.0, 3, ts - 12s, ts - 60s}),
         4.37 - 4.40,
         -0.0,
         true,
         "Lvl: $4.40",
         true,
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"lod break, percent below negated",
         enriched_with(qt::LodBreak{4.40, 1.5, 3, std::nullopt, std::nullopt}),
         4.37 - 4.40,
         -1.5,
         false,
         "Lvl: $4.40",
         false,
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"volume acceleration without price change",
         enriched_with(qt::VolumeAcceleration{2.44, 1, 2, 3, 60, std::nullopt, ts - 12s}),
         0.0,
         0.0,
         false,
         "2.4x accel",
         true,
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"volume acceleration with price change, ratio tie",
         enriched_with(qt::VolumeAcceleration{1.25, 1, 2, 3, 60, -3.5, std::nullopt}),
         0.0,
         -3.5,
         false,
         "1.2x accel",
         false,
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"top reversal",
         enriched_with(qt::TopReversal{"A", 3.2, 10.00, 4, {"rsi", "wick", "volume"}, 71.0, "m"}, 9.50),
         -0.5,
         3.2,
         false,
         "3 signals",
         false,
         {"rsi", "wick", "volume"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"bottom reversal",
         enriched_with(qt::BottomReversal{"B", 12.0, 5.00, 2, {"hammer"}, std::nullopt, "m"}, 5.50),
         -0.5,
         -12.0,
         false,
         "1 signals",
         false,
         {"hammer"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"reversal without signals",
         enriched_with(qt::TopReversal{"C", 1.0, 2.0, 0, {}, std::nullopt, ""}, 2.0),
         0.0,
         1.0,
         false,
         "0 signals",
         false,
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AlertRow row = AlertRow::from_enriched(c.enriched);
        // Breaks expect price minus level, as in 4.37 - 4.40. Both reversals expect -0.5 from
        // opposite directions: the top case is 9.50 - 10.00, the bottom case 5.00 - 5.50. Volume
        // acceleration has no level and expects 0.
        EXPECT_DOUBLE_EQ(row.move_amount, c.move_amount);
        // The percentage comes from the details with at most a change of sign, so it is compared
        // exactly. Lod breaks and bottom reversals are negated: 1.5 becomes -1.5 and 12.0 becomes
        // -12.0. A volume acceleration without a price change counts as 0.
        EXPECT_EQ(row.move_percent, c.move_percent);
        // Tells -0.0 from 0.0, which the comparison above cannot. A lod break of 0.0 percent is
        // negated into -0.0, so its sign bit must be set.
        EXPECT_EQ(std::signbit(row.move_percent), c.negative_zero_percent || c.move_percent < 0);
        EXPECT_EQ(row.details, c.details);
        EXPECT_EQ(row.bar_timestamp.has_value(), c.bar_time);
        EXPECT_EQ(row.reversal_signals, c.signals);
        // Only hod breaks hand their count to the row; the lod breaks here carry a count of 3 and
        // still expect none.
        EXPECT_EQ(row.break_count, c.break_count);
        EXPECT_EQ(row.acceleration_ratio, c.acceleration_ratio);
        EXPECT_EQ(row.break_velocity.has_value(), c.break_velocity.has_value());
        // Presence was compared just before, so a mismatch is already reported; this guard keeps
        // the value check from dereferencing an empty optional.
        if (row.break_velocity && c.break_velocity) {
            EXPECT_DOUBLE_EQ(*row.break_velocity, *c.break_velocity);
        }
        EXPECT_EQ(row.move_from_close.has_value(), c.move_from_close.has_value());
        if (row.move_from_close && c.move_from_close) {
            EXPECT_DOUBLE_EQ(*row.move_from_close, *c.move_from_close);
        }
    }
}

// Builds an alert whose type and details disagree, to show which of the two each row field is read
// from.
TEST_F(FormatterTest, NameFollowsAlertTypeWhileValuesFollowDetails) {
    qt::EnrichedAlert enriched = enriched_with(qt::LodBreak{4.40, 2.0, 5, std::nullopt, std::nullopt});
    // Overrides the type that enriched_with derived from the LodBreak alternative.
    enriched.alert.alert_type = qt::AlertType::HodBreak;
    const AlertRow row = AlertRow::from_enriched(enriched);
    EXPECT_EQ(row.alert_type_display, "HOD Break");
    EXPECT_EQ(row.alert_type_code, U'H');
    // Negated because the details are a lod break, whatever the type says.
    EXPECT_EQ(row.move_percent, -2.0);
    EXPECT_EQ(row.details, "Lvl: $4.40");
    // The type alone does not bring in hod break fields, and the count of 5 in the lod details is
    // not used.
    EXPECT_EQ(row.break_count, std::nullopt);
}

// Row times and news times are treated differently: the alert time keeps its instant plus a local
// offset, while the news time becomes UTC text without regard to the local zone.
TEST_F(FormatterTest, TimesKeepTheLocalOffsetAndNewsTimeIsUtcText) {
    struct Case {
        Instant timestamp;
        std::int32_t offset;
        Instant news;
        std::string news_text;
    };
    // The January case falls in standard time and expects -5 hours. Those at 01:00 and 02:00 UTC
    // fall on the evening before in New York, still in daylight time. The news times step through
    // the fraction: none at whole seconds, then 3, 6 or 9 digits, as few as hold the value.
    const std::vector<Case> cases = {
        {utc(13h), -4 * 3600, utc(12h + 2min), "2025-03-14T12:02:00+00:00"},
        {std::chrono::sys_days{std::chrono::year{2025} / 1 / 15} + 15h, -5 * 3600, utc(12h + 250ms),
         "2025-03-14T12:00:00.250+00:00"},
        {utc(1h), -4 * 3600, utc(12h + 1us), "2025-03-14T12:00:00.000001+00:00"},
        {utc(2h), -4 * 3600, utc(12h + 1ns), "2025-03-14T12:00:00.000000001+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.news_text);
        qt::EnrichedAlert enriched = enriched_with(qt::TopReversal{"A", 1.0, 2.0, 0, {}, std::nullopt, ""});
        enriched.alert.timestamp = c.timestamp;
        enriched.latest_news_ts = c.news;
        enriched.reverse_split_date = c.timestamp;
        const AlertRow row = AlertRow::from_enriched(enriched);
        EXPECT_EQ(row.timestamp.instant, c.timestamp);
        EXPECT_EQ(row.timestamp.offset_seconds, c.offset);
        EXPECT_EQ(row.latest_news_ts, c.news_text);
        // The split date remains a bare instant, with no local offset attached.
        EXPECT_EQ(row.reverse_split_date, c.timestamp);
    }
}

}  // namespace
