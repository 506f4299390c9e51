#pragma once
// Writing JSON text: the one string escaper, for the few places that write JSON by hand (the
// recording file) rather than through a library.

#include <string>
#include <string_view>

namespace platform::json {

/// Appends `text` to `out` as a JSON string in double quotes: quote and backslash escaped, \n, \r
/// and \t by name, the other control characters below 0x20 as \u00XX. Every other byte is copied
/// as it is, so valid UTF-8 in gives valid JSON out; the caller checks the UTF-8 first.
void append_string(std::string& out, std::string_view text);

}  // namespace platform::json
