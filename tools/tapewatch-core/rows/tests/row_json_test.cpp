/*
 * Checks the decoding of alert rows from JSON: what is accepted, what each field becomes and how
 * failures are worded. A list of required members is the base of nearly all documents, and
 * row_json turns it into text with one member removed, replaced or added, so a case differs from a
 * good row in one place. Most tests decode whole texts with from_json_bytes; the last one parses
 * an outer document itself and calls from_json on a member. The fixture fixes the time zone, since
 * decoded times take the local offset.
 */
#include "tools/tapewatch-core/rows/alert_row.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace qt = quorvalis::types;
using tapewatch::core::AlertRow;

// Expected instants are written as this UTC midnight plus a time of day, so a text of 09:45 at
// -04:00 is expected at 13h + 45min.
constexpr auto DAY = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14};

// Every required field, in an order unlike the declared one.
const std::vector<std::pair<std::string, std::string>> REQUIRED_MEMBERS = {
    {"reasoning", R"(["Volume 3.1x average"])"},
    {"confidence_score", "0.82"},
    {"recommendation", R"("TAKE")"},
    {"details", R"("Lvl: $4.35")"},
    {"tier_display", R"("A")"},
    {"tier", R"("A")"},
    {"volume_ratio", "3.1"},
    {"volume_display", R"("2.3M")"},
    {"volume", "2310000"},
    {"move_percent", "0.46"},
    {"move_amount", "0.02"},
    {"price", "4.37"},
    {"alert_type_display", R"("HOD Break")"},
    {"alert_type_code", R"("H")"},
    {"alert_type", R"("hod_break")"},
    {"symbol", R"("EXTH")"},
    {"timestamp", R"("2025-03-14T09:45:12.250-04:00")"},
};

// The required members plus `extra`; `key` is left out, or given `value` instead when one is given.
std::string row_json(const std::string& extra = "", const std::string& key = "",
                     const std::optional<std::string>& value = std::nullopt) {
    // Members keep the order of the list, with the extra text last. The default empty key matches
    // none of them, so a call without arguments gives the plain valid row. A key that is not in
    // the list changes nothing.
    std::string json = "{";
    for (const auto& [k, v] : REQUIRED_MEMBERS) {
        if (k == key && !value) continue;
        // The text starts as a lone brace, so a size above 1 means a member is already written and
        // a comma is due. Testing the size and not the loop position keeps this right when the
        // first member is left out.
        if (json.size() > 1) json += ", ";
        json += "\"" + k + "\": " + (k == key ? *value : v);
    }
    if (!extra.empty()) json += ", " + extra;
    return json + "}";
}

std::string without(const std::string& key) { return row_json("", key); }
// The value is JSON source, not a plain string: it needs its own quotes to be a string, and 72
// without them is a number.
std::string replaced(const std::string& key, const std::string& value) { return row_json("", key, value); }

class RowJsonTest : public ::testing::Test {
protected:
    // The zone must be set before any row is decoded, because the offset is worked out then.
    // Replacing an existing TZ keeps the expected -4 hours the same on every machine.
    void SetUp() override {
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
};

TEST_F(RowJsonTest, EveryFieldDecodes) {
    // The raw string needs its own delimiter, because the float text "21.5M(8%)" contains a
    // closing parenthesis followed by a quote, which would end a plain raw string early.
    const std::string json = row_json(
        R"j("bar_timestamp": "2025-03-14T13:45:00Z", "country": "US", "float_display": "21.5M(8%)",
           "float_shares": 21500000, "short_percent": 8.2, "reverse_split_date": "2025-03-07T09:30:00-05:00",
           "market_cap_display": "$152M", "company_name": "Example Therapeutics Inc", "sector": "Healthcare",
           "industry": "Biotechnology", "data_source": "polygon", "historical_win_rate": 0.64, "sample_size": 212,
           "reversal_signals": ["rsi"], "breaking_news_keywords": ["FDA", "merger"], "has_breaking_news": true,
           "news_sentiment": 0.1, "latest_news_ts": "not parsed at all", "news_headline": "FDA clears",
           "subscription_type": "premium", "break_count": 2, "acceleration_ratio": 2.4, "break_velocity": 0.1408,
           "move_from_close": 12.63, "total_points": 7)j");
    auto decoded = AlertRow::from_json_bytes(json);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    const AlertRow& row = *decoded;
    EXPECT_EQ(row.timestamp.instant, DAY + 13h + 45min + 12s + 250ms);
    // The text itself said -04:00 here, so this check cannot show where the offset comes from; the
    // bar time below, given in UTC, does.
    EXPECT_EQ(row.timestamp.offset_seconds, -4 * 3600);
    ASSERT_TRUE(row.bar_timestamp.has_value());
    EXPECT_EQ(row.bar_timestamp->instant, DAY + 13h + 45min);
    EXPECT_EQ(row.bar_timestamp->offset_seconds, -4 * 3600) << "a UTC text is shown in local time";
    EXPECT_EQ(row.symbol, "EXTH");
    EXPECT_EQ(row.alert_type, qt::AlertType::HodBreak);
    EXPECT_EQ(row.alert_type_code, U'H');
    EXPECT_EQ(row.alert_type_display, "HOD Break");
    EXPECT_EQ(row.price, 4.37);
    EXPECT_EQ(row.move_amount, 0.02);
    EXPECT_EQ(row.move_percent, 0.46);
    EXPECT_EQ(row.volume, 2'310'000);
    EXPECT_EQ(row.volume_display, "2.3M");
    EXPECT_EQ(row.volume_ratio, 3.1);
    EXPECT_EQ(row.tier, qt::QualityTier::A);
    EXPECT_EQ(row.tier_display, "A");
    EXPECT_EQ(row.details, "Lvl: $4.35");
    EXPECT_EQ(row.country, "US");
    EXPECT_EQ(row.float_display, "21.5M(8%)");
    EXPECT_EQ(row.float_shares, 21'500'000);
    EXPECT_EQ(row.short_percent, 8.2);
    // 09:30 at -05:00 is 14:30 UTC. The field is a bare instant, so the offset of the text is not
    // kept.
    EXPECT_EQ(row.reverse_split_date, std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h + 30min);
    EXPECT_EQ(row.market_cap_display, "$152M");
    EXPECT_EQ(row.company_name, "Example Therapeutics Inc");
    EXPECT_EQ(row.sector, "Healthcare");
    EXPECT_EQ(row.industry, "Biotechnology");
    EXPECT_EQ(row.data_source, "polygon");
    EXPECT_EQ(row.recommendation, qt::TradeRecommendation::Take);
    EXPECT_EQ(row.confidence_score, 0.82);
    EXPECT_EQ(row.historical_win_rate, 0.64);
    EXPECT_EQ(row.sample_size, 212);
    EXPECT_EQ(row.reasoning, std::vector<std::string>{"Volume 3.1x average"});
    EXPECT_EQ(row.reversal_signals, std::vector<std::string>{"rsi"});
    EXPECT_EQ(row.breaking_news_keywords, (std::vector<std::string>{"FDA", "merger"}));
    EXPECT_TRUE(row.has_breaking_news);
    // The field is a float, so it is compared with 0.1F; the double 0.1 is a different number.
    EXPECT_EQ(row.news_sentiment, 0.1F);
    // This field is plain text in the row, so even a value that is no time at all is carried
    // through.
    EXPECT_EQ(row.latest_news_ts, "not parsed at all");
    EXPECT_EQ(row.news_headline, "FDA clears");
    EXPECT_EQ(row.subscription_type, "premium");
    EXPECT_EQ(row.break_count, 2U);
    EXPECT_EQ(row.acceleration_ratio, 2.4);
    // Velocity and move are taken as sent. The document has no first break time or previous close
    // they could be worked out from.
    EXPECT_EQ(row.break_velocity, 0.1408);
    EXPECT_EQ(row.move_from_close, 12.63);
}

// For an optional field, leaving it out and sending null mean the same. The lists and the news
// flag are only left out here, never null, because a null there is an error, as the failure cases
// show.
TEST_F(RowJsonTest, DefaultsAndNones) {
    struct Case {
        std::string name;
        std::string extra;
    };
    for (const Case& c :
         {Case{"absent", ""}, Case{"optional nulls", R"("country": null, "float_shares": null, "news_sentiment": null,
                                                    "bar_timestamp": null, "break_count": null, "latest_news_ts": null)"}}) {
        SCOPED_TRACE(c.name);
        auto row = AlertRow::from_json_bytes(row_json(c.extra));
        ASSERT_TRUE(row.has_value()) << row.error().message;
        EXPECT_TRUE(row->reversal_signals.empty());
        EXPECT_TRUE(row->breaking_news_keywords.empty());
        EXPECT_FALSE(row->has_breaking_news);
        EXPECT_EQ(row->bar_timestamp, std::nullopt);
        EXPECT_EQ(row->country, std::nullopt);
        EXPECT_EQ(row->float_shares, std::nullopt);
        EXPECT_EQ(row->news_sentiment, std::nullopt);
        EXPECT_EQ(row->latest_news_ts, std::nullopt);
        EXPECT_EQ(row->break_count, std::nullopt);
        EXPECT_EQ(row->move_from_close, std::nullopt);
    }
}

TEST_F(RowJsonTest, AcceptedOddities) {
    struct Case {
        std::string name;
        std::string json;
        char32_t code;
    };
    const std::vector<Case> cases = {
        {"unknown keys ignored, nested ones too", row_json(R"("total_points": 7, "extra": {"a": [1, {"b": null}]})"),
         U'H'},
        {"a code of one multibyte character", replaced("alert_type_code", R"("é")"), U'é'},
        {"a code outside the basic plane", replaced("alert_type_code", R"("😀")"), U'😀'},
        {"an escaped code", replaced("alert_type_code", R"("\u0056")"), U'V'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = AlertRow::from_json_bytes(c.json);
        ASSERT_TRUE(row.has_value()) << row.error().message;
        EXPECT_EQ(row->alert_type_code, c.code);
    }
}

// Each case expects the start of the message, which states the problem, followed by the received
// value or the field's name.
TEST_F(RowJsonTest, FailuresNameTheFirstProblem) {
    struct Case {
        std::string name;
        std::string json;
        std::string reason;
    };
    // Appends a member to a row that is otherwise complete. Since it comes after the required
    // ones, a second symbol is met as a duplicate.
    const auto with = [](const std::string& member) { return row_json(member); };
    // Among several missing fields, the one declared first is reported, whatever the order of the
    // document: with just a symbol present, that is timestamp. Enum texts must match in case, so
    // tier "a" is refused. Kinds are strict as well: a volume of 2310000.0 fails although it has
    // no fractional part, and a sample size of 2147483648 is one above the largest signed 32-bit
    // value. The broken document is cut just after the opening quote of its second key.
    const std::vector<Case> cases = {
        {"no reasoning", without("reasoning"), "missing field `reasoning`"},
        {"no symbol", without("symbol"), "missing field `symbol`"},
        {"no timestamp", without("timestamp"), "missing field `timestamp`"},
        {"first missing in the fixed order",
         "{"
         R"("symbol": "X")"
         "}",
         "missing field `timestamp`"},
        {"missing tier before missing details",
         "{"
         R"("timestamp": "2025-03-14T13:45:12Z", "symbol": "X",
            "alert_type": "hod_break", "alert_type_code": "H", "alert_type_display": "HOD Break", "price": 1,
            "move_amount": 0, "move_percent": 0, "volume": 1, "volume_display": "1", "volume_ratio": 1)"
         "}",
         "missing field `tier`"},
        {"reversal_signals null", with(R"("reversal_signals": null)"), "invalid type: null, expected"},
        {"has_breaking_news null", with(R"("has_breaking_news": null)"), "invalid type: null, expected"},
        {"breaking_news_keywords null", with(R"("breaking_news_keywords": null)"), "invalid type: null, expected"},
        {"required price null", replaced("price", R"(null)"), "invalid type: null, expected"},
        {"code of two characters", replaced("alert_type_code", R"("HB")"),
         "invalid value: string \"HB\", expected a character"},
        {"empty code", replaced("alert_type_code", R"("")"), "invalid value: string \"\", expected a character"},
        {"code as a number", replaced("alert_type_code", R"(72)"), "invalid type: integer `72`, expected a character"},
        {"tier in lower case", replaced("tier", R"("a")"), "unknown variant `a`, expected"},
        {"unknown alert type", replaced("alert_type", R"("HOD_BREAK")"), "unknown variant `HOD_BREAK`, expected"},
        {"unknown recommendation", replaced("recommendation", R"("take")"), "unknown variant `take`, expected"},
        {"duplicate key", with(R"("symbol": "AGAIN")"), "duplicate field `symbol`"},
        {"volume with a fraction", replaced("volume", R"(2310000.0)"), "invalid type"},
        {"price as a string", replaced("price", R"("4.37")"), "invalid type"},
        {"negative break count", with(R"("break_count": -1)"), "invalid value"},
        {"sample size beyond 32 bits", with(R"("sample_size": 2147483648)"), "invalid value"},
        {"timestamp without offset", replaced("timestamp", R"("2025-03-14T09:45:12.250")"), "premature end of input"},
        {"bar time as epoch seconds", with(R"("bar_timestamp": 1741959900)"), "invalid type"},
        {"keyword that is not a string", with(R"("breaking_news_keywords": ["FDA", 1])"), "invalid type"},
        {"not an object", "[1, 2]", "invalid type: sequence, expected struct AlertRow"},
        {"broken JSON", row_json().substr(0, 40), "EOF while parsing"},
        {"trailing characters", row_json() + " {}", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = AlertRow::from_json_bytes(c.json);
        // Stops the case before error() is called on a result that holds a row.
        ASSERT_FALSE(row.has_value());
        // Only the beginning is compared, because the message goes on after it; the full text is
        // printed on failure.
        EXPECT_TRUE(row.error().message.starts_with(c.reason)) << row.error().message;
    }
}

// Covers rows that arrive inside an envelope: the outer document is parsed once, and the member's
// value goes to from_json without being turned back into text.
TEST_F(RowJsonTest, DecodesFromAValueInsideALargerDocument) {
    platform::json::Parser parser;
    auto root = parser.parse(R"({"type": "Alert", "data": )" + row_json() + "}");
    ASSERT_TRUE(root.has_value());
    auto object = platform::json::ObjectReader::open(*root, "envelope");
    ASSERT_TRUE(object.has_value());
    // Counts the decoded members, because a loop that never met "data" would otherwise pass
    // without checking anything.
    int decoded = 0;
    for (const auto& member : *object) {
        if (member.key != "data") continue;
        auto row = AlertRow::from_json(member.value);
        ASSERT_TRUE(row.has_value()) << row.error().message;
        EXPECT_EQ(row->symbol, "EXTH");
        ++decoded;
    }
    EXPECT_EQ(decoded, 1);

    // A failure inside the member is positioned in the whole document.
    auto bad = parser.parse("{\"data\":\n" + without("details") + "}");
    ASSERT_TRUE(bad.has_value());
    auto bad_object = platform::json::ObjectReader::open(*bad, "envelope");
    ASSERT_TRUE(bad_object.has_value());
    // The envelope has a single member, so the first one is the row.
    auto error = AlertRow::from_json((*bad_object->begin()).value);
    ASSERT_FALSE(error.has_value());
    // Here the reason is compared in full, without the position, which is checked on its own
    // below.
    EXPECT_EQ(error.error().reason(), "missing field `details`");
    EXPECT_GE(error.error().line, 2U);
}

}  // namespace
