/*
 * Escapes text for JSON in one pass, byte by byte, straight into the caller's buffer.
 */
#include "platform/json/write.hpp"

#include <iterator>

#include <fmt/format.h>

namespace platform::json {

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, the UTF-8 byte 0xC3 is -61, which would pass the test for c < 0x20
        // and be escaped instead of copied.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

}  // namespace platform::json
