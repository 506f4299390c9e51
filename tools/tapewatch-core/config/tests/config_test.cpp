/*
 * Feeds configuration text to the parser and compares the resulting values, defaults and error
 * messages with exact expectations. Most cases pass TOML to `from_toml` under the source name
 * `t.toml`; the file test goes through `from_file` with real paths. A refusal has two layers: an
 * outer message naming the file and a cause naming the problem, and the tests check them
 * separately. The wording of the messages is therefore part of the contract, and changing it means
 * changing the expected strings here.
 */
#include "tools/tapewatch-core/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using quorvalis::types::QualityTier;
using tapewatch::core::Config;
using tapewatch::core::DisplayMode;

// The smallest text that loads: both tables must be present, even if empty, because leaving out
// either one is refused as a missing field.
constexpr const char* MINIMAL = "[agent]\n[display]\n";

// With no `[rabbitmq]` table the prefetch count stays 0; the same key missing from a present table
// gives 10, as `RabbitMQTableWithOnlyUrlGetsKeyDefaults` checks.
TEST(Config, EmptyAgentAndDisplayTablesTakeDefaultsAndEmptyBrokerValues) {
    auto c = Config::from_toml(MINIMAL, "t.toml");
    // The assertion must come before any `c->`, since reading the value of a failed result is
    // undefined. The streamed report is evaluated only when the assertion fails, so `error()` is
    // not called on a success.
    ASSERT_TRUE(c.has_value()) << c.error().report();
    EXPECT_EQ(c->agent.id, "tapewatch-1");
    EXPECT_EQ(c->agent.log_level, "info");
    EXPECT_FALSE(c->connection.websocket_url.has_value());
    EXPECT_FALSE(c->connection.api_key.has_value());
    EXPECT_EQ(c->rabbitmq.url, "");
    EXPECT_EQ(c->rabbitmq.alerts_exchange, "");
    EXPECT_EQ(c->rabbitmq.prefetch_count, 0);
    EXPECT_EQ(c->display.max_alerts, 1000u);
    EXPECT_EQ(c->display.min_tier, "C");
    EXPECT_TRUE(c->display.audio_alerts);
    EXPECT_EQ(c->display.update_interval_ms, 500u);
    EXPECT_EQ(c->display.display_lines, 3u);
    EXPECT_EQ(c->display.display_mode, DisplayMode::Standard);
    EXPECT_FALSE(c->display.always_on_top);
}

// Each value differs from its default, so a key the parser skipped would fail its check. Several
// sit on a limit: 65535 is the largest prefetch count, 1 the smallest update interval, and 0 is
// accepted for `max_alerts` and `display_lines`.
TEST(Config, EveryKeyIsRead) {
    auto c = Config::from_toml(R"(
[agent]
id = "desk-7"
log_level = "debug"
[connection]
websocket_url = "ws://h:8080/api/ws/alerts"
api_key = "k"
[rabbitmq]
url = "amqp://u:p@h:5672/%2f"
alerts_exchange = "x"
prefetch_count = 65535
[display]
max_alerts = 0
min_tier = "a"
audio_alerts = false
update_interval_ms = 1
display_lines = 0
display_mode = "compact"
always_on_top = true
)",
                               "t.toml");
    ASSERT_TRUE(c.has_value()) << c.error().report();
    EXPECT_EQ(c->agent.id, "desk-7");
    EXPECT_EQ(c->agent.log_level, "debug");
    // Comparing an optional with a string is false when the optional is empty, so this one check
    // covers both presence and value.
    EXPECT_EQ(c->connection.websocket_url, "ws://h:8080/api/ws/alerts");
    EXPECT_EQ(c->connection.api_key, "k");
    EXPECT_EQ(c->rabbitmq.url, "amqp://u:p@h:5672/%2f");
    EXPECT_EQ(c->rabbitmq.alerts_exchange, "x");
    EXPECT_EQ(c->rabbitmq.prefetch_count, 65535);
    EXPECT_EQ(c->display.max_alerts, 0u);
    // Goes through the method rather than the raw text, so it also shows that the lower-case `a`
    // in the file selects tier A.
    EXPECT_EQ(c->min_quality_tier(), QualityTier::A);
    EXPECT_FALSE(c->display.audio_alerts);
    EXPECT_EQ(c->display.update_interval_ms, 1u);
    EXPECT_EQ(c->display.display_lines, 0u);
    EXPECT_EQ(c->display.display_mode, DisplayMode::Compact);
    EXPECT_TRUE(c->display.always_on_top);
}

TEST(Config, TheLogFileKeyIsReadAndAbsentByDefault) {
    auto defaults = Config::from_toml(MINIMAL, "t.toml");
    ASSERT_TRUE(defaults.has_value()) << defaults.error().report();
    EXPECT_FALSE(defaults->logging.file.has_value());
    auto set = Config::from_toml("[agent]\n[display]\n[logging]\nfile = \"/var/tmp/t.log\"\n", "t.toml");
    ASSERT_TRUE(set.has_value()) << set.error().report();
    EXPECT_EQ(set->logging.file, "/var/tmp/t.log");
    // The `file` key is on the fourth line of this text, after the three table headers. The search
    // runs over `report()`, which must therefore include the text of the cause and not just the
    // outer message.
    auto wrong = Config::from_toml("[agent]\n[display]\n[logging]\nfile = 1\n", "t.toml");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().report().find("expected a string for key `logging.file` at line 4"), std::string::npos)
        << wrong.error().report();
}

TEST(Config, FilterAndRecordingKeysAreReadWithTheirDefaults) {
    auto defaults = Config::from_toml(MINIMAL, "t.toml");
    ASSERT_TRUE(defaults.has_value()) << defaults.error().report();
    EXPECT_TRUE(defaults->display.symbols.empty());
    EXPECT_EQ(defaults->display.types, "HLVTB");
    EXPECT_FALSE(defaults->display.record_file.has_value());

    auto c = Config::from_toml(
        "[agent]\n[display]\nsymbols = [\"aapl\", \"MSFT\"]\ntypes = \"h,V\"\nrecord_file = \"/tmp/x.rec\"\n",
        "t.toml");
    ASSERT_TRUE(c.has_value()) << c.error().report();
    EXPECT_EQ(c->display.symbols, (std::vector<std::string>{"aapl", "MSFT"}));
    // The type list is validated on loading but stored as written, with its comma and lower case,
    // so code that uses it has to parse it again.
    EXPECT_EQ(c->display.types, "h,V");

    // One string may hold several symbols, split as on the command line.
    auto split = Config::from_toml("[agent]\n[display]\nsymbols = [\"aapl MSFT\", \"tsla, nvda\"]\n", "t.toml");
    ASSERT_TRUE(split.has_value()) << split.error().report();
    // Two strings become four symbols: the first splits at its space, and the comma followed by a
    // space in the second counts as one separator, leaving no empty symbol between them.
    EXPECT_EQ(split->display.symbols, (std::vector<std::string>{"aapl", "MSFT", "tsla", "nvda"}));
    // This reads `c`, the earlier parse; the text behind `split` sets no recording file.
    EXPECT_EQ(c->display.record_file, "/tmp/x.rec");
}

// A present table fills its missing keys one by one, so giving only the URL still yields a usable
// exchange and prefetch count.
TEST(Config, RabbitMQTableWithOnlyUrlGetsKeyDefaults) {
    auto c = Config::from_toml("[agent]\n[rabbitmq]\nurl = \"amqp://h\"\n[display]\n", "t.toml");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->rabbitmq.alerts_exchange, "quorvalis.alerts.evaluated");
    EXPECT_EQ(c->rabbitmq.prefetch_count, 10);
}

// Covers an unknown key in a known table, an unknown table, and an unknown table nested in a known
// one. A misspelt key is therefore no error: it leaves the default in place.
TEST(Config, UnknownKeysAndTablesAreIgnored) {
    auto c = Config::from_toml(
        "[agent]\nextra = 1\n[display]\ncolour = \"red\"\n[other]\nx = [1, 2]\n"
        "[display.nested]\ny = 2\n",
        "t.toml");
    ASSERT_TRUE(c.has_value()) << c.error().report();
}

struct Refusal {
    const char* name;
    const char* toml;
    const char* cause;  // exact text of the cause under "Failed to parse config: t.toml"
};

// Empty text lacks both required tables but reports `agent`, so that one is looked up first. A
// missing field has no position, since there is no value to point at.
TEST(Config, RefusalsNameTheProblemAndWhere) {
    // Positions count from 1 and point at the value, not the key: in `max_alerts = "10"` the key
    // and ` = ` take 13 columns, so the value is at 14. For a bad array element they point at the
    // element, as with the blank symbol at column 20. Out-of-range numbers are refused before
    // narrowing; in 16 bits, 65536 would otherwise wrap to 0 and -1 to 65535.
    const Refusal cases[] = {
        {"empty file", "", "missing field `agent`"},
        {"no display", "[agent]\n", "missing field `display`"},
        {"no agent", "[display]\n", "missing field `agent`"},
        {"string for max_alerts", "[agent]\n[display]\nmax_alerts = \"10\"\n",
         "invalid type: string \"10\", expected a non-negative integer for key `display.max_alerts` at line 3 column "
         "14"},
        {"negative prefetch", "[agent]\n[rabbitmq]\nprefetch_count = -1\n[display]\n",
         "invalid value: integer `-1`, expected an integer from 0 to 65535 for key `rabbitmq.prefetch_count` at line 3 "
         "column 18"},
        {"prefetch above 65535", "[agent]\n[rabbitmq]\nprefetch_count = 65536\n[display]\n",
         "invalid value: integer `65536`, expected an integer from 0 to 65535 for key `rabbitmq.prefetch_count` at "
         "line 3 column 18"},
        {"float for integer", "[agent]\n[display]\ndisplay_lines = 3.0\n",
         "invalid type: floating point `3`, expected a non-negative integer for key `display.display_lines` at line 3 "
         "column 17"},
        {"capitalised display mode", "[agent]\n[display]\ndisplay_mode = \"Standard\"\n",
         "unknown variant `Standard`, expected `compact` or `standard` for key `display.display_mode` at line 3 column "
         "16"},
        {"integer for boolean", "[agent]\n[display]\naudio_alerts = 1\n",
         "invalid type: integer `1`, expected a boolean for key `display.audio_alerts` at line 3 column 16"},
        {"integer for url", "[agent]\n[rabbitmq]\nurl = 5\n[display]\n",
         "invalid type: integer `5`, expected a string for key `rabbitmq.url` at line 3 column 7"},
        {"section not a table", "agent = 1\n[display]\n",
         "invalid type: integer `1`, expected a table for key `agent` at line 1 column 9"},
        {"types with an unknown letter", "[agent]\n[display]\ntypes = \"HX\"\n",
         "invalid value: string \"HX\", unknown alert type `X` in `HX`, expected letters from H, L, V, T, B for key "
         "`display.types` at line 3 column 9"},
        {"types with an empty item", "[agent]\n[display]\ntypes = \"H,,L\"\n",
         "invalid value: string \"H,,L\", item 2 of the type list is empty for key `display.types` at line 3 column 9"},
        {"types not a string", "[agent]\n[display]\ntypes = [\"H\"]\n",
         "invalid type: an array, expected a string of alert type letters for key `display.types` at line 3 column 9"},
        {"symbols as one string", "[agent]\n[display]\nsymbols = \"AAPL,MSFT\"\n",
         "invalid type: string \"AAPL,MSFT\", expected an array of symbol strings for key `display.symbols` at line 3 "
         "column 11"},
        {"empty symbol", "[agent]\n[display]\nsymbols = [\"AAPL\", \" \"]\n",
         "invalid value: string \" \", expected a symbol for key `display.symbols` at line 3 column 20"},
        {"symbol with a semicolon", "[agent]\n[display]\nsymbols = [\"AAPL;MSFT\"]\n",
         "invalid value: string \"AAPL;MSFT\", `;` in `AAPL;MSFT` cannot be in a symbol; separate symbols with "
         "commas or spaces for key `display.symbols` at line 3 column 12"},
        {"symbol not a string", "[agent]\n[display]\nsymbols = [1]\n",
         "invalid type: integer `1`, expected a symbol string for key `display.symbols` at line 3 column 12"},
        {"record_file not a string", "[agent]\n[display]\nrecord_file = true\n",
         "invalid type: boolean `true`, expected a string for key `display.record_file` at line 3 column 15"},
        {"zero redraw period", "[agent]\n[display]\nupdate_interval_ms = 0\n",
         "invalid value: integer `0`, expected a period of at least 1 millisecond for key "
         "`display.update_interval_ms` at line 3 column 22"},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message. A failed ASSERT leaves the whole test, so the
        // cases after it do not run.
        SCOPED_TRACE(c.name);
        auto r = Config::from_toml(c.toml, "t.toml");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Failed to parse config: t.toml");
        // The cause is a pointer and must be checked before the next line dereferences it.
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
}

// In order: a repeated key, a repeated table, an unclosed table header and a key without a value.
TEST(Config, SyntaxErrorsAndRedefinitionsAreRefusedWithPosition) {
    const char* cases[] = {
        "[agent]\nid = \"a\"\nid = \"b\"\n[display]\n",
        "[agent]\n[display]\n[display]\n",
        "[agent]\n[display\n",
        "[agent]\nid = \n[display]\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto r = Config::from_toml(text, "t.toml");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Failed to parse config: t.toml");
        ASSERT_NE(r.error().cause(), nullptr);
        // Only the presence of a position is checked, because the rest of the wording comes from
        // the TOML reader.
        EXPECT_NE(r.error().cause()->message().find(" at line "), std::string::npos) << r.error().cause()->message();
    }
}

// The whole text has to match: `AB` and `BB` fall back to C despite their first letter, and ` a`
// does too because blanks are not trimmed.
TEST(Config, MinimumTierReadsOneLetterCaseInsensitively) {
    const std::pair<const char*, QualityTier> cases[] = {
        {"A", QualityTier::A},  {"a", QualityTier::A},  {"B", QualityTier::B},  {"b", QualityTier::B},
        {"C", QualityTier::C},  {"c", QualityTier::C},  {"", QualityTier::C},   {"X", QualityTier::C},
        {"AB", QualityTier::C}, {"BB", QualityTier::C}, {" a", QualityTier::C},
    };
    for (const auto& [text, tier] : cases) {
        SCOPED_TRACE(text);
        Config c;
        // Sets the field directly, with no parsing, so the test covers only the mapping from text
        // to tier.
        c.display.min_tier = text;
        EXPECT_EQ(c.min_quality_tier(), tier);
    }
}

TEST(Config, FileErrorsCarryThePathAndTheSystemText) {
    auto missing = Config::from_file("/nonexistent/tapewatch.toml");
    ASSERT_FALSE(missing.has_value());
    // `chain()` lists the outermost message first and then its cause, here the operating system's
    // own text.
    EXPECT_EQ(missing.error().chain(), (std::vector<std::string>{"Failed to read config: /nonexistent/tapewatch.toml",
                                                                 "No such file or directory"}));

    // The path exists but is a directory, so the failure has a different system text under the
    // same outer message.
    auto dir = Config::from_file("/tmp");
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().chain(), (std::vector<std::string>{"Failed to read config: /tmp", "Is a directory"}));

    const auto path = std::filesystem::temp_directory_path() / "tapewatch-config-test.toml";
    {
        // The inner block closes the stream, which flushes the bytes to disk before `from_file`
        // reads them.
        std::ofstream out(path, std::ios::binary);
        // The byte 0xFF never occurs in valid UTF-8. The file is refused while being read, so the
        // outer message says "read" rather than "parse", although the TOML structure around the
        // byte is well formed.
        out << "[agent]\nid = \"\xff\"\n[display]\n";
    }
    auto bad = Config::from_file(path);
    // Removed before the assertions, since a failing ASSERT returns at once and would leave the
    // file behind.
    std::filesystem::remove(path);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Failed to read config: " + path.string());
}

TEST(Config, TerminalNameDefaultsIsReadAndMustFitAQueueName) {
    // An absent `[rabbitmq]` table and an empty one must give the same name, unlike the exchange
    // and prefetch count, which differ between the two.
    for (const char* text : {"[agent]\n[display]\n", "[agent]\n[rabbitmq]\n[display]\n"}) {
        auto c = Config::from_toml(text, "t.toml");
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->rabbitmq.terminal_name, "tapewatch-terminal");
    }
    // The name mixes upper and lower case, a digit and each of the three permitted punctuation
    // marks.
    auto named = Config::from_toml("[agent]\n[rabbitmq]\nterminal_name = \"Desk_3.left-2\"\n[display]\n", "t.toml");
    ASSERT_TRUE(named.has_value()) << named.error().report();
    EXPECT_EQ(named->rabbitmq.terminal_name, "Desk_3.left-2");

    const std::string expected = "expected a terminal name of 1 to 64 letters, digits, '-', '_' or '.'";
    // Holds strings rather than the pointers of `Refusal`, because some of these texts are joined
    // at run time and need an owner.
    struct NameRefusal {
        const char* name;
        std::string toml;
        std::string cause;
    };
    // The accented letter is refused because only ASCII letters count, and the message repeats it
    // unchanged. The integer case lacks the shared wording: the value's type is checked before the
    // rule for names.
    const NameRefusal cases[] = {
        {"empty", "[agent]\n[rabbitmq]\nterminal_name = \"\"\n[display]\n",
         "invalid value: string \"\", " + expected + " for key `rabbitmq.terminal_name` at line 3 column 17"},
        {"blank inside", "[agent]\n[rabbitmq]\nterminal_name = \"desk 3\"\n[display]\n",
         "invalid value: string \"desk 3\", " + expected + " for key `rabbitmq.terminal_name` at line 3 column 17"},
        {"not ASCII", "[agent]\n[rabbitmq]\nterminal_name = \"d\u00e9sk\"\n[display]\n",
         "invalid value: string \"d\u00e9sk\", " + expected + " for key `rabbitmq.terminal_name` at line 3 column 17"},
        {"65 characters", "[agent]\n[rabbitmq]\nterminal_name = \"" + std::string(65, 'd') + "\"\n[display]\n",
         "invalid value: string \"" + std::string(65, 'd') + "\", " + expected +
             " for key `rabbitmq.terminal_name` at line 3 column 17"},
        {"integer", "[agent]\n[rabbitmq]\nterminal_name = 3\n[display]\n",
         "invalid type: integer `3`, expected a string for key `rabbitmq.terminal_name` at line 3 column 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = Config::from_toml(c.toml, "t.toml");
        ASSERT_FALSE(parsed.has_value());
        ASSERT_NE(parsed.error().cause(), nullptr);
        EXPECT_EQ(parsed.error().cause()->message(), c.cause);
    }
    // The longest accepted length, called directly on the checker; with the 65-character refusal
    // above it pins the limit from both sides.
    EXPECT_TRUE(tapewatch::core::check_terminal_name(std::string(64, 'd')).has_value());
}

}  // namespace
