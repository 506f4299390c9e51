/*
 * Pins down how an `EvaluatedAlert` is decoded: which JSON forms are accepted, which fault is
 * reported when a document has several, with what text and at what position, and that the
 * decoder's entry points agree. Many cases start from a small valid document built member by
 * member, change one or two members, and sit in a table whose loop decodes the text and compares
 * the record or the error. The field-by-field, minimal and position tests read example files from
 * the source tree instead, so they depend on the contents and layout of those files. Strings meant
 * for in-place reading get spare capacity first, since that is the condition for it. The tests
 * share no mutable state and need no order among themselves.
 */
#include "types/alerts/evaluated_alert.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quorvalis::types;
using platform::time::parse_rfc3339;

// Opened in binary so that the bytes, line ends included, reach the decoder as they are stored;
// the line and column checks count them. A path that cannot be opened yields an empty string and
// no error, so a caller that depends on the file has to check for that itself.
std::string read_file(const std::string& relative) {
    std::ifstream in(std::string(TAPEWATCH_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// `text` must be a date-time that `parse_rfc3339` accepts, because the result is dereferenced
// without a check. It is meant for literals in expectations, not for input under test.
Instant instant(const char* text) { return *parse_rfc3339(text); }

// A JSON object written member by member, so each case states only what it changes.
class Doc {
public:
    // Replaces the first member of that name where it stands, or appends a new one at the end.
    // Keeping the place matters to the cases about document order: `minimal().set("price", "12")`
    // leaves `price` between `alert_type` and `volume`. `raw` is JSON text and not a value, so a
    // string brings its own quotes and a malformed token can be planted on purpose.
    Doc& set(const std::string& key, const std::string& raw) {
        for (auto& [k, v] : members_)
            if (k == key) {
                v = raw;
                return *this;
            }
        return add(key, raw);
    }
    Doc& add(const std::string& key, const std::string& raw) {
        members_.emplace_back(key, raw);
        return *this;
    }
    // Removes all members with this key, duplicates too, and does nothing when there are none.
    // Followed by `front`, it moves a member to the start; used alone, it makes a required key
    // absent.
    Doc& erase(const std::string& key) {
        std::erase_if(members_, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    // Puts a member before all others without removing one of the same name further on.
    // `minimal().front("price", ...)` therefore holds two prices, and a case doing so relies on
    // another fault being reported before the second price matters.
    Doc& front(const std::string& key, const std::string& raw) {
        members_.insert(members_.begin(), {key, raw});
        return *this;
    }
    // The length of `out` tells whether a comma is due: it is 1, the brace alone, before the first
    // member and greater afterwards. With no members the result is `{}`.
    std::string str() const {
        std::string out = "{";
        for (const auto& [k, v] : members_) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
        return out + "}";
    }
    // Lets a chain of calls stand directly where a case wants its document as a `std::string`.
    // Concatenation still needs an explicit `str()`, because the string `operator+` is a template
    // and its deduction does not look through user conversions.
    operator std::string() const { return str(); }

private:
    // A vector of pairs and not a map, since the tests depend on two things a map would lose: the
    // order in which members were written, and keys that occur twice.
    std::vector<std::pair<std::string, std::string>> members_;
};

// The tag and the three `HodBreak` fields that are not optional. The chain ends in a reference to
// the temporary `Doc`, so the return type has to stay a value: the copy is made before the
// temporary is gone.
Doc hod_details() {
    return Doc()
        .set("type", R"("hod_break")")
        .set("previous_hod", "4.35")
        .set("percent_above_hod", "0.46")
        .set("break_count", "2");
}

// Holds the required keys alone. `total_points` is left out although it is not an optional in the
// struct, because an absent one decodes to 0. The members are ordered by level, own keys first,
// then `quality_tier`, then those of the alert; cases that cut the text at a fixed length depend
// on this order and on the lengths of the values, so a change here can move a cut into a different
// token.
Doc minimal(const Doc& details = hod_details()) {
    return Doc()
        .set("recommendation", R"("TAKE")")
        .set("confidence_score", "0.82")
        .set("reasoning", R"(["Volume 3.1x average","Clean break of premarket high"])")
        .set("evaluation_latency_us", "950")
        .set("quality_tier", R"("A")")
        .set("symbol", R"("EXTH")")
        .set("timestamp", R"("2025-03-14T13:45:12.250Z")")
        .set("alert_type", R"("hod_break")")
        .set("price", "4.37")
        .set("volume", "2310000")
        .set("volume_ratio", "3.1")
        .set("session", R"("regular")")
        .set("details", details.str());
}

TEST(EvaluatedAlertDecode, CompleteExampleDecodesFieldByField) {
    const std::string text = read_file("fuzz/corpus/evaluated_alert/complete.json");
    // An unreadable file shows up here as an empty string, instead of as a puzzling decode error
    // further down.
    ASSERT_FALSE(text.empty());
    // Goes through the overload for raw bytes; the other tests that call `from_json_bytes` use the
    // one for text. The cast merely views the same characters as `std::uint8_t`, and `text` has to
    // outlive the call.
    const auto decoded =
        EvaluatedAlert::from_json_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    const EvaluatedAlert& a = *decoded;
    EXPECT_EQ(a.recommendation, TradeRecommendation::Take);
    // Compared without a tolerance: the decoder must land on the very double the compiler gives
    // the same literal, so a result one rounding step off fails.
    EXPECT_EQ(a.confidence_score, 0.82);
    EXPECT_EQ(a.total_points, 7);
    // Comparing an optional with a plain value is false when the optional is empty, so this line
    // and those like it check presence and value at once, without a dereference.
    EXPECT_EQ(a.historical_win_rate, 0.64);
    EXPECT_EQ(a.sample_size, 212);
    // The outer parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces. A list with a single element, as for the keywords below, does without them.
    EXPECT_EQ(a.reasoning, (std::vector<std::string>{"Volume 3.1x average", "Clean break of premarket high"}));
    EXPECT_EQ(a.evaluation_latency_us, 950u);

    const EnrichedAlert& e = a.enriched;
    EXPECT_EQ(e.quality_tier, QualityTier::A);
    EXPECT_EQ(e.company_name, "Example Therapeutics Inc");
    EXPECT_EQ(e.industry, "Biotechnology");
    EXPECT_EQ(e.sector, "Healthcare");
    EXPECT_EQ(e.avg_volume, 845000);
    EXPECT_EQ(e.gap_percent, 12.5);
    EXPECT_EQ(e.previous_close, 3.88);
    EXPECT_EQ(e.session_open, 4.12);
    EXPECT_EQ(e.short_percent, 8.2);
    EXPECT_EQ(e.market_cap, 152000000.0);
    EXPECT_EQ(e.country, "US");
    EXPECT_EQ(e.float_shares, 21500000);
    EXPECT_EQ(e.true_hod, 4.35);
    EXPECT_EQ(e.watchlist_source, "premarket_gappers");
    EXPECT_EQ(e.reverse_split_date, std::nullopt);
    EXPECT_EQ(e.is_etf, false);
    EXPECT_EQ(e.shortable_indicator, 3.0);
    EXPECT_EQ(e.shortable_shares, 150000);
    EXPECT_EQ(e.dollar_volume, 5400000.0);
    EXPECT_EQ(e.has_breaking_news, true);
    EXPECT_EQ(e.breaking_news_keywords, std::vector<std::string>{"FDA"});
    // The `f` matters: the field is a `float`, and 0.6 rounded to single precision and widened
    // again is not the double 0.6, so the plain literal would compare unequal.
    EXPECT_EQ(e.news_sentiment, 0.6f);
    EXPECT_EQ(e.latest_news_ts, instant("2025-03-14T12:02:00Z"));
    EXPECT_EQ(e.news_headline, "Example Therapeutics receives FDA clearance");
    EXPECT_EQ(e.is_contract_news, false);
    EXPECT_EQ(e.subscription_type, "premium");

    const Alert& al = e.alert;
    EXPECT_EQ(al.symbol, "EXTH");
    EXPECT_EQ(al.timestamp, instant("2025-03-14T13:45:12.250Z"));
    // An `Instant` does not remember how it was spelt: text that ended in `Z` is printed with
    // `+00:00`. The fraction keeps its three digits, including the final zero of `.250`.
    EXPECT_EQ(platform::time::format_rfc3339(al.timestamp), "2025-03-14T13:45:12.250+00:00");
    EXPECT_EQ(al.alert_type, AlertType::HodBreak);
    EXPECT_EQ(al.price, 4.37);
    EXPECT_EQ(al.volume, 2310000);
    EXPECT_EQ(al.volume_ratio, 3.1);
    EXPECT_EQ(al.session, TradingSession::Regular);
    EXPECT_EQ(al.data_source, std::nullopt);
    // Initialised in the order in which `HodBreak` declares its members. `bar_timestamp` comes
    // before `first_break_ts` and both have the same type, so swapping them would still compile
    // and only the comparison would show it.
    const HodBreak expected_details{4.35, 0.46, 2, instant("2025-03-14T13:45:00Z"), instant("2025-03-14T13:31:00Z"),
                                    2.4};
    // Checked first because `std::get` throws `std::bad_variant_access` when the variant holds
    // another alternative, which would hide which type was decoded.
    ASSERT_TRUE(std::holds_alternative<HodBreak>(al.details));
    EXPECT_EQ(std::get<HodBreak>(al.details), expected_details);

    // Read in place, as a broker delivery's body is, it is the same alert.
    std::string body = text;
    // `from_json_string` reads the text where it lies if the string has `PADDING` bytes of spare
    // capacity. Reserving after the copy ensures that, as a copied string need not have any room
    // to spare; without it the call might decode from a copy and this path would go untested.
    body.reserve(body.size() + platform::json::Parser::PADDING);
    const auto in_place = EvaluatedAlert::from_json_string(body);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().message;
    EXPECT_EQ(*in_place, a);
}

TEST(EvaluatedAlertDecode, MinimalExampleLeavesEveryOptionalEmpty) {
    // The string returned by `read_file` lives until the end of this statement. That is long
    // enough, because the record owns its strings and does not point into the text.
    const auto decoded = EvaluatedAlert::from_json_bytes(read_file("fuzz/corpus/evaluated_alert/minimal.json"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    // Starts from the defaults and sets just what the document contains. The comparison at the end
    // covers the whole record through the defaulted `operator==`, so a field added to the structs
    // later is checked here without a change to this test.
    EvaluatedAlert expected;
    expected.recommendation = TradeRecommendation::Take;
    expected.confidence_score = 0.82;
    expected.reasoning = {"Volume 3.1x average", "Clean break of premarket high"};
    expected.evaluation_latency_us = 950;
    expected.enriched.quality_tier = QualityTier::A;
    expected.enriched.alert = Alert{"EXTH",
                                    instant("2025-03-14T13:45:12.250Z"),
                                    AlertType::HodBreak,
                                    4.37,
                                    2310000,
                                    3.1,
                                    TradingSession::Regular,
                                    HodBreak{4.35, 0.46, 2, {}, {}, {}},
                                    std::nullopt};
    EXPECT_EQ(*decoded, expected);  // total_points 0, every optional none
}

// `check` is called after a successful decode and receives the record. An `ASSERT_` inside it
// leaves the lambda and not the test, so the loop goes on to the next case.
struct AcceptCase {
    std::string name;
    std::string document;
    std::function<void(const EvaluatedAlert&)> check;
};

TEST(EvaluatedAlertDecode, AcceptsTheLenientForms) {
    const Doc all_null = [] {
        Doc d = minimal();
        // Lists by hand the optional members of `EvaluatedAlert`, `EnrichedAlert` and `Alert`, so
        // a new optional has to be added here to be covered. `total_points` does not belong in the
        // list: it may be absent, but null is refused for it. The optional fields inside `details`
        // are not part of this case.
        for (const char* key : {"historical_win_rate",
                                "sample_size",
                                "company_name",
                                "industry",
                                "sector",
                                "avg_volume",
                                "gap_percent",
                                "previous_close",
                                "session_open",
                                "short_percent",
                                "market_cap",
                                "country",
                                "float_shares",
                                "true_hod",
                                "watchlist_source",
                                "reverse_split_date",
                                "is_etf",
                                "shortable_indicator",
                                "shortable_shares",
                                "dollar_volume",
                                "has_breaking_news",
                                "breaking_news_keywords",
                                "news_sentiment",
                                "latest_news_ts",
                                "news_headline",
                                "is_contract_news",
                                "subscription_type",
                                "data_source"})
            d.set(key, "null");
        return d;
    }();
    // The limits here follow from the inputs. The offset case adds four hours to 09:45:12.5,
    // giving 13:45:12.5 UTC. In the nesting case the top-level object is one level and the 126
    // arrays bring it to 127, the deepest that is accepted; one array more is refused in the
    // rejection test.
    const AcceptCase cases[] = {
        {"every optional key null", all_null,
         [](const EvaluatedAlert& a) {
             // The expectation is the decoded form of the same document without those keys, so
             // what is tested is that null and absent give the same record, whatever that record
             // is.
             EvaluatedAlert bare = *EvaluatedAlert::from_json_bytes(minimal().str());
             EXPECT_EQ(a, bare);
         }},
        {"integer price is a double", minimal().set("price", "12"),
         [](const EvaluatedAlert& a) { EXPECT_EQ(a.enriched.alert.price, 12.0); }},
        {"news_sentiment is single precision", minimal().set("news_sentiment", "0.1"),
         [](const EvaluatedAlert& a) {
             ASSERT_TRUE(a.enriched.news_sentiment.has_value());
             EXPECT_EQ(*a.enriched.news_sentiment, 0.1f);
             // 0.1f widened to double is about 0.1000000015, so the two differ. This would fail if
             // the field became a `double`, which the line above could not tell as clearly.
             EXPECT_NE(static_cast<double>(*a.enriched.news_sentiment), 0.1);
         }},
        {"space separator and UTC suffix", minimal().set("timestamp", R"("2025-03-14 09:45:12 UTC")"),
         [](const EvaluatedAlert& a) { EXPECT_EQ(a.enriched.alert.timestamp, instant("2025-03-14T09:45:12Z")); }},
        {"offset applied", minimal().set("timestamp", R"("2025-03-14T09:45:12.5-04:00")"),
         [](const EvaluatedAlert& a) { EXPECT_EQ(a.enriched.alert.timestamp, instant("2025-03-14T13:45:12.5Z")); }},
        {"unknown keys ignored at the top and in details",
         minimal(hod_details().set("colour", R"({"deep":[1,2,{"x":null}]})")).front("schema", "3").set("zzz", "[true]"),
         [](const EvaluatedAlert& a) { EXPECT_EQ(std::get<HodBreak>(a.enriched.alert.details).break_count, 2u); }},
        {"tag after the fields",
         minimal(Doc()
                     .set("previous_hod", "1")
                     .set("percent_above_hod", "2")
                     .set("break_count", "3")
                     .set("type", R"("hod_break")")),
         [](const EvaluatedAlert& a) {
             EXPECT_EQ(std::get<HodBreak>(a.enriched.alert.details), (HodBreak{1, 2, 3, {}, {}, {}}));
         }},
        {"ordinal tag 2 selects VolumeAcceleration",
         minimal(Doc()
                     .set("type", "2")
                     .set("acceleration_ratio", "2.5")
                     .set("early_volume_avg", "100")
                     .set("recent_volume_avg", "250")
                     .set("recent_volume_total", "1500")
                     .set("window_seconds", "60")
                     .set("price_change_pct", "-1.5")),
         [](const EvaluatedAlert& a) {
             // The tag is the zero-based position in the `AlertDetails` variant: 2 picks the third
             // alternative. Reordering the variant would change what a numeric tag means, and what
             // `details_type` returns along with it.
             EXPECT_EQ(std::get<VolumeAcceleration>(a.enriched.alert.details),
                       (VolumeAcceleration{2.5, 100, 250, 1500, 60, -1.5, std::nullopt}));
         }},
        {"details type differs from alert_type",
         minimal(Doc()
                     .set("type", R"("lod_break")")
                     .set("previous_lod", "3.9")
                     .set("percent_below_lod", "1.2")
                     .set("break_count", "1")
                     .set("first_break_ts", R"("2025-03-14T13:30:00Z")")),
         [](const EvaluatedAlert& a) {
             // `alert_type` and the tag of `details` are decoded independently and a mismatch is
             // not an error. Code that picks an alternative with `std::get` must therefore go by
             // `details_type` or the variant itself, since going by `alert_type` would throw for a
             // message like this one.
             EXPECT_EQ(a.enriched.alert.alert_type, AlertType::HodBreak);
             EXPECT_EQ(details_type(a.enriched.alert.details), AlertType::LodBreak);
             EXPECT_EQ(std::get<LodBreak>(a.enriched.alert.details).first_break_ts, instant("2025-03-14T13:30:00Z"));
         }},
        {"top reversal",
         minimal(Doc()
                     .set("type", R"("top_reversal")")
                     .set("tier", R"("A+")")
                     .set("gain_from_recent_low_pct", "35.5")
                     .set("hod", "5")
                     .set("hod_breaks", "18446744073709551615")
                     .set("signals", R"(["rsi_divergence","volume_climax"])")
                     .set("message", R"("Fading")")),
         [](const EvaluatedAlert& a) {
             // 18446744073709551615 is 2^64 - 1, the largest `std::uint64_t`. Reading it through a
             // signed integer or a double would change it. `rsi` is absent from the document and
             // so comes out empty.
             EXPECT_EQ(std::get<TopReversal>(a.enriched.alert.details),
                       (TopReversal{"A+",
                                    35.5,
                                    5.0,
                                    18446744073709551615u,
                                    {"rsi_divergence", "volume_climax"},
                                    std::nullopt,
                                    "Fading"}));
         }},
        {"bottom reversal with empty signals",
         minimal(Doc()
                     .set("type", "4")
                     .set("tier", R"("B")")
                     .set("decline_from_recent_high_pct", "-20")
                     .set("lod", "1.25")
                     .set("lod_breaks", "0")
                     .set("signals", "[]")
                     .set("rsi", "28.5")
                     .set("message", R"("Bounce")")),
         [](const EvaluatedAlert& a) {
             EXPECT_EQ(std::get<BottomReversal>(a.enriched.alert.details),
                       (BottomReversal{"B", -20.0, 1.25, 0, {}, 28.5, "Bounce"}));
         }},
        {"white space after the object", minimal().str() + " \t\r\n",
         [](const EvaluatedAlert& a) { EXPECT_EQ(a.enriched.alert.symbol, "EXTH"); }},
        {"escapes and non-ASCII in strings",
         minimal().set("symbol", R"("\u00c9X\"T\\H\n")").set("company_name", R"("Société Générale")"),
         [](const EvaluatedAlert& a) {
             // The expected text is given in UTF-8 bytes, U+00C9 being C3 89. A hex escape in a
             // C++ literal swallows all hex digits that follow, so these literals work because the
             // next characters, such as `X`, `t`, `n` and `r`, are not hex digits; an `e` or `a`
             // there would need the literal split.
             EXPECT_EQ(a.enriched.alert.symbol, "\xC3\x89X\"T\\H\n");
             EXPECT_EQ(a.enriched.company_name, "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale");
         }},
        {"126 levels inside the object are allowed",
         minimal().set("deep", std::string(126, '[') + std::string(126, ']')), [](const EvaluatedAlert&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = EvaluatedAlert::from_json_bytes(c.document);
        // Guards the dereference on the next line. It also ends the whole test at the first case
        // that does not decode, so later cases are not reported until that one passes.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        c.check(*decoded);
    }
}

struct RejectCase {
    std::string name;
    std::string document;
    std::string reason;  // the error text without its position
};

// The expected reasons fix an order of precedence. A syntax fault anywhere in the text comes
// first, then the faults of the message's own keys, then those of the enrichment, then those of
// the alert. A level's missing keys are reported before the next level's wrong types: with
// `quality_tier` absent and `price` a string, the missing tier is named. Within a level, bad
// values are reported in document order, missing keys in the fixed order of the checks.
TEST(EvaluatedAlertDecode, RejectsWithTheTextOfTheFault) {
    // Shared by the cases for `alert_type` and for the tag of `details`, whose messages list the
    // same five names in the same order.
    const std::string hod_names =
        "one of `hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`";
    // Integers are tried one step outside their range: 4294967296 is 2^32, 2147483648 is 2^31 and
    // 9223372036854775808 is 2^63. They give `invalid value`, whereas a fraction or exponent gives
    // `invalid type` even when the number is whole, as with `1e6`. The cuts land inside strings:
    // 40 characters of the minimal document end in `"confidence_sco`, and 60 characters with
    // `recommendation` set to 5 end in `["Vo`, three characters after `"reasoning":[` begins its
    // list or so.
    const RejectCase cases[] = {
        // required keys absent, in the order they are checked
        {"recommendation absent", minimal().erase("recommendation"), "missing field `recommendation`"},
        {"confidence before reasoning", minimal().erase("reasoning").erase("confidence_score"),
         "missing field `confidence_score`"},
        {"reasoning before latency", minimal().erase("evaluation_latency_us").erase("reasoning"),
         "missing field `reasoning`"},
        {"latency absent", minimal().erase("evaluation_latency_us"), "missing field `evaluation_latency_us`"},
        {"own keys before the enrichment", minimal().erase("quality_tier").erase("evaluation_latency_us"),
         "missing field `evaluation_latency_us`"},
        {"quality_tier absent", minimal().erase("quality_tier"), "missing field `quality_tier`"},
        {"enrichment before the alert", minimal().erase("quality_tier").erase("symbol").set("price", "\"x\""),
         "missing field `quality_tier`"},
        {"symbol before details", minimal().erase("details").erase("symbol"), "missing field `symbol`"},
        {"timestamp absent", minimal().erase("timestamp").erase("session"), "missing field `timestamp`"},
        {"session before details", minimal().erase("details").erase("session"), "missing field `session`"},
        {"details absent", minimal().erase("details"), "missing field `details`"},
        {"details without type", minimal(hod_details().erase("type")), "missing field `type`"},
        {"variant field absent", minimal(hod_details().erase("break_count")), "missing field `break_count`"},
        {"reversal message absent",
         minimal(Doc()
                     .set("type", R"("top_reversal")")
                     .set("tier", R"("A")")
                     .set("gain_from_recent_low_pct", "1")
                     .set("hod", "1")
                     .set("hod_breaks", "1")
                     .set("signals", "[]")),
         "missing field `message`"},
        // repeated keys
        {"price twice", minimal().add("price", "4.40"), "duplicate field `price`"},
        {"recommendation twice", minimal().add("recommendation", R"("PASS")"), "duplicate field `recommendation`"},
        {"enrichment key twice", minimal().set("country", R"("US")").add("country", R"("CA")"),
         "duplicate field `country`"},
        {"details field twice", minimal(hod_details().add("previous_hod", "1")), "duplicate field `previous_hod`"},
        {"details type twice", minimal(hod_details().add("type", R"("lod_break")")), "duplicate field `type`"},
        // wrong JSON kinds, null for required and defaulted keys
        {"number as string", minimal().set("confidence_score", R"("0.82")"),
         R"(invalid type: string "0.82", expected f64)"},
        {"total_points null", minimal().set("total_points", "null"), "invalid type: null, expected i32"},
        {"required null", minimal().set("reasoning", "null"), "invalid type: null, expected a sequence"},
        {"enum null", minimal().set("recommendation", "null"), "invalid type: null, expected enum TradeRecommendation"},
        {"string as number", minimal().set("symbol", "5"), "invalid type: integer `5`, expected a string"},
        {"volume with fraction", minimal().set("volume", "1500000.0"),
         "invalid type: floating point `1500000.0`, expected i64"},
        {"avg_volume with fraction", minimal().set("avg_volume", "1500000.0"),
         "invalid type: floating point `1500000.0`, expected i64"},
        {"float_shares with exponent", minimal().set("float_shares", "1e6"),
         "invalid type: floating point `1000000.0`, expected i64"},
        {"break_count with fraction", minimal(hod_details().set("break_count", "2.0")),
         "invalid type: floating point `2.0`, expected u32"},
        {"list element not a string", minimal().set("reasoning", R"(["ok", 1])"),
         "invalid type: integer `1`, expected a string"},
        {"list as string", minimal().set("breaking_news_keywords", R"("FDA")"),
         R"(invalid type: string "FDA", expected a sequence)"},
        {"boolean as string", minimal().set("is_etf", R"("true")"),
         R"(invalid type: string "true", expected a boolean)"},
        {"boolean as number", minimal().set("has_breaking_news", "1"), "invalid type: integer `1`, expected a boolean"},
        {"details not an object", minimal().set("details", R"("hod_break")"),
         R"(invalid type: string "hod_break", expected internally tagged enum AlertDetails)"},
        {"tag of the wrong kind", minimal(hod_details().set("type", "true")),
         "invalid type: boolean `true`, expected variant identifier"},
        {"date-time as number", minimal().set("timestamp", "1710423912"),
         "invalid type: integer `1710423912`, expected an RFC 3339 date-time string"},
        {"object for a number", minimal().set("price", "{}"), "invalid type: map, expected f64"},
        // integers outside their kind
        {"negative latency", minimal().set("evaluation_latency_us", "-1"), "invalid value: integer `-1`, expected u64"},
        {"break_count above u32", minimal(hod_details().set("break_count", "4294967296")),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative hod_breaks", minimal(Doc().set("type", R"("top_reversal")").set("hod_breaks", "-3")),
         "invalid value: integer `-3`, expected u64"},
        {"negative window_seconds", minimal(Doc().set("type", R"("volume_acceleration")").set("window_seconds", "-5")),
         "invalid value: integer `-5`, expected u32"},
        {"sample_size above i32", minimal().set("sample_size", "2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {"volume above i64", minimal().set("volume", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        // enumerations
        {"recommendation lower case", minimal().set("recommendation", R"("take")"),
         "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
        {"quality_tier lower case", minimal().set("quality_tier", R"("a")"),
         "unknown variant `a`, expected one of `A`, `B`, `C`"},
        {"alert_type upper case", minimal().set("alert_type", R"("HOD_BREAK")"),
         "unknown variant `HOD_BREAK`, expected " + hod_names},
        {"session unknown", minimal().set("session", R"("open")"),
         "unknown variant `open`, expected one of `premarket`, `regular`, `afterhours`, `unknown`"},
        {"details type upper case", minimal(hod_details().set("type", R"("HOD_BREAK")")),
         "unknown variant `HOD_BREAK`, expected " + hod_names},
        {"details ordinal too large", minimal(hod_details().set("type", "5")),
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"details ordinal negative", minimal(hod_details().set("type", "-1")),
         "invalid value: integer `-1`, expected variant index 0 <= i < 5"},
        // date-times
        {"date alone", minimal().set("timestamp", R"("2025-03-14")"), "premature end of input"},
        {"no offset", minimal().set("timestamp", R"("2025-03-14T13:45:12")"), "premature end of input"},
        {"words", minimal().set("latest_news_ts", R"("yesterday")"), "input contains invalid characters"},
        {"junk after", minimal(hod_details().set("bar_timestamp", R"("2025-03-14T13:45:00Zx")")), "trailing input"},
        {"month 13", minimal().set("reverse_split_date", R"("2025-13-01T00:00:00Z")"), "input is out of range"},
        {"February 30", minimal(hod_details().set("first_break_ts", R"("2025-02-30T00:00:00Z")")),
         "no possible date and time matching input"},
        // broken JSON, trailing characters, depth, and the top-level kind
        {"truncated", minimal().str().substr(0, 40), "EOF while parsing a string"},
        {"truncated after a value", R"({"recommendation":"TAKE")", "EOF while parsing an object"},
        {"missing colon", R"({"recommendation" "TAKE"})", "expected `:`"},
        {"bare key", R"({recommendation:"TAKE"})", "key must be a string"},
        {"missing value", R"({"price": })", "expected value"},
        {"bad number", R"({"price": 1.})", "invalid number"},
        {"huge number", R"({"price": 1e400})", "number out of range"},
        {"trailing comma", R"({"price": 1,})", "trailing comma"},
        {"invalid UTF-8", minimal().set("symbol", "\"\xff\""), "invalid unicode code point"},
        {"second object", minimal().str() + " {}", "trailing characters"},
        {"text after the object", minimal().str() + "x", "trailing characters"},
        {"128 levels", minimal().set("deep", std::string(127, '[') + std::string(127, ']')),
         "recursion limit exceeded"},
        {"empty input", "", "EOF while parsing a value"},
        {"top-level array", "[" + minimal().str() + "]", "invalid type: sequence, expected struct EvaluatedAlert"},
        {"top-level string", R"("TAKE")", R"(invalid type: string "TAKE", expected struct EvaluatedAlert)"},
        // several faults: the decoding order decides which one is reported
        {"broken JSON wins over a type error before it", minimal().set("recommendation", "5").str().substr(0, 60),
         "EOF while parsing a string"},
        {"syntax fault anywhere wins", Doc().set("recommendation", "5").set("x", "[1,]"), "trailing comma"},
        {"own key wins over an earlier alert key", minimal().front("price", R"("x")").set("confidence_score", "null"),
         "invalid type: null, expected f64"},
        {"own key wins over an earlier enrichment key", minimal().front("country", "1").set("total_points", "1.5"),
         "invalid type: floating point `1.5`, expected i32"},
        {"enrichment wins over an earlier alert key", minimal().front("symbol", "1").set("is_etf", "0"),
         "invalid type: integer `0`, expected a boolean"},
        {"within a level, document order",
         minimal().erase("symbol").front("symbol", "1").erase("details").front("details", "1"),
         "invalid type: integer `1`, expected internally tagged enum AlertDetails"},
        {"type found wherever it stands", minimal(Doc().set("previous_hod", R"("x")").set("type", R"("nope")")),
         "unknown variant `nope`, expected " + hod_names},
    };
    for (const auto& c : cases) {
        // The document is part of the trace because the error text alone often does not show which
        // input led to it.
        SCOPED_TRACE(c.name + ": " + c.document);
        const auto decoded = EvaluatedAlert::from_json_bytes(c.document);
        ASSERT_FALSE(decoded.has_value());
        // `reason()` leaves out the line and column, so these cases need no recount when the
        // minimal document changes; positions have a test of their own.
        EXPECT_EQ(decoded.error().reason(), c.reason);
    }
}

TEST(EvaluatedAlertDecode, ErrorsCarryLineAndColumn) {
    // Used for its many lines, which the one-line documents of `Doc` lack. The line numbers
    // expected below are tied to its layout, so adding or removing a line in the file shifts them.
    const std::string complete = read_file("fuzz/corpus/evaluated_alert/complete.json");
    // Changes the first occurrence of `from`, which has to match the file's spacing exactly. If it
    // is not found, `find` returns `npos` and `std::string::replace` throws `std::out_of_range`.
    // Removing the `session` text leaves its line break in place, so the lines after it keep their
    // numbers.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string out = complete;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // Here `reason` holds the full message, position included. Columns count from 1 and name the
    // last byte read: with two spaces of indent, `"price": "4.37"` has 7 characters of key, a
    // colon, a space and 6 of value, which makes column 17. The repeated `country` is reported at
    // the end of its second key, column 28, before its value is looked at.
    const RejectCase cases[] = {
        {"at the failing value's end", replace(R"("price": 4.37)", R"("price": "4.37")"),
         R"(invalid type: string "4.37", expected f64 at line 38 column 17)"},
        {"inside details", replace(R"("break_count": 2)", R"("break_count": -2)"),
         "invalid value: integer `-2`, expected u32 at line 47 column 21"},
        {"duplicate at its key", replace(R"("country": "US",)", R"("country": "US", "country": "CA",)"),
         "duplicate field `country` at line 19 column 28"},
        {"missing at the closing brace", replace(R"("session": "regular",)", ""),
         "missing field `session` at line 52 column 1"},
        {"syntax at the offending byte", replace(R"("volume": 2310000,)", R"("volume": 2310000;)"),
         "expected `,` or `}` at line 39 column 20"},
        {"end of input at the last byte", complete.substr(0, complete.find("\"details\"")),
         "EOF while parsing a value at line 43 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = EvaluatedAlert::from_json_bytes(c.document);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, c.reason);
        // Read in place, as a broker delivery's body is: the same fault at the same position.
        std::string body = c.document;
        body.reserve(body.size() + platform::json::Parser::PADDING);
        const auto in_place = EvaluatedAlert::from_json_string(body);
        ASSERT_FALSE(in_place.has_value());
        EXPECT_EQ(in_place.error().message, c.reason);
    }
}

// A message is first read on demand, with no full parse; whatever that path does not take whole
// goes through the full parse. These cases sit on the line between the two: the fast path must
// refuse every fault the full parse finds (in members it only skips, too) and must read what it
// takes as the full parse does; what it hands over must come out as if it had never been tried.
TEST(EvaluatedAlertDecode, FastPathAgreesWithTheFullParse) {
    // The top-level object and `details` are two levels, so 125 arrays reach 127, the deepest
    // accepted, and 126 reach 128, which is refused. The total is the same as for a member of the
    // top-level object, where the limits are 126 and 127 arrays.
    const std::string deep_details_ok = std::string(125, '[') + std::string(125, ']');
    const std::string deep_details_bad = std::string(126, '[') + std::string(126, ']');
    // An empty `reason` marks a case that must decode, and then `check` has to be callable.
    // Rejected cases pass `nullptr`, which is fine because the loop does not call `check` for
    // them; calling an empty `std::function` would throw.
    const struct {
        std::string name;
        std::string document;
        std::string reason;  // empty: accepted
        std::function<void(const EvaluatedAlert&)> check;
    } cases[] = {
        {"an escaped key is the same key", minimal().erase("price").add(R"(\u0070rice)", "4.5"), "",
         [](const EvaluatedAlert& a) { EXPECT_EQ(a.enriched.alert.price, 4.5); }},
        {"minus zero is the integer zero", minimal().set("price", "-0").set("volume", "-0"), "",
         [](const EvaluatedAlert& a) {
             EXPECT_EQ(a.enriched.alert.volume, 0);
             // `-0` has neither fraction nor exponent, so it is read as an integer, which has no
             // negative zero, and then converted. The sign bit is tested because -0.0 and 0.0
             // compare equal.
             EXPECT_FALSE(std::signbit(a.enriched.alert.price));
         }},
        {"unknown members of every kind",
         minimal(hod_details().set("x", R"({"a":[1,{"b":"\u00e9\n"}],"c":null})").set("y", "-1.5e-3"))
             .set("z", R"(["\ud83d\ude00", false, 0])")
             .front("w", "true"),
         "", [](const EvaluatedAlert& a) { EXPECT_EQ(std::get<HodBreak>(a.enriched.alert.details).break_count, 2u); }},
        {"125 levels inside details are allowed", minimal(hod_details().set("deep", deep_details_ok)), "",
         [](const EvaluatedAlert&) {}},
        {"ordinal tag after the fields",
         minimal(Doc().set("previous_hod", "1").set("percent_above_hod", "2").set("break_count", "3").set("type", "0")),
         "", [](const EvaluatedAlert& a) { EXPECT_EQ(details_type(a.enriched.alert.details), AlertType::HodBreak); }},
        {"a tag spelt with an escape", minimal(hod_details().set("type", R"("hod\u005fbreak")")), "",
         [](const EvaluatedAlert& a) { EXPECT_EQ(details_type(a.enriched.alert.details), AlertType::HodBreak); }},
        {"decimals read by one division, through from_chars, and with too many digits",
         minimal()
             .set("price", "0.30000000000000004")
             .set("volume_ratio", "-12345.678901234567")
             .set("confidence_score", "0.100000000000000000001")
             .set("historical_win_rate", "-0.0")
             .set("previous_close", "4.37e0"),
         "",
         [](const EvaluatedAlert& a) {
             // 0.30000000000000004 is the double next to 0.3, so dropping the last digits would
             // give a different number.
             EXPECT_EQ(a.enriched.alert.price, 0.30000000000000004);
             EXPECT_EQ(a.enriched.alert.volume_ratio, -12345.678901234567);
             // The long decimal exceeds 0.1 by 1e-21, far less than half the gap between doubles
             // of that size, about 7e-18, so correct rounding brings it back to 0.1.
             EXPECT_EQ(a.confidence_score, 0.1);
             EXPECT_EQ(a.enriched.previous_close, 4.37);
         }},
        {"integers at the edges of the fast path",
         minimal()
             .set("volume", "999999999999999999")
             .set("total_points", "-2147483648")
             .set("sample_size", "2147483647"),
         "",
         [](const EvaluatedAlert& a) {
             // Eighteen nines stay below the `std::int64_t` maximum of 9223372036854775807, which
             // has nineteen digits, so a number of this length cannot overflow. The two values
             // after it are the lowest and highest `std::int32_t`.
             EXPECT_EQ(a.enriched.alert.volume, 999999999999999999u);
             EXPECT_EQ(a.total_points, -2147483648);
             EXPECT_EQ(a.sample_size, 2147483647);
         }},
        {"escapes in string values",
         minimal()
             .set("company_name", R"("Caf\u00e9 \"Q\" \\ Inc")")
             .set("reasoning", R"(["a\nb", "\ud83d\ude00", ""])")
             .set("timestamp", R"("2025-03-14T13:45:12\u002e250Z")"),
         "",
         [](const EvaluatedAlert& a) {
             EXPECT_EQ(a.enriched.company_name, "Caf\u00e9 \"Q\" \\ Inc");
             EXPECT_EQ(a.reasoning, (std::vector<std::string>{"a\nb", "\U0001F600", ""}));
         }},
        {"white space around every token",
         " {\t\"recommendation\" :\"TAKE\" ,\n\"confidence_score\": 0.82 , \"reasoning\" : [ \"a\" , \"b\" ] ,"
         "\"evaluation_latency_us\":950,\"quality_tier\":\"A\",\"symbol\":\"EXTH\",\"timestamp\":"
         "\"2025-03-14T13:45:12Z\",\"alert_type\":\"hod_break\",\"price\":4.37 ,\"volume\":1\r\n,"
         "\"volume_ratio\":3.1,\"session\":\"regular\",\"is_etf\" : true ,\"data_source\": null ,\"details\": { "
         "\"previous_hod\" : 1 , \"type\" : \"hod_break\" , \"percent_above_hod\":2,\"break_count\":3 } } \n",
         "",
         [](const EvaluatedAlert& a) {
             EXPECT_EQ(a.reasoning, (std::vector<std::string>{"a", "b"}));
         }},
        {"a raw control character in a string", minimal().set("symbol", "\"EX\tTH\""),
         "control character (\\u0000-\\u001F) found while parsing a string", nullptr},
        {"two commas in a row", minimal().set("symbol", "\"EXTH\","), "key must be a string", nullptr},
        {"126 levels inside details", minimal(hod_details().set("deep", deep_details_bad)), "recursion limit exceeded",
         nullptr},
        {"bad escape in an unknown member", minimal().set("x", R"("\q")"), "invalid escape", nullptr},
        {"number out of range in an unknown member", minimal(hod_details().set("x", "[1e400]")), "number out of range",
         nullptr},
        {"broken literal in an unknown member", minimal().set("x", "tru"), "expected ident", nullptr},
        {"missing colon in an unknown member", minimal().set("x", R"({"a" 1})"), "expected `:`", nullptr},
        {"junk after a number in an unknown member", minimal(hod_details().set("x", "0.5/")), "expected `,` or `}`",
         nullptr},
        {"integer above u64 for a float", minimal().set("price", "18446744073709551616"), "number out of range",
         nullptr},
        {"junk after a number", minimal().set("price", "4.37x"), "expected `,` or `}`", nullptr},
        {"leading zero", minimal().set("volume", "0123"), "invalid number", nullptr},
        {"null spelt wrong for an optional", minimal().set("sector", "nul"), "expected ident", nullptr},
        {"a closing bracket too many", minimal().str() + "}", "trailing characters", nullptr},
        {"unclosed object", minimal().str().substr(0, minimal().str().size() - 1), "EOF while parsing an object",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.document);
        std::string body = c.document;
        body.reserve(body.size() + platform::json::Parser::PADDING);
        // Runs both entry points on the same text: `c.document` as a view, and `body` with the
        // reserved room that allows reading in place.
        for (const auto& decoded :
             {EvaluatedAlert::from_json_bytes(c.document), EvaluatedAlert::from_json_string(body)}) {
            // The full parse alone reads the same record, or words the same fault.
            const auto in_full = EvaluatedAlert::from_json_in_full(c.document);
            // Agreement on success comes first because `*in_full` below is undefined when it holds
            // an error.
            ASSERT_EQ(decoded.has_value(), in_full.has_value());
            if (decoded) {
                EXPECT_TRUE(*decoded == *in_full);
            }
            if (c.reason.empty()) {
                ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
                c.check(*decoded);
            } else {
                ASSERT_FALSE(decoded.has_value());
                EXPECT_EQ(decoded.error().reason(), c.reason);
            }
        }
    }
}

}  // namespace
