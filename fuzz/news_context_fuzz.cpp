// Any byte sequence gives a news context or an error text: never a crash, a hang or an escaping exception.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/news/news_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded =
        quorvalis::types::NewsContext::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded && decoded.error().message.empty()) std::abort();
    return 0;
}
