// Any byte sequence gives a record or an error text: never a crash, a hang or an escaping exception.
// A message is read on demand first; the full parse alone must give the same record or the same
// error, so that path can never take what the full one would not, nor read it differently.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/decode.hpp"
#include "types/alerts/evaluated_alert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = quorvalis::types::EvaluatedAlert::from_json_bytes(std::span(data, size));
    if (!decoded) {
        const auto& error = decoded.error();
        if (error.message.empty()) std::abort();
        if ((error.line == 0) != (error.column == 0) && error.line == 0) std::abort();
    }

    // The full parse alone gives the same record or the same error: the fast path takes nothing
    // the full one refuses and reads nothing differently.
    const auto in_full = quorvalis::types::EvaluatedAlert::from_json_in_full(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (in_full.has_value() != decoded.has_value()) std::abort();
    if (in_full ? !(*in_full == *decoded) : !(in_full.error() == decoded.error())) std::abort();

    platform::json::Parser parser;
    const auto parsed = parser.parse(std::span(data, size));
    if (!parsed && (decoded || decoded.error() != parsed.error())) std::abort();

    // Read in place, as a broker delivery's body is: the same outcome.
    std::string body(reinterpret_cast<const char*>(data), size);
    body.reserve(size + platform::json::Parser::PADDING);
    const auto in_place = quorvalis::types::EvaluatedAlert::from_json_string(body);
    if (in_place.has_value() != decoded.has_value()) std::abort();
    if (in_place ? !(*in_place == *decoded) : !(in_place.error() == decoded.error())) std::abort();
    return 0;
}
