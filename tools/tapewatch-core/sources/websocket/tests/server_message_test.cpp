/*
 * Tests decode_server_message on literal texts, without a network. One table covers accepted
 * shapes and checks which variant comes out, a second test compares payload contents, and a last
 * table pairs broken messages with the start of their error text. ROW and NEWS are complete
 * payloads that the cases wrap in an envelope or cut a member from, so a change to either reaches
 * several tests.
 */
#include "tools/tapewatch-core/sources/websocket/server_message.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace tapewatch::core {
namespace {

// One row with every required key and a few optional ones, as the server sends it.
const std::string ROW =
    R"({"timestamp":"2025-03-14T13:45:12.250Z","symbol":"EXTH","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.37,"move_amount":0.02,)"
    R"("move_percent":0.46,"volume":2310000,"volume_display":"2.3M","volume_ratio":3.1,"tier":"A",)"
    R"("tier_display":"A","details":"Lvl: $4.35","recommendation":"TAKE","confidence_score":0.82,)"
    R"("reasoning":["Volume 3.1x average"],"company_name":"Example Therapeutics Inc","total_points":7})";

// Holds one article with its own "matched_keywords", the nested key that a rejection case below
// removes.
const std::string NEWS =
    R"({"symbol":"EXTH","timestamp":"2025-03-14T12:05:00Z","has_breaking_news":true,"articles":[)"
    R"({"provider":"example_wire","article_id":"41875532","headline":"Example Therapeutics receives FDA clearance",)"
    R"("article_time":"2025-03-14T12:02:00Z","matched_keywords":["FDA"]}],"lookback_minutes":60,)"
    R"("keywords":["FDA"],"news_sentiment":0.6})";

// Cuts the first occurrence of `member` from the text. The caller must include one neighbouring
// comma so that the rest stays valid JSON: the row case passes the comma after "reasoning", the
// news case the one before "matched_keywords". Otherwise the case would fail on syntax and not on
// the missing field.
std::string without(std::string json, const std::string& member) {
    auto pos = json.find(member);
    EXPECT_NE(pos, std::string::npos) << member;
    json.erase(pos, member.size());
    return json;
}

// Checks only which alternative was chosen. The cases vary key order, extra keys at both levels,
// the array form and white space around the text; the next test looks at the contents.
TEST(ServerMessage, DecodesEachVariantInEveryAcceptedShape) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t variant;  // index into ServerMessage
    };
    const Case cases[] = {
        {"alert, type first", R"({"type":"Alert","data":)" + ROW + "}", 0},
        {"alert, data first", R"({"data":)" + ROW + R"(,"type":"Alert"})", 0},
        {"alert, array form", R"(["Alert",)" + ROW + "]", 0},
        {"news, data first", R"({"data":)" + NEWS + R"(,"type":"NewsContext"})", 1},
        {"news, type first with extra id", R"({"id":17,"type":"NewsContext","data":)" + NEWS + "}", 1},
        {"status true", R"({"type":"Status","data":{"connected":true}})", 2},
        {"status, unknown inner key", R"({"type":"Status","data":{"connected":false,"since":[1,{}]}})", 2},
        {"status, array form", R"(["Status",{"connected":true}])", 2},
        {"ping without data", R"({"type":"Ping"})", 3},
        {"ping with null data", R"({"data":null,"type":"Ping"})", 3},
        {"ping, surrounding white space", " \n{\"type\":\"Ping\"}\r\n\t", 3},
        {"ping, array form", R"(["Ping",null])", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = decode_server_message(c.text);
        // Stops the test on an error, since message->index() needs a value; the decoder's reason
        // is printed with the failure.
        ASSERT_TRUE(message.has_value()) << message.error();
        // The index follows the order of alternatives in ServerMessage, so reordering that variant
        // means renumbering the table.
        EXPECT_EQ(message->index(), c.variant);
    }
}

TEST(ServerMessage, CarriesThePayloadUnchanged) {
    auto alert = decode_server_message(R"({"data":)" + ROW + R"(,"type":"Alert"})");
    ASSERT_TRUE(alert.has_value()) << alert.error();
    // The same row decoded without an envelope is the reference, so the comparison covers whatever
    // AlertRow's equality covers, with no list of fields to keep up here.
    auto direct = AlertRow::from_json_bytes(ROW);
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
    EXPECT_EQ(std::get<AlertRowWrapper>(*alert).row, *direct);

    auto news = decode_server_message(R"({"type":"NewsContext","data":)" + NEWS + "}");
    ASSERT_TRUE(news.has_value()) << news.error();
    const auto& context = std::get<quorvalis::types::NewsContext>(*news);
    EXPECT_EQ(context.symbol, "EXTH");
    ASSERT_EQ(context.articles.size(), 1U);
    EXPECT_EQ(context.articles[0].headline, "Example Therapeutics receives FDA clearance");

    // Both values are needed: false is also the default of StatusMessage::connected, so a decoder
    // that never stored the field would still pass with false alone.
    for (bool connected : {true, false}) {
        auto status = decode_server_message(std::string(R"({"type":"Status","data":{"connected":)") +
                                            (connected ? "true" : "false") + "}}");
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(std::get<StatusMessage>(*status).connected, connected);
    }
}

// Covers failures at three levels: text that is not one JSON value, an envelope with missing,
// repeated or wrongly typed keys, and a payload its own decoder refuses. The array cases show the
// length being named in the error, 1 and 3 where 2 is needed.
TEST(ServerMessage, RejectsBrokenEnvelopesWithTheirReason) {
    struct Case {
        std::string name;
        std::string text;
        std::string reason;  // expected at the start of the error text
    };
    // An empty reason stands for syntax errors, whose wording is left open here.
    const Case cases[] = {
        {"not json", "not json", ""},
        {"empty text", "", ""},
        {"trailing value", R"({"type":"Ping"} {"type":"Ping"})", ""},
        {"missing type", R"({"data":{"connected":true}})", "missing field `type`"},
        {"unknown variant", R"({"type":"Pong"})",
         "unknown variant `Pong`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        {"variant name is case-sensitive", R"({"type":"status","data":{"connected":true}})",
         "unknown variant `status`"},
        {"type twice", R"({"type":"Ping","type":"Ping"})", "duplicate field `type`"},
        {"data twice", R"({"type":"Status","data":{"connected":true},"data":{"connected":true}})",
         "duplicate field `data`"},
        {"status without data", R"({"type":"Status"})", "missing field `data`"},
        {"alert without data", R"({"type":"Alert"})", "missing field `data`"},
        {"status without connected", R"({"type":"Status","data":{"up":true}})", "missing field `connected`"},
        {"status connected not a boolean", R"({"type":"Status","data":{"connected":"yes"}})", "invalid type"},
        {"alert row without reasoning",
         R"({"type":"Alert","data":)" + without(ROW, R"("reasoning":["Volume 3.1x average"],)") + "}",
         "missing field `reasoning`"},
        {"alert with null data", R"({"type":"Alert","data":null})", "invalid type: null"},
        {"news without matched_keywords",
         R"({"type":"NewsContext","data":)" + without(NEWS, R"(,"matched_keywords":["FDA"])") + "}",
         "missing field `matched_keywords`"},
        {"array of one", R"(["Ping"])", "invalid length 1"},
        {"array of three", R"(["Ping",null,null])", "invalid length 3"},
        {"neither object nor array", R"("Ping")", "invalid type"},
        {"type not a string", R"({"type":3})", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = decode_server_message(c.text);
        ASSERT_FALSE(message.has_value());
        // For the cases with an empty reason this is the check that counts, as the prefix test
        // below then passes with any text.
        EXPECT_FALSE(message.error().empty());
        // rfind with position 0 can match only at the start, so this is a prefix test: the result
        // is 0 on a match and npos otherwise.
        EXPECT_EQ(message.error().rfind(c.reason, 0), 0U) << message.error();
    }
}

}  // namespace
}  // namespace tapewatch::core
