// Any byte sequence gives a record or an error text: never a crash, a hang or an escaping exception.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "types/alerts/evaluated_alert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = quorvalis::types::EvaluatedAlert::from_json_bytes(std::span(data, size));
    if (!decoded) {
        const auto& error = decoded.error();
        if (error.message.empty()) std::abort();
        if ((error.line == 0) != (error.column == 0) && error.line == 0) std::abort();
    }
    return 0;
}
