// The fast parser and the exact error scanner must agree on which texts are JSON: when they do not,
// a valid message would be refused, or a broken one reported with simdjson's own wording and no
// position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/decode.hpp"
#include "platform/json/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::json::Parser parser;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parser.parse(text);
    const auto fault = platform::json::detail::find_syntax_error(text);
    if (parsed.has_value() == fault.has_value()) std::abort();
    if (!parsed && parsed.error().line == 0 && size > 0) std::abort();
    return 0;
}
