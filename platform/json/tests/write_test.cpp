/*
 * Runs each string through the JSON escaper twice over: the output must match the expected text
 * byte for byte, and parsing it must give back the string it came from.
 */
#include "platform/json/write.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/decode.hpp"

namespace {

namespace json = platform::json;

TEST(JsonWrite, StringsAreEscapedAndReadBackAsWritten) {
    using namespace std::string_literals;
    // The s suffix keeps embedded zeros: "nul\0byte"s holds 8 bytes, where a plain literal would
    // stop after 3.
    const struct {
        std::string text;
        std::string_view written;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\x01\x1f"s, R"("\u0001\u001f")"},
        {"nul\0byte"s, R"("nul\u0000byte")"},
        {"\x7f and /", "\"\x7f and /\""},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // The open array gives the list reader an array to read, and shows that the escaper
        // appends to what is already there.
        std::string out = "[";
        json::append_string(out, c.text);
        EXPECT_EQ(std::string_view(out).substr(1), c.written);
        out += "]";
        // Whatever the escaper writes, a strict parser reads back to the same bytes.
        auto root = parser.parse(out);
        ASSERT_TRUE(root) << root.error().message;
        auto list = json::read_string_list(*root);
        ASSERT_TRUE(list) << list.error().message;
        ASSERT_EQ(list->size(), 1U);
        EXPECT_EQ(list->front(), c.text);
    }
}

}  // namespace
