/*
 * Turns errors into text and links each one to the lower-level error it carries. The factories
 * pair a kind with a value held in a variant, and the kind then selects a name or prefix by table
 * index while a visitor renders the value. One visitor produces the display form and another the
 * debug form. Both are also applied through the borrowed pointers of `ErrorCause`, so a wrapped
 * error reads the same alone as inside its wrapper.
 */
#include "agents/common/error.hpp"

#include <array>
#include <utility>

namespace quorvalis::common {
namespace {

using Kind = QuorvalisError::Kind;

// Indexed by the numeric value of `Kind`, so the order must match the enum exactly. A new kind
// needs an entry at the same position here and in PREFIXES, and both array sizes raised.
constexpr std::array<std::string_view, 11> KIND_NAMES{
    "ConfigError", "RabbitMQError",    "WebSocketError",  "SerializationError", "TomlError", "IoError",
    "AsyncError",  "HealthCheckError", "ProcessingError", "ChannelError",       "Other",
};

// Same index as KIND_NAMES. Each entry ends in a colon and a space because `to_string` appends the
// carried text with no separator of its own.
constexpr std::array<std::string_view, 11> PREFIXES{
    "Configuration error: ",      "RabbitMQ error: ", "WebSocket error: ", "Serialization error: ",
    "TOML parse error: ",         "IO error: ",       "Async error: ",     "Health check failed: ",
    "Message processing error: ", "Channel error: ",  "Unknown error: ",
};

std::string io_debug(const std::error_code& error) {
    // Doubled braces print as single literal ones. Code 2 therefore starts "Os { code: 2,
    // category: ".
    return fmt::format("Os {{ code: {}, category: {}, message: {} }}", error.value(),
                       platform::json::quoted(error.category().name()), platform::json::quoted(error.message()));
}

struct DisplayVisitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const platform::json::Error& error) const { return error.message; }
    std::string operator()(const TomlParseError& error) const { return error.to_string(); }
    std::string operator()(const std::error_code& error) const { return error.message(); }
};

// Unlike the display form, plain text is quoted here, which keeps its limits visible inside the
// parentheses added by `QuorvalisError::debug`.
struct DebugVisitor {
    std::string operator()(const std::string& text) const { return platform::json::quoted(text); }
    std::string operator()(const platform::json::Error& error) const { return error.debug(); }
    std::string operator()(const TomlParseError& error) const { return error.debug(); }
    std::string operator()(const std::error_code& error) const { return io_debug(error); }
};

}  // namespace

std::string TomlParseError::to_string() const {
    if (line == 0) return description;
    return fmt::format("{} at line {} column {}", description, line, column);
}

std::string TomlParseError::debug() const {
    return fmt::format("TomlParseError {{ description: {}, path: {}, line: {}, column: {} }}",
                       platform::json::quoted(description), path ? platform::json::quoted(*path) : std::string("None"),
                       line, column);
}

std::string ErrorCause::to_string() const {
    // The variant holds pointers, so the lambda dereferences before overload resolution picks the
    // visitor's operator. The pointer must be non-null and its target still alive.
    return std::visit([](const auto* error) { return DisplayVisitor{}(*error); }, ref_);
}

std::string ErrorCause::debug() const {
    return std::visit([](const auto* error) { return DebugVisitor{}(*error); }, ref_);
}

QuorvalisError QuorvalisError::ConfigError(std::string message) { return {Kind::ConfigError, std::move(message)}; }
QuorvalisError QuorvalisError::RabbitMQError(std::string message) { return {Kind::RabbitMQError, std::move(message)}; }
QuorvalisError QuorvalisError::RabbitMQError(std::string message, platform::amqp::Error cause) {
    return {Kind::RabbitMQError, std::move(message), std::move(cause)};
}
// Copies the AMQP error out of `inner`, which stays intact. If `inner` has none, the new error has
// none either and `reply_code()` gives 0. The kind of `inner` plays no part.
QuorvalisError QuorvalisError::RabbitMQError(std::string message, const QuorvalisError& inner) {
    return {Kind::RabbitMQError, std::move(message), inner.amqp_};
}
QuorvalisError QuorvalisError::WebSocketError(std::string message) {
    return {Kind::WebSocketError, std::move(message)};
}
QuorvalisError QuorvalisError::SerializationError(platform::json::Error error) {
    return {Kind::SerializationError, std::move(error)};
}
QuorvalisError QuorvalisError::TomlError(TomlParseError error) { return {Kind::TomlError, std::move(error)}; }
QuorvalisError QuorvalisError::IoError(std::error_code error) { return {Kind::IoError, error}; }
QuorvalisError QuorvalisError::AsyncError(std::string message) { return {Kind::AsyncError, std::move(message)}; }
QuorvalisError QuorvalisError::HealthCheckError(std::string message) {
    return {Kind::HealthCheckError, std::move(message)};
}
QuorvalisError QuorvalisError::ProcessingError(std::string message) {
    return {Kind::ProcessingError, std::move(message)};
}
QuorvalisError QuorvalisError::ChannelError(std::string message) { return {Kind::ChannelError, std::move(message)}; }
QuorvalisError QuorvalisError::Other(std::string message) { return {Kind::Other, std::move(message)}; }

std::string QuorvalisError::to_string() const {
    // The carried text is appended, never used as a format string: a "{}" in it stays as written.
    std::string out(PREFIXES[static_cast<std::size_t>(kind_)]);
    out += std::visit(DisplayVisitor{}, value_);
    return out;
}

std::string QuorvalisError::debug() const {
    std::string out(kind_name(kind_));
    out += '(';
    out += std::visit(DebugVisitor{}, value_);
    out += ')';
    return out;
}

// The result points into this object's own `value_`, so it must not be used after this error is
// destroyed, moved from or assigned to. The text kinds match none of the three tests and give
// nullopt.
std::optional<ErrorCause> QuorvalisError::cause() const noexcept {
    if (const auto* json = std::get_if<platform::json::Error>(&value_)) return ErrorCause(json);
    if (const auto* toml = std::get_if<TomlParseError>(&value_)) return ErrorCause(toml);
    if (const auto* io = std::get_if<std::error_code>(&value_)) return ErrorCause(io);
    return std::nullopt;
}

std::vector<std::string> QuorvalisError::chain() const {
    std::vector<std::string> out{to_string()};
    if (auto inner = cause()) out.push_back(inner->to_string());
    return out;
}

// The index is not range-checked, so `kind` must be one of the declared enumerators.
std::string_view kind_name(QuorvalisError::Kind kind) noexcept { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

}  // namespace quorvalis::common
