/*
 * Tests JSON parsing, the typed readers, records and the key index, mostly by comparing whole
 * error messages with their line and column. Texts are parsed by a json::Parser, and the resulting
 * root goes to a read function or is opened as an object or array. The expected positions are part
 * of the contract: a wrong type points at the value's last byte or a container's opening bracket,
 * a duplicate at its key's closing quote, and a missing field or a wrong length at the closing
 * bracket. Tables of cases run under SCOPED_TRACE, so a failure names its input.
 */
#include "platform/json/decode.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/record.hpp"

namespace {

namespace json = platform::json;

// Parses `text` and applies `read` to the root value, reporting the error text or the value.
template <class Read>
std::string read_text(const std::string& text, Read read) {
    // The parser lives until the result has been turned into a string, so `read` works on a root
    // whose parser still exists. The "parse: " prefix separates texts that fail to parse from
    // values that a reader refuses.
    json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return "parse: " + root.error().message;
    auto value = read(*root);
    if (!value) return value.error().message;
    return "ok " + std::to_string(*value);
}

// Every text goes through the four integer readers, so each row shows where their ranges part.
// Refused values are reported at the last byte of the literal: `-2147483648` has 11 characters,
// hence column 11. 18446744073709551616 fits no 64-bit integer and fails in the parse itself, at
// its first byte. `3.0` is refused though its value is whole, and `-0` is accepted by the unsigned
// readers too.
TEST(JsonReaders, IntegerKindsTakeOnlyIntegerLiteralsInRange) {
    const struct {
        std::string text;
        std::string i32, i64, u32, u64;
    } cases[] = {
        {"2147483647", "ok 2147483647", "ok 2147483647", "ok 2147483647", "ok 2147483647"},
        {"-2147483648", "ok -2147483648", "ok -2147483648",
         "invalid value: integer `-2147483648`, expected u32 at line 1 column 11",
         "invalid value: integer `-2147483648`, expected u64 at line 1 column 11"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10", "ok 2147483648",
         "ok 2147483648", "ok 2147483648"},
        {"4294967295", "invalid value: integer `4294967295`, expected i32 at line 1 column 10", "ok 4294967295",
         "ok 4294967295", "ok 4294967295"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected i32 at line 1 column 20",
         "ok -9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32 at line 1 column 20",
         "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20",
         "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 20", "ok 18446744073709551615"},
        {"18446744073709551616", "parse: number out of range at line 1 column 1",
         "parse: number out of range at line 1 column 1", "parse: number out of range at line 1 column 1",
         "parse: number out of range at line 1 column 1"},
        {"3.0", "invalid type: floating point `3.0`, expected i32 at line 1 column 3",
         "invalid type: floating point `3.0`, expected i64 at line 1 column 3",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 3",
         "invalid type: floating point `3.0`, expected u64 at line 1 column 3"},
        {" \"7\"", "invalid type: string \"7\", expected i32 at line 1 column 4",
         "invalid type: string \"7\", expected i64 at line 1 column 4",
         "invalid type: string \"7\", expected u32 at line 1 column 4",
         "invalid type: string \"7\", expected u64 at line 1 column 4"},
        {"-0", "ok 0", "ok 0", "ok 0", "ok 0"},
    };
    // The expected columns follow the order of the struct's fields: i32, i64, u32, u64.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_text(c.text, json::read_i32), c.i32);
        EXPECT_EQ(read_text(c.text, json::read_i64), c.i64);
        EXPECT_EQ(read_text(c.text, json::read_u32), c.u32);
        EXPECT_EQ(read_text(c.text, json::read_u64), c.u64);
    }
}

// Integer literals are accepted as floating point as well, up to the unsigned 64-bit maximum,
// which a double rounds to 2^64.
TEST(JsonReaders, FloatKindsTakeEveryNumber) {
    json::Parser parser;
    const struct {
        std::string text;
        double f64;
    } cases[] = {{"12", 12.0},
                 {"-0.5", -0.5},
                 {"1e3", 1000.0},
                 {"18446744073709551615", 18446744073709551615.0},
                 {"2.5E-3", 0.0025}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parser.parse(c.text);
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(json::read_f64(*root), c.f64);
        // The expected float is the double rounded once more, so the comparison can be exact.
        EXPECT_EQ(json::read_f32(*root), static_cast<float>(c.f64));
    }
    auto text = parser.parse(R"("1.5")");
    // A number inside quotes stays a string; column 5 is its closing quote.
    EXPECT_EQ(json::read_f64(*text).error().message, R"(invalid type: string "1.5", expected f64 at line 1 column 5)");
    auto boolean = parser.parse("false");
    // reason() is the error text without the position that `message` adds.
    EXPECT_EQ(json::read_f32(*boolean).error().reason(), "invalid type: boolean `false`, expected f32");
}

TEST(JsonParser, ReusedParserKeepsEachDocumentsOwnPositions) {
    // A large document then a small one: buffers are reused or released, and positions come from
    // the current text only.
    json::Parser parser;
    // 6 << 20 is 6291456 spaces, so the value `1` stands more than six million bytes into the
    // first text. A position left over from it would be far outside the second.
    const std::string big = "[" + std::string(6 << 20, ' ') + "1]";
    ASSERT_TRUE(parser.parse(big).has_value());
    auto small = parser.parse("{\n  \"a\": [1, \"x\"]\n}");
    ASSERT_TRUE(small.has_value());
    auto object = json::ObjectReader::open(*small, "struct S");
    ASSERT_TRUE(object.has_value());
    // The object has one member, so begin() can be dereferenced.
    const json::Member member = *object->begin();
    EXPECT_EQ(json::read_string_list(member.value).error().message,
              "invalid type: integer `1`, expected a string at line 2 column 9");
    EXPECT_EQ(object->missing("b").message, "missing field `b` at line 3 column 1");
    // The fault is the 2 that follows 1 without a comma, the sixth character of the second line.
    EXPECT_EQ(parser.parse("{\"a\":\n  [1 2]}").error().message, "expected `,` or `]` at line 2 column 6");
}

// The cases cover a valid object, a missing comma, an unterminated string, white space around a
// scalar, and text after the value.
TEST(JsonParser, InPlaceParseReadsLikeTheCopyingOne) {
    // With the padding spare the text is read where it lies; without it, from a copy. Either way
    // the values and the positions of faults are those of `parse`.
    const std::string cases[] = {
        "{\"a\": [1, \"x\"], \"b\": 2.5}", "{\"a\":\n  [1 2]}", "{\"a\": \"unterminated", "  7  ", "[1, 2] x",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // `expected` keeps a parser to itself, so the parses below cannot disturb the document it
        // is compared with.
        json::Parser copying;
        const auto expected = copying.parse(text);
        std::string padded = text;
        // Reserving changes the capacity and not the content, so both inputs hold the same text
        // and differ in the room behind it.
        padded.reserve(text.size() + json::Parser::PADDING);
        std::string tight = text;
        // shrink_to_fit is a request, and short strings keep their built-in buffer, so some room
        // may remain. The assertions hold whichever way the text is read.
        tight.shrink_to_fit();
        // Pointers, because a copied string need not keep the reserved capacity.
        for (const std::string* input : {&padded, &tight}) {
            json::Parser parser;
            const auto got = parser.parse_in_place(*input);
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (!got) {
                // Compares the whole error objects; there is no element to look at afterwards.
                EXPECT_EQ(got.error(), expected.error());
                continue;
            }
            EXPECT_EQ(simdjson::to_string(got->element()), simdjson::to_string(expected->element()));
            // Of the texts that parse, the first is the object; the lone 7 does not open as one.
            // Column 25 is the object's closing brace, which shows that positions also work for a
            // text read in place.
            if (auto object = json::ObjectReader::open(*got, "struct S")) {
                EXPECT_EQ(object->missing("c").message, "missing field `c` at line 1 column 25");
            }
        }
    }
}

// Tries both sides of the limit and a depth far beyond it.
TEST(JsonParser, DepthLimitCountsTheOutermostLevel) {
    json::Parser parser;
    for (const std::size_t depth :
         {std::size_t{1}, json::MAX_DEPTH - 1, json::MAX_DEPTH, json::MAX_DEPTH + 1, std::size_t{5000}}) {
        SCOPED_TRACE(depth);
        std::string text = std::string(depth, '[') + std::string(depth, ']');
        auto root = parser.parse(text);
        if (depth <= json::MAX_DEPTH) {
            EXPECT_TRUE(root.has_value());
        } else {
            ASSERT_FALSE(root.has_value());
            // The column is the same for MAX_DEPTH + 1 and for 5000, since the fault is the first
            // bracket over the limit. Column 128 is that bracket, so 127 levels are allowed.
            EXPECT_EQ(root.error().message, "recursion limit exceeded at line 1 column 128");
        }
    }
}

TEST(JsonParser, UsesASimdKernel) {
    // Debian's libsimdjson dispatches at run time; a scalar kernel here would mean a broken build.
    EXPECT_NE(json::Parser::kernel_name(), "fallback");
}

// The order of the fields in the table below is the order of the values in the array form.
struct Pair {
    std::string name;
    std::optional<std::int64_t> size;
};

// An optional field may be null in the array form but may not be left out: `["a", null]` passes
// and `["a"]` does not. Length errors name the closing bracket, at column 5 for `["a"]` and 11 for
// `["a", 1, 2]`. `[1]` has a wrong type and a wrong length, and the type is what must be reported.
TEST(JsonRecord, TupleFormNeedsExactlyEveryValue) {
    constexpr json::FieldTable<Pair, 2> fields{{{
        PLATFORM_JSON_FIELD(Pair, name, json::Presence::Required),
        PLATFORM_JSON_FIELD(Pair, size, json::Presence::Optional),
    }}};
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"(["a", 3])", ""},
        {R"(["a", null])", ""},
        {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
        {R"(["a", 1, 2])", "invalid length 3, expected struct Pair with 2 elements at line 1 column 11"},
        {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parser.parse(c.text);
        ASSERT_TRUE(root.has_value());
        auto array = json::ArrayReader::open(*root, "struct Pair");
        ASSERT_TRUE(array.has_value());
        // Fresh for each case, so no value carries over from the one before.
        Pair out;
        const json::Status status = json::read_tuple(*array, fields, out, "struct Pair with 2 elements");
        EXPECT_EQ(status ? std::string() : status.error().message, c.error);
    }
}

// A lookup must return the name's position in the list, or -1, and may not trust a hash match
// alone.
TEST(JsonKeyIndex, FindsExactlyTheNamesOfItsSet) {
    // Lengths on both sides of the word-at-a-time comparison's steps (4, 8, 16), two names alike in
    // length, first, middle and last byte (they always share a hash), and long names that differ
    // only between their first and last eight bytes.
    constexpr std::array<std::string_view, 12> names{"a",
                                                     "abc",
                                                     "type",
                                                     "price",
                                                     "abcdef",
                                                     "axcdef",
                                                     "symbol_x",
                                                     "previous_close",
                                                     "12345678",
                                                     "1234567890ab",
                                                     "breaking_news_keywords",
                                                     "breaking_news_sentiment"};
    constexpr json::KeyIndex<names.size()> index{names};
    // Forces the lookup to work at compile time. `abxdef` has the length and the first, middle and
    // last bytes of the two alike names, so comparing the full content is what rejects it.
    static_assert(index.find("abcdef") == 4 && index.find("axcdef") == 5 && index.find("abxdef") == -1);

    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // The key is a copy, as keys from a document are: found by content, not by address.
        const std::string key(names[i]);
        EXPECT_EQ(index.find(key), static_cast<int>(i));
        // A hint is a guess at the position and must not change the answer: tried are the right
        // one, the one after it, the first, one past the end, and 1000, far outside the list.
        for (const std::size_t hint : {std::size_t{0}, i, i + 1, names.size(), std::size_t{1000}})
            EXPECT_EQ(index.find(key, hint), static_cast<int>(i)) << "hint " << hint;
    }

    // Near misses of real names: one byte short, one byte long, another case, or a single changed
    // byte. `breaking_nexs_keywords` differs at index 11 of 22, outside the first and last eight
    // bytes.
    const std::string_view strangers[] = {"",
                                          "b",
                                          "ab",
                                          "abcd",
                                          "typ",
                                          "types",
                                          "Type",
                                          "pricE",
                                          "abxdef",
                                          "abcdeg",
                                          "symbol_y",
                                          "symbol_",
                                          "1234567",
                                          "123456789",
                                          "1234567890aB",
                                          "previous_clos",
                                          "previous_closer",
                                          "breaking_nexs_keywords",
                                          "breaking_news_keyword",
                                          "breaking_news_keywordss",
                                          "breaking_news_sentimenT",
                                          "xreaking_news_keywords"};
    for (const std::string_view stranger : strangers) {
        SCOPED_TRACE(stranger);
        const std::string key(stranger);
        EXPECT_EQ(index.find(key), -1);
        // Includes names.size(), so each position and the one past the end is tried as a wrong
        // guess.
        for (std::size_t hint = 0; hint <= names.size(); ++hint) EXPECT_EQ(index.find(key, hint), -1);
    }

    // Only the pair that hashes alike shares a chain; the seed search placed every other name in its
    // own slot.
    EXPECT_EQ(index.displaced(), 1U);
}

// Covers a repeat directly after the first key, one with another field between, and one after an
// unknown key. The second text lists the fields in reverse order and adds unknown names close to
// real ones, which must be ignored and not counted as repeats.
TEST(JsonRecord, RepeatedKeysAreDuplicatesWhereverTheyStand) {
    struct Three {
        std::int64_t a = 0;
        std::int64_t bc = 0;
        std::int64_t a_long_field_name = 0;
    };
    // The names have 1, 2 and 17 characters, so short and long keys both pass through the
    // duplicate check.
    constexpr json::FieldTable<Three, 3> fields{{{
        PLATFORM_JSON_FIELD(Three, a, json::Presence::Defaulted),
        PLATFORM_JSON_FIELD(Three, bc, json::Presence::Defaulted),
        PLATFORM_JSON_FIELD(Three, a_long_field_name, json::Presence::Defaulted),
    }}};
    // The column is the closing quote of the second occurrence: in `{"a": 1, "a": 2}` the repeated
    // key spans columns 10 to 12.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"a": 1, "bc": 2, "a_long_field_name": 3})", ""},
        {R"({"a_long_field_name": 3, "bc": 2, "a": 1, "b": 0, "a_long_field_nam": 0, "A": 0})", ""},
        {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
        {R"({"bc": 1, "a": 1, "bc": 2})", "duplicate field `bc` at line 1 column 22"},
        {R"({"a_long_field_name": 1, "x": 0, "a_long_field_name": 1})",
         "duplicate field `a_long_field_name` at line 1 column 52"},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parser.parse(c.text);
        ASSERT_TRUE(root.has_value());
        const auto got = json::read_record(*root, fields, "struct Three");
        EXPECT_EQ(got ? std::string() : got.error().message, c.error);
    }
}

}  // namespace
