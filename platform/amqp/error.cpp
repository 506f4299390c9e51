#include "platform/amqp/error.hpp"

#include <amqp.h>
#include <amqp_framing.h>

#include <fmt/format.h>

namespace platform::amqp {

std::string_view reply_code_name(std::uint16_t code) noexcept {
    // The constant table also holds frame types and sizes (1, 2, 3, 8, 206, 4096); reply codes are
    // the three-digit ones from 200 up.
    if (code < 200 || code > 999) return "UNKNOWN";
    std::string_view name = amqp_constant_name(code);
    constexpr std::string_view prefix = "AMQP_";
    if (!name.starts_with(prefix)) return "UNKNOWN";
    name.remove_prefix(prefix.size());
    return name;
}

namespace {

std::string render_reply(std::uint16_t reply_code, std::string_view reply_text, std::string_view context) {
    const std::string_view name = reply_code_name(reply_code);
    // RabbitMQ already starts its reply texts with the code's name ("NOT_FOUND - no queue ...");
    // other brokers may not, and people reading the text look for the name either way.
    if (reply_text.starts_with(name)) return fmt::format("{}{} {}", context, reply_code, reply_text);
    if (reply_text.empty()) return fmt::format("{}{} {}", context, reply_code, name);
    return fmt::format("{}{} {} - {}", context, reply_code, name, reply_text);
}

}  // namespace

Error Error::from_reply(ErrorKind kind, std::uint16_t reply_code, std::string_view reply_text,
                        std::string_view context) {
    Error error(kind, render_reply(reply_code, reply_text, context), reply_code);
    error.reply_text_ = std::string(reply_text);
    return error;
}

}  // namespace platform::amqp
