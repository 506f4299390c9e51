/*
 * Checks the decoding of news contexts from whole texts and from a value nested in a larger
 * document. Two corpus files are compared field by field with a context built in code, while a
 * table of small documents pins down which inputs decode and the exact error text of those that
 * don't. Most of these documents come from context_with, which fixes the first members and lets a
 * case vary the rest.
 */
#include "types/news/news_context.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace quorvalis::types;
using platform::time::parse_rfc3339;

// Reads the bytes unchanged from a path relative to the source tree. A file that can't be opened
// gives an empty string, not an exception, so the problem first shows in the caller's assertions.
std::string read_file(const std::string& relative) {
    std::ifstream in(std::string(TAPEWATCH_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Values are given by position and must follow the declared member order; provider, article_id and
// headline are all strings, so swapping them would still compile. The comparison is exact, hence
// 0.6f, the float that the text 0.6 must decode to.
NewsContext example_context() {
    return NewsContext{"EXTH",
                       *parse_rfc3339("2025-03-14T12:05:00Z"),
                       true,
                       {NewsContextArticle{"example_wire",
                                           "41875532",
                                           "Example Therapeutics receives FDA clearance",
                                           *parse_rfc3339("2025-03-14T12:02:00Z"),
                                           {"FDA"}}},
                       60,
                       {"FDA"},
                       0.6f};
}

const std::string ARTICLE =
    R"({"provider":"example_wire","article_id":"41875532","headline":"Example Therapeutics receives FDA clearance","article_time":"2025-03-14T12:02:00Z","matched_keywords":["FDA"]})";

// Both arguments are raw JSON text. The tail carries the members after articles, without a leading
// comma or closing brace, since both are added here. Putting "symbol" in the tail therefore yields
// a duplicate key.
std::string context_with(const std::string& articles,
                         const std::string& tail = R"("lookback_minutes":60,"keywords":["FDA"],"news_sentiment":0.6)") {
    return R"({"symbol":"EXTH","timestamp":"2025-03-14T12:05:00Z","has_breaking_news":true,"articles":)" + articles +
           "," + tail + "}";
}

TEST(NewsContextDecode, ExampleDecodesInBothForms) {
    for (const char* file : {"fuzz/corpus/news_context/example.json", "fuzz/corpus/news_context/array_form.json"}) {
        SCOPED_TRACE(file);
        // The temporary string lasts until this full expression ends, which is long enough because
        // the decoded context holds its own strings.
        const auto decoded = NewsContext::from_json(std::string_view(read_file(file)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        NewsContext expected = example_context();
        // The array file should match the example except for having no sentiment. It is recognised
        // by "array" in its path, so renaming it would change what is expected.
        if (std::string(file).find("array") != std::string::npos) expected.news_sentiment.reset();
        EXPECT_EQ(*decoded, expected);
    }
}

TEST(NewsContextDecode, DecodesFromAValueInsideALargerDocument) {
    // The WebSocket envelope hands over its "data" member; errors then point into the whole frame.
    platform::json::Parser parser;
    const std::string frame =
        "{\"type\":\"NewsContext\",\n\"data\":" + context_with("[]", R"("lookback_minutes":-5,"keywords":[])") + "}";
    auto root = parser.parse(frame);
    ASSERT_TRUE(root.has_value());
    auto envelope = platform::json::ObjectReader::open(*root, "envelope");
    ASSERT_TRUE(envelope.has_value());
    // Counts the matches so that the test can't pass by never reaching the assertions inside the
    // loop.
    int seen = 0;
    for (const platform::json::Member& m : *envelope) {
        if (m.key != "data") continue;
        ++seen;
        const auto decoded = NewsContext::from_json(m.value);
        ASSERT_FALSE(decoded.has_value());
        // Column 119 is the last character of `-5`: the "data" key and colon take 7 columns, the
        // context text up to the colon after lookback_minutes takes 110 more, and the number fills
        // 118 and 119.
        EXPECT_EQ(decoded.error().message, "invalid value: integer `-5`, expected u32 at line 2 column 119");
    }
    EXPECT_EQ(seen, 1);
}

struct Case {
    std::string name;
    std::string document;
    std::string reason;  // empty: decodes
};

TEST(NewsContextDecode, FollowsThePresenceAndValueRules) {
    const std::string example = read_file("fuzz/corpus/news_context/example.json");
    // Several cases fix which error wins when a document has more than one. `["X",5]` is too
    // short, yet its bad timestamp is reported, so values are read before the length is judged. A
    // wrongly typed has_breaking_news likewise beats the missing symbol. 4294967296 is one above
    // the largest u32. The extra-keys case cuts the closing brace off ARTICLE to append a member,
    // then closes it again. The broken JSON case needs the midpoint of the example file to fall
    // inside a string, so editing that file can change its message.
    const Case cases[] = {
        {"news_sentiment absent", context_with("[]", R"("lookback_minutes":0,"keywords":[])"), ""},
        {"news_sentiment null", context_with("[]", R"("lookback_minutes":0,"keywords":[],"news_sentiment":null)"), ""},
        {"extra keys ignored",
         context_with("[" + ARTICLE.substr(0, ARTICLE.size() - 1) + R"(,"source":{"a":[1]}})" + "]",
                      R"("source":"wire","lookback_minutes":0,"keywords":[])"),
         ""},
        {"space separator, Z",
         R"({"symbol":"X","timestamp":"2025-03-14 12:05:00Z","has_breaking_news":false,"articles":[],"lookback_minutes":1,"keywords":[]})",
         ""},
        {"has_breaking_news absent",
         R"({"symbol":"X","timestamp":"2025-03-14T12:05:00Z","articles":[],"lookback_minutes":1,"keywords":[]})",
         "missing field `has_breaking_news`"},
        {"first missing in declared order", R"({"has_breaking_news":true,"keywords":[]})", "missing field `symbol`"},
        {"articles absent",
         R"({"symbol":"X","timestamp":"2025-03-14T12:05:00Z","has_breaking_news":true,"lookback_minutes":1,"keywords":[]})",
         "missing field `articles`"},
        {"keywords absent", context_with("[]", R"("lookback_minutes":1)"), "missing field `keywords`"},
        {"article without matched_keywords",
         context_with(R"([{"provider":"p","article_id":"1","headline":"h","article_time":"2025-03-14T12:02:00Z"}])"),
         "missing field `matched_keywords`"},
        {"article keys checked in order", context_with(R"([{"matched_keywords":[]}])"), "missing field `provider`"},
        {"article_id as number",
         context_with(
             R"([{"provider":"p","article_id":41875532,"headline":"h","article_time":"2025-03-14T12:02:00Z","matched_keywords":[]}])"),
         "invalid type: integer `41875532`, expected a string"},
        {"article not an object", context_with(R"(["x"])"),
         R"(invalid type: string "x", expected struct NewsContextArticle)"},
        {"lookback negative", context_with("[]", R"("lookback_minutes":-5,"keywords":[])"),
         "invalid value: integer `-5`, expected u32"},
        {"lookback too large", context_with("[]", R"("lookback_minutes":4294967296,"keywords":[])"),
         "invalid value: integer `4294967296`, expected u32"},
        {"lookback null", context_with("[]", R"("lookback_minutes":null,"keywords":[])"),
         "invalid type: null, expected u32"},
        {"timestamp without offset",
         R"({"symbol":"X","timestamp":"2025-03-14T12:05:00","has_breaking_news":true,"articles":[],"lookback_minutes":1,"keywords":[]})",
         "premature end of input"},
        {"bad article_time",
         context_with(
             R"([{"provider":"p","article_id":"1","headline":"h","article_time":"12:02","matched_keywords":[]}])"),
         "input contains invalid characters"},
        {"duplicate key", context_with("[]", R"("lookback_minutes":1,"keywords":[],"symbol":"Y")"),
         "duplicate field `symbol`"},
        {"duplicate article key", context_with(R"([{"provider":"p","provider":"q"}])"), "duplicate field `provider`"},
        {"has_breaking_news as string", R"({"has_breaking_news":"yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        {"array form", R"(["X","2025-03-14T12:05:00Z",false,[],0,[],0.5])", ""},
        {"array form, six values", R"(["X","2025-03-14T12:05:00Z",false,[],0,[]])",
         "invalid length 6, expected struct NewsContext with 7 elements"},
        {"array form, eight values", R"(["X","2025-03-14T12:05:00Z",false,[],0,[],null,1])",
         "invalid length 8, expected struct NewsContext with 7 elements"},
        {"array form, type error first", R"(["X",5])",
         "invalid type: integer `5`, expected an RFC 3339 date-time string"},
        {"article array form, four values", context_with(R"([["p","1","h","2025-03-14T12:02:00Z"]])"),
         "invalid length 4, expected struct NewsContextArticle with 5 elements"},
        {"not an object", "true", "invalid type: boolean `true`, expected struct NewsContext"},
        {"trailing characters", example + "]", "trailing characters"},
        {"broken JSON", example.substr(0, example.size() / 2), "EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.document);
        const auto decoded = NewsContext::from_json(std::string_view(c.document));
        if (c.reason.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() isn't
            // called on a successful result.
            EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
        } else {
            ASSERT_FALSE(decoded.has_value());
            // Compares reason(), which leaves out the "at line … column …" part found in message,
            // so the cases don't depend on positions.
            EXPECT_EQ(decoded.error().reason(), c.reason);
        }
    }
}

}  // namespace
